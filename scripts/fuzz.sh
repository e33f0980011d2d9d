#!/usr/bin/env bash
# Builds the fuzz preset and runs the libFuzzer targets of fuzz/.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [target...]
#       Fuzzes each target (all when none is named) for SECONDS (default 60),
#       N targets at a time (default 1). New inputs are kept in
#       build/fuzz/work/<target>; the repository corpus is only read.
#   scripts/fuzz.sh --ci [--time SECONDS] [--jobs N] [target...]
#       Replays every input of fuzz/corpus/<target>, then fuzzes each target
#       for SECONDS (default 12) in a throwaway directory. A crash or broken
#       property fails the run and prints the input (base64 and hex).
#   scripts/fuzz.sh --minimize [target...]
#       Merges fuzz/corpus/<target> and build/fuzz/work/<target> into the
#       smallest set with the same coverage and puts it in fuzz/corpus/<target>.
#   scripts/fuzz.sh --seeds
#       Rewrites the seeds that the programs' writers produce into fuzz/corpus.
#
# Fuzzing runs under nice -n 10. Inputs that reproduce fixed faults live in
# fuzz/corpus/<target> as regression-*; minimising keeps them and the seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=fuzz
seconds=
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) mode=ci ;;
    --minimize) mode=minimize ;;
    --seeds) mode=seeds ;;
    --time) seconds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ -n "$seconds" ] || { [ "$mode" = ci ] && seconds=12 || seconds=60; }

export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-$(command -v ccache || true)}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-$(command -v ccache || true)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers
bin=$root/build/fuzz/fuzz

if [ ${#targets[@]} -eq 0 ]; then
  for path in "$bin"/*_fuzzer; do targets+=("$(basename "$path")"); done
fi

# The dictionary of each target's format.
dictionary() {
  case "$1" in
    updater_command_line_fuzzer) echo updater_command_line ;;
    updater_inventory_fuzzer|updater_deletion_list_fuzzer) echo updater_lists ;;
    updater_journal_fuzzer) echo updater_journal ;;
    updater_path_rule_fuzzer|delta_path_rule_fuzzer) echo paths ;;
    delta_package_fuzzer|delta_apply_fuzzer) echo delta_package ;;
    launcher_request_fuzzer|launcher_pipe_fuzzer) echo launcher_request ;;
    *) echo "fuzz.sh: no dictionary for $1" >&2; return 1 ;;
  esac
}

# Prints a failing input so that it survives in a CI log.
show_input() {
  echo "--- failing input $1 ($(stat -c %s "$1") bytes), base64:"
  base64 -w 76 "$1"
  echo "--- hex (first 4 KiB):"
  head -c 4096 "$1" | od -A x -t x1z -v
}

# run_fuzzer <target> <work dir> <log>: fuzzes for $seconds; non-zero on a fault.
run_fuzzer() {
  local target=$1 work=$2 log=$3
  mkdir -p "$work/corpus" "$work/artifacts"
  nice -n 10 "$bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -print_final_stats=1 -dict="fuzz/dict/$(dictionary "$target").dict" \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "fuzz/corpus/$target" >"$log" 2>&1
}

summary() {  # target log
  local done_line execs
  done_line=$(grep -E "^#[0-9]+[[:space:]]+DONE" "$2" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$2" | tail -n 1)
  printf '%-32s execs %-10s %s\n' "$1" "${execs:-?}" "$(echo "$done_line" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' || echo "$done_line")"
}

# Runs "$@" for every target, at most $jobs at a time; returns 1 when any failed.
for_each_target() {
  local status=0 pids=() names=() i
  for target in "${targets[@]}"; do
    "$@" "$target" &
    pids+=($!); names+=("$target")
    if [ ${#pids[@]} -ge "$jobs" ]; then
      wait "${pids[0]}" || status=1
      pids=("${pids[@]:1}"); names=("${names[@]:1}")
    fi
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || status=1; done
  return $status
}

fuzz_one() {
  local target=$1 work log
  if [ "$mode" = ci ]; then work=$(mktemp -d); else work=$root/build/fuzz/work/$target; fi
  log=$root/build/fuzz/logs/$target.log
  mkdir -p "$(dirname "$log")"
  if run_fuzzer "$target" "$work" "$log"; then
    summary "$target" "$log"
    [ "$mode" = ci ] && rm -rf "$work"
    return 0
  fi
  echo "=== $target: FAILED"
  tail -n 60 "$log"
  for input in "$work"/artifacts/*; do [ -f "$input" ] && show_input "$input"; done
  return 1
}

replay_one() {
  local target=$1 log=$root/build/fuzz/logs/$target.replay.log input
  mkdir -p "$(dirname "$log")"
  local inputs=(fuzz/corpus/"$target"/*)
  if "$bin/$target" "${inputs[@]}" >"$log" 2>&1; then
    echo "$target: replayed ${#inputs[@]} inputs"
    return 0
  fi
  echo "=== $target: replay FAILED"
  tail -n 60 "$log"
  input=$(sed -n 's/^Running: //p' "$log" | tail -n 1)
  [ -n "$input" ] && show_input "$input"
  return 1
}

minimize_one() {
  local target=$1 merged
  merged=$(mktemp -d)
  mkdir -p "build/fuzz/work/$target/corpus"
  "$bin/$target" -merge=1 -timeout=30 "$merged" "fuzz/corpus/$target" \
    "build/fuzz/work/$target/corpus" >"build/fuzz/logs/$target.merge.log" 2>&1
  # Named inputs (seeds, fault cases and regression-*) stay whatever their
  # coverage; what the merge keeps is named by content hash.
  for input in fuzz/corpus/"$target"/*; do
    basename "$input" | grep -qE '^[0-9a-f]{40}$' && continue
    cp "$input" "$merged"/
    rm -f "$merged/$(sha1sum "$input" | cut -d' ' -f1)"
  done
  rm -rf "fuzz/corpus/$target"
  mv "$merged" "fuzz/corpus/$target"
  chmod 755 "fuzz/corpus/$target"
  echo "$target: $(ls "fuzz/corpus/$target" | wc -l) inputs"
}

case "$mode" in
  seeds)
    "$bin/kestrovan_fuzz_seeds" fuzz/corpus ;;
  minimize)
    mkdir -p build/fuzz/logs
    for target in "${targets[@]}"; do minimize_one "$target"; done ;;
  ci)
    status=0
    for target in "${targets[@]}"; do replay_one "$target" || status=1; done
    for_each_target fuzz_one || status=1
    exit $status ;;
  fuzz)
    for_each_target fuzz_one ;;
esac
