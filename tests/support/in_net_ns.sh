#!/bin/sh
# Runs "$@" like in_ns.sh, and also in a fresh network namespace with only
# the loopback interface up: tests that bind the card's fixed ports (5869,
# 5860, 21) run in parallel and reach nothing outside 127.0.0.0/8.
exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' \
  "$(dirname "$0")/in_ns.sh" "$@"
