// Transport 1: SPCMP over TCP after a CHAP login. Its exchanges come with
// the network transports; until then every request returns 0x200 and only
// the session record is kept, so selecting this transport is safe.
#include <string.h>

#include "vidoze_transport.h"

namespace {

// This transport's copy of the session record; supportedType 1 until a
// record is handed over.
ZOVA_TRANSPORT_INFO transportInfo = {0, 0, 1, {0}, {0}, {0}, {0, 0}, 0};

}  // namespace

extern "C" {

int spcmpTcpInit(void) { return VIDOZE_ERR_UNKNOWN; }

int spcmpTcpUninit(void) { return VIDOZE_OK; }

int spcmpTcpObjectName(int, char*, char*, int, int*) { return VIDOZE_ERR_UNKNOWN; }

int spcmpTcpObjectIdGet(int, int, int, int, char*, int, int*) { return VIDOZE_ERR_UNKNOWN; }

int spcmpTcpObjectIdSet(int, int, int, int, char*, int*) { return VIDOZE_ERR_UNKNOWN; }

int spcmpTcpGetFile(int, char*, char*) { return VIDOZE_ERR_UNKNOWN; }

int spcmpTcpPutFile(int, char*, char*) { return VIDOZE_ERR_UNKNOWN; }

int spcmpTcpSetSessionInfo(void* info) {
  if (info == nullptr) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  memcpy(&transportInfo, info, sizeof(transportInfo));
  return VIDOZE_OK;
}

VIDOZE_API int spcmpTcpGetSupportedTransport(char* address, unsigned* sessionType) {
  if (address == nullptr || sessionType == nullptr) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  return VIDOZE_ERR_UNKNOWN;
}

}  // extern "C"
