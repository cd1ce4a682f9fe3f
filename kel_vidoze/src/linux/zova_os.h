// What the library needs of the host: its SIGPIPE hook, the time of day, the
// host name, the operating-system name and type, and plain file access for
// the file transfers.
#pragma once

#include <stdio.h>

#include <atomic>

#include "vidoze.h"

// Toggled between 0 and 0xFFFFFFFF by SIGUSR1 when routed to vidoze_sig_handler.
extern std::atomic<int> vidozeDebugLevel;

extern "C" {

int vidozeOsInit(void);
int vidozeOsUninit(void);
void vidoze_sig_handler(int signalNumber);

// NULL on failure.
FILE* zovaOsOpenFile(char* path, char* mode);
int zovaOsCloseFile(FILE* file);
// Bytes read (0 at the end of the file), or -1 on a read error.
int zovaOsReadFile(FILE* file, char* buffer, int length);
// Bytes written.
int zovaOsWriteFile(FILE* file, char* buffer, int length);

// File transfer of the SPCMP-over-TCP transport: FTP (active mode) with the
// card's file server, whose account and address come from the card's
// configuration. address, user and password (the session's) are not used.
// 0, or 0x229 (get) / 0x22a (put).
int zovaOsTcpGetFile(int ntvType, char* address, char* user, char* password, char* localPath,
                     char* remoteName);
int zovaOsTcpPutFile(int ntvType, char* address, char* user, char* password, char* localPath,
                     char* remoteName);

}  // extern "C"

// The pieces of the host queries that do not touch the host, so tests can
// feed them what the host cannot be made to report.

// zovaGetOsName reading its release files under `root` ("" is the host's /).
int zovaGetOsNameFrom(const char* root, char* name);
// The node name as zovaGetOsHostname returns it: at most 254 characters.
void zovaCopyHostName(const char* nodeName, char* name);
