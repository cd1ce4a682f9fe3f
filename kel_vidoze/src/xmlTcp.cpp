// Transport 2: XML commands posted over HTTPS. Its session and exchanges
// come with the network transports; until then every request returns 0x200
// and only the session record is kept, so selecting this transport is safe.
#include <string.h>

#include "vidoze_transport.h"

namespace {

// This transport's copy of the session record; supportedType 1 until a
// record is handed over.
ZOVA_TRANSPORT_INFO transportInfo = {0, 0, 1, {0}, {0}, {0}, {0, 0}, 0};

}  // namespace

extern "C" {

int xmlTcpInit(void) { return VIDOZE_ERR_UNKNOWN; }

int xmlTcpUninit(void) { return VIDOZE_OK; }

int xmlTcpObjectName(int, char*, char*, int, int*) { return VIDOZE_ERR_UNKNOWN; }

int xmlTcpObjectIdGet(int, int, int, int, char*, int, int*) { return VIDOZE_ERR_UNKNOWN; }

int xmlTcpObjectIdSet(int, int, int, int, char*, int*) { return VIDOZE_ERR_UNKNOWN; }

int xmlTcpGetFile(int, char*, char*) { return VIDOZE_ERR_UNKNOWN; }

int xmlTcpPutFile(int, char*, char*) { return VIDOZE_ERR_UNKNOWN; }

int xmlTcpSetSessionInfo(void* info) {
  if (info == nullptr) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  memcpy(&transportInfo, info, sizeof(transportInfo));
  return VIDOZE_OK;
}

}  // extern "C"
