// FTP file transfer with the card's file server (see zova_os_ftp.h).
//
// A download arrives under a temporary name beside the caller's file and
// takes the caller's name only when the whole transfer worked: a refused or
// broken download never destroys or truncates an existing file, and never
// leaves a partial one under the caller's name. Any local write error of a
// download and any send error of an upload fails the transfer.
#include "zova_os_ftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "card_address.h"
#include "csocket.h"
#include "local_file.h"
#include "os_common_svc.h"
#include "vidoze.h"
#include "zova_ftp.h"
#include "zova_os.h"

namespace {

const int kFtpNtvType = 3;
const int kFtpGroup = 16;
const int kObjectUserId = 6;
const int kObjectPasswordType = 7;
const int kObjectPassword = 8;
const int kObjectAddress = 2;

const int kReplyReady = 220;
const int kReplyNeedPassword = 331;
const int kReplyLoggedIn = 230;
const int kReplyOpening = 150;
const int kReplyAlreadyOpen = 125;
const int kReplyTransferDone = 226;
const int kReplyClosing = 221;
const int kReplyClosed = 421;
const int kReplySyntax = 500;
const int kReplyNoneInTime = -1;
// ReadAccount's result for an object that fills its field; the transfer
// then fails with its own code.
const int kAccountTooLong = -2;

long long MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// What one reply may still take: time and bytes.
struct ReplyLimit {
  long long deadlineMs;
  int bytesLeft;
  bool exceeded;
};

ReplyLimit NewReplyLimit() {
  return ReplyLimit{MonotonicMs() + FTP_WAIT_SECONDS * 1000LL, FTP_REPLY_MAX_BYTES, false};
}

// One byte of the control connection within the limit, the wait asleep in
// poll: 1, or 0 when the connection ended, failed or the limit was reached.
int NextByte(int sock, char* c, ReplyLimit* limit) {
  for (;;) {
    long long left = limit->deadlineMs - MonotonicMs();
    if (left <= 0 || limit->bytesLeft <= 0) {
      limit->exceeded = true;
      return 0;
    }
    struct pollfd p = {sock, POLLIN, 0};
    int ready = poll(&p, 1, (int)left);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    ssize_t n = recv(sock, c, 1, MSG_DONTWAIT);
    if (n == 1) {
      --limit->bytesLeft;
      return 1;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return 0;
  }
}

// One line into line (size bytes) without its '\n': 1, or 0 when the
// connection ended, the limit was reached or the line did not fit (its rest
// is then dropped up to its end, within the same limit).
int ReadLine(int sock, char* line, int size, ReplyLimit* limit) {
  for (int i = 0; i < size; ++i) {
    line[i] = '\0';
    if (!NextByte(sock, &line[i], limit)) {
      line[i] = '\0';
      return 0;
    }
    if (line[i] == '\n') {
      line[i] = '\0';
      return 1;
    }
  }
  TRACE_ERROR(UNKNOWN, "sockReadln: buffer overflow\n\n");
  char c = '\0';
  while (NextByte(sock, &c, limit) && c != '\n') {
  }
  line[size - 1] = '\0';
  return 0;
}

// Bounds every receive and send on a socket of the transfer.
void BoundWaits(int sock) {
  struct timeval wait = {FTP_WAIT_SECONDS, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
}

void CloseSocket(int* sock) {
  if (*sock >= 0) {
    shutdown(*sock, SHUT_RDWR);
    close(*sock);
  }
  *sock = -1;
}

// Sends all of data; false on any failure.
bool SendAll(int sock, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = send(sock, data + done, length - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

bool SendCommand(int sock, const char* format, const char* argument) {
  // A line end inside a file name or account would smuggle a second
  // command onto the control connection.
  if (strpbrk(argument, "\r\n") != nullptr) return false;
  char command[600];
  int n = snprintf(command, sizeof(command), format, argument);
  // A name too long for one command line is refused, never cut.
  if (n < 0 || n >= (int)sizeof(command)) return false;
  return SendAll(sock, command, (size_t)n);
}

// Reads objects 6, 7, 8 and 2 of the card into the record: 0, or the
// failure (the transport's status, else the card's).
int ReadAccount(int ntvType, ftp_connection* c) {
  static const char lbl[] = "ftpPrep";
  const struct {
    int object;
    char* value;
    int size;
    const char* failure;
  } queries[] = {
      {kObjectUserId, c->szFtpUserId, (int)sizeof(c->szFtpUserId),
       "ERROR: [%15.15s] File: %s, Line %d - %s: get FTP userID failed, rc=%d\n\n"},
      {kObjectPasswordType, c->szFtpPassword, (int)sizeof(c->szFtpPassword),
       "ERROR: [%15.15s] File: %s, Line %d - %s: get FTP password type failed, rc=%d\n\n"},
      {kObjectPassword, c->szFtpPassword, (int)sizeof(c->szFtpPassword),
       "ERROR: [%15.15s] File: %s, Line %d - %s: get FTP password failed, rc=%d\n\n"},
      {kObjectAddress, c->szFtpAddress, (int)sizeof(c->szFtpAddress), nullptr},
  };
  for (const auto& q : queries) {
    // A failed query must not pass on the status of the one before it.
    int status = -1;
    memset(q.value, 0, (size_t)q.size);
    int rc = spcmpObjectIdGet(ntvType, kFtpGroup, q.object, 0, q.value, q.size, &status);
    int result = rc != 0 ? rc : status;
    // A value that fills its field has no end of its own: it would run into
    // the next field (a user ID sent with the password glued to it).
    if (result == 0 && memchr(q.value, '\0', (size_t)q.size) == nullptr) {
      memset(q.value, 0, (size_t)q.size);
      TRACE_ERROR(UNKNOWN, "%s: FTP account object 16/%d fills its field\n\n", lbl, q.object);
      return kAccountTooLong;
    }
    if (result == 0) continue;
    if (q.failure != nullptr) {
      tracelog.LogMessage(COMP_UNKNOWN, TRACE_LEVEL_ERROR, q.failure, COMPNAME_UNKNOWN, __FILE__,
                          __LINE__, lbl, result);
    } else {
      TRACE_ERROR(UNKNOWN, "%s: no configured IP address\n\n", lbl);
    }
    return result;
  }
  return 0;
}

// The server is the configured address with its last number raised by one.
int DeriveServerAddress(ftp_connection* c) {
  static const char lbl[] = "ftpPrep";
  c->szFtpAddress[sizeof(c->szFtpAddress) - 1] = '\0';
  if (c->szFtpAddress[0] == '\0') {
    TRACE_ERROR(UNKNOWN, "%s: no configured IP address\n\n", lbl);
    return -1;
  }
  if (!ftpServerAddress(c->szFtpAddress, sizeof(c->szFtpAddress))) {
    TRACE_ERROR(UNKNOWN, "%s: bad configured IP address (%s)\n\n", lbl, c->szFtpAddress);
    return -1;
  }
  return 0;
}

// The IPv4 rule: the last number 1 to 253, raised by one, written back.
bool NextIpv4(char* address, size_t size) {
  char* dot = strrchr(address, '.');
  if (dot == nullptr) return false;
  char* end = nullptr;
  long last = strtol(dot + 1, &end, 10);
  if (end == dot + 1 || last < 1 || last > 253) return false;
  size_t room = size - (size_t)(dot + 1 - address);
  int n = snprintf(dot + 1, room, "%d", (int)last + 1);
  return n > 0 && (size_t)n < room;
}

// The IPv6 rule: the last 16-bit group raised by one, without a carry into
// the group before; written back in the address's short form.
bool NextIpv6(char* address, size_t size) {
  struct in6_addr a;
  if (inet_pton(AF_INET6, address, &a) != 1) return false;
  unsigned last = ((unsigned)a.s6_addr[14] << 8 | a.s6_addr[15]) + 1;
  if (last > 0xFFFF) return false;
  a.s6_addr[14] = (unsigned char)(last >> 8);
  a.s6_addr[15] = (unsigned char)(last & 0xFF);
  return inet_ntop(AF_INET6, &a, address, (socklen_t)size) != nullptr;
}

int ExpectReply(int sock, int expected, const char* lbl) {
  int reply = sockGetReply(sock, nullptr, 0);
  if (reply != expected) {
    TRACE_ERROR(UNKNOWN, "%s: error -- expected %d, got %d\n\n", lbl, expected, reply);
    return 1;
  }
  return 0;
}

// The local address of the control connection (the one PORT or EPRT
// names) with port 0: the listener binds it, so no other interface offers it.
bool ControlLocal(int controlSock, struct sockaddr_storage* local, socklen_t* size) {
  *size = sizeof(*local);
  if (getsockname(controlSock, (struct sockaddr*)local, size) != 0) return false;
  if (local->ss_family == AF_INET) {
    ((struct sockaddr_in*)local)->sin_port = 0;
    return true;
  }
  if (local->ss_family == AF_INET6) {
    ((struct sockaddr_in6*)local)->sin6_port = 0;
    return true;
  }
  return false;
}

// True when a and b hold the same IP address (ports aside).
bool SameAddress(const struct sockaddr_storage& a, const struct sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return ((const struct sockaddr_in&)a).sin_addr.s_addr ==
           ((const struct sockaddr_in&)b).sin_addr.s_addr;
  }
  return a.ss_family == AF_INET6 &&
         memcmp(&((const struct sockaddr_in6&)a).sin6_addr,
                &((const struct sockaddr_in6&)b).sin6_addr, sizeof(struct in6_addr)) == 0;
}

// True when the connection on fd comes from the address at the other end of
// the control connection.
bool FromServer(int fd, int control) {
  struct sockaddr_storage from, server;
  socklen_t fromSize = sizeof(from), serverSize = sizeof(server);
  return getpeername(fd, (struct sockaddr*)&from, &fromSize) == 0 &&
         getpeername(control, (struct sockaddr*)&server, &serverSize) == 0 &&
         SameAddress(from, server);
}

// The command that offers the listener bound at `local`: PORT for IPv4 as
// it always was, EPRT for IPv6.
bool FormatDataOffer(char* command, unsigned size, const struct sockaddr_storage& local) {
  if (local.ss_family == AF_INET) {
    const struct sockaddr_in& v4 = (const struct sockaddr_in&)local;
    return ftpFormatPort(command, size, ntohl(v4.sin_addr.s_addr), ntohs(v4.sin_port));
  }
  const struct sockaddr_in6& v6 = (const struct sockaddr_in6&)local;
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text)) != nullptr &&
         ftpFormatEprt(command, size, text, ntohs(v6.sin6_port));
}

// Waits for the server's data connection and takes it. Anyone else who
// connects first (a local user, a third host) is shut out at once and the
// wait goes on to the same deadline: the file must not go to them, nor
// their data into it.
int AcceptData(ftp_connection* c) {
  static const char lbl[] = "AcceptData";
  long long deadline = MonotonicMs() + FTP_WAIT_SECONDS * 1000LL;
  for (;;) {
    long long left = deadline - MonotonicMs();
    if (left <= 0) return -1;
    struct pollfd p = {c->sockListen, POLLIN, 0};
    int ready = poll(&p, 1, (int)left);
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    int fd = accept4(c->sockListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (FromServer(fd, c->sockControl)) {
      int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
      }
      c->sockData = fd;
      break;
    }
    TRACE_ERROR(UNKNOWN, "%s: data connection from another host than the server, closed\n\n", lbl);
    struct linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
  }
  CloseSocket(&c->sockListen);
  BoundWaits(c->sockData);
  return 0;
}

// Login, data listener, the transfer command with its 150, the server's
// data connection: what a download and an upload both go through.
int OpenTransfer(ftp_connection* c, const char* format, const char* remoteName) {
  if (ftpLogin(c) != 0) return -1;
  // Files are bytes: a server left in its default ASCII type rewrites line
  // ends and so corrupts every binary file.
  if (!SendCommand(c->sockControl, "%s\r\n", "TYPE I") ||
      sockGetReply(c->sockControl, nullptr, 0) / 100 != 2) {
    return -1;
  }
  c->sockListen = ftpOpenDataConn(c);
  if (c->sockListen < 0) return -1;
  if (!SendCommand(c->sockControl, format, remoteName)) return -1;
  // 125 is the same go-ahead from a server that connected to the listener
  // as soon as it saw PORT (as pyftpdlib and others do).
  int reply = sockGetReply(c->sockControl, nullptr, 0);
  if (reply != kReplyOpening && reply != kReplyAlreadyOpen) return -1;
  return AcceptData(c);
}

// Receives the file into fdFile until the server ends the data connection.
int ReceiveData(ftp_connection* c) {
  static const char lbl[] = "zovaOsTcpGetFile";
  char block[FTP_BLOCK_SIZE];
  for (;;) {
    ssize_t n = recv(c->sockData, block, sizeof(block), 0);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      TRACE_ERROR(UNKNOWN, "%s: recv() error, errno=%d\n\n", lbl, errno);
      return -1;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(c->fdFile, block + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        TRACE_ERROR(UNKNOWN, "%s: write() error, errno=%d\n\n", lbl, errno);
        return -1;
      }
      done += w;
    }
  }
}

// Sends fdFile on the data connection until the file ends.
int SendData(ftp_connection* c) {
  static const char lbl[] = "zovaOsTcpPutFile";
  char block[FTP_BLOCK_SIZE];
  for (;;) {
    ssize_t n = read(c->fdFile, block, sizeof(block));
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      TRACE_ERROR(UNKNOWN, "%s: read() error, errno=%d\n\n", lbl, errno);
      return -1;
    }
    if (!SendAll(c->sockData, block, (size_t)n)) {
      TRACE_ERROR(UNKNOWN, "%s: send() error, errno=%d\n\n", lbl, errno);
      return -1;
    }
  }
}

// The data phase's end: the data connection goes, the file is closed, and
// the server's verdict must be 226.
int FinishTransfer(ftp_connection* c, const char* lbl) {
  CloseSocket(&c->sockData);
  int closed = close(c->fdFile);
  c->fdFile = -1;
  if (closed != 0) {
    TRACE_ERROR(UNKNOWN, "%s: write() error, errno=%d\n\n", lbl, errno);
    return -1;
  }
  int reply = sockGetReply(c->sockControl, nullptr, 0);
  if (reply != kReplyTransferDone) {
    TRACE_ERROR(UNKNOWN, "%s: sockGetReply() error=%d\n\n", lbl, reply);
    return -1;
  }
  ftpLogoff(c);
  return 0;
}

int Download(ftp_connection* c, ZovaLocalTarget* target, char* remoteName) {
  c->fdFile = dup(target->fd);
  if (c->fdFile < 0) return -1;
  if (OpenTransfer(c, "RETR %s\r\n", remoteName) != 0) return -1;
  if (ReceiveData(c) != 0) return -1;
  return FinishTransfer(c, "zovaOsTcpGetFile");
}

int Upload(ftp_connection* c, char* remoteName) {
  if (OpenTransfer(c, "STOR %s\r\n", remoteName) != 0) return -1;
  struct linger linger = {1, FTP_DATA_LINGER_SECONDS};
  setsockopt(c->sockData, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
  if (SendData(c) != 0) return -1;
  return FinishTransfer(c, "zovaOsTcpPutFile");
}

}  // namespace

void ftpClearRecord(ftp_connection* connection) {
  memset(connection, 0, sizeof(*connection));
  connection->fdFile = connection->sockControl = connection->sockListen = -1;
  connection->sockData = -1;
}

bool ftpServerAddress(char* address, size_t size) {
  return strchr(address, ':') != nullptr ? NextIpv6(address, size) : NextIpv4(address, size);
}

bool ftpFormatEprt(char* out, unsigned size, const char* address, uint16_t port) {
  int n = snprintf(out, size, "EPRT |2|%s|%u|\r\n", address, (unsigned)port);
  return n > 0 && (unsigned)n < size;
}

bool ftpFormatPort(char* out, unsigned size, uint32_t address, uint16_t port) {
  int n = snprintf(out, size, "PORT %u,%u,%u,%u,%u,%u\r\n", (address >> 24) & 0xFF,
                   (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
                   (unsigned)(port >> 8), (unsigned)(port & 0xFF));
  return n > 0 && (unsigned)n < size;
}

extern "C" {

int sockReadln(int sock, char* line, int size) {
  ReplyLimit limit = NewReplyLimit();
  return ReadLine(sock, line, size, &limit);
}

int sockGetReply(int sock, char* lastLine, int size) {
  if (size == 0) size = FTP_LINE_SIZE;
  char* line = (char*)malloc((size_t)size);
  if (line == nullptr) {
    TRACE_ERROR(UNKNOWN, "Unable to allocate memory\n");
    return -1;
  }
  // One deadline and one length cap for the whole reply, continuation lines
  // and all: a server that never ends its reply gets nowhere.
  ReplyLimit limit = NewReplyLimit();
  int reply = 0;
  while (reply == 0) {
    if (!ReadLine(sock, line, size, &limit)) {
      line[0] = '\0';
      reply = limit.exceeded ? kReplyNoneInTime : kReplyClosed;
      break;
    }
    char* end = nullptr;
    long code = strtol(line, &end, 10);
    if (end == line) {
      reply = kReplySyntax;
      break;
    }
    // Only a line that reaches a fourth character can open a multi-line
    // reply: past a shorter line's end the area holds whatever it held.
    if (strlen(line) < 4 || line[3] != '-') {
      reply = (int)code;
      continue;
    }
    // A multi-line reply ends with the line "<code> ".
    for (;;) {
      if (!ReadLine(sock, line, size, &limit)) {
        line[0] = '\0';
        reply = limit.exceeded ? kReplyNoneInTime : kReplyClosed;
        break;
      }
      if (strtol(line, &end, 10) == code && end == line + 3 && line[3] == ' ') {
        reply = (int)code;
        break;
      }
    }
  }
  if (reply == kReplyNoneInTime) {
    TRACE_ERROR(UNKNOWN, "sockGetReply: no whole reply within %d s and %d bytes\n\n",
                FTP_WAIT_SECONDS, FTP_REPLY_MAX_BYTES);
  }
  if (lastLine != nullptr) {
    strncpy(lastLine, line, (size_t)size - 1);
    lastLine[size - 1] = '\0';
  }
  free(line);
  return reply;
}

int ftpPrep(int ntvType, char* localPath, ftp_connection* connection) {
  static const char lbl[] = "ftpPrep";
  if ((ntvType & 0xFF) != kFtpNtvType || connection == nullptr) {
    TRACE_ERROR(UNKNOWN, "%s: NTVtype=%d is not supported\n\n", lbl, ntvType & 0xF);
    return -1;
  }
  ftpClearRecord(connection);
  if (localPath != nullptr) {
    if (zovaOsCheckLocalSource(localPath) == 0) {
      connection->fdFile = open(localPath, O_RDONLY | O_CLOEXEC);
    }
    if (connection->fdFile < 0) {
      TRACE_ERROR(UNKNOWN, "%s: bad input file\n\n", lbl);
      return -1;
    }
  }
  int rc = ReadAccount(ntvType, connection);
  if (rc != 0) return rc;
  return DeriveServerAddress(connection);
}

int ftpLogin(ftp_connection* connection) {
  static const char lbl[] = "ftpLogin";
  if (!vidoze_private::IsIpAddress(connection->szFtpAddress)) return 1;
  // The shared connect of the library's sockets, with its bounded wait.
  CSocket control;
  if (control.Connect(connection->szFtpAddress, FTP_PORT, FTP_CONNECT_TIMEOUT_MS) != 0) {
    return control.LastError() != 0 ? control.LastError() : -1;
  }
  connection->sockControl = control.Detach();
  BoundWaits(connection->sockControl);
  int sock = connection->sockControl;
  if (ExpectReply(sock, kReplyReady, lbl) != 0) return 1;
  if (!SendCommand(sock, "USER %s\r\n", connection->szFtpUserId)) {
    TRACE_ERROR(UNKNOWN, "%s: send(USER) failed\n\n", lbl);
    return 1;
  }
  // A server that lets the user in without a password is not the card's.
  if (ExpectReply(sock, kReplyNeedPassword, lbl) != 0) return 1;
  if (!SendCommand(sock, "PASS %s\r\n", connection->szFtpPassword)) {
    TRACE_ERROR(UNKNOWN, "%s: send(PASS) failed\n\n", lbl);
    return 1;
  }
  return ExpectReply(sock, kReplyLoggedIn, lbl);
}

int ftpOpenDataConn(ftp_connection* connection) {
  static const char lbl[] = "ftpOpenDataConn";
  struct sockaddr_storage local;
  socklen_t localSize = sizeof(local);
  if (!ControlLocal(connection->sockControl, &local, &localSize)) {
    TRACE_ERROR(UNKNOWN, "%s: getsockname() error, errno=%d\n\n", lbl, errno);
    return -1;
  }
  int sock = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    TRACE_ERROR(UNKNOWN, "%s: socket() returned %d, errno=%d\n\n", lbl, sock, errno);
    return -1;
  }
  char command[96];
  if (bind(sock, (struct sockaddr*)&local, localSize) != 0) {
    TRACE_ERROR(UNKNOWN, "%s: bind() error, errno=%d\n\n", lbl, errno);
  } else if (getsockname(sock, (struct sockaddr*)&local, &localSize) != 0 ||
             listen(sock, 1) != 0) {
    TRACE_ERROR(UNKNOWN, "%s: listen() error, errno=%d\n\n", lbl, errno);
  } else if (!FormatDataOffer(command, sizeof(command), local) ||
             !SendAll(connection->sockControl, command, strlen(command))) {
    TRACE_ERROR(UNKNOWN, "%s: send() returned errno = %d\n\n", lbl, errno);
  } else {
    int reply = sockGetReply(connection->sockControl, nullptr, 0);
    if (reply / 100 == 2) return sock;
    TRACE_ERROR(UNKNOWN, "%s: sockGetReply() returned value = %d\n\n", lbl, reply);
  }
  CloseSocket(&sock);
  return -1;
}

int ftpLogoff(ftp_connection* connection) {
  static const char lbl[] = "ftpLogoff";
  if (!SendAll(connection->sockControl, "QUIT\r\n", 6)) {
    TRACE_ERROR(UNKNOWN, "%s: send() error\n\n", lbl);
    return 1;
  }
  return ExpectReply(connection->sockControl, kReplyClosing, lbl);
}

int ftpCleanup(ftp_connection* connection) {
  static const char lbl[] = "ftpCleanup";
  int error = errno;
  if (connection != nullptr) {
    CloseSocket(&connection->sockControl);
    CloseSocket(&connection->sockListen);
    CloseSocket(&connection->sockData);
    if (connection->fdFile >= 0) close(connection->fdFile);
    connection->fdFile = -1;
  }
  if (error != 0) TRACE_ERROR(UNKNOWN, "%s: errno=%d\n\n", lbl, error);
  return 1;
}

int zovaOsTcpGetFile(int ntvType, char* address, char* user, char* password, char* localPath,
                     char* remoteName) {
  (void)address;  // the card's own FTP account and server are used
  (void)user;
  (void)password;
  if (localPath == nullptr || remoteName == nullptr) return VIDOZE_ERR_FTP_GET;
  ftp_connection connection;
  ftpClearRecord(&connection);
  // The local name is checked before the card is asked for its FTP account.
  ZovaLocalTarget target;
  target.newFileMode = 0600;
  if (zovaOsOpenLocalTarget(localPath, &target) != 0) return VIDOZE_ERR_FILE_OPEN;
  int rc = ftpPrep(ntvType, nullptr, &connection);
  if (rc == 0) rc = Download(&connection, &target, remoteName);
  ftpCleanup(&connection);
  if (rc != 0) {
    zovaOsAbandonLocalTarget(&target);
    return VIDOZE_ERR_FTP_GET;
  }
  return zovaOsCommitLocalTarget(&target);
}

int zovaOsTcpPutFile(int ntvType, char* address, char* user, char* password, char* localPath,
                     char* remoteName) {
  (void)address;  // the card's own FTP account and server are used
  (void)user;
  (void)password;
  // Without a file there is nothing to send: storing an empty one over the
  // card's file is not what was asked. Refused before the card is asked.
  if (localPath == nullptr) return VIDOZE_ERR_INVALID_PARAMETER;
  if (remoteName == nullptr) return VIDOZE_ERR_FTP_PUT;
  ftp_connection connection;
  ftpClearRecord(&connection);
  int rc = ftpPrep(ntvType, localPath, &connection);
  if (rc == 0) rc = Upload(&connection, remoteName);
  ftpCleanup(&connection);
  return rc == 0 ? 0 : VIDOZE_ERR_FTP_PUT;
}

}  // extern "C"
