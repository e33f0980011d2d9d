#!/usr/bin/env bash
# KestrovanDelta generate and apply on trees at the file-count limit (16,384
# one-byte files) in three shapes: flat, a chain 500 directories deep, and
# 10,000 directories of a few files each. Every run is made under
# `ulimit -n 256`. Prints, per shape and command, the CPU time (user +
# system), the elapsed time and the peak resident size (GNU time), and the CPU
# time and peak against the flat tree's. On a shared, loaded machine the CPU
# time is the figure to compare; the elapsed time mostly measures the load.
#
# Each command runs RUNS times (default 3) and the median by CPU time is shown.
#
# usage: [RUNS=n] bench/tree_shapes.sh [PROGRAM]   (default build/linux/bin/KestrovanDelta)
# needs: python3, /usr/bin/time (Debian package time)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/linux/bin/KestrovanDelta}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# base and target of one shape: the target changes every 16th file, drops
# every 97th and adds 64, so all operations occur.
python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
count = 16384

def flat(i):
    return "f%05d" % i

def deep(i):
    # 500 directories in a chain, files spread over every level
    # (the deepest path is 1,000 bytes of "d/" and a name).
    return "d/" * (i % 501) + "f%05d" % i

def wide(i):
    # 100 directories of 100: 10,100 directories, one to two files each.
    leaf = i % 10000
    return "w%02d/v%02d/f%05d" % (leaf // 100, leaf % 100, i)

for shape, name_of in (("flat", flat), ("deep", deep), ("wide", wide)):
    for side in ("base", "target"):
        root = os.path.join(work, shape, side)
        for i in range(count):
            if side == "target" and i % 97 == 0:
                continue
            content = b"a" if side == "base" or i % 16 else b"b"
            path = os.path.join(root, name_of(i))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        if side == "target":
            for i in range(count, count + 64):
                path = os.path.join(root, name_of(i * 7 % count) + "-new")
                with open(path, "wb") as f:
                    f.write(b"n")
PY

runs=${RUNS:-3}
ulimit -n 256
echo "descriptor limit: $(ulimit -n); program: $program"
printf '%-6s %-9s %8s %8s %10s %9s %9s\n' shape command cpu_s wall_s peak_kib cpu/flat peak/flat
declare -A flat_time flat_peak
for shape in flat deep wide; do
  for command in generate apply; do
    if [ "$command" = generate ]; then
      args=(generate --base "$work/$shape/base" --target "$work/$shape/target" \
            --output "$work/$shape.kdelta")
    else
      args=(apply --base "$work/$shape/base" --input "$work/$shape.kdelta" \
            --output "$work/$shape-out")
    fi
    # Each command runs $runs times (the output removed before each run);
    # the median run by CPU time is reported.
    rc=0
    results=()
    for ((run = 0; run < runs; ++run)); do
      rm -rf "$work/$shape-out"
      [ "$command" = generate ] && rm -f "$work/$shape.kdelta"
      /usr/bin/time -v "$program" "${args[@]}" > /dev/null 2> "$work/time" || rc=$?
      peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
      wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time")
      seconds=$(python3 -c "import sys; p=sys.argv[1].split(':'); print(round(sum(float(x)*60**i for i,x in enumerate(reversed(p))),2))" "$wall")
      user=$(awk -F': ' '/User time/ {print $2}' "$work/time")
      system=$(awk -F': ' '/System time/ {print $2}' "$work/time")
      cpu=$(python3 -c "print(round($user+$system,2))")
      results+=("$cpu $seconds $peak")
    done
    read -r cpu seconds peak < <(printf '%s\n' "${results[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
    if [ "$shape" = flat ]; then
      flat_time[$command]=$cpu
      flat_peak[$command]=$peak
    fi
    ratio_time=$(python3 -c "print(round($cpu/max(${flat_time[$command]},0.01),2))")
    ratio_peak=$(python3 -c "print(round($peak/${flat_peak[$command]},2))")
    printf '%-6s %-9s %8s %8s %10s %9s %9s' "$shape" "$command" "$cpu" "$seconds" "$peak" "$ratio_time" "$ratio_peak"
    [ "$rc" -eq 0 ] && echo || { echo "  exit $rc: $(grep KestrovanDelta "$work/time" | head -1)"; }
  done
done
