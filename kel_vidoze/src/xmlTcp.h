// The XML transport's pieces shared between its files: the one HTTPS
// connection, the request exchange, the XML text functions and the session
// state that every request carries (its SID).
#pragma once

#include "sslsocket.h"
#include "vidoze.h"

#define XML_RESPONSE_AREA 8192
#define XML_SID_SIZE 64

extern CSSLSocket sslSocket;
extern char szLocalSid[XML_SID_SIZE];

extern "C" {

// One request and its answer, up to three attempts. On entry *responseSize
// is the room in response; on success the body's length.
int xmlTcpSendMessage(int ntvType, const char* method, const char* path, const char* sid,
                      char* body, int bodyLength, char* response, int* responseSize);
// The answer's head into buffer: its length + 1, or 0.
int xmlReadHttpHeaders(CSSLSocket* socket, char* buffer, unsigned size, unsigned* contentLength,
                       int timeoutMs, int* httpStatus);

// The text between the first startTag and the endTag after it: 0, or 0x200.
int xmlTcpExtractXmlData(char* text, char* out, int outSize, char* startTag, char* endTag);
// XML escaping of the five special characters.
void xmlTcpConvertSpecialCharacters(char* in, char* out, unsigned outSize);
// One pass of XML unescaping; out needs strlen(in) + 1 bytes (in == out works).
void xmlTcpCleanupSpecialCharacters(char* in, char* out);
// Every '%' doubled: 0, or 1 when out has no room.
int xmlTcpConvertEncodedCharacters(char* in, char* out, int outSize);

int xmlTcpLogin(int ntvType, const char* user, const char* password, char* sid, int sidSize);
int xmlTcpLogout(int ntvType, const char* sid);

}  // extern "C"

// Length of text once escaped (without the terminator).
unsigned xmlEscapedLength(const char* text);
// A return code or state as the card writes it: hexadecimal, "0x" optional.
unsigned xmlReadHex(const char* text);
// The same, strictly: true only when text (blanks around it aside) is a
// hexadecimal number that fits 32 bits; a return code like "zz" is not one.
bool xmlParseHex(const char* text, unsigned* value);

// How long the post-login wait sleeps (first pass, later passes) and how
// long it waits in all before it gives up; tests shorten them.
struct XmlLoginPacing {
  int firstPassMs;
  int laterPassMs;
  int limitMs;
};
void xmlTcpSetLoginPacing(const XmlLoginPacing* pacing);  // NULL: the defaults
