#!/usr/bin/env bash
# Creates the sample repository: a tiny Python module whose add() subtracts, and its test.
#   bash examples/sample/make-repo.sh DIR
set -euo pipefail
dir=${1:?usage: make-repo.sh DIR}
mkdir -p "$dir"
cd "$dir"
git init -q
cat > calc.py <<'PY'
def add(a, b):
    """Return the sum of a and b."""
    return a - b
PY
cat > test_calc.py <<'PY'
from calc import add


def test_add():
    assert add(2, 3) == 5
PY
git add -A
git -c user.name=Sample -c user.email=sample@example.invalid commit -q -m "Sample project"
