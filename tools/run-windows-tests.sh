#!/usr/bin/env bash
# Cross-builds the engine, platform and tool tests for Windows with MinGW-w64
# (preset windows-tests) and runs them under Wine through CTest, in a fresh
# Wine prefix that is removed, with its Wine server, at the end.
# Needs: bash tools/install-deps.sh --windows
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset windows-tests >/dev/null
cmake --build --preset windows-tests

# The test preset runs every program in this prefix.
prefix="$PWD/build/windows-tests/wineprefix"
wineserver=""
for w in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver /usr/bin/wineserver; do
  if [ -x "$w" ]; then
    wineserver=$w
    break
  fi
done
stop_wine() {
  if [ -n "$wineserver" ] && [ -d "$prefix" ]; then WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap stop_wine EXIT
stop_wine
# Central European time: the listing tests check local times by that zone's
# rules, and a Windows process takes the system's zone, which Wine takes from
# TZ. A rule both the C library and Windows' C runtime read (a zone name like
# Europe/Berlin would confuse the latter).
export TZ=CET-1CEST,M3.5.0,M10.5.0/3
WINEPREFIX="$prefix" cmake/wine-run.sh wineboot --init >/dev/null 2>&1
# One Wine server for the whole run: by default it ends 3 s after its last
# program, and a program starting just then may fail.
if [ -n "$wineserver" ]; then
  WINEPREFIX="$prefix" "$wineserver" -w  # the server of the prefix's first start ends
  WINEPREFIX="$prefix" "$wineserver" -p
  # Names with a leading dot are not hidden on Windows; Wine hides them unless told.
  WINEPREFIX="$prefix" cmake/wine-run.sh reg add 'HKCU\Software\Wine' /v ShowDotFiles /d Y /f \
    </dev/null >/dev/null 2>&1
  # Starts Wine's own background programs now, away from the output of the
  # tests: they live as long as the server and would hold a test's pipe open.
  WINEPREFIX="$prefix" cmake/wine-run.sh cmd /c exit 0 </dev/null >/dev/null 2>&1
fi
# A Wine program now and then dies at start, before it prints anything (seen
# once in some thousand starts); a test that failed is run once more, with its
# output, so that such a start is told from a real failure, which fails again.
if ! ctest --preset windows-tests; then
  echo "run-windows-tests: running the failed tests once more"
  ctest --preset windows-tests --rerun-failed --output-on-failure
fi
