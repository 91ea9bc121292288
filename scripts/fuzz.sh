#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for SECONDS (default
# 60) over a copy of its seed corpus tests/fuzz/corpus/<Name>/. New inputs and
# reproducers go to build-fuzz/fuzz-work/<Name>/, never into the repository.
# Exits non-zero when a target crashes, leaks, hangs or breaks a property,
# naming the target and the reproducer; `build-fuzz/fuzz_<Name> FILE` replays one.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]     # NAME: only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
scripts/setup.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVELMO_WERROR=ON -DVELMO_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz

# Longest input per target: a little above the largest honest input, so that
# the fuzzer spends its time on shapes, not on length.
max_len() {
  case $1 in
    RequestParser|ResponseParser) echo 4096 ;;
    SessionFile|ProviderJson) echo 4096 ;;
    Url|ServeMux|Cookie|Webhook) echo 1024 ;;
    Env) echo 128 ;;
    *) echo 4096 ;;
  esac
}

if (($#)); then
  names=("$@")
else
  names=()
  for src in tests/fuzz/*Fuzz.cpp; do
    n=$(basename "$src" .cpp)
    names+=("${n%Fuzz}")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
summary=()
for name in "${names[@]}"; do
  bin=build-fuzz/fuzz_$name
  work=build-fuzz/fuzz-work/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [[ -d tests/fuzz/corpus/$name ]]; then cp tests/fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true; fi
  log=$work/fuzz.log
  echo "fuzz: $name for ${secs}s (max_len $(max_len "$name"))" >&2
  rc=0
  "$bin" -max_total_time="$secs" -max_len="$(max_len "$name")" -timeout=10 -rss_limit_mb=2048 \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$( (grep -aoE '^#[0-9]+[[:space:]]+(DONE|INITED|NEW|REDUCE|pulse)[[:space:]]+cov: [0-9]+ ft: [0-9]+' "$log" || true) |
    tail -1 | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+)/\1 \2/')
  cov=${cov:-"? ?"}
  summary+=("$(printf '%-15s %10s execs  cov %6s  ft %6s  corpus %5s' "$name" "${runs:-?}" "${cov% *}" "${cov#* }" \
    "$(ls "$work/corpus" | wc -l)")")
  if ((rc != 0)); then
    repro=$(ls -t "$work"/artifacts/* 2>/dev/null | head -1 || true)
    echo "fuzz: $name FAILED (exit $rc); reproducer: ${repro:-none}; log: $log" >&2
    grep -aE 'ERROR|FUZZ PROPERTY|SUMMARY|runtime error|Test unit written' "$log" | head -20 >&2 || true
    failed+=("$name")
  fi
done

echo "fuzz: $(date -u +%F) ${secs}s per target" >&2
printf '  %s\n' "${summary[@]}" >&2
echo "fuzz: $((${#names[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
