#!/usr/bin/env bash
# Fails when a source file includes a project file from a layer it may not use, naming each such
# edge: the textual pass names the line, the compiler pass (the build's flags) the file. Dependencies point one way: a layer includes its own headers and those of the layers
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

# The compiler pass runs the build's own compiler and flags; a pass that cannot run fails the
# check rather than passing with fewer edges.
cxx=${CXX:-c++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "check_layers: no compiler '$cxx' for the pass that reads includes as the build does" >&2
  exit 2
fi
export cxx
# The flags each source is built with (-D, -U, -I, -isystem, -std), from the build's
# compile_commands.json when there is one (KORVANE_COMPILE_COMMANDS, else build/asan's or
# build/release's), a source of a unity batch taking its batch's, as "file<TAB>flags" lines;
# sources without an entry (no build yet) get -std=c++20 and the two source roots, and one that
# needs a definition of the build's (settings.cpp) then fails to be read.
commands=${KORVANE_COMPILE_COMMANDS:-}
if [ -z "$commands" ]; then
  for candidate in build/asan/compile_commands.json build/release/compile_commands.json; do
    if [ -f "$candidate" ]; then
      commands=$candidate
      break
    fi
  done
fi
flags_file=$(mktemp)
trap 'rm -f "$flags_file"' EXIT
if [ -n "$commands" ]; then
  python3 - "$commands" "$(pwd -P)" >"$flags_file" <<'PY'
import json, os, re, shlex, sys
root = sys.argv[2].rstrip("/") + "/"
own, batched = {}, {}
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry.get("directory", ""), entry["file"]))
    # A unity build compiles batch files that include the sources: each source is read with its
    # batch's flags.
    sources, into = [path], own
    if "/Unity/unity_" in path:
        into = batched
        try:
            text = open(path).read()
        except OSError:
            continue
        sources = [os.path.realpath(name) for name in re.findall(r'#include "([^"]+)"', text)]
    args = entry.get("arguments") or shlex.split(entry["command"])
    keep, i = [], 1
    while i < len(args):
        arg = args[i]
        if arg in ("-I", "-isystem", "-D", "-U"):
            keep += [arg, args[i + 1]]
            i += 2
            continue
        if arg.startswith(("-I", "-D", "-U", "-std=")) or arg.startswith("-isystem"):
            keep.append(arg)
        i += 1
    for source in sources:
        if source.startswith(root):
            into.setdefault(source[len(root):], keep)
for source, keep in {**batched, **own}.items():
    print(source + "\t" + " ".join(shlex.quote(k) for k in keep))
PY
fi
export flags_file

# The project files each source file reads as the compiler finds them, through an angle-bracket
# include, a macro or a continued line as well: "E file includer... " with the file read and the
# chain of files that led to it, nearest first, from the preprocessor's include tree (-H: one dot
# per level), missing headers left to the textual pass. A compiler that fails prints "X file".
compiler_edges() {
  local flags text
  flags=$(awk -F '\t' -v file="$1" '$1 == file { print $2; exit }' "$flags_file")
  [ -n "$flags" ] || flags="-std=c++20 -Isrc -Iquorl-core/src"
  if ! text=$(eval "\"\$cxx\" $flags -M -MG -H -o /dev/null \"\$1\"" 2>&1 >/dev/null); then
    printf 'X %s\n' "$1"
    return 0
  fi
  printf '%s\n' "$text" |
    awk -v file="$1" '
      /^\.+ / {
        depth = index($0, " ") - 1
        parent[depth] = $2
        line = "E " $2
        for (d = depth - 1; d >= 1; --d) line = line " " parent[d]
        print line, file
        # One write a line: the parallel workers share the pipe, and a line split across two
        # writes could meet another worker'"'"'s in between.
        fflush()
      }'
}
export -f compiler_edges

# One pass: the table, every project file there is, every include written in a file (quoted or
# in angle brackets, whatever #if surrounds it), then every edge the compiler reads.
{
  echo "$table"
  find "${dirs[@]}" -type f -printf 'H %p\n'
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "${dirs[@]}" \
    --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' | sed 's/^/I /' || true
  find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.cc' \) -print0 |
    xargs -0 -r -n 8 -P "$(nproc)" bash -c 'for f; do compiler_edges "$f"; done' _
} | awk -v root="$(pwd -P)/" -v here="$(pwd)/" '
  function layer_of(path,   i) {
    for (i = 1; i <= n; ++i) if (index(path, prefix[i]) == 1) return layer[i]
    return ""
  }
  # `path` without its "." and ".." steps, from the checkout; "" when it leads out of it.
  function normal(path,   count, i, step, kept, out) {
    if (index(path, root) == 1) path = substr(path, length(root) + 1)
    else if (index(path, here) == 1) path = substr(path, length(here) + 1)
    else if (substr(path, 1, 1) == "/") return ""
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
    if (!match(line, /include[[:space:]]*("[^"]+"|<[^>]+>)/)) next
    name = substr(line, RSTART, RLENGTH)
    sub(/^include[[:space:]]*/, "", name)
    quoted = substr(name, 1, 1) == "\""
    name = substr(name, 2, length(name) - 2)
    # The file as the compiler finds it: a quoted name beside the including file first (so
    # "../x.hpp" is judged by where it leads), then in the application, then in the framework.
    target = ""
    if (substr(name, 1, 1) == "/") {
      target = normal(name)
    } else if (quoted) {
      folder = file
      sub(/\/[^\/]*$/, "", folder)
      target = normal(folder "/" name)
    }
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
  $1 == "X" { printf "%s: the compiler could not read its includes\n", $2 > "/dev/stderr"; failed = 1; next }
  $1 == "E" {
    target = normal($2)
    if (!(target in header)) next
    # Judged from the nearest file of a layer that led to it: a header outside the layers (a
    # test fixture, say) passes on what it includes to whoever included it.
    file = ""
    for (i = 3; i <= NF && file == ""; ++i) {
      candidate = normal($i)
      if (layer_of(candidate) != "") file = candidate
    }
    if (file == "" || (file, target) in seen) next
    seen[file, target] = 1
    from = layer_of(file); to = layer_of(target)
    if (to == "") next  # the textual pass names these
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
