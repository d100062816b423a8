#!/usr/bin/env bash
# Sets everything up, builds, and shows TrellExternal at work: `trellctl open` makes a window,
# starts TrellExternal, has it put a browser in that window, and prints every notification.
#   tools/run.sh [URL]     (default: the welcome page shipped in tools/demo/)
# Without a DISPLAY a private Xvfb is started, a screenshot is saved (its path is printed) once the
# page has loaded, and the run ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo -- TrellExternal trell_webext trellctl

url=${1:-file://$root/tools/demo/welcome.html}
trellctl="$root/build/bin/trellctl"
# The program writes its console log into its working folder: keep it out of the repository.
mkdir -p "$root/out"
cd "$root/out"

if [[ -n ${DISPLAY:-} ]]; then
  exec "$trellctl" --text open "$url"
fi

xvfb_pid= ctl_pid=
cleanup() {
  if [[ -n $ctl_pid ]]; then kill "$ctl_pid" 2>/dev/null || true; wait "$ctl_pid" 2>/dev/null || true; fi
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r number <"$fifo"
rm -f "$fifo"
export DISPLAY=":$number"
echo "run: no DISPLAY; started a private Xvfb on $DISPLAY"

events="$root/out/run-events.jsonl"
"$trellctl" --json open "$url" --size 1024x700 >"$events" &
ctl_pid=$!
# The notifications are printed as they come; the picture is taken once the page has loaded.
for _ in $(seq 600); do
  if grep -q '"name":"load-event".*"phase":1' "$events"; then break; fi
  kill -0 "$ctl_pid" 2>/dev/null || break
  sleep 0.1
done
sleep 1  # let the page paint what it loaded
cat "$events"
if grep -q '"name":"load-event".*"phase":1' "$events" && import -window root "$root/out/demo.png"; then
  echo "run: screenshot saved to $root/out/demo.png"
else
  echo "run: the page did not load; no screenshot" >&2
  exit 1
fi
