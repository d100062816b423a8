# The end-to-end steps the test command and tools/soak.sh share. Sourced; expects $root.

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
core='BrowserHostingTest.*:MultiThreadedHosting.*:MultiThreadedLoop.*:ScriptBridgeTest.*:ScriptResultTest.*:PageMessageTest.*:AnsweringSchemeTest.*:OffScreen*:NoOffScreenTest.*:WaylandDesktopTest.*'
e2e_mt_asan() {
  sanitized_e2e build-mt-asan "$core" \
    "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1" \
    "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0" \
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
}
# The decisions' download path takes a program past the point where GLib leaves its first block of
# quark pointers behind: unwound in full, that block shows as allocated while GLib initialised (and
# is suppressed so). Full unwinding is too slow for the page-message floods above.
e2e_mt_asan_decisions() {
  sanitized_e2e build-mt-asan 'HostDecisionsTest.*' \
    "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=16" \
    "LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0" \
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
}
e2e_mt_tsan() {
  sanitized_e2e build-mt-tsan "$core:HostDecisionsTest.*" \
    "TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
}
