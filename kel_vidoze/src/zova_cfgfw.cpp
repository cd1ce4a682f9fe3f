// Controller configuration through the library's own requests: the clock,
// the host's name, OS name and OS type, the in-band address, and a probe
// whether the controller answers at all.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "os_common_svc.h"
#include "vidoze.h"

namespace {

const int kHostGroup = 17;
const int kHostnameObject = 2;
const int kOsNameObject = 3;
const int kOsTypeObject = 4;
const int kNetworkGroup = 16;
const int kInBandAddressObject = 2;

const int kTimeLineSize = 128;
const int kTimeAnswerSize = 16;
const int kOsTypeTextSize = 16;
const int kProbeCommandSize = 32;
const int kProbeAnswerSize = 1024;

// A request's own failure wins; otherwise the controller's verdict.
int Outcome(int result, int status) { return result != 0 ? result : status; }

int SetHostObject(int ntvType, int object, char* text) {
  int status = 0;
  int result = spcmpObjectIdSet(ntvType, kHostGroup, object, 0, text, &status);
  return Outcome(result, status);
}

}  // namespace

extern "C" {

VIDOZE_API int zovaSetTimeOnKel(int ntvType, unsigned seconds, int offset) {
  char line[kTimeLineSize];
  char answer[kTimeAnswerSize];
  // A negative offset goes out as its two's complement pattern.
  snprintf(line, sizeof(line), "setgmt -u 0x%x -o 0x%x", seconds, (unsigned)offset);
  int status = 0;
  int result = spcmpObjectName(ntvType, line, answer, sizeof(answer), &status);
  return Outcome(result, status);
}

VIDOZE_API int zovaSetHostnameOnKel(int ntvType, char* hostname) {
  return SetHostObject(ntvType, kHostnameObject, hostname);
}

VIDOZE_API int zovaSetOsNameOnKel(int ntvType, char* osName) {
  return SetHostObject(ntvType, kOsNameObject, osName);
}

VIDOZE_API int zovaSetOsTypeOnKel(int ntvType, int osType) {
  char text[kOsTypeTextSize];
  snprintf(text, sizeof(text), "0x%x", (unsigned)osType);
  return SetHostObject(ntvType, kOsTypeObject, text);
}

VIDOZE_API int zovaGetInBandIpAddress(unsigned ntvType, char* address) {
  int status = 0;
  int result = spcmpObjectIdGet((int)ntvType, kNetworkGroup, kInBandAddressObject, 0, address,
                                VIDOZE_ADDRESS_SIZE, &status);
  return Outcome(result, status);
}

VIDOZE_API int zovaGetKelStatus(void) {
  char* command = (char*)malloc(kProbeCommandSize);
  char* answer = (char*)malloc(kProbeAnswerSize);
  if (command == nullptr || answer == nullptr) {
    TRACE_ERROR(VIDOZE, "Failed to allocate buffers!\n");
    free(command);
    free(answer);
    return VIDOZE_ERR_NO_MEMORY;
  }
  snprintf(command, kProbeCommandSize, "getniccfg");
  int status = 0;
  int result = spcmpObjectName(VIDOZE_NTVTYPE_HOST, command, answer, kProbeAnswerSize, &status);
  free(command);
  free(answer);
  return (result != 0 || status != 0) ? 1 : 0;
}

}  // extern "C"
