#!/usr/bin/env bash
# Prepares a fresh Debian machine for every build of this repository:
# installs the toolchains and libraries with apt-get, creates the Wine prefix
# and cross-builds the Windows dependencies once into a cache outside the tree.
# Safe to run again: each step is skipped when its result is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev libssl-dev libpam0g-dev
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine wine64 dpkg-dev
  zstd xdelta3 bsdiff python3 file make perl time unzip passwd login sudo
  clang-14 libclang-rt-14-dev clang-format ccache
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/wine-env.sh" init

if [ -x "$here/build-win-deps.sh" ]; then
  "$here/build-win-deps.sh"
fi
