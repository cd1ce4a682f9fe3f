// What the library lends kelctl beyond its public interface. These are not
// an API for other programs: they live in namespace vidoze_private and the
// linker exports them under a version node named after the exact build
// (VIDOZE_PRIVATE_<version>, see vidoze_private.map.in), so a kelctl runs only
// with the library it was built with and fails to load, rather than
// misbehave, beside any other.
#ifndef VIDOZE_PRIVATE_H
#define VIDOZE_PRIVATE_H

#define VIDOZE_PRIVATE __attribute__((visibility("default")))

// The running service's paths and state file.
#include "service_state.h"

namespace vidoze_private {

}  // namespace vidoze_private

#endif
