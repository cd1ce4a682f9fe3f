// Helpers for tests that run kelsvc as a process in their own namespaces:
// the service's fixed paths, finding its processes, a pseudo-terminal to
// stand in for a serial line, and the controller simulator.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kelsim_log.h"
#include "notify_socket.h"
#include "proc_util.h"
#include "test_wire.h"

namespace svc {

const std::string kPidFile = "/var/run/.zovasvc";
const std::string kSocketDir = "/var/run/kelsvc";
const std::string kSocket = "/var/run/kelsvc/.KelMessageHandlerService";

inline std::string Kelsvc() { return kt::BinPath("kelsvc"); }

// Live (not zombie) processes whose command name is name.
inline std::vector<pid_t> FindProcesses(const std::string& name) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::string comm = kt::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm == name + "\n" && kt::IsAlive(pid)) found.push_back(pid);
  }
  closedir(d);
  return found;
}

// The parent's ID from /proc, or 0.
inline pid_t ParentOf(pid_t pid) {
  std::string status = kt::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("PPid:");
  return at == std::string::npos ? 0 : atoi(status.c_str() + at + 5);
}

// The ID the PID file holds, or 0.
inline pid_t PidFromFile() { return atoi(kt::ReadFile(kPidFile).c_str()); }

inline bool WaitGone(pid_t pid, int timeoutMs) {
  return kt::WaitFor([&] { return !kt::IsAlive(pid); }, timeoutMs);
}

// A pseudo-terminal whose slave the service opens as its serial device; the
// master stays open (and unread) for the test's life.
class Pty {
 public:
  Pty() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0) m_slave = ptsname(m_master);
  }
  ~Pty() {
    if (m_master >= 0) close(m_master);
  }
  const std::string& Slave() const { return m_slave; }

 private:
  int m_master = -1;
  std::string m_slave;
};

// The service stopped cleanly: its files are gone.
inline bool FilesRemoved() {
  return !kt::FileExists(kPidFile) && !kt::FileExists(kSocket) && !kt::FileExists(kSocketDir);
}

// ---------------------------------------------------------------------------
// The controller simulator (tools/kelsim.py) on a pseudo-terminal.

// One SPCMP message the card received or sent, from the simulator's log.
struct SimMessage {
  double t = 0;   // wall-clock seconds
  bool rx = false;
  std::vector<unsigned char> bytes;
  // The body of a command message as text (without its trailing NUL).
  std::string Text() const {
    if (bytes.size() < 6) return "";
    std::string body(bytes.begin() + 4, bytes.end() - 1);
    while (!body.empty() && body.back() == '\0') body.pop_back();
    return body;
  }
};

using kt::JsonField;

class Sim {
 public:
  // Starts the simulator with extra switches; its line's path is Pty().
  explicit Sim(const std::vector<std::string>& args = {}) {
    for (const char* f : {kJsonl, kLog, kOut}) unlink(f);
    std::vector<std::string> argv = {"python3", kt::SourcePath("tools/kelsim.py"), "--jsonl", kJsonl,
                                     "--log", kLog, "--control", kControl, "--timeout-s", "300"};
    argv.insert(argv.end(), args.begin(), args.end());
    m_pid = kt::Spawn(argv, kOut);
    kt::WaitFor([&] { return kt::ReadFile(kOut).find('\n') != std::string::npos; }, 10000);
    std::string out = kt::ReadFile(kOut);
    m_pty = out.substr(0, out.find('\n'));
  }
  ~Sim() { kt::Kill(m_pid); }
  const std::string& Pty() const { return m_pty; }

  // Every message the card received, in order.
  std::vector<SimMessage> Received() const {
    std::vector<SimMessage> all;
    std::istringstream in(kt::ReadFile(kJsonl));
    std::string line;
    while (std::getline(in, line)) {
      SimMessage m;
      m.rx = JsonField(line, "dir") == "rx";
      m.t = atof(JsonField(line, "t").c_str());
      std::string hex = JsonField(line, "hex");
      for (size_t i = 0; i + 1 < hex.size(); i += 2) m.bytes.push_back((unsigned char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
      if (m.rx) all.push_back(m);
    }
    return all;
  }
  // Received commands whose text starts with prefix.
  std::vector<SimMessage> Commands(const std::string& prefix) const {
    std::vector<SimMessage> found;
    for (const SimMessage& m : Received())
      if (m.Text().compare(0, prefix.size(), prefix) == 0) found.push_back(m);
    return found;
  }
  bool WaitCommands(const std::string& prefix, size_t n, int timeoutMs) const {
    return kt::WaitFor([&] { return Commands(prefix).size() >= n; }, timeoutMs, 50);
  }
  // When the card answered the request rx (wall-clock seconds), or 0.
  double AnswerTime(const SimMessage& rx) const {
    std::istringstream in(kt::ReadFile(kJsonl));
    std::string line;
    while (std::getline(in, line)) {
      double t = atof(JsonField(line, "t").c_str());
      if (JsonField(line, "dir") == "tx" && t >= rx.t && JsonField(line, "id") == std::to_string(rx.bytes.at(3)))
        return t;
    }
    return 0;
  }
  // A line for the simulator's control FIFO, e.g. "event EVENT=\"quiesce\";".
  void Control(const std::string& line) const {
    int fd = open(kControl.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
    }
    close(fd);
  }

  static constexpr const char* kJsonl = "/run/kelsim.jsonl";
  static constexpr const char* kLog = "/run/kelsim.log";
  static constexpr const char* kOut = "/run/kelsim.out";
  const std::string kControl = "/run/kelsim.control";

 private:
  pid_t m_pid = -1;
  std::string m_pty;
};

// ---------------------------------------------------------------------------
// kelsvc in the foreground, its output in a file.

const std::string kServiceOut = "/run/kelsvc.out";

inline pid_t StartService(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {Kelsvc()};
  argv.insert(argv.end(), args.begin(), args.end());
  unlink(kServiceOut.c_str());
  return kt::Spawn(argv, kServiceOut, env);
}

inline bool WaitSocket(int timeoutMs) { return kt::WaitFor([] { return kt::FileExists(kSocket); }, timeoutMs); }

inline std::string ServiceOutput() { return kt::ReadFile(kServiceOut); }

// ---------------------------------------------------------------------------
// kelsvc as a daemon

// Starts "kelsvc -d <device>" as a daemon and finds its worker and monitor;
// both are killed when the object goes. Start returns once the worker says
// it is ready (its threads made, not only its socket listening): a test
// that signals it at once then tests the stop, not the start-up.
struct Daemon {
  static constexpr const char* kNotifyPath = "/run/kelsvc-test-notify.sock";
  pid_t worker = 0, monitor = 0;
  NotifySocket manager{kNotifyPath};
  bool Start(const std::string& device = "serialemulation") {
    kt::RunResult r = kt::Run({Kelsvc(), "-d", device}, 10000, {std::string("NOTIFY_SOCKET=") + kNotifyPath});
    if (r.status != 0 || r.out != "* Service is started as a background process (daemon)\n") return false;
    // READY=1 comes after the socket listens and the event thread is made.
    if (manager.Next(10000) != "READY=1") return false;
    worker = PidFromFile();
    monitor = ParentOf(worker);
    return worker > 0 && monitor > 1 && monitor != worker;
  }
  ~Daemon() {
    kt::Kill(worker);
    kt::Kill(monitor);
  }
};

// ---------------------------------------------------------------------------
// A local client of the relay speaking the local frame itself.

// One SPCMP command request: type 5, length, msgID, text with NUL, checksum.
inline std::vector<unsigned char> CommandMessage(const std::string& text, unsigned char msgId) {
  kt::Bytes body(text.begin(), text.end());
  body.push_back(0);
  return kt::Spcmp(0x50, msgId, body);
}

// A connected socket to the service, or -1. The socket's file appears when
// it is bound, a moment before the service listens; until then a connection
// is refused, so that is tried again until the deadline.
inline int ConnectBy(long long deadline) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kSocket.c_str());
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, (sockaddr*)&addr, sizeof addr) == 0) return fd;
    int error = errno;
    close(fd);
    if (error != ECONNREFUSED || kt::NowMs() >= deadline) return -1;
    usleep(10000);
  }
}

// Sends one request and returns what came back within timeoutMs (the raw
// bytes of every frame received), or an empty vector.
inline std::vector<unsigned char> Exchange(const std::vector<unsigned char>& msg, int timeoutMs) {
  std::vector<unsigned char> got;
  long long deadline = kt::NowMs() + timeoutMs;
  int fd = ConnectBy(deadline);
  if (fd < 0) return got;
  std::vector<unsigned char> frame = kt::Frame(2, msg);
  if (write(fd, frame.data(), frame.size()) != (ssize_t)frame.size()) {
    close(fd);
    return got;
  }
  // A status reply is 16 bytes; a response frame is 12 bytes plus its length.
  while (kt::NowMs() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    unsigned char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
    if (got.size() >= 12) {
      uint32_t kind = got[4], length = got[8] | got[9] << 8;
      if (got.size() >= 12 + (kind == 1 ? 4 : length)) break;
    }
  }
  close(fd);
  return got;
}

}  // namespace svc
