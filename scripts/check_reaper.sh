#!/usr/bin/env bash
# A command's reaper runs in the program's memory beside its threads, so its object may call
# nothing: no C library, no sanitizer runtime, no compiler-made memset or memcpy. This compiles
# src/process/reaper.cpp with every compiler installed (g++, clang++) at -O0, -O1 and -O2, with
# the flags the build gives it, and reads each object's undefined symbols; the objects given as
# arguments (the build's own) are read too. One line per object that calls something, naming it.
#
#   check_reaper.sh ROOT "COMMON FLAGS" "GCC-ONLY FLAGS" [OBJECT...]
set -euo pipefail
root=$1
common=$2
gcc_only=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
checked=0

calls_nothing() {
  local object=$1 what=$2 undefined
  undefined=$(nm -u "$object" | awk '{print $NF}' | tr '\n' ' ')
  checked=$((checked + 1))
  if [ -n "$undefined" ]; then
    echo "check_reaper: $what calls $undefined"
    failed=1
  fi
}

for object in "$@"; do calls_nothing "$object" "the build's $(basename "$object")"; done
for compiler in g++ clang++; do
  command -v "$compiler" >/dev/null || continue
  extra=""
  [ "$compiler" = g++ ] && extra=$gcc_only
  for level in -O0 -O1 -O2; do
    object="$work/reaper-$compiler$level.o"
    # shellcheck disable=SC2086
    if ! "$compiler" -std=c++20 $level -fPIC -I"$root/src" $common $extra \
      -c "$root/src/process/reaper.cpp" -o "$object"; then
      echo "check_reaper: $compiler $level does not compile it"
      failed=1
      continue
    fi
    calls_nothing "$object" "$compiler $level"
  done
done
[ "$checked" -gt 0 ] || { echo "check_reaper: no object checked"; exit 1; }
exit $failed
