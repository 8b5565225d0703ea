#!/usr/bin/env bash
# Format 3's X25519 recipients through the tool, both directions: -r age1... with -i identity
# files (as age-keygen writes them), -c with an X25519 public-key file and -k its private key;
# a wrong identity refused, format 2 refusing X25519 recipients.
set -uo pipefail
tool=$1
source "$(dirname "$0")/tool_prelude.sh"

head -c 150000 /dev/urandom >plain.bin
echo 'correct horse battery' >pass.txt
age-keygen -o id.txt 2>/dev/null
recipient=$(age-keygen -y id.txt)
age-keygen -o other.txt 2>/dev/null
"$tool" keygen --type x25519 -o xk --passphrase-file pass.txt >/dev/null
version() { od -An -tu1 -j7 -N1 "$1" | tr -d ' '; }

check "encrypt -r age1..." 0 "$tool" encrypt -r "$recipient" -o enc.age1 plain.bin
[ "$(version enc.age1)" = 3 ] && pass || fail "an X25519 recipient did not write format 3"
check "decrypt -i" 0 "$tool" decrypt -i id.txt -o dec.age1 enc.age1
same "round trip -r / -i" plain.bin dec.age1
check "decrypt from a pipe" 0 sh -c "cat enc.age1 | '$tool' decrypt -i id.txt >dec.pipe"
same "round trip through a pipe" plain.bin dec.pipe
check "decrypt with another identity" 1 "$tool" decrypt -i other.txt -o none.bin enc.age1
says "a wrong identity named" "wrong pass phrase or key"
[ ! -e none.bin ] && pass || fail "a refused file left output"
check "decrypt without an identity" 2 "$tool" decrypt -o none.bin enc.age1 </dev/null
says "the missing identity named" "X25519 recipient: give its identity"

check "encrypt -c X25519 key file, and a pass phrase" 0 "$tool" encrypt -c xk.pub.pem -p \
  --passphrase-file pass.txt -o enc.pem plain.bin
check "decrypt -k its private key" 0 "$tool" decrypt -k xk.pem --passphrase-file pass.txt \
  -o dec.pem enc.pem
same "round trip -c / -k" plain.bin dec.pem
check "decrypt the same file by its pass phrase" 0 "$tool" decrypt --passphrase-file pass.txt \
  -o dec.pass enc.pem
same "round trip by pass phrase" plain.bin dec.pass

check "an X25519 recipient in format 2" 2 "$tool" encrypt --format 2 -r "$recipient" plain.bin
says "format 2 refusal named" "need format 3"
check "a malformed age1 recipient" 2 "$tool" encrypt -r age1qqqq plain.bin

# A changed byte of the file still names the chunk, whoever the recipient.
cp enc.age1 changed.enc
size=$(stat -c %s changed.enc)
printf '\x55' | dd of=changed.enc bs=1 seek=$((size - 70000)) conv=notrunc 2>/dev/null
check "a changed chunk" 1 "$tool" decrypt -i id.txt -o none.bin changed.enc
says "the chunk named" "chunk 1 "

echo "tool x25519: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
