#!/usr/bin/env bash
# The long fuzzing runs: every target under ASan + UBSan until it has made TRELL_FUZZ_RUNS
# executions (10 million unless told otherwise). New inputs go to a scratch folder, so the corpus
# in the repository stays small. Non-zero when any target finds a fault.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${TRELL_FUZZ_RUNS:-10000000}
CC=clang CXX=clang++ "$root/tools/build.sh" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELL_FUZZ=ON \
  -DTRELL_SANITIZE=ON -DTRELL_BUILD_PROGRAM=OFF -DTRELL_BENCH=OFF -- host_link_fuzzer process_message_fuzzer || exit 1
status=0
for target in host_link_fuzzer:corpus process_message_fuzzer:process_message_corpus; do
  name=${target%%:*}
  scratch=$(mktemp -d)
  echo "=== $name: $runs executions"
  "$root/build-fuzz/tests/$name" -runs="$runs" -print_final_stats=1 "$scratch" "$root/tests/fuzz/${target#*:}" 2>&1 |
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|ERROR|SUMMARY|Done"
  ((PIPESTATUS[0] == 0)) || status=1
  rm -rf "$scratch"
done
exit $status
