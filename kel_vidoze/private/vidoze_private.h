// What the library lends kelctl beyond its public interface. These are not
// an API for other programs: they live in namespace vidoze_private and the
// linker exports them under a version node named after the exact build
// (VIDOZE_PRIVATE_<version>, see vidoze_private.map.in), so a kelctl runs only
// with the library it was built with and fails to load, rather than
// misbehave, beside any other.
#ifndef VIDOZE_PRIVATE_H
#define VIDOZE_PRIVATE_H

#define VIDOZE_PRIVATE __attribute__((visibility("default")))

namespace vidoze_private {

// Forgets everything one session left behind (the transports' session
// records and password, the HTTPS SID and login state, the card's name,
// the reasons of the last refusals) and uninitialises the library, so a
// process that serves card after card starts each one as a new process
// would. Not for use while another thread has a request running.
VIDOZE_PRIVATE void ForgetSession();

}  // namespace vidoze_private

#endif
