#!/usr/bin/env bash
# Builds the tests with a sanitizer into a build folder of its own and runs them there.
#
#   scripts/sanitize.sh address [ctest arguments]   # AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/
#   scripts/sanitize.sh thread  [ctest arguments]   # ThreadSanitizer, build-tsan/
#
# Without ctest arguments it runs the tests of the thread hand-overs that are easiest to get
# wrong: closing the device tree while a host's status request hangs, a task result arriving
# while its port is deleted, and stopping live logging on a port that does not answer; give
# e.g. `-L unit` or `-R 'Container|LiveLog'` for more. Only the test programs the selection
# needs are built (K7_SAN_TARGETS overrides: "all" builds everything). K7_JOBS limits the build
# and the test run as in build.sh.
#
# Any sanitizer report fails its test. The suppression files next to this script name only
# reports that lie wholly inside libraries that are not built with the sanitizer (each entry
# says why); never add one for a frame of our own code.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

kind=${1:-}
case "$kind" in
  address) dir=${K7_BUILD_DIR:-build-asan}; flags=address,undefined ;;
  thread) dir=${K7_BUILD_DIR:-build-tsan}; flags=thread ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac
shift

jobs=${K7_JOBS:-3}
default_tests='ContainerHostCommands\.(CloseWhileAHostPollHangs|TaskResultDuringAPortDeletion)|LiveLogTest\.StopOnAPortThatDoesNotAnswerJoinsBeforeTheObjectGoes'
if [ $# -eq 0 ]; then
  set -- -R "$default_tests"
  targets=${K7_SAN_TARGETS:-test_views test_devicecomm}
else
  targets=${K7_SAN_TARGETS:-all}
fi
[ "$targets" = all ] && targets=

# -O1 keeps the run fast enough for the tests' answer windows; -g1 gives reports their lines.
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DK7_SANITIZE="$flags" -DK7_BUILD_BENCH=OFF
fi
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}

supp="$root/scripts/sanitize"
# A report ends the program with exit code 66 (a test fails on it) after printing all of it.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:abort_on_error=0:exitcode=66"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=66"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:history_size=4:exitcode=66"
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 1200 "$@"
