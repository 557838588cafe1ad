#!/bin/bash
# Runs the demo and checks what it printed: the header, the three rows of
# the query and the row count. Exits non-zero on any difference.
set -uo pipefail
cd "$(dirname "$0")/.."
out=$(bash tools/demo.sh) || { echo "demo_check: the demo failed" >&2; exit 1; }
echo "$out"
expected='id | name | price
1 | apple | 0.5
2 | banana | 0.25
3 | cherry | 4.0
3 rows'
got=$(printf '%s\n' "$out" | tail -n 5)
if [ "$got" != "$expected" ]; then
  echo "demo_check: unexpected output" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$got") >&2
  exit 1
fi
case "$out" in
  *"connected to the test server on 127.0.0.1:"*) ;;
  *) echo "demo_check: no connection line" >&2; exit 1 ;;
esac
echo "demo_check: ok"
