#!/bin/sh
# One command from a clean clone to a full test run: installs packages,
# configures, builds and runs every test (C++ and module tests) with ctest.
# Arguments go to ctest. VK_JOBS bounds the parallel build and test jobs
# (default: every core), for a machine shared with other builds.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/build.sh"
cd "${VK_BUILD:-"$ROOT/build"}"
ctest --output-on-failure -j "${VK_JOBS:-$(nproc)}" "$@"
