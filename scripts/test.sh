#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a normal build (g++)
# and an AddressSanitizer + UndefinedBehaviorSanitizer build (clang), whose
# objects also make the fuzz targets; then each fuzz target replays its corpus
# and a fixed number of inputs from a fixed seed. Installs what is missing
# first. Nothing in it draws inputs at random: the same tree gives the same result.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Marks the processes the suite starts, for the stray check at the end.
export VELMO_TEST_RUN="$$.$(date +%s%N)"
source scripts/builds.sh

jobs=$(nproc)
build_and_test() {
  local dir=$1
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVELMO_WERROR=ON -DVELMO_TESTS=ON "$@" >/dev/null
  build_and_test "$dir"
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
configure_sanitize_build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test "$SANITIZE_BUILD"

# The fuzz targets: each replays its corpus (every input ever found among
# them), then runs a fixed count of new inputs from a fixed seed. Random runs
# for a length of time: scripts/fuzz.sh 60.
scripts/fuzz.sh --fixed

# Nothing the suite started may outlive it.
scripts/check-strays.sh
