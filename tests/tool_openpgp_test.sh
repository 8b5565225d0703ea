#!/usr/bin/env bash
# tests/tool_openpgp_test.sh: version-4 keys as gpg 2.2 and gpg 1.4 make and export them, and the
# Debian archive keyring: `tessera keys` lists every key and subkey with gpg's fingerprints, key
# IDs, dates and capabilities; RSA keys gpg made are used by fingerprint and key ID.
# usage: tool_openpgp_test.sh TESSERA DATA_DIR
tessera=$1
data=$2
. "$(dirname "$0")/tool_prelude.sh"
homes=()
# Each gpg run has a home of its own; its agent is stopped at the end.
trap 'for h in "${homes[@]}"; do gpgconf --homedir "$h" --kill all >/dev/null 2>&1; done; rm -rf "$work"' EXIT
newhome() {
  mkdir -m 700 "$work/$1"
  homes+=("$work/$1")
}

# One line per key: key ID, fingerprint, creation, expiry (seconds), capabilities, from gpg's
# colon listing of a key file and from tessera's JSON listing.
gpgkeys() { # gpgkeys GPG HOME FILE (gpg 1.4 lists its own keyring, which FILE was exported from)
  if [ "$1" = gpg1 ]; then
    timeout 60 gpg1 --homedir "$2" --batch --with-colons --fixed-list-mode --fingerprint \
      --fingerprint
  else
    timeout 60 gpg --homedir "$2" --batch --with-colons --import-options import-show --dry-run \
      --import "$3"
  fi 2>/dev/null | python3 -c '
import sys
key = None
for line in sys.stdin:
    f = line.rstrip("\n").split(":")
    if f[0] in ("pub", "sub"):
        key = f
    elif f[0] == "fpr" and key is not None:
        caps = "".join(c for c in "SCEA" if c.lower() in key[11])
        print(key[4], f[9], key[5], key[6] or "0", caps)
        key = None'
}
ourkeys() { # ourkeys FILE
  "$tessera" keys --json "$1" | python3 -c '
import sys, json, calendar, time
def secs(t):
    return str(calendar.timegm(time.strptime(t, "%Y-%m-%dT%H:%M:%SZ"))) if t else "0"
for line in sys.stdin:
    k = json.loads(line)
    if k["fingerprint"] is None:
        continue
    caps = "".join(c for c in "SCEA" if c in (k["flags"] or ""))
    print(k["pgp_key_id"], k["fingerprint"], secs(k["created"]), secs(k["expires"]), caps)'
}
compare() { # compare NAME GPG HOME FILE
  gpgkeys "$2" "$3" "$4" >gpg.lst
  ourkeys "$4" >ours.lst
  if [ -s gpg.lst ] && cmp -s gpg.lst ours.lst; then pass; else
    fail "$1: tessera's listing differs from gpg's"; diff gpg.lst ours.lst | head -8
  fi
}

gpg2() { timeout 120 gpg --homedir "$work/$home" --batch --pinentry-mode loopback "$@"; }

# gpg 2.2: RSA 2048 and 3072 with RSA encryption subkeys, ed25519 with a cv25519 subkey.
home=g2
newhome $home
for pair in "rsa2048 rsa2048 Alice" "rsa3072 rsa3072 Bob" "ed25519 cv25519 Dave"; do
  set -- $pair
  check "gpg makes a $1 key" 0 gpg2 --passphrase '' --quick-gen-key "$3 <$3@example.org>" "$1" \
    sign,cert 2y
  fpr=$(gpg2 --with-colons --list-keys "$3@example.org" | awk -F: '/^fpr/ {print $10; exit}')
  check "gpg adds a $2 subkey" 0 gpg2 --passphrase '' --quick-add-key "$fpr" "$2" encr never
  check "gpg exports $3's key" 0 gpg2 --export -o "$3.pgp" "$fpr"
  check "gpg exports $3's key armored" 0 gpg2 --export --armor -o "$3.asc" "$fpr"
  compare "gpg 2.2's $1 key" gpg "$work/$home" "$3.pgp"
  compare "gpg 2.2's $1 key, armored" gpg "$work/$home" "$3.asc"
  check "tessera lists $3's keys" 0 "$tessera" keys "$3.pgp"
  shows "the subkey is named" "subkey $2"
done
check "gpg exports its public keyring" 0 gpg2 --export -o all.pgp
compare "gpg 2.2's exported keyring" gpg "$work/$home" all.pgp
check "Dave's EdDSA key is listed as such" 0 "$tessera" keys Dave.pgp
shows "with gpg's name for the curve" "public key ed25519 "
shows "and the ECDH subkey's" "subkey cv25519 "

# The RSA keys are used by fingerprint, long and short key ID (with and without 0x).
alice=$(awk '{print $2; exit}' <(ourkeys Alice.pgp))
alicesub=$(awk 'NR == 2 {print $1}' <(ourkeys Alice.pgp))
printf 'to Alice\n' >msg.txt
n=0
for name in "$alice" "0x${alice:24}" "${alice:32}" "$alicesub" Alice@example.org; do
  n=$((n + 1))
  check "encrypt to Alice's key as $name" 0 "$tessera" encrypt --format 3 -r "$name" -k Alice.pgp \
    -o msg$n.enc msg.txt
done
# A second encryption subkey, made later: the newest one is the one encrypted to, whatever
# identifier of the key names it (the file names its recipient by the key's identifier).
sleep 1
check "gpg adds a newer encryption subkey" 0 gpg2 --passphrase '' --quick-add-key "$alice" rsa2048 \
  encr never
check "gpg exports Alice's key again" 0 gpg2 --export -o Alice2.pgp "$alice"
newest=$("$tessera" keys --json Alice2.pgp | python3 -c '
import sys, json
print([json.loads(line) for line in sys.stdin][-1]["key_id"])')
n=0
for name in "$alice" Alice@example.org "$alicesub"; do
  n=$((n + 1))
  check "encrypt to $name" 0 "$tessera" encrypt --format 3 -r "$name" -k Alice2.pgp -o newest$n.enc msg.txt
  if xxd -p newest$n.enc | tr -d '\n' | grep -q "$newest"; then pass; else
    fail "encrypting to $name did not use the newest encryption subkey"
  fi
done

# Expired and revoked keys are listed as such and not used.
check "gpg makes a key that expired a year ago" 0 gpg2 --passphrase '' \
  --faked-system-time "$(($(date +%s) - 3 * 365 * 86400))" \
  --quick-gen-key 'Eve <eve@example.org>' rsa2048 default 2y
check "gpg exports it" 0 gpg2 --export -o Eve.pgp eve@example.org
check "tessera lists the expired key" 0 "$tessera" keys Eve.pgp
shows "as expired" "not usable: the key has expired"
check "tessera does not encrypt to it" 2 "$tessera" encrypt -r eve@example.org -k Eve.pgp \
  -o eve.enc msg.txt
says "saying why" "the key has expired"
check "gpg makes Frank's key" 0 gpg2 --passphrase '' --quick-gen-key 'Frank <frank@example.org>' \
  rsa2048 default never
frank=$(gpg2 --with-colons --list-keys frank@example.org | awk -F: '/^fpr/ {print $10; exit}')
sed 's/^:-----BEGIN/-----BEGIN/' "$work/$home/openpgp-revocs.d/$frank.rev" >frank.rev
check "gpg imports Frank's revocation" 0 gpg2 --import frank.rev
check "gpg exports the revoked key" 0 gpg2 --export -o Frank.pgp "$frank"
check "tessera lists the revoked key" 0 "$tessera" keys Frank.pgp
shows "as revoked" "not usable: the key has been revoked"
check "tessera does not encrypt to it" 2 "$tessera" encrypt -r "$frank" -k Frank.pgp -o frank.enc \
  msg.txt
check "a key ID of no key" 2 "$tessera" encrypt -r 0x0123456789ABCDEF -k Alice.pgp -o none.enc msg.txt

# gpg 1.4: RSA 2048 with an RSA subkey and an expiry date, DSA with an ElGamal subkey.
home=g1
newhome $home
gpg1run() { timeout 120 gpg1 --homedir "$work/$home" --batch --quick-random "$@"; }
for type in "RSA RSA" "DSA ELG-E"; do
  set -- $type
  printf 'Key-Type: %s\nKey-Length: %s\nSubkey-Type: %s\nSubkey-Length: 2048\nName-Real: %s\nExpire-Date: 2y\n%%commit\n' \
    "$1" "$([ "$1" = DSA ] && echo 1024 || echo 2048)" "$2" "Carol $1" >params
  check "gpg 1.4 makes a $1 key" 0 gpg1run --gen-key params
done
check "gpg 1.4 exports its keyring" 0 gpg1run --export -o gpg1.pgp
check "gpg 1.4 exports it armored" 0 gpg1run --export --armor -o gpg1.asc
compare "gpg 1.4's keys" gpg1 "$work/$home" gpg1.pgp
compare "gpg 1.4's keys, armored" gpg1 "$work/$home" gpg1.asc
check "gpg 1.4 exports its secret keys" 0 gpg1run --export-secret-keys -o gpg1-secret.pgp
compare "gpg 1.4's secret keys, by their public parts" gpg1 "$work/$home" gpg1-secret.pgp
check "tessera lists the secret keys" 0 "$tessera" keys gpg1-secret.pgp
shows "as secret keys" "secret key rsa2048"
check "tessera lists gpg 1.4's keys" 0 "$tessera" keys gpg1.pgp
shows "the DSA key" "public key dsa1024"
shows "its ElGamal subkey" "subkey elg2048"
shows "as a kind the library does not use" "not usable: DSA keys"

# Debian's archive keyring and a gpg 1.4 keyring of DSA, ElGamal and RSFC 1991 keys.
home=d
newhome $home
for ring in /usr/share/keyrings/debian-archive-keyring.gpg \
  /work/shared/fixtures/keyrings/mixed-gnupg1/mixed-export.pgp; do
  [ -r "$ring" ] || { echo "skipped: $ring is not there"; continue; }
  check "tessera lists $ring" 0 "$tessera" keys "$ring"
  gpgkeys gpg "$work/$home" "$ring" | awk '{print $1, $2}' >gpg.lst
  ourkeys "$ring" | awk '{print $1, $2}' >ours.lst
  if [ -s gpg.lst ] && cmp -s gpg.lst ours.lst; then pass; else
    fail "the version-4 keys of $ring differ from gpg's"; diff gpg.lst ours.lst | head -8
  fi
done

echo "tool_openpgp: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
