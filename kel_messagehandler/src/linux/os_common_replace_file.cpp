// Files the service publishes for readers it does not know (kelctl, a
// metrics collector): each is replaced whole, never rewritten in place.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_common_svc.h"

static int WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text += n;
    length -= (size_t)n;
  }
  return 0;
}

extern "C" int OSCommonReplaceFile(const char* path, const char* text, size_t length, unsigned mode) {
  char temporary[4096];
  // A name a reader's glob for the final file (e.g. *.prom) does not match.
  int n = snprintf(temporary, sizeof temporary, "%s.tmp.%d", path, (int)getpid());
  if (n < 0 || (size_t)n >= sizeof temporary) return OSCommonKeepError("path", ENAMETOOLONG, OSC_FAILED);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return OSCommonKeepError("open", errno, OSC_FAILED);
  // The mode asked for, whatever the umask.
  int failed = fchmod(fd, mode) != 0 || WriteAll(fd, text, length) != 0;
  int err = errno;
  if (close(fd) != 0 && !failed) {
    failed = 1;
    err = errno;
  }
  if (!failed && rename(temporary, path) == 0) return OSC_OK;
  if (!failed) err = errno;
  unlink(temporary);
  return OSCommonKeepError("replace", err, OSC_FAILED);
}
