#include "kelctl_report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

KelctlOutput kelctlOutput;

namespace {

const unsigned kErrorTextSize = 256;
const char kFirmwarePrefix[] = "Firmware: [0x";
const char kServiceSocket[] = "/var/run/kelsvc/.KelMessageHandlerService";

// Why the service could not be reached, as far as this side can tell.
std::string ServiceReason() {
  struct stat st;
  if (stat(kServiceSocket, &st) == 0) {
    return std::string("kelsvc does not answer on ") + kServiceSocket;
  }
  if (errno == EACCES) {
    return "permission denied: the service's socket is for root";
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    return std::string("kelsvc is not running: no ") + kServiceSocket;
  }
  return std::string(kServiceSocket) + ": " + strerror(errno);
}

}  // namespace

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
  if (text.find('%') != std::string::npos && dash != std::string::npos) text.erase(0, dash + 3);
  // The code is shown beside the text already.
  if (text.compare(0, sizeof(kFirmwarePrefix) - 1, kFirmwarePrefix) == 0) {
    size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

void KelctlPrintError(const vidozeInterface* vi, int code, const std::string& detail) {
  std::string text = KelctlErrorText(vi, code);
  if (!detail.empty()) {
    text += ": " + detail;
  } else if (code == VIDOZE_ERR_CONNECT && kelctlOutput.viaService) {
    text += ": " + ServiceReason();
  }
  fprintf(stderr, "kelctl: error 0x%x: %s\n", (unsigned)code, text.c_str());
}
