// What the relay benchmarks share as plain local clients of the service:
// the clock, a connection to the service's socket, the SPCMP checksum byte
// and a process's resident memory. Written as any client program would, with
// no code of the service.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "service_paths.h"

namespace bench {

const char kSocketPath[] = KEL_SERVICE_SOCKET;

inline double NowSec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A connection to the service's socket, or -1.
inline int Connect() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, kSocketPath, sizeof addr.sun_path - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Sets the last byte of an n-byte SPCMP message so that all n add up to 0.
inline void SetChecksum(uint8_t* m, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < n; ++i) sum += m[i];
  m[n - 1] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// VmRSS of a process in kB, or -1.
inline long RssKb(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

}  // namespace bench
