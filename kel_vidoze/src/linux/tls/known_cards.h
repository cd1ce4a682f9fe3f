// The known-cards file: certificates the user has pinned for cards that
// carry one no authority signed. One "HOST[:PORT] FINGERPRINT" per line
// (an IPv6 address with a port is written [ADDRESS]:PORT); the
// fingerprint is SHA-256 as `openssl x509 -noout -fingerprint -sha256` prints
// it, with or without colons, in either case. A line without a port matches
// every port of that host. Blank lines and lines starting with '#' are skipped.
#pragma once

#include <string>

#define KNOWN_CARDS_DEFAULT_PATH "/etc/vidoze/known_cards"
#define KNOWN_CARDS_ENV "VIDOZE_KNOWN_CARDS"

// VIDOZE_KNOWN_CARDS when set, else /etc/vidoze/known_cards.
const char* KnownCardsPath(void);

// The 64 lowercase hex digits of a fingerprint (colons dropped) into out;
// false when text is not a SHA-256 fingerprint.
bool KnownCardsNormalise(const char* text, char out[65]);

enum KnownCardsMatch {
  KNOWN_CARDS_NOT_PINNED = 0,  // no line for this host and port
  KNOWN_CARDS_PINNED = 1,      // a line for it carries this fingerprint
  KNOWN_CARDS_CHANGED = -1,    // lines for it exist, none with this fingerprint
};

// On KNOWN_CARDS_CHANGED, pinned (65 bytes, when given) gets the 64
// lowercase hex digits of the fingerprint on record.
KnownCardsMatch KnownCardsLookup(const char* path, const char* host, unsigned port,
                                 const char* fingerprint, char* pinned = nullptr);

// The fingerprint pinned on a line for exactly hostPort (the line
// KnownCardsAdd would replace), as the file writes it; "" when none.
std::string KnownCardsPinnedFor(const char* path, const char* hostPort);

// Records "hostPort fingerprint", replacing lines for exactly that hostPort;
// makes the file's directory when missing. 0, or -1 (errno set).
int KnownCardsAdd(const char* path, const char* hostPort, const char* fingerprint);
