// Small helpers of the serial tests: the trace lines a call prints, and a
// framer of the test's own to build what the line should carry.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "os_common_svc.h"

namespace st {

using Bytes = std::vector<uint8_t>;

// Runs fn with every trace level and component on and returns what the
// trace log printed meanwhile (it prints to standard output).
inline std::string TraceOf(const std::function<void()>& fn) {
  fflush(stdout);
  char name[] = "/tmp/kel_serial_trace_XXXXXX";
  int file = mkstemp(name);
  unlink(name);
  int saved = dup(1);
  dup2(file, 1);
  tracelog.SetTraceLevel(0xFFFFFFFFu);
  tracelog.SetComponent(0xFFFFFFFFu);
  tracelog.SetLogTarget(1);
  fn();
  tracelog.SetTraceLevel(0);
  tracelog.SetComponent(0);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  char buffer[4096];
  lseek(file, 0, SEEK_SET);
  for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, (size_t)n);
  close(file);
  return text;
}

// STX, the bytes with ESC before every 0x02, 0x03 and 0x1B, ETX.
inline Bytes Framed(const Bytes& data) {
  Bytes out{0x02};
  for (uint8_t b : data) {
    if (b == 0x02 || b == 0x03 || b == 0x1B) out.push_back(0x1B);
    out.push_back(b);
  }
  out.push_back(0x03);
  return out;
}

inline Bytes AllByteValues() {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back((uint8_t)i);
  return all;
}

// A pseudo-terminal whose slave the code under test opens; the test plays
// the card on the master. A new slave starts in the default cooked mode.
class Pty {
 public:
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
      char name[128];
      if (ptsname_r(master, name, sizeof name) == 0) path = name;
    }
  }
  ~Pty() {
    HangUp();
    if (heldSlave >= 0) close(heldSlave);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // A slave descriptor of the test's own keeps the line up while the code
  // under test closes and reopens its end (no hang-up on the master).
  void HoldSlave() { heldSlave = open(path.c_str(), O_RDWR | O_NOCTTY); }

  void HangUp() {
    if (master >= 0) close(master);
    master = -1;
  }

  bool Write(const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(master, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += (size_t)n;
    }
    return true;
  }

  // What the master receives until n bytes came or ms passed.
  Bytes Read(size_t n, int ms) {
    Bytes got;
    long long deadline = NowMs() + ms;
    while (got.size() < n) {
      long long left = deadline - NowMs();
      if (left <= 0) break;
      struct pollfd pfd = {master, POLLIN, 0};
      if (poll(&pfd, 1, (int)left) <= 0) break;
      uint8_t buffer[4096];
      size_t want = n - got.size() < sizeof buffer ? n - got.size() : sizeof buffer;
      ssize_t r = read(master, buffer, want);
      if (r <= 0) break;
      got.insert(got.end(), buffer, buffer + r);
    }
    return got;
  }

  int master = -1;
  int heldSlave = -1;
  std::string path;

 private:
  static long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
  }
};

}  // namespace st
