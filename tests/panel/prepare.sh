# Sourced by the panel's test runners: installs playwright-core for the panel tests and assembles
# the panel document when it is missing or older than any of its sources.
#   vx27_prepare_panel ROOT      (sets `page` to the assembled document)
vx27_prepare_panel() {
  local root="$1" tests="$1/tests/panel"
  # npm ci only when node_modules is missing or older than the lock file.
  if [ ! -d "$tests/node_modules/playwright-core" ] || [ "$tests/package-lock.json" -nt "$tests/node_modules/.package-lock.json" ]; then
    (cd "$tests" && npm ci --no-audit --no-fund)
  fi
  page="$root/build/panel/panel.html"
  local stale=0 f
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
}
