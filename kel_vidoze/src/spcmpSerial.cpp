// Transport 0: every request opens its own connection to the local service,
// sends one SPCMP message, waits for the one response, checks it, hands back
// the data and the controller's status byte, and closes the connection.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kel_client_connection.h"
#include "os_common_svc.h"
#include "service_connect.h"
#include "spcmp_arguments.h"
#include "spcmp_trace.h"
#include "spcmp.h"
#include "vidoze_transport.h"
#include "zova_os.h"

// This transport logs under component 0 (TRACE_ERROR(UNKNOWN, ...)), which the
// trace log never prints; the lines are kept for a build that routes
// component 0 somewhere.

namespace {

const int kDefaultTimeoutMs = 5000;
const int kEventPollTimeoutMs = 60000;
const int kConnectTimeoutMs = 1000;  // two attempts a second apart
const int kResponseOverhead = 5;     // SPCMP header and checksum around the data
const int kResponseHeader = 8;       // data starts here
const int kSetoidLineSize = 512;
const int kSetoidResponseSize = 1024;

// Read time-out of every exchange. Becomes 60000 with the first event poll
// and stays so: the poll's answer may take a minute, and every exchange after
// it waits as long. Atomic, so threads of one program may share the transport.
std::atomic<int> timeout{kDefaultTimeoutMs};

// Frees the exchange's buffers on every path.
struct ExchangeBuffers {
  unsigned char* request = nullptr;
  unsigned char* response = nullptr;
  ~ExchangeBuffers() {
    free(request);
    free(response);
  }
};

// The room for a response: responseSize bytes of data plus the SPCMP
// framing, but never more than the largest message the length field allows,
// so a huge responseSize cannot make the exchange clear gigabytes.
unsigned ResponseRoom(int responseSize) {
  long long room = (long long)responseSize + kResponseOverhead;
  return room > (long long)SPCMP_MAX_LENGTH ? SPCMP_MAX_LENGTH : (unsigned)room;
}

// Judges a response of n bytes to a request of packetType with sentId.
int CheckResponse(const unsigned char* msg, int n, unsigned char packetType,
                  unsigned char sentId) {
  if (msg[SPCMP_OFFSET_MSGID] != sentId) {
    TRACE_ERROR(UNKNOWN, "Invalid message ID, got %d, expected %d\n\n", msg[SPCMP_OFFSET_MSGID],
                sentId);
    return VIDOZE_ERR_INVALID_MESSAGE_ID;
  }
  if (SpcmpGetType(msg) != (unsigned)packetType + 1) {
    TRACE_ERROR(UNKNOWN, "Invalid message type\n");
    return VIDOZE_ERR_INVALID_MESSAGE_TYPE;
  }
  if (n <= 9) {
    TRACE_ERROR(UNKNOWN, "Invalid response message received from ZOVA\n");
    return VIDOZE_ERR_INVALID_RESPONSE;
  }
  return VIDOZE_OK;
}

// Writes the request and reads the response on a connected client.
// Returns a library status; *received holds the response length on success.
int Exchange(KelClientConnection& connection, unsigned char* request, int requestLength,
             unsigned char* response, unsigned room, int* received) {
  int written = connection.Write((char*)request, (unsigned)requestLength);
  if (written != requestLength) {
    if (written == KELACCESS_RESET_IN_PROGRESS) {
      return VIDOZE_ERR_CONTROLLER_RESETTING;
    }
    TRACE_ERROR(UNKNOWN, "Unable to write to ZOVA\n");
    return VIDOZE_ERR_WRITE;
  }
  memset(response, 0, room);
  int n = connection.Read((char*)response, room, timeout.load());
  if (n == OSC_TIMEOUT) {
    return VIDOZE_ERR_TIMEOUT;
  }
  if (n == KELACCESS_RESET_IN_PROGRESS) {
    return VIDOZE_ERR_CONTROLLER_RESETTING;
  }
  if (n <= 0) {
    TRACE_ERROR(UNKNOWN, "Unable to read from ZOVA\n");
    return VIDOZE_ERR_READ;
  }
  *received = n;
  return VIDOZE_OK;
}

}  // namespace

extern "C" {

int spcmpSerialInit(void) { return vidozeOsInit(); }

int spcmpSerialUninit(void) { return vidozeOsUninit(); }

int spcmpSerialSendMessage(int ntvType, unsigned char packetType, void* request,
                           int requestLength, void* response, int responseSize, int* status) {
  (void)ntvType;
  // Each request uses up its msgID when it is built, also if it fails later.
  static std::atomic<unsigned char> msgId{0};

  // A body the length field cannot describe, or a negative room, is refused
  // rather than sent as a corrupt message.
  if (request == nullptr || requestLength <= 0 ||
      requestLength > (int)(SPCMP_MAX_LENGTH - SPCMP_MIN_MESSAGE) || status == nullptr ||
      responseSize < 0) {
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  ExchangeBuffers buffers;
  unsigned messageLength = (unsigned)requestLength + SPCMP_MIN_MESSAGE;
  unsigned room = ResponseRoom(responseSize);
  buffers.request = (unsigned char*)malloc(messageLength);
  buffers.response = (unsigned char*)malloc(room);
  if (buffers.request == nullptr || buffers.response == nullptr) {
    TRACE_ERROR(UNKNOWN, "Unable to allocate memory\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  unsigned char sentId = msgId.fetch_add(1);
  unsigned flags = SpcmpRequestFlags(packetType, request, (unsigned)requestLength);
  if (flags == SPCMP_FLAG_EVENT_WAIT) {
    timeout.store(kEventPollTimeoutMs);
  }
  SpcmpBuild(buffers.request, messageLength, packetType, flags, sentId, request,
             (unsigned)requestLength);

  KelClientConnection connection;
  if (ConnectToService(&connection, kConnectTimeoutMs) != 0) {
    TRACE_ERROR(UNKNOWN, "Unable to connect to ZOVA\n");
    return VIDOZE_ERR_CONNECT;
  }
  int n = 0;
  int result = Exchange(connection, buffers.request, (int)messageLength, buffers.response, room,
                        &n);
  SpcmpTraceExchange(buffers.request, messageLength, result, buffers.response, n);
  if (result == VIDOZE_OK) {
    result = CheckResponse(buffers.response, n, packetType, sentId);
  }
  if (result == VIDOZE_OK && response != nullptr) {
    int dataLength = n - 9;
    if (dataLength > responseSize) {
      TRACE_ERROR(UNKNOWN, "User buffer too small [%d]\n", responseSize);
      result = VIDOZE_ERR_BUFFER_TOO_SMALL;
    } else {
      memcpy(response, buffers.response + kResponseHeader, (size_t)dataLength);
    }
  }
  if (result == VIDOZE_OK) {
    *status = buffers.response[SPCMP_OFFSET_STATUS];
  }
  connection.Close();  // sends the close notice
  return result;
}

int spcmpSerialObjectName(int ntvType, char* command, char* response, int responseSize,
                          int* status) {
  if (!SpcmpNameArgumentsValid(command, response, responseSize, status)) {
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  return spcmpSerialSendMessage(ntvType, SPCMP_TYPE_COMMAND, command, (int)strlen(command) + 1,
                                response, responseSize, status);
}

int spcmpSerialObjectIdGet(int ntvType, int group, int object, int index, char* value,
                           int valueSize, int* status) {
  if (!SpcmpGetArgumentsValid(value, valueSize, status)) {
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  unsigned char body[SPCMP_OBJECT_READ_BODY];
  SpcmpObjectReadBody(body, group, object, index);
  return spcmpSerialSendMessage(ntvType, SPCMP_TYPE_OBJECT_GET, body, sizeof(body), value,
                                valueSize, status);
}

int spcmpSerialObjectIdSet(int ntvType, int group, int object, int index, char* value,
                           int* status) {
  if (!SpcmpSetArgumentsValid(value, status, index)) {
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  char* line = (char*)malloc(kSetoidLineSize);
  char* answer = (char*)malloc(kSetoidResponseSize);
  if (line == nullptr || answer == nullptr) {
    TRACE_ERROR(UNKNOWN, "Failed to allocate memory\n");
    free(line);
    free(answer);
    return VIDOZE_ERR_NO_MEMORY;
  }
  int length = index == 0
                   ? snprintf(line, kSetoidLineSize, "setoid -G %d -O %d \"%s\"", group, object,
                              value)
                   : snprintf(line, kSetoidLineSize, "setoid -G %d -O %d -i %d \"%s\"", group,
                              object, index, value);
  int result;
  if (length < 0 || length >= kSetoidLineSize) {
    // The whole line with its NUL must fit; a cut line would set a wrong value.
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    result = VIDOZE_ERR_INVALID_PARAMETER;
  } else {
    result = spcmpSerialSendMessage(ntvType, SPCMP_TYPE_COMMAND, line, length + 1, answer,
                                    kSetoidResponseSize, status);
  }
  free(line);
  free(answer);
  return result;
}

}  // extern "C"
