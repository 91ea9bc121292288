#!/usr/bin/env bash
# Builds velmo-serve and the stand-in zb in DIR with profile-guided optimisation:
# an instrumented build, a training run (scripts/pgo-train.py: the gateway in the
# managed single mode under a steady load of proxied requests), then the
# optimised build from the profile that run wrote. ~2 builds and 20 s.
#   scripts/pgo-build.sh DIR [cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
source scripts/builds.sh
profile="$PWD/$dir/pgo-profile"
rm -rf "$profile"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_PGO=generate "-DVELMO_PGO_DIR=$profile" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target velmo-serve zb
python3 scripts/pgo-train.py "$dir/velmo-serve" "$dir/zb"
cmake -S . -B "$dir" -DVELMO_PGO=use >/dev/null
cmake --build "$dir" -j "$(nproc)" --target velmo-serve zb
