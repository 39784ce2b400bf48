#!/usr/bin/env bash
# Builds the benchmarks (Release, build/bench) and prints one table of every benchmark: time
# per iteration (real and CPU) and throughput where the benchmark reports bytes.
#
#   scripts/bench.sh [benchmark filter regex] [-- extra Google Benchmark arguments]
#
# KORVANE_JOBS sets the build parallelism (default 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
filter=${1:-.}
shift || true
[ "${1:-}" = "--" ] && shift
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=ON \
  -DKORVANE_TESTS=ON >/dev/null
targets=()
for src in "$root"/bench/*.cpp; do targets+=("bench_$(basename "$src" .cpp)"); done
cmake --build "$build" -j "${KORVANE_JOBS:-4}" --target "${targets[@]}" >/dev/null

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
for target in "${targets[@]}"; do
  binary="$build/bin/$target"
  [ -x "$binary" ] || binary="$build/$target"
  [ -x "$binary" ] || continue
  "$binary" --benchmark_filter="$filter" --benchmark_format=json "$@" \
    >"$results/$target.json" 2>/dev/null || echo "$target failed" >&2
done

python3 - "$results" <<'EOF'
import json, os, sys

def scaled(ns):
    for unit, size in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= size:
            return f"{ns / size:.3g} {unit}"
    return f"{ns:.3g} ns"

unit_ns = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
rows = []
for name in sorted(os.listdir(sys.argv[1])):
    try:
        with open(os.path.join(sys.argv[1], name)) as f:
            data = json.load(f)
    except (OSError, ValueError):
        continue
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        scale = unit_ns[b.get("time_unit", "ns")]
        rate = b.get("bytes_per_second")
        extra = ", ".join(f"{k}={v:g}" for k, v in b.items()
                          if k not in ("bytes_per_second", "items_per_second") and
                          isinstance(v, float) and k not in
                          ("real_time", "cpu_time", "iterations") and not k.startswith("family"))
        rows.append((name[:-5], b["name"], scaled(b["real_time"] * scale),
                     scaled(b["cpu_time"] * scale),
                     f"{rate / 1e6:.1f} MB/s" if rate else "", extra))
headers = ("binary", "benchmark", "real", "cpu", "throughput", "counters")
widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
print(line(headers))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
EOF
