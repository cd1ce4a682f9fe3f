#!/bin/bash
# Installs what building, running and testing kelsvc needs on Debian 12 (as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
PKGS="build-essential cmake googletest libgtest-dev libgmock-dev libbenchmark-dev
      python3 util-linux procps iproute2 python3-pyftpdlib openssl libssl3
      clang libclang-rt-14-dev
      pkgconf file man-db groff-base systemd g++-multilib qemu-user-static socat ser2net
      prometheus"
missing=""
for p in $PKGS; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  apt-get update
  apt-get install -y --no-install-recommends $missing
fi
