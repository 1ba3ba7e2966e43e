#!/usr/bin/env bash
# Fuzzes every parser of outside input with libFuzzer under AddressSanitizer, UndefinedBehavior-
# Sanitizer and leak detection. Run as root on Debian 12 (it installs clang 19 on first use):
#
#   bash scripts/fuzz.sh [seconds] [target...]
#
# Each target (all of fuzz/corpus/*/ by default) runs for `seconds` (default 60) from a copy of
# its seed corpus in a scratch folder, so the corpus in the repository never grows. A crash, a
# leak, an uncaught exception, a broken property, a time-out (10 s for one input) or more than
# 2048 MB of memory fails the run: the input is kept in $LUMARO_FUZZ_BUILD_DIR/findings/<target>/
# and the script exits non-zero after the summary. Replay one with
#   build-fuzz/fuzz/fuzz_<target> build-fuzz/findings/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz.sh [seconds] [target...]" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz: no target $t (no fuzz/corpus/$t)" >&2; exit 2; }
done

bash scripts/install-deps.sh --fuzz

build=${LUMARO_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DLUMARO_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" --target lumaro_fuzzers

# The settings and downloads targets write files for every input: memory-backed when possible.
scratch_base=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
scratch=$(mktemp -d "$scratch_base/lumaro-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
findings=$(realpath "$build")/findings

# Sanitizer reports end the process (a report that lets it go on would not count as a finding)
# and name source lines.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:symbolize=1
symbolizer=$(command -v llvm-symbolizer-19 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

# The outcome of one run, from libFuzzer's exit status and output.
classify() {
  local status=$1 log=$2
  if [ "$status" -eq 0 ]; then echo ok
  elif grep -q 'ERROR: LeakSanitizer' "$log"; then echo leak
  elif grep -q 'ERROR: libFuzzer: timeout' "$log"; then echo timeout
  elif grep -q 'ERROR: libFuzzer: out-of-memory' "$log"; then echo out-of-memory
  elif grep -q 'terminate called after throwing' "$log"; then echo uncaught-exception
  elif grep -q 'property broken' "$log"; then echo property-broken
  elif grep -q 'runtime error:' "$log"; then echo undefined-behaviour
  elif grep -q 'ERROR: AddressSanitizer' "$log"; then echo memory-error
  else echo "crash (exit $status)"
  fi
}

rows=()
failed=0
for t in "${targets[@]}"; do
  work=$scratch/$t
  mkdir -p "$work/corpus" "$work/tmp" "$findings/$t"
  cp fuzz/corpus/"$t"/* "$work/corpus/"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  log=$work/log
  echo "== $t: ${seconds}s"
  status=0
  TMPDIR=$work/tmp "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$findings/$t/" "${dict[@]}" "$work/corpus" \
    >"$log" 2>&1 || status=$?

  result=$(classify "$status" "$log")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "   executions ${execs:-?}, cov ${cov:-?}, ft ${ft:-?}: $result"
  if [ "$result" != ok ]; then
    failed=1
    # The report: the sanitizer's or libFuzzer's own lines, and where the input was kept.
    grep -v -E '^#[0-9]+|^INFO:|^stat::' "$log" | tail -n 60 | sed 's/^/   | /'
  fi
  rows+=("$(printf '%-18s %12s %8s %8s  %s' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result")")
done

echo
printf '%-18s %12s %8s %8s  %s\n' target executions cov ft result
for row in "${rows[@]}"; do echo "$row"; done
exit $failed
