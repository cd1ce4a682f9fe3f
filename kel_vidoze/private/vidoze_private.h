// What the library lends kelctl beyond its public interface. These are not
// an API for other programs: they live in namespace vidoze_private and the
// linker exports them under a version node named after the exact build
// (VIDOZE_PRIVATE_<version>, see vidoze_private.map.in), so a kelctl runs only
// with the library it was built with and fails to load, rather than
// misbehave, beside any other.
#ifndef VIDOZE_PRIVATE_H
#define VIDOZE_PRIVATE_H

#include <stddef.h>

#include <string>

#define VIDOZE_PRIVATE __attribute__((visibility("default")))

namespace vidoze_private {

// The library's rule for links on the way to a fetch's local file (see
// local_path.h): 0, or an errno value; EACCES for a refused link, with *why
// naming it and the reason.
VIDOZE_PRIVATE int ResolveLocalPath(const std::string& path, std::string* resolved,
                                    std::string* why);

// How far a small file kelctl reads is trusted.
struct SmallFileRule {
  size_t maxBytes = 0;
  // Owned by this user or root and writable by no one else: for files
  // whose contents decide what kelctl does (its configuration, and what it
  // names), which another user must not be able to write.
  bool ownedOnly = false;
};

// Reads a regular file of at most rule.maxBytes into *contents (or only
// checks it, when contents is null), never blocking on a FIFO or a device.
// 0, or an errno value with *why saying what is wrong with the file:
// EINVAL not a regular file, EFBIG too large, EPERM refused by ownedOnly;
// ENOENT, EACCES and the like as opening it gave them.
VIDOZE_PRIVATE int ReadSmallFile(const std::string& path, const SmallFileRule& rule,
                                 std::string* contents, std::string* why);

// A folder for files the caller writes: made now (writable by its owner
// alone whatever the umask), or an existing directory, not a link, owned by
// this user or root and writable by no one else. 0, or an errno value with
// *why (EPERM for a folder another user controls).
VIDOZE_PRIVATE int MakeOwnFolder(const std::string& path, std::string* why);

}  // namespace vidoze_private

#endif
