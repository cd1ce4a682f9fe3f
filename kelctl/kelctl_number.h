// Numbers as people write them on kelctl's command line: decimal, or
// hexadecimal after 0x. A leading zero is just a zero (010 is ten), never octal.
#pragma once

// Each returns false, leaving *value alone, for text that is not a whole
// number within the bounds.
bool KelctlParseLong(const char* text, long long min, long long max, long long* value);
bool KelctlParseInt(const char* text, int* value);
bool KelctlParseUnsigned(const char* text, unsigned* value);
