// kelctl's `trust [--yes] HOST[:PORT]`: shows the certificate a card's web
// server presents and pins it in the known-cards file after a yes.
// `trust --expect SHA256 HOST[:PORT]` pins it at once, but only when its
// fingerprint is the one given.
#pragma once

#include "vidoze.h"

int KelctlTrust(const vidozeInterface* vi, int argc, char** argv);
