#!/bin/bash
# The collection's checks, offline: the unit tests of module_utils, the
# built and installed collection, ansible-doc, ansible-lint and yamllint,
# then the playbooks against the simulator's cards. Run as root in a network
# namespace of its own, where the cards' fixed ports and addresses are free:
#   tests/support/in_net_ns.sh ansible/tests/run.sh BUILD_DIR
# Everything it writes is under one scratch directory, removed at the end.
set -uo pipefail
BUILD=$(cd "${1:?build directory with bin/kelctl}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
COLLECTION=$ROOT/ansible
PLAYBOOKS=$COLLECTION/tests/integration/playbooks
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kel-ansible.XXXXXX")
PIDS=()

stop_all() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  # KEEP_WORK=1 keeps the logs and the cards' files for a look after a failure.
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap stop_all EXIT

# Ansible, kelctl and the Python tools keep their files in the scratch directory.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache
export ANSIBLE_CONFIG=$COLLECTION/tests/integration/ansible.cfg
export ANSIBLE_HOME=$WORK/ansible ANSIBLE_LOCAL_TEMP=$WORK/ansible/tmp
export ANSIBLE_COLLECTIONS_PATH=$WORK/collections ANSIBLE_NOCOLOR=1
export KELCTL_SYSTEM_CONFIG=$WORK/kelctl.conf VIDOZE_KNOWN_CARDS=$WORK/known_cards
export PYTHONDONTWRITEBYTECODE=1 PATH=$BUILD/bin:$PATH
unset KELCTL_PASSWORD VIDOZE_TLS_INSECURE
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$WORK/ftp" "$WORK/tftp" "$WORK/logs"
PYTHON=/usr/bin/python3  # Debian's, with ansible-core and pytest

passed=0
failed=0
# check NAME COMMAND...: one case; its output goes to logs/NAME, shown on failure.
check() {
  local name=$1 start=$SECONDS; shift
  if "$@" > "$WORK/logs/$name" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1)); echo "FAIL $name ($((SECONDS - start)) s)"
    sed 's/^/    /' "$WORK/logs/$name"
  fi
}
# The PLAY RECAP line of a playbook's output in logs/NAME.
recap() { grep -E "^$2 +:" "$WORK/logs/$1"; }

# --- the cards, started first: they boot while the collection is checked --
# One card with every face at 127.0.0.5 (TCP, HTTPS with a self-signed
# certificate; its FTP server at .6), one that never finishes a login at
# .9, and a rack of 32 at 127.0.1.1-32 (TCP).
CARD=127.0.0.5
SILENT=127.0.0.9
export CARD_PASSWORD=admin
sim() { python3 "$ROOT/tools/kelsim.py" --timeout-s 1800 "$@" > /dev/null 2>> "$WORK/cards.log" & PIDS+=($!); }
sim --net --object 16:2=$CARD --https --https-cert-mode self-signed \
  --https-cert-dir "$WORK/certs" --tftp-dir "$WORK/tftp"
"$PYTHON" -m pyftpdlib -i 127.0.0.6 -p 21 -d "$WORK/ftp" -u kelftp -P kelftp -w \
  > "$WORK/ftp.log" 2>&1 & PIDS+=($!)
sim --net --object 16:2=$SILENT --net-silent-login
RACK=()
for i in $(seq 32); do RACK+=("127.0.1.$i"); sim --net --object "16:2=127.0.1.$i"; done

# --- the collection as a user gets it -----------------------------------
check unit "$PYTHON" -m pytest -q -p no:cacheprovider --basetemp="$WORK/pytest" \
  "$COLLECTION/tests/unit"
check build ansible-galaxy collection build "$COLLECTION" --output-path "$WORK/dist"
check install ansible-galaxy collection install --offline -p "$WORK/collections" \
  "$WORK"/dist/kelsvc-kel-*.tar.gz
docs() {
  for module in kel_info kel_object kel_command kel_file kel_trust; do
    ansible-doc "kelsvc.kel.$module" | grep -q '^OPTIONS' || { echo "no options: $module"; return 1; }
  done
  ansible-doc -t inventory kelsvc.kel.kelctl | grep -q '^OPTIONS'
}
check ansible-doc docs
check yamllint yamllint -s -c "$COLLECTION/.yamllint" "$COLLECTION"
check ansible-lint sh -c "cd '$COLLECTION' && ansible-lint --offline -q"

# --- the cards answer --------------------------------------------------
ready() {  # every card answers the probe within 120 s (34 Python processes start)
  local deadline=$((SECONDS + 120))
  for address in "$CARD" "${RACK[@]}"; do
    until kelctl probe "$address" > /dev/null 2>&1; do
      [ $SECONDS -lt $deadline ] || { echo "no answer from $address"; return 1; }
      sleep 0.2
    done
  done
  until (exec 3<> /dev/tcp/127.0.0.6/21) 2> /dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "no FTP server"; return 1; }
    sleep 0.2
  done
  until [ -s "$WORK/certs/card.pem" ]; do
    [ $SECONDS -lt $deadline ] || { echo "no certificate"; return 1; }
    sleep 0.2
  done
}
check cards-ready ready
FINGERPRINT=$(openssl x509 -in "$WORK/certs/card.pem" -noout -fingerprint -sha256 | cut -d= -f2)
getoid() { KELCTL_PASSWORD=$CARD_PASSWORD kelctl -T tcp -H $CARD -U admin getoid "$@"; }

# --- one card over TCP and HTTPS ----------------------------------------
check trust ansible-playbook -i "$CARD," "$PLAYBOOKS/trust.yml" -e fingerprint="$FINGERPRINT" \
  -e known_cards="$VIDOZE_KNOWN_CARDS"
# objects NAME CHANGED ARGS...: the objects playbook, whose recap must count
# CHANGED changed tasks.
objects() {
  local name=$1 changed=$2; shift 2
  ansible-playbook -i "$CARD," "$PLAYBOOKS/objects.yml" -e transport="$transport" "$@" &&
    recap "$name" "$CARD" | grep -q "changed=$changed "
}
for transport in tcp https; do
  check "$transport-first" objects "$transport-first" 1 -e host_name="rack-a-$transport"
  check "$transport-again" objects "$transport-again" 0 -e host_name="rack-a-$transport"
  # Check mode reports the change and leaves the card as it was.
  in_check_mode() {
    objects "$transport-check" 1 --check -e host_name=other &&
      [ "$(getoid 17 2)" = "rack-a-$transport" ]
  }
  check "$transport-check" in_check_mode
  with_diff() {
    objects "$transport-diff" 1 --diff -e host_name="rack-b-$transport" &&
      grep -qx -- "-17:2:0 = rack-a-$transport" "$WORK/logs/$transport-diff" &&
      grep -qx -- "+17:2:0 = rack-b-$transport" "$WORK/logs/$transport-diff" &&
      [ "$(getoid 17 2)" = "rack-b-$transport" ]
  }
  check "$transport-diff" with_diff
  check "$transport-files" ansible-playbook -i "$CARD," "$PLAYBOOKS/files.yml" \
    -e transport=$transport -e work="$WORK"
  check "$transport-commands" ansible-playbook -i "$CARD," "$PLAYBOOKS/commands.yml" \
    -e transport=$transport
done

# --- refusals: each case, its state ---------------------------------------
: > "$WORK/known_cards.empty"
cat > "$WORK/cases.yml" <<EOF
cases:
  - {name: tcp wrong password, card: $CARD, transport: tcp, password: wrong,
     known_cards: $VIDOZE_KNOWN_CARDS, state: login-refused}
  - {name: https wrong password, card: $CARD, transport: https, password: wrong,
     known_cards: $VIDOZE_KNOWN_CARDS, state: login-refused}
  - {name: https certificate not pinned, card: $CARD, transport: https, password: admin,
     known_cards: $WORK/known_cards.empty, state: certificate-refused}
  - {name: https not pinned without validate_certs, card: $CARD, transport: https,
     password: admin, known_cards: $WORK/known_cards.empty, validate_certs: false,
     state: card-answers}
  - {name: tcp silent login, card: $SILENT, transport: tcp, password: admin,
     known_cards: $VIDOZE_KNOWN_CARDS, timeout: 3, state: not-answering}
EOF
refusals() {
  ansible-playbook -i localhost, "$PLAYBOOKS/refusals.yml" -e @"$WORK/cases.yml" &&
    grep -q 'validate_certs=false: the certificate of 127.0.0.5 is not checked' \
      "$WORK/logs/refusals"
}
check refusals refusals

# --- a rack from kelctl's groups: 32 cards, 8 forks, throttle 4 --------------
printf 'admin\n' > "$WORK/password"
chmod 600 "$WORK/password"
cat > "$KELCTL_SYSTEM_CONFIG" <<EOF
transport = tcp
user = admin
password_file = $WORK/password
[group rack]
127.0.1.[1-32]
EOF
printf 'plugin: kelsvc.kel.kelctl\n' > "$WORK/kelctl.yml"
inventory() {
  ansible-inventory -i "$WORK/kelctl.yml" --graph rack > "$WORK/graph" &&
    cat "$WORK/graph" && [ "$(grep -c -- '--127\.0\.1\.' "$WORK/graph")" = 32 ]
}
check inventory inventory
unset CARD_PASSWORD
converge() {  # converge LOG CHANGED: every card ok, each with CHANGED changes
  ansible-playbook -i "$WORK/kelctl.yml" "$PLAYBOOKS/fleet.yml" -f 8 || return 1
  for address in "${RACK[@]}"; do
    recap "$1" "$address" | grep -q "ok=1 .*changed=$2 .*failed=0" || return 1
  done
}
check fleet-first converge fleet-first 1
check fleet-again converge fleet-again 0

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
