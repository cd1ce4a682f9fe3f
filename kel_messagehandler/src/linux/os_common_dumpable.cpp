// A process that holds a secret (a password read from a file, a prompt or
// the environment) keeps it out of core dumps and away from other processes
// of the same user: not dumpable, so no core file, no ptrace attach and no
// /proc/PID/mem for anyone but root.
#include <sys/prctl.h>

#include "os_common_svc.h"

int OSCommonKeepSecretsPrivate(void) { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : -1; }
