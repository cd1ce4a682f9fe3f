// The local frame readers of both ends of the service's socket, on real
// sockets: the server endpoint's (the write thread's ReceiveMessage, fed in
// two pieces, then the end of the stream) and the client connection's
// (KelClientConnection::Read of whatever the service might send).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "connection_thread.h"
#include "fuzz_local_server.h"
#include "kel_client_connection.h"

namespace {

const unsigned kRoom = 16389;

CConnectionThread* Table() {
  static CConnectionThread* table = new CConnectionThread(fz::Server(), 8);
  return table;
}

bool Readable(OSCommonPipe* endpoint) {
  pollfd p = {endpoint->GetFD(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Takes frames while the endpoint has something to read (so the reader's
// own short wait for a ready client is rarely paid); each must fit the room.
void TakeAll(OSCommonPipe* endpoint, std::vector<char>& buffer) {
  for (int round = 0; round < 64 && !endpoint->IsRemoved() && Readable(endpoint); ++round) {
    OSCommonPipe* client = nullptr;
    int n = Table()->ReceiveMessage(&client, buffer.data(), kRoom, 1000);
    if (client != nullptr) client->Release();
    if (n == -2) return;
    if (n > static_cast<int>(kRoom)) abort();
  }
}

void ServerSide(const uint8_t* data, size_t size, size_t cut) {
  int peer = fz::ConnectRaw();
  if (peer < 0) return;
  OSCommonPipe* endpoint = fz::Server()->WaitForConnection(1000);
  if (endpoint == nullptr) {
    close(peer);
    return;
  }
  Table()->AddNewClient(endpoint);
  std::vector<char> buffer(kRoom);
  fz::SendAll(peer, data, cut);
  TakeAll(endpoint, buffer);
  fz::SendAll(peer, data + cut, size - cut);
  close(peer);
  TakeAll(endpoint, buffer);
  Table()->RemoveClient(endpoint);  // when the reader has not dropped it already
  endpoint->Release();
}

void ClientSide(const uint8_t* data, size_t size, unsigned room) {
  KelClientConnection connection;
  if (connection.Connect(0) != 0) return;
  OSCommonPipe* endpoint = fz::Server()->WaitForConnection(1000);
  if (endpoint == nullptr) return;
  fz::SendAll(endpoint->GetFD(), data, size);
  shutdown(endpoint->GetFD(), SHUT_WR);
  std::vector<char> buffer(room);
  for (int round = 0; round < 16; ++round) {
    // A response's length, or a status reply's status (any value).
    if (connection.Read(buffer.data(), room, 2) <= 0) break;
  }
  connection.Close();
  fz::Server()->RemoveClient(endpoint);
  endpoint->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Server();  // the socket exists before anyone connects
  if (size < 2 || size > 70000) return 0;
  bool server = data[0] & 1;
  size_t cut = data[1] % (size - 1);
  if (server)
    ServerSide(data + 2, size - 2, cut > size - 2 ? size - 2 : cut);
  else
    ClientSide(data + 2, size - 2, 1u + data[1] * 64u);
  return 0;
}
