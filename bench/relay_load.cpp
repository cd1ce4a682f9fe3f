// Load for one relay under test: N client threads send card requests (object
// reads) back to back for a while and time each round trip. Speaks either the
// service's local frames on its Unix socket, or bare serial frames (the line
// itself, or a plain byte relay such as socat or ser2net in front of it).
// Shares no code with the service. Prints one line of figures:
//   requests=N rps=X p50_us=Y p99_us=Z refused=R failed=F
//   relay_load --proto kel|line --to unix:PATH|tcp:PORT|dev:PATH
//              [--clients N] [--library] [--seconds S]
// --library opens a connection per request (as the client library does for a
// program that makes one call); a connection that cannot be made or that ends
// without an answer counts as refused, an answer that is wrong as failed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t kSignature = 0x990815A6u;
const unsigned char STX = 0x02, ETX = 0x03, ESC = 0x1B;
const int kAnswerWaitMs = 10000;

bool g_kel = true;
std::string g_to;
std::atomic<int> g_run{1};

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// An object read of group 1, object `id`, index 0, with msgID `id`.
std::vector<unsigned char> Request(unsigned char id) {
  std::vector<unsigned char> m = {0x30, 9, 0, id, 0x81, 0, id, 0, 0};
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < m.size(); ++i) sum += m[i];
  m.back() = (unsigned char)(-sum & 0xFF);
  std::vector<unsigned char> out;
  if (g_kel) {
    uint32_t h[3] = {kSignature, 2, (uint32_t)m.size()};  // little-endian host
    out.resize(12);
    memcpy(out.data(), h, 12);
    out.insert(out.end(), m.begin(), m.end());
  } else {
    out.push_back(STX);
    for (unsigned char b : m) {
      if (b == STX || b == ETX || b == ESC) out.push_back(ESC);
      out.push_back(b);
    }
    out.push_back(ETX);
  }
  return out;
}

int Connect() {
  if (g_to.compare(0, 4, "dev:") == 0) {
    int fd = open(g_to.c_str() + 4, O_RDWR | O_NOCTTY);
    struct termios tio;
    if (fd >= 0 && tcgetattr(fd, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
  }
  if (g_to.compare(0, 4, "tcp:") == 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(g_to.c_str() + 4));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", g_to.c_str() + 5);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one answer; its msgID, or -1 when the connection ended or timed out.
int ReadAnswer(int fd) {
  std::vector<unsigned char> got;
  unsigned char buf[4096];
  int64_t deadline = NowNs() + (int64_t)kAnswerWaitMs * 1000000;
  for (;;) {
    if (g_kel && got.size() >= 12) {
      uint32_t len;
      memcpy(&len, got.data() + 8, 4);
      if (got.size() >= 12 + len && len >= 4) return got[12 + 3];
    }
    if (!g_kel) {
      // Unescaped: the msgID is the fourth data byte after STX.
      std::vector<unsigned char> data;
      bool esc = false, in = false;
      for (unsigned char b : got) {
        if (esc) { esc = false; if (in) data.push_back(b); continue; }
        if (b == ESC) { esc = true; continue; }
        if (!in) { in = b == STX; continue; }
        if (b == ETX) return data.size() >= 4 ? data[3] : -1;
        data.push_back(b);
      }
    }
    int left = (int)((deadline - NowNs()) / 1000000);
    if (left <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return -1;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    got.insert(got.end(), buf, buf + n);
  }
}

struct Result {
  std::vector<int64_t> ns;
  long refused = 0, failed = 0;
};

void Client(int number, bool library, Result* r) {
  int fd = -1;
  unsigned char id = (unsigned char)(1 + number % 200);
  std::vector<unsigned char> req = Request(id);
  while (g_run) {
    int64_t start = NowNs();
    if (fd < 0) fd = Connect();
    if (fd < 0) {
      ++r->refused;
      usleep(1000);
      continue;
    }
    int answer = -1;
    if (write(fd, req.data(), req.size()) == (ssize_t)req.size()) answer = ReadAnswer(fd);
    if (answer < 0) {
      if (g_run) ++r->refused;
      close(fd);
      fd = -1;
      continue;
    }
    if (answer != id) ++r->failed;
    r->ns.push_back(NowNs() - start);
    if (library) {
      uint32_t bye[3] = {kSignature, 0, 0};  // the close notice
      if (g_kel && write(fd, bye, sizeof bye) < 0) {
      }
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 1;
  bool library = false;
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--library") library = true;
    else if (i + 1 < argc && a == "--proto") g_kel = std::string(argv[++i]) == "kel";
    else if (i + 1 < argc && a == "--to") g_to = argv[++i];
    else if (i + 1 < argc && a == "--clients") clients = atoi(argv[++i]);
    else if (i + 1 < argc && a == "--seconds") seconds = atof(argv[++i]);
    else {
      fprintf(stderr, "usage: relay_load --proto kel|line --to unix:P|tcp:PORT|dev:P "
                      "[--clients N] [--library] [--seconds S]\n");
      return 2;
    }
  }
  std::vector<Result> results(clients);
  std::vector<std::thread> threads;
  int64_t start = NowNs();
  for (int i = 0; i < clients; ++i) threads.emplace_back(Client, i, library, &results[i]);
  usleep((useconds_t)(seconds * 1e6));
  g_run = 0;
  for (auto& t : threads) t.join();
  double elapsed = (NowNs() - start) / 1e9;
  std::vector<int64_t> all;
  long refused = 0, failed = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.ns.begin(), r.ns.end());
    refused += r.refused;
    failed += r.failed;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[(size_t)(p * (all.size() - 1))] / 1e3; };
  printf("requests=%zu rps=%.0f p50_us=%.1f p99_us=%.1f refused=%ld failed=%ld\n", all.size(),
         all.size() / elapsed, pct(0.50), pct(0.99), refused, failed);
  return 0;
}
