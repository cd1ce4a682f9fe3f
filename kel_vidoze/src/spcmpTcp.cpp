// Transport 1: SPCMP over TCP. Every request opens its own connection to the
// card, logs in with CHAP, sends one SPCMP message, reads the one response,
// checks it and closes the connection. Files travel by FTP (zova_os).
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "card_name.h"
#include "csocket.h"
#include "os_common_svc.h"
#include "spcmp_arguments.h"
#include "spcmp_trace.h"
#include "spcmp.h"
#include "spcmpTcpChap.h"
#include "vidoze_transport.h"
#include "zova_os.h"

namespace {

const int kConnectTimeoutMs = 1000;
const int kReadTimeoutMs = 5000;  // for the rest of an answer once it has begun
// As long as the serial transport waits for an answer: a command the card
// takes a few seconds over must not fail (and be sent again by the retries).
const int kFirstByteTimeoutMs = 60000;
std::atomic<int> firstByteTimeoutMs{kFirstByteTimeoutMs};
const int kResponseOverhead = 5;  // header and checksum: the least a response has
const int kResponseDataHeader = 9;  // header, status, three reserved bytes, checksum

// This transport's copy of the session record; supportedType 1 until a
// record is handed over.
ZOVA_TRANSPORT_INFO transportInfo = {0, 0, 1, {0}, {0}, {0}, {0, 0}, 0};

// Set through the private API by a caller that has not probed the card:
// its port is learnt from the first connection instead (see ConnectToCard).
bool portUnknown = false;

unsigned CardPort() {
  unsigned type = transportInfo.supportedType;
  return type == VIDOZE_SESSION_SPCMP_TCP || type == VIDOZE_SESSION_XML_HTTPS
             ? SPCMP_TCP_PORT
             : SPCMP_TCP_LEGACY_PORT;
}

// Connects to the card's port. With the port unknown, the newer port is
// tried first and a card that does not take that connection is asked on
// the older one, as a failed probe would have sent it there; the port that
// answered is kept for the rest of the session.
bool ConnectToCard(CSocket& socket) {
  char* host = (char*)CardHost(transportInfo.szAddress);
  bool connected = socket.Connect(host, CardPort(), kConnectTimeoutMs) == 0;
  if (!connected && portUnknown) {
    unsigned probed = transportInfo.supportedType;
    transportInfo.supportedType = 1;
    connected = socket.Connect(host, CardPort(), kConnectTimeoutMs) == 0;
    if (!connected) transportInfo.supportedType = probed;
  }
  if (connected) portUnknown = false;
  return connected;
}

// Frees the exchange's buffers on every path.
struct ExchangeBuffers {
  unsigned char* request = nullptr;
  unsigned char* response = nullptr;
  ~ExchangeBuffers() {
    free(request);
    free(response);
  }
};

// Reads one response into room bytes: its length, or a result of 0 or less.
// The card may think as long about its answer as it may over the serial
// line; once it has begun, the header and then the length it announces are
// read to the end, however the network cuts them up.
int ReadResponse(CSocket& socket, unsigned char* response, unsigned room) {
  int n = socket.Read(response, room, firstByteTimeoutMs.load());
  if (n <= 0) return n;
  if ((unsigned)n < SPCMP_HEADER_SIZE && room >= SPCMP_HEADER_SIZE) {
    int more = socket.ReadFull(response + n, SPCMP_HEADER_SIZE - (unsigned)n, kReadTimeoutMs);
    if (more <= 0) return n;
    n += more;
    if ((unsigned)n < SPCMP_HEADER_SIZE) return n;
  }
  if ((unsigned)n < SPCMP_HEADER_SIZE) return n;
  unsigned want = SpcmpGetLength(response);
  if (want > room) want = room;
  if ((unsigned)n < want) {
    int more = socket.ReadFull(response + n, want - (unsigned)n, kReadTimeoutMs);
    if (more > 0) n += more;
  }
  return n;
}

// Judges a response of n bytes to a request of packetType sent with sentId.
int CheckResponse(const unsigned char* msg, int n, unsigned room, unsigned char packetType,
                  unsigned char sentId) {
  if (msg[SPCMP_OFFSET_MSGID] != sentId) {
    TRACE_ERROR(UNKNOWN, "Invalid message ID\n");
    return VIDOZE_ERR_INVALID_MESSAGE_ID;
  }
  if (SpcmpGetType(msg) != (unsigned)packetType + 1) {
    TRACE_ERROR(UNKNOWN, "Invalid message type\n");
    return VIDOZE_ERR_INVALID_MESSAGE_TYPE;
  }
  // Not even a status byte, or fewer bytes than the message announced:
  // what arrived is not the card's whole answer.
  unsigned announced = SpcmpGetLength(msg);
  if (n < kResponseOverhead || (announced <= room && (unsigned)n < announced)) {
    TRACE_ERROR(UNKNOWN, "Invalid response message received from ZOVA\n");
    return VIDOZE_ERR_INVALID_RESPONSE;
  }
  return VIDOZE_OK;
}

// Logs in and exchanges one message on a connected socket.
int Converse(CSocket& socket, unsigned char* request, unsigned requestLength,
             unsigned char* response, unsigned room, int* received) {
  if (spcmpTcpAuthenticate(&socket, transportInfo.szUserName, transportInfo.szPassword) != 0) {
    TRACE_ERROR(UNKNOWN, "User authentication failed\n");
    return VIDOZE_ERR_AUTHENTICATION;
  }
  if (socket.Write(request, requestLength) != (int)requestLength) {
    TRACE_ERROR(UNKNOWN, "Unable to write to ZOVA\n");
    return VIDOZE_ERR_WRITE;
  }
  memset(response, 0, room);
  int n = ReadResponse(socket, response, room);
  if (n <= 0) {
    TRACE_ERROR(UNKNOWN, "Unable to read from ZOVA\n");
    return VIDOZE_ERR_READ;
  }
  *received = n;
  return VIDOZE_OK;
}

// Hands the data and the status byte of a checked response of n bytes back.
int Deliver(const unsigned char* msg, int n, unsigned room, void* response, int responseSize,
            int* status) {
  if (response != nullptr) {
    // The card's answer did not fit the room: cutting it would hand back
    // part of the answer as if it were all of it.
    if (n - kResponseDataHeader > responseSize || SpcmpGetLength(msg) > room) {
      TRACE_ERROR(UNKNOWN, "User buffer too small [%d]\n", responseSize);
      return VIDOZE_ERR_BUFFER_TOO_SMALL;
    }
    if (n > kResponseDataHeader) {
      memcpy(response, msg + SPCMP_OFFSET_DATA, (size_t)(n - kResponseDataHeader));
    }
  }
  *status = msg[SPCMP_OFFSET_STATUS];
  return VIDOZE_OK;
}

}  // namespace

extern "C" {

int spcmpTcpInit(void) { return vidozeOsInit(); }

int spcmpTcpUninit(void) { return vidozeOsUninit(); }

int spcmpTcpSendMessage(int ntvType, unsigned char packetType, void* request, int requestLength,
                        void* response, int responseSize, int* status) {
  (void)ntvType;  // this transport does not use it
  // Every call uses up one msgID, also one that fails its argument check.
  static std::atomic<unsigned char> msgId{0};
  unsigned char sentId = msgId.fetch_add(1);

  // A body the 16-bit length field cannot describe is refused rather than
  // sent with a wrapped length.
  if (request == nullptr || requestLength <= 0 ||
      requestLength > (int)(SPCMP_MAX_LENGTH - SPCMP_MIN_MESSAGE) || status == nullptr ||
      responseSize < 0) {
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  unsigned messageLength = (unsigned)requestLength + SPCMP_MIN_MESSAGE;
  // Room for responseSize data bytes with everything around them, so an
  // answer that fills the caller's buffer arrives whole (room for only five
  // bytes around the data would cut the last four off every such answer).
  long long wanted = response != nullptr ? (long long)responseSize + kResponseDataHeader
                                         : kResponseOverhead;
  unsigned room = wanted > SPCMP_MAX_LENGTH ? SPCMP_MAX_LENGTH : (unsigned)wanted;
  ExchangeBuffers buffers;
  buffers.request = (unsigned char*)malloc(messageLength);
  buffers.response = (unsigned char*)malloc(room);
  if (buffers.request == nullptr || buffers.response == nullptr) {
    TRACE_ERROR(UNKNOWN, "Unable to allocate memory\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  // No event-wait flag on this transport: there is no relay to tell.
  SpcmpBuild(buffers.request, messageLength, packetType, 0, sentId, request,
             (unsigned)requestLength);

  CSocket socket;
  if (!ConnectToCard(socket)) {
    TRACE_ERROR(UNKNOWN, "Unable to connect to ZOVA at %s\n", CardHost(transportInfo.szAddress));
    return VIDOZE_ERR_CONNECT;
  }
  CardTraceConnected(transportInfo.szAddress, socket.PeerAddress().c_str(), CardPort());
  int n = 0;
  int result = Converse(socket, buffers.request, messageLength, buffers.response, room, &n);
  SpcmpTraceExchange(buffers.request, messageLength, result, buffers.response, n);
  if (result == VIDOZE_OK) {
    result = CheckResponse(buffers.response, n, room, packetType, sentId);
  }
  if (result == VIDOZE_OK) {
    result = Deliver(buffers.response, n, room, response, responseSize, status);
  }
  socket.Close();
  return result;
}

int spcmpTcpObjectName(int ntvType, char* command, char* response, int responseSize,
                       int* status) {
  if (!SpcmpNameArgumentsValid(command, response, responseSize, status)) {
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  return spcmpTcpSendMessage(ntvType, SPCMP_TYPE_COMMAND, command, (int)strlen(command) + 1,
                             response, responseSize, status);
}

int spcmpTcpObjectIdGet(int ntvType, int group, int object, int index, char* value,
                        int valueSize, int* status) {
  if (!SpcmpGetArgumentsValid(value, valueSize, status)) {
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  unsigned char body[SPCMP_OBJECT_READ_BODY];
  SpcmpObjectReadBody(body, group, object, index);
  return spcmpTcpSendMessage(ntvType, SPCMP_TYPE_OBJECT_GET, body, sizeof(body), value,
                             valueSize, status);
}

int spcmpTcpObjectIdSet(int ntvType, int group, int object, int index, char* value,
                        int* status) {
  if (!SpcmpSetArgumentsValid(value, status, index)) {
    TRACE_ERROR(UNKNOWN, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  // group (read flag clear), index, object, the text, its NUL and one more zero.
  size_t textLength = strlen(value);
  size_t length = textLength + 5;
  unsigned char* body = (unsigned char*)calloc(1, length);
  if (body == nullptr) {
    TRACE_ERROR(UNKNOWN, "Unabe to allocate memory\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  body[0] = (unsigned char)(group & 0xFF & ~SPCMP_OBJECT_READ_FLAG);
  body[1] = (unsigned char)(index & 0xFF);
  body[2] = (unsigned char)(object & 0xFF);
  memcpy(body + 3, value, textLength);
  // A length beyond int is refused by the exchange as any over-long body is.
  int bodyLength = length > (size_t)SPCMP_MAX_LENGTH ? (int)SPCMP_MAX_LENGTH : (int)length;
  int result = spcmpTcpSendMessage(ntvType, SPCMP_TYPE_OBJECT_GET, body, bodyLength, nullptr, 0,
                                   status);
  free(body);
  return result;
}

int spcmpTcpGetFile(int ntvType, char* localPath, char* remoteName) {
  return zovaOsTcpGetFile(ntvType, transportInfo.szAddress, transportInfo.szUserName,
                          transportInfo.szPassword, localPath, remoteName);
}

int spcmpTcpPutFile(int ntvType, char* localPath, char* remoteName) {
  return zovaOsTcpPutFile(ntvType, transportInfo.szAddress, transportInfo.szUserName,
                          transportInfo.szPassword, localPath, remoteName);
}

void spcmpTcpSetFirstByteTimeout(int timeoutMs) {
  firstByteTimeoutMs = timeoutMs > 0 ? timeoutMs : kFirstByteTimeoutMs;
}

int spcmpTcpSetSessionInfo(void* info) {
  if (info == nullptr) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  memcpy(&transportInfo, info, sizeof(transportInfo));
  return VIDOZE_OK;
}

}  // extern "C"

void spcmpTcpForgetSession() {
  // The password goes with the rest; the record starts over as before any session.
  memset(&transportInfo, 0, sizeof(transportInfo));
  transportInfo.supportedType = 1;
  portUnknown = false;
}

void spcmpTcpPortUnknown() {
  transportInfo.supportedType = VIDOZE_SESSION_SPCMP_TCP;
  portUnknown = true;
}
