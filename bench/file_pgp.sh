#!/bin/sh
# bench/file_pgp.sh: `tessera encrypt --format pgp`/`decrypt` beside gpg 2.2, each writing and
# then reading an OpenPGP message of the same plaintext under the same pass phrase (AES-256, the
# modification detection code, the iterated S2K over SHA-256 at its largest count, no
# compression: `gpg --compress-algo none`), file to file, in alternating pairs (the machine is
# shared): prints each side's best time and tessera's speed as a ratio of gpg's. The session
# key's packet is a fixed cost beside the data's, so a pass phrase stands for every recipient.
#   bench/file_pgp.sh TESSERA_BINARY [MiB (default 1024)] [ROUNDS (default 3)]
set -eu
tessera=$(realpath "$1")
mib=${2:-1024}
rounds=${3:-3}
dir=$(mktemp -d)
trap 'gpgconf --homedir "$dir/g" --kill all >/dev/null 2>&1; rm -rf "$dir"' EXIT
cd "$dir"
mkdir -m 700 g
head -c $((mib * 1048576)) /dev/urandom >plain.bin
echo 'bench pass phrase' >pw
gpg() { command gpg --homedir "$dir/g" --batch --pinentry-mode loopback --trust-model always "$@"; }
now() { date +%s.%N; }
best() { # best so-far new
  awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'
}
te= td= ge= gd=
i=0
while [ $i -lt "$rounds" ]; do
  t0=$(now); "$tessera" encrypt --format pgp -p --passphrase-file pw -o t.pgp --force plain.bin; t1=$(now)
  "$tessera" decrypt --passphrase-file pw -o t.out --force t.pgp; t2=$(now)
  gpg --passphrase-file pw --compress-algo none --cipher-algo aes256 --s2k-digest-algo sha256 \
    --s2k-count 65011712 -c -o g.pgp plain.bin; t3=$(now)
  gpg --passphrase-file pw -o g.out -d g.pgp 2>/dev/null; t4=$(now)
  te=$(best "$te" "$(echo "$t1 - $t0" | bc)"); td=$(best "$td" "$(echo "$t2 - $t1" | bc)")
  ge=$(best "$ge" "$(echo "$t3 - $t2" | bc)"); gd=$(best "$gd" "$(echo "$t4 - $t3" | bc)")
  cmp -s plain.bin t.out && cmp -s plain.bin g.out || { echo "round trip failed" >&2; exit 1; }
  rm -f t.pgp t.out g.pgp g.out
  i=$((i + 1))
done
printf 'encrypt %d MiB: tessera %.3f s, gpg %.3f s: %.2fx gpg'"'"'s speed\n' "$mib" "$te" "$ge" \
  "$(echo "$ge / $te" | bc -l)"
printf 'decrypt %d MiB: tessera %.3f s, gpg %.3f s: %.2fx gpg'"'"'s speed\n' "$mib" "$td" "$gd" \
  "$(echo "$gd / $td" | bc -l)"
