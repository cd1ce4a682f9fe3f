// File transfer benchmark: put and fetch of a file (1 MB by default) through
// the relay, that is bin/kelsvc on the simulator's pseudo-terminal with its
// trace off as in daemon mode, beside the simulator's own ceiling: the same
// TFTP exchanges written straight on the pty with the serial driver, no
// service and no local socket in between.
//
//   tests/support/in_ns.sh build/bin/tftp_bench [--size BYTES] [--runs N]
//
// Runs in private namespaces (the service needs /var/run/kelsvc for itself).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <poll.h>
#include <termios.h>

#include "service_paths.h"
#include "zova_ftp.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Working tree for both runs: card/ is the simulator's TFTP directory and host/ holds the files
// the library reads and writes; main creates all three directories.
const char kDir[] = "/run/tftp_bench";
const char kPtyLink[] = "/run/tftp_bench/pty";
const char kSocketPath[] = KEL_SERVICE_SOCKET;
// Size of a full TFTP data block; a block shorter than this ends a transfer in both Put and Fetch.
const unsigned kBlock = TFTP_BLOCK_SIZE;

double NowSec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Checks every 20 ms until the path appears or the given seconds have passed.
bool WaitForPath(const std::string& path, double seconds) {
  for (double end = NowSec() + seconds; NowSec() < end; usleep(20000))
    if (Exists(path)) return true;
  return false;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write((const char*)data.data(), data.size());
}

// The child's stdout goes to /dev/null while stderr stays on the terminal; a failed exec ends the
// child with status 127.
pid_t Start(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execvp(av[0], av.data());
    _exit(127);
  }
  return pid;
}

// A pid of zero or less is ignored, so callers may pass the -1 that StartSimulator returns on
// failure; SIGKILL is followed by waitpid so no zombie stays.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

pid_t StartSimulator() {
  // Removing the old link first means WaitForPath only succeeds once this run's simulator has made
  // its own pty link.
  unlink(kPtyLink);
  pid_t pid = Start({"python3", std::string(KEL_SOURCE_DIR) + "/tools/kelsim.py", "--link",
                     kPtyLink, "--log", "/dev/null", "--tftp-dir", std::string(kDir) + "/card",
                     "--timeout-s", "600"});
  if (!WaitForPath(kPtyLink, 10)) {
    Stop(pid);
    return -1;
  }
  return pid;
}

// Needs at least one time, which main guarantees with runs >= 1; the median is the element at
// size/2 of the sorted copy (index 1 of 3 runs), and best uses the shortest time.
void Report(const char* what, size_t bytes, const std::vector<double>& seconds) {
  std::vector<double> s = seconds;
  std::sort(s.begin(), s.end());
  double median = s[s.size() / 2];
  printf("%-34s %8.1f KiB/s  (median of %zu, %.3f s per file; best %.1f KiB/s)\n", what,
         bytes / median / 1024, s.size(), median, bytes / s.front() / 1024);
}

// --- the ceiling: TFTP exchanges straight on the pty ------------------------

class RawCard {
 public:
  ~RawCard() {
    if (m_fd >= 0) close(m_fd);
  }

  bool Open() {
    m_fd = open(kPtyLink, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (m_fd < 0 || tcgetattr(m_fd, &t) != 0) return false;
    // Raw mode stops the terminal layer from echoing or translating the framing bytes.
    cfmakeraw(&t);
    return tcsetattr(m_fd, TCSANOW, &t) == 0;
  }

  // One TFTP packet out, the card's TFTP packet back.
  bool Exchange(const Bytes& packet, Bytes* reply) {
    // Built by appending: GCC 12 with _FORTIFY_SOURCE cannot bound a copy
    // into the middle of a vector sized from the packet and refuses it.
    Bytes msg = {0x70, (unsigned char)((packet.size() + 5) & 0xFF),
                 (unsigned char)((packet.size() + 5) >> 8), 1};
    msg.insert(msg.end(), packet.begin(), packet.end());
    msg.push_back(0);
    // The checksum byte makes all bytes of the message sum to zero mod 256: a sum of 0x1234 has
    // low byte 0x34, so the last byte is 0x100 - 0x34 = 0xCC.
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < msg.size(); ++i) sum += msg[i];
    msg.back() = (unsigned char)(0x100 - (sum & 0xFF));
    Bytes in;
    if (!WriteFrame(msg) || !ReadFrame(&in) || in.size() <= 5) return false;
    // The reply keeps only the TFTP packet, dropping the 4-byte header and the trailing checksum;
    // answers of 5 bytes or fewer carry no packet and are refused above.
    reply->assign(in.begin() + 4, in.end() - 1);
    return true;
  }

  bool Put(const Bytes& data) {
    Bytes reply;
    if (!Exchange(Request(2, "raw.bin"), &reply)) return false;
    for (size_t block = 1, off = 0;; ++block, off += kBlock) {
      // For the last part n is what remains of the data, so a short block ends the put at the
      // check below.
      size_t n = std::min<size_t>(kBlock, data.size() - off);
      if (n == 0) return true;
      Bytes packet = {3, 0, (unsigned char)(block & 0xFF), (unsigned char)(block >> 8)};
      packet.insert(packet.end(), data.begin() + off, data.begin() + off + n);
      // Each data block must be acknowledged by a packet whose first byte is the ACK opcode 4.
      if (!Exchange(packet, &reply) || reply[0] != 4) return false;
      if (n < kBlock) return true;
    }
  }

  // Each reply must be a DATA packet (first byte 3); its bytes after the 4-byte header are
  // appended, and every block, the last included, is acknowledged before returning.
  bool Fetch(const char* name, Bytes* data) {
    Bytes reply;
    data->clear();
    if (!Exchange(Request(1, name), &reply)) return false;
    for (unsigned block = 1;; ++block) {
      if (reply.size() < 4 || reply[0] != 3) return false;
      data->insert(data->end(), reply.begin() + 4, reply.end());
      bool last = reply.size() - 4 < kBlock;
      Bytes ack = {4, 0, (unsigned char)(block & 0xFF), (unsigned char)(block >> 8)};
      if (!Exchange(ack, &reply)) return false;
      if (last) return true;
    }
  }

 private:
  static Bytes Request(unsigned char op, const char* name) {
    Bytes p = {op, 0};
    // Request layout: opcode, a zero byte, the file name with its NUL, then the mode "octet" with
    // its NUL, since sizeof counts it.
    p.insert(p.end(), name, name + strlen(name) + 1);
    const char mode[] = "octet";
    p.insert(p.end(), mode, mode + sizeof mode);
    return p;
  }

  enum : unsigned char { kStx = 0x02, kEtx = 0x03, kEsc = 0x1B };

  // Any STX, ETX or ESC inside the message gets an ESC before it, so a data byte never ends or
  // restarts the frame.
  bool WriteFrame(const Bytes& msg) {
    Bytes out = {kStx};
    for (unsigned char b : msg) {
      if (b == kStx || b == kEtx || b == kEsc) out.push_back(kEsc);
      out.push_back(b);
    }
    out.push_back(kEtx);
    for (size_t done = 0; done < out.size();) {
      ssize_t n = write(m_fd, out.data() + done, out.size() - done);
      if (n <= 0) return false;
      done += (size_t)n;
    }
    return true;
  }

  // The next frame, read in bulk; bytes after it stay for the next call.
  bool ReadFrame(Bytes* msg) {
    // Bytes before the first STX are skipped, and i keeps its place across reads so bytes already
    // scanned are not scanned again while the frame is incomplete.
    msg->clear();
    bool inFrame = false, esc = false;
    size_t i = 0;
    for (double end = NowSec() + 10;;) {
      for (; i < m_pending.size(); ++i) {
        unsigned char b = m_pending[i];
        if (esc) {
          esc = false;
          if (inFrame) msg->push_back(b);
        } else if (b == kEsc) {
          esc = true;
        } else if (!inFrame) {
          inFrame = b == kStx;
        } else if (b == kEtx) {
          // Only the frame and what came before it are removed; bytes already read past ETX stay
          // in m_pending for the next call.
          m_pending.erase(m_pending.begin(), m_pending.begin() + i + 1);
          return true;
        } else {
          msg->push_back(b);
        }
      }
      pollfd pfd{m_fd, POLLIN, 0};
      // Polling at most one second at a time lets the 10-second deadline be checked at least once
      // a second.
      if (NowSec() > end || poll(&pfd, 1, 1000) < 0) return false;
      unsigned char buf[8192];
      ssize_t n = read(m_fd, buf, sizeof buf);
      if (n > 0) m_pending.insert(m_pending.end(), buf, buf + n);
    }
  }

  int m_fd = -1;
  // Bytes read from the pty but not yet consumed by a frame.
  Bytes m_pending;
};

// Put writes raw.bin into the card directory and Fetch reads down.bin, which main wrote there;
// both are compared to the data after the runs.
bool Ceiling(const Bytes& data, int runs) {
  pid_t sim = StartSimulator();
  RawCard card;
  if (sim < 0 || !card.Open()) {
    fprintf(stderr, "tftp_bench: cannot reach the simulator\n");
    Stop(sim);
    return false;
  }
  std::vector<double> put, fetch;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    double t0 = NowSec();
    ok = card.Put(data);
    double t1 = NowSec();
    Bytes back;
    ok = ok && card.Fetch("down.bin", &back) && back == data;
    double t2 = NowSec();
    put.push_back(t1 - t0);
    fetch.push_back(t2 - t1);
  }
  ok = ok && ReadFile(std::string(kDir) + "/card/raw.bin") == data;
  Stop(sim);
  if (!ok) {
    fprintf(stderr, "tftp_bench: raw transfer failed\n");
    return false;
  }
  Report("ceiling, raw on the pty, put", data.size(), put);
  Report("ceiling, raw on the pty, fetch", data.size(), fetch);
  return true;
}

// --- through the service ----------------------------------------------------

bool ThroughRelay(const Bytes& data, int runs) {
  pid_t sim = StartSimulator();
  pid_t svc = Start({std::string(KEL_BIN_DIR) + "/kelsvc", "-f", "-d", kPtyLink});
  // Success depends on the simulator and the service's socket appearing; only then is SIGUSR1
  // sent.
  bool ok = sim > 0 && WaitForPath(kSocketPath, 10);
  if (ok) kill(svc, SIGUSR1);  // trace off, as in daemon mode
  std::string src = std::string(kDir) + "/host/src.bin";
  std::string back = std::string(kDir) + "/host/back.bin";
  std::string remote = "up.bin", down = "down.bin";
  std::vector<double> put, fetch;
  for (int i = 0; i < runs && ok; ++i) {
    double t0 = NowSec();
    // &src[0] gives the writable char pointer the library calls take; the card's copy of up.bin is
    // checked after each run.
    int rcPut = zovaSpcmpPutFile(3, &src[0], &remote[0]);
    double t1 = NowSec();
    int rcGet = zovaSpcmpGetFile(3, &back[0], &down[0]);
    double t2 = NowSec();
    ok = rcPut == 0 && rcGet == 0 && ReadFile(back) == data &&
         ReadFile(std::string(kDir) + "/card/up.bin") == data;
    if (!ok) fprintf(stderr, "tftp_bench: put 0x%x, fetch 0x%x\n", rcPut, rcGet);
    put.push_back(t1 - t0);
    fetch.push_back(t2 - t1);
  }
  Stop(svc);
  Stop(sim);
  if (!ok) {
    fprintf(stderr, "tftp_bench: transfer through the service failed\n");
    return false;
  }
  Report("through the service, put", data.size(), put);
  Report("through the service, fetch", data.size(), fetch);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are a 1 MiB file and three runs; strtoul with base 0 also accepts hex and octal
  // sizes.
  size_t size = 1 << 20;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--size") == 0) size = strtoul(argv[i + 1], nullptr, 0);
    if (strcmp(argv[i], "--runs") == 0) runs = std::max(1, atoi(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);
  mkdir(kDir, 0700);
  mkdir((std::string(kDir) + "/card").c_str(), 0700);
  mkdir((std::string(kDir) + "/host").c_str(), 0700);
  Bytes data(size);
  // A fixed seed gives the same file bytes on every run, so results compare across runs.
  std::mt19937 gen(1);
  for (auto& b : data) b = (unsigned char)gen();
  WriteFile(std::string(kDir) + "/host/src.bin", data);
  // Both fetch paths read this copy from the card directory.
  WriteFile(std::string(kDir) + "/card/down.bin", data);
  printf("file of %zu bytes, %zu blocks of %u bytes\n", size, size / kBlock + 1, kBlock);
  // With &&, the relay is measured only if the raw ceiling run succeeded.
  bool ok = Ceiling(data, runs) && ThroughRelay(data, runs);
  return ok ? 0 : 1;
}
