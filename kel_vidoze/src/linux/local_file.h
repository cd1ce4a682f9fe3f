// The local end of a file transfer: checking the file a put reads, and
// writing the file a fetch produces without ever damaging what is there.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <string>

// A readable regular file: 0, or VIDOZE_ERR_FILE_OPEN with errno telling why
// (EISDIR for a directory, EINVAL for any other kind of file).
int zovaOsCheckLocalSource(const char* path);

// A name a fetch can write to: 0, or VIDOZE_ERR_FILE_OPEN with errno telling
// why (an empty name, a directory, a directory that does not exist).
int zovaOsCheckLocalTarget(const char* path);

// Where a fetch writes. A regular file (or a new one) is replaced only when
// the transfer has worked: the data goes to an unnamed file in the same
// directory (or a unique 0600 name where the file system has none), which
// takes the old file's mode and owner and is renamed over it at the end. A
// symbolic link keeps pointing where it did: its target is what is replaced
// (only a link local_path.h trusts). A FIFO or a device is written
// directly, as it cannot be replaced.
//
// Everything is decided when the fetch begins and held by descriptor: the
// directory, and a file with other names itself. Whatever is put at the
// name or on the way to it while the data comes in, the data reaches only
// the file (or directory entry) that was the target at the start.
struct ZovaLocalTarget {
  int fd = -1;               // the data's descriptor, owned by this record
  int dirFd = -1;            // the target's directory, held from the start
  int fileFd = -1;           // a hard-linked target itself, held from the start
  std::string path;          // the name the data ends up under (links resolved)
  std::string base;          // its last part, the entry in dirFd
  std::string namedTemporary;  // the temporary's entry in dirFd, "" while it has none
  // The mode of a file the fetch creates; 0: what creating it by name gives.
  mode_t newFileMode = 0;
  bool direct = false;
  bool existed = false;
  bool hardLinked = false;   // a file with other names: its contents are replaced in place
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// 0, or VIDOZE_ERR_FILE_OPEN with errno set (EACCES for a link local_path.h
// refuses). The caller writes to a dup of
// target->fd (its own FILE or descriptor) and closes that before Commit.
int zovaOsOpenLocalTarget(const char* path, ZovaLocalTarget* target);
// The same with a stream of its own to write to; NULL on failure.
FILE* zovaOsOpenLocalTargetFile(const char* path, ZovaLocalTarget* target);
// Puts the data in place: 0, or VIDOZE_ERR_TFTP_LOCAL_WRITE. Ends the record.
int zovaOsCommitLocalTarget(ZovaLocalTarget* target);
// Drops the data (a direct target keeps what was written). Ends the record.
void zovaOsAbandonLocalTarget(ZovaLocalTarget* target);
