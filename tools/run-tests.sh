#!/usr/bin/env bash
# Builds the default preset and runs every test, then the short form of the
# multi-host scenarios (three hosts sharing a folder over NFSv4), which skips
# itself, saying why, where the machine has no root, namespaces or server.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default
bash tests/multihost/run.sh --short
