/*
 * Runs `kelctl trust`: it expands each word into card addresses, fetches and prints every card's
 * certificate, then pins each fingerprint through vidozeTrustCard. Every fetch and show comes
 * before any recording. Show's comparison with the pin already recorded decides whether the run
 * replaces a pin. Recording needs --yes or a y answer on a terminal, and under --yes a changed pin
 * also needs --replace.
 */
#include "kelctl_trust.h"

#include "kelctl_report.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelctl_hostlist.h"
#include "kelctl_fanout.h"
#include "vidoze_private.h"

namespace {

const int kExitOk = 0;
const int kExitLibrary = 1;
const int kExitUsage = 64;

// Only the first character counts: y or Y is yes, and any other answer, an empty line or end of
// input is no.
bool AskYes(const std::string& what, bool replacing) {
  printf("%s the certificate of %s? [y/N] ", replacing ? "Replace the pin with" : "Trust",
         what.c_str());
  fflush(stdout);
  char line[16] = {0};
  if (fgets(line, sizeof(line), stdin) == nullptr) {
    return false;
  }
  return line[0] == 'y' || line[0] == 'Y';
}

// One card to review: where it is and what it presented.
struct Target {
  std::string host;
  int port = -1;
  VIDOZE_CARD_CERTIFICATE cert;
  std::string pinned;  // a different fingerprint pinned for it now, "" for none
};

std::string Where(const Target& t) { return vidoze_private::FormatCardAddress(t.host, t.port); }

// Both sides are normalised into 64-character buffers before comparing. If either fails to
// normalise, the two count as different, so Show reports such a pin as a change.
bool SameFingerprint(const std::string& a, const char* b) {
  char x[65], y[65];
  return vidoze_private::KnownCardsNormalise(a.c_str(), x) &&
         vidoze_private::KnownCardsNormalise(b, y) && strcmp(x, y) == 0;
}

void Show(Target* t) {
  printf("Certificate of %s\n",
         vidoze_private::FormatCardAddress(t->host, t->port == -1 ? 443 : t->port).c_str());
  printf("  subject:     %s\n", t->cert.subject);
  printf("  valid from:  %s\n  valid until: %s\n", t->cert.notBefore, t->cert.notAfter);
  printf("  SHA-256 fingerprint: %s\n", t->cert.fingerprint);
  printf("  signed by a trusted authority: %s; issued for this address: %s\n",
         t->cert.chainTrusted ? "yes" : "no", t->cert.nameMatches ? "yes" : "no");
  std::string pinned = vidoze_private::KnownCardsPinnedFor(vidozeKnownCardsPath(), Where(*t).c_str());
  // A pin equal to the presented fingerprint leaves t->pinned empty, so trusting the same
  // certificate again is not a replacement.
  if (!pinned.empty() && !SameFingerprint(pinned, t->cert.fingerprint)) {
    t->pinned = pinned;
    printf("  PINNED NOW:  %s\n  a different certificate: trusting it replaces that pin\n",
           pinned.c_str());
  }
}

}  // namespace

int KelctlTrust(const vidozeInterface* vi, int argc, char** argv) {
  bool yes = false;
  bool replace = false;
  std::vector<Target> targets;
  // Flags may come before, between or after the addresses, and each one applies to the whole run.
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--yes") == 0) {
      yes = true;
      continue;
    }
    if (strcmp(argv[i], "--replace") == 0) {
      replace = true;
      continue;
    }
    // Each word may itself be a list or range of cards.
    std::vector<std::string> names;
    std::string why;
    if (!KelctlExpandHosts(argv[i], &names, &why)) {
      KelctlUsageError(why);
      return kExitUsage;
    }
    for (const std::string& name : names) {
      vidoze_private::CardAddress card;
      // One address that does not parse empties the whole list, so the usage message below is
      // printed and nothing is fetched.
      if (!vidoze_private::ParseCardAddress(name, &card, &why)) {
        targets.clear();
        break;
      }
      Target t;
      t.host = card.host;
      t.port = card.port;
      targets.push_back(t);
    }
    if (targets.empty()) break;
  }
  if (targets.empty()) {
    return KelctlUsageError("usage: trust [--yes [--replace]] HOST[:PORT]...");
  }
  // Every certificate is shown before anything is recorded; one that cannot
  // be fetched stops the whole list, so a review is never partial.
  for (Target& t : targets) {
    int result = vidozeGetCardCertificate(t.host.c_str(), t.port, &t.cert);
    if (result != 0) {
      KelctlPrintError(vi, result, t.host);
      return kExitLibrary;
    }
    Show(&t);
  }
  bool replacing = false;
  // One card with a different pin makes the whole run a replacement, which also changes the
  // prompt's wording.
  for (const Target& t : targets) replacing = replacing || !t.pinned.empty();
  // A pin that changes is what a man in the middle looks like: an answer
  // given in advance for whatever turns up is not enough to replace it.
  if (yes && replacing && !replace) {
    for (const Target& t : targets) {
      if (t.pinned.empty()) continue;
      fprintf(stderr, "kelctl: %s is pinned to another certificate (%s, now %s); not replaced\n",
              Where(t).c_str(), t.pinned.c_str(), t.cert.fingerprint);
    }
    fprintf(stderr, "kelctl: nothing recorded: confirm on a terminal or add --replace\n");
    return kExitLibrary;
  }
  for (const Target& t : targets) {
    // Under --yes the mismatch is only warned about. Without --yes, the person has already seen
    // "issued for this address: no" in Show's output before answering.
    if (yes && !t.cert.nameMatches) {
      fprintf(stderr,
              "kelctl: warning: the certificate of %s is not issued for this address (subject "
              "%s); pinned as --yes says\n",
              Where(t).c_str(), t.cert.subject);
    }
  }
  // With three cards the prompt reads "Trust the certificate of these 3 cards?".
  std::string what = targets.size() == 1 ? Where(targets[0])
                                         : "these " + std::to_string(targets.size()) + " cards";
  if (!yes) {
    // Without a terminal there is nobody to ask, so the run refuses rather than read an answer
    // from piped input.
    if (!isatty(STDIN_FILENO)) {
      fprintf(stderr, "kelctl: not recorded: confirm on a terminal or use --yes\n");
      return kExitLibrary;
    }
    if (!AskYes(what, replacing)) {
      printf("Not recorded.\n");
      return kExitLibrary;
    }
  }
  for (const Target& t : targets) {
    // Recording stops at the first failure, and cards earlier in the list have already been passed
    // to vidozeTrustCard.
    if (vidozeTrustCard(t.host.c_str(), t.port, t.cert.fingerprint) != 0) {
      fprintf(stderr, "kelctl: cannot record the certificate in %s\n", vidozeKnownCardsPath());
      return kExitLibrary;
    }
    printf("Recorded for %s in %s\n", Where(t).c_str(), vidozeKnownCardsPath());
  }
  return kExitOk;
}
