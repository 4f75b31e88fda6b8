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

# npm ci only when node_modules is missing or older than the lock file.
if [ ! -d "$here/node_modules/playwright-core" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi

# Assemble the page when it is missing or older than any of its sources.
page="$root/build/panel/panel.html"
stale=0
if [ ! -f "$page" ]; then
  stale=1
else
  for f in "$root"/ui/panel/*; do
    if [ "$f" -nt "$page" ]; then stale=1; break; fi
  done
fi
if [ "$stale" = 1 ]; then
  cmake -DSRC="$root/ui/panel" -DOUT="$page" -P "$root/ui/panel/assemble.cmake"
  touch "$page"
fi

cd "$here"
VX27_PANEL_HTML="$page" node --test --test-concurrency=2 ./*.test.mjs
