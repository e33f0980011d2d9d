#!/usr/bin/env bash
# Delta package benchmark: KestrovanDelta against zstd --patch-from, xdelta3 -9
# and bsdiff on pairs of real releases.
#
# usage: bench/run.sh [PAIRS_DIR]
#   PAIRS_DIR  directory of <pair>/base and <pair>/target trees; without it the
#              corpus is fetched (once) into $KESTROVAN_BENCH_CORPUS, by default
#              ~/.cache/kestrovan/bench-corpus.
# environment:
#   KESTROVAN_BENCH_BUILD  build directory whose bin/KestrovanDelta is measured
#                          (default build/linux, configured with the linux
#                          preset and built when the program is missing)
#   KESTROVAN_BENCH_DELTA  extra programs to measure beside it, as
#                          "label=path label=path" (e.g. an older build)
#   KESTROVAN_BENCH_RUNS   runs per measurement, medians reported (default 3)
#   KESTROVAN_BENCH_LEVEL  compression level for all tools (default 15)
#   KESTROVAN_BENCH_PEERS  peers to measure (default zstd,xdelta3,bsdiff;
#                          zstd,xdelta3 leaves bsdiff out, which needs about
#                          17 times the old file in memory)
# Results: bench/results/bench-<time>.md, .json and .svg.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

for tool in zstd xdelta3 bsdiff bspatch python3 cmake /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (Debian packages zstd xdelta3 bsdiff python3 cmake time)" >&2; exit 2; }
done

if [[ $# -ge 1 ]]; then
  pairs=$1
else
  pairs=${KESTROVAN_BENCH_CORPUS:-$HOME/.cache/kestrovan/bench-corpus}
  fetch=$repo/../shared/bench/fetch-corpus.sh
  [[ -x $fetch || -f $fetch ]] || { echo "run.sh: $fetch not found; pass a PAIRS_DIR" >&2; exit 2; }
  bash "$fetch" "$pairs" >&2
fi

build=${KESTROVAN_BENCH_BUILD:-$repo/build/linux}
exe=$build/bin/KestrovanDelta
if [[ ! -x $exe ]]; then
  if [[ $build == "$repo/build/linux" ]]; then
    (cd "$repo" && cmake --preset linux >&2 && cmake --build --preset linux --target KestrovanDelta >&2)
  else
    (cd "$repo" && cmake --preset linux -B "$build" -DKESTROVAN_COMPONENTS=delta >&2)
    cmake --build "$build" --target KestrovanDelta -j2 >&2
  fi
fi

args=(--runs "${KESTROVAN_BENCH_RUNS:-3}" --level "${KESTROVAN_BENCH_LEVEL:-15}")
[[ -n ${KESTROVAN_BENCH_PEERS:-} ]] && args+=(--peers "$KESTROVAN_BENCH_PEERS")
for extra in ${KESTROVAN_BENCH_DELTA:-}; do args+=(--delta "$extra"); done
args+=(--delta "ours=$exe")
exec python3 "$here/bench.py" "${args[@]}" "$pairs"
