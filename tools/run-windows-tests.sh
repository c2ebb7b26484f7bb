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
# rules, and a Windows process takes the system's zone, which Wine takes from TZ.
export TZ=Europe/Berlin
WINEPREFIX="$prefix" cmake/wine-run.sh wineboot --init >/dev/null 2>&1
ctest --preset windows-tests
