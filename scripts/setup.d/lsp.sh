#!/usr/bin/env bash
# Installs the language servers that the code-intelligence tests talk to, into .deps/npm inside
# the repository (git-ignored), so nothing global changes. Installs only what is missing.
# scripts/test.sh puts .deps/npm/node_modules/.bin on PATH; gopls comes from Debian (setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="$root/.deps/npm"
pkgs=(typescript-language-server@5.3.0 typescript@5.9.3 pyright@1.1.414 intelephense@1.18.5)

if ! command -v npm >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
fi

missing=()
for spec in "${pkgs[@]}"; do
  name=${spec%@*} version=${spec##*@}
  manifest="$prefix/node_modules/$name/package.json"
  if [ ! -f "$manifest" ] || ! grep -q "\"version\": *\"$version\"" "$manifest"; then
    missing+=("$spec")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-audit --no-fund --no-save --loglevel=error "${pkgs[@]}"
fi

# An older intelephense, which users still have first on PATH: it announces its work with
# notifications of its own rather than $/progress. In a prefix of its own, beside the current one.
old="$root/.deps/npm-intelephense-1.10"
if ! grep -q '"version": *"1.10.4"' "$old/node_modules/intelephense/package.json" 2>/dev/null; then
  mkdir -p "$old"
  npm install --prefix "$old" --no-audit --no-fund --no-save --loglevel=error intelephense@1.10.4
fi
