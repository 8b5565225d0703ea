#!/usr/bin/env bash
# The shared library's dynamic symbols are exactly the functions the public header declares, each
# under the library's symbol version.
set -euo pipefail
library=$1 header=$2
expected=$(tr '\n' ' ' <"$header" | grep -oE 'TESSERA_API [a-z ]+\**\s*\b[a-zA-Z0-9_]+\(' | sed -E 's/.*\b([a-zA-Z0-9_]+)\($/\1/' | sort -u)
major=$(sed -nE 's/^#define TESSERA_VERSION_MAJOR ([0-9]+).*/\1/p' "$header")
# A GNU unique symbol (type u) makes glibc keep the library loaded for good: none may be exported.
unique=$(nm -D --defined-only "$library" | awk '$2 == "u" {print $3}')
if [ -n "$unique" ]; then
  echo "GNU unique symbols exported (the library could never be unloaded):"
  echo "$unique"
  exit 1
fi
symbols=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ {print $3}')
# The version node itself is an absolute symbol of that name; anything else must carry it.
unversioned=$(echo "$symbols" | grep -v "@@TESSERA_$major\$" | grep -vx "TESSERA_$major" || true)
if [ -n "$unversioned" ]; then
  echo "exported without the symbol version TESSERA_$major:"
  echo "$unversioned"
  exit 1
fi
actual=$(echo "$symbols" | grep -vx "TESSERA_$major" | sed "s/@@TESSERA_$major\$//" | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from the header:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$expected" | wc -l) symbols match the header, version TESSERA_$major"
