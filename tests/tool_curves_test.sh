#!/usr/bin/env bash
# tests/tool_curves_test.sh: `tessera keygen --type`: Ed25519 and X25519 pairs in PKCS #8 and
# SubjectPublicKeyInfo, and OpenSSH files, read back by openssl, ssh-keygen and `tessera keys`.
# usage: tool_curves_test.sh TESSERA DATA_DIR
tessera=$1
data=$2
. "$(dirname "$0")/tool_prelude.sh"

printf 'two words\n' >pass.txt
for type in ed25519 x25519; do
  check "keygen $type" 0 "$tessera" keygen --type "$type" -o "$type" --passphrase-file pass.txt
  contains "keygen $type reports the kind" out.txt "255 bits"
  check "openssl reads the $type private key" 0 timeout 30 openssl pkey -in "$type.pem" \
    -passin pass:'two words' -pubout -out "$type.openssl.pub"
  same "the $type public key openssl derives" "$type.openssl.pub" "$type.pub.pem"
  check "tessera lists the $type public key" 0 "$tessera" keys "$type.pub.pem"
  contains "the listing names $type" out.txt "$([ $type = ed25519 ] && echo Ed25519 || echo X25519)"
done
grep -q 'ENCRYPTED PRIVATE KEY' ed25519.pem && pass || fail "the private key is not encrypted"

printf 'a message\n' >message0.txt
check "keygen ed25519 --openssh" 0 "$tessera" keygen --type ed25519 --openssh --comment me@host \
  -o id_ed25519 --passphrase-file pass.txt
check "ssh-keygen reads it" 0 timeout 30 ssh-keygen -y -P 'two words' -f id_ed25519
cut -d' ' -f1,2 id_ed25519.pub >ours.txt
cut -d' ' -f1,2 out.txt >theirs.txt
same "the public line ssh-keygen derives" ours.txt theirs.txt
contains "the comment" id_ed25519.pub "me@host"
check "tessera lists the OpenSSH private key without its pass phrase" 0 "$tessera" keys id_ed25519
contains "the listing names Ed25519" out.txt "Ed25519"
check "keygen rsa --openssh --ssh-cipher aes256-gcm@openssh.com" 0 "$tessera" keygen --type rsa \
  --bits 2048 --openssh --ssh-cipher aes256-gcm@openssh.com -o id_gcm --passphrase-file pass.txt
check "ssh-keygen reads the GCM key" 0 timeout 30 ssh-keygen -y -P 'two words' -f id_gcm
cut -d' ' -f1,2 id_gcm.pub >ours.txt
cut -d' ' -f1,2 out.txt >theirs.txt
same "the public line ssh-keygen derives from the GCM key" ours.txt theirs.txt
check "--ssh-cipher names a cipher OpenSSH has" 2 "$tessera" keygen --openssh --ssh-cipher aes128-cbc \
  -o id_bad --passphrase-file pass.txt
check "--ssh-cipher needs --openssh" 2 "$tessera" keygen --ssh-cipher aes256-ctr -o id_bad \
  --passphrase-file pass.txt
if timeout 30 ssh-keygen -q -t ecdsa -Z aes256-gcm@openssh.com -N 'two words' -C gcm -f ssh_gcm \
  </dev/null >/dev/null 2>&1; then
  check "sign with an ssh-keygen GCM key" 0 "$tessera" sign -k ssh_gcm --passphrase-file pass.txt \
    -o gcm.sig message0.txt
  check "verify with its line" 0 "$tessera" verify -k ssh_gcm.pub message0.txt gcm.sig
fi
check "tessera lists an ssh-keygen public key" 0 "$tessera" keys "$data/openssh/ed25519-nopsw.key.pub"
contains "with its comment" out.txt "ed25519-nopsw.key"

# Signatures with Ed25519 keys (no size floor), from PKCS #8 and OpenSSH files, checked with the
# public key files; an ssh-keygen RSA key the same way.
printf 'signed text\n' >message.txt
check "sign with the Ed25519 PKCS #8 key" 0 "$tessera" sign -k ed25519.pem --passphrase-file pass.txt \
  -o message.sig message.txt
check "verify with its SPKI file" 0 "$tessera" verify -k ed25519.pub.pem message.txt message.sig
check "sign with the OpenSSH Ed25519 key" 0 "$tessera" sign -k id_ed25519 --passphrase-file pass.txt \
  -o ssh.sig message.txt
check "verify with its authorized_keys line" 0 "$tessera" verify -k id_ed25519.pub message.txt ssh.sig
printf 'password\n' >ssh-pass.txt
check "sign with an ssh-keygen RSA key" 0 "$tessera" sign -k "$data/openssh/rsa-psw.key" \
  --passphrase-file ssh-pass.txt -o rsa.sig message.txt
check "verify with its line" 0 "$tessera" verify -k "$data/openssh/rsa-psw.key.pub" message.txt rsa.sig
printf 'changed\n' >>message.txt
check "a changed file fails" 1 "$tessera" verify -k id_ed25519.pub message.txt ssh.sig

check "x25519 has no OpenSSH form" 2 "$tessera" keygen --type x25519 --openssh -o x \
  --passphrase-file pass.txt
check "--bits is RSA's" 2 "$tessera" keygen --type ed25519 --bits 2048 -o x --passphrase-file pass.txt
check "an unknown type" 2 "$tessera" keygen --type dsa -o x --passphrase-file pass.txt
check "--comment needs --openssh" 2 "$tessera" keygen --type ed25519 --comment c -o x \
  --passphrase-file pass.txt
check "existing files are kept" 2 "$tessera" keygen --type ed25519 -o ed25519 --passphrase-file pass.txt

echo "tool_curves: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
