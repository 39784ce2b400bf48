#!/usr/bin/env bash
# Installs what is missing, builds the program and runs one task.
#
#   bash scripts/run.sh             # the bundled sample: a small repository, a loopback mock
#                                   # provider replaying examples/sample/mock-script.json
#   bash scripts/run.sh TASK.json   # a task of your own against the provider your settings name
#
# Either way the result line is printed on standard output. KORVANE_JOBS sets how many
# compile jobs the build runs at once (default: the number of cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
jobs=${KORVANE_JOBS:-$(nproc)}
# The language servers setup installed locally serve the agent's diagnostics after edits.
export PATH="$root/.deps/npm/node_modules/.bin:$PATH"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

# A task of your own with a configured build starts at once: no set-up, no cmake run. ninja
# re-checks the source globs itself and rebuilds only what changed (~0.1 s when nothing did);
# a dry run cannot serve, since it always takes the glob check for a change.
if [ $# -ge 1 ] && [ -x "$build/bin/korvane-swe" ] && [ -f "$build/build.ninja" ] &&
  command -v ninja >/dev/null 2>&1; then
  if log=$(ninja -C "$build" -j "$jobs" korvane-swe mock-provider 2>&1); then
    grep -q '^ninja: no work to do' <<<"$log" || printf '%s\n' "$log" >&2
    exec "$build/bin/korvane-swe" < "$1"
  fi
  printf '%s\n' "$log" >&2
fi

# Without the npm registry the agent still runs; it only loses diagnostics after edits.
KORVANE_SETUP_LSP_OPTIONAL=1 bash "$root/scripts/setup.sh" >&2
# Sources are compiled in batches of 16, as the test script does: they share heavy headers.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 >/dev/null
cmake --build "$build" -j "$jobs" --target korvane-swe mock-provider >&2

if [ $# -ge 1 ]; then
  exec "$build/bin/korvane-swe" < "$1"
fi

work=$(mktemp -d)
mock_pid=""
cleanup() {
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

sample="$root/examples/sample"
bash "$sample/make-repo.sh" "$work/repo"

"$build/bin/mock-provider" "$sample/mock-script.json" --exit-when-done > "$work/mock.out" &
mock_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/mock.out" ] && break
  sleep 0.1
done
base_url=$(awk 'NR == 1 { print $2 }' "$work/mock.out")
[ -n "$base_url" ] || { echo "mock provider did not start" >&2; exit 1; }

sqlite3 "$work/korvane.db" < "$root/tests/fixtures/schema.sql"
sqlite3 "$work/korvane.db" "INSERT INTO providers (id, type, name, api_key, base_url, is_custom)
  VALUES ('sample-provider', 'moonshotai', 'Sample mock provider', 'sample-key', '$base_url', 0);"

prompt=$(cat "$sample/prompt.txt")
printf '{"instance_id":"sample-1","repo_path":"%s","prompt":"%s"}\n' "$work/repo" "$prompt" \
  > "$work/task.json"

KORVANE_DB_PATH="$work/korvane.db" KORVANE_BENCH_PROVIDER_TYPE=moonshotai \
  KORVANE_BENCH_MODEL=sample-model "$build/bin/korvane-swe" < "$work/task.json"
