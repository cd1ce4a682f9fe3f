// A card's address: how the user writes it (HOST, HOST:PORT, IPv4, IPv6,
// [IPv6]:PORT), how it is written back, and the socket addresses it
// resolves to. Every place that reads, shows, compares or connects to a
// card's address goes through here, so a new form of address is one new
// case in this file. The parts kelctl uses are declared in
// vidoze_private.h.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "vidoze_private.h"

// One socket address to try.
struct CardEndpoint {
  sockaddr_storage address;
  socklen_t size;
};

// Every address of host (a name or an address, no brackets) for port, in
// the resolver's order, limited to the family set by SetAddressFamily.
// false when there is none.
bool ResolveCard(const char* host, unsigned port, std::vector<CardEndpoint>* endpoints);

// The numeric text of a socket address, an IPv6 one with its %zone; "" if
// it has none.
std::string EndpointText(const sockaddr* address);

// An IPv6 address without its %zone (an IPv4 address or a name as it is),
// for what knows no zones: certificates, the Host: header.
std::string WithoutZone(const std::string& host);
