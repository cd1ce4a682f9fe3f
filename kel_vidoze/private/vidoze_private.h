// What the library lends kelctl beyond its public interface. These are not
// an API for other programs: they live in namespace vidoze_private and the
// linker exports them under a version node named after the exact build
// (VIDOZE_PRIVATE_<version>, see vidoze_private.map.in), so a kelctl runs only
// with the library it was built with and fails to load, rather than
// misbehave, beside any other.
#ifndef VIDOZE_PRIVATE_H
#define VIDOZE_PRIVATE_H

#include <string>

#define VIDOZE_PRIVATE __attribute__((visibility("default")))

namespace vidoze_private {

// Keeps this process out of core dumps and debuggers' reach before a secret
// (a password) is read into memory; kept by forked children. 0, or -1.
VIDOZE_PRIVATE int KeepSecretsPrivate();

// The library's rule for following a local file name: every link resolved,
// a link in a sticky world-writable directory followed only when it belongs
// to the caller or the directory's owner. 0, or an errno value; a refused
// link gives EACCES with *why naming it (when why is not null). kelctl asks
// it to say why the library refused a local file.
VIDOZE_PRIVATE int ResolveLocalPath(const std::string& path, std::string* resolved,
                                    std::string* why);

// The known-cards file's reading, for kelctl trust to show a pin it would
// replace: the 64 lowercase hex digits of a SHA-256 fingerprint (colons
// dropped) into out, false when text is none; and the fingerprint pinned on
// a line for exactly hostPort, as the file writes it ("" when none).
VIDOZE_PRIVATE bool KnownCardsNormalise(const char* text, char out[65]);
VIDOZE_PRIVATE std::string KnownCardsPinnedFor(const char* path, const char* hostPort);

// Forgets everything one session left behind (the transports' session
// records and password, the HTTPS SID and login state, the card's name,
// the reasons of the last refusals) and uninitialises the library, so a
// process that serves card after card starts each one as a new process
// would. Not for use while another thread has a request running.
VIDOZE_PRIVATE void ForgetSession();

}  // namespace vidoze_private

#endif
