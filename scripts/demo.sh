#!/bin/bash
# The live demonstration behind scripts/run.sh; runs inside private namespaces
# (tests/support/in_ns.sh), so /var/run here is a private tmpfs.
#   demo.sh BUILD_DIR
set -uo pipefail
BUILD=${1:?build directory}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d /tmp/kelsvc-demo.XXXXXX)
SIM_PID=""; SVC_PID=""

stop_all() {
  trap - INT TERM EXIT
  echo
  echo "### stopping"
  [ -n "$SVC_PID" ] && kill -INT "$SVC_PID" 2>/dev/null && wait "$SVC_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill -TERM "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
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
  --log "$WORK/card.log" --timeout-s 0 > "$WORK/sim.out" &
SIM_PID=$!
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

sleep 7
echo "### after the announced reset a request is held back by the service:"
"$BUILD/bin/kelctl" run getniccfg; echo "    (exit status $?)"

echo
echo "### what the card received and answered:"
cat "$WORK/card.log"
echo
echo "### running; the card's log goes on below. Ctrl-C stops everything."
tail -n 0 -f "$WORK/card.log" | sed -u 's/^/card| /' &
wait "$SIM_PID"
