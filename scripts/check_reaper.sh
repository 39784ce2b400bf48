#!/usr/bin/env bash
# A command's reaper and the keeper run in the program's memory beside its threads, so their
# objects may call nothing but each other: no C library, no sanitizer runtime, no compiler-made
# memset or memcpy. This compiles src/process/reaper.cpp and src/process/keeper.cpp with every
# compiler installed (g++, clang++) at -O0, -O1 and -O2, with the flags the build gives them, joins
# each pair into one object (ld -r) and reads its undefined symbols; the objects given as
# arguments (the build's own) are joined and read too. One line per object that calls something,
# naming it.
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
sources=(reaper keeper)

# The undefined symbols of OBJECTS joined into one, as the program links them.
calls_nothing() {
  local what=$1 undefined joined="$work/joined-$checked.o"
  shift
  ld -r -o "$joined" "$@"
  undefined=$(nm -u "$joined" | awk '{print $NF}' | tr '\n' ' ')
  checked=$((checked + 1))
  if [ -n "$undefined" ]; then
    echo "check_reaper: $what calls $undefined"
    failed=1
  fi
}

[ $# -gt 0 ] && calls_nothing "the build's objects" "$@"
for compiler in g++ clang++; do
  command -v "$compiler" >/dev/null || continue
  extra=""
  [ "$compiler" = g++ ] && extra=$gcc_only
  for level in -O0 -O1 -O2; do
    objects=()
    for source in "${sources[@]}"; do
      object="$work/$source-$compiler$level.o"
      # shellcheck disable=SC2086
      if ! "$compiler" -std=c++20 $level -fPIC -I"$root/src" $common $extra \
        -c "$root/src/process/$source.cpp" -o "$object"; then
        echo "check_reaper: $compiler $level does not compile $source.cpp"
        failed=1
        continue 2
      fi
      objects+=("$object")
    done
    calls_nothing "$compiler $level" "${objects[@]}"
  done
done
[ "$checked" -gt 0 ] || { echo "check_reaper: no object checked"; exit 1; }
exit $failed
