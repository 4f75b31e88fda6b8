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

# Large enough for a 1920 x 1536 page with room around the window for drags that leave it.
Xvfb -displayfd 3 -screen 0 2560x2000x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$work/xvfb.log" >&2; echo "webkit: Xvfb did not start" >&2; exit 1; fi
  sleep 0.1
done
[ -s "$work/display" ] || { echo "webkit: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"

mkdir -m 700 "$work/runtime" "$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
export HOME="$work/home"      # a fresh GTK and WebKit profile, and openbox's settings
export NO_AT_BRIDGE=1         # no accessibility bus on this private display
# openbox runs its start-up command once it manages the screen; the tests start after that.
openbox --sm-disable --startup "touch $work/wm.ready" >"$work/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 200); do
  [ -e "$work/wm.ready" ] && break
  if ! kill -0 "$wm_pid" 2>/dev/null; then cat "$work/openbox.log" >&2; echo "webkit: openbox did not start" >&2; exit 1; fi
  sleep 0.05
done
[ -e "$work/wm.ready" ] || { echo "webkit: openbox did not start" >&2; exit 1; }

cd "$here"
VX27_PANEL_HTML="$page" node --test --test-concurrency=1 ./*.test.mjs
