#!/usr/bin/env bash
# The tool's safe defaults: existing output files and terminals refused unless --force, warnings
# for weak ciphers, weak signature hashes and small signing keys refused unless allowed, the
# rows that are not offered, sign - and verify - on standard input, info and verify --json.
set -uo pipefail
tool=$1
data=${2:?usage: tool_safety_test.sh TOOL TEST-DATA-DIR}
pty=$(cd "$(dirname "$0")" && pwd)/tool_pty.py
source "$(dirname "$0")/tool_prelude.sh"
silent() { if [ ! -s err.txt ]; then pass; else fail "$1: $(head -3 err.txt)"; fi; }

head -c 5000 /dev/urandom >plain.bin
printf 'correct horse battery staple\n' >pass.txt
printf 'key file pass\n' >kp.txt
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k2048.pem 2>/dev/null
openssl pkey -in k2048.pem -pubout -out k2048.pub 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out k1024.pem 2>/dev/null
openssl pkey -in k1024.pem -pubout -out k1024.pub 2>/dev/null

# An existing output file is refused, unchanged, unless --force.
printf 'precious\n' >precious.txt && cp precious.txt precious.orig
check "encrypt onto an existing file" 2 "$tool" encrypt -p --passphrase-file pass.txt -o precious.txt plain.bin
says "encrypt onto an existing file" "precious.txt exists; --force replaces it"
same "the existing file is unchanged" precious.orig precious.txt
check "encrypt --force" 0 "$tool" encrypt -p --passphrase-file pass.txt --force -o precious.txt plain.bin
check "decrypt onto an existing file" 2 "$tool" decrypt --passphrase-file pass.txt -o precious.orig precious.txt
says "decrypt onto an existing file" "precious.orig exists"
check "decrypt --force" 0 "$tool" decrypt --passphrase-file pass.txt --force -o precious.orig precious.txt
same "decrypt --force wrote it" plain.bin precious.orig
check "sign" 0 "$tool" sign -k k2048.pem plain.bin
check "sign onto the existing signature" 2 "$tool" sign -k k2048.pem plain.bin
says "sign onto the existing signature" "plain.bin.sig exists"
check "sign -o an existing file" 2 "$tool" sign -k k2048.pem -o precious.orig plain.bin
check "sign --force" 0 "$tool" sign -k k2048.pem --force plain.bin
check "verify" 0 "$tool" verify -k k2048.pub plain.bin

# Binary output to a terminal is refused unless --force; a redirect is fine.
check "encrypt to a terminal" 2 "$pty" -- "$tool" encrypt -p --passphrase-file pass.txt plain.bin
grep -q "refusing to write binary data to a terminal; use -o or a redirect" out.txt && pass || fail "terminal refusal: $(head -3 out.txt)"
check "encrypt to a terminal with --force" 0 "$pty" -- "$tool" encrypt --force -p --passphrase-file pass.txt plain.bin
check "sign - to a terminal" 2 "$pty" -- sh -c "exec \"$tool\" sign -k k2048.pem - <plain.bin"
grep -q "refusing to write binary data" out.txt && pass || fail "sign - terminal refusal"
check "encrypt to a redirect" 0 sh -c "\"$tool\" encrypt -p --passphrase-file pass.txt plain.bin >redirected.enc"

# sign - and verify - read standard input.
check "sign - to standard output" 0 sh -c "\"$tool\" sign -k k2048.pem - <plain.bin >stdin.sig"
check "verify - with the signature named" 0 sh -c "\"$tool\" verify -k k2048.pub - stdin.sig <plain.bin"
grep -q "standard input: good signature" out.txt && pass || fail "verify - names standard input"
check "the stdin signature is the file's" 0 "$tool" verify -k k2048.pub plain.bin stdin.sig
check "verify - of other data" 1 sh -c "printf x | \"$tool\" verify -k k2048.pub - stdin.sig"
check "verify - needs the signature named" 2 sh -c "\"$tool\" verify -k k2048.pub - <plain.bin"

# A signature file is read up to a cap: an endless one is refused, not held in memory.
check "verify an endless signature" 2 "$tool" verify -k k2048.pub plain.bin /dev/zero
says "verify an endless signature" "/dev/zero: file too large"

# Weak ciphers are taken with a warning naming the weakness; the default has none.
for row in "ecb:aes-ecb:ECB encrypts equal blocks" "des:des-cbc:DES has a 56-bit key" "3des:3des:two-key triple DES" "rc4:rc4:RC4's key stream is biased"; do
  IFS=: read -r name cipher text <<<"$row"
  check "encrypt --cipher $cipher" 0 "$tool" encrypt --cipher "$cipher" -p --passphrase-file pass.txt -o "weak.$name" plain.bin
  says "encrypt --cipher $cipher warns" "warning: $text"
  [ "$(wc -l <err.txt)" -eq 1 ] && pass || fail "$cipher: more than one line of warning"
done
check "encrypt with the default cipher" 0 "$tool" encrypt -p --passphrase-file pass.txt -o default.enc plain.bin
silent "no warning for the default cipher"

# Signatures over MD2, MD4, MD5 are refused unless --allow-weak-hash, then warned of.
for a in md2 md4 md5; do
  check "sign -a $a" 2 "$tool" sign -k k2048.pem -a "$a" -o "$a.sig" plain.bin
  says "sign -a $a" "$a is broken for signatures"
  [ ! -e "$a.sig" ] && pass || fail "sign -a $a wrote a signature"
  check "sign -a $a --allow-weak-hash" 0 "$tool" sign -k k2048.pem -a "$a" --allow-weak-hash -o "$a.sig" plain.bin
  says "sign -a $a --allow-weak-hash warns" "warning: $a is broken"
  check "verify a $a signature" 0 "$tool" verify -k k2048.pub plain.bin "$a.sig"
  says "verify a $a signature warns" "the signature is over $a"
done

# Signing keys under 2048 bits are refused unless --allow-weak-key; their signatures verify
# with a warning.
check "sign with a 1024-bit key" 2 "$tool" sign -k k1024.pem -o small.sig plain.bin
says "sign with a 1024-bit key" "the key has 1024 bits"
says "sign with a 1024-bit key" "at least 2048"
openssl pkcs8 -topk8 -in k1024.pem -v2 aes-256-cbc -passout file:kp.txt -out k1024enc.pem
check "sign with an encrypted 1024-bit key" 2 "$tool" sign -k k1024enc.pem --passphrase-file kp.txt -o small.sig plain.bin
says "sign with an encrypted 1024-bit key" "the key has 1024 bits"
check "sign with a 1024-bit key allowed" 0 "$tool" sign -k k1024.pem --allow-weak-key -o small.sig plain.bin
check "verify with a 1024-bit key" 0 "$tool" verify -k k1024.pub plain.bin small.sig
says "verify with a 1024-bit key warns" "the signer's key has only 1024 bits"
check "verify with a 2048-bit key" 0 "$tool" verify -k k2048.pub plain.bin plain.bin.sig
silent "no warning for a 2048-bit key"

# The size rules are RSA's: an Ed25519 key (255 bits) signs and verifies without a word.
check "keygen ed25519" 0 "$tool" keygen --type ed25519 -o ed --passphrase-file pass.txt
check "sign with an Ed25519 key" 0 "$tool" sign -k ed.pem --passphrase-file pass.txt -o ed.sig plain.bin
silent "sign with an Ed25519 key"
check "verify with an Ed25519 key" 0 "$tool" verify -k ed.pub.pem plain.bin ed.sig
silent "verify with an Ed25519 key"
# A key in clear that wraps nothing (Ed25519) is found by its identifier among other keys.
openssl genpkey -algorithm ed25519 -out edplain.pem
openssl pkey -in edplain.pem -pubout -out edplain.pub
cat k2048.pem edplain.pem >two.pem
edid=$("$tool" keys edplain.pub | sed -n 's/^  Ed25519  *[0-9]*  \([0-9a-f]*\).*/\1/p')
check "sign -u an Ed25519 key among others" 0 "$tool" sign -k two.pem -u "${edid:0:12}" -o two.sig plain.bin
check "the Ed25519 key signed" 0 "$tool" verify -k edplain.pub plain.bin two.sig
check "sign -u the RSA key among them" 0 "$tool" sign -k two.pem -u "$("$tool" keys k2048.pub | sed -n 's/^  RSA  *[0-9]*  \([0-9a-f]\{12\}\).*/\1/p')" -o two-rsa.sig plain.bin
check "the RSA key signed" 0 "$tool" verify -k k2048.pub plain.bin two-rsa.sig

# info: DSA is listed as not offered, never as a failure; --json gives every row.
check "info" 0 "$tool" info
grep -q "^DSA .* not offered$" out.txt && pass || fail "DSA not shown as not offered"
grep -q "failed (disabled)" out.txt && fail "a row shows as failed" || pass
check "info --json" 0 "$tool" info --json
rows=$("$tool" info | tail -n +2 | wc -l)
python3 - "$rows" <<'PY' && pass || fail "info --json schema"
import json, sys
rows = [json.loads(line) for line in open("out.txt")]
assert len(rows) == int(sys.argv[1]), (len(rows), sys.argv[1])
for r in rows:
    assert set(r) == {"algorithm", "mode", "block_size", "key_sizes", "iv_sizes", "self_test"}, r
    assert len(r["key_sizes"]) == 3 and len(r["iv_sizes"]) == 3
assert {r["self_test"] for r in rows} <= {"passed", "not offered", "failed (disabled)"}
assert any(r["algorithm"] == "DSA" and r["self_test"] == "not offered" for r in rows)
assert any(r["algorithm"] == "AES" and r["mode"] == "CBC" and r["block_size"] == 16 for r in rows)
PY

# verify --json: one object with the documented fields, good and bad.
openssl req -x509 -new -key k2048.pem -subj "/CN=Signer Example" -days 9 -out signer.pem 2>/dev/null
check "verify --json" 0 "$tool" verify --json -k signer.pem plain.bin plain.bin.sig
cp out.txt good.json
printf x >>plain.bin
check "verify --json of a changed file" 1 "$tool" verify --json -k signer.pem plain.bin plain.bin.sig
python3 - "$("$tool" keys signer.pem | sed -n 's/^  RSA  *[0-9]*  \([0-9a-f]*\).*/\1/p')" <<'PY' && pass || fail "verify --json schema"
import json, sys
good, bad = json.load(open("good.json")), json.load(open("out.txt"))
fields = {"file", "signature", "result", "algorithm", "key_id", "user_ids", "bits"}
assert set(good) == fields and set(bad) == fields, (good, bad)
assert good["result"] == "good" and bad["result"] == "bad"
assert good["file"] == "plain.bin" and good["signature"] == "plain.bin.sig"
assert good["algorithm"] == "sha256" and good["bits"] == 2048
assert good["key_id"] == sys.argv[1], (good["key_id"], sys.argv[1])
assert good["user_ids"] == ["Signer Example"], good
PY

echo "tool_safety: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
