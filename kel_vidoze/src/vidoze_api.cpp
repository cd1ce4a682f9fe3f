// The library's front door: the interface table, reference-counted
// initialisation, transport selection, the session record, and the
// forwarding of command and object requests to the installed transport.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "os_common_svc.h"
#include "vidoze_transport.h"
#include "zova_os.h"
#include "card_file_error.h"
#include "local_file.h"

// Successful vidozeInit calls not yet matched by vidozeUninit. Changed only
// under refCountLock; read without it by the requests' "initialised?" test.
std::atomic<uint32_t> u32InitializeCount{0};
std::atomic<uint32_t> u32TransportType{0};
OSCommonCriticalSection refCountLock;
std::atomic<int> vidozeOutputEnable{1};

namespace {

const VidozeTransport kBuiltinColumns[VIDOZE_TRANSPORT_COUNT] = {
    {spcmpSerialInit, spcmpSerialUninit, spcmpSerialObjectName, spcmpSerialObjectIdGet,
     spcmpSerialObjectIdSet, zovaSpcmpGetFile, zovaSpcmpPutFile},
    {spcmpTcpInit, spcmpTcpUninit, spcmpTcpObjectName, spcmpTcpObjectIdGet, spcmpTcpObjectIdSet,
     spcmpTcpGetFile, spcmpTcpPutFile},
    {xmlTcpInit, xmlTcpUninit, xmlTcpObjectName, xmlTcpObjectIdGet, xmlTcpObjectIdSet,
     xmlTcpGetFile, xmlTcpPutFile},
};

// What each transport number installs (a test may swap a column for a fake).
std::atomic<const VidozeTransport*> columns[VIDOZE_TRANSPORT_COUNT] = {
    &kBuiltinColumns[0], &kBuiltinColumns[1], &kBuiltinColumns[2]};

// The seven entry points of the installed transport, swapped as one: a
// request picks up one consistent column even while another thread selects.
std::atomic<const VidozeTransport*> entryPoints{&kBuiltinColumns[0]};

const int kRequestAttempts = 3;

const vidozeInterface kInterface = {
    4,
    0,
    sizeof(vidozeInterface),
    vidozeInit,
    vidozeUninit,
    spcmpObjectName,
    spcmpObjectIdGet,
    spcmpObjectIdSet,
    zovaSetTimeOnKel,
    zovaSetHostnameOnKel,
    zovaSetOsNameOnKel,
    zovaSetOsTypeOnKel,
    zovaGetInBandIpAddress,
    zovaGetOsTime,
    zovaGetOsHostname,
    zovaGetOsName,
    zovaGetOsType,
    zovaGetFile,
    zovaPutFile,
    zovaFwUpdate,
    zovaGetKelStatus,
    zovaSetTransportSessionInfo,
    zovaGetErrorMessage,
    spcmpTcpGetSupportedTransport,
    vidozeEnableTracelogDebugMessages,
    vidozeSetOutputEnable,
};

// Calls a transport request up to three times in all, at once, while it
// fails; the last call's result stands. The controller's own status plays no
// part: only the transport's result decides.
template <typename Call>
int WithRetries(Call call) {
  int result = 0;
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    result = call();
    if (result == 0) {
      break;
    }
  }
  return result;
}

// A value goes to the card between double quotes on its command line: a
// quote would end it early and let the rest be read as more arguments, and a
// control character has no place in an object's text.
bool IsQuotableValue(const char* value) {
  for (const unsigned char* c = (const unsigned char*)value; *c != 0; ++c) {
    if (*c == '"' || *c < 0x20 || *c == 0x7F) return false;
  }
  return true;
}

bool IsInitialized() { return u32InitializeCount.load() != 0; }

}  // namespace

bool vidozeUninitPending() { return IsInitialized(); }

int vidozeReplaceTransportColumn(unsigned number, const VidozeTransport* column) {
  if (number >= VIDOZE_TRANSPORT_COUNT) {
    return VIDOZE_ERR_INVALID_TRANSPORT;
  }
  columns[number].store(column != nullptr ? column : &kBuiltinColumns[number]);
  return VIDOZE_OK;
}

extern "C" {

VIDOZE_API const vidozeInterface* vidozeGetInterface(uint32_t userSignature) {
  if (userSignature != VIDOZE_USER_SIGNATURE) {
    TRACE_ERROR(VIDOZE, "Invalid Vidoze user signature\n");
    return nullptr;
  }
  return &kInterface;
}

VIDOZE_API int vidozeSetTransport(unsigned transportNumber) {
  if (transportNumber >= VIDOZE_TRANSPORT_COUNT) {
    TRACE_ERROR(VIDOZE, "Invalid transport type [%d]\n", (int)transportNumber);
    return VIDOZE_ERR_INVALID_TRANSPORT;
  }
  entryPoints.store(columns[transportNumber].load());
  u32TransportType.store(transportNumber);
  return VIDOZE_OK;
}

// The whole first initialisation runs under refCountLock, so two threads
// that start together never both run the transport's init: the second waits
// and then only counts.
VIDOZE_API int vidozeInit(void) {
  OSCommonLock lock(refCountLock);
  if (u32InitializeCount.load() != 0) {
    u32InitializeCount.fetch_add(1);
    return VIDOZE_OK;
  }
  vidozeOsInit();
  int result = vidozeSetTransport(u32TransportType.load());
  if (result != 0) {
    TRACE_WARN(VIDOZE, "Failed to setup the transport, status = %d\n", result);
    return result;
  }
  result = entryPoints.load()->transportInit();
  if (result != 0) {
    TRACE_WARN(VIDOZE, "Transport init failed, status = %d\n", result);
    return result;
  }
  u32InitializeCount.fetch_add(1);
  return VIDOZE_OK;
}

VIDOZE_API int vidozeUninit(void) {
  OSCommonLock lock(refCountLock);
  if (u32InitializeCount.load() != 0 && u32InitializeCount.fetch_sub(1) == 1) {
    entryPoints.load()->transportUninit();
    vidozeOsUninit();
  }
  return VIDOZE_OK;
}

VIDOZE_API int spcmpObjectName(int ntvType, char* command, char* response, int responseSize,
                               int* status) {
  if (!IsInitialized()) {
    return VIDOZE_ERR_NOT_INITIALIZED;
  }
  // A negative size is refused like a zero one: it can only be a caller's error.
  if (command == nullptr || response == nullptr || responseSize <= 0 || status == nullptr) {
    TRACE_ERROR(VIDOZE, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  const VidozeTransport* t = entryPoints.load();
  return WithRetries(
      [&] { return t->transportObjectName(ntvType, command, response, responseSize, status); });
}

VIDOZE_API int spcmpObjectIdGet(int ntvType, int group, int object, int index, char* value,
                                int valueSize, int* status) {
  if (!IsInitialized()) {
    return VIDOZE_ERR_NOT_INITIALIZED;
  }
  if (value == nullptr || valueSize <= 0 || status == nullptr) {
    TRACE_ERROR(VIDOZE, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  const VidozeTransport* t = entryPoints.load();
  return WithRetries([&] {
    return t->transportObjectIdGet(ntvType, group, object, index, value, valueSize, status);
  });
}

VIDOZE_API int spcmpObjectIdSet(int ntvType, int group, int object, int index, char* value,
                                int* status) {
  if (!IsInitialized()) {
    return VIDOZE_ERR_NOT_INITIALIZED;
  }
  // Only the transports that quote the value on a command line need it
  // quotable; SPCMP over TCP carries it as bytes of the message.
  if (value == nullptr || status == nullptr ||
      (u32TransportType.load() != VIDOZE_TRANSPORT_TCP && !IsQuotableValue(value))) {
    TRACE_ERROR(VIDOZE, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  const VidozeTransport* t = entryPoints.load();
  return WithRetries(
      [&] { return t->transportObjectIdSet(ntvType, group, object, index, value, status); });
}

// The local file is checked before the card is asked anything, so that a
// local mistake never costs the card's file; errno then tells why.
VIDOZE_API int zovaGetFile(int ntvType, char* localPath, char* remoteName) {
  zovaClearCardFileError();
  if (localPath != nullptr && zovaOsCheckLocalTarget(localPath) != 0) return VIDOZE_ERR_FILE_OPEN;
  return entryPoints.load()->transportGetFile(ntvType, localPath, remoteName);
}

VIDOZE_API int zovaPutFile(int ntvType, char* localPath, char* remoteName) {
  zovaClearCardFileError();
  if (localPath != nullptr && zovaOsCheckLocalSource(localPath) != 0) return VIDOZE_ERR_FILE_OPEN;
  return entryPoints.load()->transportPutFile(ntvType, localPath, remoteName);
}

VIDOZE_API int zovaSetTransportSessionInfo(void* info) {
  if (info == nullptr) {
    TRACE_ERROR(VIDOZE, "Invalid Session Info\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  // Read as bytes: the caller's record need not be aligned.
  uint32_t sessionType = 0;
  memcpy(&sessionType, (const char*)info + offsetof(ZOVA_TRANSPORT_INFO, sessionType),
         sizeof(sessionType));
  if (sessionType == VIDOZE_SESSION_XML_HTTPS) {
    int result = vidozeSetTransport(VIDOZE_TRANSPORT_XML);
    if (result != 0) {
      return result;
    }
    return xmlTcpSetSessionInfo(info);
  }
  if (sessionType == VIDOZE_SESSION_SPCMP_TCP) {
    int result = vidozeSetTransport(VIDOZE_TRANSPORT_TCP);
    if (result != 0) {
      TRACE_ERROR(VIDOZE, "vidozeSetTransport failed\n");
      return result;
    }
    return spcmpTcpSetSessionInfo(info);
  }
  TRACE_ERROR(VIDOZE, "Invalid transport type [%d]\n", (int)sessionType);
  return VIDOZE_ERR_INVALID_TRANSPORT;
}

VIDOZE_API int zovaFwUpdate(unsigned, char*, char*, char*) { return VIDOZE_ERR_UNKNOWN; }

// Acts on the one trace log of the process, so inside the service it
// switches the service's own lines too.
VIDOZE_API int vidozeEnableTracelogDebugMessages(int enable) {
  unsigned mask = enable != 0 ? 0xFFFFFFFFu : 0u;
  tracelog.SetComponent(mask);
  tracelog.SetTraceLevel(mask);
  tracelog.SetLogTarget(enable == 2 ? 2u : enable != 0 ? 1u : 0u);
  return 0;
}

VIDOZE_API int vidozeSetOutputEnable(int enable) {
  vidozeOutputEnable.store(enable);
  return 0;
}

}  // extern "C"
