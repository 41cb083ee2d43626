#!/bin/sh
# Checks that a shared library exports exactly the functions the public
# header declares: the 34 kq_ functions and the qir_ extensions, nothing else.
set -eu
lib=$1
header=$2
extensions="qir_list_readers qir_strerror qir_version"
expected=$(sed -n 's/^QIR_API .*QIR_CALL \([A-Za-z0-9_]*\)(.*/\1/p' "$header" | LC_ALL=C sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | LC_ALL=C sort)
kq=$(printf '%s\n' "$expected" | grep -c '^kq_' || true)
if [ "$kq" -ne 34 ]; then echo "the header declares $kq kq_ functions, not 34"; exit 1; fi
others=$(printf '%s\n' "$expected" | grep -v '^kq_' | tr '\n' ' ')
if [ "$others" != "$extensions " ]; then echo "the header declares other functions: $others"; exit 1; fi
if [ "$expected" != "$actual" ]; then
  echo "exports of $lib differ from the functions of the header:"
  printf '%s\n' "$expected" > /tmp/qir-expected.$$
  printf '%s\n' "$actual" | diff /tmp/qir-expected.$$ - || true
  rm -f /tmp/qir-expected.$$
  exit 1
fi
echo "$lib exports exactly the 34 kq_ functions and $extensions"
