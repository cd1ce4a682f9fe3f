/*
 * Copies text byte by byte: printable bytes, bytes from 0x80 up, newline and tab stay. Carriage
 * return becomes \r and other controls become \xNN, e.g. ESC becomes \x1b.
 */
#include "kelctl_visible.h"

#include <stdio.h>

std::string KelctlVisible(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 0x20 && c != 0x7F) || c == '\n' || c == '\t') {
      out += (char)c;
    } else if (c == '\r') {
      out += "\\r";
    } else {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}
