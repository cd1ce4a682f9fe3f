#!/bin/bash
# kelctl against a fleet: one getoid to each of CARDS cards over TCP (CHAP
# login and all), at several fan-outs, and one table of the figures:
#   bench/fleet_bench.sh [BUILD_DIR] [CARDS]
# The cards are one light responder (tools/kelcard_net.c) on CARDS loopback
# addresses from 127.0.1.1 on. Each row: wall time and CPU time (user and
# system, its children included) of the whole kelctl run; peak memory of the
# kelctl process tree (kelctl forks one process per card), as the largest
# sum over its processes of PSS and of RSS seen by a sampler every 5 ms in a
# second, identical run (the sampler would slow the timed one), and the most
# processes seen at once; answered and failed cards, every card's line
# checked against its address; the responder's CPU time. The last rows show
# silent cards (they accept the connection and never answer): one alone,
# then the fleet with a few of them, where they should cost no more than
# their own time-out. Fleets of more than 256 cards (1000, 10000) run only
# the default fan-out and 256, each once, memory sampled in the timed run
# itself (the sampler's own CPU then weighs on the wall time a little), and
# no silent cards. Runs as root in its own mount, PID and network
# namespaces (nothing on the host is touched).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-plain}" && pwd)
cards=${2:-256}

if [ -z "${KEL_BENCH_INSIDE:-}" ]; then
  export KEL_BENCH_INSIDE=1
  exec unshare --net "$here/../tests/support/in_ns.sh" bash "$0" "$build" "$cards"
fi
ip link set lo up

bin=$build/bin
work=$(mktemp -d /run/fleet_bench.XXXXXX)
export KELCARD_PASSWORD=bench-secret KELCTL_PASSWORD=bench-secret
hz=$(getconf CLK_TCK)
responders=()
cleanup() { local p; for p in "${responders[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Address number n (from 0) of the fleet: 127.0.1.1, 127.0.1.2, ...
address() { echo "127.0.$(( ($1 + 1) / 256 + 1 )).$(( ($1 + 1) % 256 ))"; }
healthy=()
for ((i = 0; i < cards; i++)); do healthy+=("$(address "$i")"); done
silent=(127.0.200.1 127.0.200.2 127.0.200.3 127.0.200.4)

# Two listeners per card and a connection per card in flight: a responder
# serves at most 4000 cards, so 10000 stay within the usual descriptor limit.
per_responder=4000
for ((first = 0; first < cards; first += per_responder)); do
  n=$(( first / per_responder ))
  extra=()
  [ "$first" != 0 ] || extra=(-s "${silent[@]}")
  "$bin/kelcard_net" "${healthy[@]:first:per_responder}" "${extra[@]}" >"$work/card$n.out" 2>&1 &
  responders+=($!)
  for _ in $(seq 200); do grep -q ready "$work/card$n.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$work/card$n.out" || { cat "$work/card$n.out"; exit 1; }
done

mb() { awk -v kb="$1" 'BEGIN{printf "%.1f", kb / 1024}'; }
# CPU ticks (user and system) of the processes given.
cpu_ticks() {
  local p t=0
  for p in "$@"; do t=$(( t + $(awk '{print $14 + $15}' "/proc/$p/stat") )); done
  echo "$t"
}

# Samples kelctl's processes until it gets SIGTERM, then writes
# "peak_pss_kb peak_rss_kb peak_processes" to $work/mem.
sampler() {
  rm -f "$work/sampling"
  python3 - "$work/sampling" >"$work/mem" <<'EOF' &
import os, signal, sys, time
stopping = []
signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
open(sys.argv[1], "w").close()
peak = [0, 0, 0]
while not stopping:
    pss = rss = count = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != "kelctl":
                    continue
            with open("/proc/%s/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
            count += 1
        except (OSError, ValueError):
            pass  # ended between the listing and the read
    peak = [max(peak[0], pss), max(peak[1], rss), max(peak[2], count)]
    time.sleep(0.005)
print(*peak)
EOF
  sampled=$!
  for _ in $(seq 200); do [ -e "$work/sampling" ] && break; sleep 0.02; done
}

end_sampler() { kill -TERM "$sampled"; wait "$sampled" || true; }

# CPU ticks of the script's children that have ended and been waited for
# (kelctl's own count its children in turn).
children_ticks() { awk '{print $16 + $17}' "/proc/$$/stat"; }

# run_kelctl HOSTS_FILE FANOUT: one fleet getoid; sets $wall_ms and $cpu_ms.
run_kelctl() {
  local fanout=()
  [ "$2" = default ] || fanout=(--fanout "$2")
  local t0 t1 c0 c1
  c0=$(children_ticks)
  t0=$(date +%s%N)
  "$bin/kelctl" -T tcp -H "@$1" -U admin "${fanout[@]}" getoid 16 2 >"$work/out" 2>"$work/err" || true
  t1=$(date +%s%N)
  c1=$(children_ticks)
  wall_ms=$(( (t1 - t0) / 1000000 ))
  cpu_ms=$(( (c1 - c0) * 1000 / hz ))
}

# row NAME FANOUT SEPARATE ADDRESS...: SEPARATE=1 samples memory in a second
# run; 0 samples the timed run itself (when time-outs dominate it anyway).
row() {
  local name=$1 fanout=$2 separate=$3; shift 3
  printf '%s\n' "$@" >"$work/hosts"
  : >"$work/expected"
  local a
  for a in "$@"; do
    case " ${silent[*]} " in *" $a "*) ;; *) echo "$a: $a" >>"$work/expected" ;; esac
  done
  local before after
  if [ "$separate" = 1 ]; then
    sampler
    run_kelctl "$work/hosts" "$fanout"
    end_sampler
  fi
  before=$(cpu_ticks "${responders[@]}")
  [ "$separate" = 1 ] || sampler
  run_kelctl "$work/hosts" "$fanout"
  [ "$separate" = 1 ] || end_sampler
  after=$(cpu_ticks "${responders[@]}")
  local pss rss procs answered failed order
  read -r pss rss procs <"$work/mem"
  answered=$(grep -Fxc -f "$work/expected" "$work/out" || true)
  failed=$(grep -c ': kelctl: error' "$work/err" || true)
  [ -s "$work/expected" ] || answered=0
  order=bad
  cmp -s "$work/expected" "$work/out" && order=ok
  printf '%-28s %6s %6s %8s %13s %8s %8s %6s %8s %6s %5s %11s\n' "$name" "$#" "${fanout/default/16}" \
    "$wall_ms" "$cpu_ms" "$(mb "$pss")" "$(mb "$rss")" "$procs" "$answered" "$failed" "$order" \
    "$(( (after - before) * 1000 / hz ))"
}

printf '%-28s %6s %6s %8s %13s %8s %8s %6s %8s %6s %5s %11s\n' run cards fanout wall_ms \
  kelctl_cpu_ms pss_MB rss_MB procs answered failed order card_cpu_ms
if [ "$cards" -gt 256 ]; then
  row "getoid (default fan-out)" default 0 "${healthy[@]}"
  row "getoid" 256 0 "${healthy[@]}"
  exit 0
fi
row "getoid, one at a time" 1 1 "${healthy[@]}"
row "getoid (default fan-out)" default 1 "${healthy[@]}"
row "getoid" 64 1 "${healthy[@]}"
row "getoid" 256 1 "${healthy[@]}"
row "one silent card alone" default 0 "${silent[0]}"
row "with ${#silent[@]} silent cards" 64 0 "${healthy[@]}" "${silent[@]}"
