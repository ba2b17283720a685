#!/usr/bin/env bash
# Runs the Wine program that writes the files for keys_host_check.sh. Its
# output goes to a file: Wine's helper processes, started by the first program
# of a session, would otherwise inherit CTest's pipe and keep it open.
set -uo pipefail
emulator=${1:?emulator}
program=${2:?writer program}
log=${3:?log file}
timeout 100 "$emulator" "$program" >"$log" 2>&1 </dev/null
rc=$?
cat "$log"
exit $rc
