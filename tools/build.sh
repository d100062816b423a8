#!/usr/bin/env bash
# Configures and builds one build tree: tools/build.sh DIR [cmake options...] [-- targets...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# DIR is taken below the repository unless it is an absolute path.
dir=$1
[[ $dir == /* ]] || dir="$root/$dir"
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
mkdir -p "$dir"
cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >"$dir/configure.log" 2>&1 || {
  cat "$dir/configure.log"
  exit 1
}
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
