// The CHAP-MD5 login (RFC 1994) that every SPCMP-over-TCP connection makes
// before its message, and the probe that asks a card which session type it
// supports (spcmpTcpGetSupportedTransport, declared in vidoze.h).
#pragma once

#include "csocket.h"

#define CHAP_BUFFER_SIZE 1024u
#define CHAP_MAX_VALUE_SIZE 63u
#define CHAP_READ_TIMEOUT_MS 10000
#define SPCMP_TCP_PORT 5869u         // cards that report session type 3 or 4
#define SPCMP_TCP_LEGACY_PORT 5860u  // every other card

// Logs in on a connected socket: 0 when the card accepted the login, else a
// library status (0x202, 0x209, 0x20A, 0x20F, 0x210, 0x211). Leaves the
// socket open whatever the result.
int spcmpTcpAuthenticate(CSocket* socket, char* userName, char* password);
