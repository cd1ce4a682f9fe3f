// Why the last connect of a thread refused the card's certificate, kept so a
// program can tell its user more than "no connection" (see vidoze.h).
#pragma once

#include "vidoze.h"

void tlsClearRefusal();
// pinned: the fingerprint on record (PIN_CHANGED only), else NULL.
void tlsNoteRefusal(int reason, const char* host, unsigned port, const char* pinned,
                    const char* presented);
