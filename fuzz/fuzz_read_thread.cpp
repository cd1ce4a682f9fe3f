// The read thread's handling of what the card sends: checks, routing to a
// waiting client and the rewrite of the answer. Two real clients sit in the
// table; the input sets what each waits for and then supplies the messages
// (a length byte before each).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "connection_thread.h"
#include "dserial_connection.h"
#include "fuzz_local_server.h"
#include "read_thread.h"

namespace {

struct Peer {
  int fd = -1;
  unsigned index = 0;
};

CConnectionThread* Table() {
  static CConnectionThread* table = new CConnectionThread(fz::Server(), 8);
  return table;
}

// A client in the table, connected again when an earlier input dropped it.
void Ensure(Peer* peer) {
  if (peer->fd >= 0 && Table()->IsClientActive(peer->index)) return;
  if (peer->fd >= 0) close(peer->fd);
  peer->fd = fz::ConnectRaw();
  OSCommonPipe* endpoint = fz::Server()->WaitForConnection(1000);
  if (endpoint == nullptr) abort();
  if (Table()->AddNewClient(endpoint) != 0) abort();
  peer->index = static_cast<unsigned>(reinterpret_cast<uintptr_t>(endpoint->GetUserContext()));
  endpoint->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Server();  // the socket exists before anyone connects
  static Peer peers[2];
  static DSerialConnection* link = [] {
    DSerialConnection* l = new DSerialConnection;
    char name[] = SERIAL_EMULATION_NAME;
    l->Open(name);
    return l;
  }();
  static CReadThread* reader = new CReadThread(Table(), link);
  if (size < 1) return 0;
  for (int i = 0; i < 2; ++i) {
    Ensure(&peers[i]);
    Table()->PendingIO(peers[i].index, (data[0] >> (2 * i)) & 3);
    Table()->SetClientMessageID(peers[i].index, data[0]);
  }
  size_t at = 1;
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    // The first bytes name a client now and then, so routing is reached.
    std::vector<char> msg(data + at, data + at + length);
    if (msg.size() > 3 && (msg[3] & 0x80)) msg[3] = static_cast<char>(peers[msg[3] & 1].index);
    reader->HandleReceived(msg.data(), static_cast<int>(msg.size()));
    at += length;
    for (const Peer& p : peers) fz::Drain(p.fd);
  }
  return 0;
}
