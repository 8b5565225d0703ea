#!/usr/bin/env bash
# age-format encryption and decryption of a SIZE-byte file to a file (default 1G) by the tool
# and by the age binary, with the same X25519 recipient, in ROUNDS alternating pairs (default
# 5): the median of each program's times and the ratio of age's time to ours per pair (above 1:
# the tool is faster), so that the shared machine's noise falls on both alike.
#   bench/age_file.sh TOOL [SIZE] [ROUNDS]
set -euo pipefail
tool=$(realpath "$1")
size=${2:-1G}
rounds=${3:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/age_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
age-keygen -o key.txt 2>/dev/null
recipient=$(sed -n 's/^# public key: //p' key.txt)
head -c "$size" /dev/urandom >plain
seconds() { # seconds COMMAND...: wall time of one run
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for op in encrypt decrypt; do
  : >ours.t; : >theirs.t; : >ratio.t
  for _ in $(seq "$rounds"); do
    if [ "$op" = encrypt ]; then
      rm -f o.age a.age
      o=$(seconds "$tool" encrypt --format age -r "$recipient" -o o.age plain)
      a=$(seconds age -r "$recipient" -o a.age plain)
    else
      rm -f o.out a.out
      o=$(seconds "$tool" decrypt -i key.txt -o o.out a.age)
      a=$(seconds age -d -i key.txt -o a.out a.age)
    fi
    echo "$o" >>ours.t; echo "$a" >>theirs.t; echo "$a / $o" | bc -l >>ratio.t
  done
  [ "$op" = decrypt ] && { cmp -s o.out plain && cmp -s a.out plain || { echo "round trip failed"; exit 1; }; }
  printf '%s %s: tessera %.3f s, age %.3f s, age/tessera median %.2f (%d pairs)\n' "$op" "$size" \
    "$(median <ours.t)" "$(median <theirs.t)" "$(median <ratio.t)" "$rounds"
done
