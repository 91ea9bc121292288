#!/usr/bin/env bash
# Fails when a process started by the test suite is still around, or a zombie of one remains.
#
# Only the suite's own processes are judged, not whatever else runs on the machine
# (servers of other checkouts, their tests' zombies). Two marks tell them apart:
# - the session: the suite runs in the session of scripts/test.sh (this script's
#   own), and the gateways and backends it starts stay in it, whatever environment
#   they were given;
# - VELMO_TEST_RUN in the environment, set by scripts/test.sh: programs that open a
#   session of their own (chromium and its helpers, started by the browser tests)
#   still inherit it. Their brief zombies, reaped by init, have no readable
#   environment and are not the suite's to judge.
set -u
run_mark=${VELMO_TEST_RUN:-}
unset VELMO_TEST_RUN  # the helpers of this script are not the suite's
sid=$(ps -o sid= -p $$ | tr -d ' ')

# This script and the processes that started it are not strays.
ancestors=" "
p=$$
while [[ -n $p && $p -gt 1 ]]; do
  ancestors+="$p "
  p=$(ps -o ppid= -p "$p" | tr -d ' ')
done

sleep 3  # orphans of killed test gateways are reaped by init, which may take a moment

suite_programs='(^|/)(zb|velmo-serve|redis-server)( |$)|velmo-test|tests/browser/'
strays=""
zombies=""
while read -r pid psid stat args; do
  [[ $ancestors == *" $pid "* ]] && continue
  if [[ $stat == Z* ]]; then
    [[ $psid == "$sid" ]] && zombies+="$pid $stat $args"$'\n'
    continue
  fi
  if [[ $psid == "$sid" ]]; then
    # Within the session, only the suite's programs: a shell's other jobs are not strays.
    if [[ $args =~ $suite_programs ]]; then
      strays+="$pid $stat $args"$'\n'
    fi
  elif [[ -n $run_mark ]] && tr '\0' '\n' 2>/dev/null </proc/"$pid"/environ | grep -qxF "VELMO_TEST_RUN=$run_mark"; then
    strays+="$pid $stat $args"$'\n'
  fi
done < <(ps -eo pid=,sid=,stat=,args=)

if [[ -n "$strays" || -n "$zombies" ]]; then
  echo "stray processes after the test suite:" >&2
  [[ -n "$strays" ]] && printf '%s' "$strays" >&2
  [[ -n "$zombies" ]] && echo "zombies:" >&2 && printf '%s' "$zombies" >&2
  exit 1
fi
echo "no stray processes"
