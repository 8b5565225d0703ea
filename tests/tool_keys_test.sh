#!/usr/bin/env bash
# Pass phrases and keys through the tool: each failure to read a pass phrase named by its cause,
# three tries at a confirmation, prompts naming the key, keygen's names and short pass phrases,
# sign -u chosen as -r is, several -k files and the default key files, keys the library does not
# take named by their cause, keys --json.
set -uo pipefail
tool=$1
data=${2:?usage: tool_keys_test.sh TOOL TEST-DATA-DIR}
pty=$(cd "$(dirname "$0")" && pwd)/tool_pty.py
source "$(dirname "$0")/tool_prelude.sh"
ring="$data/keyrings/mibench-pgp263i" rnp="$data/keyrings/rnp-pgp263i"
printf 'this is a test\n' >austin.txt
printf 'password\n' >rnp.txt
printf 'key file pass\n' >kp.txt
head -c 3000 /dev/urandom >plain.bin
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem 2>/dev/null
openssl pkcs8 -topk8 -in k.pem -v2 aes-256-cbc -passout file:kp.txt -out kenc.pem
openssl req -x509 -new -key k.pem -subj "/CN=Key Owner" -days 9 -out k.cert 2>/dev/null
"$tool" encrypt -c k.cert -o for-k.enc plain.bin
"$tool" encrypt -p --passphrase-file kp.txt -o phrase.enc plain.bin

# Each way a pass phrase cannot be read says so.
: >empty.txt
check "a missing pass-phrase file" 2 "$tool" decrypt --passphrase-file nowhere.txt -o x phrase.enc
says "a missing pass-phrase file" "cannot read the pass phrase from nowhere.txt: no such file or directory"
check "an empty pass-phrase file" 2 "$tool" decrypt --passphrase-file empty.txt -o x phrase.enc
says "an empty pass-phrase file" "the pass-phrase file empty.txt is empty"
check "a closed descriptor" 2 "$tool" decrypt --passphrase-fd 7 -o x phrase.enc
says "a closed descriptor" "descriptor 7 (--passphrase-fd) is not open"
check "an empty descriptor" 2 sh -c "exec \"$tool\" decrypt --passphrase-fd 7 -o x phrase.enc 7</dev/null"
says "an empty descriptor" "descriptor 7 (--passphrase-fd) gave no pass phrase"
check "no terminal" 2 setsid -w "$tool" decrypt -o x phrase.enc
says "no terminal" "no terminal to ask for the pass phrase on"
check "no terminal for encrypt" 2 setsid -w "$tool" encrypt -p -o x plain.bin
says "no terminal for encrypt" "no terminal to ask for the pass phrase on"
# An encrypted key file with no terminal says so, not "wrong pass phrase or key"; nothing was
# written to standard output, and no count of bytes says otherwise.
check "an encrypted key without a terminal" 2 setsid -w "$tool" decrypt -k kenc.pem for-k.enc
says "an encrypted key without a terminal" "no terminal to ask for the pass phrase on"
never "an encrypted key without a terminal" "wrong key or pass phrase"
never "an encrypted key without a terminal" "already written to standard output"
check "a wrong key pass phrase is still a wrong key" 1 "$tool" decrypt -k kenc.pem --passphrase-file austin.txt -o x for-k.enc

# At the terminal: prompts name the key; a confirmation that differs is asked again, three times.
check "prompt for an encrypted key file" 0 "$pty" "Pass phrase for=key file pass" -- "$tool" decrypt -k kenc.pem -o k.out for-k.enc
shows "prompt for an encrypted key file" "Pass phrase for the private key in kenc.pem"
never "the pass phrase is not echoed" "key file pass"
same "decrypted at the terminal" plain.bin k.out
"$tool" encrypt -k "$rnp/rsav3-p.asc" -r 0x933404C9 --allow-weak-key -o rnp.enc plain.bin
check "prompt for a keyring key" 0 "$pty" "Pass phrase for=password" -- "$tool" decrypt -k "$rnp/rsav3-s.asc" -o rnp.out rnp.enc
shows "prompt names the user ID" "Pass phrase for 'rsav3@ribose.com', PGP key ID 933404C9, key bf0376ed3bb81ecb"
check "sign prompt" 0 "$pty" "Pass phrase for=this is a test" -- "$tool" sign -k "$ring/secring.pgp" -u austin@umich --allow-weak-key -o austin.sig plain.bin
shows "sign prompt names the key" "Pass phrase for 'austin@umich.edu', PGP key ID 1B58F87D"
check "encrypt: a mismatch, then a match" 0 "$pty" "New pass phrase for=one phrase" "Repeat=another" "New pass phrase for=same phrase" "Repeat=same phrase" -- "$tool" encrypt -p -o retried.enc plain.bin
shows "a mismatch is asked again" "do not match; again"
shows "the prompt names the file" "New pass phrase for retried.enc: "
printf 'same phrase\n' >same.txt
check "the second try's pass phrase counts" 0 "$tool" decrypt --passphrase-file same.txt -o retried.out retried.enc
check "three mismatches" 2 "$pty" "pass phrase for=a1" "Repeat=b1" "pass phrase for=a2" "Repeat=b2" "pass phrase for=a3" "Repeat=b3" -- "$tool" encrypt -p -o never.enc plain.bin
shows "three mismatches" "the pass phrases did not match three times"
[ ! -e never.enc ] && pass || fail "three mismatches wrote a file"
check "decrypt prompt names the file" 0 "$pty" "Pass phrase for=same phrase" -- "$tool" decrypt -o retried.again retried.enc
shows "decrypt prompt names the file" "Pass phrase for retried.enc: "

# keygen: a name ending in .pem is the private key's; short pass phrases need a yes or a flag.
printf 'long enough pass\n' >long.txt
check "keygen -o key.pem" 0 "$tool" keygen --bits 2048 -o key.pem --passphrase-file long.txt
[ -e key.pem ] && [ -e key.pub.pem ] && [ ! -e key.pem.pem ] && pass || fail "keygen -o key.pem names: $(ls key*)"
check "keygen -o plain name" 0 "$tool" keygen --bits 2048 -o other --passphrase-file long.txt
[ -e other.pem ] && [ -e other.pub.pem ] && pass || fail "keygen -o other names"
printf 'abc\n' >short.txt
check "keygen with a short pass phrase" 2 "$tool" keygen --bits 2048 -o short --passphrase-file short.txt
says "keygen with a short pass phrase" "a pass phrase of 3 characters is easily guessed"
says "keygen with a short pass phrase" "allow-weak-passphrase"
[ ! -e short.pem ] && pass || fail "a short pass phrase made a key"
check "keygen --allow-weak-passphrase" 0 "$tool" keygen --bits 2048 -o short --allow-weak-passphrase --passphrase-file short.txt
check "keygen with an empty pass phrase" 2 "$tool" keygen --bits 2048 -o empty --allow-weak-passphrase --passphrase-file empty.txt
check "keygen short at a terminal, declined" 2 "$pty" "Pass phrase for=abc" "Repeat=abc" "anyway=n" -- "$tool" keygen --bits 2048 -o declined
[ ! -e declined.pem ] && pass || fail "a declined short pass phrase made a key"
check "keygen short at a terminal, accepted" 0 "$pty" "Pass phrase for=abc" "Repeat=abc" "anyway=y" -- "$tool" keygen --bits 2048 -o accepted
check "the accepted key opens with it" 0 openssl pkey -in accepted.pem -passin file:short.txt -noout

# sign -u: the selection rules of -r.
subset="$data/keyrings/pgp263i-keys-asc/keys-subset.pgp"
check "sign -u ambiguous" 2 "$tool" sign -k "$ring/secring.pgp" -u austin --allow-weak-key --passphrase-file austin.txt -o a.sig plain.bin
says "sign -u ambiguous lists the keys" "names 2 keys"
says "sign -u ambiguous lists the keys" "taustin@eecs.umich.edu"
[ ! -e a.sig ] && pass || fail "an ambiguous -u signed"
for name in edb2c459d0 0x1B58F87D 0x14c9f9581b58f87d austin@UMICH; do
  rm -f by.sig
  check "sign -u $name" 0 "$tool" sign -k "$ring/secring.pgp" -u "$name" --allow-weak-key --passphrase-file austin.txt -o by.sig plain.bin
  check "verify sign -u $name" 0 "$tool" verify -k "$ring/pubring.pgp" plain.bin by.sig
  shows "sign -u $name signed with austin's key" "good signature from 'austin@umich.edu'"
done
check "sign -u the other key" 0 "$tool" sign -k "$ring/secring.pgp" -u 0x1E974D89 --allow-weak-key --passphrase-file austin.txt -o t.sig plain.bin
check "verify it" 0 "$tool" verify -k "$ring/pubring.pgp" plain.bin t.sig
shows "the other key signed" "taustin@eecs.umich.edu"
check "sign -u nobody" 2 "$tool" sign -k "$ring/secring.pgp" -u nobody --passphrase-file austin.txt -o n.sig plain.bin
check "sign -u with an encrypted key file" 2 "$tool" sign -k kenc.pem -u owner --passphrase-file kp.txt -o n.sig plain.bin
says "sign -u with an encrypted key file" "known only with the pass phrase; leave out -u"
check "sign with an encrypted key file" 0 "$tool" sign -k kenc.pem --passphrase-file kp.txt -o kenc.sig plain.bin
check "sign with a public keyring" 2 "$tool" sign -k "$ring/pubring.pgp" -u austin@umich --allow-weak-key -o p.sig plain.bin
says "sign with a public keyring" "holds only the public part"

# Several -k options are searched in order; without -k the default key files are read.
check "encrypt with two keyrings" 0 "$tool" encrypt -k "$ring/pubring.pgp" -k k.cert -r "key owner" -r austin@umich --allow-weak-key -o two.enc plain.bin
check "decrypt: the first key file does not hold it" 0 "$tool" decrypt -k "$ring/secring.pgp" -k k.pem -o two.out two.enc
same "decrypt with the second -k" plain.bin two.out
check "sign from the second file" 0 "$tool" sign -k "$rnp/rsav3-s.asc" -k k.pem -u 0x1B58F87D -k "$ring/secring.pgp" --allow-weak-key --passphrase-file austin.txt -o second.sig plain.bin
check "verify from the second file" 0 "$tool" verify -k k.cert -k "$ring/pubring.pgp" plain.bin second.sig
shows "verify found austin's key" "austin@umich.edu"
mkdir -p config/tessera
cp k.cert config/tessera/public
cp k.pem config/tessera/secret
check "encrypt without -k reads the default public file" 0 env XDG_CONFIG_HOME="$work/config" "$tool" encrypt -r "key owner" -o default.enc plain.bin
check "decrypt without -k reads the default secret file" 0 env XDG_CONFIG_HOME="$work/config" "$tool" decrypt -o default.out default.enc
same "default key files round trip" plain.bin default.out
check "sign without -k" 0 env XDG_CONFIG_HOME="$work/config" "$tool" sign -o default.sig plain.bin
check "verify without -k" 0 env XDG_CONFIG_HOME="$work/config" "$tool" verify plain.bin default.sig
check "HOME/.config when XDG_CONFIG_HOME is unset" 0 env -u XDG_CONFIG_HOME HOME="$work/home" sh -c "mkdir -p \"$work/home/.config\" && cp -r config/tessera \"$work/home/.config/\" && \"$tool\" verify plain.bin default.sig"
check "no default file" 2 env XDG_CONFIG_HOME="$work/nowhere" "$tool" verify plain.bin default.sig
says "no default file" "nowhere/tessera/public does not exist"

# Keys the library does not take, or not for this use, are named by their cause.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -subj /CN=Curve -days 9 -out ec.pem 2>/dev/null
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.param 2>/dev/null
openssl genpkey -paramfile dsa.param -out dsa.pem 2>/dev/null
ssh-keygen -q -t rsa -b 2048 -N '' -f openssh.key
big="$data/largekeys/rsa10240.pem"
# EC certificates are recipients (tests/tool_ec_recipient_test.sh covers them).
check "an EC certificate with -r" 0 "$tool" encrypt -k ec.pem -r curve -o ec-r.enc plain.bin
check "an EC certificate with -c" 0 "$tool" encrypt -c ec.pem -o ec-c.enc plain.bin
for f in ec-r ec-c; do
  check "$f: its EC key" 0 "$tool" decrypt -k ec.key -o $f.dec $f.enc
  same "$f: round trip" plain.bin $f.dec
done
check "a DSA key" 2 "$tool" encrypt -c dsa.pem -o x plain.bin
says "a DSA key" "DSA keys are not supported"
check "a 10240-bit key" 2 "$tool" encrypt -c "$big" -o x plain.bin
says "a 10240-bit key" "the RSA key is too large"
check "keys of a 10240-bit key" 0 "$tool" keys "$big"
shows "keys of a 10240-bit key" "not usable: the RSA key is too large"
# OpenSSH keys are read: an RSA pair from ssh-keygen encrypts and decrypts, and a key that is no
# recipient of a file is named as such.
check "an OpenSSH private key, not a recipient" 1 "$tool" decrypt -k openssh.key -o x for-k.enc
says "an OpenSSH private key, not a recipient" "none of the given keys is a recipient"
check "an OpenSSH public key" 0 "$tool" encrypt -c openssh.key.pub -o ssh.enc plain.bin
check "an OpenSSH private key" 0 "$tool" decrypt -k openssh.key -o ssh.out ssh.enc
same "the OpenSSH pair round-trips" plain.bin ssh.out
# An OpenSSH key of a type the library does not read (DSA) is named as such.
if ssh-keygen -q -t dsa -N '' -f openssh-dsa.key 2>/dev/null; then
  check "an OpenSSH DSA key" 2 "$tool" encrypt -c openssh-dsa.key.pub -o x plain.bin
  says "an OpenSSH DSA key" "OpenSSH keys of this type are not supported"
fi

# keys --json: one object per key with the documented fields.
check "keys --json" 0 "$tool" keys --json "$ring/pubring.pgp" ec.pem k.cert
# gpg 1.4 reads the PGP 2.6 keyring: its key IDs and dates are the oracle.
mkdir -m 700 gpghome
gpg1 --homedir gpghome --no-default-keyring --keyring "$ring/pubring.pgp" --with-colons --list-keys 2>/dev/null | grep '^pub' >gpg.txt
python3 - <<'PY' && pass || fail "keys --json schema"
import json
gpg = {f[9]: (f[4], f[5], int(f[2])) for f in (l.split(":") for l in open("gpg.txt"))}
assert len(gpg) == 2, gpg
rows = [json.loads(line) for line in open("out.txt")]
fields = {"file", "kind", "algorithm", "bits", "key_id", "pgp_key_id", "created", "user_ids", "usable", "problem",
          "fingerprint", "pgp_algorithm", "expires", "flags", "revoked", "subkey_of", "signature",
          "sha1"}
assert all(set(r) == fields for r in rows), rows
austin = next(r for r in rows if "austin@umich.edu" in r["user_ids"])
assert austin["key_id"] == "edb2c459d09ad2a1712d0893aa6ade6d16f6c977" and austin["bits"] == 1024
for r in rows:
    if r["file"].endswith("pubring.pgp") and r["fingerprint"] is None:
        key_id, date, bits = gpg[r["user_ids"][0]]
        assert (r["pgp_key_id"], r["created"][:10], r["bits"]) == (key_id, date, bits), (r, gpg)
assert austin["kind"] == "public key" and austin["usable"] and austin["problem"] is None
curve = next(r for r in rows if r["file"] == "ec.pem")
assert curve["algorithm"] == "EC" and curve["usable"] and curve["problem"] is None
assert curve["bits"] == 256 and curve["key_id"] and curve["user_ids"] == ["Curve"]
owner = next(r for r in rows if r["file"] == "k.cert")
assert owner["kind"] == "certificate" and owner["pgp_key_id"] is None and owner["bits"] == 2048
PY

echo "tool_keys: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
