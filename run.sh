#!/usr/bin/env bash
# TarnVorel: set-up, build, demonstration, tests and benchmarks.
#
#   ./run.sh demo    set everything up, build what it runs, and enrol every key type
#   ./run.sh test    set everything up, build, and run the whole test suite under Wine
#   ./run.sh bench   set everything up, build, and run the benchmarks
#   ./run.sh build   set everything up and build only
#   ./run.sh tarnctl ARGS...     build, then run tarnctl with ARGS in the prefix
#   ./run.sh collector ARGS...   build, then run tarncollector with ARGS in the prefix
#   ./run.sh slotcheck ARGS...   build, then run tarnslotcheck with ARGS in the prefix
#   ./run.sh dist    build, then put what ships in build/dist/TarnVorel-<version>/ and a zip
#   ./run.sh fuzz    build the native fuzz targets (clang, libFuzzer, ASan, UBSan)
#                    and run each for a fixed number of executions
#   ./run.sh fuzz-long [SECONDS_PER_TARGET [TARGET...]]   run every fuzz target (or those named) that long
#                    (default 300), all at once, and print a table per target
#
# Every command is idempotent: on a machine that has everything it only builds.
# TARN_BUILD_DIR selects another build tree (default: ./build).
set -euo pipefail
# A grep that ends a pipeline reads all of its input (no -q): one that stopped
# at its first match could end the command before it with SIGPIPE, which
# pipefail then reports as a failed pipeline.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${TARN_BUILD_DIR:-$ROOT/build}
export WINEPREFIX="$BUILD/wineprefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="

# llvm-14 and lld-14: llvm-dlltool makes the MSVC import library, lld-link
# links the test of it.
APT_PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 libgnutls30:i386 libgcrypt-mingw-w64-dev
              googletest cmake ninja-build openssl python3 clang-14 libclang-rt-14-dev llvm-14 lld-14
              chromium)

log() { printf '== %s\n' "$*" >&2; }

have_packages() {
  dpkg --print-foreign-architectures 2>/dev/null | grep -x i386 >/dev/null || return 1
  local p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep 'install ok installed' >/dev/null || return 1
  done
}

install_packages() {
  if have_packages; then return; fi
  log "installing Debian packages (i386 architecture for wine32)"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  # wine32's recommended packages bring libgnutls30:i386, which bcrypt's RSA needs.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --install-recommends "${APT_PACKAGES[@]}" >/dev/null
}

prepare_prefix() {
  mkdir -p "$BUILD"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    log "creating the Wine prefix in $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
}

# Process ids of the wineservers serving this prefix.
prefix_servers() {
  local pid
  for pid in $(pgrep wineserver 2>/dev/null); do
    { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -x "WINEPREFIX=$WINEPREFIX" >/dev/null && echo "$pid"
  done
  return 0
}

# Whether a server process still runs; one that died may stay a zombie.
server_alive() {
  [ -r "/proc/$1/stat" ] && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

start_wineserver() {
  # One persistent server for the whole run: each test process then starts in
  # a fraction of a second and every process of the run shares one session.
  # A server already running (a transient one left by an earlier command) does
  # not become persistent when asked, so it is stopped first, and the new one
  # is started only once the old one has gone: started while the old one still
  # holds the lock, it would exit at once. Its output is redirected so that it
  # holds no pipe of ours open.
  local i
  wineserver -k >/dev/null 2>&1 || true
  for i in $(seq 100); do
    [ -z "$(prefix_servers)" ] && break
    sleep 0.1
  done
  for i in $(seq 5); do
    wineserver -p >/dev/null 2>&1 </dev/null || true
    sleep 0.2
    [ -n "$(prefix_servers)" ] && break
  done
  [ -n "$(prefix_servers)" ] || log "warning: no persistent wineserver; tests start slowly"
  STOP_SERVER=1
  # The first program of a session starts Wine's background services, which
  # inherit its standard handles: start them here, detached from every pipe,
  # so that no test's output pipe stays open after the test has ended.
  wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
}

configure() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i686-w64-mingw32.cmake"
}

configure_and_build() {
  if [ ! -f "$BUILD/build.ninja" ]; then
    log "configuring $BUILD"
    configure >/dev/null
  fi
  log "building"
  cmake --build "$BUILD" -- -j"$(nproc)"
}

# What the demo and the tools run: the driver, the software token, the log
# collector and tarnctl, without the tests and benchmarks.
TOOL_TARGETS=(TarnVorel OxStdEBankCspV2_Vorel_Std tarncollector tarnctl)
BUILD_LOG="$BUILD/build.log"

# Reads ninja's output and shows one progress line in its place (on a
# terminal; elsewhere nothing until the end). Reads all of its input.
show_progress() {
  local line tty=0 steps=""
  [ -t 2 ] && tty=1
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      steps=${BASH_REMATCH[2]}
      [ "$tty" -eq 1 ] && printf '\r== building: step %s of %s' "${BASH_REMATCH[1]}" "$steps" >&2
    fi
  done
  [ "$tty" -eq 1 ] && [ -n "$steps" ] && printf '\r\033[K' >&2
  return 0
}

# A failed step: names the log and shows its end.
build_failed() {
  log "$1 FAILED; the whole log is $BUILD_LOG, its last lines:"
  tail -n 40 "$BUILD_LOG" >&2
  exit 1
}

# Configures where needed and builds the targets given, the output of both
# into $BUILD_LOG and a progress line in its place.
quiet_build() {
  local started rc warnings
  started=$(date +%s)
  mkdir -p "$BUILD"
  : >"$BUILD_LOG"
  if [ ! -f "$BUILD/build.ninja" ]; then
    log "configuring $BUILD"
    configure >>"$BUILD_LOG" 2>&1 || build_failed "configuring"
  fi
  log "building ${*} (the build's output goes to $BUILD_LOG)"
  set +e
  cmake --build "$BUILD" --target "$@" -- -j"$(nproc)" 2>&1 | tee -a "$BUILD_LOG" | show_progress
  rc=${PIPESTATUS[0]}
  set -e
  [ "$rc" -eq 0 ] || build_failed "the build"
  warnings=$(grep -c 'warning:' "$BUILD_LOG" || true)
  if [ "$warnings" -gt 0 ]; then
    log "built in $(( $(date +%s) - started )) s, with $warnings compiler warnings (in $BUILD_LOG)"
  else
    log "built in $(( $(date +%s) - started )) s"
  fi
}

# The fuzz targets: the driver's input routines built for the host, without
# the mingw toolchain, in a tree of their own.
FUZZ_BUILD="$BUILD/fuzz"

build_fuzz() {
  if [ ! -f "$FUZZ_BUILD/build.ninja" ]; then
    log "configuring $FUZZ_BUILD (clang-14, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)"
    CC=clang-14 CXX=clang++-14 cmake -S "$ROOT/fuzz" -B "$FUZZ_BUILD" -G Ninja >/dev/null
  fi
  log "building the fuzz targets"
  cmake --build "$FUZZ_BUILD" -- -j"$(nproc)"
}

# The short run of every target: CTest tests of the native tree.
run_fuzz_short() {
  log "short fuzz runs (native)"
  ctest --test-dir "$FUZZ_BUILD" --output-on-failure -j"$(nproc)" 2>&1 | tee "$FUZZ_BUILD/short.log"
  return "${PIPESTATUS[0]}"
}

# Every target for the same time at once, each over the seeds and the inputs
# that earlier long runs kept (work-long/, in the build tree), then one line
# per target: executions, coverage (cov: edges, ft: features), corpus and
# findings. Fails when any target found something.
run_fuzz_long() {
  local seconds=${1:-300} name maxlen pids=() t
  # A list of its own per run: two runs of different targets may overlap.
  local long="$FUZZ_BUILD/long" started targets="$FUZZ_BUILD/long/targets.$$.txt"
  mkdir -p "$long"
  # Named targets only (a slow one run alone, say), else all of them.
  if [ $# -gt 1 ]; then
    for t in "${@:2}"; do
      grep -E "^$t " "$FUZZ_BUILD/targets.txt" || { echo "no fuzz target '$t'" >&2; return 2; }
    done >"$targets"
  else
    cp "$FUZZ_BUILD/targets.txt" "$targets"
  fi
  started=$(date +%s)
  log "long fuzz run: ${seconds}s per target, all at once"
  while read -r name maxlen; do
    mkdir -p "$FUZZ_BUILD/work-long/$name" "$long/$name"
    rm -f "$long/$name"/crash-* "$long/$name"/leak-* "$long/$name"/timeout-* "$long/$name"/oom-*
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$FUZZ_BUILD/bin/fuzz_$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$long/$name/" \
      "$FUZZ_BUILD/work-long/$name" "$ROOT/fuzz/$name/corpus" >"$long/$name.log" 2>&1 &
    pids+=("$!")
  done <"$targets"
  local failed=0
  for t in "${pids[@]}"; do wait "$t" || failed=1; done
  printf '%-12s %14s %10s %6s %7s %7s  %s\n' target executions exec/s cov ft corpus findings
  while read -r name maxlen; do
    awk -v name="$name" -v dir="$long/$name" '
      /cov: / { for (i = 1; i <= NF; i++) { if ($i == "cov:") cov = $(i + 1); if ($i == "ft:") ft = $(i + 1);
                                           if ($i == "corp:") { corp = $(i + 1); sub("/.*", "", corp) } } }
      /stat::number_of_executed_units:/ { execs = $2 }
      /stat::average_exec_per_sec:/ { rate = $2 }
      END {
        cmd = "ls " dir " 2>/dev/null | grep -E \"^(crash|leak|timeout|oom)-\" | tr \"\\n\" \" \""
        cmd | getline found; close(cmd)
        if (found == "") found = "none"
        printf "%-12s %14s %10s %6s %7s %7s  %s\n", name, execs, rate, cov, ft, corp, found
      }' "$long/$name.log"
  done <"$targets"
  rm -f "$targets"
  log "$(( $(date +%s) - started ))s; logs and findings in $long"
  return "$failed"
}

# One command at a time per build tree: each starts the prefix's server
# afresh and stops it at its end, so a second one beside it (a demo while the
# tests run, two shells) would end the first one's server and every test or
# tool then running. The lock is a directory, not a held descriptor, which the
# Wine processes would inherit and keep. A lock whose owner has gone is taken.
RUN_LOCK="$BUILD/run.lock"
STOP_SERVER=0
HAVE_LOCK=0
on_exit() {
  if [ "$STOP_SERVER" -eq 1 ]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ "$HAVE_LOCK" -eq 1 ]; then rm -rf "$RUN_LOCK"; fi
}
trap on_exit EXIT

take_run_lock() {
  local holder told=0
  mkdir -p "$BUILD"
  until mkdir "$RUN_LOCK" 2>/dev/null; do
    holder=$(cat "$RUN_LOCK/pid" 2>/dev/null || true)
    # An owner that has gone, or one that never wrote its pid (ended
    # between the two steps): the lock is stale.
    if { [ -n "$holder" ] && ! kill -0 "$holder" 2>/dev/null; } ||
       { [ -z "$holder" ] && [ $(( $(date +%s) - $(stat -c %Y "$RUN_LOCK" 2>/dev/null || date +%s) )) -gt 10 ]; }; then
      rm -rf "$RUN_LOCK"
      continue
    fi
    if [ "$told" -eq 0 ]; then
      log "another ./run.sh (pid ${holder:-starting}) uses $BUILD: waiting until it ends"
      told=1
    fi
    sleep 2
  done
  HAVE_LOCK=1
  echo $$ >"$RUN_LOCK/pid"
}

setup() {
  install_packages
  take_run_lock
  prepare_prefix
  start_wineserver
  configure_and_build
}

# The demo's set-up: the same, building only what it runs.
setup_tools() {
  install_packages
  take_run_lock
  prepare_prefix
  start_wineserver
  quiet_build "${TOOL_TARGETS[@]}"
}

# After a run with ctest's --repeat until-pass: names the tests that failed a
# run and passed the next one. ctest prints a line per run of a test; a name
# with a failed line and a passed line passed only on its retry. Then the tally.
report_retries() {
  local flaky
  flaky=$(awk '
    / Test +#[0-9]+: / {
      name = $0; sub(/^.*Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
      if ($0 ~ /   Passed /) passed[name] = 1; else if ($0 ~ /\*\*\*|Failed|Exception|Timeout/) failed[name] = 1
    }
    END { for (n in failed) if (n in passed) print n }' "$1" | sort)
  if [ -n "$flaky" ]; then
    printf '\nPassed only on the retry (each is a defect to find):\n%s\n' "$flaky"
  fi
  # ctest's own tally stays the last line.
  grep -E 'tests passed, [0-9]+ tests failed out of' "$1" | tail -1 || true
}

cmd=${1:-}
case "$cmd" in
  build)
    setup
    ;;
  demo)
    # Only what the demo runs, quietly; ./run.sh build and test build all.
    setup_tools
    # Every key type enrolled against the software token and the test
    # authority, the table, and the driver's log of the first enrolment.
    wine "$BUILD/bin/tarnctl.exe" enroll --all --show-log
    ;;
  test)
    setup
    # The whole suite also runs the short fuzz runs, before the Wine tests so
    # that the output still ends with ctest's summary of the Wine suite; a
    # run of selected tests (arguments) is the Wine suite alone.
    fuzz_rc=0
    if [ $# -le 1 ]; then
      build_fuzz
      run_fuzz_short || fuzz_rc=$?
    fi
    log "running the tests under Wine"
    cd "$BUILD"
    # Several tests at once. Wine 8.0's wineserver dies when a program asks
    # for the system's handle list while another process is just starting
    # (docs/Testing.md, "Known Wine faults"), as libgcrypt's entropy gatherer does: every
    # test program that may seed libgcrypt's random pool runs alone (RUN_SERIAL,
    # cmake/TarnTesting.cmake); the others run TARN_TEST_JOBS at a time.
    # A test runs once: a failure counts. (A retry used to hide the Wine
    # faults that docs/Testing.md ("Known Wine faults") describes; their work-arounds
    # are in place, and a test that fails now and then is a defect to find.)
    # To see whether a failure repeats, pass ctest's own --repeat.
    ctest_log="$BUILD/ctest-last.log"
    server_pid=$(prefix_servers | head -1)
    set +e
    # At most one job per processor: the tests that bound a wait or pace a
    # writer are written for a machine that is not oversubscribed.
    jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
    ctest --output-on-failure -j"${TARN_TEST_JOBS:-$jobs}" --timeout 300 "${@:2}" \
      2>&1 | tee "$ctest_log"
    wine_rc=${PIPESTATUS[0]}
    set -e
    # The server of the run must still be the one started for it: one that
    # died took the tests that ran then with it, whatever their retry said.
    if [ -n "$server_pid" ] && ! server_alive "$server_pid"; then
      printf '\nThe wineserver (pid %s) died during the run: see docs/Testing.md, "Known Wine faults".\n' "$server_pid"
      wine_rc=1
    fi
    report_retries "$ctest_log"
    if [ "$fuzz_rc" -ne 0 ]; then
      passed=$(grep -c 'Test *#.*Passed' "$FUZZ_BUILD/short.log" || true)
      failed=$(grep -cE 'Test *#.*(Failed|Exception|Timeout|Not Run)' "$FUZZ_BUILD/short.log" || true)
      echo "native fuzz runs (see above): $passed passed, $failed failed"
      exit 1
    fi
    exit "$wine_rc"
    ;;
  fuzz)
    install_packages
    build_fuzz
    run_fuzz_short
    ;;
  fuzz-long)
    install_packages
    build_fuzz
    run_fuzz_long "${2:-300}" "${@:3}"
    ;;
  tarnctl|collector|slotcheck)
    # The tools run beside whatever else uses the prefix (a collector in one
    # terminal, tarnctl in another): no persistent server is started and none
    # is stopped; Wine starts its server on demand and ends it once idle.
    install_packages
    prepare_prefix
    case "$cmd" in
      tarnctl)   exe=tarnctl.exe; quiet_build "${TOOL_TARGETS[@]}" ;;
      collector) exe=tarncollector.exe; quiet_build "${TOOL_TARGETS[@]}" ;;
      slotcheck) exe=tarnslotcheck.exe; quiet_build OxStdEBankCspV2_Vorel_Std tarnslotcheck ;;
    esac
    exec wine "$BUILD/bin/$exe" "${@:2}"
    ;;
  dist)
    # Stripped binaries with their debug files, the public header, the
    # licences and the documents; checked, then zipped. Needs no Wine.
    install_packages
    configure_and_build
    cmake --build "$BUILD" --target tarn_dist
    ;;
  bench)
    # Every bench program, one report (also kept in build/bench-report.txt).
    # Each exits nonzero on a failure or on a missed target that
    # bench/README.md does not accept; all run either way.
    setup
    status=0
    report="$BUILD/bench-report.txt"
    {
      printf 'machine: %s processors, %s, %s\n' "$(nproc)" \
        "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')" "$(wine --version)"
      for b in "$BUILD"/bin/bench_*.exe; do
        printf '\n== %s\n' "$(basename "$b")"
        if ! wine "$b" 2>&1; then
          printf '== %s: FAILED or missed a target\n' "$(basename "$b")"
          status=1
        fi
      done
      # The benchmarks that drive a native program (the browser) beside Wine.
      for b in "$ROOT"/bench/*/bench_*.py; do
        printf '\n== %s\n' "$(basename "$b")"
        if ! python3 -B "$b" --build "$BUILD" 2>&1; then
          printf '== %s: FAILED or missed a target\n' "$(basename "$b")"
          status=1
        fi
      done
      [ "$status" -eq 0 ] && printf '\n== every target met or accepted\n' || printf '\n== BENCHMARK FAILED\n'
    } > >(tee "$report")
    wait $! 2>/dev/null || true
    log "report in $report"
    exit "$status"
    ;;
  *)
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
