#!/bin/bash
# Lets this machine run 32-bit x86 programs when its kernel cannot (no IA-32
# emulation, as on some virtual machines): registers qemu-i386-static
# (package qemu-user-static) for i386 ELF files with binfmt_misc, under a
# name of our own, and takes exactly that registration back (as root).
#   scripts/i386_exec.sh on | off
set -euo pipefail
dir=/proc/sys/fs/binfmt_misc
name=kelsvc-i386
case ${1:-} in
  on)
    # A kernel that runs them itself needs nothing.
    probe=$(mktemp -d)
    echo 'int main(void) { return 0; }' | gcc -m32 -x c - -o "$probe/probe"
    if "$probe/probe" 2>/dev/null; then rm -rf "$probe"; exit 0; fi
    rm -rf "$probe"
    [ -e "$dir/register" ] || mount -t binfmt_misc binfmt_misc "$dir"
    [ -e "$dir/$name" ] && exit 0
    # ELF, 32-bit, little-endian, executable or shared object, machine 3 (i386).
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    # F: the interpreter is opened now, so it also serves in mount namespaces.
    echo ":$name:M::$magic:$mask:/usr/bin/qemu-i386-static:F" >"$dir/register" ;;
  off)
    if [ -e "$dir/$name" ]; then echo -1 >"$dir/$name"; fi
    # Unmounted again when nothing else is registered (it was not mounted
    # before "on", as on a machine without systemd).
    if [ -e "$dir/register" ] && [ -z "$(ls "$dir" | grep -vxE 'register|status')" ]; then
      umount "$dir"
    fi ;;
  *) echo "usage: $0 on|off" >&2; exit 64 ;;
esac
