#!/usr/bin/env bash
# Runs a Windows program under Wine: the emulator of cross-compiled tests
# (CMAKE_CROSSCOMPILING_EMULATOR). The prefix is $WINEPREFIX; Wine creates it
# on first use, but tools/run-windows-tests.sh makes a fresh one per run and
# stops its server at the end. Wine's own diagnostics stay off, so a test's
# output is the program's alone.
set -euo pipefail
wine=${TDB_WINE:-}
if [ -z "$wine" ]; then
  for w in /usr/lib/wine/wine64 /usr/bin/wine64 /usr/bin/wine; do
    if [ -x "$w" ]; then
      wine=$w
      break
    fi
  done
fi
if [ -z "$wine" ]; then
  echo "wine-run.sh: no Wine found (Debian package wine64)" >&2
  exit 127
fi
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers: nothing here needs them, and they would ask.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec "$wine" "$@"
