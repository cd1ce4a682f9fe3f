// Start-up and stop notices to the service manager: one datagram with the
// state text to the socket named in $NOTIFY_SOCKET. Only that protocol is
// spoken, so the service needs no library of the service manager.
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "os_common_svc.h"

// The socket address for path: a file name, or, when it starts with '@', a
// name in the abstract namespace. 0 when the name does not fit or is empty.
static socklen_t NotifyAddress(const char* path, struct sockaddr_un* addr) {
  size_t length = strlen(path);
  if ((path[0] != '/' && path[0] != '@') || length < 2 || length >= sizeof addr->sun_path) return 0;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path, length);
  if (path[0] == '@') addr->sun_path[0] = '\0';
  // An abstract name is exactly its bytes, without a terminating zero.
  return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + (path[0] == '/' ? 1 : 0));
}

extern "C" int OSCommonNotifyService(const char* state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == NULL || state == NULL) return 1;
  struct sockaddr_un addr;
  socklen_t addrLength = NotifyAddress(path, &addr);
  if (addrLength == 0) return -1;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  size_t length = strlen(state);
  ssize_t sent = sendto(fd, state, length, MSG_NOSIGNAL, (struct sockaddr*)&addr, addrLength);
  int result = sent == (ssize_t)length ? 0 : -1;
  if (result != 0)
    TRACE_WARN(OS_COMMON, "Failed to notify the service manager (%s), errno = %d\n", state, errno);
  close(fd);
  return result;
}
