#!/bin/bash
# The live demonstration behind scripts/run.sh; runs inside private namespaces
# (tests/support/in_net_ns.sh), so /var/run here is a private tmpfs and the
# card's network face (127.0.0.5) and its FTP server (127.0.0.6) live on a
# loopback interface of their own.
#   demo.sh BUILD_DIR
set -uo pipefail
BUILD=${1:?build directory}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d /tmp/kelsvc-demo.XXXXXX)
SIM_PID=""; SVC_PID=""; FTP_PID=""
CARD_ADDRESS=127.0.0.5
FTP_ADDRESS=127.0.0.6

stop_all() {
  trap - INT TERM EXIT
  echo
  echo "### stopping"
  [ -n "$SVC_PID" ] && kill -INT "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill -TERM "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  [ -n "$FTP_PID" ] && kill -TERM "$FTP_PID" 2>/dev/null && wait "$FTP_PID" 2>/dev/null
  rm -rf "$WORK"
  exit 0
}
trap stop_all INT TERM EXIT

# The card plays a short script: heartbeat, a host information check, then an
# announced reset (the service holds client traffic for 45 s).
cat > "$WORK/scenario" <<'SCN'
500 EVENT="heartbeat";
2000 EVENT="chkhostinfo";
3000 EVENT="quiesce";
SCN

python3 "$ROOT/tools/kelsim.py" --link "$WORK/ttyKEL" --scenario "$WORK/scenario" \
  --net --object 16:2=$CARD_ADDRESS --log "$WORK/card.log" --timeout-s 0 > "$WORK/sim.out" &
SIM_PID=$!
# The card's file server for the network transport: a real FTP server with
# the account the card reports (objects 16:6 and 16:8, kelftp / kelftp).
mkdir -p "$WORK/ftp"
/usr/bin/python3 -m pyftpdlib -i $FTP_ADDRESS -p 21 -d "$WORK/ftp" -u kelftp -P kelftp -w \
  > "$WORK/ftp.log" 2>&1 &
FTP_PID=$!
for _ in $(seq 100); do [ -e "$WORK/ttyKEL" ] && break; sleep 0.05; done

echo "### kelsvc -f -d $WORK/ttyKEL  (trace output follows, prefixed 'svc|')"
"$BUILD/bin/kelsvc" -f -d "$WORK/ttyKEL" 2>&1 | sed -u 's/^/svc| /' &
SVC_PID=$(pgrep -n -x kelsvc || true)
for _ in $(seq 100); do [ -S /var/run/kelsvc/.KelMessageHandlerService ] && break; sleep 0.05; done
[ -z "$SVC_PID" ] && SVC_PID=$(pgrep -n -x kelsvc || true)

sleep 1
for cmd in "status" "run getniccfg" "ip" "setoid 17 2 demo-host" "getoid 17 2" "settime"; do
  echo "### kelctl $cmd"
  # shellcheck disable=SC2086
  "$BUILD/bin/kelctl" $cmd; echo "    (exit status $?)"
done

echo "### the same card over the network: probe, a request over TCP, a file by FTP"
"$BUILD/bin/kelctl" probe $CARD_ADDRESS
export KELCTL_PASSWORD=admin  # the card's login (never on the command line)
NET="-T tcp -H $CARD_ADDRESS -U admin"
# shellcheck disable=SC2086
"$BUILD/bin/kelctl" $NET run getniccfg; echo "    (exit status $?)"
head -c 100000 /dev/urandom > "$WORK/firmware.bin"
# shellcheck disable=SC2086
"$BUILD/bin/kelctl" $NET put "$WORK/firmware.bin" firmware.bin && \
  "$BUILD/bin/kelctl" $NET fetch firmware.bin "$WORK/firmware.back" && \
  cmp "$WORK/firmware.bin" "$WORK/firmware.back" && \
  echo "    100000 bytes to the card's FTP server and back, identical"

sleep 5
echo "### after the announced reset a request is held back by the service:"
"$BUILD/bin/kelctl" run getniccfg; echo "    (exit status $?)"

echo
echo "### what the card received and answered:"
cat "$WORK/card.log"
echo
echo "### running; the card's log goes on below. Ctrl-C stops everything."
tail -n 0 -f "$WORK/card.log" | sed -u 's/^/card| /' &
wait "$SIM_PID"
