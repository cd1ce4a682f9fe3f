// Following a local file name the way the kernel does, but trusting only
// the links of this user and of root, wherever they stand: a link belongs
// to whoever made it, and following another user's would let that user
// point this user's download at any file this user may write (a local user
// planting links in a folder root fetches into, shared or their own).
#pragma once

#include <string>

// Resolves every symbolic link in `path` (relative names against the
// current directory). The last name may not exist yet (a new file, or the
// target of a dangling link): *resolved then names where it would be made.
// 0, or an errno value; a refused link gives EACCES with *why saying which
// link and why (when why is not null).
int zovaOsResolveLocalPath(const std::string& path, std::string* resolved, std::string* why);
