#!/bin/bash
# Builds the Debian package, installs it on this machine as an administrator
# would, checks the installed programs, man page and systemd unit, then
# purges it and checks that nothing it installed is left (as root).
#   scripts/package_check.sh            build, install, check, purge
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
fail() { echo "FAIL: $*" >&2; exit 1; }

echo "=== package build ==="
cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DKEL_WERROR=ON >/dev/null
cmake --build build-deb -j"$(nproc)" --target kelsvc kelctl vidoze
rm -f build-deb/kelsvc_*.deb
(cd build-deb && cpack -G DEB >/dev/null)
deb=$(ls "$PWD"/build-deb/kelsvc_*.deb)
dpkg-deb --info "$deb"

echo "=== install ==="
if dpkg -s kelsvc >/dev/null 2>&1; then apt-get purge -y kelsvc; fi
# Paths of the package that exist before it comes (/usr, /lib, ...) may stay.
# So may what the service makes at run time, when something else made it.
runtime="/run/.zovasvc /run/.zovasvc.lock /run/kelsvc /etc/systemd/system/multi-user.target.wants/kelsvc.service"
existed=$({ dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||'; tr ' ' '\n' <<<"$runtime"; } |
  while read -r path; do
    if [ -n "$path" ] && { [ -e "$path" ] || [ -L "$path" ]; }; then echo "$path"; fi
  done)
# Whatever fails from here on, the machine is left without the package.
trap 'apt-get purge -y kelsvc >/dev/null 2>&1 || true' EXIT
apt-get install -y -q --no-install-recommends "$deb"
files=$(dpkg -L kelsvc)

echo "=== installed programs ==="
kelctl --version
header=$(tests/support/in_ns.sh kelsvc -v -f -d /nonexistent/kel 2>&1) || true
echo "$header"
grep -F " version " <<<"$header" >/dev/null || fail "kelsvc -v printed no header"
page=$(MANPAGER=cat man kelctl) || fail "man kelctl"
grep -F "kelctl - talk to the KEL" <<<"$page" >/dev/null || fail "man kelctl shows another page"
MANPAGER=cat man 8 kelsvc >/dev/null || fail "man kelsvc"
ldd /usr/bin/kelctl | grep -E "libvidoze.so.1 => /(usr/)?lib/" || fail "kelctl does not find the library"
pkg-config --cflags --libs vidoze

echo "=== systemd unit ==="
unit=$(grep '/kelsvc.service$' <<<"$files")
systemd-analyze verify "$unit"
systemd-analyze security --offline=true "$unit" | tail -1

echo "=== purge ==="
apt-get purge -y -q kelsvc
left=""
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  grep -qxF "$path" <<<"$existed" && continue
  left="$left $path"
done < <(echo "$files"; tr ' ' '\n' <<<"$runtime")
[ -z "$left" ] || fail "left behind after purge:$left"
echo "package installs and purges cleanly"
