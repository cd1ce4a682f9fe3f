// The seven entry points of a transport and the three transports that fill
// them: 0 serial through the local service, 1 SPCMP over TCP, 2 XML over
// HTTPS. The library API forwards every command, object and file request to
// the entry points of the installed transport.
#pragma once

#include <atomic>

#include "vidoze.h"

struct VidozeTransport {
  int (*transportInit)(void);
  int (*transportUninit)(void);
  int (*transportObjectName)(int ntvType, char* command, char* response, int responseSize,
                             int* status);
  int (*transportObjectIdGet)(int ntvType, int group, int object, int index, char* value,
                              int valueSize, int* status);
  int (*transportObjectIdSet)(int ntvType, int group, int object, int index, char* value,
                              int* status);
  int (*transportGetFile)(int ntvType, char* localPath, char* remoteName);
  int (*transportPutFile)(int ntvType, char* localPath, char* remoteName);
};

#define VIDOZE_TRANSPORT_COUNT 3u

extern "C" {

// Column 0: SPCMP through the service (spcmpSerial.cpp; files in zova_ftp.cpp).
int spcmpSerialInit(void);
int spcmpSerialUninit(void);
int spcmpSerialObjectName(int ntvType, char* command, char* response, int responseSize,
                          int* status);
int spcmpSerialObjectIdGet(int ntvType, int group, int object, int index, char* value,
                           int valueSize, int* status);
int spcmpSerialObjectIdSet(int ntvType, int group, int object, int index, char* value,
                           int* status);
int spcmpSerialSendMessage(int ntvType, unsigned char packetType, void* request,
                           int requestLength, void* response, int responseSize, int* status);
int zovaSpcmpGetFile(int ntvType, char* localPath, char* remoteName);
int zovaSpcmpPutFile(int ntvType, char* localPath, char* remoteName);

// Column 1: SPCMP over TCP (spcmpTcp.cpp).
int spcmpTcpInit(void);
int spcmpTcpUninit(void);
int spcmpTcpObjectName(int ntvType, char* command, char* response, int responseSize,
                       int* status);
int spcmpTcpObjectIdGet(int ntvType, int group, int object, int index, char* value,
                        int valueSize, int* status);
int spcmpTcpObjectIdSet(int ntvType, int group, int object, int index, char* value,
                        int* status);
int spcmpTcpGetFile(int ntvType, char* localPath, char* remoteName);
int spcmpTcpPutFile(int ntvType, char* localPath, char* remoteName);
int spcmpTcpSetSessionInfo(void* info);
// How long an exchange waits for the first byte of the card's answer
// (0: the default, 60 s); tests shorten it.
void spcmpTcpSetFirstByteTimeout(int timeoutMs);

// Column 2: XML over HTTPS (xmlTcp.cpp).
int xmlTcpInit(void);
int xmlTcpUninit(void);
int xmlTcpObjectName(int ntvType, char* command, char* response, int responseSize, int* status);
int xmlTcpObjectIdGet(int ntvType, int group, int object, int index, char* value, int valueSize,
                      int* status);
int xmlTcpObjectIdSet(int ntvType, int group, int object, int index, char* value, int* status);
int xmlTcpGetFile(int ntvType, char* localPath, char* remoteName);
int xmlTcpPutFile(int ntvType, char* localPath, char* remoteName);
int xmlTcpSetSessionInfo(void* info);

}  // extern "C"

// Drop everything a transport kept of its session (the record with its
// password; over HTTPS the SID, the login state and the connection), as if
// no session had ever been given.
void spcmpTcpForgetSession();
void xmlTcpForgetSession();
// The TCP session's card has not been probed: its first connection finds
// the port (vidoze_private::TcpPortUnknown).
void spcmpTcpPortUnknown();
// True while a vidozeInit has not been matched by its vidozeUninit.
bool vidozeUninitPending();

// Non-zero lets the XML transport print progress text (vidozeSetOutputEnable).
extern std::atomic<int> vidozeOutputEnable;

// Replaces the column that transport number `number` installs, so a test can
// put a fake transport behind the API; NULL restores the built-in column.
// Takes effect at the next vidozeSetTransport (vidozeInit runs one).
// Returns 0, or 0x205 for a number other than 0, 1, 2.
int vidozeReplaceTransportColumn(unsigned number, const VidozeTransport* column);
