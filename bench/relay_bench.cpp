// Relay benchmark: round trips and throughput through the local socket, in
// loopback emulation and on a pseudo-terminal with the controller simulator;
// idle CPU of the service; resident memory with 63 clients connected.
//
//   tests/support/in_ns.sh build/bin/relay_bench [--seconds N]
//
// Runs in private namespaces (the relay needs /var/run/kelsvc for itself).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "message_server.h"

#include "bench_local.h"

namespace {

using bench::Connect;
using bench::kSocketPath;
using bench::NowSec;
using bench::RssKb;

// The simulator is told to create its link here; StartSimulator waits for the path to appear, and
// the relay then opens it as its device.
const char kSimLink[] = "/run/kelsim_bench";

// --- a local client, written here as any program would -------------------

void PutU32(uint8_t* p, uint32_t v) {
  // Writes the value little-endian whatever the host order, so 0x990815A6 goes out as A6 15 08 99.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Builds a 12-byte local header (signature, the value 2, the message length) followed by the SPCMP
// message: length in m[1], msgId in m[3], body from m[4], and the checksum in the last byte.
std::vector<uint8_t> Request(uint8_t msgId) {
  const char body[] = "getniccfg";  // with its NUL
  // The body with its NUL is 10 bytes. Adding 4 bytes before it and the checksum after gives n =
  // 15, so the whole frame is 27 bytes.
  size_t n = sizeof body + 5;
  std::vector<uint8_t> f(12 + n);
  PutU32(&f[0], 0x990815A6u);
  PutU32(&f[4], 2);
  PutU32(&f[8], static_cast<uint32_t>(n));
  uint8_t* m = &f[12];
  m[0] = 0x50;
  m[1] = static_cast<uint8_t>(n);
  m[2] = 0;
  m[3] = msgId;
  memcpy(m + 4, body, sizeof body);
  bench::SetChecksum(m, n);
  return f;
}

// Stream sockets may return fewer bytes than asked for, so this loops until n bytes have arrived.
// Each poll gets the full timeoutMs, so the total wait can be longer. It returns false on a
// timeout, an error or the peer closing (recv of 0).
bool ReadAll(int fd, uint8_t* p, size_t n, int timeoutMs) {
  size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return false;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One request on an open connection: the answer's frame must arrive whole.
bool Exchange(int fd, uint8_t msgId) {
  std::vector<uint8_t> f = Request(msgId);
  if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return false;
  uint8_t h[12];
  if (!ReadAll(fd, h, 12, 5000)) return false;
  // Read little-endian, matching PutU32. The cast on h[11] keeps the shift by 24 in unsigned
  // arithmetic.
  uint32_t len = h[8] | (h[9] << 8) | (h[10] << 16) | (static_cast<uint32_t>(h[11]) << 24);
  std::vector<uint8_t> body(len);
  // Only the arrival of len bytes is checked; their content is not.
  return len == 0 || ReadAll(fd, body.data(), len, 5000);
}

// What the library does per call: connect, request, answer, close notice.
bool LibraryStyleRequest(uint8_t msgId) {
  int fd = Connect();
  if (fd < 0) return false;
  bool ok = Exchange(fd, msgId);
  uint8_t closeNotice[12];
  // The close notice is a header with 0 in both the second and third fields. It is sent even when
  // the exchange failed, and its send result is not checked.
  PutU32(closeNotice, 0x990815A6u);
  PutU32(closeNotice + 4, 0);
  PutU32(closeNotice + 8, 0);
  send(fd, closeNotice, sizeof closeNotice, MSG_NOSIGNAL);
  close(fd);
  return ok;
}

// --- measurements ------------------------------------------------------------

struct Latency {
  double median_us, p99_us;
  int failures;
};

// With persistent set, every request reuses one connection, and a failed Connect makes each
// Exchange fail on fd -1. Only successful trips are timed; msgId is the loop index wrapped to a
// byte.
Latency RoundTrips(int count, bool persistent) {
  std::vector<double> us;
  int failures = 0;
  int fd = persistent ? Connect() : -1;
  for (int i = 0; i < count; ++i) {
    double t0 = NowSec();
    bool ok = persistent ? Exchange(fd, static_cast<uint8_t>(i)) : LibraryStyleRequest(static_cast<uint8_t>(i));
    double t1 = NowSec();
    if (ok)
      us.push_back((t1 - t0) * 1e6);
    else
      ++failures;
  }
  if (fd >= 0) close(fd);
  std::sort(us.begin(), us.end());
  if (us.empty()) return {0, 0, failures};
  // With 2000 samples, the median is us[1000] and p99 is us[1980].
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], failures};
}

// Each thread makes library-style requests until go is cleared. Ids start at the thread's number
// and wrap at 256. The rate divides answered requests by the time from before thread creation to
// after every join.
double Throughput(int clients, double seconds, int* failures) {
  std::atomic<long> done(0), failed(0);
  std::atomic<int> go(1);
  std::vector<std::thread> threads;
  double t0 = NowSec();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      uint8_t id = static_cast<uint8_t>(c);
      while (go) {
        if (LibraryStyleRequest(id++)) {
          ++done;
        } else {
          ++failed;
          // 1 ms.
          usleep(1000);  // a refused client backs off (the library waits a second)
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  go = 0;
  for (auto& t : threads) t.join();
  double elapsed = NowSec() - t0;
  *failures = static_cast<int>(failed.load());
  return done.load() / elapsed;
}

void Report(const char* mode, double seconds) {
  // The first letter tells "emulation" (2000 trips per mode) from "pty + simulator" (500).
  Latency lib = RoundTrips(mode[0] == 'e' ? 2000 : 500, false);
  Latency per = RoundTrips(mode[0] == 'e' ? 2000 : 500, true);
  printf("[%s] round trip, one client, connect+request+close: median %.0f us, p99 %.0f us%s\n",
         mode, lib.median_us, lib.p99_us, lib.failures ? " (FAILURES)" : "");
  printf("[%s] round trip, one client, persistent connection: median %.0f us, p99 %.0f us%s\n",
         mode, per.median_us, per.p99_us, per.failures ? " (FAILURES)" : "");
  for (int clients : {1, 8, 32}) {
    int failures = 0;
    double rate = Throughput(clients, seconds, &failures);
    // A failure here is a client refused because the table was full: a
    // client that has left keeps its slot until the write thread has read
    // its close notice, and these clients come back at once, every time.
    printf("[%s] %2d concurrent clients: %.0f requests/s answered, %d refused\n", mode, clients,
           rate, failures);
  }
  fflush(stdout);
}

// --- the relay under test -----------------------------------------------------

bool StartRelay(DMessageServer* server, const char* device) {
  // The device name is copied into a local 64-byte buffer, truncated past 63 characters; success
  // means StartServer returned 0.
  char name[64];
  snprintf(name, sizeof name, "%s", device);
  return server->StartServer(name) == 0;
}

pid_t StartSimulator() {
  // Removes a leftover link so it cannot pass the readiness check below.
  unlink(kSimLink);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::string sim = std::string(KEL_SOURCE_DIR) + "/tools/kelsim.py";
    execlp("python3", "python3", sim.c_str(), "--link", kSimLink, "--log", "/dev/null",
           "--timeout-s", "600", static_cast<char*>(nullptr));
    // Exits with 127 if exec fails, without running the parent's exit handlers or flushing its
    // copied stdio buffers.
    _exit(127);
  }
  // Polls for the link up to 1000 times at 10 ms, about 10 s, then kills and reaps the child and
  // returns -1.
  for (int i = 0; i < 1000; ++i) {
    struct stat sb;
    if (stat(kSimLink, &sb) == 0) return pid;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

void EndProcess(pid_t pid) {
  // A pid of -1 from a failed StartSimulator is ignored here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // After SIGTERM it waits up to 200 × 10 ms = 2 s, then sends SIGKILL and reaps with a blocking
  // wait.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool WaitForSocket(int ms) {
  // Ready means a connect succeeds, not merely that the path exists; 5000 ms gives 500 attempts.
  for (int i = 0; i < ms / 10; ++i) {
    int fd = Connect();
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(10000);
  }
  return false;
}

long ProcTicks(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The command name in parentheses may contain spaces or ')', so parsing starts after the last
  // ')'. p + 2 skips ") ", and the skipped state and eleven fields put utime and stime, in clock
  // ticks, into the two %lu.
  const char* p = strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                             &stime) != 2)
    return -1;
  return static_cast<long>(utime + stime);
}

std::vector<int> ConnectMany(int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect();
    // Stops at the first refused connection, so fewer than count sockets may be returned.
    if (fd < 0) break;
    fds.push_back(fd);
    Exchange(fd, static_cast<uint8_t>(i));  // so each is surely placed
  }
  return fds;
}

// The service binary when it was built, else the relay in this process.
void IdleAndMemory(int idleSeconds) {
  std::string kelsvc = std::string(KEL_BIN_DIR) + "/kelsvc";
  if (access(kelsvc.c_str(), X_OK) == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl(kelsvc.c_str(), "kelsvc", "-e", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!WaitForSocket(5000)) {
      printf("kelsvc -e did not come up\n");
      EndProcess(pid);
      return;
    }
    sleep(1);  // start-up work (event thread's first poll) out of the way
    long t0 = ProcTicks(pid);
    sleep(static_cast<unsigned>(idleSeconds));
    long t1 = ProcTicks(pid);
    // Tick difference over ticks per second and seconds: for example, 5 ticks at 100 per second
    // over 10 s gives 0.50 % of a core.
    double cpu = 100.0 * (t1 - t0) / sysconf(_SC_CLK_TCK) / idleSeconds;
    printf("[kelsvc -e] idle CPU over %d s: %.2f %% of a core\n", idleSeconds, cpu);
    std::vector<int> fds = ConnectMany(63);
    printf("[kelsvc -e] resident memory with %zu clients connected: %.1f MB\n", fds.size(),
           RssKb(pid) / 1024.0);
    for (int fd : fds) close(fd);
    EndProcess(pid);
    return;
  }
  // Without the binary, the relay runs in this process, so getrusage and VmRSS cover the whole
  // bench as well.
  DMessageServer server;
  if (!StartRelay(&server, "serialemulation")) return;
  rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  sleep(static_cast<unsigned>(idleSeconds));
  getrusage(RUSAGE_SELF, &r1);
  // The second and microsecond parts are subtracted separately; a negative microsecond difference
  // is balanced by the seconds term.
  double cpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
               (r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e6;
  printf("[in-process relay] idle CPU over %d s: %.2f %% of a core\n", idleSeconds,
         100.0 * cpu / idleSeconds);
  std::vector<int> fds = ConnectMany(63);
  printf("[in-process relay] resident memory with %zu clients connected: %.1f MB (bench included)\n",
         fds.size(), RssKb(getpid()) / 1024.0);
  for (int fd : fds) close(fd);
  server.StopServer(1);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  // --seconds only sets how long each throughput run lasts.
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
  // Any write to a closed peer in this process returns an error instead of ending it.
  signal(SIGPIPE, SIG_IGN);

  DMessageServer server;
  if (!StartRelay(&server, "serialemulation")) {
    fprintf(stderr, "cannot start the relay (run as root under tests/support/in_ns.sh)\n");
    return 1;
  }
  Report("emulation", seconds);
  server.StopServer(1);

  pid_t sim = StartSimulator();
  // The same server object is started again after StopServer, this time on the simulator's link.
  if (sim > 0 && StartRelay(&server, kSimLink)) {
    Report("pty + simulator", seconds);
    server.StopServer(1);
  } else {
    printf("[pty + simulator] skipped: simulator or relay did not start\n");
  }
  EndProcess(sim);

  // The idle measurement always lasts 10 s, whatever --seconds says.
  IdleAndMemory(10);
  return 0;
}
