#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest (CMAKE_CROSSCOMPILING_EMULATOR).
# A persistent wineserver (scripts/wine-env.sh start) keeps each start near 0.1 s.
#
# The program's output goes through files rather than straight to the caller:
# when a test is the first to need the desktop window, Wine starts explorer.exe
# with the test's standard handles, and that desktop process outlives the test.
# Were those handles CTest's pipes, CTest would wait for them until its time-out.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/kestrovan/wine}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
wine "$@" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
exit $status
