#!/bin/bash
# The kelsvc daemon against its peers, relaying the same fast card responder
# in one run, and one table of the figures:
#   bench/relay_peers.sh [BUILD_DIR] [SECONDS_PER_ROW] [IDLE_SECONDS] [SHARE_ROUNDS]
# Rows: the line itself (a client on the pty, the floor), socat and ser2net
# relaying a Unix socket to the pty (no Nagle to turn off there), kelsvc with 1, 8, 32 and 62 clients kept
# connected and connecting per request; then the same at a paced 115,200
# baud; then kelsvc's idle wake-ups. CPU is the relay process's own, from
# /proc/<pid>/stat, per answered request. Runs as root in its own mount, PID
# and network namespaces (nothing on the host is touched).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-plain}" && pwd)
secs=${2:-5}
idle=${3:-30}
rounds=${4:-7}

if [ -z "${KEL_BENCH_INSIDE:-}" ]; then
  export KEL_BENCH_INSIDE=1
  exec unshare --net "$here/../tests/support/in_ns.sh" bash "$0" "$build" "$secs" "$idle" "$rounds"
fi
ip link set lo up

bin=$build/bin
load=$bin/relay_load
card=$bin/kelcard_fast
work=$(mktemp -d /run/relay_peers.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
hz=$(getconf CLK_TCK)

# The process's user and system time in clock ticks (0 for no process).
cpu_ticks() { if [ "$1" = 0 ]; then echo 0; else awk '{print $14 + $15}' "/proc/$1/stat"; fi; }

# row NAME PID LOAD_ARGS...: one table row for the relay process PID.
row() {
  local name=$1 pid=$2; shift 2
  local before after out requests
  before=$(cpu_ticks "$pid")
  out=$("$load" "$@" --seconds "$secs")
  after=$(cpu_ticks "$pid")
  requests=$(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$out")
  eval "$(tr ' ' '\n' <<<"$out" | grep '=')"
  local cpu="-"
  [ "$pid" != 0 ] && [ "$requests" -gt 0 ] &&
    cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN{printf "%.1f", t * 1e6 / hz / n}')
  printf '%-34s %9s %9s %9s %10s %8s %7s\n' "$name" "$rps" "$p50_us" "$p99_us" "$cpu" "$refused" "$failed"
}

# start_card BAUD: a responder on a new pty; sets $pty.
start_card() {
  "$card" --baud "$1" >"$work/card.out" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/card.out" ] && break; sleep 0.05; done
  pty=$(head -1 "$work/card.out")
}

wait_for() { for _ in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.05; done; return 1; }

start_kelsvc() {
  "$bin/kelsvc" -f -d "$pty" >"$work/kelsvc.log" 2>&1 &
  kelsvc=$!
  pids+=($kelsvc)
  wait_for /run/kelsvc/.KelMessageHandlerService
  sleep 0.5  # the event thread's first poll is held by the card from here on
}

stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

header() {
  printf '\n%s\n' "$1"
  printf '%-34s %9s %9s %9s %10s %8s %7s\n' relay req/s p50_us p99_us cpu_us/req refused failed
}

suite() {  # suite BAUD TITLE
  local baud=$1
  header "$2"
  start_card "$baud"
  row "line (pty, floor)" 0 --proto line --to "dev:$pty"

  socat UNIX-LISTEN:"$work/socat.sock" FILE:"$pty",raw,echo=0 &
  local socat=$!
  pids+=($socat)
  wait_for "$work/socat.sock"
  row "socat" "$socat" --proto line --to "unix:$work/socat.sock"
  stop_pid "$socat"

  cat >"$work/ser2net.yaml" <<EOF
connection: &bench
  accepter: unix,$work/ser2net.sock
  connector: serialdev,$pty,115200n81,local
  options:
    chardelay: false
    kickolduser: true
EOF
  ser2net -n -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >/dev/null 2>&1 &
  local s2n=$!
  pids+=($s2n)
  wait_for "$work/ser2net.sock"
  row "ser2net (no chardelay)" "$s2n" --proto line --to "unix:$work/ser2net.sock"
  # One connection per request, as the client library makes them.
  row "ser2net library-style" "$s2n" --proto line --to "unix:$work/ser2net.sock" --library
  stop_pid "$s2n"

  start_kelsvc
  local n
  for n in 1 8 32 62; do
    row "kelsvc $n persistent" "$kelsvc" --proto kel --to unix:/run/kelsvc/.KelMessageHandlerService --clients "$n"
  done
  for n in 1 8 32 62; do
    row "kelsvc $n library-style" "$kelsvc" --proto kel --to unix:/run/kelsvc/.KelMessageHandlerService --clients "$n" --library
  done
}

suite 0 "unpaced line (the responder answers at once)"
stop_pid "$kelsvc"
suite 115200 "paced line, 115200 baud (each answer leaves after request and answer crossed the line)"

# Idle: every thread's context switches over $idle seconds, no clients.
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }
a=$(switches "$kelsvc")
sleep "$idle"
b=$(switches "$kelsvc")
printf '\nkelsvc idle over %s s, no clients: %s wake-ups (%.2f/s), event poll held by the card for 30 s\n' \
  "$idle" $((b - a)) "$(awk -v d=$((b - a)) -v s="$idle" 'BEGIN{print d / s}')"

# The relay's share of the line time at 115,200 baud. One row each is too
# coarse for it: the paced card's timing drifts over a run by more than the
# share itself. So the line and kelsvc (one persistent client) take turns,
# round after round, and the share is the median of the rounds' differences.
p50_of() { "$load" "$@" --seconds 3 | tr ' ' '\n' | sed -n 's/^p50_us=//p'; }
stop_pid "$kelsvc"
start_card 115200
deltas=()
for _ in $(seq "$rounds"); do
  line_p50=$(p50_of --proto line --to "dev:$pty")
  start_kelsvc
  relay_p50=$(p50_of --proto kel --to unix:/run/kelsvc/.KelMessageHandlerService --clients 1)
  stop_pid "$kelsvc"
  deltas+=("$(awk -v r="$relay_p50" -v l="$line_p50" 'BEGIN{printf "%.1f %.1f", r - l, l}')")
done
printf '\n115200 baud, line and kelsvc in turn over %s rounds: p50 added by kelsvc per exchange (us):' "$rounds"
printf ' %s' $(printf '%s\n' "${deltas[@]}" | awk '{print $1}')
printf '\n'
printf '%s\n' "${deltas[@]}" | sort -n | awk '{d[NR] = $1; l[NR] = $2}
  END {m = int((NR + 1) / 2); printf "median %.1f us of a %.1f us exchange: %.2f %% of line time\n", d[m], l[m], 100 * d[m] / l[m]}'
