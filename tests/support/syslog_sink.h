// The system log as the service sees it, owned by the test: inside the
// test's own mount namespace /dev becomes a private tmpfs whose entries link
// to the real ones (so /dev/null and the pseudo-terminals still work), and
// /dev/log is a datagram socket that this object reads. Nothing is written
// to the host's /dev.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "proc_util.h"

namespace svc {

class SyslogSink {
 public:
  SyslogSink() {
    const std::string hostDev = "/run/hostdev";
    mkdir(hostDev.c_str(), 0755);
    if (mount("/dev", hostDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return;
    if (mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0) return;
    LinkEntries(hostDev);
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/dev/log");
    if (m_fd >= 0 && bind(m_fd, (sockaddr*)&addr, sizeof addr) == 0) m_ok = true;
  }
  ~SyslogSink() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_ok; }

  // Every record received so far, e.g. "<27>Dec 13 01:02:03 kelsvc[42]: ERROR: ...".
  const std::vector<std::string>& Records() {
    Drain(0);
    return m_records;
  }

  // Every record received so far that holds part.
  std::vector<std::string> Matching(const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& r : Records())
      if (r.find(part) != std::string::npos) found.push_back(r);
    return found;
  }

  // The first record holding every one of parts, waiting up to timeoutMs;
  // "" when none came.
  std::string WaitFor(const std::vector<std::string>& parts, int timeoutMs) {
    long long deadline = kt::NowMs() + timeoutMs;
    for (;;) {
      for (const std::string& r : m_records)
        if (HoldsAll(r, parts)) return r;
      long long left = deadline - kt::NowMs();
      if (left <= 0) return "";
      Drain((int)(left < 100 ? left : 100));
    }
  }

 private:
  static bool HoldsAll(const std::string& record, const std::vector<std::string>& parts) {
    for (const std::string& p : parts)
      if (record.find(p) == std::string::npos) return false;
    return true;
  }

  static void LinkEntries(const std::string& from) {
    DIR* d = opendir(from.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "log") continue;
      if (symlink((from + "/" + name).c_str(), ("/dev/" + name).c_str()) != 0) {
        // An entry that cannot be linked is one the service does not need.
      }
    }
    closedir(d);
  }

  void Drain(int waitMs) {
    if (m_fd < 0) return;
    pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return;
    char buf[8192];
    ssize_t n;
    while ((n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) m_records.emplace_back(buf, n);
  }

  int m_fd = -1;
  bool m_ok = false;
  std::vector<std::string> m_records;
};

}  // namespace svc
