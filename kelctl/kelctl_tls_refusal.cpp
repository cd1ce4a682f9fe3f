#include "kelctl_tls_refusal.h"

#include <string>

#include "vidoze.h"

namespace {

const int kHttpsPort = 443;

const char* Reason(int reason) {
  switch (reason) {
    case VIDOZE_TLS_REFUSED_UNTRUSTED:
      return "it is not signed by a trusted authority";
    case VIDOZE_TLS_REFUSED_WRONG_NAME:
      return "it was issued for another name";
    case VIDOZE_TLS_REFUSED_EXPIRED:
      return "it has expired";
    case VIDOZE_TLS_REFUSED_NOT_YET_VALID:
      return "it is not yet valid";
    case VIDOZE_TLS_REFUSED_PIN_CHANGED:
      return "it is not the one pinned for this card";
    default:
      return "it is not trusted";
  }
}

}  // namespace

void KelctlPrintTlsRefusal(FILE* out) {
  VIDOZE_TLS_REFUSAL refusal;
  if (vidozeGetTlsRefusal(&refusal) != 1) return;
  std::string card = refusal.host;
  if (refusal.port != kHttpsPort) card += ":" + std::to_string(refusal.port);
  fprintf(out, "kelctl: %s: certificate refused: %s\n", card.c_str(), Reason(refusal.reason));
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
  *why = std::string(Reason(refusal.reason)) + ", SHA-256 " + refusal.presented;
  if (refusal.reason == VIDOZE_TLS_REFUSED_PIN_CHANGED) {
    *why += std::string(" (pinned ") + refusal.pinned + ")";
  }
  *why += "; see kelctl trust";
  return true;
}
