#!/usr/bin/env bash
# Sets up the machine if needed, builds the linux, linux-asan and windows
# presets and runs every test of all three (the Windows ones under Wine),
# then replays every fuzz corpus and fuzzes each target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

presets=(${KESTROVAN_PRESETS:-linux linux-asan windows})
scripts/wine-env.sh start
trap 'scripts/wine-env.sh stop' EXIT

status=0
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== $preset: tests"
  if ! ctest --preset "$preset"; then
    status=1
  fi
done

# Every fuzz target replays its corpus, then fuzzes briefly (two at a time).
if [ "${KESTROVAN_FUZZ_STAGE:-1}" != 0 ]; then
  echo "=== fuzz: replay corpora and fuzz each target"
  if ! scripts/fuzz.sh --ci --time "${KESTROVAN_FUZZ_SECONDS:-12}" --jobs 2; then
    status=1
  fi
fi
exit $status
