// How kelctl tells a person what happened: the global output switches and
// error lines of the form "kelctl: error 0x21a: TEXT: DETAIL".
#pragma once

#include <string>

#include "vidoze.h"

struct KelctlOutput {
  bool quiet = false;  // no summaries of successful transfers
  bool viaService = true;  // the serial transport: requests go through kelsvc
};
extern KelctlOutput kelctlOutput;

// The library's text for `code` on one clean line: no line ends, no
// unfilled format directives, no repeated code number.
std::string KelctlErrorText(const vidozeInterface* vi, int code);

// "kelctl: error 0x...: TEXT" on standard error, with ": DETAIL" when given.
void KelctlPrintError(const vidozeInterface* vi, int code, const std::string& detail = "");
