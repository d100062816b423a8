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

# The hosting and script bridge tests against a sanitized program with the engine on its own
# thread. Every test ends the program in order, so that its shutdown and the leak check run too.
# The first report ends the program; reports go to files, and any file fails the step.
sanitized_e2e() {  # sanitized_e2e BUILD_DIR FILTER VAR=OPTIONS... (each OPTIONS gets the log path)
  local dir=$1 filter=$2 logs rc assignment
  shift 2
  logs=$(mktemp -d)
  local envs=()
  for assignment in "$@"; do envs+=("$assignment:log_path=$logs/report"); done
  # No accessibility bus here: GTK's bridge to it would only add its own start-up leaks.
  env "${envs[@]}" NO_AT_BRIDGE=1 TRELL_E2E_BIN_DIR="$root/$dir/bin" \
    TRELL_E2E_PROGRAM_ARGS=--multi-threaded-message-loop TRELL_E2E_ORDERLY_EXIT=1 \
    "$root/build/tests/trell_e2e_tests" --gtest_brief=1 --gtest_filter="$filter"
  rc=$?
  # LeakSanitizer notes a thread it could not stop (one that was just ending) without reporting
  # anything; such a note alone is no finding.
  if compgen -G "$logs/report*" >/dev/null &&
    grep -hv -e 'was not suspended. False leaks are possible.' -e '^[[:space:]]*$' "$logs"/report* | grep -q .; then
    cat "$logs"/report*
    rc=1
  fi
  rm -rf "$logs"
  return "$rc"
}
supp="$root/tests/sanitizers"
core='BrowserHostingTest.*:MultiThreadedHosting.*:MultiThreadedLoop.*:ScriptBridgeTest.*:ScriptResultTest.*:PageMessageTest.*:AnsweringSchemeTest.*'
step sanitized_e2e build-mt-asan "$core" \
  "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1" \
  "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0" \
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
# The decisions' download path takes a program past the point where GLib leaves its first block of
# quark pointers behind: unwound in full, that block shows as allocated while GLib initialised (and
# is suppressed so). Full unwinding is too slow for the page-message floods above.
step sanitized_e2e build-mt-asan 'HostDecisionsTest.*' \
  "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=16" \
  "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0" \
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
step sanitized_e2e build-mt-tsan "$core:HostDecisionsTest.*" \
  "TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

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
