#!/usr/bin/env bash
# tests/tool_openpgp_sig_test.sh: OpenPGP signatures both ways against gpg 2.2 and gpg 1.4:
# every kind (detached binary, armored and text; cleartext; one-pass signed, binary and armored)
# with RSA and Ed25519 keys over SHA-256 and SHA-512 (gpg 1.4: RSA only); a changed byte in the
# data and in the signature refused by both; SHA-1 signatures of gpg 1.4 verified with a warning;
# revoked and expired keys refused.
# usage: tool_openpgp_sig_test.sh TESSERA PGP_PUBLIC_KEY_HELPER
tessera=$1
helper=$2
. "$(dirname "$0")/tool_prelude.sh"
homes=()
trap 'for h in "${homes[@]}"; do gpgconf --homedir "$h" --kill all >/dev/null 2>&1; done; rm -rf "$work"' EXIT
newhome() {
  mkdir -m 700 "$work/$1"
  homes+=("$work/$1")
}
newhome g2
newhome g1
gpg2() { timeout 120 gpg --homedir "$work/g2" --batch --yes --pinentry-mode loopback "$@"; }
gpg1run() { timeout 120 gpg1 --homedir "$work/g1" --batch --yes "$@"; }

printf 'The first line\n- a line with a dash\nTrailing blanks  \t\nFrom here\n\nlast line' >data.txt

# Keys: gpg's, and tessera's own key files given to gpg as OpenPGP keys created at $created.
created=1700000000
check "gpg makes an ed25519 key" 0 gpg2 --passphrase '' --quick-gen-key 'Gail Ed <ged@example.org>' ed25519 sign never
check "gpg makes an RSA key" 0 gpg2 --passphrase '' --quick-gen-key 'Gail Rsa <grsa@example.org>' rsa2048 sign never
check "gpg exports them" 0 gpg2 --export -o gpg.pgp
check "gpg exports them armored" 0 gpg2 --export --armor -o gpg.asc
openssl genpkey -algorithm ED25519 -out ted.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out trsa.pem 2>/dev/null
"$helper" ted.pem $created 'Tess Ed <ted@example.org>' >ted.pgp
"$helper" trsa.pem $created 'Tess Rsa <trsa@example.org>' >trsa.pgp
check "gpg imports tessera's keys" 0 gpg2 --import ted.pgp trsa.pgp
check "gpg 1.4 imports tessera's RSA key" 0 gpg1run --import trsa.pgp

kinds=(detached detached-armor detached-text cleartext inline inline-armor)
gpgsign() { # gpgsign GPG USER HASH KIND OUT
  local run=$1 user=$2 hash=$3 kind=$4 out=$5
  case $kind in
    detached) $run -u "$user" --digest-algo "$hash" --detach-sign -o "$out" data.txt ;;
    detached-armor) $run -u "$user" --digest-algo "$hash" -a --detach-sign -o "$out" data.txt ;;
    detached-text) $run -u "$user" --digest-algo "$hash" --textmode --detach-sign -o "$out" data.txt ;;
    cleartext) $run -u "$user" --digest-algo "$hash" --clearsign -o "$out" data.txt ;;
    inline) $run -u "$user" --digest-algo "$hash" -z 0 --sign -o "$out" data.txt ;;
    inline-armor) $run -u "$user" --digest-algo "$hash" -z 0 -a --sign -o "$out" data.txt ;;
  esac
}
tsign() { # tsign KEYFILE HASH KIND OUT
  local opts
  case $3 in
    detached) opts=(--detach) ;;
    detached-armor) opts=(--detach -a) ;;
    detached-text) opts=(--detach --text) ;;
    cleartext) opts=(--clear) ;;
    inline) opts=() ;;
    inline-armor) opts=(-a) ;;
  esac
  "$tessera" sign --format pgp "${opts[@]}" --algorithm "$2" --key-created $created -k "$1" \
    -o "$4" --force data.txt
}
tverify() { # tverify KEYS KIND SIGNATURE [DATA]
  case $2 in
    detached*) "$tessera" verify -k "$1" "${4:-data.txt}" "$3" ;;
    *) "$tessera" verify -k "$1" "$3" ;;
  esac
}
gverify() { # gverify GPG KIND SIGNATURE [DATA]
  local run=$1
  case $2 in
    detached*) $run --verify "$3" "${4:-data.txt}" ;;
    *) $run --verify "$3" ;;
  esac
}
# A copy of FILE with one byte changed, at OFFSET from the end.
changed() { # changed FILE OFFSET OUT
  python3 -c '
import sys
b = bytearray(open(sys.argv[1], "rb").read())
b[len(b) - int(sys.argv[2])] ^= 0x01
open(sys.argv[3], "wb").write(b)' "$1" "$2" "$3"
}
printf 'The first line\n- a line with a dash\nTrailing blanks  \t\nFrom here\n\nlast linf' >changed.txt

# gpg 2.2 signs, tessera verifies.
for user in ged grsa; do
  for hash in SHA256 SHA512; do
    for kind in "${kinds[@]}"; do
      name="gpg 2.2 $user $hash $kind"
      check "$name: signed" 0 gpgsign gpg2 "$user@example.org" $hash $kind s.$kind
      keys=gpg.pgp
      [ "$kind" = inline-armor ] && keys=gpg.asc
      check "$name: tessera verifies" 0 tverify $keys $kind s.$kind
      shows "$name: the signer named" "good signature from 'Gail"
      case $kind in
        detached*) check "$name: changed data refused" 1 tverify gpg.pgp $kind s.$kind changed.txt ;;
        cleartext) sed 's/^last line$/last linf/' s.$kind >c.$kind
                   check "$name: changed text refused" 1 tverify gpg.pgp $kind c.$kind ;;
        inline) python3 -c 'import sys; d = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(d.replace(b"last line", b"last linf"))' s.$kind c.$kind
                check "$name: changed data refused" 1 tverify gpg.pgp $kind c.$kind ;;
      esac
      if [ "$kind" = detached ]; then
        changed s.$kind 3 c.$kind
        check "$name: changed signature refused" 1 tverify gpg.pgp $kind c.$kind
      fi
    done
  done
done

# SHA-224 and SHA-384, verified too (RSA: gpg takes no hash under 256 bits for EdDSA).
for hash in SHA224 SHA384; do
  for kind in detached cleartext inline; do
    check "gpg 2.2 RSA $hash $kind: signed" 0 gpgsign gpg2 grsa@example.org $hash $kind h.$kind
    check "gpg 2.2 RSA $hash $kind: tessera verifies" 0 tverify gpg.pgp $kind h.$kind
  done
done

# Two signers at once: two signatures in a detached file, nested one-pass packets, a cleartext
# with two signatures.
check "gpg signs detached as two" 0 gpg2 -u ged@example.org -u grsa@example.org --detach-sign -o two.sig data.txt
check "gpg signs inline as two" 0 gpg2 -u ged@example.org -u grsa@example.org -z 0 --sign -o two.gpg data.txt
check "gpg clearsigns as two" 0 gpg2 -u ged@example.org -u grsa@example.org --clearsign -o two.asc data.txt
for f in two.sig two.gpg two.asc; do
  if [ $f = two.sig ]; then check "$f: both verified" 0 "$tessera" verify -k gpg.pgp data.txt $f
  else check "$f: both verified" 0 "$tessera" verify -k gpg.pgp $f; fi
  shows "$f: the Ed25519 signer" "good signature from 'Gail Ed"
  shows "$f: the RSA signer" "good signature from 'Gail Rsa"
done

# tessera signs, gpg 2.2 (and gpg 1.4 for RSA) verifies, and tessera itself.
for key in ted trsa; do
  for hash in sha256 sha512; do
    for kind in "${kinds[@]}"; do
      name="tessera $key $hash $kind"
      check "$name: signed" 0 tsign $key.pem $hash $kind t.$kind
      check "$name: gpg 2.2 verifies" 0 gverify gpg2 $kind t.$kind
      says "$name: gpg names the signer" 'Good signature from "Tess'
      check "$name: tessera verifies" 0 tverify $key.pgp $kind t.$kind
      if [ $key = trsa ]; then
        check "$name: gpg 1.4 verifies" 0 gverify gpg1run $kind t.$kind
      fi
      case $kind in
        detached*)
          check "$name: gpg refuses changed data" 1 gverify gpg2 $kind t.$kind changed.txt
          check "$name: tessera refuses changed data" 1 tverify $key.pgp $kind t.$kind changed.txt ;;
        cleartext)
          sed 's/^last line$/last linf/' t.$kind >c.$kind
          check "$name: gpg refuses changed text" 1 gverify gpg2 $kind c.$kind
          check "$name: tessera refuses changed text" 1 tverify $key.pgp $kind c.$kind ;;
      esac
      if [ "$kind" = detached ]; then
        changed t.$kind 3 c.$kind
        check "$name: gpg refuses a changed signature" 1 gverify gpg2 $kind c.$kind
        check "$name: tessera refuses a changed signature" 1 tverify $key.pgp $kind c.$kind
      fi
    done
  done
done

# gpg's own secret keys, exported and read by tessera: tessera signs, gpg checks with its key.
check "gpg exports its secret keys" 0 gpg2 --passphrase '' --export-secret-keys -o gpg-secret.pgp
for user in ged grsa; do
  for kind in "${kinds[@]}"; do
    name="tessera with gpg's $user secret key, $kind"
    case $kind in
      detached) opts=(--detach) ;; detached-armor) opts=(--detach -a) ;;
      detached-text) opts=(--detach --text) ;; cleartext) opts=(--clear) ;;
      inline) opts=() ;; inline-armor) opts=(-a) ;;
    esac
    check "$name: signed" 0 "$tessera" sign --format pgp "${opts[@]}" -k gpg-secret.pgp \
      -u "$user@example.org" -o k.$kind --force data.txt
    check "$name: gpg verifies" 0 gverify gpg2 $kind k.$kind
    says "$name: gpg names its key" 'Good signature from "Gail'
  done
done

# gpg 1.4: an RSA key; its signatures over SHA-256, SHA-512 and SHA-1 (with a warning).
printf 'Key-Type: RSA\nKey-Length: 2048\nKey-Usage: sign\nName-Real: Old Rsa\nName-Email: old@example.org\n%%commit\n' >params
check "gpg 1.4 makes an RSA key" 0 gpg1run --gen-key params
check "gpg 1.4 exports it" 0 gpg1run --export -o gpg1.pgp
check "gpg 1.4 exports its secret key" 0 gpg1run --export-secret-keys -o gpg1-secret.pgp
check "tessera signs with gpg 1.4's secret key" 0 "$tessera" sign --format pgp --clear \
  -k gpg1-secret.pgp -o k1.asc --force data.txt
check "gpg 1.4 verifies it" 0 gverify gpg1run cleartext k1.asc
for hash in SHA256 SHA512 SHA1; do
  for kind in "${kinds[@]}"; do
    name="gpg 1.4 $hash $kind"
    check "$name: signed" 0 gpgsign gpg1run old@example.org $hash $kind s1.$kind
    check "$name: tessera verifies" 0 tverify gpg1.pgp $kind s1.$kind
    shows "$name: the signer named" "good signature from 'Old Rsa"
    if [ $hash = SHA1 ]; then says "$name: SHA-1 warned of" "warning: the signature is over sha1"; fi
  done
  check "gpg 1.4 $hash: changed data refused" 1 tverify gpg1.pgp detached s1.detached changed.txt
  changed s1.detached 3 c1.detached
  check "gpg 1.4 $hash: changed signature refused" 1 tverify gpg1.pgp detached c1.detached
done

# Keys the key reader refuses: revoked, expired; a key that is not the signer's.
check "gpg signs with the key it then revokes" 0 gpgsign gpg2 grsa@example.org SHA256 detached rev.sig
fpr=$(gpg2 --with-colons -k grsa@example.org | awk -F: '/^fpr/ {print $10; exit}')
# The stored certificate's revocation line is commented out; gpg imports it once uncommented.
sed 's/^:-----BEGIN/-----BEGIN/' "$work/g2/openpgp-revocs.d/$fpr.rev" >rev.asc
check "gpg takes the revocation" 0 gpg2 --import rev.asc
check "gpg exports the revoked key" 0 gpg2 --export -o revoked.pgp grsa@example.org
check "a revoked key's signature is refused" 1 tverify revoked.pgp detached rev.sig
shows "the revocation named" "revoked"
check "gpg makes a key that has expired" 0 gpg2 --faked-system-time 20200101T000000 \
  --passphrase '' --quick-gen-key 'Ex Pired <ex@example.org>' ed25519 sign 1d
check "it signed before it expired" 0 gpg2 --faked-system-time 20200101T010000 -u ex@example.org \
  --detach-sign -o exp.sig data.txt
check "gpg exports the expired key" 0 gpg2 --export -o expired.pgp ex@example.org
check "an expired key's signature is refused" 1 tverify expired.pgp detached exp.sig
shows "the expiry named" "expired"
check "no key of the signer: not a verdict" 2 tverify ted.pgp detached s.detached
# gpg compresses signed messages by default (ZIP; gpg 1.4 in an old-format packet without a
# length): read within the messages' caps, changed data still refused.
for gpg in gpg2 gpg1run; do
  user=ged; keys=gpg.pgp
  [ $gpg = gpg1run ] && user=old keys=gpg1.pgp
  for z in default zlib zip none; do
    opts=()
    [ $z != default ] && opts=(--compress-algo $z)
    name="$gpg --sign, compression $z"
    check "$name: signed" 0 $gpg -u $user@example.org "${opts[@]}" --sign -o z.gpg data.txt
    check "$name: tessera verifies" 0 "$tessera" verify -k $keys -o z.out z.gpg
    cmp -s z.out data.txt && pass || fail "$name: the data as signed"
    check "$name: armored, signed" 0 $gpg -u $user@example.org "${opts[@]}" -a --sign -o z.asc data.txt
    check "$name: armored, tessera verifies" 0 "$tessera" verify -k $keys z.asc
  done
done
check "gpg signs compressed" 0 gpg2 -u ged@example.org --sign -o z.gpg data.txt
python3 - <<'EOF2'
import zlib
# Its data changed inside the compressed packet, compressed again: the signature no longer holds.
d = open("z.gpg", "rb").read()
assert d[0] == 0xA3, d[0]
bits = -15 if d[1] == 1 else 15
plain = zlib.decompressobj(bits).decompress(d[2:]).replace(b"last line", b"last linf")
c = zlib.compressobj(6, zlib.DEFLATED, bits)
open("zc.gpg", "wb").write(d[:2] + c.compress(plain) + c.flush())
EOF2
check "changed data in a compressed message refused" 1 "$tessera" verify -k gpg.pgp zc.gpg
# A compression bomb: a one-pass packet and 256 MiB of zeros as literal data, compressed twice.
python3 - <<'EOF2'
import zlib
def packet(tag, body):
    n = len(body)
    head = bytes([0xC0 | tag]) + (bytes([n]) if n < 192 else bytes([((n - 192) >> 8) + 192, (n - 192) & 255]) if n < 8384 else b"\xff" + n.to_bytes(4, "big"))
    return head + body
def deflated(algo, data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15 if algo == 1 else 15)
    return packet(8, bytes([algo]) + c.compress(data) + c.flush())
inner = packet(4, bytes([3, 0, 8, 1]) + bytes(8) + b"\x01")
inner += packet(11, b"b\x00\x00\x00\x00\x00" + bytes(256 << 20))
open("bomb.gpg", "wb").write(deflated(2, deflated(2, inner)))
EOF2
check "a compression bomb is refused" 2 "$tessera" verify -k gpg.pgp -o bomb.out bomb.gpg
says "as a bomb" "inflate past its limit"
[ -s bomb.out ] && fail "the bomb left its output" || pass

echo "tool_openpgp_sig: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
