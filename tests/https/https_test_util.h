// Peers for the HTTPS tests: the simulator's HTTPS face and a scripted TLS
// peer, both Python programs that print "ready PORT" once they listen, each
// in the test's scratch directory and ended by PID.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vidoze.h"
#include "vidoze_test_util.h"

namespace ht {

// Every log line of the process on, to standard output.
void LogEverything();

class Peer {
 public:
  ~Peer() { Stop(); }
  // Runs python3 with argv (script first) and waits for its "ready" line.
  bool Start(const std::vector<std::string>& argv, const std::string& outFile,
             const std::vector<std::string>& env = {});
  void Stop();
  int Port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

// tools/kelsim_https.py on 127.0.0.1:port with its certificates in
// dir/certs (or certDir), its request log in dir/requests.jsonl.
class WebCard : public Peer {
 public:
  bool Start(const std::string& dir, const std::vector<std::string>& args, int port = 443,
             const std::string& certDir = "");
  // The JSON lines of the requests the card received, in order.
  std::vector<std::string> Requests() const;

 private:
  std::string m_dir;
  int m_starts = 0;  // each start its own output file
};

// A field of a flat JSON line written by Python's json module ("" if absent).
std::string JsonField(const std::string& line, const std::string& name);

// A session record for the XML transport to the card at address:port (-1:
// the default port), logging in as admin with password.
ZOVA_TRANSPORT_INFO XmlSession(const std::string& address, int port,
                               const std::string& password = "admin");

// The card certificate's SHA-256 fingerprint as `openssl x509` prints it.
std::string Fingerprint(const std::string& certFile);

}  // namespace ht
