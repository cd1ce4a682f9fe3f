// Following a local file name the way the kernel does, but applying its
// protected-symlinks rule whatever the host's setting: in a directory that
// is sticky and writable by all (/tmp), anyone can plant a link, so a link
// there is followed only when it belongs to the caller or to the
// directory's owner. Otherwise a local user could point root's download at
// any file on the system.
#pragma once

#include <string>

// Resolves every symbolic link in `path` (relative names against the
// current directory). The last name may not exist yet (a new file, or the
// target of a dangling link): *resolved then names where it would be made.
// 0, or an errno value; a refused link gives EACCES with *why saying which
// link and why (when why is not null).
int zovaOsResolveLocalPath(const std::string& path, std::string* resolved, std::string* why);
