#!/bin/sh
# Checks the export table of a Windows DLL as objdump reads it: the 34 kq_
# functions of the tool's export list, undecorated, numbered 1 to 34 in the
# byte order of their names, then the library's own functions given after
# the list, numbered from 35 on in the order given; nothing else, and no
# export by ordinal alone.
#   check_exports_windows.sh DLL EXPORT_LIST [OWN_FUNCTION...]
set -eu
dll=$1
list=$2
shift 2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sed -n 's/^QIR_TOOL_EXPORT(\(kq_.*\))$/\1/p' "$list" | LC_ALL=C sort > "$tmp/names"
count=$(wc -l < "$tmp/names")
if [ "$count" -ne 34 ]; then echo "the export list names $count functions, not 34"; exit 1; fi
for own in "$@"; do echo "$own"; done >> "$tmp/names"
awk '{print NR, $0}' "$tmp/names" > "$tmp/expected"

"$objdump" -p "$dll" > "$tmp/dump"
# "Ordinal Base 1", the address table's size, and the name table's lines
# "[   i] name", where i is the ordinal less the base.
awk '
  /^Ordinal Base/ { base = $3 }
  /^\tExport Address Table[ \t]+[0-9a-fA-F]+$/ && size == "" { size = $4 }
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^\t\[ *[0-9]+\] / {
    line = $0; sub(/^\t\[ */, "", line); split(line, f, /\] /)
    print f[1] + base, f[2]; next
  }
  names && !/^\t/ { names = 0 }
  END { print "address-table", size > "/dev/stderr" }
' "$tmp/dump" 2> "$tmp/size" | sort -n > "$tmp/actual"

if ! diff -u "$tmp/expected" "$tmp/actual"; then
  echo "the export table of $dll differs (expected ordinal and name, left)"
  exit 1
fi
entries=$(printf '%d' "0x$(awk '{print $2}' "$tmp/size")")
if [ "$entries" != "$(wc -l < "$tmp/expected")" ]; then
  echo "$dll has $entries entries in its export address table, $(wc -l < "$tmp/expected") named"
  exit 1
fi
echo "$dll exports the $(wc -l < "$tmp/expected") functions under their ordinals"
