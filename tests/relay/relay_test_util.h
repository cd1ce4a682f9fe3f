// Real peers for the relay tests: a local client speaking the local frame,
// and a card on a pseudo-terminal the test controls. Both are written here,
// independently of the service's own framing and checksum code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "test_wire.h"

namespace rt {

using kt::Bytes;
using kt::Checksum;
using kt::Frame;

const uint32_t kSignature = kt::kPipeSignature;
const char kSocketPath[] = "/var/run/kelsvc/.KelMessageHandlerService";

// A whole SPCMP message with a text body.
Bytes Spcmp(uint8_t typeFlags, uint8_t msgId, const std::string& body);
bool ChecksumOk(const Bytes& msg);

struct LocalFrame {
  uint32_t signature = 0;
  uint32_t kind = 0;
  Bytes payload;
};

class LocalClient {
 public:
  LocalClient() = default;
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  bool Connect();
  void Close();
  bool SendRaw(const Bytes& bytes);
  bool SendRequest(const Bytes& msg) { return SendRaw(Frame(2, msg)); }
  // One whole frame within timeoutMs; false on time-out or close.
  bool ReadFrame(LocalFrame* frame, int timeoutMs);
  // Request and answer in one go; the answer's SPCMP part, or empty.
  Bytes RoundTrip(const Bytes& msg, int timeoutMs);
  // True when the service ends the connection within timeoutMs.
  bool WaitClosed(int timeoutMs);
  // True when nothing at all arrives within ms (and the link stays open).
  bool Silent(int ms);
  int fd() const { return m_fd; }

 private:
  bool ReadExact(uint8_t* p, size_t n, long long deadline);
  int m_fd = -1;
};

// A card on a pseudo-terminal: the relay opens SlavePath(); the test reads
// the framed requests it writes and frames the answers itself.
class PtyCard {
 public:
  PtyCard();
  ~PtyCard();
  bool ok() const { return m_master >= 0; }
  const std::string& SlavePath() const { return m_slave; }
  // The next request written by the relay, or false after timeoutMs.
  bool ReadRequest(Bytes* msg, int timeoutMs);
  bool Send(const Bytes& msg);
  // Answers a request as a card would: type + 1, same msgID, status 0.
  bool Answer(const Bytes& request, const std::string& data = "ok");
  void CloseMaster();

 private:
  int m_master = -1;
  std::string m_slave;
  Bytes m_pending;  // bytes read but not yet framed
};

Bytes Response(const Bytes& request, const std::string& data);

}  // namespace rt
