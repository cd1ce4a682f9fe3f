/*
 * Turns the library's record of the calling thread's last refused certificate into text.
 * KelctlPrintTlsRefusal writes several lines ending with the `kelctl trust` command to run, and
 * KelctlTlsRefusalReason builds one line for status. Both do nothing unless vidozeGetTlsRefusal
 * returns 1.
 */
#include "kelctl_tls_refusal.h"

#include <string>

#include "vidoze.h"
#include "vidoze_private.h"

namespace {

const int kHttpsPort = 443;

}  // namespace

void KelctlPrintTlsRefusal(FILE* out) {
  VIDOZE_TLS_REFUSAL refusal;
  if (vidozeGetTlsRefusal(&refusal) != 1) return;
  std::string card = vidoze_private::FormatCardAddress(
      refusal.host, refusal.port != kHttpsPort ? refusal.port : -1);
  fprintf(out, "kelctl: %s: certificate refused: %s\n", card.c_str(),
          vidoze_private::TlsRefusalText(refusal.reason));
  // A changed pin prints both fingerprints and returns early, so the first-trust hint below is not
  // printed as well.
  if (refusal.reason == VIDOZE_TLS_REFUSED_PIN_CHANGED) {
    fprintf(out, "kelctl: %s: pinned SHA-256 %s\n", card.c_str(), refusal.pinned);
    fprintf(out, "kelctl: %s: now    SHA-256 %s\n", card.c_str(), refusal.presented);
    fprintf(out, "kelctl: if the card's certificate was replaced on purpose, run: kelctl trust %s\n",
            card.c_str());
    return;
  }
  fprintf(out, "kelctl: %s: SHA-256 %s\n", card.c_str(), refusal.presented);
  fprintf(out, "kelctl: if this is the card's own certificate, run: kelctl trust %s\n",
          card.c_str());
}

bool KelctlTlsRefusalReason(std::string* why) {
  VIDOZE_TLS_REFUSAL refusal;
  if (vidozeGetTlsRefusal(&refusal) != 1) return false;
  *why = std::string(vidoze_private::TlsRefusalText(refusal.reason)) + ", SHA-256 " + refusal.presented;
  if (refusal.reason == VIDOZE_TLS_REFUSED_PIN_CHANGED) {
    *why += std::string(" (pinned ") + refusal.pinned + ")";
  }
  *why += "; see kelctl trust";
  return true;
}
