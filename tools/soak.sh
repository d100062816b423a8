#!/usr/bin/env bash
# Runs the end-to-end suites round after round on a busy machine, to find what only fails under
# load: each round the whole end-to-end suite against the normal build, then the sanitized
# multi-threaded steps of the test command (ASan, TSan). Uses the build trees tools/test.sh made.
#   tools/soak.sh [ROUNDS] [BUSY]   (defaults: 5 rounds, one busy loop per core)
# Prints one line per suite and round, and a summary; exits non-zero if any suite failed. Logs go
# to out/soak/.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
busy=${2:-$(nproc)}
logs="$root/out/soak"
mkdir -p "$logs"
. "$root/tools/e2e_steps.sh"

loads=()
stop_load() {
  ((${#loads[@]})) && kill "${loads[@]}" 2>/dev/null
  wait "${loads[@]}" 2>/dev/null
  loads=()
}
trap stop_load EXIT
for ((i = 0; i < busy; i++)); do
  # The loop itself in the background (not a subshell around it), so that killing it ends it.
  sh -c 'while :; do :; done' &
  loads+=($!)
done

plain_e2e() { ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" -L e2e; }

failures=0
for ((round = 1; round <= rounds; round++)); do
  for suite in plain_e2e e2e_mt_asan e2e_mt_asan_decisions e2e_mt_tsan; do
    start=$SECONDS
    log="$logs/round$round-$suite.log"
    if "$suite" >"$log" 2>&1; then result=passed; else result=FAILED; ((failures++)); fi
    printf 'round %d  %-22s %s in %d s  (%s)\n' "$round" "$suite" "$result" $((SECONDS - start)) "$log"
  done
done
stop_load
echo "soak: $rounds rounds with $busy busy loops, $failures suite runs failed"
((failures == 0))
