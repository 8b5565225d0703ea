#!/bin/sh
# bench/file_age.sh: `tessera encrypt`/`decrypt` (format 3, AES-256-GCM) beside `age`, both with
# the same X25519 recipient (age1...), file to file over the same plaintext, in alternating pairs
# (the machine is shared): prints each side's best time and tessera's speed as a ratio of age's.
#   bench/file_age.sh TESSERA_BINARY [MiB (default 1024)] [ROUNDS (default 5)]
# Needs age and age-keygen on the path; works in a temporary directory it removes.
set -eu
tessera=$(realpath "$1")
mib=${2:-1024}
rounds=${3:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
head -c $((mib * 1048576)) /dev/urandom >plain.bin
age-keygen -o age.key 2>/dev/null
agepub=$(age-keygen -y age.key)
now() { date +%s.%N; }
best() { # best so-far new
  awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'
}
te= td= ae= ad=
i=0
while [ $i -lt "$rounds" ]; do
  t0=$(now); "$tessera" encrypt -r "$agepub" -o t.enc --force plain.bin; t1=$(now)
  "$tessera" decrypt -i age.key -o t.out --force t.enc; t2=$(now)
  age -r "$agepub" -o a.enc plain.bin; t3=$(now)
  age -d -i age.key -o a.out a.enc; t4=$(now)
  te=$(best "$te" "$(echo "$t1 - $t0" | bc)"); td=$(best "$td" "$(echo "$t2 - $t1" | bc)")
  ae=$(best "$ae" "$(echo "$t3 - $t2" | bc)"); ad=$(best "$ad" "$(echo "$t4 - $t3" | bc)")
  cmp -s plain.bin t.out && cmp -s plain.bin a.out || { echo "round trip failed" >&2; exit 1; }
  rm -f t.enc t.out a.enc a.out
  i=$((i + 1))
done
printf 'encrypt %d MiB: tessera %.3f s, age %.3f s: %.2fx age'"'"'s speed\n' "$mib" "$te" "$ae" \
  "$(echo "$ae / $te" | bc -l)"
printf 'decrypt %d MiB: tessera %.3f s, age %.3f s: %.2fx age'"'"'s speed\n' "$mib" "$td" "$ad" \
  "$(echo "$ad / $td" | bc -l)"
