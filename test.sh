#!/usr/bin/env bash
# Installs the dependencies, builds every build type and runs every test; ends with a table of
# each phase's wall and CPU seconds.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
cd "$root"
script_start=$EPOCHREALTIME

# Phase records and other scratch files of this run only.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# phase NAME COMMAND...: runs COMMAND in a subshell as one timed phase and returns its status.
# The CPU time is the user and system time of the subshell and of every process it waited for;
# a process whose parent left it behind is not among them (the web view's WebKit processes are
# reaped by nobody in the run). The busy time is what every process on the run's cores used while
# the phase ran, whichever started it: phases that run side by side each count the other's.
# (A command run this way is not stopped by `set -e`: phase functions return their own status.)
phase() {
  local name="$1"; shift
  local start=$EPOCHREALTIME rc=0 busy_start
  busy_start="$(busy_ticks)"
  ( "$@"; rc=$?; times >"$scratch/times.$start"; exit $rc ) || rc=$?
  local end=$EPOCHREALTIME cpu busy
  cpu="$(cpu_seconds "$scratch/times.$start")"
  busy="$(busy_seconds "$busy_start" "$(busy_ticks)")"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$start" "$end" "$cpu" "$busy" "$rc" "$name" >>"$scratch/phases"
  return $rc
}

# The cores this run may use (its affinity, as `taskset` set it), and the clock ticks that every
# process has spent on them so far: user, nice, system, interrupts (not idle, I/O wait or steal).
run_cpus=",$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | awk -F, '{
  for (i = 1; i <= NF; i++) { n = split($i, r, "-"); for (c = r[1]; c <= r[n]; c++) printf "%s%d", (o++ ? "," : ""), c }
}'),"
clock_ticks="$(getconf CLK_TCK)"
busy_ticks() {
  awk -v cpus="$run_cpus" '$1 ~ /^cpu[0-9]+$/ && index(cpus, "," substr($1, 4) ",") { t += $2 + $3 + $4 + $7 + $8 }
    END { printf "%d", t }' /proc/stat
}
busy_seconds() { awk -v a="$1" -v b="$2" -v hz="$clock_ticks" 'BEGIN { printf "%.0f", (b - a) / hz }'; } # from, to
script_busy="$(busy_ticks)"

# cpu_seconds FILE: the sum of the user and system times that `times` wrote to FILE.
cpu_seconds() {
  tr ' ' '\n' <"$1" | sed -n 's/^\([0-9]*\)m\([0-9.]*\)s$/\1 \2/p' | awk '{ s += $1 * 60 + $2 } END { printf "%.0f", s }'
}

# seconds FROM TO: the difference of two $EPOCHREALTIME values, whole seconds.
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }

phase_table() {
  local total_cpu
  times >"$scratch/times.total" # here, not in a subshell, which would count only its own children
  total_cpu="$(cpu_seconds "$scratch/times.total")"
  echo
  echo "== phase times (seconds; start is from the beginning of the run, CPU is user + system of the"
  echo "   phase's own processes, busy is every process's on the run's cores: ${run_cpus:1:-1})"
  printf '%-44s %6s %6s %6s %6s\n' phase start wall CPU busy
  sort -n "$scratch/phases" | while IFS=$'\t' read -r start end cpu busy rc name; do
    printf '%-44s %6s %6s %6s %6s%s\n' "$name" "$(seconds "$script_start" "$start")" \
      "$(seconds "$start" "$end")" "$cpu" "$busy" "$([ "$rc" = 0 ] || echo "  (failed)")"
  done
  printf '%-44s %6s %6s %6s %6s\n' "whole run" 0 "$(seconds "$script_start" "$EPOCHREALTIME")" "$total_cpu" \
    "$(busy_seconds "$script_busy" "$(busy_ticks)")"
}

# Xvfb on a display number it picks itself (so parallel runs never share one) and openbox; sets
# x_display, and x_pids for x_stop.
x_start() { # width height
  local log="$scratch/xvfb.$BASHPID"
  Xvfb -displayfd 3 -screen 0 "$1x$2x24" -nolisten tcp 3>"$log.display" >"$log" 2>&1 &
  x_pids=("$!")
  for _ in $(seq 100); do
    [ -s "$log.display" ] && break
    kill -0 "${x_pids[0]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$log.display" ]; then
    cat "$log" >&2; echo "Xvfb did not start" >&2; return 1
  fi
  x_display=":$(head -n 1 "$log.display")"
  # openbox runs its start-up command once it manages the screen: the tests wait for that, not
  # for a fixed time (which a loaded machine can outlast).
  DISPLAY="$x_display" openbox --sm-disable --startup "touch $log.wm" >/dev/null 2>&1 &
  x_pids+=("$!")
  for _ in $(seq 200); do
    [ -e "$log.wm" ] && return 0
    kill -0 "${x_pids[1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "openbox did not start" >&2
  return 1
}
x_stop() {
  local pid
  for pid in $(printf '%s\n' "${x_pids[@]}" | tac); do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}

. tools/install-deps.sh
install_all() {
  vx27_install_deps "${VX27_REFERENCE_APT_PACKAGES[@]}" || return
  # The JSON tests re-run in a decimal-comma locale and fail when it is missing.
  vx27_ensure_locale de_DE.UTF-8 || return
  vx27_install_plugin_deps
}
phase "dependencies" install_all
export VX27_REQUIRE_LOCALE=1

fixtures="$root/../shared/fixtures"
jobs="$(nproc)"

# The checking builds keep line tables for their reports but not full debug information, which
# costs more compile time than it is worth here.
checked=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

configure() { # dir, extra cmake args...
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return
  fi
}

# One release tree holds the product (the VST3 bundle, the probe bundle the test host loads, the
# test host and the web view helper), the tools, the benchmarks and the unit tests, so the core
# is compiled once for all of them.
build_release() {
  echo "== release build (with the JUCE VST3 bundle and its test host, and the web view helper against webkit2gtk-4.1)"
  configure build/release -DCMAKE_BUILD_TYPE=Release -DVX27_PLUGIN=ON || return
  if ! grep -q '^VX27_PLUGIN:BOOL=ON' build/release/CMakeCache.txt; then
    cmake -S . -B build/release -DVX27_PLUGIN=ON >/dev/null || return
  fi
  cmake --build build/release || return
  echo "== web view helper against webkit2gtk-4.1"
  if [ ! -f build/webview41/build.ninja ]; then
    cmake -S ui/webview -B build/webview41 -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX27_WEBKIT_41=ON >/dev/null || return
  fi
  cmake --build build/webview41
}

# One clang tree under ASan + UBSan checks both ways: the unit tests, and the libFuzzer targets,
# which link the same compiled core.
build_check() {
  echo "== checking build (ASan + UBSan: unit tests and libFuzzer targets)"
  configure build/check "${checked[@]}" -DVX27_SANITIZE=ON -DVX27_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || return
  cmake --build build/check
}

# The thread rules' fakes, and the probe bundle with its test host for the editor's threaded cases.
build_tsan() {
  echo "== ThreadSanitizer build (with the probe bundle and its test host)"
  configure build/tsan "${checked[@]}" -DVX27_TSAN=ON -DVX27_PLUGIN=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ || return
  if ! grep -q '^VX27_PLUGIN:BOOL=ON' build/tsan/CMakeCache.txt; then
    cmake -S . -B build/tsan -DVX27_PLUGIN=ON >/dev/null || return
  fi
  cmake --build build/tsan
}

unit_release() {
  echo "== unit tests (release)"
  ctest --test-dir build/release -LE '^(plugin|editor)$' --output-on-failure -j"$jobs"
}

unit_check() {
  echo "== unit tests (ASan + UBSan)"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/check --output-on-failure -j"$jobs"
}

plugin_tests() {
  echo "== plug-in tests (the probe bundle loaded by the test host)"
  ctest --test-dir build/release -L plugin --output-on-failure -j"$jobs"
}

editor_tests() {
  echo "== editor tests (Xvfb 1600x1200 and openbox)"
  x_start 1600 1200 || return 1
  local rc=0
  DISPLAY="$x_display" ctest --test-dir build/release -L editor --output-on-failure -j"$jobs" || rc=1
  DISPLAY="$x_display" ctest --test-dir build/webview41 -L editor --output-on-failure || rc=1
  x_stop
  return $rc
}

# A report stops the process that made it, and so fails its case; the suppressions are for the
# framework's and the system libraries' own races only. The editor's threaded cases (label
# "editor" in this tree) run on a private Xvfb and openbox, at most four at a time, with their
# bounds on waits and turns made three times longer (VX27_TIME_SCALE): ThreadSanitizer slows the
# code several times, and three keeps the bounds below the ten-second waits they tell apart.
thread_tests() {
  [ -x build/tsan/vx27_thread_tests ] || return 0
  echo "== threaded tests (TSan)"
  local rc=0
  export TSAN_OPTIONS="halt_on_error=1:suppressions=$root/tests/tsan-suppressions.txt"
  ctest --test-dir build/tsan -LE '^editor$' --output-on-failure -j"$jobs" || rc=1
  if [ -n "$(ctest --test-dir build/tsan -N -L '^editor$' | grep 'Test *#')" ]; then
    echo "== the editor's threaded cases (TSan; Xvfb 1600x1200 and openbox)"
    x_start 1600 1200 || return 1
    VX27_TIME_SCALE=3 DISPLAY="$x_display" \
      ctest --test-dir build/tsan -L '^editor$' --output-on-failure -j"$(( jobs < 4 ? jobs : 4 ))" || rc=1
    x_stop
  fi
  return $rc
}

# One bounded libFuzzer run: seeds from the fixtures and the project, extra options kept beside
# the target; its log and any crash input go to build/check/fuzz-logs/.
fuzz_one() { # fuzzer, seconds
  local fuzzer="$1" seconds="$2" name pattern f line
  name="$(basename "$fuzzer")"
  local corpus="$scratch/corpus.$name" log="build/check/fuzz-logs/$name.log"
  mkdir -p "$corpus"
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
  local extra=() words
  if [ -f "tests/fuzz/$name.flags" ]; then
    while IFS= read -r line; do
      [ -n "$line" ] || continue
      read -ra words <<<"$line"
      extra+=("${words[@]}")
    done < "tests/fuzz/$name.flags"
  fi
  if UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$fuzzer" -runs="$fuzz_runs" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
       -print_final_stats=0 -artifact_prefix="build/check/fuzz-logs/$name-" "${extra[@]}" \
       "$corpus" >"$log" 2>&1; then
    echo "$name: ok"
  else
    echo "$name: FAILED (see $log)"
    touch "$scratch/fuzz-failed.$name"
  fi
  rm -rf "$corpus"
}

# The bounded runs share a budget of fuzzing time (VX27_FUZZ_SECONDS, 300 s): each target gets an
# even share of it, at least ten seconds, or at most $fuzz_runs inputs. Each run is one process
# on one core and as many run at once as there are cores (VX27_FUZZ_JOBS), so the phase's wall
# time is about the budget divided by the cores.
fuzz_runs="${VX27_FUZZ_RUNS:-20000}"
fuzz_all() {
  local fuzzers=() fuzzer
  for fuzzer in build/check/fuzz_*; do [ -x "$fuzzer" ] && fuzzers+=("$fuzzer"); done
  local budget="${VX27_FUZZ_SECONDS:-300}" at_once="${VX27_FUZZ_JOBS:-$jobs}"
  local seconds=$(( budget / (${#fuzzers[@]} > 0 ? ${#fuzzers[@]} : 1) ))
  [ "$seconds" -ge 10 ] || seconds=10
  echo "== fuzzers (${#fuzzers[@]} targets, $fuzz_runs runs or $seconds s each, $at_once at a time)"
  mkdir -p build/check/fuzz-logs
  rm -f "$scratch"/fuzz-failed.*
  local running=0
  for fuzzer in "${fuzzers[@]}"; do
    if [ "$running" -ge "$at_once" ]; then wait -n || true; running=$((running - 1)); fi
    fuzz_one "$fuzzer" "$seconds" &
    running=$((running + 1))
  done
  wait
  local failed=0 name
  for fuzzer in "${fuzzers[@]}"; do
    name="$(basename "$fuzzer")"
    if [ -e "$scratch/fuzz-failed.$name" ]; then
      failed=$((failed + 1))
      echo "-- $name (build/check/fuzz-logs/$name.log):"; tail -n 40 "build/check/fuzz-logs/$name.log"
    fi
  done
  echo "fuzz: $(( ${#fuzzers[@]} - failed )) passed, $failed failed"
  [ "$failed" = 0 ]
}

panel_tests() {
  echo "== panel tests (headless chromium)"
  bash tests/panel/run.sh
}

# Every path, target, test and name the README gives exists (a few seconds, no build needed);
# and the check still fails a README that names a file the tree lacks.
readme_check() {
  echo "== README names"
  python3 tools/check-readme.py || return
  # A name made here, so that no file of the tree holds it.
  local missing="tests/unit/gone_${RANDOM}${RANDOM}_test.cpp"
  { cat README.md; echo; echo "See \`$missing\`."; } >"$scratch/README.bad.md"
  if python3 tools/check-readme.py "$scratch/README.bad.md" >/dev/null 2>&1; then
    echo "tools/check-readme.py passed a README that names a missing file" >&2
    return 1
  fi
}

webkit_tests() {
  echo "== panel tests (WebKitGTK on a private X server)"
  bash tests/webkit/run.sh
}

status=0
phase "README names" readme_check || status=1

# The two sanitizer trees build in the background at the lowest priority (SCHED_IDLE: they get
# only the CPU time that no other process wants) while the release tree builds and its tests run.
# The editor and panel tests spend much of their time waiting for windows, pages and helpers (and
# the release build its last units one core at a time); the builds fill that time and take none
# from the tests. The ThreadSanitizer tree comes first, as its tests are the next to need a tree;
# the checking build goes on beside them. Each build's output is shown once the tests need it.
# They run one compiler per core (not ninja's default of more), which is all the spare time can
# use and keeps their memory beside the tests' small. The job has a process group of its own,
# which an early end of the run stops.
sanitizer_builds() {
  chrt --idle -p 0 "$BASHPID" >/dev/null || echo "test.sh: the builds run at normal priority" >&2
  export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
  local rc
  rc=0; phase "ThreadSanitizer build" build_tsan >"$scratch/build.tsan" 2>&1 || rc=$?
  echo "$rc" >"$scratch/built.tsan"
  rc=0; phase "checking build (ASan + UBSan, libFuzzer)" build_check >"$scratch/build.check" 2>&1 || rc=$?
  echo "$rc" >"$scratch/built.check"
}
set -m
sanitizer_builds &
builds_pid=$!
set +m
trap '[ -z "$builds_pid" ] || kill -- "-$builds_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT

# builds_policy POLICY: puts every process of the background builds under the scheduling POLICY
# (idle, other). Only root may take a process back from idle; elsewhere they stay there.
builds_policy() {
  local policy="$1" stat fields
  for stat in /proc/[0-9]*/stat; do
    read -r fields 2>/dev/null <"$stat" || continue
    fields="${fields##*) }" # state, parent, process group, ...
    set -- $fields
    [ "${3:-}" = "$builds_pid" ] || continue
    chrt "--$policy" -p 0 "${stat//[^0-9]/}" >/dev/null 2>&1 || true
  done
}

# until_built NAME: waits for the background build NAME (tsan, check), shows its output and
# returns its status (a build that failed, or never ended, fails the run and its tests are not
# run). While the tests wait for it, it runs at normal priority (on a shared machine, the lowest
# would leave it the others' spare time only); the rest of it goes back to the lowest once it is
# done.
until_built() {
  while [ ! -s "$scratch/built.$1" ] && kill -0 "$builds_pid" 2>/dev/null; do
    builds_policy other
    sleep 1
  done
  builds_policy idle
  cat "$scratch/build.$1" 2>/dev/null || true
  local rc
  rc="$(cat "$scratch/built.$1" 2>/dev/null || echo 1)"
  [ "$rc" = 0 ] || echo "test.sh: the $1 build failed (status $rc); its tests are not run" >&2
  [ "$rc" = 0 ]
}

phase "release build" build_release
phase "unit tests (release)" unit_release || status=1
phase "plug-in tests" plugin_tests || status=1
phase "editor tests" editor_tests || status=1
if [ -f tests/panel/run.sh ]; then phase "panel tests (chromium)" panel_tests || status=1; fi
if [ -f tests/webkit/run.sh ]; then phase "panel tests (WebKitGTK)" webkit_tests || status=1; fi

if until_built tsan; then
  phase "threaded tests (TSan)" thread_tests || status=1
else
  status=1
fi

if until_built check; then
  wait "$builds_pid" || true
  builds_pid=""
  phase "unit tests (ASan + UBSan)" unit_check || status=1
  phase "fuzzers" fuzz_all || status=1
else
  wait "$builds_pid" || true
  builds_pid=""
  status=1
fi

phase_table
exit $status
