#!/usr/bin/env bash
# Installs the dependencies, builds and installs the VST3 bundle, and renders a song through it:
#   ./run.sh [SONG] [render options]
# SONG is a MOD file or any other song the plug-in loads (default: the bundled demo song). The test
# host loads the installed bundle as a DAW does, restores a plug-in state carrying the song, plays
# it with a running host transport (FREE sync: the song keeps its own tempo; "--sync song --bpm X"
# follows a host tempo instead) and writes every output bus to a WAV file and the MIDI it sent to a
# text file, both under build/render/.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
song="${1:-$root/assets/demo.mod}"
case "$song" in /*) ;; *) song="$PWD/$song" ;; esac
[ $# -gt 0 ] && shift
if [ ! -f "$song" ]; then
  echo "run.sh: no such file: $song" >&2
  exit 1
fi
cd "$root"
. tools/install-deps.sh
vx27_install_deps
vx27_install_plugin_deps
# The editor's file choosers run zenity (the tests use a stub of their own instead).
vx27_install_deps zenity

if [ ! -f build/plugin/build.ninja ]; then
  # The product bundle and the host's render mode only: no probe bundle.
  cmake -S . -B build/plugin -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX27_PLUGIN=ON -DVX27_TEST_HOOKS=OFF >/dev/null
fi
# The bundle and the test host (which also builds the offline renderer it is checked against).
if ! cmake --build build/plugin -j4 --target vx27_plugin_host | { grep -v -e '^ninja: no work to do' -e 'Re-checking globbed directories' || true; }; then
  echo "run.sh: the build failed" >&2
  exit 1
fi
cmake --install build/plugin >/dev/null

out="build/render"
mkdir -p "$out"
name="$(basename "$song")"
name="${name%.*}"
host=build/plugin/plugin/host/vx27_plugin_host_artefacts/Release/vx27_plugin_host
exec "$host" render "$song" "$out/$name.wav" --midi "$out/$name.midi.txt" "$@"
