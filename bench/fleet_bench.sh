#!/bin/bash
# kelctl against a fleet beside the floor: one getoid to each card over TCP
# (CHAP login and all), by kelctl as users run it and by fleet_floor (the
# same exchanges on non-blocking sockets in one thread, no library), at the
# default fan-out and at 256, for each fleet size given:
#   bench/fleet_bench.sh [BUILD_DIR] [CARDS...]     (default: 1000 10000)
# then kelctl over HTTPS (login, one command, logout per card) at the first
# size with OpenSSL's s_time against the same web cards beside it, and for fleets of at most 256 cards the silent-card rows (cards that
# accept the connection and never answer cost no more than their time-out).
#
# Each row: wall time and CPU time (user and system, children included) of
# the whole run; its peak PSS (the largest sum over its processes, sampled
# every 5 ms in a second, identical run, so the sampler does not slow the
# timed one) and the most processes seen at once; the cards answered (each
# line checked against the card's address) and failed; the wall time as a
# ratio to the floor's at the same size and fan-out (the machine is shared:
# read ratios, not milliseconds); the responder's CPU time. The cards are
# one light responder (tools/kelcard_net.c) per 4000 loopback addresses
# from 127.0.1.1 on; the web cards are the simulator's HTTPS face on every
# loopback address, its certificate unchecked (VIDOZE_TLS_INSECURE=1).
# Runs as root in its own mount, PID and network namespaces (nothing on the
# host is touched).
set -euo pipefail
[ -z "${KEL_BENCH_TRACE:-}" ] || set -x
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-plain}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)

if [ -z "${KEL_BENCH_INSIDE:-}" ]; then
  export KEL_BENCH_INSIDE=1
  exec unshare --net "$here/../tests/support/in_ns.sh" bash "$0" "$build" "${sizes[@]}"
fi
ip link set lo up

bin=$build/bin
work=$(mktemp -d /run/fleet_bench.XXXXXX)
export KELCARD_PASSWORD=bench-secret KELCTL_PASSWORD=bench-secret
export KELCTL_SYSTEM_CONFIG=$work/no-config XDG_CONFIG_HOME=$work/no-config
hz=$(getconf CLK_TCK)
responders=()
cleanup() { local p; for p in "${responders[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

most=0
for n in "${sizes[@]}"; do [ "$n" -le "$most" ] || most=$n; done
# Address number n (from 0) of the fleet: 127.0.1.1, 127.0.1.2, ...
address() { echo "127.0.$(( ($1 + 1) / 256 + 1 )).$(( ($1 + 1) % 256 ))"; }
healthy=()
for ((i = 0; i < most; i++)); do healthy+=("$(address "$i")"); done
silent=(127.0.200.1 127.0.200.2 127.0.200.3 127.0.200.4)

# Waits up to a minute for "ready" in FILE; shows FILE and ERRORS if not.
await_ready() {
  for _ in $(seq 1200); do grep -q ready "$1" 2>/dev/null && return 0; sleep 0.05; done
  cat "$1" "${2:-/dev/null}"
  exit 1
}

# Two listeners per card and a connection per card in flight: a responder
# serves at most 4000 cards, so 10000 stay within the usual descriptor limit.
per_responder=4000
for ((first = 0; first < most; first += per_responder)); do
  n=$(( first / per_responder ))
  extra=()
  [ "$first" != 0 ] || extra=(-s "${silent[@]}")
  "$bin/kelcard_net" "${healthy[@]:first:per_responder}" "${extra[@]}" >"$work/card$n.out" 2>&1 &
  responders+=($!)
  await_ready "$work/card$n.out"
done
tcp_responders=("${responders[@]}")

mb() { awk -v kb="$1" 'BEGIN{printf "%.1f", kb / 1024}'; }
# CPU ticks (user and system) of the processes given.
cpu_ticks() {
  local p t=0
  for p in "$@"; do t=$(( t + $(awk '{print $14 + $15}' "/proc/$p/stat") )); done
  echo "$t"
}

# Samples the processes named $1 until it gets SIGTERM, then writes
# "peak_pss_kb peak_processes" to $work/mem.
sampler() {
  rm -f "$work/sampling"
  python3 - "$work/sampling" "$1" >"$work/mem" <<'EOF' &
import os, signal, sys, time
stopping = []
signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
open(sys.argv[1], "w").close()
peak = [0, 0]
while not stopping:
    pss = count = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != sys.argv[2]:
                    continue
            with open("/proc/%s/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
            count += 1
        except (OSError, ValueError):
            pass  # ended between the listing and the read
    peak = [max(peak[0], pss), max(peak[1], count)]
    time.sleep(0.005)
print(*peak)
EOF
  sampled=$!
  for _ in $(seq 200); do [ -e "$work/sampling" ] && break; sleep 0.02; done
}

end_sampler() { kill -TERM "$sampled"; wait "$sampled" || true; }

# CPU ticks of the script's children that have ended and been waited for
# (kelctl's own count its workers in turn).
children_ticks() { awk '{print $16 + $17}' "/proc/$$/stat"; }

# timed COMMAND...: runs it; sets $wall_ms and $cpu_ms.
timed() {
  local t0 t1 c0 c1
  c0=$(children_ticks)
  t0=$(date +%s%N)
  "$@" >"$work/out" 2>"$work/err" || true
  t1=$(date +%s%N)
  c1=$(children_ticks)
  wall_ms=$(( (t1 - t0) / 1000000 ))
  cpu_ms=$(( (c1 - c0) * 1000 / hz ))
}

# Sets cmd to the command of a row: TOOL (floor, kelctl, https) over $work/hosts.
command_of() {
  local tool=$1 fanout=$2 fan=()
  [ "$fanout" = default ] || fan=(--fanout "$fanout")
  case $tool in
    floor) cmd=("$bin/fleet_floor" -n "${fanout/default/16}" -u admin "$work/hosts") ;;
    kelctl) cmd=("$bin/kelctl" -T tcp -H "@$work/hosts" -U admin "${fan[@]}" getoid 16 2) ;;
    https) cmd=("$bin/kelctl" -T https -H "@$work/hosts" -U admin "${fan[@]}" getoid 16 2) ;;
  esac
}

# The lines of a card that answered: each TCP card its own address, each
# web card the simulator's one value.
answer_pattern() {
  if [ "$1" = https ]; then echo '^127\.[0-9.]+: 192\.168\.0\.120$'; else echo '^(127\.[0-9.]+): \1$'; fi
}

printf '%-22s %6s %6s %8s %8s %8s %6s %8s %6s %8s %11s\n' run cards fanout wall_ms cpu_ms \
  pss_MB procs answered failed vs_floor card_cpu_ms

# row NAME TOOL FANOUT ADDRESS...: one line of the table.
row() {
  local name=$1 tool=$2 fanout=$3; shift 3
  printf '%s\n' "$@" >"$work/hosts"
  local -a cmd
  command_of "$tool" "$fanout"
  local comm=kelctl
  [ "$tool" != floor ] || comm=fleet_floor
  sampler "$comm"
  timed "${cmd[@]}"
  end_sampler
  local before after
  before=$(cpu_ticks "${responders[@]}")
  timed "${cmd[@]}"
  after=$(cpu_ticks "${responders[@]}")
  local pss procs answered failed ratio=
  read -r pss procs <"$work/mem"
  answered=$(grep -cE "$(answer_pattern "$tool")" "$work/out" || true)
  failed=$(( $# - answered ))
  # A kelctl row right after its floor's (same cards, same fan-out) is set beside it.
  if [ "$tool" = floor ]; then
    floor_ms=$wall_ms
  elif [ -n "${floor_ms:-}" ]; then
    ratio=$(awk -v a="$wall_ms" -v b="$floor_ms" 'BEGIN{printf "%.2f", a / (b > 0 ? b : 1)}')
    floor_ms=
  fi
  printf '%-22s %6s %6s %8s %8s %8s %6s %8s %6s %8s %11s\n' "$name" "$#" \
    "${fanout/default/16}" "$wall_ms" "$cpu_ms" "$(mb "$pss")" "$procs" "$answered" "$failed" \
    "${ratio:--}" "$(( (after - before) * 1000 / hz ))"
}

for n in "${sizes[@]}"; do
  for fanout in default 256; do
    row "floor" floor "$fanout" "${healthy[@]:0:n}"
    row "kelctl getoid" kelctl "$fanout" "${healthy[@]:0:n}"
  done
done

# HTTPS: the simulator's web face answers on every loopback address.
https_cards=${sizes[0]}
python3 "$here/../tools/kelsim_https.py" --address 0.0.0.0 --port 443 --cert-dir "$work/certs" \
  --password bench-secret --timeout-s 0 >"$work/https.out" 2>"$work/https.err" &
responders=($!)
await_ready "$work/https.out" "$work/https.err"
VIDOZE_TLS_INSECURE=1 row "kelctl getoid https" https default "${healthy[@]:0:https_cards}"
https_ms=$wall_ms
# The web cards' own floor: OpenSSL's s_time making new TLS connections to
# the same simulator, one at a time, for 3 s (the handshake alone, no
# login or command), beside kelctl's time per card at its fan-out.
handshakes=$(openssl s_time -connect "${healthy[0]}:443" -new -time 3 2>/dev/null |
  awk '/connections in/ && /real seconds/ {print $1; exit}')
awk -v n="${handshakes:-0}" -v k="$https_ms" -v c="$https_cards" 'BEGIN {
  printf "https floor: openssl s_time -new, %d handshakes in 3 s, %.2f ms each; kelctl %.2f ms per card\n",
    n, (n > 0 ? 3000 / n : 0), k / c }'
kill "${responders[0]}"
responders=("${tcp_responders[@]}")

if [ "$most" -le 256 ]; then
  row "one silent card alone" kelctl default "${silent[0]}"
  row "with ${#silent[@]} silent cards" kelctl 64 "${healthy[@]:0:most}" "${silent[@]}"
fi
