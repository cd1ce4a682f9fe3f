/*
 * Implements the header's helpers: builders for SPCMP responses and status frames, a fake service
 * on the local Unix socket, and a temporary directory. Start binds the socket and runs Loop on its
 * own thread. Loop accepts one connection at a time and passes it to Serve, which reads 12-byte
 * headers and their bodies, records every byte per connection under m_lock and writes back
 * whatever the responder returns. Stop, also called by the destructor, sets m_stop, which Loop and
 * ReadAll check between short polls, then joins the thread and removes the socket.
 */
#include "vidoze_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "os_common_svc.h"

namespace vt {

namespace {

// The fixed socket path the library connects to. Start creates the directory and removes any old
// socket file before binding.
const char kSocketDir[] = "/var/run/kelsvc";
const char kSocketPath[] = "/var/run/kelsvc/.KelMessageHandlerService";
const uint32_t kSignature = kt::kPipeSignature;
const int kIoTimeoutMs = 70000;  // longer than any wait of the library

using kt::GetU32;

// Reads exactly n bytes, giving up when the peer goes, the service stops
// or the bounded wait runs out.
bool ReadAll(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop) {
  size_t got = 0;
  int waited = 0;
  while (got < n) {
    // Stop is checked before each 50 ms poll, so it ends a wait within about that time. `waited`
    // grows only on empty polls, so time spent receiving data is not counted.
    if (stop.load() || waited > kIoTimeoutMs) return false;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      waited += 50;
      continue;
    }
    ssize_t r = read(fd, out + got, n - got);
    // 0 means the peer closed and a negative value means an error. Either returns false, and Serve
    // drops the connection.
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

// Removes depth first: children, then the directory. A path that will not open as a directory is
// unlinked as a file.
void RemoveTree(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    unlink(path.c_str());
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    RemoveTree(path + "/" + name);
  }
  closedir(d);
  rmdir(path.c_str());
}

}  // namespace

// The body is the status byte, three zero bytes, then `data`. The type goes into the high four
// bits of the first byte, so type 2 becomes 0x20.
Bytes Response(uint8_t type, uint8_t msgId, uint8_t status, const Bytes& data) {
  Bytes body = {status, 0, 0, 0};
  body.insert(body.end(), data.begin(), data.end());
  return kt::Spcmp((uint8_t)(type << 4), msgId, body);
}

// The NUL terminator is appended unless withNul is false.
Bytes Text(const std::string& text, bool withNul) {
  Bytes b(text.begin(), text.end());
  if (withNul) b.push_back(0);
  return b;
}

// Puts the status into four bytes with PutU32 and wraps them in a kind-1 frame.
Bytes StatusReply(int32_t status) {
  Bytes payload;
  kt::PutU32(&payload, (uint32_t)status);
  return Frame(1, payload);
}

FakeService::~FakeService() { Stop(); }

bool FakeService::Start(Responder responder) {
  m_responder = std::move(responder);
  // mkdir's result is ignored because the directory may already exist. The stale socket is
  // unlinked because bind fails on a path that already exists.
  mkdir(kSocketDir, 0700);
  unlink(kSocketPath);
  m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, kSocketPath, sizeof(addr.sun_path) - 1);
  // One test covers a failed socket() as well as bind and listen failures. In those cases no
  // thread is started.
  if (m_listenFd < 0 || bind(m_listenFd, (sockaddr*)&addr, sizeof(addr)) != 0 ||
      listen(m_listenFd, 64) != 0) {
    return false;
  }
  m_thread = std::thread(&FakeService::Loop, this);
  return true;
}

void FakeService::Stop() {
  // Stop is set before join so Loop and ReadAll leave their polls. The listening socket is closed
  // only after the thread is gone, never under a running poll.
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
  if (m_listenFd >= 0) {
    close(m_listenFd);
    m_listenFd = -1;
    unlink(kSocketPath);
  }
}

// Returns a copy taken under the lock, so tests can read while the service thread appends.
std::vector<Bytes> FakeService::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

std::vector<Bytes> FakeService::Streams() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_streams;
}

// The reply type is the request's high four bits plus one, and the message id is request byte 3.
// The result is wrapped in a kind-2 frame. For example, a request starting 0x30 is answered with
// 0x40. The request must be at least four bytes long.
FakeService::Responder FakeService::Answer(const Bytes& data) {
  return [data](const Bytes& request) {
    return Frame(2, Response((uint8_t)((request[0] >> 4) + 1), request[3], 0, data));
  };
}

void FakeService::Loop() {
  while (!m_stop.load()) {
    pollfd p = {m_listenFd, POLLIN, 0};
    // A 20 ms poll keeps the wait for m_stop short.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept(m_listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    m_connections.fetch_add(1);
    {
      std::lock_guard<std::mutex> g(m_lock);
      // The new entry is pushed before Serve, so Record's back() always points at this
      // connection's stream.
      m_streams.emplace_back();
    }
    Serve(fd);
    close(fd);
  }
}

void FakeService::Record(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> g(m_lock);
  m_streams.back().insert(m_streams.back().end(), data, data + n);
}

// One connection: frames until the close notice or the end of the stream.
void FakeService::Serve(int fd) {
  for (;;) {
    uint8_t header[12];
    // The header holds three 32-bit fields at offsets 0, 4 and 8: signature, kind and body length.
    if (!ReadAll(fd, header, sizeof(header), m_stop)) return;
    Record(header, sizeof(header));
    uint32_t kind = GetU32(header + 4);
    uint32_t length = GetU32(header + 8);
    // A wrong signature or kind 0 ends the connection, but only kind 0 counts as a close notice.
    if (GetU32(header) != kSignature || kind == 0) {
      if (kind == 0) m_closeNotices.fetch_add(1);
      return;
    }
    Bytes request(length);
    // A zero-length body skips the read.
    if (length > 0 && !ReadAll(fd, request.data(), length, m_stop)) return;
    Record(request.data(), length);
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_requests.push_back(request);
    }
    // The responder runs on the service thread with m_lock released.
    Bytes reply = m_responder(request);
    // An empty reply means silence. A short write drops the connection.
    if (!reply.empty() && write(fd, reply.data(), reply.size()) != (ssize_t)reply.size()) return;
  }
}

// mkdtemp fills in the XXXXXX in place, which is why the name is a writable array.
TempDir::TempDir() {
  char name[] = "/tmp/vidoze_test_XXXXXX";
  m_path = mkdtemp(name);
}

TempDir::~TempDir() { RemoveTree(m_path); }

// Creates each directory between the root and the file. The search starts past the root's own
// slashes, so "etc/os-release" creates root/etc. Directories that already exist are left as they
// are. Returns the full path.
std::string TempDir::Write(const std::string& rel, const std::string& content) {
  std::string path = m_path + "/" + rel;
  for (size_t slash = path.find('/', m_path.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  std::ofstream f(path, std::ios::binary);
  f << content;
  return path;
}

}  // namespace vt
