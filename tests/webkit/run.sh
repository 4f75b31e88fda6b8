#!/usr/bin/env bash
# The panel in WebKitGTK: assembles the panel document and runs tests/webkit/ on a private X
# server (Xvfb on a display it picks itself, with openbox as the window manager); both are
# stopped by their process ids when the tests end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$root"

. tools/install-deps.sh
if command -v node >/dev/null 2>&1; then
  vx27_install_webkit_test_deps chromium python3-fonttools
else
  vx27_install_webkit_test_deps chromium python3-fonttools nodejs npm
fi
# playwright-core (the Chromium side of the comparisons) and the assembled page.
. tests/panel/prepare.sh
vx27_prepare_panel "$root"

work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
stop() {
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; wait "$wm_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT

# until_started TEST FILE PID LOG WHAT: waits up to ten seconds for `[ TEST FILE ]` while process
# PID runs; else shows its LOG and ends the run.
until_started() {
  local test="$1" file="$2" pid="$3" log="$4" what="$5"
  for _ in $(seq 200); do
    [ "$test" "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ "$test" "$file" ] && return 0
  cat "$log" >&2; echo "webkit: $what did not start" >&2; exit 1
}

# Large enough for a 1920 x 1536 page with room around the window for drags that leave it.
Xvfb -displayfd 3 -screen 0 2560x2000x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
until_started -s "$work/display" "$xvfb_pid" "$work/xvfb.log" Xvfb
export DISPLAY=":$(head -n 1 "$work/display")"

mkdir -m 700 "$work/runtime" "$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
export HOME="$work/home"      # a fresh GTK and WebKit profile, and openbox's settings
export NO_AT_BRIDGE=1         # no accessibility bus on this private display
# openbox runs its start-up command once it manages the screen; the tests start after that.
openbox --sm-disable --startup "touch $work/wm.ready" >"$work/openbox.log" 2>&1 &
wm_pid=$!
until_started -e "$work/wm.ready" "$wm_pid" "$work/openbox.log" openbox

cd "$here"
VX27_PANEL_HTML="$page" node --test --test-concurrency=1 ./*.test.mjs
