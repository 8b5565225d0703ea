#!/usr/bin/env bash
# tests/tool_rawsig_test.sh: `tessera sign --format raw` and `verify --format raw` against the
# openssl command, both ways: tessera signs and openssl verifies, openssl signs and tessera
# verifies, for RSA keys with PKCS #1 v1.5 and PSS over every SHA-2 hash and SHA-1.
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
    check "$hash/$padding: tessera signs" 0 "$tool" sign --format raw -a $hash "${opt[@]}" -k key.pem -o t.sig data.bin
    check "$hash/$padding: openssl verifies" 0 openssl dgst -$hash "${sslopt[@]}" -verify pub.pem -signature t.sig data.bin
    check "$hash/$padding: openssl signs" 0 openssl dgst -$hash "${sslopt[@]}" -sign key.pem -out o.sig data.bin
    check "$hash/$padding: tessera verifies" 0 "$tool" verify --format raw -a $hash "${opt[@]}" -k pub.pem --signature o.sig data.bin
    printf x >>data.bin
    check "$hash/$padding: changed data is a bad signature" 1 "$tool" verify --format raw -a $hash "${opt[@]}" -k pub.pem --signature o.sig data.bin
    check "$hash/$padding: openssl agrees" 1 openssl dgst -$hash "${sslopt[@]}" -verify pub.pem -signature t.sig data.bin
  done
  # PKCS #1 v1.5 is deterministic: the same bytes from both (on the changed data).
  "$tool" sign --format raw -a $hash -k key.pem -o t.sig data.bin
  openssl dgst -$hash -sign key.pem -out o.sig data.bin
  same "$hash: pkcs1 bytes" t.sig o.sig
done
# openssl pkeyutl over a hash value makes the same bare bytes.
openssl dgst -sha256 -binary data.bin >h.bin
openssl pkeyutl -sign -inkey key.pem -pkeyopt digest:sha256 -in h.bin -out p.sig
check "pkeyutl signature verifies" 0 "$tool" verify --format raw -k pub.pem --signature p.sig data.bin
check "unknown format refused" 2 "$tool" verify --format bare -k pub.pem --signature p.sig data.bin

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
