#include "card_name.h"

#include <string.h>

#include "os_common_svc.h"
#include "vidoze.h"

namespace {

thread_local char name[VIDOZE_HOST_NAME_MAX + 1];

}  // namespace

const char* CardName() { return name; }

const char* CardHost(const char* address) { return name[0] != '\0' ? name : address; }

void CardTraceConnected(const char* address, const char* peer, unsigned port) {
  (void)address;
  // Without a name the record's address is where the connection went:
  // the line would say nothing new.
  if (name[0] == '\0') return;
  TRACE_DEBUG(VIDOZE, "card %s: connected to %s port %u\n", name, peer, port);
}

VIDOZE_API int vidozeSetHostName(const char* text) {
  size_t length = text == nullptr ? 0 : strnlen(text, VIDOZE_HOST_NAME_MAX + 1);
  if (length > VIDOZE_HOST_NAME_MAX) return VIDOZE_ERR_INVALID_PARAMETER;
  memcpy(name, text == nullptr ? "" : text, length);
  name[length] = '\0';
  return 0;
}
