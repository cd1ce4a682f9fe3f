#!/bin/bash
# Builds the Debian packages (kelsvc, libvidoze1, libvidoze-dev, kelctl) as a
# hardened release build, checks them with lintian (no error, no warning) and
# hardening-check, then on this machine, as an administrator would: installs
# a previous build, uses it, disables the service, upgrades to this build
# (the disable must stay), uses it again, purges, and checks that nothing the
# packages installed is left (as root).
#   scripts/package_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh ci
fail() { echo "FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
PACKAGES="kelsvc kelctl libvidoze1 libvidoze-dev"
unit=kelsvc.service
wants=/etc/systemd/system/multi-user.target.wants/$unit
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled

echo "=== package build ==="
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY: cpack installs the targets built here
# and does not build the whole tree first.
cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DKEL_WERROR=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build build-deb -j"$(nproc)" --target kelsvc kelctl vidoze kel_man_pages kel_deb_docs
make_debs() {  # make_debs OUT_DIR CMAKE_ARGS...
  local out=$1; shift
  cmake -S . -B build-deb "$@" >/dev/null
  rm -rf "$out" build-deb/*.deb
  (cd build-deb && cpack -G DEB >/dev/null)
  mkdir -p "$out"
  mv build-deb/*.deb "$out/"
}
# The previous build: the same tree with Debian revision 2~previous, older
# than this tree's own (the project's fourth version number, 2 or more) but
# not as old as the single package that the split packages break and replace.
make_debs build-deb/previous -DKEL_DEB_RELEASE=2~previous
make_debs build-deb/current -UKEL_DEB_RELEASE
for deb in build-deb/current/*.deb; do
  echo "--- $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Section Depends Recommends
done

echo "=== lintian ==="
# --fail-on warning: an error or a warning fails; info and pedantic tags are
# shown but pass. An override would need a comment saying why.
lintian --fail-on error,warning --info build-deb/current/*.deb || fail "lintian"
echo "lintian: no errors or warnings"

# Paths the packages install that exist before they come (/usr, /lib, ...)
# may stay after the purge; so may what the service makes at run time when
# something else made it.
runtime="/run/.zovasvc /run/.zovasvc.lock /run/kelsvc $wants /etc/systemd/system/$unit
  $dsh_state/$unit.dsh-also /var/lib/systemd/deb-systemd-helper-masked/$unit"
existed=$({ for deb in build-deb/current/*.deb; do dpkg-deb -c "$deb"; done | awk '{print $6}' |
    sed 's|^\./|/|; s|/$||'; tr ' ' '\n' <<<"$runtime"; } |
  while read -r path; do
    if [ -n "$path" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then echo "$path"; fi
  done)
purge_all() {
  local installed=""
  for p in $PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 && installed="$installed $p"; done
  if [ -n "$installed" ]; then apt-get purge -y -q $installed; fi
}
purge_all
[ ! -e /etc/default/kelsvc ] || fail "/etc/default/kelsvc exists before the install"
# Whatever fails from here on, the machine is left without the packages.
trap 'purge_all >/dev/null 2>&1 || true; rm -f /etc/default/kelsvc' EXIT

use_installed() {  # the programs, man pages, library and unit as installed
  kelctl --version
  local header
  header=$(tests/support/in_ns.sh kelsvc -v -f -d /nonexistent/kel 2>&1) || true
  grep -F " version " <<<"$header" >/dev/null || fail "kelsvc -v printed no header: $header"
  MANPAGER=cat man kelctl | grep -F "kelctl - talk to the KEL" >/dev/null || fail "man kelctl"
  MANPAGER=cat man 8 kelsvc >/dev/null || fail "man kelsvc"
  ldd /usr/bin/kelctl | grep -E "libvidoze.so.1 => /(usr/)?lib/" || fail "kelctl does not find the library"
  pkg-config --cflags --libs vidoze
  systemd-analyze verify "/lib/systemd/system/$unit"
}

echo "=== install the previous build ==="
# The card's device must exist for the first install to enable the service;
# /dev/null stands in for it (a character device on every machine). The
# administrator's settings are kept (confold).
echo "KELSVC_DEVICE=/dev/null" > /etc/default/kelsvc
apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold \
  "$PWD"/build-deb/previous/*.deb
dpkg -s kelsvc | grep -x "Version: .*-2~previous" >/dev/null || fail "the previous build is not installed"
[ -L "$wants" ] || fail "the first install did not enable the service"
use_installed

echo "=== the administrator disables the service; upgrade ==="
systemctl disable "$unit"
[ ! -L "$wants" ] || fail "systemctl disable left $wants"
apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold \
  "$PWD"/build-deb/current/*.deb
for p in $PACKAGES; do
  dpkg -s "$p" | grep -x "Version: .*-2~previous" >/dev/null && fail "$p was not upgraded"
done
[ ! -L "$wants" ] || fail "the upgrade enabled the service the administrator disabled"
grep -x "KELSVC_DEVICE=/dev/null" /etc/default/kelsvc >/dev/null || fail "the upgrade replaced the settings"
echo "upgrade: the administrator's disable and settings kept"
use_installed
files=$(for p in $PACKAGES; do dpkg -L "$p"; done)
for p in $PACKAGES; do echo "--- dpkg -L $p"; dpkg -L "$p"; done

echo "=== hardening-check ==="
binaries=$(while read -r f; do
    if [ -f "$f" ] && [ ! -L "$f" ] && [[ $(file -b "$f") == ELF* ]]; then echo "$f"; fi
  done <<<"$files")
[ -n "$binaries" ] || fail "no installed binaries found"
# Control-flow protection is checked by its instructions rather than by the
# program's IBT/SHSTK mark: the linker sets that mark only when every object
# carries it, and bookworm's C start files (crt1.o, crti.o) do not, so no
# program linked on bookworm has it (not /usr/bin/ls either), while every
# object of ours is compiled with -fcf-protection. Stack-clash protection
# shows as "unknown" where no function has a frame large enough to probe.
# shellcheck disable=SC2086
hardening-check --nocfprotection $binaries || fail "hardening-check"
# With it nearly every function starts with an endbr64 landing pad; without
# it only the start files' few do.
for f in $binaries; do
  code=$(objdump -d --no-show-raw-insn "$f")
  pads=$(grep -c 'endbr64' <<<"$code") || true
  returns=$(grep -cE '\sret' <<<"$code") || true
  echo "$f: $pads endbr64 landing pads, $returns returns"
  [ $((pads * 2)) -gt "$returns" ] || fail "$f: built without -fcf-protection"
done

echo "=== purge ==="
purge_all
left=""
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  grep -qxF "$path" <<<"$existed" && continue
  left="$left $path"
done < <(echo "$files"; tr ' ' '\n' <<<"$runtime"; echo /etc/default/kelsvc)
[ -z "$left" ] || fail "left behind after purge:$left"

echo "=== a first install without the card's device ==="
echo "KELSVC_DEVICE=/nonexistent/kel" > /etc/default/kelsvc
out=$(apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold \
  "$PWD"/build-deb/current/*.deb 2>&1)
grep -F "kelsvc: /nonexistent/kel is not a character device" <<<"$out" || fail "no word on the missing device"
[ ! -L "$wants" ] || fail "the service was enabled without its device"
purge_all
[ ! -e /etc/default/kelsvc ] || fail "purge left /etc/default/kelsvc"
echo "packages install, upgrade and purge cleanly"
