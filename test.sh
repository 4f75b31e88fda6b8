#!/usr/bin/env bash
# Installs the dependencies, builds every build type and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
. tools/install-deps.sh
vx27_install_deps "${VX27_REFERENCE_APT_PACKAGES[@]}"
# The JSON tests re-run in a decimal-comma locale and fail when it is missing.
vx27_ensure_locale de_DE.UTF-8
export VX27_REQUIRE_LOCALE=1

fixtures="$root/../shared/fixtures"
fuzz_runs="${VX27_FUZZ_RUNS:-20000}"

# The checking builds keep line tables for their reports but not full debug information, which
# costs more compile time than it is worth here.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

configure() { # dir, extra cmake args...
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  fi
}

# One release tree holds the product (the VST3 bundle, its test host and the web view helper),
# the tools, the benchmarks and the unit tests, so the core is compiled once for all of them.
echo "== release build (with the JUCE VST3 bundle and its test host)"
vx27_install_plugin_deps
configure build/release -DCMAKE_BUILD_TYPE=Release -DVX27_PLUGIN=ON
if ! grep -q '^VX27_PLUGIN:BOOL=ON' build/release/CMakeCache.txt; then
  cmake -S . -B build/release -DVX27_PLUGIN=ON >/dev/null
fi
cmake --build build/release

echo "== sanitizer build (ASan + UBSan)"
configure build/asan "${checked[@]}" -DVX27_SANITIZE=ON
cmake --build build/asan

echo "== ThreadSanitizer build"
configure build/tsan "${checked[@]}" -DVX27_TSAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/tsan

echo "== fuzz build (libFuzzer)"
configure build/fuzz "${checked[@]}" -DVX27_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build/fuzz

echo "== web view helper against webkit2gtk-4.1"
if [ ! -f build/webview41/build.ninja ]; then
  cmake -S ui/webview -B build/webview41 -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX27_WEBKIT_41=ON >/dev/null
fi
cmake --build build/webview41

status=0
echo "== unit tests (release)"
ctest --test-dir build/release -LE '^(plugin|editor)$' --output-on-failure -j"$(nproc)" || status=1
echo "== unit tests (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$(nproc)" || status=1
echo "== plug-in tests (the bundle loaded by the test host)"
ctest --test-dir build/release -L plugin --output-on-failure -j"$(nproc)" || status=1
echo "== editor tests (Xvfb 1600x1200 and openbox)"
# A free display number, Xvfb and openbox started here and stopped by their process ids.
display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
xvfb_pid=""; openbox_pid=""
if [ -n "$display" ]; then
  Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  DISPLAY="$display" openbox >/dev/null 2>&1 &
  openbox_pid=$!
  sleep 0.5
  DISPLAY="$display" ctest --test-dir build/release -L editor --output-on-failure -j"$(nproc)" || status=1
  DISPLAY="$display" ctest --test-dir build/webview41 -L editor --output-on-failure || status=1
  kill "$openbox_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$openbox_pid" "$xvfb_pid" 2>/dev/null || true
else
  echo "no free X display number"; status=1
fi
if [ -x build/tsan/vx27_thread_tests ]; then
  echo "== threaded tests (TSan)"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" || status=1
fi

# The bounded runs share about five minutes: each target gets its share of that time, at most
# $fuzz_runs inputs, and at least ten seconds.
fuzzers=()
for fuzzer in build/fuzz/fuzz_*; do [ -x "$fuzzer" ] && fuzzers+=("$fuzzer"); done
fuzz_budget="${VX27_FUZZ_SECONDS:-300}"
fuzz_seconds=$(( fuzz_budget / (${#fuzzers[@]} > 0 ? ${#fuzzers[@]} : 1) ))
[ "$fuzz_seconds" -ge 10 ] || fuzz_seconds=10
echo "== fuzzers (${#fuzzers[@]} targets, $fuzz_runs runs or $fuzz_seconds s each)"
fuzz_pass=0; fuzz_fail=0
for fuzzer in "${fuzzers[@]}"; do
  [ -x "$fuzzer" ] || continue
  name="$(basename "$fuzzer")"
  corpus="$(mktemp -d)"
  # Seeds: the fixture globs listed beside the fuzzer's source, if any.
  if [ -f "tests/fuzz/$name.seeds" ]; then
    while IFS= read -r pattern; do
      [ -n "$pattern" ] || continue
      for f in $fixtures/$pattern; do [ -f "$f" ] && cp "$f" "$corpus/"; done
    done < "tests/fuzz/$name.seeds"
  fi
  # Seeds kept in the project: globs relative to the project root.
  if [ -f "tests/fuzz/$name.corpus" ]; then
    while IFS= read -r pattern; do
      [ -n "$pattern" ] || continue
      for f in $root/$pattern; do [ -f "$f" ] && cp "$f" "$corpus/"; done
    done < "tests/fuzz/$name.corpus"
  fi
  # Extra libFuzzer options kept beside the target (for example a malloc limit), one or more a line.
  extra=()
  if [ -f "tests/fuzz/$name.flags" ]; then
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      read -ra words <<<"$line"
      extra+=("${words[@]}")
    done < "tests/fuzz/$name.flags"
  fi
  if "$fuzzer" -runs="$fuzz_runs" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
       -print_final_stats=0 "${extra[@]}" "$corpus" >"build/fuzz/$name.log" 2>&1; then
    echo "$name: ok"; fuzz_pass=$((fuzz_pass + 1))
  else
    echo "$name: FAILED (see build/fuzz/$name.log)"; tail -n 40 "build/fuzz/$name.log"
    fuzz_fail=$((fuzz_fail + 1)); status=1
  fi
  rm -rf "$corpus"
done
echo "fuzz: $fuzz_pass passed, $fuzz_fail failed"

if [ -f tests/panel/run.sh ]; then
  echo "== panel tests (headless chromium)"
  bash tests/panel/run.sh || status=1
fi

if [ -f tests/webkit/run.sh ]; then
  echo "== panel tests (WebKitGTK on a private X server)"
  bash tests/webkit/run.sh || status=1
fi

exit $status
