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
# Compiler warnings (-Wall -Wextra) are errors, so a new warning fails the
# test command; VK_WERROR=OFF lists them at the end of the build instead.
WERROR=${VK_WERROR:-ON}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_WERROR="$WERROR" >/dev/null
LOG="$BUILD/build.log"
rm -f "$LOG.rc"
{ rc=0; cmake --build "$BUILD" -j "${VK_JOBS:-$(nproc)}" 2>&1 || rc=$?; echo "$rc" >"$LOG.rc"; } | tee "$LOG"
status=$(cat "$LOG.rc" 2>/dev/null || echo 1)
if [ "$status" != 0 ] && grep -q -- '-Werror=' "$LOG"; then
  echo >&2
  echo "build.sh: the build fails on compiler warnings (-Wall -Wextra are errors here):" >&2
  grep -- '-Werror=' "$LOG" | sed 's/^/  /' >&2
  echo "Fix each one (see server/README.md, Warnings); to list them all at once:" >&2
  echo "  cmake -B \"$BUILD\" -DVK_WERROR=OFF && cmake --build \"$BUILD\" -- -k 0" >&2
  exit 1
fi
if grep -q ' warning: ' "$LOG"; then
  echo >&2
  echo "build.sh: compiler warnings (fix them; VK_WERROR=ON makes them errors):" >&2
  grep ' warning: ' "$LOG" | sort -u | sed 's/^/  /' >&2
fi
exit "$status"
