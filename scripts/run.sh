#!/usr/bin/env bash
# Builds the gateway and the stand-in backend, then runs the gateway in the
# managed single mode with the stand-in backend, on 127.0.0.1:7700 unless ADDR
# says otherwise (ADDR=127.0.0.1:7800 scripts/run.sh). Installs only what
# building and running these two need: the tests' tools are scripts/test.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --run
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target velmo-serve zb
export VELMO_BIN="${VELMO_BIN:-$PWD/build/zb}"
exec build/velmo-serve
