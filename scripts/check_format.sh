#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format 14 makes of it with the
# repository's .clang-format, naming each such file. The tree is kept formatted as a whole, so a
# change never carries another file's formatting with it.
#
#   scripts/check_format.sh
#
# `clang-format-14 -i FILE` formats a file the way this check wants it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Another version formats some lines otherwise: the check asks for the one the tree was made with.
format=$(command -v clang-format-14 || true)
[ -n "$format" ] || { echo "check_format: clang-format-14 is not installed" >&2; exit 2; }

sources() { git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.c'; }
# --Werror makes a difference an error, so a file clang-format cannot read fails the check too.
status=0
report=$(sources | xargs -0 -r -P "$(nproc)" -n 32 "$format" --dry-run --Werror 2>&1) || status=$?
files=$(printf '%s\n' "$report" |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$files" ]; then
  printf '%s\n' "$files" | sed 's/$/: differs from .clang-format (clang-format-14 -i FILE)/' >&2
  echo "check_format: $(printf '%s\n' "$files" | wc -l) files differ from .clang-format" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$report" >&2
  echo "check_format: clang-format failed" >&2
  exit 1
fi
echo "check_format: $(sources | tr -cd '\0' | wc -c) sources follow .clang-format"
