/*
 * Keeps, per thread, why the last connect refused a card's certificate. tlsNoteRefusal overwrites
 * the whole record and raises the flag. tlsClearRefusal only lowers the flag and leaves the old
 * record in place. vidozeGetTlsRefusal hands out the record only while the flag is up, so a
 * cleared thread reads 0 even though stale text remains.
 */
#include "tls_refusal.h"

#include <stdio.h>
#include <string.h>

#include "vidoze_private.h"

namespace {

// Per thread: two threads connecting at once each see their own card's.
thread_local bool refused = false;
thread_local VIDOZE_TLS_REFUSAL lastRefusal;

void CopyText(char* field, size_t size, const char* text) {
  // snprintf cuts an over-long text to size-1 bytes and always ends it with a NUL; a null text is
  // stored as the empty string.
  snprintf(field, size, "%s", text != nullptr ? text : "");
}

}  // namespace

const char* vidoze_private::TlsRefusalText(int reason) {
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

void tlsClearRefusal() { refused = false; }

void tlsNoteRefusal(int reason, const char* host, unsigned port, const char* pinned,
                    const char* presented) {
  memset(&lastRefusal, 0, sizeof(lastRefusal));
  lastRefusal.reason = reason;
  CopyText(lastRefusal.host, sizeof(lastRefusal.host), host);
  lastRefusal.port = (int32_t)port;
  CopyText(lastRefusal.pinned, sizeof(lastRefusal.pinned), pinned);
  CopyText(lastRefusal.presented, sizeof(lastRefusal.presented), presented);
  refused = true;
}

extern "C" VIDOZE_API int vidozeGetTlsRefusal(VIDOZE_TLS_REFUSAL* out) {
  if (!refused) return 0;
  // A null out still returns 1, so a caller can just ask whether a refusal happened.
  if (out != nullptr) *out = lastRefusal;
  return 1;
}
