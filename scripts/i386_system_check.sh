#!/bin/bash
# Stops a running kelsvc by a signal many times on a real 32-bit x86 kernel
# and then under qemu-user, with the same i386 binaries, and reports how each
# run ended: whether a fault after a stop signal is the service's or the
# user-mode emulator's. 30 runs take about 2 minutes on two cores (the
# guest's processor is emulated in software, no KVM: it boots in some 15 s
# and each run takes a little over a second in both halves), plus the
# download of the kernel package (about 50 MB) on every run. Not part of CI:
# it measures the emulator and a downloaded kernel rather than the service,
# and the i386 stage's own stop tests catch a fault of the service.
#   scripts/i386_system_check.sh [RUNS] [BUILD_DIR]
# RUNS defaults to 30; BUILD_DIR (default build-i386) is a tree configured
# with cmake/toolchain-i386.cmake, where kelsvc is brought up to date (a new
# tree is configured without the tests).
# Needs root: it installs qemu-system-x86, qemu-user-static and cpio when
# they are missing, adds the i386 architecture to dpkg to download Debian's
# 686-pae kernel package, and registers qemu-i386-static (scripts/i386_exec.sh)
# for the qemu-user half. Everything else lives in a scratch directory it
# removes; the guest's service and the qemu-user runs keep their fixed
# paths under /run in the guest and in private namespaces respectively.
# Exits 0 when every run on both ended cleanly, 1 otherwise; the last lines
# are the two summaries.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
build=${2:-build-i386}
export DEBIAN_FRONTEND=noninteractive

need=""
command -v qemu-system-i386 >/dev/null || need="$need qemu-system-x86"
command -v qemu-i386-static >/dev/null || need="$need qemu-user-static"
command -v cpio >/dev/null || need="$need cpio"
dpkg --print-foreign-architectures | grep -qx i386 || { dpkg --add-architecture i386; need="$need update"; }
if [ -n "$need" ]; then
  apt-get update
  pkgs=${need//update/}
  [ -z "${pkgs// /}" ] || apt-get install -y --no-install-recommends $pkgs
fi

# A tree configured already keeps its settings.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake" -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" -j2 --target kelsvc
kelsvc=$(realpath "$build/bin/kelsvc")

scratch=$(mktemp -d /tmp/kel-i386-check.XXXXXX)
binfmt_on=0
cleanup() {
  [ "$binfmt_on" = 0 ] || bash scripts/i386_exec.sh off
  rm -rf "$scratch"
}
trap cleanup EXIT

gcc -m32 -static -O2 -Wall -o "$scratch/stop_loop" scripts/i386_stop_loop.c

# The kernel: the newest 686-pae image of the release (SMP, PAE), unpacked.
pkg=$(apt-cache search --names-only '^linux-image-[0-9.]+-[0-9]+-686-pae-unsigned$' | awk '{print $1}' | sort -V | tail -1)
[ -n "$pkg" ] || { echo "no 686-pae kernel package found" >&2; exit 2; }
(cd "$scratch" && apt-get download "$pkg:i386" >/dev/null 2>&1)
dpkg-deb -x "$scratch"/linux-image-*.deb "$scratch/kernel"
vmlinuz=$(ls "$scratch"/kernel/boot/vmlinuz-*)

# The guest's root: the loop as its init, kelsvc and the i386 libraries it
# loads (the system's 32-bit ones), found by their
# NEEDED entries, and the loader.
root=$scratch/root
mkdir -p "$root"/{bin,lib,proc,dev,run,tmp,var}
ln -s ../run "$root/var/run"
cp "$scratch/stop_loop" "$root/init"
cp "$kelsvc" "$root/bin/kelsvc"
libdirs=(/usr/lib32 /lib32 /usr/lib/i386-linux-gnu /lib/i386-linux-gnu)
copy_needed() {
  local lib path d
  for lib in $(objdump -p "$1" | awk '/NEEDED/ {print $2}'); do
    [ -e "$root/lib/$lib" ] && continue
    path=""
    for d in "${libdirs[@]}"; do
      if [ -e "$d/$lib" ]; then path=$(realpath "$d/$lib"); break; fi
    done
    [ -n "$path" ] || { echo "no i386 $lib for $1" >&2; exit 2; }
    cp "$path" "$root/lib/$lib"
    copy_needed "$root/lib/$lib"
  done
}
copy_needed "$root/bin/kelsvc"
interp=$(readelf -p .interp "$kelsvc" | sed -n 's/.*\] *//p' | tail -1)
mkdir -p "$root$(dirname "$interp")"
[ -e "$root$interp" ] || cp "$(realpath "$interp")" "$root$interp"
mkdir -p "$root/etc"
echo /lib >"$root/etc/ld.so.conf"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$scratch/initrd.gz"

echo "=== real kernel: $(basename "$vmlinuz"), $runs runs ==="
# Arguments after -- go to init. The timeout bounds a guest that hangs.
timeout $((300 + runs * 90)) qemu-system-i386 -M pc -cpu max -smp 2 -m 1024 -nographic -no-reboot \
  -kernel "$vmlinuz" -initrd "$scratch/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 -- --guest /bin/kelsvc $runs 1000" </dev/null \
  | tr -d '\r' | tee "$scratch/guest.log" | grep -E '(^|[^a-z])run [0-9]|^  |stop-loop:' || true
guest=$(grep -o 'stop-loop:.*' "$scratch/guest.log" || echo "stop-loop: the guest gave no result")

echo "=== qemu-user: $runs runs ==="
# A registration made by someone else stays theirs.
[ -e /proc/sys/fs/binfmt_misc/kelsvc-i386 ] || binfmt_on=1
bash scripts/i386_exec.sh on
user=$(tests/support/in_ns.sh "$scratch/stop_loop" "$kelsvc" "$runs" 1000 | tee "$scratch/user.log" | grep -E '(^|[^a-z])run [0-9]|^  |stop-loop:' \
  ; true)
echo "$user"
user=$(grep -o 'stop-loop:.*' "$scratch/user.log" || echo "stop-loop: no result")

echo "real 32-bit kernel: $guest"
echo "qemu-user:          $user"
case "$guest$user" in *"faults=0 other=0"*"faults=0 other=0"*) exit 0 ;; *) exit 1 ;; esac
