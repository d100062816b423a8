#!/usr/bin/env bash
# Sets everything up, builds every configuration and runs every test; exits non-zero on any
# failure. Configurations: the program with its end-to-end tests; the libraries and logic under
# AddressSanitizer + UndefinedBehaviorSanitizer; the transport's tests under ThreadSanitizer; the
# host link's fuzzer.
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

# The scanner and dispatch against hostile input, for a bounded time; new inputs go to a scratch
# folder so that the corpus in the repository stays small.
fuzz() {
  CC=clang CXX=clang++ "$root/tools/build.sh" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELL_FUZZ=ON \
    -DTRELL_SANITIZE=ON -DTRELL_BUILD_PROGRAM=OFF -DTRELL_BENCH=OFF -- host_link_fuzzer || return 1
  local scratch
  scratch=$(mktemp -d)
  "$root/build-fuzz/tests/host_link_fuzzer" -max_total_time="${TRELL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
    "$scratch" "$root/tests/fuzz/corpus" 2>&1 | tail -n 3
  local rc=${PIPESTATUS[0]}
  rm -rf "$scratch"
  return "$rc"
}
step fuzz
step ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

if ((status == 0)); then echo "=== all tests passed"; else echo "=== some tests FAILED"; fi
exit $status
