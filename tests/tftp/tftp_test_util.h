// Peers for the file-transfer tests: the simulated card behind a running
// service, and a stand-in service on the local socket for what the relay
// hides (the msgIDs a client uses, answers no card would give). SPCMP and
// the local frame are built here on their own, not with the product's code.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_wire.h"

namespace tt {

using kt::Bytes;
using kt::Spcmp;

Bytes RandomBytes(size_t n, unsigned seed);
Bytes ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const Bytes& data);

// TFTP packets of the card's variant (16-bit fields little-endian).
Bytes TftpAck(unsigned block);
Bytes TftpData(unsigned block, const Bytes& data);
unsigned U16(const uint8_t* p);

// ---------------------------------------------------------------------------
// The simulator on a pseudo-terminal and bin/kelsvc on it.

// One line of the card's TFTP log.
struct TftpEvent {
  std::string dir;  // "in" (from the host) or "out" (the card's answer)
  std::string op;   // WRQ RRQ DATA ACK ERROR
  long block = -1;
  long size = -1;   // data bytes of a DATA packet
  long len = -1;    // whole packet
  std::string name;
};

class CardAndService {
 public:
  // Starts tools/kelsim.py with `simArgs` added and the service on its pty.
  explicit CardAndService(const std::vector<std::string>& simArgs = {});
  ~CardAndService();
  bool ok() const { return m_ok; }
  // The card's file directory and the test's scratch directory.
  std::string CardDir() const { return m_dir + "/card"; }
  std::string HostDir() const { return m_dir + "/host"; }
  // What the card received ("in") or answered ("out") so far.
  std::vector<TftpEvent> Events(const std::string& dir = "in") const;
  void ClearEvents() const;
  std::string ServiceLog() const;

 private:
  std::string m_dir;
  pid_t m_sim = -1;
  pid_t m_svc = -1;
  bool m_ok = false;
};

// ---------------------------------------------------------------------------
// A stand-in for the service on its local socket. Every client is served on
// its own thread: each request frame goes to the handler, whose answers
// (zero, one or more) go back in order.

struct Answer {
  uint32_t kind;  // 2 SPCMP message, 1 status reply
  Bytes payload;
};
Answer Message(const Bytes& spcmp);
Answer StatusReply(int32_t status);

struct Seen {
  int client;   // connection number, from 1
  Bytes request;
};

class FakeService {
 public:
  // The handler gets the client's number and its whole SPCMP request.
  using Handler = std::function<std::vector<Answer>(int client, const Bytes& request)>;
  explicit FakeService(Handler handler);
  ~FakeService();
  bool ok() const { return m_listen >= 0; }
  std::vector<Seen> Requests() const;

 private:
  void Accept();
  void Serve(int fd, int client);

  Handler m_handler;
  int m_listen = -1;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_lock;
  std::vector<Seen> m_seen;
  std::vector<std::thread> m_clients;
  std::thread m_acceptor;
};

// A well-behaved card for the fake service: WRQ -> ACK 0, DATA n -> ACK n
// (keeping each client's uploaded bytes), everything else -> ERROR.
class FakeCard {
 public:
  std::vector<Answer> operator()(int client, const Bytes& request);
  Bytes Upload(int client) const;

 private:
  mutable std::mutex m_lock;
  std::vector<Bytes> m_uploads;
};

}  // namespace tt
