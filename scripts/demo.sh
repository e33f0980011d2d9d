#!/usr/bin/env bash
# Demonstration of KestrovanUpdater on a fresh machine: sets up, builds, lays
# out an update state in demo-output/ and runs the updater twice, once with a
# request whose release source lies outside the stages directory (refused,
# exit code 3) and once with a valid request that waits for a running
# "application" to exit. Usage: scripts/demo.sh [--windows]   (Windows build under Wine)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

preset=linux
[ "${1:-}" = "--windows" ] && preset=windows

scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"

if [ "$preset" = windows ]; then
  updater=(scripts/wine-run.sh "build/windows/bin/KestrovanUpdater.exe")
  native() { printf 'Z:%s' "$1" | tr '/' '\\'; }  # Wine sees /x/y as Z:\x\y
else
  updater=("build/linux/bin/KestrovanUpdater")
  native() { printf '%s' "$1"; }
fi

# The update state, as the application leaves it for the updater.
out="$root/demo-output"
rm -rf "$out"
id=$(head -c 32 /dev/urandom | sha256sum | cut -c1-64)
key=$(head -c 32 /dev/urandom | sha256sum | cut -c1-64)
state="$out/state/$key"
workspace="$state/updates/$id"
stages="$state/s/${id:0:32}"
mkdir -p "$workspace" "$stages" "$out/target" "$out/elsewhere"
echo '{}' > "$workspace/pending.json"
echo 'new release' > "$stages/Kestrovan.exe"
cp "$stages/Kestrovan.exe" "$out/elsewhere/Kestrovan.exe"

# Source inventory: hex(path):size:sha256, one line per file.
hexpath=$(printf 'Kestrovan.exe' | od -An -tx1 | tr -d ' \n')
size=$(stat -c %s "$stages/Kestrovan.exe")
digest=$(sha256sum "$stages/Kestrovan.exe" | cut -c1-64)
inventory="I1"$'\n'"$hexpath:$size:$digest"$'\n'

request() {  # request <source> <wait-pid> [<created-at>]
  local args=(--source "$(native "$1")" --target "$(native "$out/target")"
    --restart Kestrovan.exe
    --state-file "$(native "$workspace/pending.json")"
    --completed-file "$(native "$workspace/completed.json")"
    --installed-manifest-file "$(native "$state/installed-manifest.json")"
    --workspace "$(native "$workspace")" --update-id "$id" --install-key "$key"
    --source-inventory "$inventory" --wait-pid "$2")
  [ $# -ge 3 ] && args+=(--wait-process-created-at "$3")
  set +e
  "${updater[@]}" "${args[@]}"
  echo "exit code: $?"
  set -e
}

echo
echo "== 1. Release source outside the stages directory (expected: refused, exit code 3)"
request "$out/elsewhere" 0
[ -e "$out/target/log.txt" ] && echo "log.txt written (unexpected)" || echo "no log file written"

echo
echo "== 2. Valid request; the updater waits for the running application to exit"
if [ "$preset" = linux ]; then
  sleep 2 &
  app=$!
  # The creation time as FILETIME ticks, from /proc as the updater reads it.
  hz=$(getconf CLK_TCK)
  btime=$(awk '/^btime/ {print $2}' /proc/stat)
  start=$(sed 's/.*) //' "/proc/$app/stat" | awk '{print $20}')
  created=$(( (btime * hz + start) * (10000000 / hz) + 116444736000000000 ))
  echo "application: pid $app, created at $created"
  time request "$stages" "$app" "$created"
else
  echo "(under Wine the demonstration does not wait for a process: --wait-pid 0)"
  request "$stages" 0
fi
echo "log.txt in the target:"
cat "$out/target/log.txt"
