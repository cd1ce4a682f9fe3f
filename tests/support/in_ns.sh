#!/bin/sh
# Runs "$@" in fresh mount and PID namespaces with a private tmpfs on /run
# (/var/run links to /run), so that a service under test keeps its fixed
# paths without touching the host's. The command becomes PID 1 of its
# namespace: every process it leaves behind is killed when it exits.
exec unshare --mount --pid --fork --mount-proc --propagation private \
  sh -c 'mount -t tmpfs none /run && exec "$@"' in_ns "$@"
