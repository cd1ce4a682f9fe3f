// One end of a local stream connection: a Unix-domain socket in the
// service's socket directory, with timed reads and complete writes.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "os_common_svc.h"

OSCommonPipe::OSCommonPipe(int fd) : m_fd(fd), m_pUserContext(NULL), m_refs(1), m_partialSince(0), m_bHangupSeen(0), m_bHangupPending(0), m_bRemoved(0) {
  memset(m_szName, 0, sizeof(m_szName));
}

OSCommonPipe::~OSCommonPipe() { OSCommonPipe::Close(); }

void OSCommonPipe::AddRef() { m_refs.fetch_add(1); }

void OSCommonPipe::Release() {
  if (m_refs.fetch_sub(1) == 1) delete this;
}

// Only ends the connection: the descriptor stays open (and its number taken)
// until the endpoint is destroyed, so a thread still holding the endpoint can
// never read or write a number that meanwhile belongs to someone else.
void OSCommonPipe::Shutdown() {
  int fd = m_fd;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

int OSCommonPipe::Create(char* name) {
  if (name == NULL || strlen(name) >= 64) {
    Close();
    return OSC_INVALID;
  }
  Close();  // a second Create must not leak the first connection

  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/.%s", OSC_PIPE_DIR, name);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    OSCommonKeepError("socket", errno, OSC_FAILED);
    TRACE_ERROR(OS_COMMON, "%s: Unable to create socket\n", "OSCommonPipe::Create");
    OSCommonTraceLastError(COMP_OS_COMMON);
    return OSC_FAILED;
  }
  m_fd = fd;
  socklen_t length = (socklen_t)(sizeof(addr.sun_family) + strlen(addr.sun_path));
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), length) != 0) {
    m_serverAbsent = errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM;
    OSCommonKeepError("connect", errno, OSC_FAILED);
    TRACE_ERROR(OS_COMMON, "Failed to connect to server\n");
    OSCommonTraceLastError(COMP_OS_COMMON);
    Close();
    return OSC_FAILED;
  }
  return OSC_OK;
}

int OSCommonPipe::Close() {
  int fd = m_fd.exchange(-1);
  if (fd >= 0) close(fd);
  return OSC_FAILED;  // callers ignore it; kept as the interface defines it
}

// Waits up to ms for the descriptor to be readable: >0 readable (data, end of
// stream or an error to collect), 0 not yet, -1 the wait failed.
static int WaitReadable(int fd, unsigned ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  return poll(&p, 1, ms > (unsigned)INT_MAX ? INT_MAX : (int)ms);
}

int OSCommonPipe::Read(char* pBuff, unsigned length, unsigned timeout) {
  int fd = m_fd;
  if (fd < 0 || pBuff == NULL || length == 0) {
    TRACE_ERROR(OS_COMMON,
                "Invalid parameters passed into Read!, fd = %d, pBuff = 0x%08x, length = %d, timeout = %d\n",
                fd, (unsigned)(uintptr_t)pBuff, (int)length, (int)timeout);
    return OSC_INVALID;
  }
  uint32_t start = OSCommonGetTickCount();
  unsigned received = 0;
  int emptyReads = 0;
  while (received < length) {
    uint32_t elapsed = OSCommonGetTickCount() - start;
    if (elapsed >= timeout) return OSC_TIMEOUT;
    // Waits for the time left rather than polling; the deadline above alone
    // decides when the read gives up.
    int ready = WaitReadable(fd, timeout - elapsed);
    if (ready < 0) return OSC_FAILED;
    if (ready == 0) continue;
    ssize_t n = read(fd, pBuff + received, length - received);
    if (n < 0) return OSC_FAILED;
    if (n == 0 && received > 0) {
      // The peer closed in the middle of a message: nothing more can come,
      // so the read ends in its time-out; wait it out instead of spinning.
      elapsed = OSCommonGetTickCount() - start;
      if (elapsed < timeout) {
        unsigned left = timeout - elapsed;
        OSCommonSleep(left > (unsigned)INT_MAX ? INT_MAX : (int)left);
      }
      return OSC_TIMEOUT;
    }
    received += (unsigned)n;
    // The peer closed before sending anything.
    if (received == 0 && ++emptyReads >= 11) return 0;
  }
  return (int)received;
}

// Both writes refuse the same arguments with the same line.
static bool WriteArgsValid(int fd, char* pBuff, unsigned length) {
  if (fd >= 0 && pBuff != NULL && length != 0) return true;
  TRACE_ERROR(OS_COMMON, "Invalid parameters passed into Write!, fd = %d, pBuff = 0x%08x, length = %d\n",
              fd, (unsigned)(uintptr_t)pBuff, (int)length);
  return false;
}

int OSCommonPipe::Write(char* pBuff, unsigned length) {
  int fd = m_fd;
  if (!WriteArgsValid(fd, pBuff, length)) return OSC_INVALID;
  unsigned written = 0;
  while (written < length) {
    // MSG_NOSIGNAL: a peer that has gone fails the write with -1 instead of
    // killing a client program that does not ignore SIGPIPE.
    ssize_t n = send(fd, pBuff + written, length - written, MSG_NOSIGNAL);
    if (n < 0) return OSC_FAILED;
    written += (unsigned)n;
  }
  return (int)length;
}

int OSCommonPipe::ReadAvailable(char* pBuff, unsigned length) {
  int fd = m_fd;
  if (fd < 0 || pBuff == NULL || length == 0) return OSC_INVALID;
  for (;;) {
    ssize_t n = recv(fd, pBuff, length, MSG_DONTWAIT);
    if (n >= 0) return (int)n;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? OSC_TIMEOUT : OSC_FAILED;
  }
}

int OSCommonPipe::Peek(char* pBuff, unsigned length) {
  int fd = m_fd;
  if (fd < 0 || pBuff == NULL || length == 0) return 0;
  ssize_t n = recv(fd, pBuff, length, MSG_DONTWAIT | MSG_PEEK);
  return n > 0 ? (int)n : 0;
}

int OSCommonPipe::HasHungUp() {
  int fd = m_fd;
  if (fd < 0) return 2;
  struct pollfd p;
  p.fd = fd;
  p.events = POLLRDHUP;
  p.revents = 0;
  if (poll(&p, 1, 0) <= 0) return 0;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return 2;
  return (p.revents & POLLRDHUP) ? 1 : 0;
}

int OSCommonPipe::WriteWithin(char* pBuff, unsigned length, unsigned ms) {
  int fd = m_fd;
  if (!WriteArgsValid(fd, pBuff, length)) return OSC_INVALID;
  uint32_t start = OSCommonGetTickCount();
  unsigned written = 0;
  while (written < length) {
    ssize_t n = send(fd, pBuff + written, length - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += (unsigned)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return OSC_FAILED;
    uint32_t elapsed = OSCommonGetTickCount() - start;
    if (elapsed >= ms) return OSC_TIMEOUT;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    if (poll(&p, 1, (int)(ms - elapsed)) < 0 && errno != EINTR) return OSC_FAILED;
  }
  return (int)length;
}
