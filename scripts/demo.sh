#!/usr/bin/env bash
# The update pipeline as users run it, on a fresh machine:
#   1. sets up the machine and builds what is missing;
#   2. lays out an installation of a sample application (release 1) and its
#      update state in demo-output/;
#   3. makes release 2 (files changed, added in new directories, removed);
#   4. generates a delta package from release 1 to release 2 and inspects it;
#   5. applies the package to the installed release into the stages directory;
#   6. writes the two authenticated lists of the staged release;
#   7. runs the updater while the application is still running: it waits for
#      it to exit, installs release 2 and restarts the application.
# The result stays in demo-output/ to look at.
#
# Usage: scripts/demo.sh [--windows]   (--windows: the Windows build under Wine)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

preset=linux
[ "${1:-}" = "--windows" ] && preset=windows

step() { printf '\n== %s\n' "$*"; }

step "Setting up and building the $preset programs"
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target KestrovanUpdater KestrovanDelta KestrovanUpdateLists KestrovanSampleApp
bin="$root/build/$preset/bin"

if [ "$preset" = windows ]; then
  scripts/wine-env.sh start >/dev/null 2>&1 || true
  run() { local prog=$1; shift; scripts/wine-run.sh "$bin/$prog.exe" "$@"; }
  native() { printf 'Z:%s' "$1" | tr '/' '\\'; }  # Wine sees /x/y as Z:\x\y
  app_binary="$bin/KestrovanSampleApp.exe"
else
  run() { local prog=$1; shift; "$bin/$prog" "$@"; }
  native() { printf '%s' "$1"; }
  app_binary="$bin/KestrovanSampleApp"
fi

out="$root/demo-output"
rm -rf "$out"
mkdir -p "$out"

step "Release 1 is installed in demo-output/installation"
release1="$out/releases/1"
release2="$out/releases/2"
mkdir -p "$release1"/{data,plugins/audio,docs}
cp "$app_binary" "$release1/Kestrovan.exe"
for i in $(seq 1 40); do seq 1 $((i * 300)) | sed "s/^/line $i /" >"$release1/data/table-$i.txt"; done
head -c 300000 /dev/urandom >"$release1/plugins/audio/codec.bin"
printf 'Kestrovan release 1\n' >"$release1/docs/README.txt"
printf 'obsolete\n' >"$release1/docs/old-notes.txt"
target="$out/installation"
cp -r "$release1" "$target"
echo "$(find "$target" -type f | wc -l) files, $(du -sh "$target" | cut -f1)"

step "Release 2: changed, added and removed files"
cp -r "$release1" "$release2"
cat "$app_binary" >"$release2/Kestrovan.exe"
printf 'release 2\n' >>"$release2/Kestrovan.exe"   # trailing bytes: same program, new content
for i in 3 7 21; do sed -i "s/^line $i 1\$/line $i one (changed in release 2)/" "$release2/data/table-$i.txt"; done
mkdir -p "$release2/plugins/video/filters"
head -c 200000 /dev/urandom >"$release2/plugins/video/filters/sharpen.bin"
printf 'Kestrovan release 2\n' >"$release2/docs/README.txt"
rm "$release2/docs/old-notes.txt"
echo "changed: Kestrovan.exe, data/table-{3,7,21}.txt, docs/README.txt; added: plugins/video/filters/sharpen.bin; removed: docs/old-notes.txt"

step "The update state, as the application leaves it for the updater"
id=$(head -c 32 /dev/urandom | sha256sum | cut -c1-64)
key=$(head -c 32 /dev/urandom | sha256sum | cut -c1-64)
state="$out/state/$key"
workspace="$state/updates/$id"
stages="$state/s/${id:0:32}"
mkdir -p "$workspace" "$(dirname "$stages")"
printf '{"update":"%s","version":"2"}\n' "$id" >"$workspace/pending.json"
printf '{"launched":true}\n' >"$workspace/launched.json"
printf 'downloaded package\n' >"$workspace/archive.zip"
echo "state directory: demo-output/state/$key"

step "Generating the delta package (release 1 -> release 2) and inspecting it"
package="$out/update-1-to-2.kdelta"
run KestrovanDelta generate --base "$(native "$release1")" --target "$(native "$release2")" \
  --output "$(native "$package")"
echo
run KestrovanDelta inspect --input "$(native "$package")"
echo
echo "package: $(stat -c %s "$package") bytes; release 2: $(du -sb "$release2" | cut -f1) bytes"

step "Applying the package to the installed release, into the stages directory"
run KestrovanDelta apply --base "$(native "$target")" --input "$(native "$package")" \
  --output "$(native "$stages")" >/dev/null
diff -r "$release2" "$stages" && echo "staged release is identical to release 2"
# Packages carry no permission bits (Windows has none): on POSIX the
# application marks its own executable as such in the staged release.
chmod +x "$stages/Kestrovan.exe"

step "Writing the authenticated lists of the staged release"
run KestrovanUpdateLists inventory "$(native "$stages")" "$(native "$out/inventory.txt")"
run KestrovanUpdateLists deletions "$(native "$out/deletions.txt")" docs/old-notes.txt
echo "inventory: $(($(wc -l <"$out/inventory.txt") - 1)) files; deletions: $(($(wc -l <"$out/deletions.txt") - 1)) path"
inventory=$(cat "$out/inventory.txt"; printf x); inventory=${inventory%x}
deletions=$(cat "$out/deletions.txt"; printf x); deletions=${deletions%x}

# A file of the user's that no release manages: it must survive the update.
printf 'my settings\n' >"$target/user-settings.ini"

step "Running the updater"
wait_args=(--wait-pid 0)
if [ "$preset" = linux ]; then
  (cd "$target" && exec ./Kestrovan.exe --stay 2) &
  app=$!
  sleep 0.2
  # Creation time as FILETIME ticks (100 ns since 1601), as the updater reads it.
  hz=$(getconf CLK_TCK)
  btime=$(awk '/^btime/ {print $2}' /proc/stat)
  start=$(sed 's/.*) //' "/proc/$app/stat" | awk '{print $20}')
  created=$(( (btime * hz + start) * (10000000 / hz) + 116444736000000000 ))
  wait_args=(--wait-pid "$app" --wait-process-created-at "$created")
  echo "application running: pid $app (exits in 2 s)"
else
  echo "(under Wine the demonstration does not start the application first: --wait-pid 0)"
fi
rm -f "$target/started.txt"
set +e
run KestrovanUpdater --source "$(native "$stages")" --target "$(native "$target")" \
  --restart Kestrovan.exe \
  --state-file "$(native "$workspace/pending.json")" \
  --completed-file "$(native "$workspace/completed.json")" \
  --installed-manifest-file "$(native "$state/installed-manifest.json")" \
  --workspace "$(native "$workspace")" --update-id "$id" --install-key "$key" \
  --source-inventory "$inventory" --managed-deletions "$deletions" "${wait_args[@]}"
code=$?
set -e
echo "updater exit code: $code"

step "Result"
for _ in $(seq 50); do [ -s "$target/started.txt" ] && break; sleep 0.1; done
echo "pending marker:            $([ -e "$workspace/pending.json" ] && echo present || echo gone)"
echo "completed marker:          $(cat "$workspace/completed.json" 2>/dev/null || echo missing)"
echo "installed manifest marker: $(cat "$state/installed-manifest.json" 2>/dev/null || echo missing)"
echo "transaction directory:     $([ -e "$workspace/transaction" ] && echo present || echo removed)"
echo "launched.json/archive.zip: $(ls "$workspace" | grep -cE '^(launched.json|archive.zip)$') left"
echo "log.txt lines:             $(cat "$target/log.txt" 2>/dev/null | wc -l)"
echo "application restarted:     $(cat "$target/started.txt" 2>/dev/null || echo no)"
rm -f "$target/started.txt"
if diff -r -x user-settings.ini -x log.txt "$release2" "$target" >/dev/null && [ -f "$target/user-settings.ini" ]; then
  echo "installation:              release 2 exactly, plus the user's untouched user-settings.ini"
else
  echo "installation differs from release 2:"; diff -r -x user-settings.ini -x log.txt "$release2" "$target" || true
  code=1
fi
echo
echo "Everything is in demo-output/."
exit "$code"
