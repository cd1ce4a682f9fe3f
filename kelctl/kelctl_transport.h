// How kelctl reaches the card: through the running kelsvc service and its
// serial line, SPCMP over TCP after a CHAP login (files by FTP), or XML over
// HTTPS to the card's web server (files as posted TFTP packets).
#pragma once

#include <string>

enum class KelctlTransport { kSerial, kTcp, kHttps };

struct KelctlTransportRow {
  KelctlTransport transport;
  const char* name;  // as -T and the configuration file's transport = take it
  const char* help;  // for the usage text
};

extern const KelctlTransportRow kKelctlTransports[3];

// The transport called `name`; false for none.
bool KelctlParseTransport(const std::string& name, KelctlTransport* transport);
const char* KelctlTransportName(KelctlTransport transport);

// Over the network: a card address, a login user and password.
inline bool KelctlOverNetwork(KelctlTransport transport) {
  return transport != KelctlTransport::kSerial;
}
