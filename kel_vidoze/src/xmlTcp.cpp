// Transport 2, the XML transport's session: the copy of the session record,
// login with its SID and post-login wait, logout, and the start and release
// of the transport (SSL library, HTTPS connection).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "card_name.h"
#include "vidoze_private.h"
#include "os_common_svc.h"
#include "vidoze_transport.h"
#include "xmlTcp.h"

char szLocalSid[XML_SID_SIZE] = {0};

namespace {

// This transport's copy of the session record; supportedType 1 until a
// record is handed over.
ZOVA_TRANSPORT_INFO transportInfo = {0, 0, 1, {0}, {0}, {0}, {0, 0}, 0};
int bSidValid = 0;
int bLoggedOn = 0;

const unsigned kShortestAddress = 6;
const int kDefaultPort = 443;
const int kConnectTimeoutMs = 3000;
const unsigned kBodyArea = 1024;
const unsigned kKeptSidMax = 31;
const unsigned kRcNotYetValid = 0x140008;
const unsigned kRcBadUser = 0x140004;
const unsigned kRcBadPassword = 0x140005;
const unsigned kRcNoPrivilege = 0x14000c;

// While the card says a new session is not yet valid: ask again after 15 s,
// then every 10 s, and give up once 120 s have been waited.
const XmlLoginPacing kDefaultPacing = {15000, 10000, 120000};
XmlLoginPacing pacing = kDefaultPacing;

void EraseProgressLine() {
  if (vidozeOutputEnable != 0) {
    printf("\r%73s\r", "");
    fflush(stdout);
  }
}

// Heap areas that may hold the password: wiped before they are freed.
struct SecretArea {
  explicit SecretArea(size_t n) : size(n), data((char*)calloc(n, 1)) {}
  ~SecretArea() {
    if (data != nullptr) {
      memset(data, 0, size);
      free(data);
    }
  }
  size_t size;
  char* data;
};

// The <STATE> of an answer: false when there is none.
bool ReadState(char* answer, char* work, unsigned* state) {
  if (xmlTcpExtractXmlData(answer, work, XML_RESPONSE_AREA, (char*)"<STATE>", (char*)"</STATE>") !=
      0) {
    return false;
  }
  *state = xmlReadHex(work);
  return true;
}

// Waits while the card says the new session is not yet valid. 0 when it
// is, else the last state the card gave.
int PostLoginWait(int ntvType, const char* sid, char* answer, char* work) {
  unsigned state = 0;
  int waitedMs = 0;
  for (int pass = 0;; ++pass) {
    if (!ReadState(answer, work, &state) || state == 0) {
      return 0;
    }
    if (waitedMs >= pacing.limitMs) {
      return (int)state;
    }
    putchar('.');
    fflush(stdout);
    int sleepMs = pass == 0 ? pacing.firstPassMs : pacing.laterPassMs;
    OSCommonSleep(sleepMs);
    waitedMs += sleepMs;
    int size = XML_RESPONSE_AREA;
    if (xmlTcpSendMessage(ntvType, "GET", "/cgi/postlogin_rr", sid, nullptr, 0, answer, &size) != 0) {
      return (int)state;
    }
    unsigned next = 0;
    if (!ReadState(answer, work, &next)) {
      return (int)state;
    }
    if (next != kRcNotYetValid) {
      return (int)next;
    }
  }
}

int LoginStatusOf(unsigned rc) {
  if (rc == kRcBadUser || rc == kRcBadPassword) return VIDOZE_ERR_AUTHENTICATION;
  if (rc == kRcNoPrivilege) return VIDOZE_ERR_PRIVILEGE;
  return (int)rc;
}

}  // namespace

void xmlTcpSetLoginPacing(const XmlLoginPacing* newPacing) {
  pacing = newPacing != nullptr ? *newPacing : kDefaultPacing;
}

extern "C" {

int xmlTcpSetSessionInfo(void* info) {
  if (info == nullptr) {
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  memcpy(&transportInfo, info, sizeof(transportInfo));
  return VIDOZE_OK;
}

int xmlTcpLogin(int ntvType, const char* user, const char* password, char* sid, int sidSize) {
  // The progress text goes on every way out, the early ones too.
  if (user == nullptr || password == nullptr || sid == nullptr) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    EraseProgressLine();
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  SecretArea answer(XML_RESPONSE_AREA), body(kBodyArea), work(XML_RESPONSE_AREA);
  if (answer.data == nullptr || body.data == nullptr || work.data == nullptr) {
    TRACE_ERROR(XML, "Unable to allocate memory\n");
    EraseProgressLine();
    return VIDOZE_ERR_NO_MEMORY;
  }
  int status = VIDOZE_ERR_LOGIN;
  int size = XML_RESPONSE_AREA;
  unsigned rc = 0;
  snprintf(work.data, work.size, "user=%s&passwd=%s", user, password);
  if (xmlTcpConvertEncodedCharacters(work.data, body.data, (int)body.size) != 0) {
    status = VIDOZE_ERR_LOGIN;
  } else if ((status = xmlTcpSendMessage(ntvType, "POST", "/cgi/login_rkeladm", nullptr, body.data,
                                         (int)strlen(body.data) + 1, answer.data, &size)) != 0) {
    // the exchange's status stands
  } else if (xmlTcpExtractXmlData(answer.data, work.data, XML_RESPONSE_AREA, (char*)"<RC>",
                                  (char*)"</RC>") != 0) {
    TRACE_ERROR(XML, "Failed to extract return code in response!\n");
    status = VIDOZE_ERR_LOGIN;
  } else if (!xmlParseHex(work.data, &rc)) {
    TRACE_ERROR(XML, "Return code in login response is not a number\n");
    status = VIDOZE_ERR_LOGIN;
  } else if (rc != 0) {
    status = LoginStatusOf(rc);
  } else if (xmlTcpExtractXmlData(answer.data, work.data, XML_RESPONSE_AREA, (char*)"<SID>",
                                  (char*)"</SID>") != 0 ||
             strlen(work.data) >= (size_t)sidSize) {
    status = VIDOZE_ERR_LOGIN;
  } else {
    strcpy(sid, work.data);
    if (strlen(sid) <= kKeptSidMax) {
      if (sid != szLocalSid) strcpy(szLocalSid, sid);
      bSidValid = 1;
    }
    status = PostLoginWait(ntvType, sid, answer.data, work.data);
  }
  EraseProgressLine();
  return status;
}

int xmlTcpLogout(int ntvType, const char* sid) {
  if (sid == nullptr) {
    TRACE_ERROR(XML, "Invalid parameters\n");
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  if (sid[0] == '\0') {
    return VIDOZE_ERR_LOGOUT;
  }
  SecretArea answer(XML_RESPONSE_AREA), work(XML_RESPONSE_AREA);
  if (answer.data == nullptr || work.data == nullptr) {
    TRACE_ERROR(XML, "Unable to allocate memory\n");
    return VIDOZE_ERR_NO_MEMORY;
  }
  int size = XML_RESPONSE_AREA;
  int status = xmlTcpSendMessage(ntvType, "GET", "/cgi/logout_rkeladm", sid, nullptr, 0,
                                 answer.data, &size);
  if (status != 0) {
    return status;
  }
  if (xmlTcpExtractXmlData(answer.data, work.data, XML_RESPONSE_AREA, (char*)"<RC>",
                           (char*)"</RC>") != 0) {
    TRACE_ERROR(XML, "Failed to extract return code in response!\n");
    return VIDOZE_ERR_LOGOUT;
  }
  status = (int)xmlReadHex(work.data);
  if (status == 0) {
    bSidValid = 0;
    bLoggedOn = 0;
  }
  return status;
}

int xmlTcpInit(void) {
  if (transportInfo.sessionType != VIDOZE_SESSION_XML_HTTPS) {
    TRACE_ERROR(XML, "Invalid transport session info!\n");
    EraseProgressLine();
    return VIDOZE_ERR_LIBKEL_INIT;
  }
  char address[sizeof(transportInfo.szAddress) + 1] = {0};
  memcpy(address, transportInfo.szAddress, sizeof(transportInfo.szAddress));
  if (strlen(address) <= kShortestAddress && !vidoze_private::IsIpAddress(address)) {
    TRACE_ERROR(XML, "Invalid IP Address\n");
    EraseProgressLine();
    return VIDOZE_ERR_INVALID_PARAMETER;
  }
  if (!bSidValid) {
    szLocalSid[0] = '\0';
  }
  if (vidozeOutputEnable != 0) {
    printf("User authentication in progress. Please wait...");
    fflush(stdout);
  }
  int status = 0;
  bool connected = false;
  int port = transportInfo.port == -1 ? kDefaultPort : transportInfo.port;
  // The record holds the address; the certificate answers for the name.
  sslSocket.SetCardName(CardName());
  if (!LoadSSLLibrary()) {
    TRACE_ERROR(XML, "Failed to load the SSL Library Interface\n");
    status = VIDOZE_ERR_SSL_LIBRARY;
  } else if (sslSocket.Connect((char*)CardHost(address), (unsigned)port, kConnectTimeoutMs) != 0) {
    TRACE_ERROR(XML, "Unable to connect to ZOVA using SSL socket [%s]\n",
                vidoze_private::FormatCardAddress(CardHost(address), port).c_str());
    status = VIDOZE_ERR_CONNECT;
  } else if ((connected = true, bSidValid)) {
    bLoggedOn = 1;  // the card still knows the SID: no new login
  } else {
    char user[sizeof(transportInfo.szUserName) + 1] = {0};
    SecretArea password(sizeof(transportInfo.szPassword) + 1);
    memcpy(user, transportInfo.szUserName, sizeof(transportInfo.szUserName));
    if (password.data != nullptr) {
      memcpy(password.data, transportInfo.szPassword, sizeof(transportInfo.szPassword));
    }
    status = password.data == nullptr
                 ? VIDOZE_ERR_NO_MEMORY
                 : xmlTcpLogin(transportInfo.ntvType, user, password.data, szLocalSid, XML_SID_SIZE);
    if (status != 0) {
      TRACE_WARN(XML, "Login failed!, status = %d\n", status);
    } else if (szLocalSid[0] == '\0') {
      TRACE_ERROR(XML, "Invalid SID\n");
      status = VIDOZE_ERR_SESSION_ID;
    } else {
      bLoggedOn = 1;
      bSidValid = 1;
    }
  }
  EraseProgressLine();
  if (connected) CardTraceConnected(address, sslSocket.PeerAddress().c_str(), (unsigned)port);
  if (status != 0 && connected) {
    sslSocket.Close();
  }
  return status;
}

int xmlTcpUninit(void) {
  if (bLoggedOn) {
    xmlTcpLogout(transportInfo.ntvType, szLocalSid);
    sslSocket.Close();
    szLocalSid[0] = '\0';
    bLoggedOn = 0;
    bSidValid = 0;
  }
  return UnloadSSLLibrary();
}

}  // extern "C"

void xmlTcpForgetSession() {
  // A SID kept after a failed logout or a cut-off login belongs to the card
  // that gave it; the next session must not present it anywhere.
  sslSocket.Close();
  memset(szLocalSid, 0, sizeof(szLocalSid));
  bSidValid = 0;
  bLoggedOn = 0;
  memset(&transportInfo, 0, sizeof(transportInfo));
  transportInfo.supportedType = 1;
}
