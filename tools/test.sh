#!/usr/bin/env bash
# Sets everything up, builds every configuration and runs every test; exits non-zero on any
# failure. Configurations: the program with its end-to-end tests; the libraries and logic under
# AddressSanitizer + UndefinedBehaviorSanitizer; the transport's tests under ThreadSanitizer; the
# program itself under each sanitizer with the multi-threaded loop; the fuzzers.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" || exit 1

status=0
failed=()
step() {
  echo "=== $*"
  "$@" || { echo "=== FAILED: $*"; status=1; failed+=("$*"); }
}

step "$root/tools/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "$root/tools/build.sh" build-asan -DCMAKE_BUILD_TYPE=Debug -DTRELL_SANITIZE=ON -DTRELL_BUILD_PROGRAM=OFF
step "$root/tools/build.sh" build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELL_TSAN=ON -DTRELL_BUILD_PROGRAM=OFF -- zkcipc_tests
# The program itself under each sanitizer; the normal build's end-to-end tests drive it.
step "$root/tools/build.sh" build-mt-asan -DCMAKE_BUILD_TYPE=Debug -DTRELL_SANITIZE=ON -DTRELL_BUILD_PROGRAM=ON -- TrellExternal
step "$root/tools/build.sh" build-mt-tsan -DCMAKE_BUILD_TYPE=Debug -DTRELL_TSAN=ON -DTRELL_BUILD_PROGRAM=ON -- TrellExternal

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step ctest --test-dir "$root/build-asan" --output-on-failure -j "$(nproc)"
TSAN_OPTIONS=halt_on_error=1 step ctest --test-dir "$root/build-tsan" --output-on-failure -j "$(nproc)" -L ipc

. "$root/tools/e2e_steps.sh"
step e2e_mt_asan
step e2e_mt_asan_decisions
step e2e_mt_tsan

# Every decoder of outside bytes against hostile input, for a bounded time: the host link's scanner
# and dispatch, and the typed lists the program and the web processes read from each other. New
# inputs go to a scratch folder so that the corpora in the repository stay small.
fuzz() {
  CC=clang CXX=clang++ "$root/tools/build.sh" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELL_FUZZ=ON \
    -DTRELL_SANITIZE=ON -DTRELL_BUILD_PROGRAM=OFF -DTRELL_BENCH=OFF -- host_link_fuzzer process_message_fuzzer || return 1
  local target scratch rc=0
  for target in host_link_fuzzer:corpus process_message_fuzzer:process_message_corpus; do
    scratch=$(mktemp -d)
    "$root/build-fuzz/tests/${target%%:*}" -max_total_time="${TRELL_FUZZ_SECONDS:-60}" -print_final_stats=1 \
      "$scratch" "$root/tests/fuzz/${target#*:}" 2>&1 | tail -n 3
    ((PIPESTATUS[0] == 0)) || rc=1
    rm -rf "$scratch"
  done
  return "$rc"
}
step fuzz
step ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

# The failed steps again at the end, where a log cut to its tail still shows them.
if ((status == 0)); then
  echo "=== all tests passed"
else
  printf '=== FAILED: %s\n' "${failed[@]}"
  echo "=== some tests FAILED"
fi
exit $status
