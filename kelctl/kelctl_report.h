// How kelctl tells a person what happened: the global output switches and
// error lines of the form "kelctl: error 0x21a: TEXT: DETAIL".
#pragma once

#include <stddef.h>

#include <string>

#include "kelctl_transport.h"
#include "vidoze.h"

// How kelctl prints, as the command line decides it: main hands these to
// the commands (KelctlCall) and to the printing below.
struct KelctlOutputSettings {
  bool json = false;     // one JSON object on standard output instead of the text
  bool quiet = false;    // no summaries of successful transfers
  bool verbose = false;  // the library's trace on standard error
  bool fold = false;     // with several cards, identical results share one block
  bool keepGoing = false;  // a batch goes on past a failed request
  KelctlTransport transport = KelctlTransport::kSerial;  // serial: through kelsvc
};

// The settings this module prints by; main sets them before a command runs
// (and, for usage errors among the options, --json alone before that).
void KelctlReportWith(const KelctlOutputSettings& settings);

// What a run reported, for its JSON object.
struct KelctlOutput {
  std::string answer;  // with json: the text the command would have printed
  int code = 0;        // the status code last reported
  std::string state;   // with status: the state's fixed word
  int attempts = 0;    // with --retries: how many attempts the card took
};
extern KelctlOutput kelctlOutput;

// A JSON string of text, quoted.
std::string KelctlJsonString(const std::string& text);

// Before a card (or another attempt at one) in the same process: nothing
// of the run before, neither the library's session nor the note above.
void KelctlForgetRun();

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
// card the one not answering), or when the card is reached over the network.
std::string KelctlServiceUnreachable();

// A usage error: "kelctl: WHAT" and the hint on standard error, or with
// json one object {"exit": 64, "message": WHAT} on standard output.
// Returns kelctl's exit status for it, 64.
int KelctlUsageError(const std::string& what);

// "kelctl: error 0x...: TEXT" on standard error, with ": DETAIL" when given.
void KelctlPrintError(const vidozeInterface* vi, int code, const std::string& detail = "");

// kelctl's exit status for a call that returns the library's status or else
// the card's; a failure is reported.
int KelctlResult(const vidozeInterface* vi, int result);
// The same for requests that return the library's status and hand the
// card's back through their status argument.
int KelctlResult(const vidozeInterface* vi, int result, int status);

// A zeroed buffer for a card's answer, as large as the largest answer the
// service relays; KelctlPrintAnswer relies on the zeros.
struct KelctlAnswer {
  static const int kSize = 16384;
  KelctlAnswer();
  KelctlAnswer(const KelctlAnswer&) = delete;
  KelctlAnswer& operator=(const KelctlAnswer&) = delete;
  ~KelctlAnswer();
  char* data;
};

// Prints an answer the library copied into a buffer that was all zeros
// before: it ends at its first zero byte or at the buffer's end, so nothing
// past the bytes received is read. A line end is added when it has none.
void KelctlPrintAnswer(const char* buffer, size_t size);
