#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Marks the processes the suite starts, for the stray check at the end.
export VELMO_TEST_RUN="$$.$(date +%s%N)"

jobs=$(nproc)
# Compiler cache hits across checkouts in other folders (CI clones anew).
# Precompiled headers need the sloppiness settings, or ccache caches nothing.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVELMO_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

# --tsan: the ThreadSanitizer pass alone (suppressions and why: tests/tsan.supp).
if [[ "${1:-}" == "--tsan" ]]; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    run_suite build-tsan -DVELMO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1"
  scripts/check-strays.sh
  exit 0
fi

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
# Light debug info (and none in the plain run) keeps the sanitizer build fast while reports still name functions and lines.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DVELMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1"

# The fuzz targets, briefly: each over its seed corpus and a few seconds of
# new inputs (scripts/fuzz.sh 60 for a real run).
scripts/fuzz.sh 5

# Nothing the suite started may outlive it.
scripts/check-strays.sh
