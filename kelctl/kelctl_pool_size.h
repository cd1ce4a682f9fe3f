// How many workers the fan-out may run: what --fanout asks for, as far as
// the descriptors this process may open allow. Each worker costs kelctl
// one descriptor; the workers' own (their sockets, files) are their own.
#pragma once

#include <stddef.h>

// Raises the soft limit on open descriptors to the hard one, once, and
// returns how many workers fit beside the descriptors already open and a
// reserve for kelctl's own files: at least 1 when any fit, else 0.
size_t KelctlPoolSize(size_t wanted);
