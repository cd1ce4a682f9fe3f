/*
 * vidoze: client library of the KEL controller.
 *
 * A program asks for the interface table with vidozeGetInterface and the
 * user signature, calls vidozeInit through it, makes its requests and ends
 * with vidozeUninit. Every function returns a status code (0 for success,
 * the VIDOZE_ERR_* values for library failures); requests that reach the
 * controller hand the controller's own result code back separately through
 * their int* status argument, and a caller checks both. zovaGetErrorMessage
 * turns either kind of code into text.
 *
 * Usable from C and C++.
 */
#ifndef VIDOZE_H
#define VIDOZE_H

#include <stddef.h>
#include <stdint.h>

#ifndef VIDOZE_API
#if defined(__GNUC__)
#define VIDOZE_API __attribute__((visibility("default")))
#else
#define VIDOZE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The value a caller presents to vidozeGetInterface. */
#define VIDOZE_USER_SIGNATURE 0x4B454C56u

/* NTV type: passed through unchanged to the transport; host programs pass 3. */
#define VIDOZE_NTVTYPE_HOST 3

/* Transport numbers for vidozeSetTransport. */
#define VIDOZE_TRANSPORT_SERIAL 0u  /* SPCMP through the local service and its serial line */
#define VIDOZE_TRANSPORT_TCP 1u     /* SPCMP over TCP after a CHAP login */
#define VIDOZE_TRANSPORT_XML 2u     /* XML commands over HTTPS */

/* Session types of a ZOVA_TRANSPORT_INFO record. */
#define VIDOZE_SESSION_SPCMP_TCP 3u
#define VIDOZE_SESSION_XML_HTTPS 4u

/* Library status codes. Every other non-zero value is a firmware result code. */
#define VIDOZE_OK 0
#define VIDOZE_ERR_UNKNOWN 0x200
#define VIDOZE_ERR_NOT_INITIALIZED 0x201
#define VIDOZE_ERR_INVALID_PARAMETER 0x202
#define VIDOZE_ERR_INVALID_NTVTYPE 0x203
#define VIDOZE_ERR_ALREADY_INITIALIZED 0x204
#define VIDOZE_ERR_INVALID_TRANSPORT 0x205
#define VIDOZE_ERR_INVALID_USER 0x206
#define VIDOZE_ERR_NO_MEMORY 0x207
#define VIDOZE_ERR_CONNECT 0x208
#define VIDOZE_ERR_READ 0x209
#define VIDOZE_ERR_WRITE 0x20A
#define VIDOZE_ERR_INVALID_MESSAGE_ID 0x20B
#define VIDOZE_ERR_INVALID_MESSAGE_TYPE 0x20C
#define VIDOZE_ERR_INVALID_RESPONSE 0x20D
#define VIDOZE_ERR_BUFFER_TOO_SMALL 0x20E
#define VIDOZE_ERR_AUTHENTICATION 0x20F
#define VIDOZE_ERR_CHAP_RESPONSE 0x210
#define VIDOZE_ERR_CHAP_BUFFER 0x211
#define VIDOZE_ERR_TIMEOUT 0x212
#define VIDOZE_ERR_PRIVILEGE 0x213
#define VIDOZE_ERR_TFTP_WRITE 0x214
#define VIDOZE_ERR_TFTP_READ 0x215
#define VIDOZE_ERR_TFTP_LOCAL_WRITE 0x216
#define VIDOZE_ERR_TFTP_LOCAL_READ 0x217
#define VIDOZE_ERR_TFTP_WRITE_REQUEST 0x218
#define VIDOZE_ERR_TFTP_READ_REQUEST 0x219
#define VIDOZE_ERR_FILE_OPEN 0x21A
#define VIDOZE_ERR_SOCKET_LIBRARY 0x21B
#define VIDOZE_ERR_INVALID_SOCKET_LIBRARY 0x21C
#define VIDOZE_ERR_RESOLVE 0x21D
#define VIDOZE_ERR_SOCKET_CREATE 0x21E
#define VIDOZE_ERR_SOCKET_READ 0x21F
#define VIDOZE_ERR_SOCKET_WRITE 0x220
#define VIDOZE_ERR_SSL_CONTEXT 0x221
#define VIDOZE_ERR_SSL_BIO 0x222
#define VIDOZE_ERR_SSL_CONNECT 0x223
#define VIDOZE_ERR_SOCKET_INIT 0x224
#define VIDOZE_ERR_LOGIN 0x225
#define VIDOZE_ERR_INVALID_SESSION_ID 0x226
#define VIDOZE_ERR_LOGOUT 0x227
#define VIDOZE_ERR_COMMAND 0x228
#define VIDOZE_ERR_FTP_GET 0x229
#define VIDOZE_ERR_FTP_PUT 0x22A
#define VIDOZE_ERR_FTP_INIT 0x22B
#define VIDOZE_ERR_SSL_LIBRARY 0x22C
#define VIDOZE_ERR_LIBKEL_INIT 0x22D
#define VIDOZE_ERR_SESSION_ID 0x22E
#define VIDOZE_ERR_OBJECT_NAME 0x22F
#define VIDOZE_ERR_OBJECT_ID_GET 0x230
#define VIDOZE_ERR_OBJECT_ID_SET 0x231
#define VIDOZE_ERR_SEND 0x232
#define VIDOZE_ERR_SESSION_INFO 0x233
#define VIDOZE_ERR_LAN_PROXY 0x234
#define VIDOZE_ERR_SERVICE_NOT_INSTALLED 0x235
#define VIDOZE_ERR_SERVICE_NOT_STARTED 0x236
#define VIDOZE_ERR_SERVICE_STARTING 0x237
#define VIDOZE_ERR_NO_CONTROLLER 0x238
#define VIDOZE_ERR_CONTROLLER_RESETTING 0x239

/* A firmware result code: the status byte of a controller response, or a
 * return code the controller reports over the network transports. */
typedef int32_t CMD_SHELL_ERROR_TYPE;

/* Smallest text buffer zovaGetErrorMessage accepts. */
#define VIDOZE_ERROR_TEXT_MIN 128u

/* Room the host-name and OS-name queries write into. */
#define VIDOZE_HOST_TEXT_SIZE 255u
/* Room zovaGetInBandIpAddress writes into. */
#define VIDOZE_ADDRESS_SIZE 32u

/*
 * Session record for the network transports, handed to
 * zovaSetTransportSessionInfo. 552 bytes, integers in host byte order; the
 * layout is fixed and has no hidden padding.
 */
typedef struct _ZOVA_TRANSPORT_INFO {
  int32_t ntvType;        /* offset 0 */
  uint32_t sessionType;   /* offset 4: VIDOZE_SESSION_SPCMP_TCP or VIDOZE_SESSION_XML_HTTPS */
  uint32_t supportedType; /* offset 8: what spcmpTcpGetSupportedTransport reported */
  char szAddress[22];     /* offset 12: host name, IPv4 or IPv6 address, NUL-terminated */
  char szUserName[256];   /* offset 34 */
  char szPassword[256];   /* offset 290 */
  uint8_t reserved[2];    /* offset 546 */
  int32_t port;           /* offset 548: HTTPS port, -1 for 443 */
} ZOVA_TRANSPORT_INFO;

/*
 * The interface table: 26 pointer-sized words. Words 0 to 2 are a header
 * that no one reads (4, 0 and the size of the whole table in bytes, that is
 * 26 times the pointer size: 104 on a 32-bit host, 208 on a 64-bit host);
 * words 3 to 25 are the functions, in this order. Callers index it by these
 * names; the order never changes.
 */
typedef struct vidozeInterface {
  uintptr_t headerVersion; /* word 0: 4 */
  uintptr_t headerReserved; /* word 1: 0 */
  uintptr_t headerSize;    /* word 2: sizeof(vidozeInterface) */
  int (*vidozeInit)(void); /* word 3 */
  int (*vidozeUninit)(void);
  int (*spcmpObjectName)(int ntvType, char* command, char* response, int responseSize, int* status);
  int (*spcmpObjectIdGet)(int ntvType, int group, int object, int index, char* value, int valueSize,
                          int* status);
  int (*spcmpObjectIdSet)(int ntvType, int group, int object, int index, char* value, int* status);
  int (*zovaSetTimeOnKel)(int ntvType, unsigned seconds, int offset); /* word 8 */
  int (*zovaSetHostnameOnKel)(int ntvType, char* hostname);
  int (*zovaSetOsNameOnKel)(int ntvType, char* osName);
  int (*zovaSetOsTypeOnKel)(int ntvType, int osType);
  int (*zovaGetInBandIpAddress)(unsigned ntvType, char* address);
  int (*zovaGetOsTime)(unsigned* seconds, int* offset); /* word 13 */
  int (*zovaGetOsHostname)(char* name);
  int (*zovaGetOsName)(char* name);
  int (*zovaGetOsType)(int* type);
  int (*zovaGetFile)(int ntvType, char* localPath, char* remoteName);
  int (*zovaPutFile)(int ntvType, char* localPath, char* remoteName); /* word 18 */
  int (*zovaFwUpdate)(unsigned, char*, char*, char*);
  int (*zovaGetKelStatus)(void);
  int (*zovaSetTransportSessionInfo)(void* info);
  int (*zovaGetErrorMessage)(int code, char* text, unsigned textSize);
  int (*spcmpTcpGetSupportedTransport)(char* address, unsigned* sessionType); /* word 23 */
  int (*vidozeEnableTracelogDebugMessages)(int enable);
  int (*vidozeSetOutputEnable)(int enable); /* word 25 */
} vidozeInterface;

#define VIDOZE_INTERFACE_WORDS 26

/* Returns the table for VIDOZE_USER_SIGNATURE, NULL for any other value. */
VIDOZE_API const vidozeInterface* vidozeGetInterface(uint32_t userSignature);

/* Selects transport 0, 1 or 2 for the next vidozeInit; not in the table. */
VIDOZE_API int vidozeSetTransport(unsigned transportNumber);

/* The functions of the table, also callable by name. */
VIDOZE_API int vidozeInit(void);
VIDOZE_API int vidozeUninit(void);
VIDOZE_API int spcmpObjectName(int ntvType, char* command, char* response, int responseSize,
                               int* status);
VIDOZE_API int spcmpObjectIdGet(int ntvType, int group, int object, int index, char* value,
                                int valueSize, int* status);
VIDOZE_API int spcmpObjectIdSet(int ntvType, int group, int object, int index, char* value,
                                int* status);
VIDOZE_API int zovaSetTimeOnKel(int ntvType, unsigned seconds, int offset);
VIDOZE_API int zovaSetHostnameOnKel(int ntvType, char* hostname);
VIDOZE_API int zovaSetOsNameOnKel(int ntvType, char* osName);
VIDOZE_API int zovaSetOsTypeOnKel(int ntvType, int osType);
VIDOZE_API int zovaGetInBandIpAddress(unsigned ntvType, char* address);
VIDOZE_API int zovaGetOsTime(unsigned* seconds, int* offset);
VIDOZE_API int zovaGetOsHostname(char* name);
VIDOZE_API int zovaGetOsName(char* name);
VIDOZE_API int zovaGetOsType(int* type);
VIDOZE_API int zovaGetFile(int ntvType, char* localPath, char* remoteName);
VIDOZE_API int zovaPutFile(int ntvType, char* localPath, char* remoteName);
VIDOZE_API int zovaFwUpdate(unsigned unused1, char* unused2, char* unused3, char* unused4);
VIDOZE_API int zovaGetKelStatus(void);
VIDOZE_API int zovaSetTransportSessionInfo(void* info);
VIDOZE_API int zovaGetErrorMessage(int code, char* text, unsigned textSize);
VIDOZE_API int spcmpTcpGetSupportedTransport(char* address, unsigned* sessionType);
/* enable 0: off; 1: on, to standard output; 2: on, to standard error (for
 * programs whose standard output carries data). */
VIDOZE_API int vidozeEnableTracelogDebugMessages(int enable);
VIDOZE_API int vidozeSetOutputEnable(int enable);

/*
 * Certificates of the card's web server (transport 2). The library verifies
 * the card on every connect: the chain against the system's trust store
 * (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR apply) and the name against the
 * address, or a SHA-256 fingerprint pinned for the host in the known-cards
 * file (VIDOZE_KNOWN_CARDS, default /etc/vidoze/known_cards).
 */
typedef struct VIDOZE_CARD_CERTIFICATE {
  char subject[256];
  char notBefore[32];    /* "YYYY-MM-DD HH:MM:SS UTC" */
  char notAfter[32];
  char fingerprint[96];  /* SHA-256, "AB:CD:..." as `openssl x509 -fingerprint` prints it */
  int32_t chainTrusted;  /* signed by an authority of the trust store */
  int32_t nameMatches;   /* issued for the address connected to */
} VIDOZE_CARD_CERTIFICATE;

/* Connects to host:port (-1: 443) and reports the certificate it presents,
 * whether or not it would be trusted. 0, 0x22C (no SSL library), 0x208
 * (no connection), 0x21E (no TLS session or no certificate). */
VIDOZE_API int vidozeGetCardCertificate(const char* host, int port, VIDOZE_CARD_CERTIFICATE* cert);
/* Pins fingerprint for host (port -1: every port) in the known-cards file,
 * replacing an earlier pin of the same host and port. 0, 0x202 (not a
 * SHA-256 fingerprint), 0x21A (the file could not be written). */
VIDOZE_API int vidozeTrustCard(const char* host, int port, const char* fingerprint);
/* The known-cards file in use. */
VIDOZE_API const char* vidozeKnownCardsPath(void);

/* The card's name as the user wrote it (up to VIDOZE_HOST_NAME_MAX
 * characters: a name, an IPv4 or an IPv6 address), for the sessions the
 * calling thread starts after this call. Connects then go to the name, at
 * each address it resolves to in turn, and the record's szAddress only
 * shows what fits of it (the name, else one of its addresses). The name is
 * what the card's certificate is checked against, what pins in the
 * known-cards file are looked up by (a pin of the address connected to
 * matches too), and what log lines show. NULL or "" forgets it. 0, or 0x202
 * for a name that is too long. */
#define VIDOZE_HOST_NAME_MAX 253u
VIDOZE_API int vidozeSetHostName(const char* name);

/* 1 when the last file transfer of the calling thread (zovaGetFile,
 * zovaPutFile) ended with the card's own refusal, a TFTP error packet: its
 * error code and text (cut to textSize) are handed back. 0 otherwise. */
VIDOZE_API int vidozeGetCardFileError(int* code, char* text, unsigned textSize);

/* Why the calling thread's last connect to a card over HTTPS refused the
 * card's certificate (the call itself failed with 0x21E or 0x208).
 * pinned and presented are SHA-256 fingerprints as text, "AB:CD:...";
 * pinned is set for PIN_CHANGED only. */
#define VIDOZE_TLS_REFUSED_UNTRUSTED 1      /* not signed by a trusted authority */
#define VIDOZE_TLS_REFUSED_WRONG_NAME 2     /* issued for another name */
#define VIDOZE_TLS_REFUSED_EXPIRED 3
#define VIDOZE_TLS_REFUSED_NOT_YET_VALID 4
#define VIDOZE_TLS_REFUSED_PIN_CHANGED 5    /* differs from the pinned one */
typedef struct VIDOZE_TLS_REFUSAL {
  int32_t reason;
  char host[256];
  int32_t port;
  char pinned[96];
  char presented[96];
} VIDOZE_TLS_REFUSAL;
/* 1 if the calling thread's last connect refused the card's certificate
 * (filled), 0 otherwise. */
VIDOZE_API int vidozeGetTlsRefusal(VIDOZE_TLS_REFUSAL* out);

/* Text of a firmware result code; points into a table or a shared buffer. */
VIDOZE_API const char* GetFirmwareErrorString(CMD_SHELL_ERROR_TYPE code);

/* 1 when the host kernel reports the machine type x86_64. */
VIDOZE_API int zovaOsIs64Bit(void);

#ifdef __cplusplus
}
#endif

/* Layouts checked at compile time. */
#ifdef __cplusplus
#define VIDOZE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VIDOZE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
VIDOZE_STATIC_ASSERT(sizeof(ZOVA_TRANSPORT_INFO) == 552, "session record is 552 bytes");
VIDOZE_STATIC_ASSERT(offsetof(ZOVA_TRANSPORT_INFO, sessionType) == 4, "sessionType at 4");
VIDOZE_STATIC_ASSERT(offsetof(ZOVA_TRANSPORT_INFO, supportedType) == 8, "supportedType at 8");
VIDOZE_STATIC_ASSERT(offsetof(ZOVA_TRANSPORT_INFO, szAddress) == 12, "szAddress at 12");
VIDOZE_STATIC_ASSERT(offsetof(ZOVA_TRANSPORT_INFO, szUserName) == 34, "szUserName at 34");
VIDOZE_STATIC_ASSERT(offsetof(ZOVA_TRANSPORT_INFO, szPassword) == 290, "szPassword at 290");
VIDOZE_STATIC_ASSERT(offsetof(ZOVA_TRANSPORT_INFO, port) == 548, "port at 548");
VIDOZE_STATIC_ASSERT(sizeof(vidozeInterface) == VIDOZE_INTERFACE_WORDS * sizeof(void*),
                     "interface table is 26 pointer-sized words");
VIDOZE_STATIC_ASSERT(offsetof(vidozeInterface, vidozeInit) == 3 * sizeof(void*), "word 3");
VIDOZE_STATIC_ASSERT(offsetof(vidozeInterface, zovaSetTimeOnKel) == 8 * sizeof(void*), "word 8");
VIDOZE_STATIC_ASSERT(offsetof(vidozeInterface, zovaGetOsTime) == 13 * sizeof(void*), "word 13");
VIDOZE_STATIC_ASSERT(offsetof(vidozeInterface, zovaPutFile) == 18 * sizeof(void*), "word 18");
VIDOZE_STATIC_ASSERT(offsetof(vidozeInterface, spcmpTcpGetSupportedTransport) == 23 * sizeof(void*),
                     "word 23");
VIDOZE_STATIC_ASSERT(offsetof(vidozeInterface, vidozeSetOutputEnable) == 25 * sizeof(void*),
                     "word 25");
VIDOZE_STATIC_ASSERT(sizeof(VIDOZE_TLS_REFUSAL) == 456, "TLS refusal record is 456 bytes");
#undef VIDOZE_STATIC_ASSERT

#endif /* VIDOZE_H */
