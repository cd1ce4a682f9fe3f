// Checking the card's certificate after the handshake (see card_trust.h).
#include "card_trust.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "card_address.h"
#include "known_cards.h"
#include "tls_refusal.h"
#include "os_common_svc.h"

namespace {

const long kVerifyOk = 0;

void FormatTime(const void* asn1, char* out, size_t size) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  if (asn1 == nullptr || pSSLVerify->ASN1_TIME_to_tm(asn1, &tm) != 1 ||
      strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    snprintf(out, size, "unknown");
  }
}

void FormatFingerprint(const unsigned char* md, unsigned length, char* out, size_t size) {
  size_t used = 0;
  out[0] = '\0';
  for (unsigned i = 0; i < length && used + 3 < size; ++i) {
    used += (size_t)snprintf(out + used, size - used, i == 0 ? "%02X" : ":%02X", md[i]);
  }
}

// OpenSSL's verification results for a certificate out of its dates.
const long kVerifyNotYetValid = 9;
const long kVerifyExpired = 10;

int RefusalReason(const CardCertificate* cert, long verifyResult) {
  if (cert->chainTrusted) return VIDOZE_TLS_REFUSED_WRONG_NAME;
  if (verifyResult == kVerifyExpired) return VIDOZE_TLS_REFUSED_EXPIRED;
  if (verifyResult == kVerifyNotYetValid) return VIDOZE_TLS_REFUSED_NOT_YET_VALID;
  return VIDOZE_TLS_REFUSED_UNTRUSTED;
}

// 64 hex digits as "AB:CD:...", the way the presented one is shown.
void FormatPinned(const char* digits, char* out, size_t size) {
  unsigned char md[32];
  unsigned length = 0;
  for (; length < sizeof(md) && digits[2 * length] != '\0' && digits[2 * length + 1] != '\0';
       ++length) {
    unsigned byte = 0;
    sscanf(digits + 2 * length, "%2x", &byte);
    md[length] = (unsigned char)byte;
  }
  FormatFingerprint(md, length, out, size);
}

bool Insecure() {
  const char* value = getenv(CARD_TRUST_INSECURE_ENV);
  return value != nullptr && strcmp(value, "1") == 0;
}

}  // namespace

bool CardCertificateRead(void* ssl, const char* host, CardCertificate* cert, long* verifyResult) {
  const SSL_VERIFY_INTERFACE* v = pSSLVerify;
  if (v == nullptr) {
    return false;
  }
  void* x509 = v->SSL_get_peer_certificate(ssl);
  if (x509 == nullptr) {
    return false;
  }
  unsigned char md[64];
  unsigned length = 0;
  if (v->X509_digest(x509, v->EVP_sha256(), md, &length) == 1) {
    FormatFingerprint(md, length, cert->fingerprint, sizeof(cert->fingerprint));
  }
  v->X509_NAME_oneline(v->X509_get_subject_name(x509), cert->subject, sizeof(cert->subject));
  FormatTime(v->X509_get0_notBefore(x509), cert->notBefore, sizeof(cert->notBefore));
  FormatTime(v->X509_get0_notAfter(x509), cert->notAfter, sizeof(cert->notAfter));
  *verifyResult = v->SSL_get_verify_result(ssl);
  cert->chainTrusted = *verifyResult == kVerifyOk;
  // An address is matched against the certificate's IP names by value, so
  // any way of writing it does; a zone is the host's own and no part of it.
  std::string address = WithoutZone(host);
  cert->nameMatches = vidoze_private::IsIpAddress(host)
                          ? v->X509_check_ip_asc(x509, address.c_str(), 0) == 1
                          : v->X509_check_host(x509, host, strlen(host), 0, nullptr) == 1;
  v->X509_free(x509);
  return cert->fingerprint[0] != '\0';
}

namespace {

// A pin of the name or of the address: a match of either wins over a
// changed certificate recorded for the other. pinned gets the fingerprint
// recorded for the entry that decided a change.
KnownCardsMatch LookupEither(const char* file, const char* host, const char* address,
                             unsigned port, const char* fingerprint, char* pinned) {
  KnownCardsMatch byName = KnownCardsLookup(file, host, port, fingerprint, pinned);
  if (byName == KNOWN_CARDS_PINNED || strcmp(host, address) == 0) return byName;
  char pinnedByAddress[65] = {0};
  KnownCardsMatch byAddress = KnownCardsLookup(file, address, port, fingerprint, pinnedByAddress);
  if (byAddress == KNOWN_CARDS_PINNED) return byAddress;
  if (byName == KNOWN_CARDS_CHANGED) return byName;
  memcpy(pinned, pinnedByAddress, sizeof(pinnedByAddress));
  return byAddress;
}

}  // namespace

bool CardCertificateTrusted(const CardCertificate* cert, long verifyResult, const char* host,
                            const char* address, unsigned port) {
  if (Insecure()) {
    TRACE_WARN(SSL, "TLS verification is off (%s=1): the certificate of %s:%u is not checked\n",
               CARD_TRUST_INSECURE_ENV, host, port);
    return true;
  }
  if (cert == nullptr) {
    TRACE_ERROR(SSL, "Cannot verify %s:%u: no certificate, or the SSL library cannot check one\n",
                host, port);
    return false;
  }
  const char* file = KnownCardsPath();
  char pinned[65] = {0};
  switch (LookupEither(file, host, address, port, cert->fingerprint, pinned)) {
    case KNOWN_CARDS_PINNED:
      return true;
    case KNOWN_CARDS_CHANGED: {
      // A pin is the user's word on this card: a new certificate is refused
      // even when an authority signed it.
      TRACE_ERROR(SSL, "Certificate of %s:%u has changed: SHA-256 fingerprint %s differs from the "
                  "one recorded in %s; if the card's certificate was replaced on purpose, "
                  "run: kelctl trust %s:%u\n",
                  host, port, cert->fingerprint, file, host, port);
      char shown[96];
      FormatPinned(pinned, shown, sizeof(shown));
      tlsNoteRefusal(VIDOZE_TLS_REFUSED_PIN_CHANGED, host, port, shown, cert->fingerprint);
      return false;
    }
    case KNOWN_CARDS_NOT_PINNED:
      break;
  }
  if (cert->chainTrusted && cert->nameMatches) {
    return true;
  }
  int reason = RefusalReason(cert, verifyResult);
  TRACE_ERROR(SSL, "Certificate of %s:%u is not trusted: %s, SHA-256 fingerprint %s; if this is "
              "the card's own certificate, run: kelctl trust %s:%u\n",
              host, port, vidoze_private::TlsRefusalText(reason), cert->fingerprint, host, port);
  tlsNoteRefusal(reason, host, port, nullptr, cert->fingerprint);
  return false;
}
