// Soak benchmark: kelsvc on the controller simulator for a long time while
// the card's faults cycle (silent, wrong msgID, hang-up and relink, text
// without framing) and clients misbehave (one never reads its answers, one
// sends truncated frames), beside library-style good clients (connect, one
// request, close). It counts answers that reached the wrong client (must be
// 0), requests that got no answer (by phase), calls refused, the good
// clients' latency, and the service's memory and descriptors at the start
// and the end.
//
//   tests/support/in_ns.sh build/bin/relay_soak [--seconds N] [--clients N] [--phase-seconds N]
//
// Runs in private namespaces (the service needs /var/run for itself).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_local.h"

namespace {

using bench::Connect;
using bench::kSocketPath;
using bench::NowSec;
using bench::RssKb;

const char kCardLink[] = "/run/kelsoak_card";
const char kControl[] = "/run/kelsoak.control";
const char kServiceOut[] = "/run/kelsoak_service.out";
const char kSimOut[] = "/run/kelsoak_sim.out";
const double kCallTimeoutSec = 15;  // a good client's wait for its answer
const int kObjectGroup = 20;  // each good client reads an object of its own: its index

// --- the local frame, written here as any client program would -------------

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> Frame(uint32_t kind, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f;
  PutU32(&f, 0x990815A6u);
  PutU32(&f, kind);
  PutU32(&f, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> Command(const std::string& text, uint8_t msgId) {
  size_t n = text.size() + 1 + 5;
  std::vector<uint8_t> m(n, 0);
  m[0] = 0x50;
  m[1] = static_cast<uint8_t>(n & 0xFF);
  m[2] = static_cast<uint8_t>(n >> 8);
  m[3] = msgId;
  memcpy(&m[4], text.data(), text.size());  // the NUL after it is already there
  bench::SetChecksum(m.data(), n);
  return m;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// -1 time-out, 0 closed, 1 all n bytes.
int ReadAll(int fd, uint8_t* p, size_t n, double deadline) {
  size_t got = 0;
  while (got < n) {
    int left = static_cast<int>((deadline - NowSec()) * 1000);
    if (left <= 0) return -1;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, left) <= 0) continue;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return 0;
    got += static_cast<size_t>(r);
  }
  return 1;
}

// --- what is counted ---------------------------------------------------------

struct PhaseCount {
  std::atomic<long> answered{0}, lost{0}, refused{0}, unreachable{0}, status{0};
};

const char* const kPhases[] = {"clean", "silent", "wrong-msgid", "hangup+relink", "unframed text"};
const int kPhaseCount = 5;

std::atomic<int> gPhase(0);
PhaseCount gCount[kPhaseCount];
std::atomic<long> gWrongClient(0);
std::atomic<int> gStop(0);
std::mutex gLatencyLock;
std::vector<double> gLatencyMs;  // answered calls of the good clients in clean phases

// One library-style call of good client k; the answer must carry the
// client's own msgID and the text of its own object.
void GoodCall(int k, uint8_t msgId) {
  int phase = gPhase.load();
  PhaseCount& c = gCount[phase];
  double t0 = NowSec();
  int fd = Connect();
  if (fd < 0) {
    ++c.unreachable;
    usleep(100 * 1000);
    return;
  }
  char text[64];
  snprintf(text, sizeof text, "getoid -G %d -O 1 -i %d", kObjectGroup, k);
  SendAll(fd, Frame(2, Command(text, msgId)));
  uint8_t header[12];
  int r = ReadAll(fd, header, sizeof header, t0 + kCallTimeoutSec);
  if (r <= 0) {
    // Closed at once: refused (table full) or dropped by a reset; closed
    // late or never answered: the request was lost.
    if (r == 0 && NowSec() - t0 < 0.05) ++c.refused; else ++c.lost;
  } else {
    uint32_t kind = header[4] | header[5] << 8, length = header[8] | header[9] << 8 | header[10] << 16;
    std::vector<uint8_t> body(length);
    if (length > 70000 || (length && ReadAll(fd, body.data(), length, t0 + kCallTimeoutSec) <= 0)) {
      ++c.lost;
    } else if (kind == 1) {
      ++c.status;
    } else {
      std::string want = std::string("-i ") + std::to_string(k) + " c" + std::to_string(k);
      std::string got(body.begin(), body.end());
      if (body.size() < 5 || body[3] != msgId || got.find(want) == std::string::npos) {
        ++gWrongClient;
      } else {
        ++c.answered;
        if (phase == 0) {
          std::lock_guard<std::mutex> lock(gLatencyLock);
          gLatencyMs.push_back((NowSec() - t0) * 1000);
        }
      }
    }
  }
  SendAll(fd, Frame(0, {}));
  close(fd);
}

// Sends requests and never reads; connects again whenever it is dropped.
void DeafClient() {
  while (!gStop) {
    int fd = Connect();
    if (fd < 0) {
      usleep(200 * 1000);
      continue;
    }
    for (uint8_t id = 0; !gStop; ++id) {
      if (!SendAll(fd, Frame(2, Command("getniccfg", id)))) break;
      pollfd p{fd, POLLRDHUP, 0};
      if (poll(&p, 1, 200) > 0 && (p.revents & (POLLRDHUP | POLLHUP))) break;
    }
    close(fd);
  }
}

// Five truncated headers a second, left open or closed at once by turns.
void Truncator() {
  std::vector<int> open;
  std::vector<uint8_t> head = Frame(2, Command("getniccfg", 1));
  head.resize(6);
  for (int n = 0; !gStop; ++n) {
    int fd = Connect();
    if (fd >= 0) {
      SendAll(fd, head);
      if (n % 2) close(fd); else open.push_back(fd);
    }
    if (open.size() > 20) {
      close(open.front());
      open.erase(open.begin());
    }
    usleep(200 * 1000);
  }
  for (int fd : open) close(fd);
}

void Control(const std::string& line) {
  int fd = open(kControl, O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
  }
  close(fd);
}

// Odd phases are faults, even ones clean: clean, silent, clean, wrong
// msgID, clean, hang-up, clean, text, ...
void EnterPhase(int step) {
  int fault = (step % 2) ? 1 + (step / 2) % (kPhaseCount - 1) : 0;
  Control("silent off");
  Control("wrong-msgid off");
  if (fault == 1) Control("silent on");
  if (fault == 2) Control("wrong-msgid on");
  if (fault == 3) Control("hangup");
  if (fault == 4) Control("noise 10000");
  gPhase = fault;
}

int FdCount(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

pid_t Spawn(const std::vector<std::string>& args, const char* out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool WaitForFile(const char* path, double seconds) {
  double end = NowSec() + seconds;
  struct stat sb;
  while (NowSec() < end) {
    if (stat(path, &sb) == 0) return true;
    usleep(20 * 1000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120, goodClients = 56, phaseSeconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--clients")) goodClients = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--phase-seconds")) phaseSeconds = atoi(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> sim = {"python3", KEL_SOURCE_DIR "/tools/kelsim.py", "--link", kCardLink,
                                  "--hangup-mode", "relink", "--relink-delay-ms", "3000",
                                  "--control", kControl, "--timeout-s", "0", "--log", "/dev/null"};
  for (int k = 0; k < goodClients; ++k)
    sim.push_back("--object"), sim.push_back(std::to_string(kObjectGroup) + ":1:" + std::to_string(k) +
                                             "=c" + std::to_string(k));
  pid_t simPid = Spawn(sim, kSimOut);
  if (!WaitForFile(kCardLink, 10)) return fprintf(stderr, "simulator did not start\n"), 1;
  pid_t svcPid = Spawn({KEL_BIN_DIR "/kelsvc", "-f", "-d", kCardLink}, kServiceOut);
  if (!WaitForFile(kSocketPath, 10)) return fprintf(stderr, "kelsvc did not start\n"), 1;
  sleep(2);  // the event thread's first exchanges
  long rss0 = RssKb(svcPid);
  int fds0 = FdCount(svcPid);

  std::vector<std::thread> threads;
  for (int k = 0; k < goodClients; ++k)
    threads.emplace_back([k] {
      for (uint8_t id = static_cast<uint8_t>(k); !gStop; ++id) GoodCall(k, id);
    });
  threads.emplace_back(DeafClient);
  threads.emplace_back(Truncator);

  double start = NowSec();
  for (int step = 0; NowSec() - start < seconds; ++step) {
    EnterPhase(step);
    double phaseEnd = std::min(start + seconds, NowSec() + phaseSeconds);
    while (NowSec() < phaseEnd) usleep(100 * 1000);
  }
  EnterPhase(0);
  sleep(phaseSeconds);  // a last clean phase, then the ending state is measured
  gStop = 1;
  for (std::thread& t : threads) t.join();
  sleep(12);  // clients gone, idle and stale ones dropped
  long rss1 = RssKb(svcPid);
  int fds1 = FdCount(svcPid);
  bool alive = kill(svcPid, 0) == 0;

  std::sort(gLatencyMs.begin(), gLatencyMs.end());
  auto pct = [](double p) {
    return gLatencyMs.empty() ? 0.0 : gLatencyMs[std::min(gLatencyMs.size() - 1,
                                                          static_cast<size_t>(p * gLatencyMs.size()))];
  };
  printf("soak: %d s, %d good library-style clients, 1 that never reads, 1 sending truncated "
         "headers 5/s, the event thread; faults cycle every %d s\n",
         seconds, goodClients, phaseSeconds);
  printf("%-15s %10s %8s %8s %12s %8s\n", "phase", "answered", "lost", "refused", "unreachable",
         "status");
  for (int p = 0; p < kPhaseCount; ++p)
    printf("%-15s %10ld %8ld %8ld %12ld %8ld\n", kPhases[p], gCount[p].answered.load(),
           gCount[p].lost.load(), gCount[p].refused.load(), gCount[p].unreachable.load(),
           gCount[p].status.load());
  printf("answers to the wrong client: %ld\n", gWrongClient.load());
  printf("latency of good calls in clean phases: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu calls)\n",
         pct(0.50), pct(0.99), gLatencyMs.empty() ? 0.0 : gLatencyMs.back(), gLatencyMs.size());
  printf("kelsvc: RSS %ld kB -> %ld kB, descriptors %d -> %d, %s at the end\n", rss0, rss1, fds0, fds1,
         alive ? "running" : "NOT running");

  std::string log;
  if (FILE* f = fopen(kServiceOut, "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) log.append(buf, n);
    fclose(f);
  }
  for (const char* line : {"Failed to add new client", "Invalid msgID", "Failed write operation",
                           "Failed to find the start of a frame", "Failed on attempt to open device"}) {
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    printf("service log \"%s\": %zu\n", line, count);
  }

  kill(svcPid, SIGINT);
  for (int i = 0; i < 50 && waitpid(svcPid, nullptr, WNOHANG) == 0; ++i) usleep(100 * 1000);
  kill(svcPid, SIGKILL);
  kill(simPid, SIGTERM);
  waitpid(svcPid, nullptr, 0);
  waitpid(simPid, nullptr, 0);
  return gWrongClient.load() == 0 && alive ? 0 : 1;
}
