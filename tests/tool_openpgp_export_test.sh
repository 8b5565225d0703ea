#!/usr/bin/env bash
# tests/tool_openpgp_export_test.sh: `tessera keys --export` against gpg 2.2 and gpg 1.4: tessera's
# own Ed25519 key with an X25519 subkey and RSA key with an RSA subkey become version-4 keys that
# gpg imports with good self-signatures; keys gpg exported (public and secret, binary and
# armored) come out as their public packets, which gpg imports as the same keys.
# usage: tool_openpgp_export_test.sh TESSERA
tessera=$1
. "$(dirname "$0")/tool_prelude.sh"
homes=()
trap 'for h in "${homes[@]}"; do gpgconf --homedir "$h" --kill all >/dev/null 2>&1; done; rm -rf "$work"' EXIT
newhome() {
  mkdir -m 700 "$work/$1"
  homes+=("$work/$1")
}
gpg2() { timeout 120 gpg --homedir "$work/$home" --batch --pinentry-mode loopback "$@"; }
gpg1run() { timeout 120 gpg1 --homedir "$work/$home" --batch "$@"; }
printf 'export pass\n' >pass.txt
for k in "ed25519 ed" "x25519 x" "rsa rsa" "rsa rsasub"; do
  set -- $k
  bits=()
  [ "$1" = rsa ] && bits=(--bits 2048)
  check "tessera makes a $1 key" 0 "$tessera" keygen -t "$1" "${bits[@]}" -o "$2" \
    --passphrase-file pass.txt
done

# Fingerprints and capabilities as gpg lists an imported file, and as tessera lists it.
gpgkeys() { gpg2 --with-colons --import-options import-show --dry-run --import "$1" 2>/dev/null |
  awk -F: '/^(pub|sub)/ {caps = $12} /^fpr/ {print $10, caps}'; }
ourkeys() { "$tessera" keys --json "$1" | python3 -c '
import sys, json
for line in sys.stdin:
    k = json.loads(line)
    print(k["fingerprint"], k["signature"])'; }

home=g2
newhome $home
for pair in "ed x Ed" "rsa rsasub Rsa"; do
  set -- $pair
  check "export $1 with subkey $2" 0 "$tessera" keys --export --user-id "$3 <$1@example.org>" \
    --subkey "$2.pub.pem" --created 1700000000 --passphrase-file pass.txt -o "$1.pgp" "$1.pem"
  check "export it again, armored" 0 "$tessera" keys --export --armor --user-id "$3 <$1@example.org>" \
    --subkey "$2.pub.pem" --created 1700000000 --passphrase-file pass.txt -o "$1.asc" "$1.pem"
  check "the same key both times" 0 cmp <(gpg --dearmor <"$1.asc") "$1.pgp"
  check "gpg 2.2 imports $1's key" 0 gpg2 --import "$1.asc"
  check "gpg checks its signatures" 0 gpg2 --check-sigs "$1@example.org"
  shows "a good self-signature" '^sig!3'
  if [ "$(grep -c '^sig!' out.txt)" -eq 2 ] && ! grep -q '^sig[-%?]' out.txt; then pass; else
    fail "gpg's signature check of $1: $(grep '^sig' out.txt)"
  fi
  check "gpg lists it" 0 gpg2 --with-colons --list-keys "$1@example.org"
  if awk -F: '/^(pub|sub)/ && $2 ~ /[iedr]/ {bad = 1} END {exit bad}' out.txt; then pass; else
    fail "gpg holds $1's key invalid: $(grep -E '^(pub|sub)' out.txt)"
  fi
  shows "with the subkey for encryption" '^sub:[^:]*:[^:]*:[^:]*:[^:]*:1700000000:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:e:'
  gpgkeys "$1.pgp" | awk '{print $1}' >gpg.lst
  ourkeys "$1.pgp" >ours.lst
  if [ -s gpg.lst ] && [ "$(awk '{print $1}' ours.lst)" = "$(cat gpg.lst)" ] &&
    ! grep -qv ' verified$' ours.lst; then pass; else
    fail "tessera's listing of its export differs from gpg's"; paste gpg.lst ours.lst
  fi
done
check "gpg encrypts to the exported X25519 subkey" 0 gpg2 --trust-model always -r ed@example.org \
  -o to-ed.gpg --encrypt pass.txt
check "no user ID for an own key" 2 "$tessera" keys --export --passphrase-file pass.txt \
  -o none.pgp ed.pem
check "a wrong pass phrase" 1 "$tessera" keys --export --user-id x --passphrase-file <(echo no) \
  -o none.pgp ed.pem
check "an X25519 key cannot be a primary" 2 "$tessera" keys --export --user-id x \
  --passphrase-file pass.txt -o none.pgp x.pem

# gpg 1.4 has no EdDSA: the RSA key.
home=g1
newhome $home
check "gpg 1.4 imports the RSA key" 0 gpg1run --import rsa.pgp
check "gpg 1.4 checks its signatures" 0 gpg1run --check-sigs rsa@example.org
if [ "$(grep -c '^sig!' out.txt)" -eq 2 ]; then pass; else fail "gpg 1.4: $(grep '^sig' out.txt)"; fi

# The secret form: gpg imports it under the pass phrase, signs with the primary and decrypts with
# the subkey; tessera reads it back.
printf 'a message\n' >msg.txt
home=g5
newhome $home
check "export the Ed25519 key's secret form" 0 "$tessera" keys --export-secret --armor \
  --user-id "Sec <sec@example.org>" --subkey x.pem --created 1700000000 --passphrase-file pass.txt \
  -o sec.asc ed.pem
check "gpg 2.2 imports the secret keys" 0 gpg2 --passphrase 'export pass' --import sec.asc
says "both" "secret keys imported: 1"
check "gpg signs with the primary" 0 gpg2 --passphrase 'export pass' -u sec@example.org \
  --detach-sign -o msg.sig msg.txt
check "and checks it" 0 gpg2 --verify msg.sig msg.txt
check "gpg encrypts to the subkey" 0 gpg2 --trust-model always -r sec@example.org -o msg.gpg \
  --encrypt msg.txt
check "and decrypts with its secret" 0 gpg2 --passphrase 'export pass' -o msg.out --decrypt msg.gpg
same "the message" msg.txt msg.out
check "tessera signs with its own secret export" 0 "$tessera" sign --format raw -k sec.asc \
  -u "0x$(gpg2 --with-colons --list-keys sec@example.org | awk -F: '/^pub/ {print $5}')" \
  --passphrase-file pass.txt -o raw.sig msg.txt
home=g6
newhome $home
check "export the RSA key's secret form" 0 "$tessera" keys --export-secret --user-id \
  "Rsa Sec <rs@example.org>" --subkey rsasub.pem --passphrase-file pass.txt -o rsec.pgp rsa.pem
check "gpg 1.4 imports it" 0 gpg1run --import rsec.pgp
check "gpg 1.4 signs with it" 0 gpg1run --passphrase 'export pass' -u rs@example.org \
  --detach-sign -o r.sig msg.txt
check "and checks it" 0 gpg1run --verify r.sig msg.txt
check "gpg 1.4 encrypts to the subkey" 0 gpg1run --trust-model always -r rs@example.org -o r.gpg \
  --encrypt msg.txt
check "and decrypts" 0 gpg1run --passphrase 'export pass' -o r.out --decrypt r.gpg
same "the message" msg.txt r.out

# gpg's own keys: public and secret exports, binary and armored, come out as the same public keys.
home=g3
newhome $home
check "gpg makes a key" 0 gpg2 --passphrase 'p' --quick-gen-key 'Gee <gee@example.org>' ed25519 \
  sign,cert never
fpr=$(gpg2 --with-colons --list-keys gee@example.org | awk -F: '/^fpr/ {print $10; exit}')
check "gpg adds a subkey" 0 gpg2 --passphrase 'p' --quick-add-key "$fpr" cv25519 encr never
gpg2 --export -o gee.pub "$fpr"
gpg2 --passphrase p --export-secret-keys -o gee.sec "$fpr"
gpg2 --passphrase p --export-secret-keys --armor -o gee.sec.asc "$fpr"
gpgkeys gee.pub >want.lst
for f in gee.pub gee.sec gee.sec.asc; do
  check "tessera exports $f" 0 "$tessera" keys --export --armor -o "$f.out" "$f"
  gpgkeys "$f.out" >got.lst
  same "the same keys from $f" want.lst got.lst
  if grep -q 'PRIVATE\|secret' <(gpg --list-packets "$f.out" 2>/dev/null | grep -i 'secret key packet'); then
    fail "$f: a secret packet was written"
  else pass; fi
done
home=g4
newhome $home
check "gpg imports the public key tessera took from the secret export" 0 gpg2 --import gee.sec.out
check "and checks it" 0 gpg2 --check-sigs gee@example.org
if [ "$(grep -c '^sig!' out.txt)" -eq 2 ]; then pass; else fail "gpg: $(grep '^sig' out.txt)"; fi

echo "tool_openpgp_export: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
