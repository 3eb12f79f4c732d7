#!/bin/sh
# Formats C++ sources as .clang-format says.
#
#   scripts/format.sh            every production file (outside tests/, bench/
#                                and fuzz/ folders), then drops the "format"
#                                entries of scripts/rules-allowed.txt: from
#                                then on the test command holds the tree to it
#   scripts/format.sh FILE ...   only these files
#   scripts/format.sh --check    changes nothing; lists the files that
#                                differ (exit status 1 when there are any)
#
# Include order is kept as written (SortIncludes: Never).  A passage whose
# layout carries meaning (a table in a comment, a macro list) is fenced with
# "// clang-format off" and "// clang-format on".
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
TOOL=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$TOOL" ] || { echo "format.sh: clang-format not found (scripts/install-deps.sh)" >&2; exit 2; }

production() {
  /usr/bin/python3 -c 'import sys; sys.path.insert(0, "scripts"); import check_rules as c
print("\n".join(c.production_files(".")))'
}

case "${1:-}" in
  --check)
    out=$(mktemp)
    production | xargs -r -n 50 "$TOOL" --style=file --dry-run 2>&1 |
      sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u > "$out" || true
    if [ -s "$out" ]; then
      echo "format.sh: $(wc -l < "$out") files differ from .clang-format:"
      cat "$out"
      rm -f "$out"
      exit 1
    fi
    rm -f "$out"
    ;;
  "")
    production | xargs -r -n 50 "$TOOL" --style=file -i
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
