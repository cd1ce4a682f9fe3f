// A datagram socket standing in for the service manager's notify socket
// ($NOTIFY_SOCKET): a path, or an abstract name written with a leading '@'.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace svc {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) {
    sockaddr_un addr = {};
    if (name.empty() || name.size() >= sizeof addr.sun_path) return;
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') addr.sun_path[0] = '\0';  // abstract: exactly its bytes
    else m_path = name;
    m_ok = m_fd >= 0 && bind(m_fd, (sockaddr*)&addr, length) == 0;
  }
  ~NotifySocket() {
    if (m_fd >= 0) close(m_fd);
    if (m_ok && !m_path.empty()) unlink(m_path.c_str());  // the next one may bind the name
  }
  bool Ok() const { return m_ok; }
  // The next notice of the service's life (READY=1, STOPPING=1) within
  // timeoutMs, or ""; status lines and watchdog pings met on the way are
  // kept for Seen().
  std::string Next(int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    for (;;) {
      std::string notice = NextAny((int)(deadline - NowMs()));
      if (notice.compare(0, 7, "STATUS=") != 0 && notice != "WATCHDOG=1") return notice;
    }
  }
  // The next notice of any kind within timeoutMs, or "".
  std::string NextAny(int timeoutMs) {
    pollfd p = {m_fd, POLLIN, 0};
    if (timeoutMs < 0 || poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[512];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    std::string notice = n > 0 ? std::string(buf, n) : "";
    if (!notice.empty()) m_seen.push_back(notice);
    return notice;
  }
  // Every notice received so far, in order.
  const std::vector<std::string>& Seen() const { return m_seen; }

 private:
  static long long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  }

  int m_fd = -1;
  bool m_ok = false;
  std::vector<std::string> m_seen;
  std::string m_path;  // a path socket's file, removed with the object
};

}  // namespace svc
