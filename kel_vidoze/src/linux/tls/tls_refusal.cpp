#include "tls_refusal.h"

#include <stdio.h>
#include <string.h>

namespace {

// Per thread: two threads connecting at once each see their own card's.
thread_local bool refused = false;
thread_local VIDOZE_TLS_REFUSAL lastRefusal;

void CopyText(char* field, size_t size, const char* text) {
  snprintf(field, size, "%s", text != nullptr ? text : "");
}

}  // namespace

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
  if (out != nullptr) *out = lastRefusal;
  return 1;
}
