// The session record keeps 21 characters for the card's address (its
// layout is fixed), while a card's name may have up to 253: a name that
// does not fit goes in as the IPv4 address it resolves to, and the library
// is told the name itself (vidozeSetHostName) for what depends on it.
#pragma once

#include <string>

// What goes into the record's address field (`room` bytes with its NUL)
// for the card `name`; false with *why when a name too long for it does
// not resolve to an IPv4 address.
bool KelctlCardAddress(const std::string& name, size_t room, std::string* address,
                       std::string* why);
