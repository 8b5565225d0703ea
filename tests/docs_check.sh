#!/usr/bin/env bash
# Every function the public header exports has an entry in the API reference: a heading that
# names it in backticks (### `cryptFoo`). Run by CTest; fails naming each missing entry.
set -euo pipefail
header=$1 reference=$2
exports=$(tr '\n' ' ' <"$header" | grep -oE 'TESSERA_API [a-z ]+\**\s*\b[a-zA-Z0-9_]+\(' | sed -E 's/.*\b([a-zA-Z0-9_]+)\($/\1/' | sort -u)
[ -n "$exports" ] || { echo "no exports found in $header"; exit 1; }
missing=0
for name in $exports; do
  if ! grep -qE "^#+ .*\`$name\`" "$reference"; then
    echo "missing from $(basename "$reference"): $name"
    missing=$((missing + 1))
  fi
done
# Headings for names the header no longer exports are stale entries.
for name in $(grep -oE '^#{3} `[a-zA-Z0-9_]+`$' "$reference" | sed -E 's/^### `(.*)`$/\1/'); do
  case "$name" in crypt*|getRandomByte|randomFlush) ;; *) continue ;; esac
  if ! grep -qx "$name" <<<"$exports"; then
    echo "documented but not exported: $name"
    missing=$((missing + 1))
  fi
done
[ "$missing" -eq 0 ] || exit 1
echo "docs: $(wc -w <<<"$exports") exports documented"
