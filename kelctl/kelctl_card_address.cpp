/*
 * Fills the session record's fixed-width address field: a name that fits with its NUL goes in
 * unchanged, and a longer one is replaced by the first IPv4 address getaddrinfo gives for it, as
 * dotted text.
 */
#include "kelctl_card_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include "vidoze.h"

bool KelctlCardAddress(const std::string& name, size_t room, std::string* address,
                       std::string* why) {
  // Strict less-than keeps a byte for the NUL: with room 21, a 20-character name is kept and a
  // 21-character one is resolved.
  if (name.size() < room) {
    *address = name;
    return true;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    *why = "cannot find the address of " + name + ": " + gai_strerror(rc);
    return false;
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &((sockaddr_in*)list->ai_addr)->sin_addr, text, sizeof(text));
  freeaddrinfo(list);
  *address = text;
  return true;
}
