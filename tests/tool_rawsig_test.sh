#!/usr/bin/env bash
# tests/tool_rawsig_test.sh: `tessera sign --format raw` and `verify --format raw` against the
# openssl command, both ways: tessera signs and openssl verifies, openssl signs and tessera
# verifies, for RSA keys with PKCS #1 v1.5 and PSS over every SHA-2 hash and SHA-1, and for EC
# keys on P-256 and P-384 (made by tessera keygen and by openssl) over SHA-256, -384 and -512,
# and Ed25519 over the whole file.
#   tool_rawsig_test.sh TESSERA
tool=$1
. "$(dirname "$0")/tool_prelude.sh"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
openssl pkey -in key.pem -pubout -out pub.pem 2>/dev/null
head -c 10000 /dev/urandom >data.bin
for hash in sha1 sha256 sha384 sha512; do
  for padding in pkcs1 pss; do
    opt=() sslopt=()
    if [ $padding = pss ]; then
      opt=(--pss)
      sslopt=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest)
    fi
    check "$hash/$padding: tessera signs" 0 "$tool" sign --force --format raw -a $hash "${opt[@]}" -k key.pem -o t.sig data.bin
    check "$hash/$padding: openssl verifies" 0 openssl dgst -$hash "${sslopt[@]}" -verify pub.pem -signature t.sig data.bin
    check "$hash/$padding: openssl signs" 0 openssl dgst -$hash "${sslopt[@]}" -sign key.pem -out o.sig data.bin
    check "$hash/$padding: tessera verifies" 0 "$tool" verify --format raw -a $hash "${opt[@]}" -k pub.pem --signature o.sig data.bin
    printf x >>data.bin
    check "$hash/$padding: changed data is a bad signature" 1 "$tool" verify --format raw -a $hash "${opt[@]}" -k pub.pem --signature o.sig data.bin
    check "$hash/$padding: openssl agrees" 1 openssl dgst -$hash "${sslopt[@]}" -verify pub.pem -signature t.sig data.bin
  done
  # PKCS #1 v1.5 is deterministic: the same bytes from both (on the changed data).
  "$tool" sign --force --format raw -a $hash -k key.pem -o t.sig data.bin
  openssl dgst -$hash -sign key.pem -out o.sig data.bin
  same "$hash: pkcs1 bytes" t.sig o.sig
done
# openssl pkeyutl over a hash value makes the same bare bytes.
openssl dgst -sha256 -binary data.bin >h.bin
openssl pkeyutl -sign -inkey key.pem -pkeyopt digest:sha256 -in h.bin -out p.sig
check "pkeyutl signature verifies" 0 "$tool" verify --format raw -k pub.pem --signature p.sig data.bin
check "unknown format refused" 2 "$tool" verify --format bare -k pub.pem --signature p.sig data.bin

# EC keys: tessera's own (keygen, encrypted PKCS #8) and openssl's (encrypted PKCS #8).
echo sesame-sesame >pw.txt
for curve in p256 p384; do
  check "keygen $curve" 0 "$tool" keygen -t $curve -o t$curve --passphrase-file pw.txt
  name=P-256
  [ $curve = p384 ] && name=P-384
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$name -aes256 -pass pass:sesame-sesame -out o$curve.pem 2>/dev/null
  openssl pkey -in o$curve.pem -passin pass:sesame-sesame -pubout -out o$curve.pub.pem
  for hash in sha256 sha384 sha512; do
    check "$curve/$hash: tessera signs" 0 "$tool" sign --force --format raw -a $hash -k t$curve.pem --passphrase-file pw.txt -o t.sig data.bin
    check "$curve/$hash: openssl verifies" 0 openssl dgst -$hash -verify t$curve.pub.pem -signature t.sig data.bin
    check "$curve/$hash: tessera verifies its own" 0 "$tool" verify --format raw -a $hash -k t$curve.pub.pem --signature t.sig data.bin
    check "$curve/$hash: openssl signs" 0 openssl dgst -$hash -sign o$curve.pem -passin pass:sesame-sesame -out o.sig data.bin
    check "$curve/$hash: tessera verifies" 0 "$tool" verify --format raw -a $hash -k o$curve.pub.pem --signature o.sig data.bin
    check "$curve/$hash: tessera signs with openssl's key" 0 "$tool" sign --force --format raw -a $hash -k o$curve.pem --passphrase-file pw.txt -o t2.sig data.bin
    check "$curve/$hash: openssl verifies that" 0 openssl dgst -$hash -verify o$curve.pub.pem -signature t2.sig data.bin
    check "$curve/$hash: another key is a bad signature" 1 "$tool" verify --format raw -a $hash -k t$curve.pub.pem --signature o.sig data.bin
  done
done
# Keys in clear files: an EC key of openssl's, and Ed25519 (the 64 bytes over the whole file, the
# same bytes from both: Ed25519 is deterministic).
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out clear-ec.pem 2>/dev/null
openssl pkey -in clear-ec.pem -pubout -out clear-ec.pub.pem
check "a clear EC key signs" 0 "$tool" sign --force --format raw -k clear-ec.pem -o c.sig data.bin
check "openssl verifies it" 0 openssl dgst -sha256 -verify clear-ec.pub.pem -signature c.sig data.bin
openssl genpkey -algorithm ED25519 -out ed.pem
openssl pkey -in ed.pem -pubout -out ed.pub.pem
check "Ed25519: tessera signs" 0 "$tool" sign --force --format raw -k ed.pem -o te.sig data.bin
check "Ed25519: openssl verifies" 0 openssl pkeyutl -verify -pubin -inkey ed.pub.pem -rawin -in data.bin -sigfile te.sig
openssl pkeyutl -sign -inkey ed.pem -rawin -in data.bin -out oe.sig
check "Ed25519: tessera verifies" 0 "$tool" verify --format raw -k ed.pub.pem --signature oe.sig data.bin
same "Ed25519: the same bytes" te.sig oe.sig
printf y >>data.bin
check "Ed25519: changed data is a bad signature" 1 "$tool" verify --format raw -k ed.pub.pem --signature oe.sig data.bin

# OpenSSH ECDSA keys from ssh-keygen: tessera signs with the private key, openssl verifies with
# the public key ssh-keygen converts to PEM, tessera verifies with the authorized_keys line.
for bits in 256 384; do
  ssh-keygen -q -t ecdsa -b $bits -N '' -C "ssh$bits" -f ssh$bits
  ssh-keygen -e -m PKCS8 -f ssh$bits.pub >ssh$bits.pem
  check "OpenSSH ecdsa $bits: tessera signs" 0 "$tool" sign --force --format raw -k ssh$bits -o s.sig data.bin
  check "OpenSSH ecdsa $bits: openssl verifies" 0 openssl dgst -sha256 -verify ssh$bits.pem -signature s.sig data.bin
  check "OpenSSH ecdsa $bits: tessera verifies with the line" 0 "$tool" verify --format raw -k ssh$bits.pub --signature s.sig data.bin
done

# A signature of ECDSA in DER from pkeyutl over a hash value.
openssl dgst -sha256 -binary data.bin >h.bin
openssl pkeyutl -sign -inkey op256.pem -passin pass:sesame-sesame -in h.bin -out pe.sig
check "pkeyutl ECDSA signature verifies" 0 "$tool" verify --format raw -k op256.pub.pem --signature pe.sig data.bin

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
