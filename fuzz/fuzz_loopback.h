// A private network namespace with its loopback up, for the fuzz targets
// that speak TCP to a stand-in card: the card's fixed ports are then bound
// without touching the host's. Needs root, as scripts/fuzz.sh runs them.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fz {

// Moves the calling thread (and every thread it starts later) into a new
// network namespace and brings lo up; a failure ends the run, since the
// target would otherwise bind the host's ports.
inline void OwnLoopback() {
  if (unshare(CLONE_NEWNET) != 0) {
    perror("unshare(CLONE_NEWNET) (run as root, see scripts/fuzz.sh)");
    abort();
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq request;
  memset(&request, 0, sizeof request);
  strcpy(request.ifr_name, "lo");
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) abort();
  request.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) abort();
  close(fd);
}

// A listening TCP socket on 127.0.0.1:port (0: any free port); aborts on
// failure. The port in use goes to *bound when asked.
inline int Listen(unsigned port, unsigned* bound = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("listen");
    abort();
  }
  if (bound != nullptr) *bound = ntohs(address.sin_port);
  return fd;
}

}  // namespace fz
