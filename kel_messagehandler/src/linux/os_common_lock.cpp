// Whole-file locks (flock) that mark "one of us only": the service's own lock
// file and its serial device. The kernel drops such a lock when the last
// descriptor of the open file that took it is closed, so a holder that dies,
// however it dies, never leaves the lock behind; and a child made by fork
// shares the lock with its parent until both have ended.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_common_svc.h"

int OSCommonOpenLockFile(const char* path, int create) {
  // Never through a symlink; close-on-exec, so that a program the service
  // runs (a shell for a host power command) cannot keep the lock alive.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  if (create) flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path, flags, 0600);
  if (fd < 0) return OSC_FAILED;
  // Never 0, 1 or 2, which a daemon points to /dev/null (closing the lock).
  if (fd <= 2) {
    int above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    if (above < 0) return OSC_FAILED;
    fd = above;
  }
  // Anyone who can open the file can take the lock and so keep the service
  // from starting: only its owner may. A file made under another umask or
  // by an earlier build gets that mode now.
  if (create && fchmod(fd, 0600) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return OSC_FAILED;
  }
  return fd;
}

int OSCommonTryLock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return OSC_OK;
    if (errno != EINTR) return OSC_FAILED;
  }
}

// Asks by taking a shared lock for a moment: it is granted only when nobody
// holds the exclusive one. A TryLock in that very moment fails; only a stop
// racing a start can meet this, and such a start has no sure outcome anyway.
int OSCommonIsLockHeld(int fd) {
  for (;;) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      return 0;
    }
    if (errno != EINTR) return 1;
  }
}

int OSCommonWaitLockFree(int fd, int timeoutMs) {
  uint32_t start = OSCommonGetTickCount();
  while (OSCommonIsLockHeld(fd)) {
    if (OSCommonGetTickCount() - start >= (uint32_t)timeoutMs) return OSC_TIMEOUT;
    OSCommonSleep(20);
  }
  return OSC_OK;
}
