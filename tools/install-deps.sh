#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, and
# only those that are missing. Run as root on Debian 12.
#   --windows  also what the Windows tests need (tools/run-windows-tests.sh):
#              the MinGW-w64 cross compiler, libgcrypt for it, GoogleTest's
#              sources and Wine.
set -euo pipefail
windows=0
for a in "$@"; do
  case "$a" in
    --windows) windows=1 ;;
    *)
      echo "usage: install-deps.sh [--windows]" >&2
      exit 2
      ;;
  esac
done
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libgcrypt20-dev libicu-dev libsqlite3-dev
  qt6-base-dev qt6-speech-dev qt6-declarative-dev libgl-dev
  clang libclang-rt-14-dev
  fonts-liberation2 xvfb xauth
  libnfs-dev nfs-ganesha nfs-ganesha-vfs
)
if [ "$windows" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev googletest wine64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
