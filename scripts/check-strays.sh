#!/usr/bin/env bash
# Fails when a process started by the test suite is still around, or a zombie remains.
set -u
sleep 3  # orphans of killed test gateways are reaped by init, which may take a moment
strays=$(ps -eo pid=,stat=,args= | grep -E '(^|/)(zb|velmo-serve)( |$)|velmo-test' | grep -v -E 'grep|check-strays' || true)
zombies=$(ps -eo pid=,stat=,args= | awk '$2 ~ /^Z/' || true)
if [[ -n "$strays" || -n "$zombies" ]]; then
  echo "stray processes after the test suite:" >&2
  [[ -n "$strays" ]] && echo "$strays" >&2
  [[ -n "$zombies" ]] && echo "zombies:" >&2 && echo "$zombies" >&2
  exit 1
fi
echo "no stray processes"
