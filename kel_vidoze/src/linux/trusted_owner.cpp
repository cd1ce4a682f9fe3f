/*
 * Accepts a stat result only if its owner is the effective user or root and neither group nor
 * others may write it.
 */
#include "trusted_owner.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

namespace {

const mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

}  // namespace

int zovaOsOnlyCallerOrRootWrites(const std::string& path, const struct stat& st,
                                 std::string* why) {
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *why = path + " belongs to another user (uid " + std::to_string(st.st_uid) +
           "), neither this user nor root";
    return EPERM;
  }
  if ((st.st_mode & kWritableByOthers) != 0) {
    char mode[8];
    // Masking with 07777 also shows setuid, setgid and sticky bits, e.g. "0664".
    snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
    *why = path + " is writable by others (mode " + mode + "); chmod go-w it";
    return EPERM;
  }
  return 0;
}
