#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test dependencies is missing.
# Sourced by run.sh and test.sh; does nothing (and needs no network) when all are present.
set -euo pipefail

VX27_APT_PACKAGES=(
  cmake ninja-build g++ pkg-config
  clang libclang-rt-14-dev
  libgtest-dev
)

# The reference tests (tests/reference/) compare our results with NumPy and SciPy in Debian's
# own python3; test.sh asks for them, run.sh does not need them.
VX27_REFERENCE_APT_PACKAGES=(
  python3 python3-numpy python3-scipy
)

vx27_install_deps() {
  local missing=()
  local pkg
  for pkg in "${VX27_APT_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Generates a locale (e.g. de_DE.UTF-8) when `locale -a` lacks it; the JSON tests re-run under
# a decimal-comma locale. Debian: package locales, a line in /etc/locale.gen, locale-gen.
vx27_ensure_locale() {
  local name="$1" norm
  norm="$(echo "$name" | tr 'A-Z' 'a-z' | sed 's/utf-8/utf8/')"
  if locale -a 2>/dev/null | tr 'A-Z' 'a-z' | grep -qx "$norm"; then return 0; fi
  vx27_install_deps locales
  grep -qx "$name UTF-8" /etc/locale.gen 2>/dev/null || echo "$name UTF-8" >> /etc/locale.gen
  locale-gen >/dev/null
}

# The JUCE plug-in and its test host (build/plugin): Debian's JUCE modules (which bring the VST3
# SDK and juceaide), the -dev libraries its modules link on Linux, the system FLAC and Vorbis that
# Debian's JUCE leaves out, and valgrind for the plug-in's leak checks. The editor's web view
# helper builds on GTK 3 and webkit2gtk-4.0 (4.1 for its second build); its tests run under
# Xvfb with openbox, and xdotool types and clicks.
VX27_PLUGIN_APT_PACKAGES=(
  juce-modules-source
  # Applies plugin/patches/ to a copy of the framework's VST3 wrapper at configure time.
  patch
  libasound2-dev libfreetype-dev libgl-dev
  libgtk-3-dev libwebkit2gtk-4.0-dev libwebkit2gtk-4.1-dev
  xvfb xauth openbox xdotool
  libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
  libflac-dev libvorbis-dev libogg-dev
  valgrind
  # An independent X11 peer for the clipboard cases.
  xclip
  # The editor's file chooser; its tests run the real one.
  zenity
)

vx27_install_plugin_deps() {
  vx27_install_deps "${VX27_PLUGIN_APT_PACKAGES[@]}"
}

# What the bundle needs on a machine where a DAW loads it (run.sh installs these too; the -dev
# packages above bring most of them): the module's libraries, the X libraries the framework
# opens at run time, GTK 3 and WebKitGTK for the web view helper, zenity for the file choosers
# and xdg-utils for links that leave the panel.
VX27_RUNTIME_APT_PACKAGES=(
  libpng16-16 libjpeg62-turbo libfreetype6 libflac12 libvorbis0a libvorbisenc2 libvorbisfile3 libogg0
  libx11-6 libxext6 libxcursor1 libxinerama1 libxrender1 libxrandr2
  libgtk-3-0 libwebkit2gtk-4.0-37
  zenity xdg-utils
)

vx27_install_runtime_deps() {
  vx27_install_deps "${VX27_RUNTIME_APT_PACKAGES[@]}"
}

# The panel's checks in WebKitGTK (tests/webkit/): the engine through Python GI, on a private X
# server with a window manager; the page is compared with Chromium's (tests/panel/). Mesa's
# drivers (only recommended by WebKitGTK) let it composite on the GL path, its default.
VX27_WEBKIT_TEST_APT_PACKAGES=(
  python3-gi gir1.2-webkit2-4.1 gir1.2-gtk-3.0
  xvfb openbox libgl1-mesa-dri
)

vx27_install_webkit_test_deps() {
  vx27_install_deps "${VX27_WEBKIT_TEST_APT_PACKAGES[@]}" "$@"
}
