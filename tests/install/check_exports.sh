#!/usr/bin/env bash
# check_exports.sh <library> <list>: the library's defined dynamic symbols,
# demangled and sorted, must be exactly the list. Prints the difference.
set -euo pipefail
lib=$1
list=$2
actual=$(nm -D --defined-only -C --format=just-symbols "$lib" | LC_ALL=C sort -u)
expected=$(grep -v '^#' "$list" | sed '/^$/d' | LC_ALL=C sort -u)
if [ "$actual" != "$expected" ]; then
  echo "$lib exports a different set of symbols than $list (< exported, > listed):"
  diff <(echo "$actual") <(echo "$expected") || true
  exit 1
fi
echo "$lib: $(echo "$actual" | wc -l) symbols, as listed"
