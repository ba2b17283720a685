#!/usr/bin/env bash
# TarnVorel: set-up, build, demonstration, tests and benchmarks.
#
#   ./run.sh demo    set everything up, build, and run the enrolment demonstration
#   ./run.sh test    set everything up, build, and run the whole test suite under Wine
#   ./run.sh bench   set everything up, build, and run the benchmarks
#   ./run.sh build   set everything up and build only
#   ./run.sh tarnctl ARGS...     build, then run tarnctl with ARGS in the prefix
#   ./run.sh collector ARGS...   build, then run tarncollector with ARGS in the prefix
#   ./run.sh dist    build, then put what ships in build/dist/TarnVorel-<version>/ and a zip
#
# Every command is idempotent: on a machine that has everything it only builds.
# TARN_BUILD_DIR selects another build tree (default: ./build).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${TARN_BUILD_DIR:-$ROOT/build}
export WINEPREFIX="$BUILD/wineprefix"
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="

APT_PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 libgnutls30:i386 libgcrypt-mingw-w64-dev
              googletest cmake ninja-build openssl python3)

log() { printf '== %s\n' "$*" >&2; }

have_packages() {
  dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 || return 1
  local p
  for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || return 1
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
    { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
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
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  # The first program of a session starts Wine's background services, which
  # inherit its standard handles: start them here, detached from every pipe,
  # so that no test's output pipe stays open after the test has ended.
  wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true
}

configure_and_build() {
  if [ ! -f "$BUILD/build.ninja" ]; then
    log "configuring $BUILD"
    cmake -S "$ROOT" -B "$BUILD" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i686-w64-mingw32.cmake" >/dev/null
  fi
  log "building"
  cmake --build "$BUILD" -- -j"$(nproc)"
}

setup() {
  install_packages
  prepare_prefix
  start_wineserver
  configure_and_build
}

cmd=${1:-}
case "$cmd" in
  build)
    setup
    ;;
  demo)
    setup
    wine "$BUILD/bin/tarnctl.exe" demo
    ;;
  test)
    setup
    log "running the tests under Wine"
    cd "$BUILD"
    # One test at a time: Wine 8's wineserver has been seen to crash (SIGSEGV)
    # when several test programs generate keys at once, after which every
    # later test waits on a server that is gone. The suite takes minutes.
    # A test that fails is run once more before it counts: under Wine a test
    # program has been seen to die of a segmentation fault inside Wine while
    # the process ended, after every test in it had passed. A real fault fails
    # both runs; the first failure stays in the log above the summary.
    ctest --output-on-failure -j"${TARN_TEST_JOBS:-1}" --timeout 300 --repeat until-pass:2 "${@:2}"
    ;;
  tarnctl|collector)
    # The tools run beside whatever else uses the prefix (a collector in one
    # terminal, tarnctl in another): no persistent server is started and none
    # is stopped; Wine starts its server on demand and ends it once idle.
    install_packages
    prepare_prefix
    configure_and_build >&2
    if [ "$cmd" = tarnctl ]; then exe=tarnctl.exe; else exe=tarncollector.exe; fi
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
    setup
    for b in "$BUILD"/bin/bench_*.exe; do
      log "$(basename "$b")"
      wine "$b"
    done
    ;;
  *)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
