/*
 * Parses whole numbers in decimal, or in hexadecimal after 0x, optionally signed, and checks them
 * against bounds. The int and unsigned forms narrow the long long parser.
 */
#include "kelctl_number.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

bool KelctlParseLong(const char* text, long long min, long long max, long long* value) {
  const char* digits = text;
  bool negative = *digits == '-';
  if (negative) ++digits;
  int base = 10;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits += 2;
  }
  // This check comes before strtoull, which would otherwise skip leading spaces or take a second
  // sign. A bare "-" or "0x" fails here.
  if (!isxdigit((unsigned char)digits[0])) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long magnitude = strtoull(digits, &end, base);
  if (errno != 0 || *end != '\0' || magnitude > (unsigned long long)LLONG_MAX) return false;
  long long v = negative ? -(long long)magnitude : (long long)magnitude;
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

bool KelctlParseInt(const char* text, int* value) {
  long long v = 0;
  if (!KelctlParseLong(text, INT_MIN, INT_MAX, &v)) return false;
  *value = (int)v;
  return true;
}

bool KelctlParseUnsigned(const char* text, unsigned* value) {
  long long v = 0;
  // A leading minus is refused up front, so "-0" is rejected rather than parsed as zero.
  if (text[0] == '-' || !KelctlParseLong(text, 0, UINT_MAX, &v)) return false;
  *value = (unsigned)v;
  return true;
}
