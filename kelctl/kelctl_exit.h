// kelctl's exit statuses. `status` adds one per state of the card (3 to 8,
// see kelctl_status.cpp and kelctl(1)); with several cards kelctl exits
// with the worst of theirs.
#pragma once

enum KelctlExit {
  KELCTL_EXIT_OK = 0,
  KELCTL_EXIT_LIBRARY = 1,  // the library (or the host) failed
  KELCTL_EXIT_CARD = 2,     // the card answered with an error
  KELCTL_EXIT_USAGE = 64,   // the command line was wrong; nothing was sent
};
