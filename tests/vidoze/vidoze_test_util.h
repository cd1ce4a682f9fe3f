// Helpers for the library's tests: capture of the trace log's output, SPCMP
// messages and local frames built here independently of the product's code,
// and a fake service on the local socket that records what the library sends
// and answers as a test tells it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stdout_capture.h"
#include "test_wire.h"

namespace vt {

using kt::Bytes;

// A response of `type` with the status byte, three zero bytes and data.
Bytes Response(uint8_t type, uint8_t msgId, uint8_t status, const Bytes& data);
Bytes Text(const std::string& text, bool withNul = true);
using kt::Frame;
Bytes StatusReply(int32_t status);

// Listens on the service's local socket and serves one connection at a time.
// For every SPCMP request it calls the responder, which returns the raw
// bytes to write back (whole frames), or nothing to stay silent.
class FakeService {
 public:
  using Responder = std::function<Bytes(const Bytes& request)>;

  ~FakeService();
  bool Start(Responder responder);  // creates /var/run/kelsvc (namespaced tests only)
  void Stop();

  std::vector<Bytes> Requests();
  // Every byte received, one entry per connection.
  std::vector<Bytes> Streams();
  int Connections() const { return m_connections.load(); }
  int CloseNotices() const { return m_closeNotices.load(); }

  // Answers a command or object request in kind with status 0 and `data`.
  static Responder Answer(const Bytes& data);

 private:
  void Loop();
  void Serve(int fd);
  void Record(const uint8_t* data, size_t n);

  Responder m_responder;
  int m_listenFd = -1;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::atomic<int> m_closeNotices{0};
  std::mutex m_lock;
  std::vector<Bytes> m_requests;
  std::vector<Bytes> m_streams;
};

// A directory under /tmp removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return m_path; }
  std::string Write(const std::string& rel, const std::string& content);

 private:
  std::string m_path;
};

}  // namespace vt
