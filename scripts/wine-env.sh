#!/usr/bin/env bash
# The Wine prefix used by the Windows tests, and its persistent server.
#   wine-env.sh init   create the prefix without any dialog (idempotent)
#   wine-env.sh start  start a persistent wineserver (each program start then
#                      costs about 0.1 s instead of 3 s)
#   wine-env.sh stop   stop it
#
# There is no display, so Wine has no graphics driver: a window cannot be
# created, and every program that needs the desktop tries to start
# explorer.exe /desktop anew and fails (seconds each on a loaded machine).
# The tests rely on that: an error message box of a program under test
# returns at once. With a working desktop (Wine's null graphics driver) the
# box would wait for a click that never comes.
set -euo pipefail
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/kestrovan/wine}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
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
    ;;
  stop) wineserver -k 2>/dev/null || true ;;
  *) echo "usage: wine-env.sh init|start|stop" >&2; exit 2 ;;
esac
