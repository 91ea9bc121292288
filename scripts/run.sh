#!/usr/bin/env bash
# Builds the gateway and the stand-in backend, then runs the gateway on
# 127.0.0.1:7700 in the managed single mode with the stand-in backend.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
export VELMO_BIN="${VELMO_BIN:-$PWD/build/zb}"
exec build/velmo-serve
