#!/usr/bin/env bash
# Sets up the machine if needed, checks the formatting, builds the linux,
# linux-asan and windows presets, holds each build's objects against the
# by-name gate (by-name file calls only in the listed platform files), runs
# every test of all three (the Windows ones under Wine), then replays every
# fuzz corpus and fuzzes each target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# Compiled objects are cached outside the tree (ccache's own directory), keyed
# on paths relative to this clone, so a fresh clone rebuilds from the cache.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

presets=(${KESTROVAN_PRESETS:-linux linux-asan windows})
scripts/wine-env.sh start
trap 'scripts/wine-env.sh stop' EXIT

status=0
# Every source is formatted.
echo "=== source checks"
if ! python3 scripts/check_sources_test.py -q || ! python3 scripts/check-sources.py; then
  status=1
fi

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # What the compiler produced makes by-name file calls only in the listed files.
  echo "=== $preset: by-name gate"
  python3 scripts/check-objects.py "build/$preset" || status=1
  echo "=== $preset: tests"
  if ! ctest --preset "$preset"; then
    # Under Wine a test program now and then fails to start at all (no output,
    # a few hundredths of a second, passing when run alone). Failed Windows
    # tests run once more, with their output; one that fails again fails the run.
    if [ "$preset" = windows ] && ctest --preset windows --rerun-failed --output-on-failure; then
      echo "=== windows: the failed tests above passed when run again"
    else
      status=1
    fi
  fi
done

# The gate refuses every spelling of a by-name call planted in common code.
echo "=== by-name gate: its own test"
python3 scripts/check_objects_test.py || status=1

# Every fuzz target replays its corpus, then fuzzes briefly (two at a time).
if [ "${KESTROVAN_FUZZ_STAGE:-1}" != 0 ]; then
  echo "=== fuzz: replay corpora and fuzz each target"
  if ! scripts/fuzz.sh --ci --time "${KESTROVAN_FUZZ_SECONDS:-12}" --jobs 2; then
    status=1
  fi
fi
exit $status
