// kelctl's choice of transport: the running service (-T serial, the
// default), SPCMP over TCP straight to the card (-T tcp -H HOST -U USER) or
// XML over HTTPS to the card's web server (-T https -H HOST[:PORT] -U USER),
// and the `probe HOST` command. The password never comes from the command
// line: -f FILE (its first line), else KELCTL_PASSWORD, else a prompt
// without echo when standard input is a terminal.
#pragma once

#include <string>

#include "kelctl_transport.h"
#include "vidoze.h"

// The largest password file read: a password is a line, not a file's worth.
const size_t kKelctlMaxPasswordBytes = 4096;

struct KelctlSession {
  KelctlTransport transport = KelctlTransport::kSerial;
  std::string host;
  std::string user;
  std::string passwordFile;
  std::string password;  // asked for once when many cards share it; "" to ask
};

// Reads the password into session->password now (for many cards, asked for
// once before they start). kelctl's exit status: 0, or 64 when there is none.
int KelctlReadPassword(KelctlSession* session);

// For -T tcp and -T https: checks the options, gets the password and hands the session
// to the library (before vidozeInit). kelctl's exit status: 0, 1 when the
// library refused it, 64 for a usage error (nothing sent then).
// kExitOk, or the usage error of -H, -U or -f without a network transport.
int KelctlCheckTransportOptions(const KelctlSession& session);
int KelctlOpenSession(const vidozeInterface* vi, const KelctlSession& session);

// probe HOST: prints the session type the card reports ("3 spcmp-tcp" or
// "4 xml-https").
int KelctlProbe(const vidozeInterface* vi, int argc, char** argv);
