#!/usr/bin/env bash
# Builds the linux and windows presets and makes their packages with CPack:
# build/linux/packages/*.tar.gz and *.deb, build/windows/packages/*.zip.
# Lists what each package holds and the version information of the Windows programs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for preset in linux windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  (cd "build/$preset" && rm -rf packages && cpack >/dev/null)
done
for p in build/linux/packages/*.tar.gz; do echo "$p:"; tar tzf "$p" | grep '/bin/.'; done
for p in build/linux/packages/*.deb; do echo "$p:"; dpkg-deb -c "$p" | grep -o '\./usr/bin/..*'; done
for p in build/windows/packages/*.zip; do echo "$p:"; unzip -Z1 "$p" | grep '/bin/.'; done
for exe in build/windows/bin/Kestrovan{Updater,Delta,Launcher}.exe; do
  python3 - "$exe" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
def value(key):
    i = data.find(key.encode('utf-16le'))
    if i < 0:
        return '?'
    rest = data[i + 2 * len(key):i + 2 * len(key) + 400].decode('utf-16le', 'ignore')
    return rest.strip('\x00').split('\x00')[0]
manifest = 'asInvoker' in data.decode('latin1') and 'longPathAware' in data.decode('latin1')
print(f"{sys.argv[1]}: {value('FileDescription')}, version {value('FileVersion')}, manifest asInvoker+longPathAware: {manifest}")
PY
done
