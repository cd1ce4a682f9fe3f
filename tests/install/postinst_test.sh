#!/bin/sh
# packaging/postinst reads the device setting of /etc/default/kelsvc as data,
# as systemd's EnvironmentFile= does: an unquoted value with blanks is one
# value, never a command. The real script runs on a first install, in a
# mount namespace of its own whose /etc/default is a scratch directory, with
# the Debian helpers replaced by stubs that record their calls.
# Usage: postinst_test.sh POSTINST SCRATCH
set -eu
postinst=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/etc-default" "$scratch/bin"
for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$helper" "$scratch" > "$scratch/bin/$helper"
  chmod +x "$scratch/bin/$helper"
done

failures=0
# check LABEL DEFAULTS_TEXT EXPECTED_WORD: runs the first install with the
# defaults file holding DEFAULTS_TEXT; EXPECTED_WORD "enable" or "not".
check() {
  label=$1 text=$2 expected=$3
  rm -f "$scratch/calls" "$scratch/ran" "$scratch/err"
  printf '%s\n' "$text" > "$scratch/etc-default/kelsvc"
  unshare --mount sh -c 'mount --bind "$1/etc-default" /etc/default && PATH="$1/bin:$PATH" sh "$2" configure' \
    check "$scratch" "$postinst" 2> "$scratch/err" > /dev/null || true
  got=not
  if grep -q '^deb-systemd-helper enable kelsvc.service' "$scratch/calls" 2>/dev/null; then got=enable; fi
  if [ -e "$scratch/ran" ]; then
    echo "FAIL $label: a word of the setting ran as a command"
    failures=$((failures + 1))
  elif [ "$got" != "$expected" ]; then
    echo "FAIL $label: expected $expected, got $got"; cat "$scratch/err"
    failures=$((failures + 1))
  else
    echo "ok   $label"
  fi
}

check unquoted_second_word "KELSVC_DEVICE=/dev/null touch $scratch/ran" not
grep -q "kelsvc: /dev/null touch $scratch/ran is not a character device" "$scratch/err" ||
  { echo "FAIL unquoted_second_word: the whole value is not named"; failures=$((failures + 1)); }
check command_substitution "KELSVC_DEVICE=\$(touch $scratch/ran)/dev/null" not
check plain "KELSVC_DEVICE=/dev/null" enable
check double_quoted 'KELSVC_DEVICE="/dev/null"' enable
check single_quoted_with_blanks "  KELSVC_DEVICE = '/dev/null'  " enable
check last_line_wins "KELSVC_DEVICE=/dev/kel-missing
# KELSVC_DEVICE=/dev/kel-missing
KELSVC_DEVICE=/dev/null" enable
# Unset, the unit's own default stands (a character device on some hosts).
default=not
if [ -c /dev/ttyS2 ]; then default=enable; fi
check default_when_unset "#KELSVC_DEVICE=/dev/null" $default
exit $((failures > 0))
