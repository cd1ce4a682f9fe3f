/*
 * One table serves both directions: it parses a -T or configuration name into the enum, and it
 * names an enum value back.
 */
#include "kelctl_transport.h"

const KelctlTransportRow kKelctlTransports[3] = {
    {KelctlTransport::kSerial, "serial", "talk to the card through the kelsvc service (the default)"},
    {KelctlTransport::kTcp, "tcp", "talk to the card over the network"},
    {KelctlTransport::kHttps, "https", "talk to the card's web server (XML over HTTPS; see trust)"},
};

bool KelctlParseTransport(const std::string& name, KelctlTransport* transport) {
  for (const KelctlTransportRow& row : kKelctlTransports) {
    // The comparison is exact and case-sensitive.
    if (name != row.name) continue;
    *transport = row.transport;
    return true;
  }
  return false;
}

const char* KelctlTransportName(KelctlTransport transport) {
  for (const KelctlTransportRow& row : kKelctlTransports) {
    if (row.transport == transport) return row.name;
  }
  // A value with no row is named "serial", the default.
  return "serial";
}
