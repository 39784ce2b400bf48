#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need. Installs only what is missing,
# so a second run is quick.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

debs=(
  build-essential cmake ninja-build ccache pkg-config git patch diffutils
  libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev libre2-dev libssl-dev
  libgumbo-dev libfmt-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libicu-dev libbrotli-dev zlib1g-dev libtomlplusplus-dev golang-go gopls sqlite3
  python3 python3-pytest python3-packaging python3-venv clang libfuzzer-14-dev
  clang-format-14
)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Extra steps (language servers into a local prefix, ...) live in scripts/setup.d/*.sh.
if [ -d "$here/scripts/setup.d" ]; then
  for s in "$here"/scripts/setup.d/*.sh; do
    [ -e "$s" ] || continue
    if ! bash "$s"; then
      if [ "$(basename "$s")" = lsp.sh ] && [ "${KORVANE_SETUP_LSP_OPTIONAL:-}" = 1 ]; then
        echo "setup: the language servers could not be installed; diagnostics after edits are off" >&2
        continue
      fi
      exit 1
    fi
  done
fi
