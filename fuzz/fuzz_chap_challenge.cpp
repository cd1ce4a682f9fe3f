// The library's reading of what a card sends in the CHAP login
// (spcmpTcpAuthenticate: challenge, then result) and in the transport probe
// (spcmpTcpGetSupportedTransport: the first answer to the opening option).
// A stand-in card on 127.0.0.1:5869, in the target's own network namespace,
// takes each connection, sends the input after the first byte as it stands
// and ends its side of the stream; the library's time-outs are then never
// waited out. The card is one thread for the whole run, handed each input
// in turn (a thread per input would cost more than the input's run). The
// first byte's low bit picks the login or the probe.
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "csocket.h"
#include "fuzz_loopback.h"
#include "spcmpTcpChap.h"
#include "vidoze.h"

namespace {

std::mutex lock;
std::condition_variable changed;
const uint8_t* cardBytes = nullptr;  // the input in turn, guarded by lock
size_t cardSize = 0;
unsigned long connectionsServed = 0;  // guarded by lock

// One connection of the stand-in card: the bytes, the end of its stream,
// then whatever the library still writes until it hangs up (closing with
// unread data would reset the connection before the library read it all).
void ServeOne(int fd, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char sink[512];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
  close(fd);
}

void Card(int listener) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::unique_lock<std::mutex> hold(lock);
    ServeOne(fd, cardBytes, cardSize);
    ++connectionsServed;
    changed.notify_all();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::OwnLoopback();
  std::thread(Card, fz::Listen(SPCMP_TCP_PORT)).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned long served;
  {
    std::lock_guard<std::mutex> hold(lock);
    cardBytes = data + 1;
    cardSize = size - 1;
    served = connectionsServed;
  }
  char host[] = "127.0.0.1";
  bool connected = true;
  if (data[0] & 1) {
    unsigned sessionType = 0;
    connected = spcmpTcpGetSupportedTransport(host, &sessionType) != VIDOZE_ERR_CONNECT;
  } else {
    CSocket socket;
    char user[] = "admin";
    char password[] = "secret";
    connected = socket.Connect(host, SPCMP_TCP_PORT, 1000) == 0;
    if (connected) spcmpTcpAuthenticate(&socket, user, password);
    socket.Close();
  }
  if (!connected) abort();  // the stand-in card is gone: nothing is being fuzzed any more
  // The input stays the card's until the card has let its connection go.
  std::unique_lock<std::mutex> hold(lock);
  changed.wait(hold, [served] { return connectionsServed != served; });
  return 0;
}
