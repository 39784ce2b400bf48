#!/usr/bin/env bash
# Installs what is missing, builds everything (the benchmarks too) with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the whole test suite, builds everything again with clang
# (without running it), then runs the threaded suites again under ThreadSanitizer.
#
#   scripts/test.sh [--tsan] [ctest arguments]
#
# --tsan runs only the ThreadSanitizer part (build/tsan, korvane_thread_tests: transport, prompt
# loop, language servers, sub-agents, permission and question waits, child processes).
# KORVANE_JOBS sets how many compile jobs and tests run at once (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tsan_only=0
if [ "${1:-}" = "--tsan" ]; then
  tsan_only=1
  shift
fi
bash "$root/scripts/setup.sh"
# A source that differs from .clang-format fails before anything is built.
bash "$root/scripts/check_format.sh"
# The language servers installed by scripts/setup.d/lsp.sh.
export PATH="$root/.deps/npm/node_modules/.bin:$PATH"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=${KORVANE_JOBS:-$(nproc)}
# Sources are compiled in batches of 16: they share heavy headers (JSON, the test framework),
# which a clean build would otherwise parse and instantiate once per source, some 400 times.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
# Line tables are all the sanitizers' reports need, and -O0 halves the compile time of the
# template-heavy sources; full debug info and -O1 slowed a clean build on two cores past an hour.
flags="-g1 -O0"
# A whole run starts each test binary as 16 gtest shards rather than once per test: every start
# of a sanitizer-built binary costs 1-2 s of CPU. ctest arguments (-R NAME) get one entry per test.
shards=16
[ $# -gt 0 ] && shards=0
if [ "$tsan_only" = 0 ]; then
  build="$root/build/asan"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
    -DKORVANE_SANITIZE=ON -DKORVANE_TESTS=ON -DKORVANE_BENCH=ON -DKORVANE_TEST_SHARDS="$shards" \
    "${unity[@]}" >/dev/null
  # An include across layers that the table does not allow fails before anything is built; the
  # compiler reads every source's includes with the build's flags (half a minute to a minute).
  KORVANE_COMPILE_COMMANDS="$build/compile_commands.json" bash "$root/scripts/check_layers.sh"
  # Every target, the benchmarks included (built, not run: they time, they do not test).
  cmake --build "$build" -j "$jobs"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
  # Every target, the tests included, builds with clang too, without a warning: built, not run
  # (5 min on two cores). Skipped when ctest arguments pick tests.
  if [ $# -eq 0 ]; then
    clang=$(command -v clang++-14 || command -v clang++)
    cmake -S "$root" -B "$root/build/clang" -G Ninja -DCMAKE_CXX_COMPILER="$clang" \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g0 -O0 -Werror" -DKORVANE_TESTS=ON \
      -DKORVANE_BENCH=ON "${unity[@]}" >/dev/null
    cmake --build "$root/build/clang" -j "$jobs"
  fi
fi
# The threaded suites again under ThreadSanitizer.
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$flags" \
  -DKORVANE_SANITIZE_THREAD=ON -DKORVANE_TESTS=ON -DKORVANE_TEST_SHARDS="$shards" \
  "${unity[@]}" >/dev/null
cmake --build "$tsan" -j "$jobs" --target korvane_thread_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" --timeout 300 "$@"
