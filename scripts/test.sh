#!/bin/bash
# Sets up, builds and runs every test (as root: the end-to-end tests run the
# service in private namespaces). `all` (what CI runs) then adds a clang
# build that checks the lock rules, the tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, for the 32-bit x86 target, and the threaded
# relay under ThreadSanitizer, a short run of each fuzz target, the
# Debian packages' checks, and the Ansible collection's checks.
#   scripts/test.sh            the plain build and all its tests (build-plain/)
#   scripts/test.sh all        plain, ansible, tsa, asan, i386, tsan, fuzz, package
#   scripts/test.sh STAGE      one of those stages alone
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-plain}
case "$what" in
  plain) bash scripts/setup.sh test ;;
  all|tsa|asan|i386|tsan|fuzz|package) bash scripts/setup.sh ci ;;
  ansible) bash scripts/setup.sh ansible ;;
  *) echo "usage: $0 [plain|all|ansible|tsa|asan|i386|tsan|fuzz|package]" >&2; exit 2 ;;
esac

JOBS=$(nproc)
# Most of the plain tests' time is waiting: on the card's and the service's
# fixed delays and time-outs, not on the processor. So the plain stage runs
# four tests per processor, which overlaps the waits; every test that runs
# the service or binds a socket does so in namespaces of its own, and the
# others work in their own scratch directories, so none share a path or a
# port. The sanitizer and emulated stages are bound by the processor and run
# one test per processor. KEL_TEST_JOBS overrides the plain stage's number.
PLAIN_TEST_JOBS=${KEL_TEST_JOBS:-$((JOBS * 4))}
run() {  # run NAME CMAKE_ARGS... -- CTEST_ARGS...
  local name=$1; shift
  local cargs=() targs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cargs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targs=("$@")
  echo "=== $name build ==="
  cmake -S . -B "build-$name" -DKEL_WERROR=ON "${cargs[@]}" >/dev/null
  cmake --build "build-$name" -j"$JOBS"
  echo "=== $name tests ==="
  local test_jobs=$JOBS
  [ "$name" = plain ] && test_jobs=$PLAIN_TEST_JOBS
  (cd "build-$name" && ctest --output-on-failure --timeout 300 -j"$test_jobs" "${targs[@]}")
}

if [ "$what" = all ] || [ "$what" = plain ]; then
  run plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if [ "$what" = all ] || [ "$what" = ansible ]; then
  # The collection drives kelctl: only kelctl is built (in the plain
  # stage's tree, which `all` has built already). Its playbooks run the
  # simulator's cards on loopback addresses in a network namespace of their own.
  echo "=== ansible ==="
  cmake -S . -B build-plain -DKEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-plain -j"$JOBS" --target kelctl
  tests/support/in_net_ns.sh ansible/tests/run.sh build-plain
fi
if [ "$what" = all ] || [ "$what" = tsa ]; then
  # The lock rules written on members and functions, proved by clang's
  # thread-safety analysis: a build of the libraries and programs, no tests.
  echo "=== tsa build ==="
  CC=clang CXX=clang++ cmake -S . -B build-tsa -DKEL_WERROR=ON -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS=-Wthread-safety >/dev/null
  cmake --build build-tsa -j"$JOBS"
fi
if [ "$what" = all ] || [ "$what" = asan ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run asan -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=address,undefined
fi
if [ "$what" = all ] || [ "$what" = i386 ]; then
  # The service's own target, 32-bit x86 (qemu-user runs it where the kernel
  # cannot). Left out, each for what qemu-user does unlike a kernel:
  #  - Sleep.ResumesAfterASignal and ShellTest.InterruptedWait...: they signal
  #    one thread from another, which qemu-user does not deliver faithfully;
  #  - Driver.LineIsExclusiveWhileOpen: it asks a terminal for its exclusive
  #    mode (TIOCGEXCL), which qemu-user lacks;
  #  - KelctlTcp.NotDumpableOnceItReadsAPassword: it finds kelctl by
  #    /proc/PID/exe, which names the emulator;
  #  - Watchdogs/IdleTest: it counts the service's threads and their wake-ups,
  #    and the emulator adds a thread of its own;
  #  - Clients/ParallelLoops: throughput loops of many clients, which measure
  #    the emulator's speed rather than the relay's.
  # And, for want of an i386 libssl on this machine: the HTTPS tests (label
  # https), the hostile card's cases that speak TLS and HostileCertificate.
  # The service's stops by a signal all run: the worker takes its signals
  # from a signalfd, so no handler returns into a thread's library call.
  # Under qemu-user a thread came back from one with a bad TLS segment (%gs)
  # and faulted in 14 of 30 stops, on a real 32-bit kernel in none of 30
  # (scripts/i386_system_check.sh).
  echo "i386: skipping the HTTPS tests and the hostile card's TLS cases (no i386 libssl), Clients/ParallelLoops (emulated), and the cases that qemu-user cannot serve (see test.sh)"
  bash scripts/gtest_i386.sh build-i386-gtest
  bash scripts/i386_exec.sh on
  trap 'bash scripts/i386_exec.sh off' EXIT
  run i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake" \
    -DCMAKE_PREFIX_PATH="$PWD/build-i386-gtest/install" \
    -- -E '^(Sleep.ResumesAfterASignal|ShellTest.InterruptedWaitStillReportsTheCommandsStatus|Driver.LineIsExclusiveWhileOpen|KelctlTcp.NotDumpableOnceItReadsAPassword|Watchdogs/IdleTest\..*|Clients/ParallelLoops\..*|HostileCard.(SilentTlsPeer|DribbledHttpHead|WaitsEndOnIpv6|NonNumericReturnCode|SetoidWithLargeOutput).*|HostileCertificate\..*)$' -LE https
fi
if [ "$what" = all ] || [ "$what" = tsan ]; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run tsan -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=thread -- -L 'relay|serial'
fi
if [ "$what" = all ] || [ "$what" = fuzz ]; then
  # Every fuzz target for a short fixed time (a crash fails).
  bash scripts/fuzz.sh 45
fi
if [ "$what" = all ] || [ "$what" = package ]; then
  bash scripts/package_check.sh
fi
