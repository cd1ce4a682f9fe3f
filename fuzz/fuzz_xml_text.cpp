// The XML transport's text functions on what the card answers: the
// extraction of one element's text between its tags, the one-pass
// unescaping of that text (in place, as the command path does it, and into
// a separate area), the hex reading of return codes (strict and lenient), and the escaping and
// percent doubling the same text would get on its way back out. Every
// output area is a heap block exactly as large as the size passed, so a
// write past the promised room is caught.
//   byte 0: which element (low 2 bits), byte 1: the room for the results,
//   the rest: the card's answer text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "xmlTcp.h"

namespace {

struct Tags {
  const char* start;
  const char* end;
};

// The elements the library looks for in the card's answers.
const Tags kTags[] = {{"<RC>", "</RC>"},
                      {"<SID>", "</SID>"},
                      {"<STATE>", "</STATE>"},
                      {"<CMDOUTPUT>", "</CMDOUTPUT>"}};

char* Area(size_t size) { return static_cast<char*>(malloc(size)); }

// What the library does with an element's text once extracted.
void UseElement(char* element, unsigned room) {
  // The strict reading (a return code) and the lenient one (a state) must
  // agree wherever the strict one takes the text.
  unsigned strict = 0;
  if (xmlParseHex(element, &strict) && strict != xmlReadHex(element)) abort();
  size_t length = strlen(element);
  char* copy = Area(length + 1);
  xmlTcpCleanupSpecialCharacters(element, copy);
  free(copy);
  char* escaped = Area(room);
  xmlTcpConvertSpecialCharacters(element, escaped, room);
  free(escaped);
  xmlEscapedLength(element);
  char* doubled = Area(room);
  xmlTcpConvertEncodedCharacters(element, doubled, static_cast<int>(room));
  free(doubled);
  xmlTcpCleanupSpecialCharacters(element, element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Tags& tags = kTags[data[0] & 3];
  unsigned room = 1u + data[1] * 33u;  // 1 to 8416: around the answer area's 8192
  std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);  // ends with its NUL
  char* element = Area(room);
  if (xmlTcpExtractXmlData(&answer[0], element, static_cast<int>(room), const_cast<char*>(tags.start),
                           const_cast<char*>(tags.end)) == 0) {
    UseElement(element, room);
  }
  free(element);
  // The answer as a whole goes through the same functions too (a card's
  // text need not hold the element at all).
  UseElement(&answer[0], room);
  return 0;
}
