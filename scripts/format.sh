#!/bin/sh
# Formats C++ sources as .clang-format says.
#
#   scripts/format.sh            every production file (outside tests/, bench/
#                                and fuzz/ folders), then drops the "format"
#                                entry of scripts/rules-allowed.txt: from then
#                                on the test command holds every file to it
#   scripts/format.sh FILE ...   only these files
#   scripts/format.sh --check    changes nothing; lists the production files
#                                that differ (exit status 1 when any does)
#
# Include order is kept as written (SortIncludes: Never).  A passage whose
# layout carries meaning (a table, a list kept parallel to another) is
# fenced with "// clang-format off" and "// clang-format on".
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
TOOL=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$TOOL" ] || { echo "format.sh: clang-format not found (scripts/install-deps.sh)" >&2; exit 2; }

case "${1:-}" in
  --check)
    # Only the formatting: the other rules have their own test.
    /usr/bin/python3 scripts/check_rules.py --format --whole-tree | grep ': format: ' || exit 0
    exit 1
    ;;
  "")
    /usr/bin/python3 -c 'import sys; sys.path.insert(0, "scripts"); import check_rules as c
print("\n".join(c.production_files(".")))' | xargs -r -n 50 "$TOOL" --style=file -i
    allowed=scripts/rules-allowed.txt
    if [ -f "$allowed" ]; then
      grep -v '^format[[:space:]]' "$allowed" > "$allowed.new" || true
      mv "$allowed.new" "$allowed"
    fi
    ;;
  *)
    "$TOOL" --style=file -i "$@"
    ;;
esac
