#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build/fuzz) and runs each for a while,
# printing the runs and the crashes of every target.
#
#   scripts/fuzz.sh [-t seconds per target, default 180] [-j targets at once, default 1] [target...]
#
# Targets: sse_parser json_reader chat_stream unified_diff task_input stream_records pyproject
# (all by default). Each run starts from fuzz/corpus/<target> and grows its own corpus in
# build/fuzz/corpus/<target>; an input that breaks a property is saved in
# build/fuzz/artifacts/<target>/. Once its fault is mended, copy it to fuzz/regressions/<target>/
# so the ordinary test build replays it for good.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=180
jobs=1
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-j jobs] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(sse_parser json_reader chat_stream unified_diff task_input stream_records pyproject)

build="$root/build/fuzz"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The targets link the whole application library, compiled in batches of 16 as the test build
# compiles it.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
cmake --build "$build" -j "${KORVANE_JOBS:-4}" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1
  local work="$build/corpus/$t" art="$build/artifacts/$t" log="$build/logs/$t.log"
  mkdir -p "$work" "$art" "$build/logs"
  local dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$art/" "${dict[@]}" "$work" "$root/fuzz/corpus/$t" \
    >"$log" 2>&1 || true
}

running=0
for t in "${targets[@]}"; do
  rm -f "$build/artifacts/$t"/{crash,leak,timeout,oom}-* 2>/dev/null || true
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-14s %12s %8s  %s\n' target runs crashes log
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  crashes=$(find "$build/artifacts/$t" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  [ "$crashes" -eq 0 ] || failed=1
  printf '%-14s %12s %8s  %s\n' "$t" "${runs:-?}" "$crashes" "$log"
done
exit $failed
