#!/usr/bin/env bash
# Panel tests: assembles the panel document and runs the browser tests in headless chromium.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$root"

. tools/install-deps.sh
if command -v node >/dev/null 2>&1; then
  vx27_install_deps chromium python3-fonttools
else
  vx27_install_deps chromium python3-fonttools nodejs npm
fi

. tests/panel/prepare.sh
vx27_prepare_panel "$root"

cd "$here"
VX27_PANEL_HTML="$page" node --test --test-concurrency=2 ./*.test.mjs
