#include "local_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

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
std::string TemporaryName(const std::string& path) {
  static thread_local std::mt19937 random(std::random_device{}());
  char suffix[16];
  snprintf(suffix, sizeof(suffix), ".%06x", (unsigned)(random() & 0xFFFFFF));
  return DirectoryOf(path) + "/." + BaseOf(path) + suffix;
}

// Gives the unnamed file a name (linked in only now, so a process killed
// before this point leaves nothing behind).
bool LinkIn(ZovaLocalTarget* t) {
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", t->fd);
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = TemporaryName(t->path);
    if (linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      t->namedTemporary = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool CopyInto(int from, const std::string& path) {
  int to = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (to < 0) return false;
  char block[16384];
  off_t at = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = pread(from, block, sizeof(block), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(to, block + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
    if (!ok) break;
    at += n;
  }
  return close(to) == 0 && ok;
}

void End(ZovaLocalTarget* t) {
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
  if (!t->namedTemporary.empty()) unlink(t->namedTemporary.c_str());
  t->namedTemporary.clear();
}

// The unnamed file, or where the file system has none, a unique name.
int OpenTemporary(ZovaLocalTarget* t) {
  t->fd = open(DirectoryOf(t->path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (t->fd >= 0) return 0;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(errno);
  std::string name = DirectoryOf(t->path) + "/." + BaseOf(t->path) + ".XXXXXX";
  t->fd = mkostemp(&name[0], O_CLOEXEC);
  if (t->fd < 0) return Fail(errno);
  t->namedTemporary = name;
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
  t->path = path;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) != nullptr) t->path = resolved;
  struct stat st;
  if (stat(t->path.c_str(), &st) == 0) {
    t->existed = true;
    t->mode = st.st_mode & 07777;
    t->uid = st.st_uid;
    t->gid = st.st_gid;
    t->hardLinked = S_ISREG(st.st_mode) && st.st_nlink > 1;
    t->direct = !S_ISREG(st.st_mode);
  } else if (lstat(path, &st) == 0) {
    t->direct = true;  // a dangling link creates its target
  }
  if (t->direct) {
    t->fd = open(t->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                 t->newFileMode != 0 ? t->newFileMode : 0666);
    return t->fd < 0 ? Fail(errno) : 0;
  }
  return OpenTemporary(t);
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
    // Its other names must see the new contents: copied in, now it is whole.
    ok = CopyInto(t->fd, t->path);
  } else if (!t->direct) {
    if (t->existed) {
      // Only root can give a file away; a file already this user's keeps its owner anyway.
      if (fchown(t->fd, t->uid, t->gid) != 0 && errno != EPERM) ok = false;
    }
    mode_t newMode = t->newFileMode != 0 ? t->newFileMode : NewFileMode();
    ok = ok && fchmod(t->fd, t->existed ? t->mode : newMode) == 0;
    ok = ok && (!t->namedTemporary.empty() || LinkIn(t));
    ok = ok && rename(t->namedTemporary.c_str(), t->path.c_str()) == 0;
    if (ok) t->namedTemporary.clear();
  }
  End(t);
  return ok ? 0 : VIDOZE_ERR_TFTP_LOCAL_WRITE;
}

void zovaOsAbandonLocalTarget(ZovaLocalTarget* t) { End(t); }
