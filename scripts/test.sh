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
  # cannot). Left out are two tests that signal one thread from another
  # (qemu-user does not deliver such signals faithfully) and one that asks a
  # terminal for its exclusive mode (TIOCGEXCL, which qemu-user lacks).
  # Skipped as well: the HTTPS tests, which need an i386 libssl that this
  # machine does not install, and the throughput loops of many clients, which
  # measure qemu-user's speed rather than the relay's. Also one that stops
  # the service right after its socket appears: under qemu-user a signal that
  # lands while the worker is still making its threads takes the default
  # action, so the socket file stays behind. The hostile-card cases that
  # speak TLS need the i386 libssl as the HTTPS tests do; and the check that
  # kelctl turns itself not dumpable finds kelctl by /proc/PID/exe, which
  # names the emulator under qemu-user.
  # Left out too: the service's own tests (label service) and the event
  # thread's end-to-end cases, which stop a running service with a signal and
  # then look at how it ended. Under qemu-user the worker's main thread now
  # and then faults on its first thread-local access after a signal handler
  # returned (mov %gs:0x8 in libc, the emulator's one table of thread
  # segments), more often since the service has a thread that writes its
  # files; natively the same stops run clean under every other stage. And
  # the count of the threads' wake-ups, which the emulator's own threads
  # change.
  echo "i386: skipping the HTTPS tests and the hostile card's TLS cases (no i386 libssl), Clients/ParallelLoops (emulated), the service's tests and the event thread's end-to-end cases (stops by a signal fault under the emulator)"
  bash scripts/gtest_i386.sh build-i386-gtest
  bash scripts/i386_exec.sh on
  trap 'bash scripts/i386_exec.sh off' EXIT
  run i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-i386.cmake" \
    -DCMAKE_PREFIX_PATH="$PWD/build-i386-gtest/install" \
    -- -E '^(Sleep.ResumesAfterASignal|ShellTest.InterruptedWaitStillReportsTheCommandsStatus|Driver.LineIsExclusiveWhileOpen|Clients/ParallelLoops\..*|EndToEnd.StoppedServiceCannotBeReached|KelctlTcp.NotDumpableOnceItReadsAPassword|HostileCard.(SilentTlsPeer|DribbledHttpHead|WaitsEndOnIpv6|NonNumericReturnCode|SetoidWithLargeOutput).*|HostileCertificate\..*|ServiceDaemon\.(StopCommandEndsWorkerAndMonitor|SigtermToMonitorEndsItAndItsWorker|KilledWorkerIsRestarted)|ServiceDeviceName\.LongByIdNameIsUsed|Stops/ForegroundStopTest\..*|ServiceSingle\.(StopThenStartLeavesOneRunningEveryTime|SecondServiceOnTheSameLineFails)|AddressForms/NotifyTest\..*|Watchdogs/IdleTest\..*|EventE2E\..*|Events/PowerE2E\..*)$' -LE 'https|service'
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
