#!/usr/bin/env bash
# Installs the dependencies, builds the product and runs the main job:
#   ./run.sh [MODULE]   reads a MOD file (default: the bundled demo song) and prints what it holds.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
song="${1:-$root/assets/demo.mod}"
case "$song" in /*) ;; *) song="$PWD/$song" ;; esac
cd "$root"
. tools/install-deps.sh
vx27_install_deps

if [ ! -f build/release/build.ninja ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build/release --target modinfo
exec build/release/modinfo "$song"
