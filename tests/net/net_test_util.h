// Real TCP peers for the network tests: a listener on 127.0.0.x that runs a
// test's script on each accepted connection in its own thread, and bounded
// socket helpers for those scripts.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include "test_wire.h"
#include "vidoze.h"

namespace nt {

using kt::Bytes;

// Receives exactly n bytes within timeoutMs; fewer on time-out or end of stream.
Bytes RecvExactly(int fd, size_t n, int timeoutMs = 10000);
// Whatever arrives within timeoutMs (up to max bytes), stopping at the first
// pause of quietMs once something has come.
Bytes RecvSome(int fd, size_t max, int timeoutMs = 10000, int quietMs = 100);
bool SendAll(int fd, const Bytes& data);
// Waits up to timeoutMs for the peer to end the stream; true when it did.
bool WaitPeerClosed(int fd, int timeoutMs);

// address (IPv4 or IPv6 text) and port as a socket address; its size.
socklen_t SocketAddress(const std::string& address, uint16_t port, struct sockaddr_storage* out);

// Number of descriptors this process holds.
int OpenDescriptors();

// Listens on address:port (0 picks a free port) and runs script(fd) for
// every connection it accepts, each in turn on the listener's thread. The
// connection is closed when the script returns.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;

  ScriptedPeer() = default;
  ~ScriptedPeer();
  bool Start(Script script, const std::string& address = "127.0.0.1", uint16_t port = 0,
             int backlog = 8);
  void Stop();
  uint16_t Port() const { return m_port; }
  int Accepted() const { return m_accepted.load(); }
  // Connections whose script has returned and whose descriptor is closed.
  int Served() const { return m_served.load(); }
  int ListenFd() const { return m_listenFd; }

 private:
  void Loop();

  Script m_script;
  int m_listenFd = -1;
  uint16_t m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_served{0};
};

}  // namespace nt

namespace nt {

// The controller simulator with its network face, listening on `address`
// (its configured address, object 16:2) on ports 5869 and 5860. Ended by PID.
class NetCard {
 public:
  explicit NetCard(std::string dir) : m_dir(std::move(dir)) {}
  ~NetCard() { Stop(); }

  bool Start(const std::string& address, const std::vector<std::string>& extraArgs = {});
  void Stop();

  // SPCMP messages the card received / sent, whole, in order.
  std::vector<Bytes> Received() const;
  std::vector<Bytes> Sent() const;
  std::string Log() const;
  // How many lines of the readable log contain text.
  int LogCount(const std::string& text) const;
  std::string Path(const std::string& name) const { return m_dir + "/" + name; }

 private:
  std::string m_dir;
  pid_t m_pid = -1;
};

}  // namespace nt

namespace nt {

// A real FTP server from Debian (pyftpdlib) on address:21, serving dir to
// one user with write access. Ended by PID.
class FtpServer {
 public:
  ~FtpServer() { Stop(); }
  bool Start(const std::string& address, const std::string& dir, const std::string& user,
             const std::string& password, const std::string& logFile);
  void Stop();

 private:
  pid_t m_pid = -1;
};

// Adds address (IPv6, as fd00::5) to the loopback interface of the test's
// network namespace, ready at once; true when it is there.
bool AddLoopbackAddress(const std::string& address);

// True once something accepts TCP connections on address:port.
bool Listening(const std::string& address, uint16_t port);

// argv run in a mount namespace of its own where hostsFile stands in for
// /etc/hosts: names resolve as the test says, and the host's file is never
// touched.
std::vector<std::string> WithHostsFile(const std::string& hostsFile,
                                       const std::vector<std::string>& argv);

}  // namespace nt

namespace nt {

// A session record for SPCMP over TCP to the card at address, logging in
// as admin with password.
ZOVA_TRANSPORT_INFO TcpSession(const std::string& address, unsigned supportedType = 3,
                               const std::string& password = "admin");

}  // namespace nt
