// The listening side of the local socket: the socket directory and file, a
// fixed table of accepted clients, and a round-robin search for a client with
// a request to read.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "os_common_svc.h"

// Event tags beside the slot numbers.
static const uint32_t kTagCancel = 0xFFFFFFFFu;
static const uint32_t kTagListener = 0xFFFFFFFEu;

static void EpollAdd(int epfd, int fd, uint32_t events, uint32_t tag) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = events;
  ev.data.u32 = tag;
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

static int EpollWait(int epfd, struct epoll_event* events, int count, int ms) {
  for (;;) {
    int n = epoll_wait(epfd, events, count, ms);
    // A timed wait hands EINTR to its caller, which knows the time left.
    if (n >= 0 || errno != EINTR || ms >= 0) return n;
  }
}

OSCommonServerPipe::OSCommonServerPipe()
    : OSCommonPipe(-1),
      m_maxClients(1),
      m_ppClients(NULL),
      m_openCount(0),
      clientindex(0),
      m_readEpoll(epoll_create1(EPOLL_CLOEXEC)),
      m_hangupEpoll(epoll_create1(EPOLL_CLOEXEC)),
      m_cancelFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (m_cancelFd >= 0) {
    EpollAdd(m_readEpoll, m_cancelFd, EPOLLIN, kTagCancel);
    EpollAdd(m_hangupEpoll, m_cancelFd, EPOLLIN, kTagCancel);
  }
}

OSCommonServerPipe::~OSCommonServerPipe() {
  Close();
  if (m_readEpoll >= 0) close(m_readEpoll);
  if (m_hangupEpoll >= 0) close(m_hangupEpoll);
  if (m_cancelFd >= 0) close(m_cancelFd);
}

void OSCommonServerPipe::CancelWaits() {
  uint64_t one = 1;
  ssize_t n = write(m_cancelFd, &one, sizeof one);
  (void)n;  // a full counter cancels as well
}

void OSCommonServerPipe::ResumeWaits() {
  uint64_t count;
  ssize_t n = read(m_cancelFd, &count, sizeof count);
  (void)n;  // nothing to read: nothing was cancelled
}

// Called with m_tableLock held, like Unwatch, so that the sets always match
// the table.
void OSCommonServerPipe::Watch(unsigned slot, OSCommonPipe* client) {
  EpollAdd(m_readEpoll, client->GetFD(), EPOLLIN, slot);
  EpollAdd(m_hangupEpoll, client->GetFD(), EPOLLRDHUP, slot);
}

void OSCommonServerPipe::Unwatch(OSCommonPipe* client) {
  epoll_ctl(m_readEpoll, EPOLL_CTL_DEL, client->GetFD(), NULL);
  epoll_ctl(m_hangupEpoll, EPOLL_CTL_DEL, client->GetFD(), NULL);
}

void OSCommonServerPipe::IgnoreHangup(OSCommonPipe* client) {
  if (client == NULL) return;
  OSCommonLock guard(m_tableLock);
  client->SetHangupSeen();
  client->SetHangupPending(0);
  if (!client->IsRemoved()) epoll_ctl(m_hangupEpoll, EPOLL_CTL_DEL, client->GetFD(), NULL);
}

// Takes the whole table out under the lock; the caller drops the clients.
OSCommonPipe** OSCommonServerPipe::TakeTable(unsigned* count) {
  OSCommonLock guard(m_tableLock);
  OSCommonPipe** table = m_ppClients;
  *count = m_maxClients;
  for (unsigned i = 0; table != NULL && i < m_maxClients; ++i)
    if (table[i] != NULL) Unwatch(table[i]);
  m_ppClients = NULL;
  clientindex = 0;
  return table;
}

static void DropClients(OSCommonPipe** table, unsigned count) {
  if (table == NULL) return;
  for (unsigned i = 0; i < count; ++i) {
    if (table[i] == NULL) continue;
    table[i]->SetRemoved();
    table[i]->Shutdown();
    table[i]->Release();
  }
  free(table);
}

int OSCommonServerPipe::Create(char* name, unsigned maxClients) {
  ++m_openCount;  // a failed Create counts too: the following Close cleans up
  if (name == NULL || strlen(name) > 62 || maxClients == 0) {
    TRACE_ERROR(OS_COMMON, "%s: Invalid parameter passed in\n", "Create");
    return OSC_INVALID;
  }
  // Created again without a Close: let go of what the first Create made.
  int oldFd = m_fd.exchange(-1);
  if (oldFd >= 0) {
    epoll_ctl(m_hangupEpoll, EPOLL_CTL_DEL, oldFd, NULL);
    close(oldFd);
  }
  unsigned oldCount = 0;
  OSCommonPipe** oldTable = TakeTable(&oldCount);
  DropClients(oldTable, oldCount);

  // A directory another user can write to would let them put their own
  // socket in place of ours.
  if (OSCommonMakePrivateDir(OSC_PIPE_DIR, 0600) != OSC_OK) return OSC_FAILED;
  snprintf(m_szName, sizeof(m_szName), "%s/.%s", OSC_PIPE_DIR, name);
  unlink(m_szName);  // a socket left behind by an earlier run

  OSCommonPipe** table = static_cast<OSCommonPipe**>(calloc(maxClients, sizeof(OSCommonPipe*)));
  if (table == NULL) return OSCommonKeepError("calloc", ENOMEM, OSC_FAILED);
  {
    OSCommonLock guard(m_tableLock);
    m_maxClients = maxClients;
    m_ppClients = table;
    clientindex = 0;
  }
  {
    OSCommonLock guard(m_readyLock);
    m_events.assign(maxClients + 2, epoll_event());
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OSCommonKeepError("socket", errno, OSC_FAILED);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", m_szName);
  socklen_t length = (socklen_t)(sizeof(addr.sun_family) + strlen(addr.sun_path));
  int backlog = maxClients > (unsigned)INT_MAX ? INT_MAX : (int)maxClients;
  // The socket's mode would follow the umask; only the owner may connect.
  const char* failed = NULL;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), length) != 0)
    failed = "bind";
  else if (chmod(m_szName, 0600) != 0)
    failed = "chmod";
  else if (listen(fd, backlog) != 0)
    failed = "listen";
  if (failed != NULL) {
    OSCommonKeepError(failed, errno, OSC_FAILED);
    close(fd);
    return OSC_FAILED;
  }
  EpollAdd(m_hangupEpoll, fd, EPOLLIN, kTagListener);
  m_fd = fd;
  return OSC_OK;
}

int OSCommonServerPipe::Close() {
  if (m_openCount <= 0) {
    m_openCount = 0;
    return OSC_OK;
  }
  --m_openCount;
  int fd = m_fd.exchange(-1);
  if (fd >= 0) {
    epoll_ctl(m_hangupEpoll, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
  }
  unsigned count = 0;
  OSCommonPipe** table = TakeTable(&count);
  DropClients(table, count);
  unlink(m_szName);
  rmdir(OSC_PIPE_DIR);  // only succeeds when nothing else is left in it
  return OSC_OK;
}

OSCommonPipe* OSCommonServerPipe::WaitForConnection(int timeout) {
  if (m_fd < 0) return NULL;
  int wait = timeout > 0 ? timeout : 0;  // time-outs beyond INT_MAX ms do not occur
  uint32_t start = OSCommonGetTickCount();
  for (;;) {
    int events = WaitForListener(wait);
    if (events < 0 && errno == EINTR) {
      uint32_t elapsed = OSCommonGetTickCount() - start;
      wait = (timeout > 0 && elapsed < (uint32_t)timeout) ? timeout - (int)elapsed : 0;
      continue;
    }
    if (events <= 0 || (events & 1) == 0) return NULL;  // time-out, failure, or a hang-up
    break;
  }
  int fd = m_fd;
  if (fd < 0) return NULL;
  int clientFd = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
  if (clientFd < 0) {
    OSCommonKeepError("accept", errno, OSC_FAILED);
    TRACE_ERROR(OS_COMMON, "Failed on accept() for client\n");
    OSCommonTraceLastError(COMP_OS_COMMON);
    return NULL;
  }
  OSCommonPipe* client = new (std::nothrow) OSCommonPipe(clientFd);
  if (client == NULL) {
    close(clientFd);
    return NULL;
  }
  // The caller's reference is taken before the client enters the table, so
  // that another thread removing it at once cannot delete it under us.
  client->AddRef();
  if (AddClient(client) != OSC_OK) {
    client->Release();
    client->Release();  // the last one: closes the connection
    return NULL;
  }
  return client;
}

// Puts `to` in the first slot, counting from 0, that holds `from`.
// Called with m_tableLock held.
bool OSCommonServerPipe::ReplaceSlot(OSCommonPipe* from, OSCommonPipe* to, unsigned* slot) {
  for (unsigned i = 0; m_ppClients != NULL && i < m_maxClients; ++i) {
    if (m_ppClients[i] == from) {
      m_ppClients[i] = to;
      *slot = i;
      return true;
    }
  }
  return false;
}

int OSCommonServerPipe::AddClient(OSCommonPipe* client) {
  if (client == NULL) {
    TRACE_ERROR(OS_COMMON, "pClient is NULL!\n");
    return OSC_INVALID;
  }
  {
    OSCommonLock guard(m_tableLock);
    unsigned slot = 0;
    if (ReplaceSlot(NULL, client, &slot)) {
      Watch(slot, client);
      return OSC_OK;
    }
  }
  TRACE_ERROR(OS_COMMON, "No more room for new client!\n");
  return OSC_FAILED;
}

int OSCommonServerPipe::RemoveClient(OSCommonPipe* client) {
  if (client == NULL) {
    TRACE_ERROR(OS_COMMON, "pClient is NULL!\n");
    return OSC_INVALID;
  }
  {
    OSCommonLock guard(m_tableLock);
    unsigned slot = 0;
    if (!ReplaceSlot(client, NULL, &slot)) {
      TRACE_ERROR(OS_COMMON, "Failed to remove client from table\n");
      return OSC_FAILED;
    }
    Unwatch(client);
  }
  client->SetRemoved();
  client->Shutdown();
  client->Release();
  return OSC_OK;
}

// One round-robin pass over the table: each occupied slot is a candidate in
// turn, starting at clientindex, and clientindex moves on to the occupied slot
// after the candidate, so that the next search starts with the next client.
// Readiness comes from one wait over all clients, not a probe per slot.
OSCommonPipe* OSCommonServerPipe::NextReadyClient() {
  OSCommonLock guard(m_tableLock);
  unsigned count = m_maxClients;
  const std::vector<char>& ready = m_ready;
  if (m_ppClients == NULL || count == 0 || ready.size() < count) return NULL;
  for (unsigned round = 0; round < count; ++round) {
    if (clientindex >= count) clientindex = 0;
    unsigned slot = clientindex;
    OSCommonPipe* candidate = m_ppClients[slot];
    if (candidate == NULL) {
      clientindex = (clientindex + 1) % count;
      continue;
    }
    for (unsigned step = 0; step < count; ++step) {
      clientindex = (clientindex + 1) % count;
      if (m_ppClients[clientindex] != NULL) break;
    }
    if (ready[slot]) {
      candidate->AddRef();  // the caller's; the client may leave the table meanwhile
      return candidate;
    }
  }
  return NULL;
}

// Instead of a fixed 10 ms sleep after a fruitless pass, wait up to 10 ms for
// a client to become readable and look once more.
OSCommonPipe* OSCommonServerPipe::ReadyToRead(int /*unused*/) {
  OSCommonLock guard(m_readyLock);
  if (CollectReady(0) > 0) {
    OSCommonPipe* client = NextReadyClient();
    if (client != NULL) return client;
  }
  if (CollectReady(10) <= 0) return NULL;
  return NextReadyClient();
}

// Called with m_readyLock held.
int OSCommonServerPipe::CollectReady(int ms) {
  std::vector<char>* ready = &m_ready;
  {
    OSCommonLock guard(m_tableLock);
    ready->assign(m_maxClients, 0);
  }
  if (m_events.empty()) return 0;
  int n = EpollWait(m_readEpoll, m_events.data(), (int)m_events.size(), ms);
  int found = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t slot = m_events[i].data.u32;
    if (slot < ready->size()) {
      (*ready)[slot] = 1;
      ++found;
    }
  }
  return found;
}

int OSCommonServerPipe::WaitForReadable(int ms) {
  struct epoll_event ev;
  return EpollWait(m_readEpoll, &ev, 1, ms < 0 ? -1 : ms) > 0 ? 1 : 0;
}

int OSCommonServerPipe::WaitForListener(int ms) {
  struct epoll_event events[8];
  int n = EpollWait(m_hangupEpoll, events, 8, ms);
  if (n < 0) return -1;
  int result = 0;
  OSCommonLock guard(m_tableLock);
  for (int i = 0; i < n; ++i) {
    uint32_t tag = events[i].data.u32;
    if (tag == kTagListener) {
      result |= 1;
    } else if (tag == kTagCancel) {
      result |= 2;
    } else if (m_ppClients != NULL && tag < m_maxClients && m_ppClients[tag] != NULL) {
      m_ppClients[tag]->SetHangupPending(1);
      result |= 2;
    }
  }
  return result;
}
