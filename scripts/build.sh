#!/bin/sh
# Installs the packages (as root), configures and builds into $VK_BUILD
# (default: build/ of the clone). Used by the test and run commands.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
fi
BUILD=${VK_BUILD:-"$ROOT/build"}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
