// CHAP-MD5 login and transport probe of the SPCMP-over-TCP transport.
//
// The shared secret is MD5(password), so the response digest is
// MD5(identifier | MD5(password) | challenge value). Multi-byte numbers in
// the packets are big-endian.
//
// Every packet is built and received in the one process-wide chapBuffer.
// Two threads of one program may log in or probe at the same time: each
// holds chapLock for its whole exchange, so one waits for the other instead
// of both writing into the buffer.
#include "spcmpTcpChap.h"

#include <string.h>

#include <string>

#include "md5.h"
#include "os_common_svc.h"
#include "vidoze.h"
#include "vidoze_private.h"

namespace {

const unsigned char kOpeningOption[5] = {0x03, 0x05, 0xC2, 0x23, 0x05};  // auth: CHAP with MD5
const unsigned char kCodeChallenge = 1;
const unsigned char kCodeResponse = 2;
const unsigned char kCodeSuccess = 3;
const unsigned kHeaderSize = 4;          // code, identifier, 16-bit length
const unsigned kResponseFixedSize = 21;  // header, value size, 16-byte digest
const int kProbeReadTimeoutMs = 5000;
const int kConnectTimeoutMs = 1000;
const size_t kProbeAddressMin = 7;
const size_t kProbeAddressMax = 21;
const char kXmlCardName[] = "ZOVA4_01";  // end of the challenge of a card that speaks HTTPS

OSCommonCriticalSection chapLock;
unsigned char chapBuffer[CHAP_BUFFER_SIZE] GUARDED_BY(chapLock);

unsigned GetU16(const unsigned char* p) { return ((unsigned)p[0] << 8) | p[1]; }

// MD5(identifier | MD5(password) | value) into digest.
void ResponseDigest(unsigned char identifier, const char* password, const unsigned char* value,
                    unsigned valueSize, unsigned char* digest) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, password, (unsigned)strlen(password));
  MD5Final(&context);
  unsigned char secret[MD5_DIGEST_SIZE];
  memcpy(secret, context.digest, sizeof(secret));
  MD5Init(&context);
  MD5Update(&context, &identifier, 1);
  MD5Update(&context, secret, sizeof(secret));
  MD5Update(&context, value, valueSize);
  MD5Final(&context);
  memcpy(digest, context.digest, MD5_DIGEST_SIZE);
}

int SendOpeningOption(CSocket& socket) REQUIRES(chapLock) {
  memcpy(chapBuffer, kOpeningOption, sizeof(kOpeningOption));
  return socket.Write(chapBuffer, sizeof(kOpeningOption)) == (int)sizeof(kOpeningOption)
             ? 0
             : VIDOZE_ERR_WRITE;
}

// Receives the challenge: 0 with its identifier and value, or a status.
int ReceiveChallenge(CSocket& socket, unsigned char* identifier, unsigned char* value,
                     unsigned* valueSize) REQUIRES(chapLock) {
  if (socket.ReadFull(chapBuffer, kHeaderSize, CHAP_READ_TIMEOUT_MS) != (int)kHeaderSize) {
    return VIDOZE_ERR_READ;
  }
  if (chapBuffer[0] != kCodeChallenge) return VIDOZE_ERR_CHAP_RESPONSE;
  *identifier = chapBuffer[1];
  unsigned length = GetU16(chapBuffer + 2);
  if (length <= kHeaderSize) return VIDOZE_ERR_CHAP_RESPONSE;
  unsigned rest = length - kHeaderSize;
  if (rest > CHAP_BUFFER_SIZE) return VIDOZE_ERR_CHAP_BUFFER;
  // The whole rest, so a challenge in several pieces is not judged by its first one.
  if (socket.ReadFull(chapBuffer, rest, CHAP_READ_TIMEOUT_MS) != (int)rest) {
    return VIDOZE_ERR_READ;
  }
  *valueSize = chapBuffer[0];
  // A value that claims more bytes than the packet holds is refused too.
  if (*valueSize > CHAP_MAX_VALUE_SIZE || *valueSize + 1 > rest) return VIDOZE_ERR_CHAP_RESPONSE;
  memcpy(value, chapBuffer + 1, *valueSize);
  return 0;
}

int SendResponse(CSocket& socket, unsigned char identifier, const char* userName,
                 const char* password, const unsigned char* value, unsigned valueSize)
    REQUIRES(chapLock) {
  size_t userLength = strlen(userName);
  if (userLength > CHAP_BUFFER_SIZE - kResponseFixedSize) return VIDOZE_ERR_CHAP_BUFFER;
  unsigned length = kResponseFixedSize + (unsigned)userLength;
  chapBuffer[0] = kCodeResponse;
  chapBuffer[1] = identifier;
  chapBuffer[2] = (unsigned char)(length >> 8);
  chapBuffer[3] = (unsigned char)(length & 0xFF);
  chapBuffer[4] = MD5_DIGEST_SIZE;
  ResponseDigest(identifier, password, value, valueSize, chapBuffer + 5);
  memcpy(chapBuffer + kResponseFixedSize, userName, userLength);
  return socket.Write(chapBuffer, length) == (int)length ? 0 : VIDOZE_ERR_WRITE;
}

int ReceiveResult(CSocket& socket, unsigned char identifier) REQUIRES(chapLock) {
  if (socket.ReadFull(chapBuffer, kHeaderSize, CHAP_READ_TIMEOUT_MS) != (int)kHeaderSize) {
    return VIDOZE_ERR_READ;
  }
  if (chapBuffer[0] != kCodeSuccess) return VIDOZE_ERR_AUTHENTICATION;
  return chapBuffer[1] == identifier ? 0 : VIDOZE_ERR_CHAP_RESPONSE;
}

int Login(CSocket& socket, char* userName, char* password) REQUIRES(chapLock) {
  int rc = SendOpeningOption(socket);
  if (rc != 0) return rc;
  unsigned char identifier = 0;
  unsigned char value[CHAP_MAX_VALUE_SIZE];
  unsigned valueSize = 0;
  rc = ReceiveChallenge(socket, &identifier, value, &valueSize);
  if (rc != 0) return rc;
  rc = SendResponse(socket, identifier, userName, password, value, valueSize);
  if (rc != 0) return rc;
  return ReceiveResult(socket, identifier);
}

// The card's first answer to the opening option, whole when its length
// field says it is longer than what one read brought: its byte count, or a
// result of 0 or less.
int ReceiveFirstAnswer(CSocket& socket) REQUIRES(chapLock) {
  int n = socket.Read(chapBuffer, CHAP_BUFFER_SIZE, kProbeReadTimeoutMs);
  if (n < (int)kHeaderSize) return n;
  unsigned length = GetU16(chapBuffer + 2);
  if (length > CHAP_BUFFER_SIZE) length = CHAP_BUFFER_SIZE;
  if ((unsigned)n < length) {
    int more = socket.ReadFull(chapBuffer + n, length - (unsigned)n, kProbeReadTimeoutMs);
    if (more > 0) n += more;
  }
  return n;
}

}  // namespace

int spcmpTcpAuthenticate(CSocket* socket, char* userName, char* password) {
  if (socket == nullptr || userName == nullptr || password == nullptr) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  OSCommonLock hold(chapLock);
  return Login(*socket, userName, password);
}

extern "C" VIDOZE_API int spcmpTcpGetSupportedTransport(char* address, unsigned* sessionType) {
  size_t length = address != nullptr ? strnlen(address, kProbeAddressMax + 1) : 0;
  if (length < kProbeAddressMin || length > kProbeAddressMax || sessionType == nullptr) {
    TRACE_ERROR(UNKNOWN, "Invalid Parameters Specified!\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  // A port written after the host is dropped: the probe's port is fixed.
  vidoze_private::CardAddress card;
  std::string why;
  if (!vidoze_private::ParseCardAddress(std::string(address, length), &card, &why)) {
    TRACE_ERROR(UNKNOWN, "Invalid Parameters Specified!\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  *sessionType = VIDOZE_SESSION_SPCMP_TCP;

  CSocket socket;
  if (socket.Connect(&card.host[0], SPCMP_TCP_PORT, kConnectTimeoutMs) != 0) {
    TRACE_ERROR(UNKNOWN, "Unable to connect to ZOVA [%s]\n", address);
    return VIDOZE_ERR_CONNECT;
  }
  int result;
  {
    OSCommonLock hold(chapLock);
    memset(chapBuffer, 0, sizeof(chapBuffer));
    result = SendOpeningOption(socket);
    if (result == 0) {
      int n = ReceiveFirstAnswer(socket);
      if (n <= (int)kHeaderSize) {
        result = VIDOZE_ERR_READ;
      } else if (n >= (int)sizeof(kXmlCardName) - 1 &&
                 memcmp(chapBuffer + n - (sizeof(kXmlCardName) - 1), kXmlCardName,
                        sizeof(kXmlCardName) - 1) == 0) {
        *sessionType = VIDOZE_SESSION_XML_HTTPS;
      }
    }
  }
  socket.Close();
  return result;
}
