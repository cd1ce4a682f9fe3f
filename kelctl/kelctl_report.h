// How kelctl tells a person what happened: the global output switches and
// error lines of the form "kelctl: error 0x21a: TEXT: DETAIL".
#pragma once

#include <stddef.h>

#include <string>

#include "vidoze.h"

struct KelctlOutput {
  bool quiet = false;  // no summaries of successful transfers
  bool viaService = true;  // the serial transport: requests go through kelsvc
  bool json = false;   // one JSON object on standard output instead of the text
  std::string answer;  // with json: the text the command would have printed
  int code = 0;        // the status code last reported
  std::string state;   // with status: the state's fixed word
};
extern KelctlOutput kelctlOutput;

// A JSON string of text, quoted.
std::string KelctlJsonString(const std::string& text);

// The library's text for `code` on one clean line: no line ends, no
// unfilled format directives, no repeated code number.
std::string KelctlErrorText(const vidozeInterface* vi, int code);

// The command's output: on standard output, or kept for the JSON object.
void KelctlPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void KelctlWrite(const char* data, size_t length);

// One JSON object on one line (with its line end): a run of `command` on
// `card` that reported `code` and printed `answer`, exiting `rc`.
std::string KelctlJsonObject(const vidozeInterface* vi, const std::string& card,
                             const std::string& command, int code, const std::string& answer,
                             int rc, double seconds);
// With json: the object for this run of `command` on `card`, exiting `rc`.
void KelctlPrintJson(const vidozeInterface* vi, const std::string& card,
                     const std::string& command, int rc, double seconds);

// Why the service cannot be reached when its socket is missing or not for
// this user; empty when the socket is there (the service may be up and the
// card the one not answering).
// Where the service listens.
extern const char kKelctlServiceSocket[];

std::string KelctlServiceUnreachable();

// A usage error: "kelctl: WHAT" and the hint on standard error, or with
// json one object {"exit": 64, "message": WHAT} on standard output.
// Returns kelctl's exit status for it, 64.
int KelctlUsageError(const std::string& what);

// "kelctl: error 0x...: TEXT" on standard error, with ": DETAIL" when given.
void KelctlPrintError(const vidozeInterface* vi, int code, const std::string& detail = "");
