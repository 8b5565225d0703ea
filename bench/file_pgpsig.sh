#!/bin/sh
# bench/file_pgpsig.sh: `tessera sign --format pgp` beside gpg 2.2 signing the same file with an
# RSA-2048 key over SHA-256: detached and one-pass signed (uncompressed), and verifying the
# detached signatures, file to file in alternating pairs (the machine is shared): prints each
# side's best time and tessera's speed as a ratio of gpg's.
#   bench/file_pgpsig.sh TESSERA_BINARY [MiB (default 1024)] [ROUNDS (default 5)]
# Needs gpg and openssl on the path; works in a temporary directory it removes (gpg's agent is
# stopped at the end).
set -eu
tessera=$(realpath "$1")
mib=${2:-1024}
rounds=${3:-5}
dir=$(mktemp -d)
export GNUPGHOME="$dir/home"
trap 'gpgconf --kill all >/dev/null 2>&1; rm -rf "$dir"' EXIT
cd "$dir"
mkdir -m 700 home
head -c $((mib * 1048576)) /dev/urandom >plain.bin
gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key 'Bench <b@example.org>' \
  rsa2048 sign never 2>/dev/null
gpg --export >gpg.pgp
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
now() { date +%s.%N; }
best() { # best so-far new
  awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'
}
td= ti= tv= gd= gi= gv=
i=0
while [ $i -lt "$rounds" ]; do
  t0=$(now); "$tessera" sign --format pgp --detach -k key.pem -o t.sig --force plain.bin; t1=$(now)
  gpg --batch --yes -u b@example.org --digest-algo SHA256 --detach-sign -o g.sig plain.bin; t2=$(now)
  "$tessera" sign --format pgp -k key.pem -o t.gpg --force plain.bin; t3=$(now)
  gpg --batch --yes -u b@example.org --digest-algo SHA256 -z 0 --sign -o g.gpg plain.bin; t4=$(now)
  "$tessera" verify -k gpg.pgp plain.bin g.sig >/dev/null; t5=$(now)
  gpg --batch --verify g.sig plain.bin 2>/dev/null; t6=$(now)
  td=$(best "$td" "$(echo "$t1 - $t0" | bc)"); gd=$(best "$gd" "$(echo "$t2 - $t1" | bc)")
  ti=$(best "$ti" "$(echo "$t3 - $t2" | bc)"); gi=$(best "$gi" "$(echo "$t4 - $t3" | bc)")
  tv=$(best "$tv" "$(echo "$t5 - $t4" | bc)"); gv=$(best "$gv" "$(echo "$t6 - $t5" | bc)")
  rm -f t.gpg g.gpg
  i=$((i + 1))
done
ratio() { echo "$1 / $2" | bc -l; }
printf 'sign detached %d MiB: tessera %.3f s, gpg %.3f s: %.2fx gpg'"'"'s speed\n' "$mib" "$td" "$gd" "$(ratio "$gd" "$td")"
printf 'sign inline %d MiB: tessera %.3f s, gpg %.3f s: %.2fx gpg'"'"'s speed\n' "$mib" "$ti" "$gi" "$(ratio "$gi" "$ti")"
printf 'verify detached %d MiB: tessera %.3f s, gpg %.3f s: %.2fx gpg'"'"'s speed\n' "$mib" "$tv" "$gv" "$(ratio "$gv" "$tv")"
