/*
 * Runs kelctl trust: reads the arguments, fetches the card's certificate through the library,
 * prints its subject, validity, fingerprint and checks, and records the fingerprint for the host
 * only after --yes or a "y" typed on a terminal. Each failure prints a line on standard error and
 * returns 1; bad arguments return 64.
 */
#include "kelctl_trust.h"

#include "kelctl_report.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

const int kExitOk = 0;
const int kExitLibrary = 1;
const int kExitUsage = 64;

// HOST or HOST:PORT; port -1 when none is given.
bool SplitHostPort(const char* text, std::string* host, int* port) {
  std::string s(text);
  // The last colon splits, so "card:8443" gives "card" and 8443; an IPv6 address is cut at its
  // last colon too.
  size_t colon = s.rfind(':');
  *port = -1;
  if (colon != std::string::npos) {
    char* end = nullptr;
    long value = strtol(s.c_str() + colon + 1, &end, 10);
    // "card:" leaves nothing to parse, so value is 0 and the range check refuses it.
    if (*end != '\0' || value < 1 || value > 65535) {
      return false;
    }
    *port = (int)value;
    s.resize(colon);
  }
  *host = s;
  // An empty host such as ":443" is refused.
  return !s.empty();
}

bool AskYes(const std::string& where) {
  printf("Trust this certificate for %s? [y/N] ", where.c_str());
  fflush(stdout);
  char line[16] = {0};
  if (fgets(line, sizeof(line), stdin) == nullptr) {
    return false;
  }
  // Only a first letter y or Y accepts; an empty line or end of input means no.
  return line[0] == 'y' || line[0] == 'Y';
}

}  // namespace

int KelctlTrust(const vidozeInterface* vi, int argc, char** argv) {
  bool yes = false;
  const char* target = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--yes") == 0) {
      yes = true;
    } else if (target == nullptr) {
      target = argv[i];
    } else {
      // A second target clears target so the usage message follows.
      target = nullptr;
      break;
    }
  }
  std::string host;
  int port = -1;
  if (target == nullptr || !SplitHostPort(target, &host, &port)) {
    fprintf(stderr, "kelctl: usage: trust [--yes] HOST[:PORT]\nTry 'kelctl --help'.\n");
    return kExitUsage;
  }
  VIDOZE_CARD_CERTIFICATE cert;
  int result = vidozeGetCardCertificate(host.c_str(), port, &cert);
  if (result != 0) {
    KelctlPrintError(vi, result);
    return kExitLibrary;
  }
  std::string where = port == -1 ? host : host + ":" + std::to_string(port);
  // Without a port this shows 443, while the library calls and where still get -1.
  printf("Certificate of %s:%d\n", host.c_str(), port == -1 ? 443 : port);
  printf("  subject:     %s\n", cert.subject);
  printf("  valid from:  %s\n  valid until: %s\n", cert.notBefore, cert.notAfter);
  printf("  SHA-256 fingerprint: %s\n", cert.fingerprint);
  printf("  signed by a trusted authority: %s; issued for this address: %s\n",
         cert.chainTrusted ? "yes" : "no", cert.nameMatches ? "yes" : "no");
  if (!yes) {
    // Without --yes, a standard input that is no terminal records nothing.
    if (!isatty(STDIN_FILENO)) {
      fprintf(stderr, "kelctl: not recorded: confirm on a terminal or use --yes\n");
      return kExitLibrary;
    }
    if (!AskYes(where)) {
      printf("Not recorded.\n");
      return kExitLibrary;
    }
  }
  result = vidozeTrustCard(host.c_str(), port, cert.fingerprint);
  if (result != 0) {
    fprintf(stderr, "kelctl: cannot record the certificate in %s\n", vidozeKnownCardsPath());
    return kExitLibrary;
  }
  printf("Recorded for %s in %s\n", where.c_str(), vidozeKnownCardsPath());
  return kExitOk;
}
