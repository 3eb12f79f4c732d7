#!/bin/sh
# One command from a clean clone to a full test run: installs packages,
# configures, builds and runs every test (C++ and module tests) with ctest.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
if [ "$(id -u)" = 0 ]; then
  scripts/install-deps.sh
fi
BUILD=${VK_BUILD:-"$ROOT/build"}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)"
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
