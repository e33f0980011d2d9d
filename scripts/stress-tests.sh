#!/usr/bin/env bash
# Runs a preset's whole test suite N times on a loaded machine and prints the
# failures per test, to show that no test depends on timing.
#   stress-tests.sh PRESET N
# The preset must be configured; it is built first (before the load starts).
# While the suite runs, one CPU burner per core competes with it; the burners
# are started and stopped here. Run it under `nice` on a shared machine: the
# burners inherit the niceness, so they compete with the tests, not with others.
# Environment:
#   STRESS_BURNERS  number of burners (default: one per core)
#   STRESS_CTEST    extra ctest arguments, e.g. "-R UpdaterEndToEnd" to focus
#   STRESS_BUILD    0: use the build as it is (the tests in focus are built)
# Exit status: 0 when every run passed, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: stress-tests.sh PRESET N" >&2
  exit 2
fi
preset=$1
runs=$2
build=build/$preset
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "stress: $build is not configured (cmake --preset $preset)" >&2
  exit 2
fi
if [ "${STRESS_BUILD:-1}" != 0 ]; then
  cmake --build --preset "$preset" >/dev/null
fi
if [ "$preset" = windows ]; then
  scripts/wine-env.sh start
fi

logs=$(mktemp -d "${TMPDIR:-/tmp}/stress-$preset.XXXXXX")
burners=()
stop_burners() {
  local pid
  for pid in "${burners[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${burners[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  burners=()
}
trap stop_burners EXIT
trap 'exit 130' INT TERM

count=${STRESS_BURNERS:-$(nproc)}
for ((i = 0; i < count; ++i)); do
  # A busy loop in a shell of its own: no child processes to clean up.
  bash -c 'while :; do :; done' &
  burners+=($!)
done
echo "stress: $preset, $runs runs, $count CPU burners, logs in $logs"

declare -A failures=()
failed_runs=0
failed_list=$build/Testing/Temporary/LastTestsFailed.log
for ((run = 1; run <= runs; ++run)); do
  rm -f "$failed_list"
  started=$SECONDS
  status=0
  # shellcheck disable=SC2086
  ctest --preset "$preset" --output-on-failure ${STRESS_CTEST:-} >"$logs/run-$run.log" 2>&1 || status=$?
  summary=$(grep -E '^[0-9]+% tests passed' "$logs/run-$run.log" || echo "no summary (ctest status $status)")
  echo "run $run: $summary, $((SECONDS - started)) s"
  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    if [ -f "$failed_list" ]; then
      # Lines are "<number>:<test name>".
      while IFS= read -r line; do
        name=${line#*:}
        failures[$name]=$(( ${failures[$name]:-0} + 1 ))
        echo "  failed: $name"
      done <"$failed_list"
    else
      failures["(ctest itself, see $logs/run-$run.log)"]=$(( ${failures["(ctest itself, see $logs/run-$run.log)"]:-0} + 1 ))
    fi
  fi
done
stop_burners

echo "stress: $preset, $runs runs, $failed_runs with failures"
if [ ${#failures[@]} -eq 0 ]; then
  echo "no test failed"
  exit 0
fi
echo "failures per test:"
for name in "${!failures[@]}"; do
  printf '%4d  %s\n' "${failures[$name]}" "$name"
done | sort -rn
exit 1
