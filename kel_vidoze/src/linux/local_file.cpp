#include "local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "local_path.h"
#include "vidoze.h"

namespace {

const int kNameAttempts = 16;

int Fail(int error) {
  errno = error;
  return VIDOZE_ERR_FILE_OPEN;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file gets what creating it by name would have given.
mode_t NewFileMode() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Umask:") {
      unsigned mask = 022;
      if (status >> std::oct >> mask) return 0666 & ~(mode_t)mask;
      break;
    }
  }
  return 0644;
}

// ".NAME.XXXXXX" beside the target: a name no one else uses.
std::string TemporaryName(const std::string& base) {
  static thread_local std::mt19937 random(std::random_device{}());
  char suffix[16];
  snprintf(suffix, sizeof(suffix), ".%06x", (unsigned)(random() & 0xFFFFFF));
  return "." + base + suffix;
}

// Gives the unnamed file a name (linked in only now, so a process killed
// before this point leaves nothing behind).
bool LinkIn(ZovaLocalTarget* t) {
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", t->fd);
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = TemporaryName(t->base);
    if (linkat(AT_FDCWD, self, t->dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      t->namedTemporary = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Replaces the contents of `to` with those of `from`.
bool CopyInto(int from, int to) {
  if (ftruncate(to, 0) != 0) return false;
  char block[16384];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(from, block, sizeof(block), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(to, block + done, (size_t)(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    at += n;
  }
}

void CloseHeld(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void End(ZovaLocalTarget* t) {
  CloseHeld(&t->fd);
  if (!t->namedTemporary.empty()) unlinkat(t->dirFd, t->namedTemporary.c_str(), 0);
  t->namedTemporary.clear();
  CloseHeld(&t->fileFd);
  CloseHeld(&t->dirFd);
}

// The unnamed file, or where the file system has none, a unique name.
int OpenTemporary(ZovaLocalTarget* t) {
  t->fd = openat(t->dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (t->fd >= 0) return 0;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(errno);
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = TemporaryName(t->base);
    t->fd = openat(t->dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600);
    if (t->fd >= 0) {
      t->namedTemporary = name;
      return 0;
    }
    if (errno != EEXIST) break;
  }
  return Fail(errno);
}

// The existing entry at the target, looked at without following it: a
// link there now was put there after the name was resolved.
int LookAtTarget(ZovaLocalTarget* t) {
  struct stat st;
  if (fstatat(t->dirFd, t->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : Fail(errno);
  }
  if (S_ISLNK(st.st_mode)) return Fail(ELOOP);
  t->existed = true;
  t->mode = st.st_mode & 07777;
  t->uid = st.st_uid;
  t->gid = st.st_gid;
  t->hardLinked = S_ISREG(st.st_mode) && st.st_nlink > 1;
  t->direct = !S_ISREG(st.st_mode);
  if (!t->direct && !t->hardLinked) return 0;
  int fd = openat(t->dirFd, t->base.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(fd);
    return Fail(EAGAIN);  // swapped while being opened
  }
  if (t->direct) {
    t->fd = fd;
  } else {
    t->fileFd = fd;
  }
  return 0;
}

}  // namespace

int zovaOsCheckLocalSource(const char* path) {
  if (path == nullptr || path[0] == '\0') return Fail(ENOENT);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errno);
  struct stat st;
  int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR
                                          : S_ISREG(st.st_mode) ? 0 : EINVAL;
  close(fd);
  return error == 0 ? 0 : Fail(error);
}

int zovaOsCheckLocalTarget(const char* path) {
  if (path == nullptr || path[0] == '\0') return Fail(ENOENT);
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? Fail(EISDIR) : 0;
  if (errno != ENOENT) return Fail(errno);
  struct stat link;
  if (lstat(path, &link) == 0) return 0;  // a dangling link: written through
  std::string name(path);
  if (name.back() == '/') return Fail(EISDIR);
  if (stat(DirectoryOf(name).c_str(), &st) != 0) return Fail(errno);
  return S_ISDIR(st.st_mode) ? 0 : Fail(ENOTDIR);
}

int zovaOsOpenLocalTarget(const char* path, ZovaLocalTarget* t) {
  int rc = zovaOsCheckLocalTarget(path);
  if (rc != 0) return rc;
  int error = zovaOsResolveLocalPath(path, &t->path, nullptr);
  if (error != 0) return Fail(error);
  t->base = BaseOf(t->path);
  t->dirFd = open(DirectoryOf(t->path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (t->dirFd < 0) return Fail(errno);
  rc = LookAtTarget(t);
  if (rc == 0 && !t->direct) rc = OpenTemporary(t);
  if (rc != 0) {
    error = errno;
    End(t);
    errno = error;
  }
  return rc;
}

FILE* zovaOsOpenLocalTargetFile(const char* path, ZovaLocalTarget* t) {
  if (zovaOsOpenLocalTarget(path, t) != 0) return nullptr;
  int fd = dup(t->fd);
  FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (file == nullptr && fd >= 0) close(fd);
  return file;
}

int zovaOsCommitLocalTarget(ZovaLocalTarget* t) {
  bool ok = true;
  if (t->hardLinked) {
    // Its other names must see the new contents: copied in, now it is whole,
    // through the descriptor taken at the start.
    ok = CopyInto(t->fd, t->fileFd);
    ok = close(t->fileFd) == 0 && ok;
    t->fileFd = -1;
  } else if (!t->direct) {
    if (t->existed) {
      // Only root can give a file away; a file already this user's keeps its owner anyway.
      if (fchown(t->fd, t->uid, t->gid) != 0 && errno != EPERM) ok = false;
    }
    mode_t newMode = t->newFileMode != 0 ? t->newFileMode : NewFileMode();
    ok = ok && fchmod(t->fd, t->existed ? t->mode : newMode) == 0;
    ok = ok && (!t->namedTemporary.empty() || LinkIn(t));
    // renameat replaces whatever entry is at the name now, never following it.
    ok = ok && renameat(t->dirFd, t->namedTemporary.c_str(), t->dirFd, t->base.c_str()) == 0;
    if (ok) t->namedTemporary.clear();
  }
  End(t);
  return ok ? 0 : VIDOZE_ERR_TFTP_LOCAL_WRITE;
}

void zovaOsAbandonLocalTarget(ZovaLocalTarget* t) { End(t); }
