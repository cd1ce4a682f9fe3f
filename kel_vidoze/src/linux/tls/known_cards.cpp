// Reading and writing the known-cards file (see known_cards.h).
#include "known_cards.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vidoze_private.h"

namespace {

const unsigned kDigits = 64;

// Splits one line into its host field and fingerprint field; false for a
// blank or comment line or one without two fields.
bool SplitLine(const std::string& line, std::string* hostField, std::string* fingerprint) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '#') {
    return false;
  }
  size_t hostEnd = line.find_first_of(" \t", start);
  if (hostEnd == std::string::npos) {
    return false;
  }
  size_t fpStart = line.find_first_not_of(" \t", hostEnd);
  if (fpStart == std::string::npos) {
    return false;
  }
  size_t fpEnd = line.find_first_of(" \t\r\n", fpStart);
  *hostField = line.substr(start, hostEnd - start);
  *fingerprint = line.substr(fpStart, fpEnd == std::string::npos ? std::string::npos : fpEnd - fpStart);
  return true;
}

// A pin of HOST matches every port of it; a pin of an address matches the
// address however it is written.
bool HostFieldMatches(const std::string& field, const char* host, unsigned port) {
  vidoze_private::CardAddress pinned;
  std::string why;
  return vidoze_private::ParseCardAddress(field, &pinned, &why) &&
         vidoze_private::SameCardHost(pinned.host, host) &&
         (pinned.port < 0 || pinned.port == (int)port);
}

bool ReadLine(FILE* f, std::string* line) {
  line->clear();
  int c;
  while ((c = fgetc(f)) != EOF && c != '\n') {
    line->push_back((char)c);
  }
  return c != EOF || !line->empty();
}

bool MakeParentDirectory(const char* path) {
  std::string dir(path);
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    return true;
  }
  dir.resize(slash);
  return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// Writes `text` to a fresh temporary beside `path` (a name no one else can
// have planted: whoever can write the directory could otherwise hand us a
// link or a file of theirs), flushes it to disk and renames it over `path`,
// so a reader never sees half and a crash never leaves an empty file. The
// file keeps the mode it had; a new one is readable by all, as it holds no
// secret. 0, or -1 with errno set.
int ReplaceFile(const char* path, const std::string& text) {
  std::string temporary = std::string(path) + ".XXXXXX";
  int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  mode_t mode = stat(path, &st) == 0 ? st.st_mode & 07777 : 0644;
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += (size_t)n;
  }
  ok = ok && fsync(fd) == 0;
  int error = ok ? 0 : errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path) != 0) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    unlink(temporary.c_str());
    errno = error != 0 ? error : EIO;
    return -1;
  }
  return 0;
}

}  // namespace

const char* KnownCardsPath(void) {
  const char* path = getenv(KNOWN_CARDS_ENV);
  return path != nullptr && path[0] != '\0' ? path : KNOWN_CARDS_DEFAULT_PATH;
}

bool KnownCardsNormalise(const char* text, char out[65]) {
  unsigned n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ':') {
      continue;
    }
    if (!isxdigit((unsigned char)*p) || n == kDigits) {
      return false;
    }
    out[n++] = (char)tolower((unsigned char)*p);
  }
  out[n] = '\0';
  return n == kDigits;
}

KnownCardsMatch KnownCardsLookup(const char* path, const char* host, unsigned port,
                                 const char* fingerprint, char* pinnedOut) {
  char wanted[kDigits + 1];
  FILE* f = fopen(path, "r");
  if (f == nullptr || !KnownCardsNormalise(fingerprint, wanted)) {
    if (f != nullptr) fclose(f);
    return KNOWN_CARDS_NOT_PINNED;
  }
  KnownCardsMatch match = KNOWN_CARDS_NOT_PINNED;
  std::string line, field, pinned;
  while (match != KNOWN_CARDS_PINNED && ReadLine(f, &line)) {
    if (!SplitLine(line, &field, &pinned) || !HostFieldMatches(field, host, port)) {
      continue;
    }
    char normal[kDigits + 1];
    bool valid = KnownCardsNormalise(pinned.c_str(), normal);
    bool same = valid && strcmp(normal, wanted) == 0;
    match = same ? KNOWN_CARDS_PINNED : KNOWN_CARDS_CHANGED;
    if (!same && pinnedOut != nullptr) {
      memcpy(pinnedOut, valid ? normal : "", valid ? sizeof(normal) : 1);
    }
  }
  fclose(f);
  return match;
}

std::string KnownCardsPinnedFor(const char* path, const char* hostPort) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return "";
  std::string line, field, pinned, found;
  while (ReadLine(f, &line)) {
    if (SplitLine(line, &field, &pinned) && field == hostPort) found = pinned;
  }
  fclose(f);
  return found;
}

int KnownCardsAdd(const char* path, const char* hostPort, const char* fingerprint) {
  std::string kept;
  FILE* in = fopen(path, "r");
  if (in != nullptr) {
    std::string line, field, pinned;
    while (ReadLine(in, &line)) {
      if (!SplitLine(line, &field, &pinned) || field != hostPort) {
        kept += line + "\n";
      }
    }
    fclose(in);
  } else if (errno != ENOENT || !MakeParentDirectory(path)) {
    return -1;
  }
  kept += std::string(hostPort) + " " + fingerprint + "\n";
  return ReplaceFile(path, kept);
}
