#!/usr/bin/env bash
# Peak resident memory of KestrovanDelta generate and apply on one large file
# pair: a base of SIZE_MB pseudo-random bytes and a target that differs from it
# in a few places. Prints one line per command with the peak RSS (KiB, from
# /usr/bin/time -v), the elapsed time and the exit code. The package format's
# memory limit is 1 GiB per file operation; the figures show how far above
# that limit (or the files themselves) a run goes.
#
# Usage: delta/memory_benchmark.sh PROGRAM [SIZE_MB] [LEVEL]
set -euo pipefail
program=$(realpath "$1")
size_mb=${2:-300}
level=${3:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/base" "$work/target"
# Deterministic bytes: AES-CTR keystream from a fixed key.
# The generator is cut off by head, so its broken pipe is not a failure.
(openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv 0 -nosalt \
    -in /dev/zero 2>/dev/null || true) | head -c "$((size_mb * 1048576))" > "$work/base/big.bin"
cp "$work/base/big.bin" "$work/target/big.bin"
for offset in 1000 $((size_mb * 300000)) $((size_mb * 700000)); do
    printf 'a few changed bytes' | dd of="$work/target/big.bin" bs=1 seek="$offset" conv=notrunc \
        status=none
done
printf 'appended tail' >> "$work/target/big.bin"

measure() {
    local name=$1
    shift
    local rc=0
    /usr/bin/time -v "$@" > "$work/$name.out" 2> "$work/$name.time" || rc=$?
    local rss elapsed
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/$name.time")
    elapsed=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/$name.time")
    printf '%-8s peak_rss_kib=%s elapsed=%s exit=%s\n' "$name" "$rss" "$elapsed" "$rc"
    if [ "$rc" -ne 0 ]; then
        grep -v '^\s' "$work/$name.time" | head -3 | sed 's/^/         /'
    fi
}

echo "pair: ${size_mb} MiB file, level ${level}"
measure generate "$program" generate --base "$work/base" --target "$work/target" \
    --output "$work/p.kdelta" --level "$level"
if [ -f "$work/p.kdelta" ]; then
    echo "package bytes: $(stat -c %s "$work/p.kdelta")"
    measure apply "$program" apply --base "$work/base" --input "$work/p.kdelta" --output "$work/out"
fi
