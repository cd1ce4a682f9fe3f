// A directory only the service may use: whoever can write into the socket
// directory can put a socket of their own in place of the service's and
// answer its clients. So a directory found at the path is used only when it
// is a real directory (not a link), owned by this process's user, with no
// access for group or others; anything else there is removed first.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os_common_svc.h"

// Deeper trees than this are not taken apart (each level holds a descriptor).
#define REMOVE_DEPTH_MAX 32

static bool IsPrivateDir(const struct stat& sb) {
  return S_ISDIR(sb.st_mode) && sb.st_uid == geteuid() && (sb.st_mode & 077) == 0;
}

// Removes one entry of the directory dirFd, a directory with all it holds.
// Every step works on descriptors and never follows a link: whoever owns the
// tree may swap a directory for a link to elsewhere while it is taken apart,
// and then only the link goes.
static int RemoveEntry(int dirFd, const char* name, int depth) {
  if (unlinkat(dirFd, name, 0) == 0) return 0;
  if (errno != EISDIR || depth >= REMOVE_DEPTH_MAX) return -1;
  int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -1;
  }
  // Entries removed during a pass may make it skip others: pass again while
  // a pass removes something, a few times at most (the tree's owner may go
  // on adding entries for ever; then the final rmdir fails).
  bool removed = true;
  for (int pass = 0; removed && pass < 4; ++pass) {
    removed = false;
    rewinddir(dir);
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (RemoveEntry(dirfd(dir), e->d_name, depth + 1) == 0) removed = true;
    }
  }
  closedir(dir);
  return unlinkat(dirFd, name, AT_REMOVEDIR);
}

int OSCommonMakePrivateDir(const char* path, unsigned mode) {
  struct stat sb;
  if (lstat(path, &sb) == 0) {
    if (IsPrivateDir(sb)) return OSC_OK;
    if (RemoveEntry(AT_FDCWD, path, 0) != 0) return OSCommonKeepError("remove", errno, OSC_FAILED);
  } else if (errno != ENOENT) {
    return OSCommonKeepError("lstat", errno, OSC_FAILED);
  }
  // mkdir applies the umask; the mode is set as asked for all the same.
  if (mkdir(path, mode) != 0) return OSCommonKeepError("mkdir", errno, OSC_FAILED);
  if (chmod(path, mode) != 0) return OSCommonKeepError("chmod", errno, OSC_FAILED);
  if (lstat(path, &sb) == 0 && IsPrivateDir(sb)) return OSC_OK;
  return OSCommonKeepError("mkdir", EEXIST, OSC_FAILED);  // replaced under us
}
