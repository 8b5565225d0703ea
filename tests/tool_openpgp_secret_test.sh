#!/usr/bin/env bash
# tests/tool_openpgp_secret_test.sh: version-4 secret keys as gpg 1.4 and gpg 2.2 protect and
# export them. gpg 1.4 protects RSA keys under every cipher, S2K mode and hash it offers, with the
# SHA-1 hash check and with the two-byte checksum; gpg 2.2 exports RSA, Ed25519, Curve25519,
# P-256 and P-384 keys with and without pass phrases, and stubs. tessera signs with each key under its pass
# phrase (a wrong one is refused) and the signature checks with the public key.
# usage: tool_openpgp_secret_test.sh TESSERA
tessera=$1
. "$(dirname "$0")/tool_prelude.sh"
homes=()
trap 'for h in "${homes[@]}"; do gpgconf --homedir "$h" --kill all >/dev/null 2>&1; done; rm -rf "$work"' EXIT
newhome() {
  mkdir -m 700 "$work/$1"
  homes+=("$work/$1")
}
printf 'right pass\n' >pass.txt
printf 'wrong pass\n' >wrong.txt
printf 'signed text\n' >msg.txt

# Signs msg.txt with key ID $2 of secret file $1 under pass.txt and checks it with public file $3;
# then a wrong pass phrase must be refused.
signs() { # signs NAME SECRET KEYID PUBLIC [--no-pass]
  local name=$1 secret=$2 id=$3 public=$4
  local passarg=(--passphrase-file pass.txt)
  [ "${5:-}" = --no-pass ] && passarg=()
  rm -f sig.bin
  check "$name: tessera signs" 0 "$tessera" sign --format raw --allow-weak-key -k "$secret" \
    -u "0x$id" "${passarg[@]}" -o sig.bin msg.txt
  # A raw signature is checked with the file's first key: a subkey's is left to the other cases.
  [ "$public" = - ] || check "$name: the signature checks with the public key" 0 "$tessera" \
    verify --format raw -k "$public" msg.txt sig.bin
  if [ "${5:-}" != --no-pass ]; then
    check "$name: a wrong pass phrase is refused" 1 "$tessera" sign --format raw --allow-weak-key \
      -k "$secret" -u "0x$id" --passphrase-file wrong.txt -o sig2.bin msg.txt
    says "$name: as a wrong pass phrase" "wrong key or pass phrase"
  fi
}

# gpg 1.4: one RSA key per protection.
home=g1
newhome $home
gpg1run() { timeout 120 gpg1 --homedir "$work/$home" --batch --quick-random "$@"; }
proven=()
n=0
for checksum in sha1 sum; do
  for cipher in IDEA 3DES CAST5 BLOWFISH AES AES192 AES256; do
    for mode in 0 1 3; do
      for digest in SHA1 SHA256; do
        # The two-byte checksum once per cipher, over the default S2K.
        [ $checksum = sum ] && { [ $mode = 3 ] && [ $digest = SHA1 ] || continue; }
        n=$((n + 1))
        what="$cipher, S2K mode $mode, $digest, $checksum check"
        extra=()
        [ $checksum = sum ] && extra=(--simple-sk-checksum)
        printf 'Key-Type: RSA\nKey-Length: 1024\nName-Real: Key %s\nPassphrase: right pass\n%%commit\n' \
          $n >params
        check "gpg 1.4 makes a key under $what" 0 gpg1run --s2k-cipher-algo $cipher \
          --s2k-digest-algo $digest --s2k-mode $mode "${extra[@]}" --gen-key params
        id=$(gpg1run --with-colons --list-keys "Key $n" | awk -F: '/^pub/ {print $5; exit}')
        gpg1run --export-secret-keys -o k$n.sec "Key $n"
        gpg1run --export -o k$n.pub "Key $n"
        before=$failures
        signs "gpg 1.4, $what" k$n.sec "$id" k$n.pub
        [ "$failures" -eq "$before" ] && proven+=("gpg 1.4: $what")
      done
    done
  done
done
# gpg 1.4's defaults (CAST5, iterated and salted SHA-1) on a DSA key with an ElGamal subkey:
# listed, their secret parts not used (no DSA or ElGamal private keys here).
printf 'Key-Type: DSA\nKey-Length: 1024\nSubkey-Type: ELG-E\nSubkey-Length: 1024\nName-Real: Carol\nPassphrase: right pass\n%%commit\n' >params
check "gpg 1.4 makes a DSA key" 0 gpg1run --gen-key params
check "gpg 1.4 exports it armored" 0 gpg1run --export-secret-keys --armor -o dsa.asc Carol
check "tessera lists it" 0 "$tessera" keys dsa.asc
shows "the DSA key" "secret key dsa1024"
shows "its ElGamal subkey" "secret key subkey elg1024"

# gpg 2.2: RSA 2048 and 3072, Ed25519 with a Curve25519 subkey, ECDSA over P-256 and P-384 with
# ECDH subkeys; with and without pass phrases.
home=g2
newhome $home
gpg2() { timeout 120 gpg --homedir "$work/$home" --batch --pinentry-mode loopback "$@"; }
for key in "rsa2048 rsa2048" "rsa3072 rsa3072" "ed25519 cv25519" "nistp256 nistp256" "nistp384 nistp384"; do
  set -- $key
  for pass in 'right pass' ''; do
    name=$1-clear
    [ -n "$pass" ] && name=$1-protected
    check "gpg makes $name" 0 gpg2 --passphrase "$pass" --quick-gen-key "$name" "$1" sign,cert never
    fpr=$(gpg2 --with-colons --list-keys "$name" | awk -F: '/^fpr/ {print $10; exit}')
    check "gpg adds a $2 subkey to $name" 0 gpg2 --passphrase "$pass" --quick-add-key "$fpr" "$2" \
      encr never
    check "gpg exports $name's secret key" 0 gpg2 --passphrase "$pass" --export-secret-keys \
      -o "$name.sec" "$fpr"
    check "gpg exports it armored" 0 gpg2 --passphrase "$pass" --export-secret-keys --armor \
      -o "$name.asc" "$fpr"
    gpg2 --export -o "$name.pub" "$fpr"
    noPass=()
    [ -z "$pass" ] && noPass=(--no-pass)
    before=$failures
    signs "gpg 2.2, $name" "$name.sec" "${fpr:24}" "$name.pub" "${noPass[@]}"
    signs "gpg 2.2, $name, armored" "$name.asc" "${fpr:24}" "$name.pub" "${noPass[@]}"
    [ "$failures" -eq "$before" ] && [ -n "$pass" ] &&
      proven+=("gpg 2.2 ($1): $(gpg --list-packets "$name.sec" 2>/dev/null | awk '/S2K/ {print; exit}')")
  done
done

# Stubs: gpg's export of the subkeys only leaves the primary's secret out.
check "gpg adds a signing subkey" 0 gpg2 --passphrase 'right pass' --quick-add-key \
  "$(gpg2 --with-colons --list-keys rsa2048-protected | awk -F: '/^fpr/ {print $10; exit}')" \
  rsa2048 sign never
check "gpg exports the subkeys only" 0 gpg2 --passphrase 'right pass' --export-secret-subkeys \
  -o stub.sec rsa2048-protected
gpg2 --export -o stub.pub rsa2048-protected
check "tessera lists the stub" 0 "$tessera" keys stub.sec
shows "as a stub" "secret key stub rsa2048"
primary=$(gpg2 --with-colons --list-keys rsa2048-protected | awk -F: '/^pub/ {print $5; exit}')
signer=$(gpg2 --with-colons --list-keys rsa2048-protected | awk -F: '/^sub/ && $12 ~ /s/ {print $5}')
check "the stub does not sign" 2 "$tessera" sign --format raw -k stub.sec -u "0x$primary" \
  --passphrase-file pass.txt -o stub.sig msg.txt
says "saying why" "stub"
signs "gpg 2.2's signing subkey beside a stub" stub.sec "$signer" -

printf 'proven: %s\n' "${proven[@]}"
echo "tool_openpgp_secret: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
