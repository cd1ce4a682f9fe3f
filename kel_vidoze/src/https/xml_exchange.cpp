// One HTTP request to the card's web server and its answer, over the XML
// transport's single HTTPS connection.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "os_common_svc.h"
#include "xmlTcp.h"

CSSLSocket sslSocket;

namespace {

const int kAttempts = 3;

long long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

const unsigned kHeaderArea = 1024;
// One deadline for the whole answer of an attempt, head and body together:
// 30 s is far beyond what a card that works takes, and a card that sends a
// byte now and then still cannot hold an attempt longer.
const int kAnswerTimeoutMs = 30000;
const int kHttpOk = 200;

// Heap areas of one attempt, freed however the attempt ends.
struct AttemptAreas {
  char* headers = (char*)calloc(kHeaderArea, 1);
  char* answer = (char*)calloc(XML_RESPONSE_AREA, 1);
  ~AttemptAreas() {
    free(headers);
    free(answer);
  }
};

void AddHeaderLines(char* area, const char* path, const char* sid, int bodyLength) {
  size_t used = 0;
  if (sid != nullptr && sid[0] != '\0') {
    used += (size_t)snprintf(area + used, kHeaderArea - used, "Cookie: sid=%s; path=/cgi/\r\n", sid);
  }
  if (bodyLength > 0 && used < kHeaderArea) {
    used += (size_t)snprintf(area + used, kHeaderArea - used, "Content-Length: %d\r\n", bodyLength);
  }
  if (strstr(path, "tftp") != nullptr && used < kHeaderArea) {
    used += (size_t)snprintf(area + used, kHeaderArea - used,
                             "Content-Type: application/octet-stream\r\n");
  }
  if (used < kHeaderArea) {
    snprintf(area + used, kHeaderArea - used, "Connection: %s\r\n",
             strstr(path, "logout") != nullptr ? "close" : "Keep-Alive");
  }
}

// One attempt. *resync is set when the connection may hold bytes of an
// answer that were not read (a failed read, or an answer whose body is
// never taken): the next request would read them as its own answer.
int Attempt(const char* method, const char* path, const char* sid, char* body, int bodyLength,
            char* response, int* responseSize, bool* resync) {
  if (response == nullptr || responseSize == nullptr || *responseSize <= 0 || method == nullptr ||
      path == nullptr) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  AttemptAreas areas;
  if (areas.headers == nullptr || areas.answer == nullptr) {
    TRACE_ERROR(XML, "Unable to allocate memory\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  if (!sslSocket.SetRequestInfo(method, path, "HTTP/1.1")) {
    TRACE_ERROR(XML, "Failed to set HTTP Request Info\n");
    return VIDOZE_ERR_SEND;
  }
  AddHeaderLines(areas.headers, path, sid, bodyLength);
  sslSocket.AddRequestHeaders(areas.headers);
  if (sslSocket.Write(body, (unsigned)(bodyLength > 0 ? bodyLength : 0)) !=
      (bodyLength > 0 ? bodyLength : 0)) {
    TRACE_ERROR(XML, "Unable to write to ZOVA\n");
    return VIDOZE_ERR_WRITE;
  }
  unsigned contentLength = 0;
  int httpStatus = 0;
  *resync = true;
  long long deadline = NowMs() + kAnswerTimeoutMs;
  int headLength = xmlReadHttpHeaders(&sslSocket, areas.answer, XML_RESPONSE_AREA, &contentLength,
                                      kAnswerTimeoutMs, &httpStatus);
  if (httpStatus == 403 || httpStatus == 407) {
    return VIDOZE_ERR_LAN_PROXY;
  }
  if (headLength <= 0) {
    return VIDOZE_ERR_SEND;
  }
  // Compared without a sum: a length near the top of the range would wrap
  // it round to a small number and pass.
  if (contentLength > XML_RESPONSE_AREA - (unsigned)headLength) {
    TRACE_ERROR(XML, "Buffer not big enough for content body, content-length = %d, respbuffer = %d\n",
                (int)contentLength, XML_RESPONSE_AREA);
    return VIDOZE_ERR_SEND;
  }
  memset(response, 0, (size_t)*responseSize);
  *resync = httpStatus != kHttpOk;
  if (contentLength == 0) {
    *responseSize = 0;
    return 0;
  }
  *resync = true;
  char* bodyArea = areas.answer + headLength;
  long long left = deadline - NowMs();
  int n = left > 0 ? sslSocket.Read(bodyArea, contentLength, (int)left) : 0;
  // A body cut short (the card went quiet or dropped the connection) is a
  // failed read, not an answer.
  if (n <= 0 || (unsigned)n < contentLength) {
    TRACE_ERROR(XML, "Unable to read from ZOVA, rc = %d\n", n);
    return VIDOZE_ERR_READ;
  }
  if (n > *responseSize) {
    TRACE_ERROR(XML, "Output buffer too small!!\n\n");
    return VIDOZE_ERR_SEND;
  }
  memcpy(response, bodyArea, (size_t)n);
  *responseSize = (int)contentLength;
  *resync = false;
  return 0;
}

// The value of a Content-Length field. A negative one, or one that no
// unsigned holds, counts as the largest, so that it is refused as too long
// rather than negated or cut down to some small length that would pass.
unsigned ContentLengthOf(const char* text) {
  while (isspace((unsigned char)*text)) ++text;
  if (*text == '-') return UINT_MAX;
  unsigned long long value = strtoull(text, nullptr, 10);
  return value > UINT_MAX ? UINT_MAX : (unsigned)value;
}

}  // namespace

extern "C" {

int xmlTcpSendMessage(int, const char* method, const char* path, const char* sid, char* body,
                      int bodyLength, char* response, int* responseSize) {
  int status = VIDOZE_ERR_SEND;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool resync = false;
    status = Attempt(method, path, sid, body, bodyLength, response, responseSize, &resync);
    if (resync && sslSocket.IsConnected()) {
      sslSocket.Reconnect();
    }
    if (status == 0) {
      break;
    }
  }
  return status;
}

int xmlReadHttpHeaders(CSSLSocket* socket, char* buffer, unsigned size, unsigned* contentLength,
                       int timeoutMs, int* httpStatus) {
  if (httpStatus != nullptr) {
    *httpStatus = 0;  // no answer read: no status either, also on bad parameters
  }
  if (socket == nullptr || buffer == nullptr || contentLength == nullptr || size == 0) {
    TRACE_ERROR(XML, "Invalid parameters passed\n");
    return 0;
  }
  int status = 0;
  int result = 0;
  memset(buffer, 0, size);
  if (socket->ReadHttpHeaders(buffer, size, timeoutMs)) {
    result = (int)strlen(buffer) + 1;
    const char* firstBlank = strchr(buffer, ' ');
    const char* lineEnd = strstr(buffer, "\r\n");
    if (firstBlank != nullptr && strchr(firstBlank + 1, ' ') != nullptr &&
        strchr(firstBlank + 1, ' ') < lineEnd) {
      status = atoi(firstBlank + 1);
    }
    if (status == kHttpOk) {
      const char* field = strstr(buffer, "Content-Length:");
      const char* end = field != nullptr ? strstr(field, "\r\n") : nullptr;
      if (field == nullptr) {
        TRACE_ERROR(XML, "Failed to find Content-Length field in HTTP headers!!\n");
        result = 0;
      } else if (end == nullptr) {
        TRACE_ERROR(XML, "Failed to find line termination for Content-Length field\n");
        result = 0;
      } else {
        *contentLength = ContentLengthOf(field + strlen("Content-Length:"));
      }
    }
  }
  if (httpStatus != nullptr) {
    *httpStatus = status;
  }
  return result;
}

}  // extern "C"
