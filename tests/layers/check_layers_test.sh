#!/usr/bin/env bash
# The layering check on small trees: an allowed edge passes, an upward include fails and names
# its edge (written from the source root or relative to the file), a file outside every layer
# fails.
#   check_layers_test.sh path/to/check_layers.sh
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

tree="$work/tree"
mkdir -p "$tree/src/db" "$tree/src/modules/agents" "$tree/quorl-core/src/json"
printf '#pragma once\n' >"$tree/quorl-core/src/json/value.hpp"
printf '#pragma once\n#include "json/value.hpp"\n' >"$tree/src/db/row.hpp"
printf '#pragma once\n#include "db/row.hpp"\n#include <vector>\n#include "generated.hpp"\n' \
  >"$tree/src/modules/agents/run.hpp"
bash "$check" "$tree" >"$work/out" 2>&1 || fail "allowed edges refused: $(cat "$work/out")"
grep -q '^check_layers: 2 project includes follow the layers, and 0 more edges the compiler reads$' "$work/out" ||
  fail "unexpected report: $(cat "$work/out")"

# The same tree with one include pointing up, from the database layer to the agents.
printf '#include "modules/agents/run.hpp"\n' >"$tree/src/db/row.cpp"
if bash "$check" "$tree" >"$work/out" 2>&1; then fail "upward include passed"; fi
grep -qF 'src/db/row.cpp:1: layer db may not include agents (modules/agents/run.hpp)' "$work/out" ||
  fail "edge not named: $(cat "$work/out")"
rm "$tree/src/db/row.cpp"

# The same edge written relative to the including file is judged by where it leads; a relative
# include that stays in its layer passes.
printf '#include "../modules/agents/run.hpp"\n' >"$tree/src/db/row.cpp"
if bash "$check" "$tree" >"$work/out" 2>&1; then fail "relative upward include passed"; fi
grep -qF 'src/db/row.cpp:1: layer db may not include agents (../modules/agents/run.hpp)' \
  "$work/out" || fail "relative edge not named: $(cat "$work/out")"
rm "$tree/src/db/row.cpp"
mkdir -p "$tree/src/modules/agents/tools"
printf '#include "../run.hpp"\n' >"$tree/src/modules/agents/tools/tool.cpp"
bash "$check" "$tree" >"$work/out" 2>&1 ||
  fail "relative include in its layer refused: $(cat "$work/out")"
grep -q '^check_layers: 3 project includes follow the layers, and 0 more edges the compiler reads$' "$work/out" ||
  fail "relative include not judged: $(cat "$work/out")"
rm -r "$tree/src/modules/agents/tools"

# An include the quoted form does not show is judged too: in angle brackets (by its line), named
# through a macro, or on a continued line (as the compiler reads it).
forms=('#include <modules/agents/run.hpp>'
  $'#define RUN "modules/agents/run.hpp"\n#include RUN'
  $'#include \\\n  "modules/agents/run.hpp"')
for form in "${forms[@]}"; do
  printf '%s\n' "$form" >"$tree/src/db/row.cpp"
  if bash "$check" "$tree" >"$work/out" 2>&1; then fail "upward include passed: $form"; fi
  grep -qE '^src/db/row.cpp(: layer db may not include agents \(src/modules/agents/run.hpp, as the compiler reads it\)|:1: layer db may not include agents \(modules/agents/run.hpp\))$' \
    "$work/out" || fail "edge the compiler reads not named ($form): $(cat "$work/out")"
done
rm "$tree/src/db/row.cpp"

# Includes the compiler reads that no written line shows as an upward edge: a source file included
# as it is, a header outside the layers that includes upwards in turn, an include under an #if
# the default flags leave out, and an absolute path.
mkdir -p "$tree/src/modules/agents/tools" "$tree/tests/support"
printf 'int run_tool() { return 1; }\n' >"$tree/src/modules/agents/tools/tool.cpp"
printf '#pragma once\n#include <modules/agents/run.hpp>\n' >"$tree/tests/support/fixture.hpp"
bypasses=('#include "modules/agents/tools/tool.cpp"'
  '#include "../../tests/support/fixture.hpp"'
  $'#ifdef NDEBUG\n#include <modules/agents/run.hpp>\n#endif'
  "#include \"$tree/src/modules/agents/run.hpp\"")
for form in "${bypasses[@]}"; do
  printf '%s\n' "$form" >"$tree/src/db/row.cpp"
  if bash "$check" "$tree" >"$work/out" 2>&1; then fail "upward include passed: $form"; fi
  grep -qE '^src/db/row.cpp(:[0-9]+)?: layer db may not include agents' "$work/out" ||
    fail "edge not named ($form): $(cat "$work/out")"
done
rm -r "$tree/src/db/row.cpp" "$tree/src/modules/agents/tools" "$tree/tests"

# The compiler pass cannot run: the check fails rather than pass on fewer edges.
printf '#include <modules/agents/run.hpp>\n' >"$tree/src/db/row.cpp"
if CXX=/nonexistent/c++ bash "$check" "$tree" >"$work/out" 2>&1; then
  fail "passed without its compiler: $(cat "$work/out")"
fi
grep -qF "no compiler '/nonexistent/c++'" "$work/out" || fail "missing compiler not named: $(cat "$work/out")"
# A compiler that fails on a file fails the check too.
printf '#!/bin/sh\nexit 1\n' >"$work/broken-c++"
chmod +x "$work/broken-c++"
rm "$tree/src/db/row.cpp"
printf 'int x;\n' >"$tree/src/db/row.cpp"
if CXX="$work/broken-c++" bash "$check" "$tree" >"$work/out" 2>&1; then
  fail "passed with a compiler that failed: $(cat "$work/out")"
fi
grep -qF 'src/db/row.cpp: the compiler could not read its includes' "$work/out" ||
  fail "failing compiler not named: $(cat "$work/out")"
rm "$tree/src/db/row.cpp"

# The framework includes nothing of the application.
printf '#include "db/row.hpp"\n' >"$tree/quorl-core/src/json/value.cpp"
if bash "$check" "$tree" >"$work/out" 2>&1; then fail "framework include of the application passed"; fi
grep -qF 'layer core may not include db' "$work/out" || fail "edge not named: $(cat "$work/out")"
rm "$tree/quorl-core/src/json/value.cpp"

# A folder the table does not know fails instead of passing unchecked.
mkdir -p "$tree/src/newthing"
printf '#include "db/row.hpp"\n' >"$tree/src/newthing/x.cpp"
if bash "$check" "$tree" >"$work/out" 2>&1; then fail "file outside every layer passed"; fi
grep -qF 'src/newthing/x.cpp: in no layer' "$work/out" || fail "not named: $(cat "$work/out")"
echo "check_layers_test: ok"
