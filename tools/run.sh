#!/usr/bin/env bash
# Sets everything up, builds, and shows TrellExternal at work: the demo host opens a window, starts
# TrellExternal, has it put a browser in that window, and prints every notification.
#   tools/run.sh [URL]     (default: the welcome page shipped in tools/demo/)
# Without a DISPLAY a private Xvfb is started and the demo host saves a screenshot (its path is
# printed) once the page has loaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -- TrellExternal trell_webext demo_host

url=${1:-file://$root/tools/demo/welcome.html}
args=(--url "$url")
xvfb_pid=
cleanup() { if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [[ -z ${DISPLAY:-} ]]; then
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r number <"$fifo"
  rm -f "$fifo"
  export DISPLAY=":$number"
  mkdir -p "$root/out"
  args+=(--screenshot "$root/out/demo.png")
  echo "run: no DISPLAY; started a private Xvfb on $DISPLAY"
fi

# The program writes its console log into its working folder: keep it out of the repository.
mkdir -p "$root/out"
cd "$root/out"
"$root/build/tools/demo_host" "${args[@]}"
