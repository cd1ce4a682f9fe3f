#include "card_name.h"

#include <string.h>

#include "vidoze.h"

namespace {

thread_local char name[VIDOZE_HOST_NAME_MAX + 1];

}  // namespace

const char* CardName() { return name; }

VIDOZE_API int vidozeSetHostName(const char* text) {
  size_t length = text == nullptr ? 0 : strnlen(text, VIDOZE_HOST_NAME_MAX + 1);
  if (length > VIDOZE_HOST_NAME_MAX) return VIDOZE_ERR_INVALID_PARAMETER;
  memcpy(name, text == nullptr ? "" : text, length);
  name[length] = '\0';
  return 0;
}
