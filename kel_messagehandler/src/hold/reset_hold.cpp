/*
 * Defines the hold flag; it starts at 0, with no hold.
 */
#include "reset_hold.h"

std::atomic<int> bKelResetInProgress(0);
