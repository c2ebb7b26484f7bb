#!/usr/bin/env bash
# Starts the finder; without a display it runs on a virtual X server (Xvfb).
set -euo pipefail
exe="$(dirname "$0")/../build/default/finder/suche_tessaro_daten"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi
echo "no display: starting the finder on a virtual X server (xvfb-run)"
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$exe" "$@"
