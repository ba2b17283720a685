#!/usr/bin/env bash
# Shows the wineserver fault of HandleListCrash.c in a throw-away Wine prefix
# (never the suite's): one line per case, whether the server lived.
#   tests/wine/handle_list_crash.sh [ROUNDS [build/bin/wine_handle_list_crash.exe]]
set -uo pipefail
# A grep that ends a pipeline reads all of its input (no -q): one that stopped
# at its first match could end the command before it with SIGPIPE, which
# pipefail then reports as a failed pipeline.
rounds=${1:-3}
exe=${2:-$(dirname "$0")/../../build/bin/wine_handle_list_crash.exe}
[ -f "$exe" ] || { echo "no $exe: run ./run.sh build first" >&2; exit 2; }
prefix=$(mktemp -d /tmp/handle-list-crash.XXXXXX)
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$prefix"' EXIT

server() {
  local pid
  for pid in $(pgrep wineserver 2>/dev/null); do
    { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -x "WINEPREFIX=$WINEPREFIX" >/dev/null && echo "$pid"
  done
  return 0
}

echo "creating a Wine prefix in $prefix"
wineboot -i >/dev/null 2>&1; wineserver -w

# One case: a fresh persistent server, the command, then whether the same
# server still runs.
run_case() {
  local name=$1 pid out i
  shift
  wineserver -p >/dev/null 2>&1 </dev/null
  for i in $(seq 50); do pid=$(server); [ -n "$pid" ] && break; sleep 0.1; done
  # Wine's services, started by the first program, inherit its standard
  # handles: start them detached so that no output file stays open.
  wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
  "$@" >"$prefix/out.txt" 2>&1 </dev/null
  out=$(cat "$prefix/out.txt")
  # A server that died may stay a zombie for a while: read its state.
  if [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] && [ "$(awk '{print $3}' "/proc/$pid/stat")" != Z ]; then
    printf '%-8s server lived   (%s)\n' "$name" "$(grep -o '[0-9]* queries.*' <<<"$out" | head -1)"
  else
    printf '%-8s server DIED    (%s)\n' "$name" "$(grep -o '[0-9]* queries.*' <<<"$out" | head -1)"
  fi
  wineserver -k >/dev/null 2>&1
  for i in $(seq 50); do [ -z "$(server)" ] && break; sleep 0.1; done
}

beside() {
  # The query beside processes started from the shell, as CTest starts tests.
  timeout 120 wine "$exe" query & local q=$!
  for i in $(seq 30); do timeout 30 wine "$exe" child >/dev/null 2>&1; done
  wait "$q"
}

# The window is short: each case runs a few times.
for r in $(seq "$rounds"); do
  run_case "inherit" timeout 120 wine "$exe" inherit
  run_case "spawn" timeout 120 wine "$exe" spawn
  run_case "beside" beside
done
