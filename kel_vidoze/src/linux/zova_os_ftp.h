// FTP file transfer of the SPCMP-over-TCP transport (zovaOsTcpGetFile and
// zovaOsTcpPutFile in zova_os.h): the steps of one transfer, declared here
// so tests can drive each of them.
//
// The FTP server is the card's file server: its account (group 16 objects 6
// and 8) and address (object 2, last number plus one) come from the card's
// configuration, read through the library's object interface. Port 21,
// active mode: the server connects to a listener of ours.
//
// Every wait on the server is bounded by FTP_WAIT_SECONDS: the connect, each
// control reply, the server's connect to our listener and each block of the
// data connection. A server that stops answering fails the transfer instead
// of holding the caller for ever.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define FTP_PORT 21
#define FTP_CONNECT_TIMEOUT_MS 10000
#define FTP_WAIT_SECONDS 30
#define FTP_LINE_SIZE 4096
#define FTP_REPLY_MAX_BYTES 65536  // all lines of one reply together
#define FTP_BLOCK_SIZE 4096
#define FTP_DATA_LINGER_SECONDS 120

// The record of one transfer. Descriptors are -1 while unset.
struct ftp_connection {
  // The server's address as text: room for an IPv6 address with a zone.
  char szFtpAddress[64];
  char szFtpUserId[256];
  char szFtpPassword[256];
  int fdFile;
  int sockControl;
  int sockListen;
  int sockData;
};

extern "C" {

// One reply line into line (size bytes), without its '\n' (a '\r' stays).
// 1 when a line was read, 0 when the connection ended or the line did not fit.
// Waits FTP_WAIT_SECONDS at most.
int sockReadln(int sock, char* line, int size);
// One complete reply, multi-line ones included: its code; 500 for a line
// that does not start with a number, 421 when the connection ended, -1 when
// no memory or when the reply did not end within FTP_WAIT_SECONDS and
// FTP_REPLY_MAX_BYTES. The last line read goes to lastLine (size bytes) when
// given.
int sockGetReply(int sock, char* lastLine, int size);
// Reads the FTP account and server address from the card and opens
// localPath (when given) for reading. 0, or a failure value.
int ftpPrep(int ntvType, char* localPath, ftp_connection* connection);
// Connects the control connection and logs in: 0, or a failure value.
int ftpLogin(ftp_connection* connection);
// Opens the data listener and announces it with PORT (EPRT over IPv6): its
// descriptor, or -1.
int ftpOpenDataConn(ftp_connection* connection);
// QUIT: 0 on the 221 reply, else 1.
int ftpLogoff(ftp_connection* connection);
// Closes every descriptor of the record. Always 1.
int ftpCleanup(ftp_connection* connection);

}  // extern "C"

// Zeroes the record with every descriptor unset.
void ftpClearRecord(ftp_connection* connection);

// "PORT h1,h2,h3,h4,p1,p2\r\n" for an IPv4 address and port in host byte
// order; false when it does not fit size.
bool ftpFormatPort(char* out, unsigned size, uint32_t address, uint16_t port);

// "EPRT |2|address|port|\r\n" (RFC 2428) for an IPv6 address text; false
// when it does not fit size.
bool ftpFormatEprt(char* out, unsigned size, const char* address, uint16_t port);

// The file server's address from the card's configured one, in place: the
// next address up (the last IPv4 byte, or the last 16-bit IPv6 group, plus
// one). false for a text that is no address or whose last part cannot grow.
bool ftpServerAddress(char* address, size_t size);
