#include "card_file_error.h"

#include <string.h>

#include <string>

#include "vidoze.h"

namespace {

struct CardFileError {
  bool present = false;
  unsigned code = 0;
  std::string text;
};

// Per thread: two threads transferring at once each see their own card's words.
thread_local CardFileError lastError;

}  // namespace

void zovaClearCardFileError() { lastError = CardFileError(); }

void zovaNoteCardFileError(unsigned code, const char* text, size_t textLength) {
  lastError.present = true;
  lastError.code = code;
  // The text ends at its NUL; anything unprintable is not shown as it came.
  lastError.text.clear();
  for (size_t i = 0; i < textLength && text[i] != '\0'; ++i) {
    unsigned char c = (unsigned char)text[i];
    lastError.text += (c >= 0x20 && c < 0x7F) ? (char)c : '?';
  }
}

extern "C" VIDOZE_API int vidozeGetCardFileError(int* code, char* text, unsigned textSize) {
  if (!lastError.present) return 0;
  if (code != nullptr) *code = (int)lastError.code;
  if (text != nullptr && textSize > 0) {
    size_t n = lastError.text.size() < textSize - 1 ? lastError.text.size() : textSize - 1;
    memcpy(text, lastError.text.data(), n);
    text[n] = '\0';
  }
  return 1;
}
