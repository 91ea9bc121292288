#!/usr/bin/env bash
# Proxy benchmark: velmo-serve against nginx and HAProxy in front of the same
# origin, and velmo-serve in its managed single mode against nginx in front of the
# backend it started; on loopback, each proxy pinned to one core. Prints markdown tables.
#   bench/run.sh                      builds build-bench/velmo-serve and zb (Release, profile-guided) and
#                                     ws-load, and runs
#   VELMO_SERVE=path bench/run.sh     benchmarks that binary instead (zb and ws-load beside it, or ZB_BIN=path,
#                                     WS_LOAD=path)
#   BENCH_ONLY=managed bench/run.sh   one group only: proxy, managed, counts, tls, starts, ws, storm or
#                                     scaling (default: all);
#                                     counts: only the system calls and instructions per request of proxy and
#                                     managed; starts: backend starts with the sandbox on and off; ws: WebSocket
#                                     echo through the gateway and nginx; storm: many new users at once
#                                     while others work (bench/storm.py: its settings, its own cores);
#                                     scaling: each proxy on 1, 2 and 4 cores, the origin and wrk on cores
#                                     of their own (VELMO_SERVE_BEFORE=path drives a second gateway beside it)
#   BENCH_SECONDS=5 BENCH_ROUNDS=3 BENCH_IDLE_CONNS=10000 BENCH_FIRST_RUNS=5 BENCH_START_RUNS=100 (defaults)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --bench

if [[ -z "${VELMO_SERVE:-}" ]]; then
  # The build the package ships: Release with profile-guided optimisation.
  scripts/pgo-build.sh build-bench
  # The load client of the ws group, in the same tree (the profile does not cover it).
  cmake --build build-bench --target ws-load
  export VELMO_SERVE="$PWD/build-bench/velmo-serve"
fi

if (( $(nproc) < 2 )); then
  echo "bench: needs two cores (one for the proxies, one for the load)" >&2
  exit 1
fi

# 10,000 idle client connections, plus the upstream ones.
ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < 20000 )); then
  echo "bench: open-file limit $(ulimit -n) is below 20000; lowering the idle connection count" >&2
  export BENCH_IDLE_CONNS=$(( ($(ulimit -n) - 200) / 2 ))
fi

exec taskset -c "${LOAD_CORE:-0}" python3 bench/bench.py
