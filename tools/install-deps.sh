#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, and
# only those that are missing. Run as root on Debian 12.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libgcrypt20-dev libicu-dev libsqlite3-dev
  qt6-base-dev qt6-speech-dev qt6-declarative-dev libgl-dev
  clang libclang-rt-14-dev
  fonts-liberation2 xvfb xauth
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
