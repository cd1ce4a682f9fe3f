// The service's side of the local socket for the fuzz targets that need
// one: the real server endpoint (in /var/run/kelsvc, so the targets run in
// their own namespaces, see scripts/fuzz.sh) and raw peers connected to it.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "os_common_svc.h"
#include "pipe_message.h"

namespace fz {

inline OSCommonServerPipe* Server() {
  static OSCommonServerPipe* server = [] {
    OSCommonServerPipe* s = new OSCommonServerPipe;
    char name[] = KEL_PIPE_NAME;
    if (s->Create(name, 8) != 0) abort();
    return s;
  }();
  return server;
}

// A raw client socket connected to the server (-1 on failure).
inline int ConnectRaw() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.%s", OSC_PIPE_DIR, KEL_PIPE_NAME);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Reads and drops whatever fd has waiting.
inline void Drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

inline void SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace fz
