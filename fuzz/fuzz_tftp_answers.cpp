// The library's handling of the card's TFTP answers, both ways: a download
// (RRQ, then ACKs) and an upload (WRQ, then DATA blocks). The input is the
// card's answers, a length byte before each; the target wraps each in an
// SPCMP message of type 7 with the transaction's msgID (or not, when the
// input says so) and a local frame, queues them all on the connection and
// ends the stream, so the library reads them as fast as it asks.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "fuzz_local_server.h"
#include "kel_client_connection.h"
#include "zova_ftp.h"

namespace {

const unsigned char kTid = 0x42;

void PutU32(std::vector<unsigned char>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Each answer as the relay would deliver it: a kind-2 frame around an SPCMP
// message whose checksum and length are right.
std::vector<unsigned char> Answers(const uint8_t* data, size_t size) {
  std::vector<unsigned char> stream;
  size_t at = 0;
  while (at < size) {
    unsigned flags = data[at++];
    // At most what the library's room takes: a longer answer is refused
    // unread and the rest of the stream then ends mid-frame, which the
    // library waits out (6 s an attempt), as it should.
    size_t length = (flags & 0x3F) * 32u;
    if (length > size - at) length = size - at;
    std::vector<unsigned char> msg;
    msg.push_back((flags & 0x40) ? 0x60 : 0x70);
    msg.push_back(static_cast<unsigned char>((length + 5) & 0xFF));
    msg.push_back(static_cast<unsigned char>((length + 5) >> 8));
    msg.push_back((flags & 0x80) ? kTid + 1 : kTid);
    msg.insert(msg.end(), data + at, data + at + length);
    unsigned sum = 0;
    for (unsigned char c : msg) sum += c;
    msg.push_back(static_cast<unsigned char>(0x100 - (sum & 0xFF)));
    PutU32(&stream, PIPE_MSG_SIGNATURE);
    PutU32(&stream, PIPE_MSG_SPCMP);
    PutU32(&stream, static_cast<uint32_t>(msg.size()));
    stream.insert(stream.end(), msg.begin(), msg.end());
    at += length;
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Server();  // the socket exists before anyone connects
  if (size < 1 || size > 40000) return 0;
  KelClientConnection connection;
  if (connection.Connect(0) != 0) return 0;
  OSCommonPipe* endpoint = fz::Server()->WaitForConnection(1000);
  if (endpoint == nullptr) return 0;
  std::vector<unsigned char> stream = Answers(data + 1, size - 1);
  fz::SendAll(endpoint->GetFD(), stream.data(), stream.size());
  shutdown(endpoint->GetFD(), SHUT_WR);
  // The service's side takes every request the library writes, as the relay
  // would, until the library closes.
  int serviceFd = endpoint->GetFD();
  std::thread taker([serviceFd] {
    char buf[4096];
    while (recv(serviceFd, buf, sizeof buf, 0) > 0) {
    }
  });

  FILE* file = tmpfile();
  char remote[] = "fuzz.bin";
  int count = 0;
  if (data[0] & 1) {
    if (tftpReadFileRequest(&connection, remote, file, &count, kTid) == 0)
      tftpReadTransfer(&connection, file, &count, kTid);
  } else {
    for (int i = 0; i < 5000; ++i) fputc(i & 0xFF, file);
    rewind(file);
    if (tftpWriteFileRequest(&connection, remote, kTid) == 0)
      tftpWriteTransfer(&connection, file, &count, kTid);
  }
  fclose(file);
  connection.Close();
  taker.join();
  fz::Server()->RemoveClient(endpoint);
  endpoint->Release();
  return 0;
}
