#!/bin/bash
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each one for
# a fixed time, as root, in private namespaces (the local-socket targets
# make the service's socket in /var/run). Each run starts from the seed
# corpus in fuzz/corpus/<target>/ and works in a scratch copy of it, so the
# tree is never written to.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 45 s each, every target
# For a long run of one target: scripts/fuzz.sh 1800 fuzz_read_thread
# A crash leaves its input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-45}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(fuzz_unframe fuzz_local_frames fuzz_read_thread fuzz_event_text fuzz_tftp_answers
  fuzz_chap_challenge fuzz_http_answer fuzz_xml_text fuzz_ftp_reply)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKEL_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${TARGETS[@]}"

mkdir -p build-fuzz/artifacts
for t in "${TARGETS[@]}"; do
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$t/." "$work/"
  echo "=== $t: ${SECONDS_EACH} s ==="
  set +e
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    tests/support/in_ns.sh "build-fuzz/bin/$t" -max_total_time="$SECONDS_EACH" -timeout=30 \
    -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" "$work" \
    > "build-fuzz/$t.log" 2>&1
  status=$?
  set -e
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|ERROR|SUMMARY|Done [0-9]+ runs' \
    "build-fuzz/$t.log" || true
  rm -rf "$work"
  [ "$status" -eq 0 ] || { echo "fuzz target $t failed"; exit 1; }
done
