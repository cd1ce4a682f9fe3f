#!/bin/bash
# Sets up, builds, and runs kelsvc against the controller simulator, in
# private mount, PID and network namespaces (as root). Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
exec tests/support/in_net_ns.sh bash scripts/demo.sh "$PWD/build"
