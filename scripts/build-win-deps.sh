#!/usr/bin/env bash
# Cross-builds the Windows (mingw-w64, x86_64) static libraries of the delta
# tool's dependencies, zstd and OpenSSL's libcrypto, from Debian's source
# packages, once, into a cache outside the source tree:
#   ${KESTROVAN_DEPS_CACHE:-$HOME/.cache/kestrovan}/win-deps/{include,lib}
# cmake/delta-deps.cmake picks them up from there for the Windows build.
#
# Idempotent: when the cache holds both libraries and a stamp written by this
# recipe, nothing is done (no network, no compiler). Needs root for apt.
set -euo pipefail

recipe=2  # raise when the build options below change, to force a rebuild
cache_root=${KESTROVAN_DEPS_CACHE:-$HOME/.cache/kestrovan}
dest=$cache_root/win-deps
stamp=$dest/stamp
jobs=${KESTROVAN_DEPS_JOBS:-2}
host=x86_64-w64-mingw32
here=$(cd "$(dirname "$0")" && pwd)

if [ -f "$stamp" ] && grep -qx "recipe=$recipe" "$stamp" &&
   [ -f "$dest/lib/libzstd.a" ] && [ -f "$dest/lib/libcrypto.a" ]; then
  echo "build-win-deps: cached in $dest ($(grep -v '^recipe=' "$stamp" | tr '\n' ' '))"
  exit 0
fi

for tool in "$host-gcc" "$host-ar" perl make cmake dpkg-source dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || { echo "build-win-deps: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

# Source packages: enable deb-src for exactly the archives this machine
# already uses, by copying its deb822 entries with the type changed.
have_deb_src() {
  grep -qsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}
if ! have_deb_src; then
  base=/etc/apt/sources.list.d/debian.sources
  [ -f "$base" ] || { echo "build-win-deps: $base not found; enable deb-src entries by hand" >&2; exit 1; }
  sed -E 's/^([[:space:]]*Types:).*/\1 deb-src/' "$base" >/etc/apt/sources.list.d/kestrovan-deb-src.sources
  echo "build-win-deps: enabled source packages in /etc/apt/sources.list.d/kestrovan-deb-src.sources"
  apt-get update -qq
elif ! apt-cache showsrc libzstd 2>/dev/null | grep -q '^Package:'; then
  apt-get update -qq
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrovan-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
mkdir -p "$stage/include" "$stage/lib"
cd "$work"

# The newest source version first; a mirror may lack one archive's sources
# (the security archive's, typically), so older versions are tried in turn.
fetch_source() {
  local pkg=$1 version
  for version in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -Vru); do
    mkdir -p "$work/fetch-$pkg"
    if (cd "$work/fetch-$pkg" && apt-get source -qq "$pkg=$version") >>fetch.log 2>&1; then
      mv "$work/fetch-$pkg/$pkg-"*/ "$work/"
      rm -rf "$work/fetch-$pkg"
      return 0
    fi
    echo "build-win-deps: $pkg $version could not be fetched, trying an older version"
    rm -rf "$work/fetch-$pkg"
  done
  cat fetch.log >&2
  echo "build-win-deps: no source version of $pkg could be fetched" >&2
  exit 1
}
echo "build-win-deps: fetching sources of libzstd and openssl"
fetch_source libzstd
fetch_source openssl
zstd_src=$(find "$work" -maxdepth 1 -type d -name 'libzstd-*' | head -n1)
openssl_src=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
zstd_version=$(cd "$zstd_src" && dpkg-parsechangelog -S Version)
openssl_version=$(cd "$openssl_src" && dpkg-parsechangelog -S Version)

echo "build-win-deps: zstd $zstd_version (static library only)"
cmake -S "$zstd_src/build/cmake" -B "$work/zstd-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$work/zstd-install" \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
  -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_LEGACY_SUPPORT=OFF \
  -DZSTD_MULTITHREAD_SUPPORT=OFF >zstd.log 2>&1 || { cat zstd.log >&2; exit 1; }
cmake --build "$work/zstd-build" -j "$jobs" >>zstd.log 2>&1 || { tail -n 40 zstd.log >&2; exit 1; }
cmake --install "$work/zstd-build" >>zstd.log 2>&1 || { tail -n 40 zstd.log >&2; exit 1; }
cp "$work/zstd-install/include/"*.h "$stage/include/"
zstd_lib=$(find "$work/zstd-install" -name 'libzstd*.a' | head -n1)
cp "$zstd_lib" "$stage/lib/libzstd.a"

echo "build-win-deps: libcrypto $openssl_version (static, digest use only; takes minutes)"
# Only libcrypto.a is built, so no program, test or document is compiled.
# No engines, loadable modules or DSO loading: everything is linked in.
# No configuration file is loaded automatically. The directories compiled
# into the library are the admin-only Windows defaults, never a path that
# would resolve against the current drive (where any user may create it).
win_ssl_dirs=(
  "OPENSSLDIR=C:/Program Files/Common Files/SSL"
  "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
  "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
)
(
  cd "$openssl_src"
  ./Configure mingw64 --cross-compile-prefix="$host-" --prefix="$work/openssl-install" \
    no-shared no-tests no-engine no-module no-dso no-legacy no-autoload-config \
    no-comp no-cmp no-cms no-ct no-ocsp no-srp no-srtp no-ts no-dtls no-ssl3 \
    no-ui-console no-gost no-idea no-rc5 no-mdc2 no-whirlpool no-seed no-camellia \
    no-aria no-sm2 no-sm3 no-sm4 no-bf no-cast no-rc2 no-rc4 no-md4 no-rmd160 \
    no-siphash no-scrypt no-ocb no-psk
  make -j "$jobs" "${win_ssl_dirs[@]}" build_generated
  make -j "$jobs" "${win_ssl_dirs[@]}" libcrypto.a
) >openssl.log 2>&1 || { tail -n 60 openssl.log >&2; exit 1; }
if strings "$openssl_src/libcrypto.a" | grep -q "$work"; then
  echo "build-win-deps: libcrypto.a still names the build directory" >&2
  exit 1
fi
cp "$openssl_src/libcrypto.a" "$stage/lib/libcrypto.a"
mkdir -p "$stage/include/openssl"
cp "$openssl_src/include/openssl/"*.h "$stage/include/openssl/"

printf 'recipe=%s\nzstd=%s\nopenssl=%s\n' "$recipe" "$zstd_version" "$openssl_version" >"$stage/stamp"
rm -rf "$dest.new"
mkdir -p "$cache_root"
mv "$stage" "$dest.new"
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "build-win-deps: installed into $dest"
