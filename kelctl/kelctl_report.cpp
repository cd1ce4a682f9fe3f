/*
 * Routes kelctl's output and error lines according to the settings main passes to
 * KelctlReportWith. KelctlWrite and KelctlPrintf either print the command's text or, with json,
 * collect it in kelctlOutput. KelctlPrintError records the code there, and KelctlPrintJson later
 * builds one object from it. KelctlErrorText cleans the library's message before it is printed or
 * placed in that object.
 */
#include "kelctl_report.h"

#include <errno.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelctl_exit.h"
#include "kelctl_status.h"
#include "kelctl_tls_refusal.h"
#include "kelctl_visible.h"
#include "service_paths.h"
#include "vidoze_private.h"

// Holds what a run reported until its JSON object is printed; KelctlForgetRun resets it between
// cards.
KelctlOutput kelctlOutput;

void KelctlForgetRun() {
  vidoze_private::ForgetSession();
  kelctlOutput = KelctlOutput();
}

namespace {

// Until KelctlReportWith runs, this is the default: text output over the serial transport.
KelctlOutputSettings settings;  // main's, through KelctlReportWith
const unsigned kErrorTextSize = 256;
const char kFirmwarePrefix[] = "Firmware: [0x";

// Why the service could not be reached, as far as this side can tell.
std::string ServiceReason() {
  std::string why = KelctlServiceUnreachable();
  // An empty reason means the socket exists, so the generic line is used instead.
  return why.empty() ? std::string("kelsvc does not answer on ") + KEL_SERVICE_SOCKET : why;
}

}  // namespace

// Quotes, backslashes and control characters escaped; bytes of 0x80 and up
// pass as they are (the card's texts are ASCII or UTF-8).
std::string KelctlJsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

void KelctlReportWith(const KelctlOutputSettings& given) { settings = given; }

std::string KelctlServiceUnreachable() {
  if (KelctlOverNetwork(settings.transport)) return "";
  struct stat st;
  // errno is read only after stat has failed, so it describes that failure.
  if (stat(KEL_SERVICE_SOCKET, &st) == 0) return "";
  if (errno == EACCES) {
    return "permission denied: the service's socket is for root";
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    return std::string("kelsvc is not running: no ") + KEL_SERVICE_SOCKET;
  }
  return std::string(KEL_SERVICE_SOCKET) + ": " + strerror(errno);
}

void KelctlWrite(const char* data, size_t length) {
  // Redirected, the card's bytes go out exactly as they came.
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  // json comes first: nothing is printed, and the bytes wait in the answer for KelctlPrintJson.
  if (settings.json) {
    kelctlOutput.answer.append(data, length);
  } else if (terminal) {
    std::string shown = KelctlVisible(std::string(data, length));
    fwrite(shown.data(), 1, shown.size(), stdout);
  } else {
    fwrite(data, 1, length, stdout);
  }
}

void KelctlPrintf(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // vsnprintf returns the length it needed, so text longer than the buffer is cut to 1023 bytes,
  // without the terminating zero.
  if (n > 0) KelctlWrite(line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
}

std::string KelctlJsonObject(const vidozeInterface* vi, const std::string& card,
                             const std::string& command, int code, const std::string& answer,
                             int rc, double seconds) {
  std::string text = answer;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  char tail[64];
  snprintf(tail, sizeof(tail), ", \"exit\": %d, \"seconds\": %.3f}\n", rc, seconds);
  std::string attempts =
      kelctlOutput.attempts > 0 ? ", \"attempts\": " + std::to_string(kelctlOutput.attempts) : "";
  char hex[16];
  // The code is cast to unsigned, so a negative host code such as -1 shows as "0xffffffff".
  snprintf(hex, sizeof(hex), "\"0x%x\"", (unsigned)code);
  return "{\"card\": " + KelctlJsonString(card) + ", \"command\": " + KelctlJsonString(command) +
         ", \"status\": " + std::to_string(code) + ", \"status_hex\": " + hex +
         ", \"status_text\": " + KelctlJsonString(KelctlErrorText(vi, code)) +
         ", \"answer\": " + KelctlJsonString(text) +
         (kelctlOutput.state.empty() ? "" : ", \"state\": " + KelctlJsonString(kelctlOutput.state)) +
         attempts + tail;
}

void KelctlPrintJson(const vidozeInterface* vi, const std::string& card,
                     const std::string& command, int rc, double seconds) {
  // A successful run reports status 0 even when an earlier code was recorded.
  int code = rc == 0 ? 0 : kelctlOutput.code;
  if (rc != 0 && kelctlOutput.state.empty()) kelctlOutput.state = KelctlFailureState(code);
  fputs(KelctlJsonObject(vi, card, command, code, kelctlOutput.answer, rc, seconds).c_str(),
        stdout);
}

std::string KelctlErrorText(const vidozeInterface* vi, int code) {
  char buffer[kErrorTextSize] = {};
  vi->zovaGetErrorMessage(code, buffer, sizeof(buffer));
  std::string text;
  for (const char* c = buffer; *c != '\0'; ++c) {
    if (*c != '\r' && *c != '\n') text += *c;
  }
  // Texts written for a trace line carry their place holders: the reason
  // is what follows the last " - ".
  size_t dash = text.rfind(" - ");
  // The cut happens only when a '%' is present: "Read %s - timed out" becomes "timed out".
  if (text.find('%') != std::string::npos && dash != std::string::npos) text.erase(0, dash + 3);
  // The code is shown beside the text already.
  if (text.compare(0, sizeof(kFirmwarePrefix) - 1, kFirmwarePrefix) == 0) {
    size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

int KelctlUsageError(const std::string& what) {
  if (settings.json) {
    printf("{\"exit\": %d, \"message\": %s}\n", KELCTL_EXIT_USAGE, KelctlJsonString(what).c_str());
  } else {
    fprintf(stderr, "kelctl: %s\nTry 'kelctl --help'.\n", what.c_str());
  }
  return KELCTL_EXIT_USAGE;
}

void KelctlPrintError(const vidozeInterface* vi, int code, const std::string& detail) {
  std::string text = KelctlErrorText(vi, code);
  if (!detail.empty()) {
    text += ": " + detail;
  } else if (code == VIDOZE_ERR_CONNECT && !KelctlOverNetwork(settings.transport)) {
    text += ": " + ServiceReason();
  }
  // Recorded so that KelctlPrintJson reports this code when the run fails.
  kelctlOutput.code = code;
  fprintf(stderr, "kelctl: error 0x%x: %s\n", (unsigned)code, text.c_str());
  KelctlPrintTlsRefusal(stderr);
}

// The card's status byte is 1 to 255; every other non-zero code is the
// library's (0x200 and up) or the host's (negative).
static bool IsCardStatus(int code) { return code > 0 && code <= 0xFF; }

int KelctlResult(const vidozeInterface* vi, int result) {
  if (result == 0) return KELCTL_EXIT_OK;
  KelctlPrintError(vi, result);
  // Codes 1 to 255 leave with KELCTL_EXIT_CARD; the library's and the host's codes leave with
  // KELCTL_EXIT_LIBRARY.
  return IsCardStatus(result) ? KELCTL_EXIT_CARD : KELCTL_EXIT_LIBRARY;
}

int KelctlResult(const vidozeInterface* vi, int result, int status) {
  // Over HTTPS a refusal without output text comes back as the result.
  if (result != 0) return KelctlResult(vi, result);
  // A zero result with a non-zero status is a card refusal, reported as the card's code.
  if (status != 0) {
    KelctlPrintError(vi, status);
    return KELCTL_EXIT_CARD;
  }
  return KELCTL_EXIT_OK;
}

KelctlAnswer::KelctlAnswer() : data((char*)calloc(kSize, 1)) {}
KelctlAnswer::~KelctlAnswer() { free(data); }

void KelctlPrintAnswer(const char* buffer, size_t size) {
  // strnlen stops at size even when the buffer has no zero byte.
  size_t length = strnlen(buffer, size);
  if (length == 0) return;
  KelctlWrite(buffer, length);
  // Because length is at least 1 here, length - 1 is a valid index.
  if (buffer[length - 1] != '\n') KelctlWrite("\n", 1);
}
