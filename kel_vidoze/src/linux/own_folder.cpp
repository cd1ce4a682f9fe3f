// The folder a fetch from several cards puts each card's file in. Whoever
// controls that folder controls what is at each name in it, so an existing
// one is used only when no one but this user (or root) could have put
// anything there.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trusted_owner.h"
#include "vidoze_private.h"

namespace {

const mode_t kNewFolderMode = 0755;

int Refuse(int error, const std::string& text, std::string* why) {
  *why = text;
  return error;
}

// Opened without following a link, so the checks are of the folder itself.
int CheckExisting(const std::string& path, std::string* why) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) return Refuse(EPERM, path + " is a symbolic link, not a folder", why);
    return Refuse(error, path + ": " + strerror(error), why);
  }
  struct stat st;
  int error = fstat(fd, &st) != 0 ? errno : 0;
  close(fd);
  if (error != 0) return Refuse(error, path + ": " + strerror(error), why);
  return zovaOsOnlyCallerOrRootWrites(path, st, why);
}

}  // namespace

int vidoze_private::MakeOwnFolder(const std::string& path, std::string* why) {
  if (mkdir(path.c_str(), kNewFolderMode) == 0) return 0;
  if (errno != EEXIST) {
    int error = errno;
    return Refuse(error, "cannot make " + path + ": " + strerror(error), why);
  }
  return CheckExisting(path, why);
}
