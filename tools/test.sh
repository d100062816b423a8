#!/usr/bin/env bash
# Sets everything up, builds every configuration and runs every test; exits non-zero on any
# failure. Configurations: the program with its end-to-end tests, and the libraries and logic
# under AddressSanitizer + UndefinedBehaviorSanitizer.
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

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step ctest --test-dir "$root/build-asan" --output-on-failure -j "$(nproc)"
step ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

if ((status == 0)); then echo "=== all tests passed"; else echo "=== some tests FAILED"; fi
exit $status
