#!/usr/bin/env bash
# tests/tool_openpgp_msg_test.sh: OpenPGP messages between tessera and the real gpg 2.2 and gpg
# 1.4, each in a home of its own: tessera encrypts to gpg's RSA and cv25519 keys and to pass
# phrases and gpg decrypts; gpg encrypts to pass phrases, to its keys and to tessera's (exported
# by tessera) and tessera decrypts (with the secret keys gpg exported, or its own key file); empty, small and multi-megabyte data, armored or not,
# compressed or not. A changed byte is refused by both, a
# message without the modification detection code and a compression bomb by tessera.
# usage: tool_openpgp_msg_test.sh TESSERA
tessera=$1
. "$(dirname "$0")/tool_prelude.sh"
homes=()
trap 'for h in "${homes[@]}"; do gpgconf --homedir "$h" --kill all >/dev/null 2>&1; done; rm -rf "$work"' EXIT
newhome() {
  mkdir -m 700 "$work/$1"
  homes+=("$work/$1")
}
newhome g2
newhome g1
gpg2() { timeout 120 gpg --homedir "$work/g2" --batch --pinentry-mode loopback --trust-model always "$@"; }
gpg1bin=$(command -v gpg1)
gpg1() { timeout 120 "$gpg1bin" --homedir "$work/g1" --batch --trust-model always "$@"; }
printf 'secret phrase\n' >pass.txt
printf 'wrong phrase\n' >wrong.txt
: >empty.bin
printf 'a small message\n' >small.txt
head -c 3145728 /dev/urandom >big.bin
sizes="empty.bin small.txt big.bin"

# gpg's keys: 2.2 an RSA-2048 primary with an RSA-3072 encryption subkey and ed25519 with
# cv25519; 1.4 RSA-2048 with an RSA-2048 encryption subkey. None has a pass phrase.
gpg2 --passphrase '' --quick-gen-key 'Rsa Two <rsa2@example.org>' rsa2048 sign,cert never 2>/dev/null
fpr=$(gpg2 --with-colons -k rsa2@example.org | awk -F: '/^fpr/ {print $10; exit}')
gpg2 --passphrase '' --quick-add-key "$fpr" rsa3072 encr never 2>/dev/null
gpg2 --passphrase '' --quick-gen-key 'Curve Two <cv2@example.org>' ed25519 sign,cert never 2>/dev/null
fpr=$(gpg2 --with-colons -k cv2@example.org | awk -F: '/^fpr/ {print $10; exit}')
gpg2 --passphrase '' --quick-add-key "$fpr" cv25519 encr never 2>/dev/null
gpg2 --passphrase '' --quick-gen-key 'Sign Only <so@example.org>' rsa2048 sign,cert never 2>/dev/null
check "gpg 2.2 exports its keys" 0 gpg2 --export -o g2.pgp
cat >g1.params <<'EOF'
Key-Type: RSA
Key-Length: 2048
Subkey-Type: RSA
Subkey-Length: 2048
Name-Real: Rsa One
Name-Email: rsa1@example.org
Expire-Date: 0
%commit
EOF
check "gpg 1.4 makes an RSA key" 0 timeout 120 "$gpg1bin" --homedir "$work/g1" --batch --gen-key g1.params
check "gpg 1.4 exports it" 0 gpg1 --export -o g1.pgp

# tessera encrypts, gpg decrypts: every recipient kind, binary and armored, compressed or not.
n=0
for who in "g2 rsa2@example.org" "g2 cv2@example.org" "g2 -" "g1 rsa1@example.org" "g1 -"; do
  set -- $who
  for form in "" "-a" "--compress zlib" "-a --compress zip"; do
    for f in $sizes; do
      n=$((n + 1))
      if [ "$2" = - ]; then to=(-p --passphrase-file pass.txt); else to=(-k "$1.pgp" -r "$2"); fi
      check "tessera encrypts $f for $2 ($1) [$form]" 0 "$tessera" encrypt --format pgp "${to[@]}" $form -o t$n.pgp "$f"
      if [ "$1" = g2 ]; then
        check "gpg 2.2 decrypts it" 0 gpg2 --passphrase "secret phrase" -o t$n.out -d t$n.pgp
      else
        check "gpg 1.4 decrypts it" 0 gpg1 --passphrase "secret phrase" -o t$n.out -d t$n.pgp
      fi
      same "what gpg decrypted of $f for $2 ($1) [$form]" "$f" t$n.out
    done
  done
done
# The recipient's OpenPGP key alone asks for the format, and names the newest encryption subkey.
check "an OpenPGP recipient chooses the format" 0 "$tessera" encrypt -k g2.pgp -r rsa2@example.org -o auto.pgp small.txt
check "gpg decrypts it" 0 gpg2 -o auto.out -d auto.pgp
same "the message to an OpenPGP key" small.txt auto.out
says "it was the encryption subkey" "3072-bit RSA key"
check "a key without encryption use" 2 "$tessera" encrypt --format pgp -k g2.pgp -r so@example.org -o no.pgp small.txt
says "is refused as such" "not for encryption"
check "a key pass phrase and keys together" 0 "$tessera" encrypt --format pgp -k g2.pgp -r rsa2@example.org -r cv2@example.org -p --passphrase-file pass.txt -o all.pgp small.txt
check "gpg opens it with the pass phrase alone" 0 gpg1 --passphrase "secret phrase" -o all1.out -d all.pgp
same "the pass phrase's part" small.txt all1.out

# gpg encrypts to a pass phrase, tessera decrypts.
for g in gpg2 gpg1; do
  for form in "" "-a" "--compress-algo zip" "--compress-algo zlib" "--compress-algo none" \
    "--cipher-algo aes128 --s2k-digest-algo sha1" "--cipher-algo 3des" "--s2k-mode 1"; do
    for f in $sizes; do
      n=$((n + 1))
      # gpg 1.4 names AES-128 "aes" and adds the code to the other ciphers' data on request
      extra=()
      [ "$g" = gpg1 ] && extra=(--force-mdc) && form=${form/aes128/aes}
      check "$g encrypts $f to a pass phrase [$form]" 0 $g --passphrase "secret phrase" "${extra[@]}" $form -c -o g$n.pgp "$f"
      check "tessera decrypts it" 0 "$tessera" decrypt --passphrase-file pass.txt -o g$n.out g$n.pgp
      same "what tessera decrypted of $g's $f [$form]" "$f" g$n.out
    done
  done
done
check "to standard output, after the check" 0 sh -c "'$tessera' decrypt --passphrase-file pass.txt g$n.pgp >stdout.out"
same "standard output" big.bin stdout.out
check "a wrong pass phrase" 1 "$tessera" decrypt --passphrase-file wrong.txt -o wrong.out g$n.pgp
says "a wrong pass phrase is said" "no key given opens the message"
[ -e wrong.out ] && fail "a wrong pass phrase left an output file" || pass

# gpg encrypts to its own keys, tessera decrypts with the secret keys gpg exported: unprotected
# (2.2's RSA and cv25519, 1.4's RSA) and under a pass phrase (2.2 protects its export with the
# key's own).
check "gpg 2.2 exports its secret keys" 0 gpg2 --passphrase '' --export-secret-keys -o g2.sec
check "gpg 1.4 exports its secret key" 0 gpg1 --export-secret-keys -o g1.sec
gpg2 --passphrase 'key phrase' --quick-gen-key 'Locked Two <locked@example.org>' rsa2048 sign,cert never 2>/dev/null
fpr=$(gpg2 --with-colons -k locked@example.org | awk -F: '/^fpr/ {print $10; exit}')
gpg2 --passphrase 'key phrase' --quick-add-key "$fpr" cv25519 encr never 2>/dev/null
check "gpg 2.2 exports the protected key" 0 gpg2 --passphrase 'key phrase' --export-secret-keys -o locked.sec locked@example.org
printf 'key phrase\n' >keypass.txt
for who in "gpg2 rsa2@example.org g2.sec" "gpg2 cv2@example.org g2.sec" "gpg1 rsa1@example.org g1.sec" \
  "gpg2 locked@example.org locked.sec"; do
  set -- $who
  for form in "" "-a" "--compress-algo none"; do
    for f in $sizes; do
      n=$((n + 1))
      check "$1 encrypts $f to $2 [$form]" 0 $1 $form -e -r "$2" -o k$n.pgp "$f"
      if [ "$3" = locked.sec ]; then
        check "tessera decrypts it with the protected key" 0 "$tessera" decrypt -k "$3" --passphrase-file keypass.txt -o k$n.out k$n.pgp
      else
        check "tessera decrypts it" 0 "$tessera" decrypt -k "$3" -o k$n.out k$n.pgp
      fi
      same "what tessera decrypted of $1's $f to $2 [$form]" "$f" k$n.out
    done
  done
done
check "a key file without the message's key" 1 "$tessera" decrypt -k g1.sec -o none.out k$((n - 1)).pgp
says "no key opens it" "no key given opens the message"

# tessera's own RSA key, exported by tessera with an encryption subkey: gpg encrypts to it and
# tessera decrypts with its private-key file (the pass phrase of the key file asked for).
printf 'own key phrase\n' >own.txt
check "tessera makes a primary key" 0 "$tessera" keygen -t rsa --bits 2048 -o own --passphrase-file own.txt
check "and a subkey" 0 "$tessera" keygen -t rsa --bits 2048 -o ownsub --passphrase-file own.txt
check "tessera exports them" 0 "$tessera" keys --export --user-id "Own <own@example.org>" \
  --subkey ownsub.pub.pem --passphrase-file own.txt -o own.pgp own.pem
check "gpg 2.2 imports them" 0 gpg2 --import own.pgp
check "gpg 1.4 imports them" 0 gpg1 --import own.pgp
for g in gpg2 gpg1; do
  for f in small.txt big.bin; do
    n=$((n + 1))
    check "$g encrypts $f to tessera's key" 0 $g -e -r own@example.org -o o$n.pgp "$f"
    check "tessera decrypts it with its key file" 0 "$tessera" decrypt -k ownsub.pem --passphrase-file own.txt -o o$n.out o$n.pgp
    same "what tessera decrypted of $g's $f to its own key" "$f" o$n.out
  done
done

# A changed byte in each kind of message is refused by both.
flip() { # flip IN OUT: the byte in the middle changed
  python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[len(b) // 2] ^= 0x20; open(sys.argv[2], "wb").write(b)' "$1" "$2"
}
for to in "-k g2.pgp -r rsa2@example.org" "-k g2.pgp -r cv2@example.org" "-p --passphrase-file pass.txt"; do
  check "tessera encrypts [$to]" 0 "$tessera" encrypt --format pgp $to -o m.pgp --force big.bin
  flip m.pgp changed.pgp
  check "gpg refuses a changed message [$to]" 2 gpg2 --passphrase "secret phrase" -o changed.out -d changed.pgp
  rm -f changed.out
  check "tessera refuses it" 1 "$tessera" decrypt -k g2.sec --passphrase-file pass.txt -o changed.out changed.pgp
  says "a changed message is said [$to]" "the message was changed"
  [ -e changed.out ] && fail "a changed message left an output file" || pass
done
check "gpg 2.2 encrypts to its cv25519 key" 0 gpg2 -e -r cv2@example.org -o mg.pgp big.bin
flip mg.pgp changedg.pgp
check "tessera refuses gpg's changed message" 1 "$tessera" decrypt -k g2.sec -o changedg.out changedg.pgp
check "gpg refuses it too" 2 gpg2 -o changedg.out -d changedg.pgp
check "gpg 1.4 encrypts" 0 gpg1 --passphrase "secret phrase" --cipher-algo aes256 -c -o m1.pgp big.bin
flip m1.pgp changed1.pgp
check "tessera refuses gpg's changed message" 1 "$tessera" decrypt --passphrase-file pass.txt -o changed1.out changed1.pgp
check "gpg refuses it too" 2 gpg1 --passphrase "secret phrase" -o changed1.out -d changed1.pgp

# No modification detection code: refused unless allowed.
check "gpg 1.4 writes the unprotected packet" 0 gpg1 --passphrase "secret phrase" --cipher-algo aes256 --disable-mdc -c -o nomdc.pgp small.txt
check "tessera refuses it" 1 "$tessera" decrypt --passphrase-file pass.txt -o nomdc.out nomdc.pgp
says "why it is refused" "no integrity protection"
check "and opens it when allowed" 0 "$tessera" decrypt --allow-unauthenticated --passphrase-file pass.txt -o nomdc.out nomdc.pgp
same "the unprotected message" small.txt nomdc.out

# CAST5 (gpg 1.4's cipher of old, which has no context row here: its own code reads it), with
# the code and, when allowed, without; a changed byte refused.
head -c 200000 /dev/urandom >mid.bin
for g in gpg2 gpg1; do
  extra=()
  [ "$g" = gpg1 ] && extra=(--force-mdc)
  for f in small.txt mid.bin; do
    rm -f c5.pgp
    check "$g encrypts $f with CAST5" 0 $g --passphrase "secret phrase" "${extra[@]}" --cipher-algo cast5 -c -o c5.pgp "$f"
    check "tessera decrypts it" 0 "$tessera" decrypt --passphrase-file pass.txt -o c5.out c5.pgp
    same "$g's CAST5 message of $f" "$f" c5.out
    rm -f c5.out
  done
  flip c5.pgp c5changed.pgp
  check "tessera refuses $g's changed CAST5 message" 1 "$tessera" decrypt --passphrase-file pass.txt -o c5changed.out c5changed.pgp
done
check "gpg 1.4 writes CAST5 without the code" 0 gpg1 --passphrase "secret phrase" --cipher-algo cast5 -c -o c5nomdc.pgp mid.bin
check "tessera refuses it" 1 "$tessera" decrypt --passphrase-file pass.txt -o c5nomdc.out c5nomdc.pgp
check "and opens it when allowed" 0 "$tessera" decrypt --allow-unauthenticated --passphrase-file pass.txt -o c5nomdc.out c5nomdc.pgp
same "the unprotected CAST5 message" mid.bin c5nomdc.out

# A compression bomb: 256 MiB of zeros compressed twice, in a message sealed here (the simple
# S2K over SHA-256, AES-256 in OpenPGP's CFB through openssl).
python3 - <<'EOF'
import hashlib, subprocess, zlib
def packet(tag, body):
    n = len(body)
    head = bytes([0xC0 | tag]) + (bytes([n]) if n < 192 else bytes([((n - 192) >> 8) + 192, (n - 192) & 255]) if n < 8384 else b"\xff" + n.to_bytes(4, "big"))
    return head + body
def deflated(algo, data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15 if algo == 1 else 15)
    return packet(8, bytes([algo]) + c.compress(data) + c.flush())
inner = packet(11, b"b\x00\x00\x00\x00\x00" + bytes(256 << 20))
inner = deflated(2, deflated(2, inner))
plain = bytes(16) + bytes(2) + inner + b"\xd3\x14"
plain += hashlib.sha1(plain).digest()
key = hashlib.sha256(b"secret phrase").hexdigest()
sealed = subprocess.run(["openssl", "enc", "-aes-256-cfb", "-K", key, "-iv", "00" * 16], input=plain, capture_output=True, check=True).stdout
open("bomb.pgp", "wb").write(packet(3, bytes([4, 9, 0, 8])) + packet(18, b"\x01" + sealed))
EOF
check "a compression bomb is refused" 1 "$tessera" decrypt --passphrase-file pass.txt -o bomb.out bomb.pgp
says "as a bomb" "inflates past the limit"
[ -e bomb.out ] && fail "the bomb left an output file" || pass

echo "tool_openpgp_msg: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
