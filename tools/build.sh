#!/usr/bin/env bash
# Configures and builds one build tree: tools/build.sh DIR [cmake options...] [-- targets...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
options=()
while (($#)) && [[ $1 != -- ]]; do
  options+=("$1")
  shift
done
(($#)) && shift
targets=()
for t in "$@"; do targets+=(--target "$t"); done
# The configure log stays in its build tree, not beside it in the repository root.
mkdir -p "$root/$dir"
cmake -S "$root" -B "$root/$dir" -G Ninja "${options[@]}" >"$root/$dir/configure.log" 2>&1 || {
  cat "$root/$dir/configure.log"
  exit 1
}
cmake --build "$root/$dir" -j "$(nproc)" "${targets[@]}"
