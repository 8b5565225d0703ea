#!/usr/bin/env bash
# EC keys (P-256, P-384) as recipients of formats 3 and 2 through the tool: openssl makes the
# keys and certificates, tessera encrypts to them (-c with a certificate or public-key file, -r
# by name in a bundle) and decrypts with the private key (-k: PKCS #8, encrypted PKCS #8 and
# SEC 1 files); another key refused, an Ed25519 key refused as a recipient.
set -uo pipefail
tool=$1
source "$(dirname "$0")/tool_prelude.sh"

head -c 150000 /dev/urandom >plain.bin
echo 'ec pass phrase' >pass.txt
version() { od -An -tu1 -j7 -N1 "$1" | tr -d ' '; }
for curve in P-256 P-384; do
  for who in k o; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$curve -out $who-$curve.pem 2>/dev/null
  done
  openssl pkey -in k-$curve.pem -pubout -out k-$curve.pub.pem
  openssl ec -in k-$curve.pem -out k-$curve.sec1.pem 2>/dev/null
  openssl pkcs8 -topk8 -in k-$curve.pem -v2 aes-256-cbc -passout file:pass.txt -out k-$curve.enc.pem
  openssl req -x509 -new -key k-$curve.pem -subj "/CN=Ec Recipient $curve" -days 30 \
    -out k-$curve.crt 2>/dev/null
done
[ -s k-P-384.crt ] && pass || fail "openssl made no P-384 certificate"
cat k-P-256.crt k-P-384.crt >bundle.pem

for format in 3 2; do
  for curve in P-256 P-384; do
    name="format $format, $curve"
    f=$format-$curve
    check "$name: encrypt -c certificate" 0 "$tool" encrypt --format $format -c k-$curve.crt \
      -o $f.c.enc plain.bin
    [ "$(version $f.c.enc)" = $format ] && pass || fail "$name: not format $format"
    check "$name: decrypt -k PKCS #8" 0 "$tool" decrypt -k k-$curve.pem -o $f.c.dec $f.c.enc
    same "$name: round trip -c / -k" plain.bin $f.c.dec
    check "$name: decrypt -k SEC 1" 0 "$tool" decrypt -k k-$curve.sec1.pem -o $f.c.sec1 $f.c.enc
    same "$name: round trip with the SEC 1 key" plain.bin $f.c.sec1
    check "$name: encrypt -c public-key file" 0 "$tool" encrypt --format $format \
      -c k-$curve.pub.pem -o $f.p.enc plain.bin
    check "$name: decrypt -k encrypted PKCS #8" 0 "$tool" decrypt -k k-$curve.enc.pem \
      --passphrase-file pass.txt -o $f.p.dec $f.p.enc
    same "$name: round trip with the encrypted key" plain.bin $f.p.dec
    check "$name: encrypt -r name in a bundle" 0 "$tool" encrypt --format $format \
      -r "Ec Recipient $curve" -k bundle.pem -o $f.r.enc plain.bin
    check "$name: decrypt -r file" 0 "$tool" decrypt -k k-$curve.pem -o $f.r.dec $f.r.enc
    same "$name: round trip -r / -k" plain.bin $f.r.dec
    check "$name: decrypt with another key" 1 "$tool" decrypt -k o-$curve.pem -o none.bin $f.r.enc
    says "$name: another key named" "none of the given keys is a recipient"
    [ ! -e none.bin ] && pass || fail "$name: a refused file left output"
    check "$name: decrypt without a key" 2 "$tool" decrypt -o none.bin $f.r.enc </dev/null
    says "$name: the missing key named" "public-key recipient: give --key"
  done
done

# Both curves and a pass phrase in one file: each opens it; a changed key object opens nothing.
check "two EC recipients and a pass phrase" 0 "$tool" encrypt -c k-P-256.crt -c k-P-384.pub.pem \
  -p --passphrase-file pass.txt -o both.enc plain.bin
for key in k-P-256.pem k-P-384.pem; do
  check "decrypt $key of two" 0 "$tool" decrypt -k $key -o both.$key both.enc
  same "round trip of two, $key" plain.bin both.$key
done
check "decrypt both by the pass phrase" 0 "$tool" decrypt --passphrase-file pass.txt \
  -o both.pass both.enc
same "round trip of two, pass phrase" plain.bin both.pass
cp 2-P-384.c.enc changed.enc # format 2, P-384: the key exchange object's wrapped key ends it
length=$(od -An -tu1 -j15 -N2 changed.enc | awk '{print $1 * 256 + $2}')
printf '\x55' | dd of=changed.enc bs=1 seek=$((14 + 3 + length - 2)) conv=notrunc 2>/dev/null
check "a changed wrapped key" 1 "$tool" decrypt -k k-P-384.pem -o none.bin changed.enc
says "a changed wrapped key named" "wrong pass phrase or key"

openssl genpkey -algorithm ed25519 -out ed.pem
openssl pkey -in ed.pem -pubout -out ed.pub.pem
check "an Ed25519 recipient" 2 "$tool" encrypt -c ed.pub.pem -o none.bin plain.bin
says "the Ed25519 refusal named" "Ed25519 keys are not supported as recipients"

echo "tool ec recipient: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
