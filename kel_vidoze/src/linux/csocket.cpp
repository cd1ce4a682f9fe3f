// TCP client connection of the library (see csocket.h).
#include "csocket.h"

#include "card_address.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

const int kMaxWritePauses = 11;  // so at most 12 writes
const unsigned kWritePauseSeconds = 1;

long long MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Waits for `events` on fd until deadlineMs. 1 ready, 0 time-out, -1 error
// (errno set). A signal does not shorten or lengthen the wait.
int WaitUntil(int fd, short events, long long deadlineMs) {
  for (;;) {
    long long left = deadlineMs - MonotonicMs();
    struct pollfd p = {fd, events, 0};
    int rc = poll(&p, 1, left > 0 ? (int)left : 0);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

// Completes a non-blocking connect started on fd: 0, or an errno value.
int FinishConnect(int fd, int waitMs) {
  int rc = WaitUntil(fd, POLLOUT, MonotonicMs() + waitMs);
  if (rc == 0) return ETIMEDOUT;
  if (rc < 0) return errno;
  int pending = 0;
  socklen_t size = sizeof(pending);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return errno;
  return pending;
}

}  // namespace

CSocket::CSocket() : m_socket(-1), m_port(CSOCKET_DEFAULT_PORT), m_lastError(0) {}

CSocket::~CSocket() { CSocket::Close(); }

int CSocket::ConnectWaitMs(int timeoutMs) {
  if (timeoutMs > 1000) return timeoutMs / 1000 * 1000;
  return timeoutMs > 0 ? timeoutMs : 0;
}

int CSocket::Connect(char* host, unsigned port, int timeoutMs) {
  CSocket::Close();  // a reconnect must not leak the old descriptor
  m_port = port;
  m_peerAddress.clear();
  std::vector<CardEndpoint> endpoints;
  if (!ResolveCard(host, port, &endpoints)) {
    m_lastError = EHOSTUNREACH;
    Close();
    return CSOCKET_FAILED;
  }
  // Each address in the resolver's order gets the whole connect wait: one
  // that does not answer must not eat the time of the next.
  for (const CardEndpoint& endpoint : endpoints) {
    m_lastError = ConnectTo(endpoint, ConnectWaitMs(timeoutMs));
    if (m_lastError == 0) {
      m_peerAddress = EndpointText((const struct sockaddr*)&endpoint.address);
      return 0;
    }
    CSocket::Close();
  }
  Close();
  return CSOCKET_FAILED;
}

int CSocket::ConnectTo(const CardEndpoint& endpoint, int waitMs) {
  // Made non-blocking, so the connect can be bounded; blocking again once
  // it is made, with one call (a fleet of cards pays for every call here).
  m_socket = socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    IPPROTO_TCP);
  if (m_socket < 0) {
    m_socket = -1;
    return errno;
  }
  int error = 0;
  if (connect(m_socket, (const struct sockaddr*)&endpoint.address, endpoint.size) != 0) {
    // Only "under way" goes on to the wait; a connect refused at once has
    // already told its reason and SO_ERROR would no longer hold it.
    error = errno == EINPROGRESS ? FinishConnect(m_socket, waitMs) : errno;
  }
  int nonBlocking = 0;
  if (error == 0 && ioctl(m_socket, FIONBIO, &nonBlocking) != 0) error = errno;
  return error;
}

int CSocket::Read(void* buffer, unsigned length, int timeoutMs) {
  if (length == 0) return 0;
  if (m_socket < 0 || buffer == nullptr) {
    m_lastError = EBADF;
    return CSOCKET_FAILED;
  }
  long long deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    int ready = WaitUntil(m_socket, POLLIN, deadline);
    if (ready == 0) {
      m_lastError = ETIMEDOUT;
      return CSOCKET_TIMEOUT;
    }
    if (ready < 0) {
      m_lastError = errno;
      return CSOCKET_FAILED;
    }
    ssize_t n = recv(m_socket, buffer, length, 0);
    if (n > 0) return (int)n;
    if (n == 0) {
      // The peer has ended the stream: no byte can come any more, so
      // waiting out the time-out would only delay the same answer.
      m_lastError = ECONNRESET;
      return CSOCKET_TIMEOUT;
    }
    if (errno != EINTR && errno != EAGAIN) {
      m_lastError = errno;
      return CSOCKET_FAILED;
    }
  }
}

int CSocket::ReadFull(void* buffer, unsigned length, int timeoutMs) {
  long long deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
  unsigned total = 0;
  while (total < length) {
    long long left = deadline - MonotonicMs();
    int n = Read((char*)buffer + total, length - total, left > 0 ? (int)left : 0);
    if (n <= 0) return total > 0 ? (int)total : n;
    total += (unsigned)n;
  }
  return (int)total;
}

int CSocket::Write(void* buffer, unsigned length) {
  if (m_socket < 0 || (buffer == nullptr && length != 0)) {
    m_lastError = EBADF;
    return CSOCKET_FAILED;
  }
  const char* data = (const char*)buffer;
  unsigned total = 0;
  int tries = 0;
  while (total < length) {
    ssize_t n = send(m_socket, data + total, length - total, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      m_lastError = errno;
      return CSOCKET_FAILED;
    }
    total += (unsigned)n;
    if (total == length) break;
    if (tries == kMaxWritePauses) {
      m_lastError = ETIMEDOUT;
      return CSOCKET_TIMEOUT;
    }
    ++tries;
    sleep(kWritePauseSeconds);
  }
  return (int)total;
}

int CSocket::Close() {
  if (m_socket != -1) {
    close(m_socket);
    m_socket = -1;
  }
  return 0;
}

int CSocket::Detach() {
  int fd = m_socket;
  m_socket = -1;
  return fd;
}

int CSocket::IsConnected() { return m_socket != -1 ? 1 : 0; }
