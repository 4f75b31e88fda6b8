#!/usr/bin/env bash
# Installs the dependencies, builds and installs the VST3 bundle, and renders a song through it:
#   ./run.sh [SONG] [render options]
# SONG is a MOD file or any other song the plug-in loads; without it (or when the first argument
# starts with "--", an option) the bundled demo song plays. The bundle goes to the ~/.vst3 of the
# user who asked: under sudo, the invoking user's (SUDO_USER's home from the user database, and
# owned by that user), else the running user's. The test host then loads that bundle as a DAW
# does, restores a plug-in state carrying the song, plays it with a running host transport and
# writes every output bus to a WAV file and the MIDI it sent to a text file, both under
# build/render/. The render options are the test host's (tests/host/RenderMode.h).
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"

song="$root/assets/demo.mod"
if [ $# -gt 0 ] && [[ "$1" != --* ]]; then
  song="$1"
  shift
  case "$song" in /*) ;; *) song="$PWD/$song" ;; esac
fi
if [ ! -f "$song" ]; then
  echo "run.sh: no such file: $song" >&2
  exit 1
fi

# Whose VST3 folder gets the bundle. A desktop user's DAW looks in that user's ~/.vst3, never in
# root's, so a run through sudo installs there.
owner=""
if [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  owner="$SUDO_USER"
  owner_home="$(getent passwd "$owner" | cut -d: -f6)"
  if [ -z "$owner_home" ] || [ ! -d "$owner_home" ]; then
    echo "run.sh: no home folder for $owner" >&2
    exit 1
  fi
  vst3_dir="$owner_home/.vst3"
  # Everything else runs with root's own home, so nothing of root's lands in the user's home.
  HOME="$(getent passwd root | cut -d: -f6)"
  export HOME
else
  vst3_dir="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.vst3"
fi

cd "$root"
. tools/install-deps.sh
vx27_install_deps
vx27_install_plugin_deps
# What the bundle needs in a DAW, zenity for the file choosers among it.
vx27_install_runtime_deps

if [ ! -f build/plugin/build.ninja ]; then
  # The product bundle and the host's render mode only: no probe bundle.
  cmake -S . -B build/plugin -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX27_PLUGIN=ON -DVX27_TEST_HOOKS=OFF >/dev/null
fi
# The bundle and the test host (which also builds the offline renderer it is checked against).
if ! cmake --build build/plugin -j4 --target vx27_plugin_host | { grep -v -e '^ninja: no work to do' -e 'Re-checking globbed directories' || true; }; then
  echo "run.sh: the build failed" >&2
  exit 1
fi

# The folder is given on every run: a tree configured by one user may install for another.
new_vst3_dir=0
[ -d "$vst3_dir" ] || new_vst3_dir=1
cmake --install build/plugin --prefix "$vst3_dir" >/dev/null
bundle="$vst3_dir/Vexilo27.vst3"
if [ -n "$owner" ]; then
  [ "$new_vst3_dir" = 0 ] || chown "$owner:" "$vst3_dir"
  chown -R "$owner:" "$bundle"
fi
echo "run.sh: installed $bundle (for ${owner:-$(id -un)})"

out="build/render"
mkdir -p "$out"
name="$(basename "$song")"
name="${name%.*}"
host=build/plugin/plugin/host/vx27_plugin_host_artefacts/Release/vx27_plugin_host
log_dir="${TMPDIR:-/tmp}/Quorvane_Vexilo27"
new_log_dir=0
[ -e "$log_dir" ] || new_log_dir=1
status=0
"$host" render "$song" "$out/$name.wav" --midi "$out/$name.midi.txt" --bundle "$bundle" "$@" || status=$?

if [ -n "$owner" ]; then
  # What the run leaves for the user stays usable without sudo: the plug-in's log folder when
  # this run made it (the user's DAW writes there later) and, in the user's own checkout, the
  # build tree and the renders.
  if [ "$new_log_dir" = 1 ] && [ -d "$log_dir" ]; then chown -R "$owner:" "$log_dir"; fi
  if [ "$(stat -c %U "$root")" = "$owner" ]; then
    chown "$owner:" build
    chown -R "$owner:" build/plugin "$out"
  fi
fi
exit $status
