#!/usr/bin/env bash
# Files of the first format, which carry no integrity protection: refused by decrypt unless it is
# given --allow-unauthenticated, and why (a flipped bit goes unnoticed once they are allowed).
set -uo pipefail
tool=$1
data=${2:?usage: tool_unauthenticated_test.sh TOOL TEST-DATA-DIR}
source "$(dirname "$0")/tool_prelude.sh"
says() { # says NAME TEXT: the last command's standard error contains TEXT
  contains "$1" err.txt "$2"
}

v1="$data/tool/v1" keys="$data/keysets"
printf 'alice pass phrase\n' >alice.txt
for f in "$v1"/*.enc; do
  name=$(basename "$f" .enc)
  case $name in alice*) opts=(-k "$keys/secring.pgp" --passphrase-file alice.txt) ;; *) opts=(--passphrase-file "$v1/pass.txt") ;; esac
  check "first format $name refused" 1 "$tool" decrypt "${opts[@]}" -o "$name.out" "$f"
  says "first format $name refused" "--allow-unauthenticated"
  [ ! -e "$name.out" ] && pass || fail "first format $name: output left behind"
  # Refused before any key is looked for: a missing pass-phrase file is never opened.
  check "first format $name refused first" 1 "$tool" decrypt --passphrase-file missing.txt "$f"
  [ ! -s out.txt ] && pass || fail "first format $name: bytes reached standard output"
  check "first format $name allowed" 0 "$tool" decrypt --allow-unauthenticated "${opts[@]}" -o "$name.out" "$f"
  says "first format $name allowed, with a warning" "no integrity protection"
done
check "encrypt takes no such option" 2 "$tool" encrypt --allow-unauthenticated -p --passphrase-file "$v1/pass.txt" "$v1/plain.txt"

# What the refusal guards against: in CBC a bit flipped in one block flips the same bit of the
# plaintext in the next, and the file still decrypts.
f="$v1/pass-3des-cbc.enc"
size=$(stat -c %s "$f")
at=$((size - 40))
cp "$f" flipped.enc
byte=$(od -An -tu1 -j "$at" -N1 "$f" | tr -d ' ')
printf "\\x$(printf %02x $((byte ^ 4)))" | dd of=flipped.enc bs=1 seek="$at" conv=notrunc 2>/dev/null
check "a flipped bit, allowed" 0 "$tool" decrypt --allow-unauthenticated --passphrase-file "$v1/pass.txt" -o flipped.out flipped.enc
cmp -s flipped.out "$v1/plain.txt" && fail "the flipped bit changed nothing" || pass
check "a flipped bit, refused" 1 "$tool" decrypt --passphrase-file "$v1/pass.txt" -o flipped.out2 flipped.enc
[ ! -e flipped.out2 ] && pass || fail "a refused flipped file left output"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
