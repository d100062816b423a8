#!/usr/bin/env bash
# Sets everything up, builds, and runs TrellExternal the way a host starts it. Without a DISPLAY
# a private Xvfb is started for the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo

xvfb_pid=
cleanup() { [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [[ -z ${DISPLAY:-} ]]; then
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -nolisten tcp -screen 0 1280x800x24 >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -u "$fd" number
  export DISPLAY=":$number"
  echo "run: started a private Xvfb on $DISPLAY"
fi

echo "run: TrellExternal is serving hosts on ${XDG_RUNTIME_DIR:-/tmp/trell-$(id -u)}/NP_AFEA0CC0-56FF-4CA0-8814-579989C5AF5A (Ctrl+C ends it)"
"$root/build/bin/TrellExternal" --start-from-trell "$@"
