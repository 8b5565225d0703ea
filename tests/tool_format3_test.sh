#!/usr/bin/env bash
# The tool's file formats: format 3 by default, each AEAD on request, format 2 on request or by a
# cipher of format 2; a changed format-3 file refused with nothing released.
set -uo pipefail
tool=$1
source "$(dirname "$0")/tool_prelude.sh"

head -c 200000 /dev/urandom >plain.bin # four chunks of 64 KiB, the last short
echo 'correct horse battery' >pass.txt
version() { od -An -tu1 -j7 -N1 "$1" | tr -d ' '; }
aead() { od -An -tu1 -j9 -N1 "$1" | tr -d ' '; }

check "encrypt, default" 0 "$tool" encrypt -p --passphrase-file pass.txt -o enc.default plain.bin
[ "$(version enc.default)" = 3 ] && pass || fail "the default is not format 3"
for c in aes256-gcm:11 aes128-gcm:11 chacha20-poly1305:12 xchacha20-poly1305:13; do
  name=${c%:*}
  check "encrypt $name" 0 "$tool" encrypt --cipher "$name" -p --passphrase-file pass.txt \
    -o "enc.$name" plain.bin
  [ "$(version "enc.$name")" = 3 ] && [ "$(aead "enc.$name")" = "${c#*:}" ] && pass ||
    fail "$name: not format 3 with its AEAD"
  check "decrypt $name" 0 "$tool" decrypt --passphrase-file pass.txt -o "dec.$name" "enc.$name"
  same "round trip $name" plain.bin "dec.$name"
done
check "encrypt --format 2" 0 "$tool" encrypt --format 2 -p --passphrase-file pass.txt -o enc.v2 \
  plain.bin
[ "$(version enc.v2)" = 2 ] && pass || fail "--format 2 did not write format 2"
check "encrypt --cipher aes-cfb" 0 "$tool" encrypt --cipher aes-cfb -p --passphrase-file pass.txt \
  -o enc.cfb plain.bin
[ "$(version enc.cfb)" = 2 ] && pass || fail "a format-2 cipher did not write format 2"
check "decrypt format 2" 0 "$tool" decrypt --passphrase-file pass.txt -o dec.v2 enc.v2
same "round trip format 2" plain.bin dec.v2
check "--format 4" 2 "$tool" encrypt --format 4 -p --passphrase-file pass.txt plain.bin
says "--format 4 named" "--format is 3 or 2"
check "--format 3 with a format-2 cipher" 2 "$tool" encrypt --format 3 --cipher aes-cbc -p \
  --passphrase-file pass.txt plain.bin
check "--format 2 with an AEAD" 2 "$tool" encrypt --format 2 --cipher aes256-gcm -p \
  --passphrase-file pass.txt plain.bin

# A byte of chunk 2 changed: refused, and to standard output only chunks 0 and 1 released.
cp enc.default changed.enc
size=$(stat -c %s changed.enc)
offset=$((size - 3408 - 60000)) # inside chunk 2: the last is 3392 + 16 bytes
printf '\x01' | dd of=changed.enc bs=1 seek="$offset" conv=notrunc 2>/dev/null
check "decrypt a changed file" 1 sh -c "\"$tool\" decrypt --passphrase-file pass.txt changed.enc >released.bin"
says "the changed chunk named" "chunk 2"
[ "$(stat -c %s released.bin)" = 131072 ] && pass || fail "released other than chunks 0 and 1"
check "decrypt -o a changed file" 1 "$tool" decrypt --passphrase-file pass.txt -o none.bin changed.enc
[ ! -e none.bin ] && pass || fail "a changed file left output"
head -c $((size - 100)) enc.default >cut.enc
check "decrypt a truncated file" 1 "$tool" decrypt --passphrase-file pass.txt -o none.bin cut.enc

# Room reserved on the disk ahead of the writes is given back: a file holds the blocks of its
# length (with two filesystem blocks of slack), not the reservation's.
head -c 3000000 /dev/urandom >big.bin
check "encrypt 3 MB" 0 "$tool" encrypt -p --passphrase-file pass.txt -o big.enc big.bin
check "encrypt 3 MB, format 2" 0 "$tool" encrypt --format 2 -p --passphrase-file pass.txt \
  -o big.v2 big.bin
check "decrypt 3 MB" 0 "$tool" decrypt --passphrase-file pass.txt -o big.out big.enc
same "round trip 3 MB" big.bin big.out
for f in big.enc big.v2 big.out; do
  [ $(($(stat -c %b "$f") * 512)) -le $(($(stat -c %s "$f") + 8192)) ] && pass ||
    fail "$f holds $(stat -c %b "$f") blocks for $(stat -c %s "$f") bytes"
done

echo "tool format 3: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
