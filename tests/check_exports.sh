#!/bin/sh
# Checks that a shared library exports exactly the 34 kq_ functions that the
# tool's export list names, and nothing else.
set -eu
lib=$1
list=$2
expected=$(sed -n 's/^QIR_TOOL_EXPORT(\(.*\))$/\1/p' "$list" | LC_ALL=C sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | LC_ALL=C sort)
count=$(printf '%s\n' "$expected" | wc -l)
if [ "$count" -ne 34 ]; then echo "the export list names $count functions, not 34"; exit 1; fi
if [ "$expected" != "$actual" ]; then
  echo "exports of $lib differ from the 34 kq_ functions:"
  printf '%s\n' "$expected" > /tmp/qir-expected.$$
  printf '%s\n' "$actual" | diff /tmp/qir-expected.$$ - || true
  rm -f /tmp/qir-expected.$$
  exit 1
fi
echo "$lib exports exactly the 34 functions"
