#!/bin/bash
# Installs the build into a scratch DESTDIR and uses the installed tree the
# way an outside developer and an operator would: builds a C program against
# it through pkg-config and through find_package and runs it without
# LD_LIBRARY_PATH, runs the installed programs, renders the man pages and
# asks the completion. Nothing outside the scratch directory is written.
#   install_test.sh BUILD_DIR SOURCE_DIR PREFIX LIBDIR VERSION C_COMPILER SCRATCH [C_FLAGS]
# (C_FLAGS: those of the build, e.g. -m32, which an outside program needs too)
# (grep reads its whole input here: with pipefail, grep -q ending a pipe
# early would fail the writer with SIGPIPE.)
set -euo pipefail
build=$1 src=$2 prefix=$3 libdir=$4 version=$5 cc=$6 scratch=$7 cflags=${8:-}
unset LD_LIBRARY_PATH
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
root=$scratch/root
DESTDIR=$root cmake --install "$build" >"$scratch/install.log"
top=$root$prefix
lib=$root$libdir

echo "--- installed files"
for f in sbin/kelsvc bin/kelctl include/vidoze.h include/kelaccess.h \
         share/man/man8/kelsvc.8.gz share/man/man1/kelctl.1.gz \
         share/bash-completion/completions/kelctl libexec/kelsvc/kelsim.py; do
  [ -e "$top/$f" ] || fail "$f is not installed"
done
for f in libvidoze.so libvidoze.so.1 pkgconfig/vidoze.pc cmake/vidoze/vidozeConfig.cmake \
         cmake/vidoze/vidozeConfigVersion.cmake cmake/vidoze/vidozeTargets.cmake; do
  [ -e "$lib/$f" ] || fail "$libdir/$f is not installed"
done
[ -n "$(find "$root" -name kelsvc.service)" ] || fail "no systemd unit"
[ -n "$(find "$root" -path '*/default/kelsvc')" ] || fail "no defaults file"

echo "--- library names"
[ "$(readlink "$lib/libvidoze.so")" = libvidoze.so.1 ] || fail "libvidoze.so does not link to libvidoze.so.1"
soname=$(objdump -p "$lib/libvidoze.so.1" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libvidoze.so.1 ] || fail "SONAME is '$soname'"
for f in "$top/bin/kelctl" "$top/sbin/kelsvc" "$lib/libvidoze.so.1"; do
  if objdump -p "$f" | grep -E 'RPATH|RUNPATH' | grep -F "$build" >/dev/null; then
    fail "$f still looks for libraries in the build tree"
  fi
done

# Runs an outside program and checks that it took the installed library.
run_outside() {
  local program=$1
  local deps
  deps=$(ldd "$program")  # whole, not piped into grep -q, which may cut it short
  grep -qF "libvidoze.so.1 => $lib/libvidoze.so.1" <<<"$deps" || fail "$program does not use the installed library: $deps"
  "$program" || fail "$program failed"
}

echo "--- pkg-config"
flags=$(PKG_CONFIG_PATH=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs vidoze)
[ "$(PKG_CONFIG_PATH=$lib/pkgconfig pkg-config --modversion vidoze)" = "${version%.*}" ] || fail "pkg-config version"
"$cc" $cflags -std=c11 -Wall -Wextra -Werror "$src/tests/install/outside/outside.c" $flags \
  -Wl,-rpath,"$lib" -o "$scratch/outside_pc"
run_outside "$scratch/outside_pc"

echo "--- find_package"
cmake -S "$src/tests/install/outside" -B "$scratch/fp" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$top" -DCMAKE_C_FLAGS="$cflags -Wall -Wextra -Werror" >"$scratch/fp.log"
cmake --build "$scratch/fp" >>"$scratch/fp.log"
run_outside "$scratch/fp/outside"

echo "--- installed programs"
release=${version%.*} buildno=${version##*.}  # 1.2.3.4: release 1.2.3, build 4
[ "$("$top/bin/kelctl" --version)" = "kelctl $release (Build $buildno)" ] || fail "kelctl --version: $("$top/bin/kelctl" --version)"
# -v prints the header and goes on to start: on a device that does not
# exist it ends at once, in namespaces of its own (its PID file is private).
set +e
header=$("$src/tests/support/in_ns.sh" "$top/sbin/kelsvc" -v -f -d /nonexistent/kel 2>&1)
status=$?
set -e
[ $status = 255 ] || fail "kelsvc -v -f on a missing device ended with $status"
grep -qF " version $release (Build $buildno)" <<<"$header" || fail "kelsvc -v: $header"

echo "--- man pages"
for page in "$top/share/man/man8/kelsvc.8.gz" "$top/share/man/man1/kelctl.1.gz"; do
  warnings=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
  MANPAGER=cat man -l "$page" | grep "EXIT STATUS" >/dev/null || fail "$page does not render"
done
MANPATH=$top/share/man MANPAGER=cat man kelctl | grep "kelctl - talk to the KEL" >/dev/null || fail "man kelctl"

echo "--- completion"
complete_line() {  # complete_line WORD...: what the completion offers for the last word
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _kelctl; echo "${COMPREPLY[*]}"' \
    _ "$top/share/bash-completion/completions/kelctl" "$@"
}
[ "$(complete_line kelctl g)" = getoid ] || fail "completion of a command: $(complete_line kelctl g)"
[ "$(complete_line kelctl -v s)" = "setoid settime status" ] || fail "completion after -v: $(complete_line kelctl -v s)"
[ "$(complete_line kelctl --v)" = --version ] || fail "completion of an option"
[ "$(complete_line kelctl getoid 16 -)" = -i ] || fail "completion of -i"
[ "$(complete_line kelctl -T t)" = tcp ] || fail "completion of a transport"
[ "$(complete_line kelctl -T tcp -H card -U admin p)" = "put probe" ] || fail "completion after options with values"
(cd "$scratch" && [ "$(complete_line kelctl put outside_p)" = outside_pc ]) || fail "completion of a local file"
mkdir -p "$scratch/outside_dir" "$scratch/xdg/kelctl"
(cd "$scratch" && [ "$(complete_line kelctl fetch log.txt outside_d)" = outside_dir/ ]) || fail "completion of a directory"
# Cards from the known-cards file and the groups, groups by name: scratch files only.
printf '# pinned\ncard07.lab:8443 AB:CD\n' >"$scratch/known_cards"
printf 'transport = tcp\n[group rack1]\ncard[01-04].lab\n' >"$scratch/system.conf"
printf '[group rack2]\n  card[05-08].lab, spare.lab\n' >"$scratch/xdg/kelctl/config"
export VIDOZE_KNOWN_CARDS=$scratch/known_cards KELCTL_SYSTEM_CONFIG=$scratch/system.conf XDG_CONFIG_HOME=$scratch/xdg
[ "$(complete_line kelctl -g r)" = "rack1 rack2" ] || fail "completion of -g: $(complete_line kelctl -g r)"
[ "$(complete_line kelctl -H c)" = "card07.lab:8443 card[01-04].lab card[05-08].lab,spare.lab" ] ||
  fail "completion of -H: $(complete_line kelctl -H c)"
[ "$(complete_line kelctl trust card0)" = "card07.lab:8443" ] || fail "completion of trust: $(complete_line kelctl trust card0)"
[ "$(complete_line kelctl help se)" = "setoid settime" ] || fail "completion of help"
echo "all good"
