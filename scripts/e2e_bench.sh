#!/usr/bin/env bash
# Runs korvane-swe end to end against a loopback chat-completions server and prints a table:
# process start -> first request beside a minimal C client, the gaps between the requests of
# tool turns 1-50 and 150-200 beside `bash -l -c 'echo hello'` alone, and RSS.
#
#   bash scripts/e2e_bench.sh [--binary PATH]... [driver options: --starts N --turns 50 200 ...]
#
# Without --binary it builds build/release/bin/korvane-swe (RelWithDebInfo) first. Two --binary
# options (say, before and after a change) are measured side by side in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binaries=()
while [ "${1:-}" = "--binary" ]; do
  binaries+=(--korvane "$(realpath "${2:?--binary needs a path}")")
  shift 2
done
if [ ${#binaries[@]} -eq 0 ]; then
  build="$root/build/release"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 \
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  [ -f "$build/build.ninja" ] ||
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target korvane-swe >&2
  binaries=(--korvane "$build/bin/korvane-swe")
fi
# As a benchmark run has them: the language servers set-up installed are on PATH.
export PATH="$root/.deps/npm/node_modules/.bin:$PATH"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# An empty home: the login shell of every command then reads /etc/profile only, so the numbers
# do not depend on whatever the user's own profile starts (pyenv, nvm, ...).
mkdir "$work/home"
export HOME="$work/home"
cc -O2 -o "$work/minimal_client" "$root/scripts/e2e/minimal_client.c"
cc -O2 -o "$work/own_peak" "$root/scripts/e2e/own_peak.c"
bash "$root/examples/sample/make-repo.sh" "$work/repo"
sqlite3 "$work/korvane.db" < "$root/tests/fixtures/schema.sql"
# The driver fills in the base URL once its server has a port.
sqlite3 "$work/korvane.db" "INSERT INTO providers (id, type, name, api_key, base_url, is_custom)
  VALUES ('e2e', 'openai', 'Loopback', 'e2e-key', 'http://127.0.0.1:1/v1', 0);"

python3 "$root/scripts/e2e/driver.py" "${binaries[@]}" --client "$work/minimal_client" \
  --own-peak "$work/own_peak" --repo "$work/repo" --db "$work/korvane.db" --work "$work" "$@"
