#!/usr/bin/env bash
# The shared library's dynamic symbols are exactly the functions the public header declares.
set -euo pipefail
library=$1 header=$2
expected=$(tr '\n' ' ' <"$header" | grep -oE 'TESSERA_API [a-z ]+\**\s*\b[a-zA-Z0-9_]+\(' | sed -E 's/.*\b([a-zA-Z0-9_]+)\($/\1/' | sort -u)
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ {print $3}' | sort -u)
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from the header:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$expected" | wc -l) symbols match the header"
