#!/usr/bin/env bash
# Sets everything up, builds every configuration and runs every test; exits non-zero on any
# failure. Configurations: the program with its end-to-end tests; the libraries and logic under
# AddressSanitizer + UndefinedBehaviorSanitizer; the transport's tests under ThreadSanitizer.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" || exit 1

status=0
step() {
  echo "=== $*"
  "$@" || { echo "=== FAILED: $*"; status=1; }
}

step "$root/tools/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "$root/tools/build.sh" build-asan -DCMAKE_BUILD_TYPE=Debug -DTRELL_SANITIZE=ON -DTRELL_BUILD_PROGRAM=OFF
step "$root/tools/build.sh" build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELL_TSAN=ON -DTRELL_BUILD_PROGRAM=OFF -- zkcipc_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step ctest --test-dir "$root/build-asan" --output-on-failure -j "$(nproc)"
TSAN_OPTIONS=halt_on_error=1 step ctest --test-dir "$root/build-tsan" --output-on-failure -j "$(nproc)" -L ipc
step ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

if ((status == 0)); then echo "=== all tests passed"; else echo "=== some tests FAILED"; fi
exit $status
