// kelctl's file commands: `put LOCAL REMOTE` and `fetch REMOTE LOCAL`.
// argc/argv are the words after the command word; the result is kelctl's
// exit status (0 success, 1 library failure, 64 usage error).
#pragma once

#include "vidoze.h"

int KelctlPut(const vidozeInterface* vi, int argc, char** argv);
int KelctlFetch(const vidozeInterface* vi, int argc, char** argv);
