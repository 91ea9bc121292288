#!/usr/bin/env bash
# Load and fault runs against the real gateway binary on loopback (scripts/stress.py):
# request smuggling, slow clients, 10,000 idle connections, the open-file limit, killed
# gateways and backends, uids that try to leave the data root. Prints one table row per
# check and exits non-zero when one fails.
#   scripts/stress.sh                  builds build/velmo-serve and build/zb, runs everything
#   scripts/stress.sh --quick          the same with a shorter slow reader (what CTest runs)
#   scripts/stress.sh --only idle,slow some runs: smuggling, slow, idle, fdlimit, managed
#   scripts/stress.sh --soak 30m       only the soak: wrk at 64 connections, RSS each minute
#   VELMO_SERVE=path ZB_BIN=path ...   those binaries instead of building
set -euo pipefail
cd "$(dirname "$0")/.."

for arg in "$@"; do
  if [[ $arg == --soak ]] && ! command -v wrk >/dev/null; then
    scripts/setup.sh --bench  # installs wrk
  fi
done

if [[ -z "${VELMO_SERVE:-}" ]]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 \
         CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  if [[ ! -f build/build.ninja ]]; then
    cmake -S . -B build -G Ninja -DVELMO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" >/dev/null
  fi
  cmake --build build --target velmo-serve zb >&2
  export VELMO_SERVE="$PWD/build/velmo-serve"
fi

# 10,000 client connections here and as many in the gateway, which inherits the limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

exec python3 scripts/stress.py "$@"
