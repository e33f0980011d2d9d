#!/usr/bin/env bash
# Fetches pairs of real releases of large Windows executables of command-line
# tools (30 to 60 MB, rebuilt between two patch releases, as published in the
# npm registry) for delta benchmarks beside the corpus of
# ../shared/bench/fetch-corpus.sh: turbo.exe (40 MB), buf.exe (55 MB) with
# its two plugins (31 and 42 MB), and libvips-42.dll (19 MB, with a small
# library renamed with its version and a rebuilt Node addon).
# usage: fetch-large.sh DIR
# Result: DIR/<pair>/base and DIR/<pair>/target, each a release tree.
set -euo pipefail
out=${1:?usage: fetch-large.sh DIR}
mkdir -p "$out"
pairs=(
  "turbo-win64 turbo-windows-64@2.8.16 turbo-windows-64@2.8.17"
  "buf-win32 @bufbuild/buf-win32-x64@1.68.3 @bufbuild/buf-win32-x64@1.68.4"
  "sharp-win32 @img/sharp-win32-x64@0.35.5 @img/sharp-win32-x64@0.35.6"
)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
for p in "${pairs[@]}"; do
  read -r name base target <<<"$p"
  [[ -d "$out/$name/target" ]] && continue
  for side in base target; do
    package=${!side}
    (cd "$tmp" && rm -f ./*.tgz && npm pack --silent "$package" >/dev/null)
    mkdir -p "$out/$name/$side"
    tar xzf "$tmp"/*.tgz -C "$out/$name/$side" --strip-components=1
  done
  echo "$name: $(find "$out/$name/base" -type f | wc -l) -> $(find "$out/$name/target" -type f | wc -l) files"
done
