/*
 * Socket helpers and real peers for network tests. The receive and close-wait helpers share one
 * poll-based deadline wait, so each call is bounded by its own timeout however many reads it
 * takes. ScriptedPeer binds and listens, then a background thread polls the listener and runs the
 * script on each accepted connection one at a time, until Stop sets the flag and joins the thread.
 * NetCard and FtpServer spawn outside processes and wait until they listen or die. The remaining
 * helpers build a TCP session record and wrap a command in a private mount namespace that has its
 * own hosts file.
 */
#include "net_test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelsim_log.h"
#include "proc_util.h"

namespace nt {

namespace {

// Waits for fd to become readable until the deadline: true when it did.
bool WaitReadable(int fd, long long deadline) {
  long long left = deadline - kt::NowMs();
  // A deadline already past becomes 0 so poll returns at once; a negative timeout would make poll
  // wait forever.
  if (left < 0) left = 0;
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, (int)left) > 0;
}

}  // namespace

Bytes RecvExactly(int fd, size_t n, int timeoutMs) {
  Bytes out;
  long long deadline = kt::NowMs() + timeoutMs;
  // Time left is taken again from the fixed deadline on each pass, so many small reads cannot
  // stretch the total past timeoutMs.
  while (out.size() < n && WaitReadable(fd, deadline)) {
    uint8_t buffer[4096];
    // Reads no further than n; for example, with n=10 and 6 bytes held, want is 4, so later bytes
    // stay in the socket.
    size_t want = std::min(sizeof(buffer), n - out.size());
    ssize_t got = recv(fd, buffer, want, 0);
    // 0 is end of stream and negative is an error; either way the bytes gathered so far are
    // returned.
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

Bytes RecvSome(int fd, size_t max, int timeoutMs, int quietMs) {
  Bytes out;
  long long deadline = kt::NowMs() + timeoutMs;
  while (out.size() < max) {
    // Before the first byte the whole deadline applies; after that each wait is at most quietMs.
    // With 10000/100, data at 2 s followed by silence returns at about 2.1 s.
    long long until = out.empty() ? deadline : std::min(deadline, kt::NowMs() + quietMs);
    if (!WaitReadable(fd, until)) break;
    uint8_t buffer[4096];
    ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), max - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

bool SendAll(int fd, const Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // A return of 0 also counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

bool WaitPeerClosed(int fd, int timeoutMs) {
  long long deadline = kt::NowMs() + timeoutMs;
  while (WaitReadable(fd, deadline)) {
    uint8_t buffer[4096];
    ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    // Data that arrives is read and thrown away; only end of stream or an error counts as closed.
    if (got <= 0) return true;
  }
  return false;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// address (IPv4 or IPv6 text) and port as a socket address; its size.
socklen_t SocketAddress(const std::string& address, uint16_t port, struct sockaddr_storage* out) {
  memset(out, 0, sizeof(*out));
  struct sockaddr_in6* v6 = (struct sockaddr_in6*)out;
  // IPv6 text is tried first; anything it rejects is taken as IPv4 in the same zeroed storage.
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(*v6);
  }
  struct sockaddr_in* v4 = (struct sockaddr_in*)out;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
  return sizeof(*v4);
}

ScriptedPeer::~ScriptedPeer() { Stop(); }

bool ScriptedPeer::Start(Script script, const std::string& address, uint16_t port,
                         int backlog) {
  m_script = std::move(script);
  struct sockaddr_storage a;
  socklen_t size = SocketAddress(address, port, &a);
  m_listenFd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0) return false;
  int on = 1;
  // SO_REUSEADDR lets a fixed port be bound again while earlier connections linger in TIME_WAIT.
  setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(m_listenFd, (struct sockaddr*)&a, size) != 0 || listen(m_listenFd, backlog) != 0 ||
      getsockname(m_listenFd, (struct sockaddr*)&a, &size) != 0) {
    close(m_listenFd);
    m_listenFd = -1;
    return false;
  }
  // The port sits at the same place in both families' addresses.
  m_port = ntohs(((struct sockaddr_in*)&a)->sin_port);
  // The thread starts last, once m_listenFd and m_port are set.
  m_thread = std::thread([this] { Loop(); });
  return true;
}

void ScriptedPeer::Stop() {
  m_stop = true;
  // Join waits for any running script to return; the listener is closed only afterwards, so Loop
  // never polls a closed descriptor.
  if (m_thread.joinable()) m_thread.join();
  if (m_listenFd >= 0) close(m_listenFd);
  m_listenFd = -1;
}

void ScriptedPeer::Loop() {
  while (!m_stop) {
    struct pollfd p = {m_listenFd, POLLIN, 0};
    // The 50 ms poll bounds how late Loop sees m_stop between connections.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++m_accepted;
    // m_accepted rises before the script and m_served after close, so the two differ by at most
    // one.
    if (m_script) m_script(fd);
    close(fd);
    ++m_served;
  }
}

}  // namespace nt

namespace nt {

bool NetCard::Start(const std::string& address, const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {"python3",        kt::SourcePath("tools/kelsim.py"),
                                   "--net",          "--object",
                                   "16:2=" + address, "--jsonl",
                                   Path("card.jsonl"), "--log",
                                   Path("card.log"),  "--timeout-s",
                                   "300"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  m_pid = kt::Spawn(argv, Path("card.out"));
  // Waits up to 15 s for the listening line or for the process to exit; the final IsAlive turns an
  // early exit into false.
  return kt::WaitFor([&] { return LogCount("net: listening") > 0 || !kt::IsAlive(m_pid); },
                     15000) &&
         kt::IsAlive(m_pid);
}

void NetCard::Stop() {
  if (m_pid > 0) kt::Kill(m_pid);
  m_pid = -1;
}

std::vector<Bytes> NetCard::Received() const { return kt::KelsimMessages(Path("card.jsonl"), "rx"); }

std::vector<Bytes> NetCard::Sent() const { return kt::KelsimMessages(Path("card.jsonl"), "tx"); }

std::string NetCard::Log() const { return kt::ReadFile(Path("card.log")); }

int NetCard::LogCount(const std::string& text) const {
  std::string log = Log();
  int n = 0;
  // Each occurrence counts, overlapping ones included, since the search resumes one character past
  // each hit.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace nt

namespace nt {

bool Listening(const std::string& address, uint16_t port) {
  struct sockaddr_storage a;
  socklen_t size = SocketAddress(address, port, &a);
  int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // True only when a blocking connect completes.
  bool up = connect(fd, (struct sockaddr*)&a, size) == 0;
  close(fd);
  return up;
}

bool AddLoopbackAddress(const std::string& address) {
  // nodad skips duplicate address detection so the address works at once; success is judged by
  // listing lo, not by the add's result.
  kt::Run({"ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"}, 10000);
  return kt::Run({"ip", "-6", "addr", "show", "dev", "lo"}, 10000).out.find(" " + address + "/") !=
         std::string::npos;
}

bool FtpServer::Start(const std::string& address, const std::string& dir, const std::string& user,
                      const std::string& password, const std::string& logFile) {
  // Debian's own interpreter, which the python3-pyftpdlib package serves.
  m_pid = kt::Spawn({"/usr/bin/python3", "-m", "pyftpdlib", "-i", address, "-p", "21", "-d", dir,
                     "-u", user, "-P", password, "-w"},
                    logFile);
  // Probes port 21 by connecting, up to 15 s at the given 50 interval.
  return kt::WaitFor([&] { return Listening(address, 21) || !kt::IsAlive(m_pid); }, 15000, 50) &&
         kt::IsAlive(m_pid);
}

void FtpServer::Stop() {
  if (m_pid > 0) kt::Kill(m_pid);
  m_pid = -1;
}

}  // namespace nt

namespace nt {

ZOVA_TRANSPORT_INFO TcpSession(const std::string& address, unsigned supportedType,
                               const std::string& password) {
  ZOVA_TRANSPORT_INFO info;
  memset(&info, 0, sizeof(info));
  info.ntvType = VIDOZE_NTVTYPE_HOST;
  info.sessionType = VIDOZE_SESSION_SPCMP_TCP;
  info.supportedType = supportedType;
  snprintf(info.szAddress, sizeof(info.szAddress), "%s", address.c_str());
  // The user name is always admin; snprintf truncates each field to its buffer with a terminating
  // NUL.
  snprintf(info.szUserName, sizeof(info.szUserName), "admin");
  snprintf(info.szPassword, sizeof(info.szPassword), "%s", password.c_str());
  return info;
}

}  // namespace nt

namespace nt {

std::vector<std::string> WithHostsFile(const std::string& hostsFile,
                                       const std::vector<std::string>& argv) {
  // sh receives hostsFile as $0 and argv as "$@"; private propagation keeps the bind mount out of
  // the host, and exec makes the command replace the shell.
  std::vector<std::string> wrapped = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                      "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hostsFile};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace nt
