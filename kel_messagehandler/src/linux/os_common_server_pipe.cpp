// The listening side of the local socket: the socket directory and file, a
// fixed table of accepted clients, and a round-robin search for a client with
// a request to read.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "os_common_svc.h"

// Readable in the sense of a read that will not block: data, end of stream
// or a pending error.
static int IsReadable(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN;
  p.revents = 0;
  return poll(&p, 1, 0) > 0 && (p.revents & POLLNVAL) == 0;
}

OSCommonServerPipe::OSCommonServerPipe()
    : OSCommonPipe(-1),
      m_maxClients(1),
      m_ppClients(NULL),
      m_openCount(0),
      clientindex(0),
      m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

OSCommonServerPipe::~OSCommonServerPipe() {
  Close();
  if (m_wakeFd >= 0) close(m_wakeFd);
}

// Takes the whole table out under the lock; the caller drops the clients.
OSCommonPipe** OSCommonServerPipe::TakeTable(unsigned* count) {
  OSCommonLock guard(m_tableLock);
  OSCommonPipe** table = m_ppClients;
  *count = m_maxClients;
  m_ppClients = NULL;
  clientindex = 0;
  return table;
}

static void DropClients(OSCommonPipe** table, unsigned count) {
  if (table == NULL) return;
  for (unsigned i = 0; i < count; ++i) {
    if (table[i] == NULL) continue;
    table[i]->Shutdown();
    table[i]->Release();
  }
  free(table);
}

int OSCommonServerPipe::Create(char* name, unsigned maxClients) {
  ++m_openCount;  // a failed Create counts too: the following Close cleans up
  if (name == NULL || strlen(name) > 62 || maxClients == 0) {
    KEL_LOG_ERROR(COMP_OS_COMMON, COMPNAME_OS_COMMON, "%s: Invalid parameter passed in\n", "Create");
    return OSC_INVALID;
  }
  // Created again without a Close: let go of what the first Create made.
  int oldFd = m_fd.exchange(-1);
  if (oldFd >= 0) close(oldFd);
  unsigned oldCount = 0;
  OSCommonPipe** oldTable = TakeTable(&oldCount);
  DropClients(oldTable, oldCount);

  // A directory another user can write to would let them put their own
  // socket in place of ours.
  if (OSCommonMakePrivateDir(OSC_PIPE_DIR, 0600) != OSC_OK) return OSC_FAILED;
  snprintf(m_szName, sizeof(m_szName), "%s/.%s", OSC_PIPE_DIR, name);
  unlink(m_szName);  // a socket left behind by an earlier run

  OSCommonPipe** table = static_cast<OSCommonPipe**>(calloc(maxClients, sizeof(OSCommonPipe*)));
  if (table == NULL) return OSC_FAILED;
  {
    OSCommonLock guard(m_tableLock);
    m_maxClients = maxClients;
    m_ppClients = table;
    clientindex = 0;
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OSC_FAILED;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", m_szName);
  socklen_t length = (socklen_t)(sizeof(addr.sun_family) + strlen(addr.sun_path));
  int backlog = maxClients > (unsigned)INT_MAX ? INT_MAX : (int)maxClients;
  // The socket's mode would follow the umask; only the owner may connect.
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), length) != 0 || chmod(m_szName, 0600) != 0 ||
      listen(fd, backlog) != 0) {
    close(fd);
    return OSC_FAILED;
  }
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
  if (fd >= 0) close(fd);
  unsigned count = 0;
  OSCommonPipe** table = TakeTable(&count);
  DropClients(table, count);
  unlink(m_szName);
  rmdir(OSC_PIPE_DIR);  // only succeeds when nothing else is left in it
  return OSC_OK;
}

OSCommonPipe* OSCommonServerPipe::WaitForConnection(int timeout) {
  int fd = m_fd;
  if (fd < 0) return NULL;
  int wait = timeout > 0 ? timeout : 0;
  uint32_t start = OSCommonGetTickCount();
  for (;;) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int ready = poll(&p, 1, wait);
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return NULL;
    uint32_t elapsed = OSCommonGetTickCount() - start;
    wait = (timeout > 0 && elapsed < (uint32_t)timeout) ? timeout - (int)elapsed : 0;
  }

  int clientFd = accept4(fd, NULL, NULL, SOCK_CLOEXEC);
  if (clientFd < 0) {
    KEL_LOG_ERROR(COMP_OS_COMMON, COMPNAME_OS_COMMON, "Failed on accept() for client\n");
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
bool OSCommonServerPipe::ReplaceSlot(OSCommonPipe* from, OSCommonPipe* to) {
  OSCommonLock guard(m_tableLock);
  for (unsigned i = 0; m_ppClients != NULL && i < m_maxClients; ++i) {
    if (m_ppClients[i] == from) {
      m_ppClients[i] = to;
      return true;
    }
  }
  return false;
}

int OSCommonServerPipe::AddClient(OSCommonPipe* client) {
  if (client == NULL) {
    KEL_LOG_ERROR(COMP_OS_COMMON, COMPNAME_OS_COMMON, "pClient is NULL!\n");
    return OSC_INVALID;
  }
  if (!ReplaceSlot(NULL, client)) {
    KEL_LOG_ERROR(COMP_OS_COMMON, COMPNAME_OS_COMMON, "No more room for new client!\n");
    return OSC_FAILED;
  }
  if (m_wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(m_wakeFd, &one, sizeof(one));
    (void)n;  // a full counter already wakes the waiter
  }
  return OSC_OK;
}

int OSCommonServerPipe::RemoveClient(OSCommonPipe* client) {
  if (client == NULL) {
    KEL_LOG_ERROR(COMP_OS_COMMON, COMPNAME_OS_COMMON, "pClient is NULL!\n");
    return OSC_INVALID;
  }
  if (!ReplaceSlot(client, NULL)) {
    KEL_LOG_ERROR(COMP_OS_COMMON, COMPNAME_OS_COMMON, "Failed to remove client from table\n");
    return OSC_FAILED;
  }
  client->Shutdown();
  client->Release();
  return OSC_OK;
}

// One round-robin pass over the table: each occupied slot is a candidate in
// turn, starting at clientindex, and clientindex moves on to the occupied slot
// after the candidate, so that the next search starts with the next client.
OSCommonPipe* OSCommonServerPipe::NextReadyClient() {
  OSCommonLock guard(m_tableLock);
  unsigned count = m_maxClients;
  if (m_ppClients == NULL || count == 0) return NULL;
  for (unsigned round = 0; round < count; ++round) {
    if (clientindex >= count) clientindex = 0;
    OSCommonPipe* candidate = m_ppClients[clientindex];
    if (candidate == NULL) {
      clientindex = (clientindex + 1) % count;
      continue;
    }
    for (unsigned step = 0; step < count; ++step) {
      clientindex = (clientindex + 1) % count;
      if (m_ppClients[clientindex] != NULL) break;
    }
    if (IsReadable(candidate->GetFD())) {
      candidate->AddRef();  // the caller's; the client may leave the table meanwhile
      return candidate;
    }
  }
  return NULL;
}

// Instead of a fixed 10 ms sleep after a fruitless pass, wait up to 10 ms for
// a client to become readable (or a new one to come) and look once more.
OSCommonPipe* OSCommonServerPipe::ReadyToRead(int /*unused*/) {
  OSCommonPipe* client = NextReadyClient();
  if (client != NULL) return client;
  WaitForReadable(10);
  return NextReadyClient();
}

int OSCommonServerPipe::WaitForReadable(int ms) {
  std::vector<struct pollfd> fds;
  std::vector<OSCommonPipe*> held;
  struct pollfd wake;
  wake.fd = m_wakeFd;  // poll skips a negative descriptor
  wake.events = POLLIN;
  wake.revents = 0;
  fds.push_back(wake);
  {
    // Each polled client is held, so its descriptor stays its own while the
    // lock is not held during the wait.
    OSCommonLock guard(m_tableLock);
    // A wake-up left from a client added before this snapshot is stale: that
    // client is in the snapshot. One added after it writes a new one.
    if (m_wakeFd >= 0) {
      uint64_t count;
      ssize_t n = read(m_wakeFd, &count, sizeof(count));
      (void)n;
    }
    for (unsigned i = 0; m_ppClients != NULL && i < m_maxClients; ++i) {
      OSCommonPipe* client = m_ppClients[i];
      if (client == NULL) continue;
      client->AddRef();
      held.push_back(client);
      struct pollfd p;
      p.fd = client->GetFD();
      p.events = POLLIN;
      p.revents = 0;
      fds.push_back(p);
    }
  }
  int ready = poll(fds.data(), fds.size(), ms > 0 ? ms : 0);
  for (size_t i = 0; i < held.size(); ++i) held[i]->Release();
  return ready > 0 ? 1 : 0;
}
