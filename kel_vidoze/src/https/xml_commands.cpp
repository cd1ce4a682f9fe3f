// Transport 2's command and object requests: a firmware command line
// wrapped in an "xml2cli2" request document, posted to /cgi/bin with the
// session's SID; "getoid" and "setoid" lines for object reads and writes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "os_common_svc.h"
#include "xmlTcp.h"

namespace {

const char kRequestDocument[] =
    "<?xml version='1.0'?><?RMCXML version='1.0'?><RMCSEQ><REQ CMD=\"xml2cli2\">"
    "<CMDINPUT>%s</CMDINPUT><MAXOUTPUTLEN>0x0fff</MAXOUTPUTLEN><PREPEND_RC>N</PREPEND_RC>"
    "</REQ></RMCSEQ>";
constexpr unsigned kDocumentFixed = sizeof(kRequestDocument) - 1 - 2;  // 170 without "%s"
static_assert(kDocumentFixed == 170, "the document's fixed text");
const unsigned kDocumentArea = 1024;
const unsigned kEscapeArea = 1024;
const unsigned kCommandMax = 511;
const unsigned kSetoidArea = 256;
const unsigned kGetoidArea = 1024;
const int kGetoidOutput = 8192;
const int kValueFieldBlanks = 7;
const unsigned kRcNoPrivilege = 0x14000c;
const unsigned kRcUserRights = 0x63;

struct Areas {
  explicit Areas(std::initializer_list<size_t> sizes) {
    for (size_t size : sizes) {
      char* p = (char*)calloc(size, 1);
      ok = ok && p != nullptr;
      data[count++] = p;
    }
  }
  ~Areas() {
    for (int i = 0; i < count; ++i) free(data[i]);
  }
  char* data[4] = {nullptr, nullptr, nullptr, nullptr};
  int count = 0;
  bool ok = true;
};

// The value of a getoid answer: what follows the seventh blank, up to the
// first line end. NULL when the answer has fewer fields.
char* GetoidValue(char* output) {
  char* position = output;
  for (int i = 0; i < kValueFieldBlanks; ++i) {
    position = strchr(position, ' ');
    if (position == nullptr) {
      return nullptr;
    }
    ++position;  // at most at the terminator
  }
  char* lineEnd = strstr(position, "\r\n");
  if (lineEnd != nullptr) {
    *lineEnd = '\0';
  }
  return position;
}

}  // namespace

extern "C" {

int xmlTcpObjectName(int ntvType, char* command, char* response, int responseSize, int* status) {
  if (command == nullptr || response == nullptr || status == nullptr || responseSize <= 0) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  *status = -1;
  memset(response, 0, (size_t)responseSize);
  size_t length = strlen(command);
  // The escaped command must fit the request document whole: a cut command
  // would run something else on the card.
  if (length == 0 || length > kCommandMax ||
      kDocumentFixed + xmlEscapedLength(command) + 1 > kDocumentArea) {
    TRACE_ERROR(XML, "Invalid command length\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  Areas areas({kDocumentArea, kEscapeArea, XML_RESPONSE_AREA, XML_RESPONSE_AREA});
  if (!areas.ok) {
    TRACE_ERROR(XML, "Unable to allocate memory\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  char* document = areas.data[0];
  char* escaped = areas.data[1];
  char* answer = areas.data[2];
  char* element = areas.data[3];
  xmlTcpConvertSpecialCharacters(command, escaped, kEscapeArea);
  snprintf(document, kDocumentArea, kRequestDocument, escaped);
  int size = XML_RESPONSE_AREA;
  int result = xmlTcpSendMessage(ntvType, "POST", "/cgi/bin", szLocalSid, document,
                                 (int)strlen(document) + 1, answer, &size);
  if (result != 0) {
    return result;
  }
  if (xmlTcpExtractXmlData(answer, element, XML_RESPONSE_AREA, (char*)"<RC>", (char*)"</RC>") != 0) {
    TRACE_ERROR(XML, "Failed to extract return code in response!\n");
    memset(response, 0, (size_t)responseSize);
    return 0;
  }
  unsigned rc = 0;
  if (!xmlParseHex(element, &rc)) {
    TRACE_ERROR(XML, "Return code in response is not a number\n");
    return VIDOZE_ERR_INVALID_RESPONSE;
  }
  *status = (int)rc;
  if (rc == kRcNoPrivilege || rc == kRcUserRights) {
    return VIDOZE_ERR_PRIVILEGE;
  }
  if (xmlTcpExtractXmlData(answer, element, XML_RESPONSE_AREA, (char*)"<CMDOUTPUT>",
                           (char*)"</CMDOUTPUT>") != 0) {
    return (int)rc;
  }
  xmlTcpCleanupSpecialCharacters(element, element);
  if (strlen(element) > (size_t)responseSize - 1) {
    TRACE_ERROR(XML, "User buffer too small!!\n");
    return VIDOZE_ERR_BUFFER_TOO_SMALL;
  }
  strcpy(response, element);
  return 0;
}

int xmlTcpObjectIdSet(int ntvType, int group, int object, int index, char* value, int* status) {
  if (value == nullptr || status == nullptr) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  Areas areas({kSetoidArea, kSetoidArea});
  if (!areas.ok) {
    TRACE_ERROR(XML, "Unable to allocate memory\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  char* command = areas.data[0];
  int n = index == 0 ? snprintf(command, kSetoidArea, "setoid -G%d -O%d \"%s\"", group, object, value)
                     : snprintf(command, kSetoidArea, "setoid -G%d -O%d -i%d \"%s\"", group, object,
                                index, value);
  // A cut value would be stored cut: refused instead.
  if (n < 0 || (unsigned)n >= kSetoidArea) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    *status = -1;
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  int result = xmlTcpObjectName(ntvType, command, areas.data[1], (int)kSetoidArea, status);
  // What a setoid prints is not handed back: more of it than the area holds
  // does not make a write that worked a failure (nor send it again).
  if (result == VIDOZE_ERR_BUFFER_TOO_SMALL && *status == 0) {
    return 0;
  }
  return result;
}

int xmlTcpObjectIdGet(int ntvType, int group, int object, int index, char* value, int valueSize,
                      int* status) {
  if (value == nullptr || status == nullptr) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  Areas areas({kGetoidArea, (size_t)kGetoidOutput});
  if (!areas.ok) {
    TRACE_ERROR(XML, "Unable to allocate memory\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  char* command = areas.data[0];
  char* output = areas.data[1];
  if (index == 0) {
    snprintf(command, kGetoidArea, "getoid -G%d -O%d", group, object);
  } else {
    snprintf(command, kGetoidArea, "getoid -G%d -O%d -i%d", group, object, index);
  }
  int result = xmlTcpObjectName(ntvType, command, output, kGetoidOutput, status);
  if (result != 0) {
    return result;
  }
  if (*status != 0) {
    return *status;
  }
  char* found = GetoidValue(output);
  if (found == nullptr) {
    TRACE_ERROR(XML, "Unexpected field format from firmware getoid response\n");
    return VIDOZE_ERR_INVALID_RESPONSE;
  }
  if (valueSize <= 0 || strlen(found) > (size_t)valueSize - 1) {
    TRACE_ERROR(XML, "User buffer too small!!\n");
    return VIDOZE_ERR_BUFFER_TOO_SMALL;
  }
  strcpy(value, found);
  return 0;
}

}  // extern "C"
