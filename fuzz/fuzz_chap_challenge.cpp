// The library's reading of what a card sends in the CHAP login
// (spcmpTcpAuthenticate: challenge, then result), in the transport probe
// (spcmpTcpGetSupportedTransport: the first answer to the opening option),
// and in an SPCMP exchange after a login that worked (spcmpTcpSendMessage:
// the answer, in whatever pieces and lengths it comes).
// A stand-in card on 127.0.0.1:5869, in the target's own network namespace,
// takes each connection, sends the input after the first byte as it stands
// and ends its side of the stream; the library's time-outs are then never
// waited out. The card is one thread for the whole run, handed each input
// in turn (a thread per input would cost more than the input's run). The
// first byte picks the probe (bit 0 set), the exchange (bit 1) or the login.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "csocket.h"
#include "fuzz_loopback.h"
#include "spcmpTcpChap.h"
#include "vidoze.h"
#include "vidoze_transport.h"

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

// A challenge and a success with its identifier: the login of an exchange
// goes through, and the input is the card's answer to the message.
const uint8_t kLoginThatWorks[] = {1, 7, 0, 25, 16, 1, 2, 3,  4,  5,  6,  7,  8, 9,
                                   10, 11, 12, 13, 14, 15, 16, 'C', 'A', 'R', 'D', 3, 7, 0, 4};

int Exchange() {
  ZOVA_TRANSPORT_INFO info;
  memset(&info, 0, sizeof info);
  info.sessionType = VIDOZE_SESSION_SPCMP_TCP;
  info.supportedType = VIDOZE_SESSION_SPCMP_TCP;
  snprintf(info.szAddress, sizeof info.szAddress, "127.0.0.1");
  snprintf(info.szUserName, sizeof info.szUserName, "admin");
  spcmpTcpSetSessionInfo(&info);
  char command[] = "getniccfg";
  char answer[64];
  int status = 0;
  return spcmpTcpObjectName(3, command, answer, sizeof answer, &status);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::OwnLoopback();
  std::thread(Card, fz::Listen(SPCMP_TCP_PORT)).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool exchange = (data[0] & 3) == 2;
  std::vector<uint8_t> bytes;
  if (exchange) bytes.assign(kLoginThatWorks, kLoginThatWorks + sizeof kLoginThatWorks);
  bytes.insert(bytes.end(), data + 1, data + size);
  unsigned long served;
  {
    std::lock_guard<std::mutex> hold(lock);
    cardBytes = bytes.data();
    cardSize = bytes.size();
    served = connectionsServed;
  }
  char host[] = "127.0.0.1";
  bool connected = true;
  if (exchange) {
    connected = Exchange() != VIDOZE_ERR_CONNECT;
  } else if (data[0] & 1) {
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
