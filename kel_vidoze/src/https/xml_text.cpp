// The XML transport's text functions: escaping, one-pass unescaping, the
// login body's percent doubling, and plain start/end tag extraction (no XML
// parser: the card's answers are small and flat).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "os_common_svc.h"
#include "xmlTcp.h"

namespace {

struct Entity {
  char character;
  const char* text;
};

// In the order unescaping tries them.
const Entity kEntities[] = {
    {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'"', "&quot;"}, {'\'', "&apos;"}};

// Room the escaping wants free before each character: the longest entity
// and the terminator.
const unsigned kEscapeRoom = 7;

// Returns the entity text of one of the five characters, and nullptr for any other.
const char* EntityOf(char c) {
  for (const Entity& e : kEntities) {
    if (e.character == c) {
      return e.text;
    }
  }
  return nullptr;
}

}  // namespace

// The terminator is not counted: "a<b" gives 1 + 4 + 1 = 6.
unsigned xmlEscapedLength(const char* text) {
  unsigned length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char* entity = EntityOf(*p);
    length += entity != nullptr ? (unsigned)strlen(entity) : 1;
  }
  return length;
}

// Lenient: stops at the first non-hex character and gives 0 when there are no digits, with no
// error.
unsigned xmlReadHex(const char* text) { return (unsigned)strtoul(text, nullptr, 16); }

// Strict: blanks may surround the number, one optional 0x may lead it, then only hex digits up to
// 0xFFFFFFFF. " 0x1F " gives 31 and "100000000" fails; on failure *value is left as it was.
bool xmlParseHex(const char* text, unsigned* value) {
  while (isspace((unsigned char)*text)) ++text;
  const char* digits = text;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits += 2;
  // Digits only: strtoull would take a second "0x" as a prefix of its own.
  const char* end = digits;
  while (isxdigit((unsigned char)*end)) ++end;
  if (end == digits) return false;
  unsigned long long number = strtoull(digits, nullptr, 16);
  while (isspace((unsigned char)*end)) ++end;
  if (*end != '\0' || number > 0xFFFFFFFFull) return false;
  *value = (unsigned)number;
  return true;
}

extern "C" {

// Copies the text between the first startTag and the first endTag after it: "<a>12</a>" with "<a>"
// and "</a>" gives "12", which needs outSize 3. On failure out is not touched.
int xmlTcpExtractXmlData(char* text, char* out, int outSize, char* startTag, char* endTag) {
  if (text == nullptr || out == nullptr || outSize <= 0 || startTag == nullptr ||
      endTag == nullptr) {
    return VIDOZE_ERR_UNKNOWN;
  }
  char* start = strstr(text, startTag);
  if (start == nullptr) {
    return VIDOZE_ERR_UNKNOWN;
  }
  start += strlen(startTag);
  char* end = strstr(start, endTag);
  if (end == nullptr) {
    return VIDOZE_ERR_UNKNOWN;
  }
  size_t length = (size_t)(end - start);
  if (length + 1 > (size_t)outSize) {
    TRACE_ERROR(XML, "buffer for XML data is too small!\n");
    return VIDOZE_ERR_UNKNOWN;
  }
  memset(out, 0, (size_t)outSize);
  memcpy(out, start, length);
  return 0;
}

void xmlTcpConvertSpecialCharacters(char* in, char* out, unsigned outSize) {
  if (in == nullptr || out == nullptr || outSize < strlen(in)) {
    TRACE_ERROR(XML, "xmlTcpConvertSpecialCharacters: Invalid parameters\n");
    return;
  }
  // Zero-filling first keeps out terminated if room runs out partway. The caller learns of that
  // only from the trace. "ab" needs outSize 8, because 7 bytes must be free before 'b' with 1
  // already used.
  memset(out, 0, outSize);
  unsigned used = 0;
  for (const char* p = in; *p != '\0'; ++p) {
    if (outSize - used < kEscapeRoom) {
      TRACE_ERROR(XML, "Not enough room in outBuffer for special character conversion!\n");
      return;
    }
    const char* entity = EntityOf(*p);
    if (entity != nullptr) {
      strcpy(out + used, entity);
      used += (unsigned)strlen(entity);
    } else {
      out[used++] = *p;
    }
  }
}

// One pass, and a replaced entity is not scanned again, so "&amp;lt;" gives "&lt;". An '&' that
// opens none of the five entities is copied. There is no size check; the output is never longer
// than the input, so out needs strlen(in) + 1 bytes.
void xmlTcpCleanupSpecialCharacters(char* in, char* out) {
  const char* p = in;
  char* q = out;
  while (*p != '\0') {
    const Entity* found = nullptr;
    if (*p == '&') {
      for (const Entity& e : kEntities) {
        if (strncmp(p, e.text, strlen(e.text)) == 0) {
          found = &e;
          break;
        }
      }
    }
    if (found != nullptr) {
      *q++ = found->character;
      p += strlen(found->text);
    } else {
      *q++ = *p++;
    }
  }
  *q = '\0';
}

// Doubles each '%': "50%" gives "50%%", which needs outSize 5. Returns 1 when the text does not
// fit, out then holding the terminated part that did, and 0 otherwise.
int xmlTcpConvertEncodedCharacters(char* in, char* out, int outSize) {
  if (outSize <= 0) {
    return 1;
  }
  memset(out, 0, (size_t)outSize);
  int used = 0;
  for (const char* p = in; *p != '\0'; ++p) {
    int width = *p == '%' ? 2 : 1;
    if (used + width + 1 > outSize) {
      out[used] = '\0';
      return 1;
    }
    out[used++] = *p;
    if (*p == '%') {
      out[used++] = '%';
    }
  }
  out[used] = '\0';
  return 0;
}

}  // extern "C"
