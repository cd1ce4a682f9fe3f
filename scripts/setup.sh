#!/bin/bash
# Installs the Debian 12 packages a task needs (as root), and no more:
#   scripts/setup.sh demo    build tools, python3, pyftpdlib, openssl (scripts/run.sh)
#   scripts/setup.sh test    the demo's, GoogleTest and what the tests use (scripts/test.sh)
#   scripts/setup.sh ci      the tests', clang, qemu-user, multilib, the package
#                            checks' lintian and devscripts, prometheus (promtool)
#                            (scripts/test.sh all, .ci/run)
#   scripts/setup.sh bench   the tests', socat and ser2net (bench/relay_peers.sh)
#   scripts/setup.sh ansible the tests', ansible-core, ansible-lint, yamllint and
#                            pytest (the Ansible collection's checks)
# Nothing installed for the demo or the tests starts a service; ser2net
# (bench only) is a service that Debian enables on the serial ports.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
mode=${1:-test}

DEMO="build-essential cmake python3 python3-pyftpdlib openssl libssl3 util-linux procps iproute2"
TEST="$DEMO googletest libgtest-dev libgmock-dev pkgconf file man-db groff-base"
ANSIBLE_TOOLS="ansible-core ansible-lint yamllint python3-pytest"
ANSIBLE="$TEST $ANSIBLE_TOOLS"
CI="$TEST clang libclang-rt-14-dev g++-multilib qemu-user-static lintian devscripts dpkg-dev
    systemd prometheus $ANSIBLE_TOOLS"
BENCH="$TEST socat ser2net"
case "$mode" in
  demo) PKGS=$DEMO ;;
  test) PKGS=$TEST ;;
  ci) PKGS=$CI ;;
  bench) PKGS=$BENCH ;;
  ansible) PKGS=$ANSIBLE ;;
  *) echo "usage: $0 demo|test|ci|bench|ansible" >&2; exit 2 ;;
esac

missing=""
for p in $PKGS; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "setup.sh $mode: installing$missing"
  apt-get update
  apt-get install -y --no-install-recommends $missing
fi
