#!/usr/bin/env bash
# The update pipeline as users run it, on a fresh machine:
#   1. sets up the machine and builds what is missing;
#   2. lays out an installation of a sample application (release 1) holding a
#      file of the user's that no release manages, and its update state;
#   3. makes release 2 (files changed, added in new directories, removed) and
#      release 3 (changed, added and removed again);
#   4. updates the installation twice, 1 -> 2 and then 2 -> 3, each time as
#      the vendor and the application do it: generates a delta package and
#      inspects it, applies it to the installation as it is into the stages
#      directory, writes the two authenticated lists of the staged release,
#      and runs the updater while the application is still running: it waits
#      for it to exit, installs the release and restarts the application.
#      Before the second update the installation also holds the updater's
#      log.txt and the user's file has changed;
#   5. checks each update: the markers, the workspace and the installation,
#      which must be the release exactly plus the user's untouched files.
# When the updater fails, its message and its log are printed. The result
# stays in demo-output/ to look at (see below for a checkout under /tmp).
#
# Usage: scripts/demo.sh [--windows]   (--windows: the Windows build under Wine)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

preset=linux
[ "${1:-}" = "--windows" ] && preset=windows

step() { printf '\n== %s\n' "$*"; }

# True when `dir` or a directory above it can be written by every account.
# Wine shows such a directory (/tmp, whose sticky bit it ignores) as writable
# by Everyone, and the updater rightly refuses to act below it.
open_to_everyone() {
  local dir=$1
  while :; do
    [ $(( 0$(stat -c %a "$dir") & 02 )) -ne 0 ] && return 0
    [ "$dir" = / ] && return 1
    dir=$(dirname "$dir")
  done
}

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
if [ "$preset" = windows ] && open_to_everyone "$root"; then
  # One directory per checkout, so that two checkouts do not share one.
  out="${XDG_CACHE_HOME:-$HOME/.cache}/kestrovan/demo-output-$(printf '%s' "$root" | sha256sum | cut -c1-12)"
  mkdir -p "$(dirname "$out")"
  if open_to_everyone "$(dirname "$out")"; then
    echo "demo: this checkout and $(dirname "$out") both lie below a directory every account" >&2
    echo "demo: can write (Wine ignores the sticky bit), where the updater refuses to work;" >&2
    echo "demo: clone the repository elsewhere (for example below your home directory)." >&2
    exit 1
  fi
  echo "The checkout lies below a directory that every account can write ($root);"
  echo "Wine ignores the sticky bit, so the updater would rightly refuse it."
  echo "The demonstration works in $out instead."
fi
rm -rf "$out"
mkdir -p "$out"
releases="$out/releases"
target="$out/installation"

step "Release 1 is installed in $out/installation"
release1="$releases/1"
mkdir -p "$release1"/{data,plugins/audio,docs}
cp "$app_binary" "$release1/Kestrovan.exe"
for i in $(seq 1 40); do seq 1 $((i * 300)) | sed "s/^/line $i /" >"$release1/data/table-$i.txt"; done
head -c 300000 /dev/urandom >"$release1/plugins/audio/codec.bin"
printf 'Kestrovan release 1\n' >"$release1/docs/README.txt"
printf 'obsolete\n' >"$release1/docs/old-notes.txt"
cp -r "$release1" "$target"
# A file of the user's that no release manages: every update must leave it alone.
printf 'my settings\n' >"$target/user-settings.ini"
echo "$(find "$target" -type f | wc -l) files, $(du -sh "$target" | cut -f1), among them the user's user-settings.ini"

step "Release 2: changed, added and removed files"
release2="$releases/2"
cp -r "$release1" "$release2"
cat "$app_binary" >"$release2/Kestrovan.exe"
printf 'release 2\n' >>"$release2/Kestrovan.exe"   # trailing bytes: same program, new content
for i in 3 7 21; do sed -i "s/^line $i 1\$/line $i one (changed in release 2)/" "$release2/data/table-$i.txt"; done
mkdir -p "$release2/plugins/video/filters"
head -c 200000 /dev/urandom >"$release2/plugins/video/filters/sharpen.bin"
printf 'Kestrovan release 2\n' >"$release2/docs/README.txt"
rm "$release2/docs/old-notes.txt"
echo "changed: Kestrovan.exe, data/table-{3,7,21}.txt, docs/README.txt; added: plugins/video/filters/sharpen.bin; removed: docs/old-notes.txt"

step "Release 3: changed, added and removed files again"
release3="$releases/3"
cp -r "$release2" "$release3"
cat "$app_binary" >"$release3/Kestrovan.exe"
printf 'release 3\n' >>"$release3/Kestrovan.exe"
sed -i 's/^line 5 1$/line 5 one (changed in release 3)/' "$release3/data/table-5.txt"
head -c 100000 /dev/urandom >>"$release3/plugins/audio/codec.bin"
printf 'Kestrovan release 3\n' >"$release3/docs/README.txt"
printf 'What is new in release 3\n' >"$release3/docs/CHANGES.txt"
rm "$release3/data/table-40.txt"
echo "changed: Kestrovan.exe, data/table-5.txt, plugins/audio/codec.bin, docs/README.txt; added: docs/CHANGES.txt; removed: data/table-40.txt"

key=$(head -c 32 /dev/urandom | sha256sum | cut -c1-64)
state="$out/state/$key"
mkdir -p "$state"
echo
echo "installation state directory: $state"

# Prints what the updater reported when it did not succeed: its exit code
# and what it means, its message (from `errors`) and the log it keeps in the
# target once a request has passed validation.
show_failure() {
  local code=$1 errors=$2
  local meaning
  case $code in
    2) meaning="invalid arguments" ;;
    3) meaning="the request failed validation, or the installation lock could not be created" ;;
    4) meaning="the application did not exit, or its exit could not be verified; nothing changed" ;;
    5) meaning="the transaction did not commit" ;;
    6) meaning="installed, but the application could not be restarted" ;;
    7) meaning="installed and restarted, but marker publication or clean-up did not complete" ;;
    *) meaning="unexpected exit code" ;;
  esac
  echo "The updater failed with exit code $code: $meaning. Its message:"
  if [ -s "$errors" ]; then
    sed 's/^/  /' "$errors"
  elif [ "$preset" = windows ]; then
    echo "  (under Wine its message box cannot open: the log below holds the text)"
  else
    echo "  (none shown)"
  fi
  echo "Its log ($target/log.txt):"
  if [ -s "$target/log.txt" ]; then sed 's/^/  /' "$target/log.txt"; else echo "  (no log: the request was refused before the target was known)"; fi
}

# Starts the application (on Linux) and runs the updater with the request
# of the update in progress (the caller's locals), as the application would;
# sets `code` to its exit code and shows its message and log when it fails.
run_updater() {
  local wait_args=(--wait-pid 0) app=
  if [ "$preset" = linux ]; then
    (cd "$target" && exec ./Kestrovan.exe --stay 2) &
    app=$!
    sleep 0.2
    # Creation time as FILETIME ticks (100 ns since 1601), as the updater reads it.
    local hz btime start created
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
  local request=(--source "$(native "$stages")" --target "$(native "$target")"
    --restart Kestrovan.exe
    --state-file "$(native "$workspace/pending.json")"
    --completed-file "$(native "$workspace/completed.json")"
    --installed-manifest-file "$(native "$state/installed-manifest.json")"
    --workspace "$(native "$workspace")" --update-id "$id" --install-key "$key"
    --source-inventory "$inventory" --managed-deletions "$deletions" "${wait_args[@]}")
  # On Linux the updater writes its message boxes to standard error.
  local errors="$out/updater-$to.err"
  code=0
  run KestrovanUpdater "${request[@]}" 2>"$errors" || code=$?
  if [ -n "$app" ]; then wait "$app" 2>/dev/null || true; fi
  echo "updater exit code: $code"
  if [ "$code" -ne 0 ] && [ "$preset" = windows ] && { [ "$code" -eq 2 ] || [ "$code" -eq 3 ]; }; then
    # Under Wine a message box has no desktop to open on and its text is
    # lost; a request refused with 2 or 3 changed nothing and wrote no log,
    # so it is run once more with Wine's call trace, which shows the text.
    WINEDEBUG=-all,+relay run KestrovanUpdater "${request[@]}" 2>&1 >/dev/null |
      sed -n 's/.*user32\.MessageBoxW([0-9a-f]*,[0-9a-f]* L"\(.*\)",[0-9a-f]* L"\(.*\)",[0-9a-f]*) ret=.*/\2: \1/p' |
      sed 's/\\n/ /g; s/\\\\/\\/g' >"$errors" || true
  fi
  [ "$code" -eq 0 ] || show_failure "$code" "$errors"
}

# update FROM TO [DELETED_PATH...]: one update of the installation from
# release FROM to release TO, from the package to the restarted application,
# and its checks. Sets `status` to the updater's exit code, or to 1 when a
# check fails; a step before the updater that fails ends the script.
update() {
  local from=$1 to=$2; shift 2
  local release="$releases/$to"
  local id; id=$(head -c 32 /dev/urandom | sha256sum | cut -c1-64)
  local workspace="$state/updates/$id"
  local stages="$state/s/${id:0:32}"
  local package="$out/update-$from-to-$to.kdelta"
  local code=0

  step "Update $from -> $to: the update state, as the application leaves it for the updater"
  mkdir -p "$workspace" "$(dirname "$stages")"
  printf '{"update":"%s","version":"%s"}\n' "$id" "$to" >"$workspace/pending.json"
  printf '{"launched":true}\n' >"$workspace/launched.json"
  printf 'downloaded package\n' >"$workspace/archive.zip"
  echo "workspace: updates/$id"

  step "Update $from -> $to: generating the delta package and inspecting it"
  run KestrovanDelta generate --base "$(native "$releases/$from")" --target "$(native "$release")" \
    --output "$(native "$package")"
  echo
  run KestrovanDelta inspect --input "$(native "$package")"
  echo
  echo "package: $(stat -c %s "$package") bytes; release $to: $(du -sb "$release" | cut -f1) bytes"

  step "Update $from -> $to: applying the package to the installation as it is, into the stages directory"
  echo "the installation holds beside release $from: $(cd "$target" && diff -rq "$releases/$from" . | sed -n 's/^Only in \.: //p' | tr '\n' ' ')"
  # The package's SHA-256 reaches the application through the signed manifest.
  local package_sha256; package_sha256=$(sha256sum "$package" | cut -c1-64)
  run KestrovanDelta apply --base "$(native "$target")" --input "$(native "$package")" \
    --output "$(native "$stages")" --expected-sha256 "$package_sha256" >/dev/null
  diff -r "$release" "$stages"
  echo "staged release is identical to release $to"
  if [ "$preset" = linux ]; then
    # Packages carry no permission bits: each staged file takes those of the
    # installed file of its path.
    [ -x "$stages/Kestrovan.exe" ]
    echo "Kestrovan.exe is staged executable, as it is installed"
  fi

  step "Update $from -> $to: writing the authenticated lists of the staged release"
  # Fresh files for each update: the lists are never written over.
  local inventory_file="$out/inventory-$to.txt" deletions_file="$out/deletions-$to.txt"
  run KestrovanUpdateLists inventory "$(native "$stages")" "$(native "$inventory_file")"
  run KestrovanUpdateLists deletions "$(native "$deletions_file")" "$@"
  echo "inventory: $(($(wc -l <"$inventory_file") - 1)) files; deletions: $(($(wc -l <"$deletions_file") - 1)): $*"
  local inventory deletions
  inventory=$(cat "$inventory_file"; printf x); inventory=${inventory%x}
  deletions=$(cat "$deletions_file"; printf x); deletions=${deletions%x}

  if [ -n "$cut_short" ]; then
    step "Update $from -> $to: a first attempt fails: $cut_short staged cut short, as a crash after apply leaves it"
    truncate -s -1 "$stages/$cut_short"
    run_updater
    if [ "$code" -eq 0 ]; then
      echo "the updater installed a staged release that differs from its inventory"
      status=1
      return
    fi
    step "Update $from -> $to: staging the release again, then the second attempt"
    rm -rf "$stages"
    run KestrovanDelta apply --base "$(native "$target")" --input "$(native "$package")" \
      --output "$(native "$stages")" --expected-sha256 "$package_sha256" >/dev/null
    diff -r "$release" "$stages"
    echo "the installation holds beside release $from: $(cd "$target" && diff -rq "$releases/$from" . | sed -n 's/^Only in \.: //p' | tr '\n' ' ')"
    echo "staged again from it: identical to release $to"
  else
    step "Update $from -> $to: running the updater"
  fi
  run_updater

  step "Update $from -> $to: result"
  for _ in $(seq 50); do [ -s "$target/started.txt" ] && break; sleep 0.1; done
  echo "pending marker:            $([ -e "$workspace/pending.json" ] && echo present || echo gone)"
  echo "completed marker:          $(cat "$workspace/completed.json" 2>/dev/null || echo missing)"
  echo "installed manifest marker: $(cat "$state/installed-manifest.json" 2>/dev/null || echo missing)"
  echo "transaction directory:     $([ -e "$workspace/transaction" ] && echo present || echo removed)"
  echo "launched.json/archive.zip: $(find "$workspace" -maxdepth 1 \( -name launched.json -o -name archive.zip \) | wc -l) left"
  echo "log.txt lines:             $(cat "$target/log.txt" 2>/dev/null | wc -l)"
  echo "application restarted:     $(cat "$target/started.txt" 2>/dev/null || echo no)"
  local checked=0
  [ -s "$target/started.txt" ] || checked=1
  [ "$(cat "$workspace/completed.json" 2>/dev/null)" = "$(printf '{"update":"%s","version":"%s"}' "$id" "$to")" ] || checked=1
  rm -f "$target/started.txt"
  if diff -r -x user-settings.ini -x log.txt "$release" "$target" >/dev/null &&
     [ "$(cat "$target/user-settings.ini")" = "$user_settings" ]; then
    echo "installation:              release $to exactly, plus the user's untouched user-settings.ini$([ -e "$target/log.txt" ] && echo " and log.txt")"
  else
    echo "installation differs from release $to:"; diff -rq -x user-settings.ini -x log.txt "$release" "$target" || true
    checked=1
  fi
  if [ "$code" -ne 0 ]; then status=$code; else status=$checked; fi
}

user_settings='my settings'
cut_short=
status=0
update 1 2 docs/old-notes.txt

if [ "$status" -eq 0 ]; then
  step "Between the updates: the user changes the settings"
  user_settings='my settings, changed after the first update'
  printf '%s\n' "$user_settings" >"$target/user-settings.ini"
  # The updater writes log.txt into the target when an update fails; one that
  # failed earlier has left it there.
  echo "installation: release 2 and user-settings.ini ($(wc -c <"$target/user-settings.ini") bytes)"
  # The first attempt of the next update fails and leaves the updater's
  # log.txt in the installation, which then is the base of the second.
  cut_short=docs/README.txt
  update 2 3 data/table-40.txt
fi

echo
[ "$status" -eq 0 ] && echo "Both updates installed exactly." || echo "The demonstration failed (status $status)."
echo "Everything is in $out/."
exit "$status"
