#!/usr/bin/env bash
# Fails when a source file includes a project header from a layer it may not use, naming each
# such edge. Dependencies point one way: a layer includes its own headers and those of the layers
# its row below lists, nothing above it.
#
#   scripts/check_layers.sh [root]    (default: this checkout)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Folder -> layer; the first matching prefix decides.
prefixes=(
  quorl-core/src/:core
  src/base/:base
  src/process/:process
  src/db/:db
  src/walk/:walk
  src/diff/:diff
  src/files/:files
  src/patch/:patch
  src/app/:app
  src/modules/lsp/:lsp
  src/modules/notes/:stores
  src/modules/tasks/:stores
  src/modules/projects/:stores
  src/modules/settings/:stores
  src/modules/agents/:agents
  src/benchmark/:harness
  cli/:cli
)

# Layer -> the other layers it may include.
declare -A allowed=(
  [core]=""
  [base]="core"
  [process]="base core"
  [db]="base core"
  [walk]="process base core"
  [diff]="base core"
  [files]="process base core"
  [patch]="files process base core"
  [app]="base core"
  [lsp]="walk files process base core"
  [stores]="db base core"
  [agents]="lsp stores app files diff walk db process base core"
  [harness]="agents lsp stores app patch files diff walk db process base core"
  [cli]="harness agents lsp stores app patch files diff walk db process base core"
)

table=$(
  for entry in "${prefixes[@]}"; do echo "P ${entry%%:*} ${entry##*:}"; done
  for layer in "${!allowed[@]}"; do echo "A $layer ${allowed[$layer]}"; done
)

dirs=()
for d in quorl-core/src src cli; do [ -d "$d" ] && dirs+=("$d"); done
[ ${#dirs[@]} -gt 0 ] || { echo "check_layers: no sources under $root" >&2; exit 2; }

# The headers each source file reads as the compiler finds them, through an angle-bracket
# include, a macro or a continued line as well: "E includer header", from the preprocessor's
# include tree (-H: one dot per level), missing headers left to the quoted-include pass.
compiler_edges() {
  "${CXX:-c++}" -std=c++20 -Isrc -Iquorl-core/src -M -MG -H -o /dev/null "$1" 2>&1 >/dev/null |
    awk -v file="$1" '
      /^\.+ / {
        depth = index($0, " ") - 1
        parent[depth] = $2
        print "E", (depth == 1 ? file : parent[depth - 1]), $2
        # One write a line: the parallel workers share the pipe, and a line split across two
        # writes could meet another worker'"'"'s in between.
        fflush()
      }'
}
export -f compiler_edges

# One pass: the table, every project header there is, every quoted include, then every edge the
# compiler reads.
{
  echo "$table"
  find "${dirs[@]}" -type f \( -name '*.hpp' -o -name '*.h' \) -printf 'H %p\n'
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${dirs[@]}" \
    --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' | sed 's/^/I /' || true
  find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.cc' \) -print0 |
    xargs -0 -r -n 8 -P "$(nproc)" bash -c 'for f; do compiler_edges "$f"; done' _
} | awk '
  function layer_of(path,   i) {
    for (i = 1; i <= n; ++i) if (index(path, prefix[i]) == 1) return layer[i]
    return ""
  }
  # `path` without its "." and ".." steps; "" when it climbs out of the checkout.
  function normal(path,   count, i, step, kept, out) {
    count = split(path, step, "/")
    kept = 0
    for (i = 1; i <= count; ++i) {
      if (step[i] == "" || step[i] == ".") continue
      if (step[i] == "..") { if (kept == 0) return ""; --kept; continue }
      step[++kept] = step[i]
    }
    if (kept == 0) return ""
    out = step[1]
    for (i = 2; i <= kept; ++i) out = out "/" step[i]
    return out
  }
  $1 == "P" { ++n; prefix[n] = $2; layer[n] = $3; known[$3] = 1; next }
  $1 == "A" { for (i = 3; i <= NF; ++i) may[$2, $i] = 1; next }
  $1 == "H" { header[$2] = 1; next }
  $1 == "I" {
    line = substr($0, 3)
    split(line, part, ":")
    file = part[1]; at = part[2]
    if (!match(line, /"[^"]+"/)) next
    name = substr(line, RSTART + 1, RLENGTH - 2)
    # The header as the compiler finds it: beside the including file first (so "../x.hpp" is
    # judged by where it leads), then in the application, then in the framework.
    folder = file
    sub(/\/[^\/]*$/, "", folder)
    target = normal(folder "/" name)
    if (!(target in header)) target = normal("src/" name)
    if (!(target in header)) target = normal("quorl-core/src/" name)
    if (!(target in header)) next  # a system, generated or test header
    from = layer_of(file); to = layer_of(target)
    if (from == "") { missing[file] = 1; failed = 1; next }
    if (to == "") { missing[target] = 1; failed = 1; next }
    ++checked
    seen[file, target] = 1
    if (from != to && !((from, to) in may)) {
      printf "%s:%s: layer %s may not include %s (%s)\n", file, at, from, to, name > "/dev/stderr"
      failed = 1
    }
    next
  }
  $1 == "E" {
    file = normal($2); target = normal($3)
    if (!(target in header) || (file, target) in seen) next
    seen[file, target] = 1
    from = layer_of(file); to = layer_of(target)
    if (from == "" || to == "") next  # the quoted-include pass names these
    ++read
    if (from != to && !((from, to) in may)) {
      printf "%s: layer %s may not include %s (%s, as the compiler reads it)\n", file, from, to, \
        target > "/dev/stderr"
      failed = 1
    }
  }
  END {
    for (f in missing) printf "%s: in no layer; add its folder to scripts/check_layers.sh\n", f > "/dev/stderr"
    if (failed) {
      print "check_layers: includes across layers that the table does not allow" > "/dev/stderr"
      exit 1
    }
    printf "check_layers: %d project includes follow the layers, and %d more edges the compiler reads\n", checked, read
  }'
