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

// The running service's paths and state file.
#include "service_state.h"

namespace vidoze_private {

// Keeps this process out of core dumps and debuggers' reach before a secret
// (a password) is read into memory; kept by forked children. 0, or -1.
VIDOZE_PRIVATE int KeepSecretsPrivate();

// The library's rule for links on the way to a fetch's local file (see
// local_path.h): 0, or an errno value; EACCES for a refused link, with *why
// naming it and the reason.
VIDOZE_PRIVATE int ResolveLocalPath(const std::string& path, std::string* resolved,
                                    std::string* why);

// The known-cards file's reading, for kelctl trust to show a pin it would
// replace: the 64 lowercase hex digits of a SHA-256 fingerprint (colons
// dropped) into out, false when text is none; and the fingerprint pinned on
// a line for exactly hostPort, as the file writes it ("" when none).
VIDOZE_PRIVATE bool KnownCardsNormalise(const char* text, char out[65]);
VIDOZE_PRIVATE std::string KnownCardsPinnedFor(const char* path, const char* hostPort);

// A card as the user wrote it, taken apart: the host (a name or an address,
// without brackets; an IPv6 address keeps its %zone) and the port, -1 when
// none was given.
struct CardAddress {
  std::string host;
  int port = -1;
};

// Reads HOST, HOST:PORT, an IPv4 address, an IPv6 address (bare, with
// %zone, or in brackets) and [IPv6]:PORT. false with *why for what is none
// of these, e.g. an IPv6 address followed by a port without the brackets.
VIDOZE_PRIVATE bool ParseCardAddress(const std::string& text, CardAddress* card,
                                     std::string* why);

// The card written back the way ParseCardAddress reads it (port -1: none),
// and the way the known-cards file keys it: an IPv6 address with a port in
// brackets.
VIDOZE_PRIVATE std::string FormatCardAddress(const std::string& host, int port);

// true when text is an IPv4 or IPv6 address (a %zone allowed), not a name.
VIDOZE_PRIVATE bool IsIpAddress(const std::string& text);
VIDOZE_PRIVATE bool IsIpv6Address(const std::string& text);

// true when a and b name the same card: equal texts, or two texts of one
// IP address (2001:db8::1 and 2001:DB8:0::1; a %zone is not compared).
VIDOZE_PRIVATE bool SameCardHost(const std::string& a, const std::string& b);

// Which addresses the connects of this process may use: 0 any (the
// resolver's order), 4 IPv4 only, 6 IPv6 only.
VIDOZE_PRIVATE void SetAddressFamily(int family);

// What goes into the session record's address field (room bytes with its
// NUL) for host: the host itself when it fits, else the first of its
// addresses that fits; false with *why when it has none. The library
// connects by the card's name (vidozeSetHostName) when one is set, so this
// is only what the record shows.
VIDOZE_PRIVATE bool CardAddressForRecord(const std::string& host, size_t room,
                                         std::string* address, std::string* why);

// Why a certificate was refused, as a phrase ("it has expired") for a
// VIDOZE_TLS_REFUSED_* reason.
VIDOZE_PRIVATE const char* TlsRefusalText(int reason);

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

// Forgets everything one session left behind (the transports' session
// records and password, the HTTPS SID and login state, the card's name,
// the reasons of the last refusals) and uninitialises the library, so a
// process that serves card after card starts each one as a new process
// would. Not for use while another thread has a request running.
VIDOZE_PRIVATE void ForgetSession();

// For the TCP session handed over last, whose card was not probed: its
// first connection tries the newer port, then the older one, and keeps the
// one that answered. One connection per card fewer than a probe first;
// ForgetSession ends it.
VIDOZE_PRIVATE void TcpPortUnknown();

// For a process that serves card after card over HTTPS to its end: the SSL
// library, once loaded, stays loaded, and its connections share one client
// context (the system's trust store read once), instead of both being made
// anew for every card. What a card leaves behind is still forgotten by
// ForgetSession. Loads nothing itself, so it costs a TCP-only process
// nothing; there is no way back.
VIDOZE_PRIVATE void KeepTlsBetweenSessions();

}  // namespace vidoze_private

#endif
