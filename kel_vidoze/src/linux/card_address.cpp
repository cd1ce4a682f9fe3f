/*
 * Parses the forms a user writes a card's address in into a host and a port, with -1 when no port
 * is written. It writes them back with brackets around IPv6, compares hosts by their binary
 * address, and resolves hosts to socket addresses. SetAddressFamily sets one process-wide family
 * that every later ResolveCard reads. CardAddressForRecord uses ResolveCard and EndpointText to
 * fit an address into limited room.
 */
#include "card_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace vidoze_private {

namespace {

// 0 takes any family, 4 only IPv4 and 6 only IPv6; ResolveCard treats any other value as 0. It is
// atomic, so it can be set while another thread resolves.
std::atomic<int> addressFamily{0};

// What an interface name or number after % may hold.
const char kZoneCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";

bool IsIpv4(const std::string& text) {
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The 16 bytes of an IPv6 address text; a %zone is allowed and skipped
// (the kernel checks that the interface exists when it is used).
bool ParseIpv6(const std::string& text, in6_addr* address) {
  // A zone must be non-empty and hold only kZoneCharacters: "fe80::1%eth0" passes and "fe80::1%"
  // fails.
  size_t percent = text.find('%');
  if (percent != std::string::npos &&
      (percent + 1 == text.size() ||
       text.find_first_not_of(kZoneCharacters, percent + 1) != std::string::npos)) {
    return false;
  }
  return inet_pton(AF_INET6, text.substr(0, percent).c_str(), address) == 1;
}

// A port as written after the colon: 1 to 65535, digits only.
bool ParsePort(const std::string& text, int* port) {
  // At most five digits keeps strtol far from overflow. "0443" gives 443, while "0" and "65536"
  // fail.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  long value = strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *port = (int)value;
  return true;
}

bool ParseBracketed(const std::string& text, CardAddress* card, std::string* why) {
  size_t close = text.find(']');
  // text[0] is '[', so close is at least 1. "[]" gives an empty inside, which is refused as not
  // IPv6, and an IPv4 address in brackets is refused too.
  std::string inside = close == std::string::npos ? "" : text.substr(1, close - 1);
  if (close == std::string::npos || !IsIpv6Address(inside)) {
    *why = text + ": brackets hold an IPv6 address, as in [2001:db8::1]:443";
    return false;
  }
  std::string rest = text.substr(close + 1);
  card->host = inside;
  card->port = -1;
  if (rest.empty()) return true;
  if (rest[0] != ':' || !ParsePort(rest.substr(1), &card->port)) {
    *why = text + ": the port after [ADDRESS] is :1 to :65535";
    return false;
  }
  return true;
}

}  // namespace

bool IsIpv6Address(const std::string& text) {
  in6_addr address;
  return ParseIpv6(text, &address);
}

bool IsIpAddress(const std::string& text) { return IsIpv4(text) || IsIpv6Address(text); }

bool ParseCardAddress(const std::string& text, CardAddress* card, std::string* why) {
  if (text.empty()) {
    *why = "an empty card address";
    return false;
  }
  if (text[0] == '[') return ParseBracketed(text, card, why);
  size_t colon = text.find(':');
  // A full IPv6 address is taken whole with no port, so "::1:443" is the address ::1:443, not ::1
  // with port 443.
  if (colon == std::string::npos || IsIpv6Address(text)) {
    card->host = text;
    card->port = -1;
    return true;
  }
  if (text.find(':', colon + 1) != std::string::npos) {
    // Two colons or more and not an address: a port after an IPv6 address
    // cannot be told from its last group without brackets.
    *why = text + ": not an IPv6 address; with a port, write [ADDRESS]:PORT";
    return false;
  }
  // card->host is set before the port is checked, so it may hold the host part when false is
  // returned.
  card->host = text.substr(0, colon);
  if (card->host.empty() || !ParsePort(text.substr(colon + 1), &card->port)) {
    *why = text + ": HOST:PORT needs a host and a port from 1 to 65535";
    return false;
  }
  return true;
}

std::string FormatCardAddress(const std::string& host, int port) {
  if (port < 0) return host;
  // Any host with a colon is bracketed: ("::1", 443) gives "[::1]:443", which ParseCardAddress
  // reads back to the same host and port. Without a port the host is returned bare.
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

bool SameCardHost(const std::string& a, const std::string& b) {
  if (a == b) return true;
  in6_addr x, y;
  // Addresses compare by their bytes, so "::1" matches "0:0:0:0:0:0:0:1" and zones are ignored.
  // Names match only by identical text.
  if (ParseIpv6(a, &x) && ParseIpv6(b, &y)) return memcmp(&x, &y, sizeof(x)) == 0;
  in_addr p, q;
  return inet_pton(AF_INET, a.c_str(), &p) == 1 && inet_pton(AF_INET, b.c_str(), &q) == 1 &&
         p.s_addr == q.s_addr;
}

void SetAddressFamily(int family) { addressFamily.store(family); }

bool CardAddressForRecord(const std::string& host, size_t room, std::string* address,
                          std::string* why) {
  // room counts the terminator, so the host fits when it is shorter than room.
  if (host.size() < room) {
    *address = host;
    return true;
  }
  std::vector<CardEndpoint> endpoints;
  // Port 0, since only the addresses are wanted. endpoints[0] below exists because ResolveCard
  // returns true only with at least one endpoint.
  if (!ResolveCard(host.c_str(), 0, &endpoints)) {
    *why = "cannot find the address of " + host;
    return false;
  }
  for (const CardEndpoint& endpoint : endpoints) {
    std::string text = EndpointText((const sockaddr*)&endpoint.address);
    if (!text.empty() && text.size() < room) {
      *address = text;
      return true;
    }
  }
  // Only IPv6 addresses too long for the record: it holds the first one's
  // start, and the connect goes by the name the library was told.
  *address = EndpointText((const sockaddr*)&endpoints[0].address).substr(0, room - 1);
  return true;
}

}  // namespace vidoze_private

using namespace vidoze_private;

bool ResolveCard(const char* host, unsigned port, std::vector<CardEndpoint>* endpoints) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  int family = addressFamily.load();
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  // Cleared first, so endpoints is empty whenever false is returned. Entries too big for
  // sockaddr_storage are skipped, and if every entry is skipped the result is false.
  endpoints->clear();
  if (host == nullptr || getaddrinfo(host, service.c_str(), &hints, &list) != 0) return false;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    CardEndpoint endpoint;
    if (a->ai_addrlen > sizeof(endpoint.address)) continue;
    memset(&endpoint, 0, sizeof(endpoint));
    memcpy(&endpoint.address, a->ai_addr, a->ai_addrlen);
    endpoint.size = a->ai_addrlen;
    endpoints->push_back(endpoint);
  }
  freeaddrinfo(list);
  return !endpoints->empty();
}

std::string EndpointText(const sockaddr* address) {
  char text[NI_MAXHOST] = {0};
  // Any family other than AF_INET6 is given the IPv4 size.
  socklen_t size = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(address, size, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return text;
}

std::string WithoutZone(const std::string& host) {
  // Only a valid IPv6 address loses its %zone: "fe80::1%eth0" gives "fe80::1", and anything else
  // is returned as it is.
  return IsIpv6Address(host) ? host.substr(0, host.find('%')) : host;
}
