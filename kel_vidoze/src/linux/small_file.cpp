// The small files kelctl reads (its configuration, card lists, password
// files), held to the rules of vidoze_private.h: checked and read through
// one descriptor, so what was checked is what is read.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trusted_owner.h"
#include "vidoze_private.h"

namespace {

int Refuse(int error, const std::string& text, std::string* why) {
  *why = text;
  return error;
}

// What the system said about `path`.
int SystemError(const std::string& path, std::string* why) {
  int error = errno;
  return Refuse(error, path + ": " + strerror(error), why);
}

// What makes the opened file unfit, or 0.
int CheckOpened(const std::string& path, const struct stat& st,
                const vidoze_private::SmallFileRule& rule, std::string* why) {
  if (!S_ISREG(st.st_mode)) return Refuse(EINVAL, path + " is not a regular file", why);
  if ((unsigned long long)st.st_size > rule.maxBytes) {
    return Refuse(EFBIG, path + " is larger than " + std::to_string(rule.maxBytes) + " bytes",
                  why);
  }
  return rule.ownedOnly ? zovaOsOnlyCallerOrRootWrites(path, st, why) : 0;
}

// Up to maxBytes, and one byte more to tell a file that grew since fstat.
int ReadAll(int fd, const std::string& path, size_t maxBytes, std::string* contents,
            std::string* why) {
  std::string data;
  char block[16384];
  for (;;) {
    ssize_t n = read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(path, why);
    if (n == 0) break;
    data.append(block, (size_t)n);
    if (data.size() > maxBytes) {
      return Refuse(EFBIG, path + " is larger than " + std::to_string(maxBytes) + " bytes", why);
    }
  }
  contents->swap(data);
  return 0;
}

}  // namespace

int vidoze_private::ReadSmallFile(const std::string& path, const SmallFileRule& rule,
                                  std::string* contents, std::string* why) {
  // Looked at before it is opened: opening some devices acts on them.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return SystemError(path, why);
  int error = CheckOpened(path, st, rule, why);
  if (error != 0) return error;
  // O_NONBLOCK: a FIFO put at the name since then does not hold kelctl up.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SystemError(path, why);
  error = fstat(fd, &st) != 0 ? SystemError(path, why) : CheckOpened(path, st, rule, why);
  if (error == 0 && contents != nullptr) error = ReadAll(fd, path, rule.maxBytes, contents, why);
  close(fd);
  return error;
}
