#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them. Exits non-zero when a target
# crashes, leaks, hangs or breaks a property, naming the target and the
# reproducer; `<build>/fuzz_<Name> FILE` replays one. New inputs and
# reproducers go to <build>/fuzz-work/<Name>/, never into the repository: a
# finding is added to tests/fuzz/corpus/<Name>/ by hand, with its fix.
#
#   scripts/fuzz.sh [SECONDS] [NAME...]   # random: each target for SECONDS (default 60)
#                                         # over a copy of its corpus, seeded by the clock
#   scripts/fuzz.sh --fixed [NAME...]     # the test command's run: replays each corpus, then
#                                         # new inputs up to a fixed count from a fixed seed,
#                                         # so that every run tries the same inputs
#
# The targets are built in the sanitizer build of scripts/test.sh
# (scripts/builds.sh), which the test suite's sanitizer run shares.
set -euo pipefail
cd "$(dirname "$0")/.."
fixed=0
secs=60
if [[ "${1:-}" == "--fixed" ]]; then
  fixed=1
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  secs=$1
  shift
fi
# The fixed run: this many runs per target in all, its corpus first, from this seed.
fixed_runs=${FUZZ_FIXED_RUNS:-100000}
fixed_seed=1
scripts/setup.sh

source scripts/builds.sh
build=$SANITIZE_BUILD
configure_sanitize_build
cmake --build "$build" -j "$(nproc)" --target fuzz

# Longest input per target: a little above the largest honest input, so that
# the fuzzer spends its time on shapes, not on length.
max_len() {
  case $1 in
    RequestParser|ResponseParser) echo 4096 ;;
    SessionFile|ProviderJson) echo 4096 ;;
    Url|ServeMux|Cookie|Webhook) echo 1024 ;;
    Env) echo 128 ;;
    RedisAddress) echo 256 ;;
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
  bin=$build/fuzz_$name
  work=$build/fuzz-work/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [[ -d tests/fuzz/corpus/$name ]]; then cp tests/fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true; fi
  log=$work/fuzz.log
  if ((fixed)); then
    echo "fuzz: $name: corpus, then new inputs up to $fixed_runs runs from seed $fixed_seed (max_len $(max_len "$name"))" >&2
    # The same inputs every time: a fixed seed; no rereading of the corpus
    # folder once a second (each reread counts as runs); no address space
    # randomisation, since the fuzzer files comparison operands by the address
    # of the comparison, which otherwise moves from run to run.
    # The same environment too: its size moves the stack, and with it the
    # addresses that some comparisons see.
    launch=(env -i PATH=/usr/bin:/bin "ASAN_OPTIONS=$ASAN_OPTIONS" "UBSAN_OPTIONS=$UBSAN_OPTIONS")
    if setarch "$(uname -m)" -R true 2>/dev/null; then
      launch+=(setarch "$(uname -m)" -R)
    else
      echo "fuzz: this machine keeps address space randomisation on; the run may differ in its details" >&2
    fi
    # Nor do comparison operands and memmem arguments feed the mutations: the
    # fuzzer files them by code address, which differs between two builds of
    # the same tree in folders of different names (their file names differ in
    # length), and so would the inputs tried. The timed runs keep both.
    budget=(-runs="$fixed_runs" -seed="$fixed_seed" -reload=0 -use_cmp=0 -use_memmem=0)
  else
    echo "fuzz: $name for ${secs}s (max_len $(max_len "$name"))" >&2
    launch=()
    budget=(-max_total_time="$secs")
  fi
  rc=0
  # The committed corpus is read first, each input once, before anything new is tried.
  "${launch[@]}" "$bin" "${budget[@]}" -max_len="$(max_len "$name")" -timeout=10 -rss_limit_mb=2048 \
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

if ((fixed)); then
  echo "fuzz: $(date -u +%F) $fixed_runs runs (corpus first, seed $fixed_seed) per target" >&2
else
  echo "fuzz: $(date -u +%F) ${secs}s per target" >&2
fi
printf '  %s\n' "${summary[@]}" >&2
echo "fuzz: $((${#names[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
