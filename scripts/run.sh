#!/bin/bash
# Sets up, builds, and runs kelsvc against the controller simulator, in
# private mount, PID and network namespaces (as root). Ctrl-C stops everything.
# Installs only the demonstration's packages (scripts/setup.sh demo) and
# builds only what it runs: the service and kelctl with its library (the
# simulator is Python); no tests, so GoogleTest is not needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target kelsvc kelctl
exec tests/support/in_net_ns.sh bash scripts/demo.sh "$PWD/build"
