#include "spcmp_arguments.h"

#include <stddef.h>

namespace {

// The highest element index of a card object; the TCP body's index byte
// could carry more, but a larger index would reach no element there either.
const int kMaxObjectIndex = 16;

}  // namespace

bool SpcmpNameArgumentsValid(const char* command, const char* response, int responseSize,
                             const int* status) {
  return command != nullptr && response != nullptr && status != nullptr && responseSize > 0;
}

bool SpcmpGetArgumentsValid(const char* value, int valueSize, const int* status) {
  return value != nullptr && status != nullptr && valueSize > 0;
}

bool SpcmpSetArgumentsValid(const char* value, const int* status, int index) {
  return value != nullptr && status != nullptr && index >= 0 && index <= kMaxObjectIndex;
}
