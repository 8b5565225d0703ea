#!/usr/bin/env bash
# The library's ABI against the committed baseline (abi/libtessera.abi): added functions pass, any
# other change (a function or variable removed or changed, a record's layout) fails unless the
# soname changed with it. docs/abi.md says how to move the baseline on purpose.
# usage: abi_check.sh LIBRARY BASELINE HEADERS_DIR
set -euo pipefail
library=$1 baseline=$2 headers=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
abidw --exported-interfaces-only --headers-dir "$headers" --drop-private-types --no-corpus-path \
  --no-show-locs --no-comp-dir-path "$library" >"$work/current.abi"
soname() { sed -nE "1s/.* soname='([^']*)'.*/\1/p" "$1"; }
old=$(soname "$baseline") new=$(soname "$work/current.abi")
status=0
abidiff --headers-dir2 "$headers" "$baseline" "$work/current.abi" >"$work/report" || status=$?
if [ $((status & 3)) -ne 0 ]; then
  cat "$work/report"
  echo "abi: abidiff could not compare (status $status)"
  exit 1
fi
if [ "$status" -eq 0 ]; then
  echo "abi: unchanged against the baseline ($new)"
  exit 0
fi
if [ "$old" != "$new" ]; then
  echo "abi: the soname moved from $old to $new; the changes below are that version's:"
  cat "$work/report"
  echo "abi: refresh abi/libtessera.abi with this build (docs/abi.md)"
  exit 0
fi
# Only additions may come without a new soname: no removed or changed functions or variables.
if grep -E '(Removed|Changed)' "$work/report" | grep -vE '\b0 Removed, 0 Changed( \([0-9]+ filtered out\))?, [0-9]+ Added' >/dev/null; then
  cat "$work/report"
  echo "abi: an incompatible change under the same soname $new: change the soname or undo it"
  exit 1
fi
grep -E '^\s+\[A\] ' "$work/report" || true
echo "abi: additions only against the baseline ($new)"
