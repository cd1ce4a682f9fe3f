// Small text helpers shared by kelctl's readers of files and lists.
#pragma once

#include <string>

// text without the blanks and line ends around it.
inline std::string KelctlTrim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}
