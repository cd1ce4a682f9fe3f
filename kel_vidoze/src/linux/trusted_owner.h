// A file or folder only this user or root can change: owned by one of them
// and writable by no one else. What another user could write, root must
// not act on.
#pragma once

#include <sys/stat.h>

#include <string>

// 0, or EPERM with *why naming `path` and what is wrong (its owner or its mode).
int zovaOsOnlyCallerOrRootWrites(const std::string& path, const struct stat& st,
                                 std::string* why);
