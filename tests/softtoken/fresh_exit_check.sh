#!/usr/bin/env bash
# Runs the token's exit child in its "fresh" mode many times, straight under
# Wine: only the shell sees how the Wine process itself ended. A process that
# ends while one of its threads is still being set up has been seen to die of
# a segmentation fault inside Wine (status 139) after its exit code was already
# 0 for Windows, or to hang. Runs go a few at a time, which makes that window
# easier to hit and keeps the check short; each run has its own bound.
set -uo pipefail
child=${1:?path of softtoken_exit_child.exe}
rounds=${2:-25}
width=${3:-8}
bound_s=20

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for r in $(seq "$rounds"); do
  for j in $(seq "$width"); do
    ( timeout "$bound_s" wine "$child" fresh >"$dir/out.$r.$j" 2>&1; echo $? >"$dir/rc.$r.$j" ) &
  done
  wait
done

bad=0
for f in "$dir"/rc.*; do
  rc=$(cat "$f")
  if [ "$rc" != 0 ]; then
    bad=$((bad + 1))
    [ "$bad" -le 3 ] && { echo "run ${f##*/rc.}: exit status $rc$([ "$rc" = 124 ] && echo ", still running after ${bound_s} s")";
                           head -c 2000 "$dir/out.${f##*/rc.}"; }
  fi
done
total=$((rounds * width))
if [ "$bad" -ne 0 ]; then
  echo "FAILED: $bad of $total runs did not end cleanly"
  exit 1
fi
echo "all $total runs ended with status 0"
