#!/usr/bin/env bash
# The manual page renders without a single groff warning and describes, under COMMANDS, every
# command the tool registers. Run by CTest.
set -euo pipefail
page=$1 tool_main=$2
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || { echo "groff warnings in $(basename "$page"):"; echo "$warnings"; exit 1; }
commands=$(sed -n 's/^ *{"\([a-z]*\)", *[a-zA-Z]*Command,.*/\1/p' "$tool_main")
[ -n "$commands" ] || { echo "no commands found in $tool_main"; exit 1; }
section=$(sed -n '/^\.SH COMMANDS/,/^\.SH /p' "$page")
missing=0
for c in $commands; do
  grep -qE "^(\.B[IR]? +|\\\\fB)$c([ \\\\]|$)" <<<"$section" || { echo "tessera $c is not described"; missing=1; }
done
[ "$missing" -eq 0 ] && echo "man page: $(wc -w <<<"$commands") commands described"
