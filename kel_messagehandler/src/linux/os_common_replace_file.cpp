// Files the service publishes for readers it does not know (kelctl, a
// metrics collector): each is replaced whole, never rewritten in place, and
// only in a directory no other user may write to. Anyone who can write there
// could plant a FIFO (which blocks the writer), a file of their own or a
// hard link at the temporary's name, or swap the final name under us.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os_common_svc.h"

namespace {

const int kNameAttempts = 8;

int WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text += n;
    length -= (size_t)n;
  }
  return 0;
}

// The directory holding path, opened, and path's last component; -1 (error
// kept) when the directory may be written by a user other than us or root.
int OpenOwnDirectory(const char* path, std::string* base) {
  std::string whole(path);
  size_t slash = whole.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
  *base = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (base->empty() || *base == "." || *base == "..") return OSCommonKeepError("path", EINVAL, -1);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return OSCommonKeepError("open directory", errno, -1);
  struct stat sb;
  if (fstat(dirFd, &sb) != 0) {
    int err = errno;
    close(dirFd);
    return OSCommonKeepError("fstat directory", err, -1);
  }
  if ((sb.st_uid != geteuid() && sb.st_uid != 0) || (sb.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(dirFd);
    return OSCommonKeepError("directory writable by others", EPERM, -1);
  }
  return dirFd;
}

// A fresh name beside the final one that a reader's glob for it (e.g.
// *.prom) does not match.
std::string TemporaryName(const std::string& base) {
  unsigned char random[8] = {0};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != (ssize_t)sizeof random) {
    uint32_t tick = OSCommonGetTickCount();
    memcpy(random, &tick, sizeof tick);
  }
  char hex[sizeof random * 2 + 1];
  for (size_t i = 0; i < sizeof random; ++i) snprintf(hex + 2 * i, 3, "%02x", random[i]);
  return base + ".tmp." + std::to_string((int)getpid()) + "." + hex;
}

// Gives the unnamed file fd a name in dirFd; 0, or -1 with errno set.
int LinkUnnamed(int fd, int dirFd, const std::string& name) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return -1;
  // Without /proc: root may link a descriptor directly.
  return linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH);
}

// An unnamed file in dirFd (*name stays empty), or where the file system has
// none, a new name that nothing may already hold (*name). Descriptor or -1.
int OpenTemporary(int dirFd, const std::string& base, unsigned mode, std::string* name) {
  int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = TemporaryName(base);
    fd = openat(dirFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0) *name = candidate;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The unnamed temporary fd, whole now, gets a name in dirFd (*name); 0 or -1.
int NameTemporary(int fd, int dirFd, const std::string& base, std::string* name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = TemporaryName(base);
    if (LinkUnnamed(fd, dirFd, candidate) == 0) {
      *name = candidate;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

extern "C" int OSCommonReplaceFile(const char* path, const char* text, size_t length, unsigned mode) {
  std::string base;
  int dirFd = OpenOwnDirectory(path, &base);
  if (dirFd < 0) return OSC_FAILED;
  std::string name;  // the temporary's, once it has one
  int fd = OpenTemporary(dirFd, base, mode, &name);
  const char* failed = fd < 0 ? "open" : nullptr;
  // The mode asked for, whatever the umask.
  if (failed == nullptr && fchmod(fd, mode) != 0) failed = "fchmod";
  if (failed == nullptr && WriteAll(fd, text, length) != 0) failed = "write";
  if (failed == nullptr && name.empty() && NameTemporary(fd, dirFd, base, &name) != 0) failed = "link";
  if (failed == nullptr && renameat(dirFd, name.c_str(), dirFd, base.c_str()) != 0) failed = "rename";
  int err = errno;
  if (failed != nullptr && !name.empty()) unlinkat(dirFd, name.c_str(), 0);
  if (fd >= 0 && close(fd) != 0 && failed == nullptr) {
    failed = "close";
    err = errno;
  }
  close(dirFd);
  return failed == nullptr ? OSC_OK : OSCommonKeepError(failed, err, OSC_FAILED);
}
