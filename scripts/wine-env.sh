#!/usr/bin/env bash
# The Wine prefix used by the Windows tests, and its persistent server.
#   wine-env.sh init     create the prefix without any dialog (idempotent)
#   wine-env.sh start    start a persistent wineserver (each program start then
#                        costs about 0.1 s instead of 3 s) and the desktop
#   wine-env.sh desktop  start the desktop if it is not running (cheap when it is)
#   wine-env.sh stop     stop the server and everything in it
#
# The desktop: every program that creates a window (a COM apartment, the shell
# starting a program) needs the desktop process, explorer.exe /desktop.
# Without a display Wine has no graphics driver, so that process fails to
# start, in every program anew; and even where it starts, Wine ends it about a
# second after the last program exits. Each test program then paid seconds
# for a desktop start (on a loaded machine past Wine's own ten-second wait for
# it), and a test starting while the previous desktop shut down raced it: the
# shell's start failed by chance. So the prefix uses Wine's null graphics
# driver (windows exist, nothing is drawn), and one program that never exits
# (notepad, holding a window nobody sees) keeps a single desktop up for the
# server's lifetime. `stop` ends it with the server.
set -euo pipefail
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/kestrovan/wine}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Processes of this prefix whose command line matches $1.
prefix_processes() {
  local pid
  for pid in $(pgrep -f "$1" 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
}

keeper_running() {
  [ -n "$(prefix_processes 'notepad\.exe')" ]
}

start_desktop() {
  keeper_running && return 0
  mkdir -p "$WINEPREFIX"
  # One starter at a time: tests run in parallel and each may ask.
  exec 9>"$WINEPREFIX/kestrovan-desktop.lock"
  flock -w 300 9
  if ! keeper_running; then
    if ! wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics 2>/dev/null | grep -q null; then
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    fi
    # Detached from the caller's session and standard handles, so that it
    # outlives the caller and holds none of its pipes open.
    setsid wine notepad.exe </dev/null >/dev/null 2>&1 &
    # Ready once both run (a bound, not a delay: it ends as soon as they do).
    for ((waited = 0; waited < 1200; ++waited)); do
      keeper_running && [ -n "$(prefix_processes 'explorer\.exe /desktop')" ] && break
      sleep 0.1
    done
  fi
  flock -u 9
  exec 9>&-
}

case ${1:-} in
  init)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "setup: creating Wine prefix $WINEPREFIX"
      mkdir -p "$(dirname "$WINEPREFIX")"
      wineboot --init >/dev/null 2>&1 || true
      wineserver -w
    fi
    ;;
  start)
    # Exits non-zero when a persistent server is already running: that is fine.
    wineserver -p 2>/dev/null || true
    # The first start after boot initialises the prefix; do it before the tests' time-outs run.
    timeout 300 wine cmd.exe /c exit >/dev/null 2>&1 || true
    start_desktop
    ;;
  desktop) start_desktop ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *) echo "usage: wine-env.sh init|start|desktop|stop" >&2; exit 2 ;;
esac
