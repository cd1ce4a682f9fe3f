// TLS client connection to the card's web server, over CSocket's TCP
// connection, with the minimal HTTP/1.1 request head the XML transport needs.
// Every TLS call goes through the run-time bound pSSL record.
#include "sslsocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>

#include "card_address.h"
#include "card_trust.h"
#include "tls_refusal.h"
#include "os_common_svc.h"
#include "vidoze.h"

namespace {

const unsigned kDefaultPort = 443;
const unsigned kHostMax = VIDOZE_HOST_NAME_MAX;
const unsigned kWorkAreaSize = 16384;
const unsigned kHeadEndRoom = 509;  // leaves room for Write's "\r\n" and the terminator
const int kReconnectTimeoutMs = 3000;
// A card that takes the TCP connection and then never answers the
// ClientHello must not hold the caller: the handshake gets the connect's
// time-out, and never more than this.
const int kHandshakeMaxMs = 10000;

// SSL_get_error results.
const int kSslErrorNone = 0;
const int kSslErrorSsl = 1;
const int kSslErrorWantRead = 2;
const int kSslErrorWantWrite = 3;
const int kSslErrorSyscall = 5;
const int kSslErrorZeroReturn = 6;
// OpenSSL 3 reports a peer that vanished without a close-notify as a
// protocol error with this reason instead of a system-call error.
const unsigned long kReasonUnexpectedEof = 294;

long long NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// A connection that the card (or the path to it) dropped: the call failed in
// the system with nothing queued, or the stream ended without a close-notify.
bool IsDropped(int error, unsigned long queued) {
  return (error == kSslErrorSyscall && queued == 0) ||
         (error == kSslErrorSsl && (queued & 0xFFF) == kReasonUnexpectedEof);
}

// The TLS library writes with plain write(): to a card that has gone away
// that raises SIGPIPE, which would end a program that never asked for it.
// The signal is held back for the call and a pending one discarded, as a
// write with MSG_NOSIGNAL would.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigpending(&m_pendingBefore);
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_saved);
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&m_pendingBefore, SIGPIPE)) {
      struct timespec zero = {0, 0};
      sigtimedwait(&m_pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
  }

 private:
  sigset_t m_pipe;
  sigset_t m_saved;
  sigset_t m_pendingBefore;
};

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

// Runs SSL_connect on a non-blocking socket, sleeping in poll between its
// steps, until the session is up or deadlineMs has passed.
bool HandshakeUntil(void* ssl, int fd, long long deadlineMs) {
  if (!SetNonBlocking(fd, true)) return false;
  bool up = false;
  for (;;) {
    int rc = pSSL->SSL_connect(ssl);
    if (rc > 0) {
      up = true;
      break;
    }
    int error = pSSL->SSL_get_error(ssl, rc);
    if (error != kSslErrorWantRead && error != kSslErrorWantWrite) break;
    long long left = deadlineMs - NowMs();
    if (left <= 0) break;
    struct pollfd p = {fd, (short)(error == kSslErrorWantRead ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, (int)left) < 0 && errno != EINTR) break;
  }
  return SetNonBlocking(fd, false) && up;
}

void* NewClientContext() {
  pSSL->SSL_library_init();
  void* ctx = pSSL->SSL_CTX_new(pSSL->SSLv23_method());
  // The system's trust store; OpenSSL itself honours SSL_CERT_FILE and
  // SSL_CERT_DIR here.
  if (ctx != nullptr && pSSLVerify != nullptr) {
    pSSLVerify->SSL_CTX_set_default_verify_paths(ctx);
  }
  return ctx;
}

// The one context of a process that keeps the library loaded, so the trust
// store is parsed once, not for every card. It may be shared because it
// holds nothing of any card: the name the certificate must match, the pins
// and VIDOZE_TLS_INSECURE are looked up anew after each handshake
// (card_trust.cpp), and a TLS session never outlives its SSL object, since
// a new context caches sessions for the server side only and this client
// never hands one to SSL_set_session. What it does hold is the trust store
// as it was at first use: one changed later counts from the next process.
std::mutex sharedContextLock;
void* sharedContext = nullptr;

void* SharedClientContext() {
  std::lock_guard<std::mutex> hold(sharedContextLock);
  if (sharedContext == nullptr) sharedContext = NewClientContext();
  return sharedContext;
}

bool IsSharedClientContext(void* ctx) {
  std::lock_guard<std::mutex> hold(sharedContextLock);
  return ctx == sharedContext;
}

}  // namespace

CSSLSocket::CSSLSocket()
    : m_pSsl(nullptr), m_pBio(nullptr), m_pCtx(nullptr), m_bInspectOnly(false) {
  m_port = kDefaultPort;
  m_szCertificateFile[0] = '\0';
  m_szRootCAFile[0] = '\0';
  m_szRequestHeader[0] = '\0';
  m_szHost[0] = '\0';
  m_szCardName[0] = '\0';
  memset(&m_peer, 0, sizeof(m_peer));
}

CSSLSocket::~CSSLSocket() { CSSLSocket::Close(); }

int CSSLSocket::Initialize() {
  if (pSSL == nullptr) {
    TRACE_ERROR(SSL, "SSL Library not loaded!\n");
    return VIDOZE_ERR_SOCKET_INIT;
  }
  void* ctx = SSLLibraryKeptLoaded() ? SharedClientContext() : NewClientContext();
  if (ctx == nullptr) {
    TRACE_ERROR(SSL, "Failed to create SSL context!\n");
    return VIDOZE_ERR_SOCKET_INIT;
  }
  m_pCtx = ctx;
  return 0;
}

// Releases the TLS session and the context (a shared one stays for the
// next connection); with notifyPeer a close-notify goes out first (never on
// a connection already known to be dead).
void CSSLSocket::Release(bool notifyPeer) {
  if (pSSL != nullptr) {
    if (m_pSsl != nullptr) {
      if (notifyPeer) {
        SigpipeGuard guard;
        pSSL->SSL_shutdown(m_pSsl);
      }
      pSSL->SSL_free(m_pSsl);
      m_pSsl = nullptr;
    }
    if (m_pCtx != nullptr) {
      if (!IsSharedClientContext(m_pCtx)) pSSL->SSL_CTX_free(m_pCtx);
      m_pCtx = nullptr;
    }
  }
  m_pBio = nullptr;  // went with the connection object
}

int CSSLSocket::Connect(char* host, unsigned port, int timeoutMs) {
  tlsClearRefusal();  // a refusal is told for the connect that made it only
  if (pSSL == nullptr) {
    TRACE_ERROR(SSL, "SSL Library not loaded!\n");
    return VIDOZE_ERR_SOCKET_CREATE;
  }
  // A session left from an earlier connection goes first, without a
  // close-notify (it is dead, or out of step with the card); the context stays.
  if (m_pSsl != nullptr) {
    pSSL->SSL_free(m_pSsl);
    m_pSsl = nullptr;
    m_pBio = nullptr;
  }
  if (m_pCtx == nullptr && Initialize() != 0) {
    TRACE_ERROR(SSL, "Failed to initialize SSL context!\n");
    return VIDOZE_ERR_SOCKET_CREATE;
  }
  int rc = CSocket::Connect(host, port, timeoutMs);
  if (rc != 0) {
    return rc;  // the base has closed us through the virtual Close
  }
  int handshakeMs = timeoutMs > 0 && timeoutMs < kHandshakeMaxMs ? timeoutMs : kHandshakeMaxMs;
  rc = Handshake(host, port, NowMs() + handshakeMs);
  if (rc != 0) {
    Release(false);
    CSocket::Close();
  }
  return rc;
}

void CSSLSocket::SetCardName(const char* name) {
  snprintf(m_szCardName, sizeof(m_szCardName), "%s", name != nullptr ? name : "");
}

int CSSLSocket::Handshake(const char* host, unsigned port, long long deadlineMs) {
  void* ssl = pSSL->SSL_new(m_pCtx);
  if (ssl == nullptr) {
    TRACE_ERROR(SSL, "Failed to create new SSL object\n");
    return VIDOZE_ERR_SOCKET_CREATE;
  }
  m_pSsl = ssl;  // from here Release frees it on every path
  void* bio = pSSL->BIO_new_socket(m_socket, 0);
  if (bio == nullptr) {
    TRACE_ERROR(SSL, "Failed to create new SSL BIO object\n");
    return VIDOZE_ERR_SOCKET_CREATE;
  }
  pSSL->SSL_set_bio(ssl, bio, bio);
  m_pBio = bio;
  SigpipeGuard guard;
  if (!HandshakeUntil(ssl, m_socket, deadlineMs)) {
    TRACE_ERROR(SSL, "Failed SSL connect operation\n");
    return VIDOZE_ERR_SOCKET_CREATE;
  }
  memset(&m_peer, 0, sizeof(m_peer));
  const char* name = m_szCardName[0] != '\0' ? m_szCardName : host;
  long verifyResult = 0;
  bool presented = CardCertificateRead(ssl, name, &m_peer, &verifyResult);
  if (!m_bInspectOnly &&
      !CardCertificateTrusted(presented ? &m_peer : nullptr, verifyResult, name,
                              PeerAddress().c_str(), port)) {
    return VIDOZE_ERR_SOCKET_CREATE;
  }
  m_port = port;
  if (strlen(host) <= kHostMax) {
    strcpy(m_szHost, host);
  }
  return 0;
}

int CSSLSocket::Reconnect() {
  char host[sizeof(m_szHost)];
  strcpy(host, m_szHost);
  return Connect(host, m_port, kReconnectTimeoutMs);
}

// 1 when the socket has data (or the TLS layer has some buffered) within
// timeoutMs, 0 otherwise.
int CSSLSocket::WaitReadable(int timeoutMs) {
  // Without SSL_pending a byte the TLS layer holds cannot be seen: the read
  // goes ahead and the receive time-out bounds it instead.
  if (pSSLPending == nullptr || pSSLPending(m_pSsl) > 0) {
    return 1;
  }
  struct pollfd p = {m_socket, POLLIN, 0};
  int rc = poll(&p, 1, timeoutMs > 0 ? timeoutMs : 0);
  return rc > 0 ? 1 : 0;
}

// One SSL_read of at most want bytes into *n; false when nothing came by
// deadlineMs. Bytes the TLS layer holds already are handed over without a
// system call: a head is read a byte at a time, and the wait, the time-out
// and the SIGPIPE guard around each byte were five calls a byte.
bool CSSLSocket::ReadSome(char* at, unsigned want, long long deadlineMs, int* n) {
  int held = pSSLPending != nullptr ? pSSLPending(m_pSsl) : 0;
  if (held > 0) {
    *n = pSSL->SSL_read(m_pSsl, at, held < (int)want ? held : (int)want);
    return true;
  }
  long long left = deadlineMs - NowMs();
  if (!WaitReadable(left > 0 ? (int)left : 0)) {
    return false;
  }
  // A record that carries no data (a session ticket, say) must not leave
  // SSL_read blocked past the deadline either.
  left = deadlineMs - NowMs();
  struct timeval tv = {(time_t)(left > 0 ? left / 1000 : 0),
                       (suseconds_t)(left > 0 ? left % 1000 * 1000 : 1000)};
  setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  SigpipeGuard guard;  // a read may write too (an alert, a key update)
  *n = pSSL->SSL_read(m_pSsl, at, (int)want);
  return true;
}

int CSSLSocket::Read(void* buffer, unsigned length, int timeoutMs) {
  memset(buffer, 0, length);
  if (pSSL == nullptr) {
    TRACE_ERROR(SSL, "SSL Library not loaded!\n");
    return 0;
  }
  if (m_pSsl == nullptr) {
    return 0;
  }
  long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  unsigned total = 0;
  while (total < length) {
    int n = 0;
    if (!ReadSome((char*)buffer + total, length - total, deadline, &n)) {
      return (int)total;  // nothing came in time
    }
    int error = pSSL->SSL_get_error(m_pSsl, n);
    if (error == kSslErrorNone) {
      total += (unsigned)n;
      continue;
    }
    if (error == kSslErrorZeroReturn) {
      return (int)total;
    }
    unsigned long queued = pSSL->ERR_get_error();
    if (error == kSslErrorWantRead && queued == 0) {
      continue;  // the receive time-out struck; the deadline decides
    }
    if (IsDropped(error, queued)) {
      Reconnect();  // the card dropped the connection; the next request gets a new one
    }
    return (int)total;
  }
  return (int)total;
}

int CSSLSocket::Write(void* buffer, unsigned length) {
  if (pSSL == nullptr) {
    TRACE_ERROR(SSL, "SSL Library not loaded!\n");
    return 0;
  }
  if (m_pSsl == nullptr) {
    TRACE_ERROR(SSL, "Invalid SSL object!\n");
    return 0;
  }
  char* work = (char*)calloc(kWorkAreaSize, 1);
  if (work == nullptr) {
    TRACE_ERROR(SSL, "Failed to allocate memory!\n");
    return 0;
  }
  unsigned headLength = 0;
  if (m_szRequestHeader[0] != '\0') {
    // The blank line that ends the head; kept until the next SetRequestInfo.
    size_t used = strlen(m_szRequestHeader);
    if (used + 2 < sizeof(m_szRequestHeader) &&
        (used < 4 || strcmp(m_szRequestHeader + used - 4, "\r\n\r\n") != 0)) {
      strcat(m_szRequestHeader, "\r\n");
    }
    headLength = (unsigned)strlen(m_szRequestHeader);
    memcpy(work, m_szRequestHeader, headLength);
  }
  unsigned total = headLength + length;
  int result = 0;
  if (total > kWorkAreaSize) {
    TRACE_ERROR(SSL, "buffer length too large (%d), MAX = %d bytes\n", (int)total,
                (int)kWorkAreaSize);
  } else {
    if (buffer != nullptr && length != 0) {
      memcpy(work + headLength, buffer, length);
    }
    int n = 0;
    {
      SigpipeGuard guard;
      n = pSSL->SSL_write(m_pSsl, work, (int)total);
    }
    int error = pSSL->SSL_get_error(m_pSsl, n);
    if (error == kSslErrorNone && n == (int)total) {
      result = (int)length;
    } else if (IsDropped(error, pSSL->ERR_get_error())) {
      Reconnect();  // this request is lost; the next one goes out anew
    }
  }
  free(work);
  return result;
}

int CSSLSocket::Close() {
  Release(true);
  return CSocket::Close();
}

int CSSLSocket::SetRequestInfo(const char* method, const char* path, const char* version) {
  if (method == nullptr || path == nullptr || version == nullptr) {
    return 0;
  }
  if (strlen(method) + strlen(path) + strlen(version) + 3 > sizeof(m_szRequestHeader)) {
    TRACE_ERROR(SSL, "HTTP Header start strings too long, %s %s %s\n", method, path, version);
    return 0;
  }
  // An IPv6 address goes in brackets; its zone means nothing to the card.
  std::string host = vidoze_private::FormatCardAddress(WithoutZone(m_szHost), (int)m_port);
  int n = snprintf(m_szRequestHeader, sizeof(m_szRequestHeader),
                   "%s %s %s\r\nUser-Agent: vidoze\r\nHost: %s\r\n", method, path, version,
                   host.c_str());
  // The two fixed lines must fit as well; a head that would be cut is refused.
  if (n < 0 || (unsigned)n > kHeadEndRoom) {
    TRACE_ERROR(SSL, "HTTP Header start strings too long, %s %s %s\n", method, path, version);
    m_szRequestHeader[0] = '\0';
    return 0;
  }
  return 1;
}

int CSSLSocket::AddRequestHeaders(char* headers) {
  if (headers == nullptr) {
    TRACE_ERROR(SSL, "Invalid parameters\n");
    return 0;
  }
  if (strlen(headers) + strlen(m_szRequestHeader) > kHeadEndRoom) {
    TRACE_ERROR(SSL, "Header string too long\n");
    return 0;
  }
  strcat(m_szRequestHeader, headers);
  return 1;
}

int CSSLSocket::ReadHttpHeaders(char* buffer, unsigned size, int timeoutMs) {
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  memset(buffer, 0, size);
  // One deadline for the whole head: a card that sends a byte now and then
  // must not keep the caller for as long as it likes.
  long long deadline = NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (unsigned stored = 0; stored < size - 1; ++stored) {
    long long left = deadline - NowMs();
    if (left <= 0 || Read(buffer + stored, 1, (int)left) != 1) {
      return 0;
    }
    if (stored >= 4 && memcmp(buffer + stored - 3, "\r\n\r\n", 4) == 0) {
      return 1;
    }
  }
  TRACE_ERROR(SSL, "Buffer overflow!\n");
  return 0;
}

namespace {

int StoreFileName(char* field, const char* path) {
  if (path == nullptr || strlen(path) > 255) {
    TRACE_ERROR(SSL, "Invalid filename\n");
    return 0;
  }
  strcpy(field, path);
  return 1;
}

}  // namespace

int CSSLSocket::SetCertificateFile(const char* path) {
  return StoreFileName(m_szCertificateFile, path);
}

int CSSLSocket::SetRootCAFile(const char* path) { return StoreFileName(m_szRootCAFile, path); }
