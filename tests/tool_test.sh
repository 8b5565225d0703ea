#!/usr/bin/env bash
# The tessera tool end to end: every command, its exit codes, and no secret in its messages.
set -uo pipefail
tool=$1
data=${2:?usage: tool_test.sh TOOL TEST-DATA-DIR}
source "$(dirname "$0")/tool_prelude.sh"

head -c 300007 /dev/urandom >plain.bin
printf 'correct horse battery staple\n' >pass.txt
printf 'wrong horse\n' >wrong.txt

check "demo" 0 "$tool" demo
check "help" 0 "$tool" --help
check "unknown command" 2 "$tool" frobnicate
for c in info hash encrypt decrypt sign verify keys keygen bench demo; do
  check "$c --help" 0 "$tool" "$c" --help
done

check "info" 0 "$tool" info
for row in SHA-224 SHA-256 SHA-384 SHA-512 HMAC-SHA-256 HMAC-SHA-512 HMAC-MD5; do
  grep -q "^$row .* passed$" out.txt && pass || fail "info lists no passing $row row"
done

# hash: the sha1sum format, --check, a changed file fails the check
check "hash" 0 "$tool" hash -a sha1 plain.bin
cp out.txt sums
[ "$(cut -d' ' -f1 sums)" = "$(sha1sum plain.bin | cut -d' ' -f1)" ] && pass || fail "sha1 digest differs from sha1sum"
check "hash md5 of stdin" 0 sh -c "\"$tool\" hash -a md5 <plain.bin >md5.txt"
[ "$(cut -d' ' -f1 md5.txt)" = "$(md5sum <plain.bin | cut -d' ' -f1)" ] && pass || fail "md5 of stdin"
check "hash --check" 0 "$tool" hash --check sums
cp plain.bin changed.bin && printf x >>changed.bin && sed 's/plain.bin/changed.bin/' sums >sums2
check "hash --check fails" 1 "$tool" hash --check sums2
check "hash unknown algorithm" 2 "$tool" hash -a sha3 plain.bin
# SHA-2: each digest as coreutils prints it; their lists check without -a, and with it
for n in 224 256 384 512; do
  check "hash sha$n" 0 "$tool" hash -a "sha$n" plain.bin changed.bin
  [ "$(cat out.txt)" = "$(sha${n}sum plain.bin changed.bin)" ] && pass || fail "sha$n digest differs from sha${n}sum"
  sha${n}sum plain.bin >"SHA${n}SUMS"
  check "hash --check sha${n}sum list" 0 "$tool" hash --check "SHA${n}SUMS"
  check "hash -a sha$n --check" 0 "$tool" hash -a "sha$n" --check "SHA${n}SUMS"
done
sha256sum changed.bin | sed 's/changed.bin/plain.bin/' >SHA256BAD
check "hash --check sha256 mismatch" 1 "$tool" hash --check SHA256BAD
check "hash -a sha1 --check of a sha256 list" 1 "$tool" hash -a sha1 --check SHA256SUMS

# pass-phrase encryption in several ciphers; a wrong pass phrase leaves no output behind
for cipher in 3des-cbc des-cfb idea-ofb blowfish-pcbc blowfish-cbc rc4 rc5-ecb safer-cbc rc2-cfb aes-cbc aes128-ecb aes192-cfb aes256-pcbc aes-ofb; do
  check "encrypt $cipher" 0 "$tool" encrypt --cipher "$cipher" -p --passphrase-file pass.txt -o "enc.$cipher" plain.bin
  check "decrypt $cipher" 0 "$tool" decrypt --passphrase-file pass.txt -o "dec.$cipher" "enc.$cipher"
  same "round trip $cipher" plain.bin "dec.$cipher"
done
check "wrong pass phrase" 1 "$tool" decrypt --passphrase-file wrong.txt -o never.bin enc.3des-cbc
[ ! -e never.bin ] && [ -z "$(ls | grep 'never.bin.tmp')" ] && pass || fail "output left after a wrong pass phrase"
check "pass phrase by descriptor" 0 sh -c "\"$tool\" decrypt --passphrase-fd 3 -o fd.bin enc.3des-cbc 3<pass.txt"
same "descriptor round trip" plain.bin fd.bin
check "stdin to stdout" 0 sh -c "\"$tool\" encrypt -p --passphrase-file pass.txt <plain.bin | \"$tool\" decrypt --passphrase-file pass.txt >pipe.bin"
same "pipe round trip" plain.bin pipe.bin
# A pipe as output is written in place, never replaced by a renamed file.
mkfifo out.fifo
cat out.fifo >from-fifo.bin &
reader=$!
check "output to a pipe" 0 "$tool" decrypt --passphrase-file pass.txt -o out.fifo enc.3des-cbc
# A tool that failed before opening the pipe leaves the reader waiting for a writer: one that
# opens and closes the pipe at once lets it end (bounded, in case it ended meanwhile).
if kill -0 "$reader" 2>/dev/null; then timeout 5 sh -c ': >out.fifo' 2>/dev/null; fi
wait "$reader"
same "pipe output" plain.bin from-fifo.bin
[ -p out.fifo ] && pass || fail "the pipe was replaced"
head -c 100 enc.3des-cbc >truncated.bin
check "truncated input" 1 "$tool" decrypt --passphrase-file pass.txt -o t.bin truncated.bin
nothing_left() { # nothing_left NAME PATH: neither PATH nor a temporary file beside it
  if [ ! -e "$2" ] && ! ls "$(dirname "$2")"/.tessera-* >/dev/null 2>&1; then pass; else fail "$1: $2 left behind"; fi
}
says() { # says NAME TEXT: the last command's standard error contains TEXT
  if grep -q -- "$2" err.txt; then pass; else fail "$1: no '$2' in:"; sed 's/^/  | /' err.txt | head -3; fi
}
nothing_left "truncated input" t.bin
says "truncated input" "truncated"
check "no key source" 2 "$tool" encrypt plain.bin
check "unknown cipher" 2 "$tool" encrypt --cipher frobnicate-cbc -p --passphrase-file pass.txt plain.bin

# Files of the first format still decrypt when asked to, with a warning.
v1="$data/tool/v1" keys="$data/keysets"
printf 'alice pass phrase\n' >alice.txt
for f in "$v1"/*.enc; do
  name=$(basename "$f" .enc)
  case $name in *empty*) ref="$v1/empty.txt" ;; *) ref="$v1/plain.txt" ;; esac
  case $name in alice*) opts=(-k "$keys/secring.pgp" --passphrase-file alice.txt) ;; *) opts=(--passphrase-file "$v1/pass.txt") ;; esac
  check "first format $name" 0 "$tool" decrypt --allow-unauthenticated "${opts[@]}" -o "v1.$name" "$f"
  same "first format $name" "$ref" "v1.$name"
  says "first format $name warns" "no integrity protection"
done

# A changed file is refused with nothing left behind, whatever was changed.
ring="$data/keyrings/mibench-pgp263i"
printf 'this is a test\n' >austin.txt
head -c 200000 /dev/urandom >chunks.bin # four chunks of 64 KiB, the last short
check "encrypt for a 1024-bit key" 0 "$tool" encrypt -r austin@umich -k "$ring/pubring.pgp" -o chunks.enc chunks.bin
size=$(stat -c %s chunks.enc)
flip() { # flip IN OUT OFFSET
  cp "$1" "$2"
  printf "\\x$(printf %02x $(( ($(od -An -tu1 -j "$3" -N1 "$1") ^ 1) )))" | dd of="$2" bs=1 seek="$3" conv=notrunc 2>/dev/null
}
for at in 0 7 12 20 $((size / 2)) $((size - 1)); do
  flip chunks.enc flipped.enc "$at"
  check "flipped byte $at" 1 "$tool" decrypt -k "$ring/secring.pgp" --passphrase-file austin.txt -o flipped.out flipped.enc
  nothing_left "flipped byte $at" flipped.out
done
head -c $((size - 40000)) chunks.enc >cut.enc
check "cut short" 1 "$tool" decrypt -k "$ring/secring.pgp" --passphrase-file austin.txt -o cut.out cut.enc
nothing_left "cut short" cut.out
# To standard output only checked chunks go: a change in the third chunk releases two.
last=$(( (200000 % 65536 / 16 + 1) * 16 + 32 )) # AES pads the last chunk to 16 bytes
header=$((size - 3 * (65536 + 32) - last))
flip chunks.enc third.enc $((header + 2 * (65536 + 32) + 100))
check "changed third chunk to stdout" 1 "$tool" decrypt -k "$ring/secring.pgp" --passphrase-file austin.txt third.enc
head -c 131072 chunks.bin >two-chunks.bin
same "only checked chunks released" two-chunks.bin out.txt
says "bytes already written named" "131072 bytes"
says "the chunk named" "chunk 2"

# Interrupted by a signal, decrypt and encrypt leave nothing behind.
for sig in INT TERM HUP; do
  for command in decrypt encrypt; do
    rm -f slow.fifo && mkfifo slow.fifo
    if [ $command = decrypt ]; then src=chunks.enc; opts=(-k "$ring/secring.pgp" --passphrase-file austin.txt); else src=chunks.bin; opts=(-r austin@umich -k "$ring/pubring.pgp"); fi
    # python3 restores the default SIGINT disposition that a background job of a script lacks.
    python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
      "$tool" $command "${opts[@]}" -o "sig.$command" slow.fifo 2>/dev/null &
    pid=$!
    { head -c 150000 "$src"; sleep 3; } >slow.fifo &
    feeder=$!
    # Until the output is open: an unnamed temporary file, or a named one where that is refused.
    for _ in $(seq 50); do ls -l /proc/$pid/fd 2>/dev/null | grep -q -e '(deleted)' -e '/\.tessera-' && break; sleep 0.1; done
    sleep 0.3
    kill -s "$sig" "$pid"
    { wait "$pid"; } 2>/dev/null
    rc=$?
    kill "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null
    if [ "$rc" -gt 128 ]; then pass; else fail "SIG$sig during $command: exit $rc"; fi
    nothing_left "SIG$sig during $command" "sig.$command"
  done
done

# Every command checks its standard output.
for c in "info" "hash plain.bin" "keys $keys/pubring.pgp" "decrypt --passphrase-file pass.txt enc.3des-cbc" "--help" \
  "encrypt -r austin@umich -k $ring/pubring.pgp plain.bin"; do
  check "$c to a full disk" 2 sh -c "\"$tool\" $c >/dev/full"
  says "$c to a full disk" "o space left on device"
done
check "decrypt with a keyring of other keys" 1 "$tool" decrypt -k "$keys/secring.pgp" --passphrase-file austin.txt chunks.enc
says "the key looked for is named" "holds no private key edb2c459d09ad2a1712d0893aa6ade6d16f6c977"
check "decrypt -o a full disk" 2 "$tool" decrypt --passphrase-file pass.txt -o /dev/full enc.3des-cbc
says "decrypt -o a full disk" "no space left on device"
# A file is written by the workers at their chunks' offsets: a write that fails there (past the
# file size limit, 128 KiB) is reported with its cause, and the file is removed.
check "decrypt -o past the file size limit" 2 bash -c "trap '' XFSZ; ulimit -f 128; exec \"$tool\" decrypt --passphrase-file pass.txt -o limited.bin enc.aes-cbc"
says "decrypt -o past the file size limit" "limited.bin: write error: file too large; limited.bin was not written"
nothing_left "decrypt -o past the file size limit" limited.bin

# A stream of more than 2 GiB through pipes, in flat memory (AES, the default, is fast).
big=$((2 * 1024 * 1024 * 1024 + 3 * 65536 + 123))
head -c "$big" /dev/zero |
  /usr/bin/time -f %M -o enc.rss "$tool" encrypt -r austin@umich -k "$ring/pubring.pgp" |
  /usr/bin/time -f %M -o dec.rss "$tool" decrypt -k "$ring/secring.pgp" --passphrase-file austin.txt |
  cmp - <(head -c "$big" /dev/zero) >big.cmp 2>&1
rc=$?
if [ "$rc" -eq 0 ]; then pass; else fail "2 GiB stream: $(cat big.cmp)"; fi
# The memory bound holds for the real build; a sanitizer's shadow memory is not the tool's.
limit=32768
if ldd "$tool" 2>/dev/null | grep -qE 'lib(a|t)san'; then limit=131072; fi
for f in enc.rss dec.rss; do
  kb=$(tail -1 "$f")
  if [ "$kb" -lt "$limit" ]; then pass; else fail "$f: $kb KiB resident"; fi
done

# RSA recipients, signatures and key listings with keyrings made by other programs
keyrings="$data/keyrings/mibench-pgp263i"
if [ -d "$keyrings" ]; then
  printf 'this is a test\n' >keypass.txt
  check "keys" 0 "$tool" keys "$keyrings/pubring.pgp" "$keyrings/secring.pgp"
  grep -q "austin@umich.edu" out.txt && grep -q "edb2c459d09ad2a1712d0893aa6ade6d16f6c977" out.txt && pass || fail "keys listing"
  check "encrypt for two recipients" 0 "$tool" encrypt --allow-weak-key -r taustin -r austin@umich -k "$keyrings/pubring.pgp" -o rsa.enc plain.bin
  check "decrypt with the secret keyring" 0 "$tool" decrypt -k "$keyrings/secring.pgp" --passphrase-file keypass.txt -o rsa.dec rsa.enc
  same "RSA round trip" plain.bin rsa.dec
  check "decrypt with the wrong key pass phrase" 1 "$tool" decrypt -k "$keyrings/secring.pgp" --passphrase-file wrong.txt -o rsa.no rsa.enc
  check "unknown recipient" 2 "$tool" encrypt -r nobody -k "$keyrings/pubring.pgp" plain.bin
  # A 1024-bit key signs only when told to (signing keys need 2048 bits).
  check "sign" 0 "$tool" sign -k "$keyrings/secring.pgp" -u austin@umich --allow-weak-key --passphrase-file keypass.txt plain.bin
  check "verify" 0 "$tool" verify -k "$keyrings/pubring.pgp" plain.bin
  check "verify another file" 1 "$tool" verify -k "$keyrings/pubring.pgp" changed.bin plain.bin.sig
  check "sign with md5" 0 "$tool" sign -k "$keyrings/secring.pgp" -a md5 --allow-weak-hash --allow-weak-key --passphrase-file keypass.txt -o md5.sig plain.bin
  check "verify md5" 0 "$tool" verify -k "$keyrings/pubring.pgp" plain.bin md5.sig
  # New signatures name SHA-256 unless told otherwise; SHA-1 signatures still verify.
  check "sign with sha1" 0 "$tool" sign -k "$keyrings/secring.pgp" -a sha1 --allow-weak-key --passphrase-file keypass.txt -o sha1.sig plain.bin
  check "verify sha1" 0 "$tool" verify -k "$keyrings/pubring.pgp" plain.bin sha1.sig
  check "sign with sha256" 0 "$tool" sign -k "$keyrings/secring.pgp" -a sha256 --allow-weak-key --passphrase-file keypass.txt -o sha256.sig plain.bin
  same "sha256 is the default" plain.bin.sig sha256.sig
  check "sign with sha512" 0 "$tool" sign -k "$keyrings/secring.pgp" -a sha512 --allow-weak-key --passphrase-file keypass.txt -o sha512.sig plain.bin
  check "verify sha512" 0 "$tool" verify -k "$keyrings/pubring.pgp" plain.bin sha512.sig
  check "verify sha512 of another file" 1 "$tool" verify -k "$keyrings/pubring.pgp" changed.bin sha512.sig
  for f in err.txt out.txt; do
    if grep -q -e "this is a test" -e "correct horse" "$f"; then fail "a pass phrase appears in $f"; fi
  done
else
  fail "$keyrings is missing"
fi
# Key files as openssl writes them, and key pairs made by keygen, with every command
if command -v openssl >/dev/null; then
  printf 'key file pass\n' >kp.txt
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k8.pem 2>/dev/null
  openssl req -x509 -new -key k8.pem -subj "/CN=Zoë Example/O=Tessera" -utf8 -days 9 -out cert.pem
  openssl x509 -in cert.pem -outform DER -out cert.der
  openssl rsa -in k8.pem -traditional -out k1.pem 2>/dev/null
  openssl pkey -in k8.pem -outform DER -out k8.der
  openssl pkcs8 -topk8 -in k8.pem -v2 aes-256-cbc -passout file:kp.txt -out k8enc.pem
  openssl pkcs8 -topk8 -in k8.pem -scrypt -passout file:kp.txt -outform DER -out k8scrypt.der
  openssl rsa -in k8.pem -traditional -aes256 -passout file:kp.txt -out k1enc.pem 2>/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -subj /CN=Curve -days 9 -out ec.pem 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -subj /CN=Other -days 9 -out other.pem 2>/dev/null
  cat cert.pem ec.pem other.pem >bundle.pem
  check "keys of a certificate" 0 "$tool" keys cert.der cert.pem
  grep -q "Zoë Example" out.txt || fail "certificate label"
  check "keys of a bundle" 0 "$tool" keys bundle.pem
  [ "$(grep -c '^  RSA' out.txt)" -eq 2 ] && grep -q "^  EC  *256  [0-9a-f]*  Curve" out.txt || fail "bundle listing"
  check "keys of private-key files" 0 "$tool" keys k1.pem k8.der k8enc.pem
  [ "$(grep -c "$(sed -n 's/^  RSA  *[0-9]*  \([0-9a-f]*\).*/\1/p' out.txt | head -1)" out.txt)" -eq 2 ] && grep -q encrypted out.txt || fail "private-key listing"
  check "encrypt for a certificate" 0 "$tool" encrypt -c cert.pem -o cert.enc plain.bin
  for key in k8.pem k8.der k1.pem k8enc.pem k8scrypt.der k1enc.pem; do
    check "decrypt with $key" 0 "$tool" decrypt -k "$key" --passphrase-file kp.txt -o "dec.$key" cert.enc
    same "round trip with $key" plain.bin "dec.$key"
  done
  check "decrypt with a wrong key pass phrase" 1 "$tool" decrypt -k k8enc.pem --passphrase-file wrong.txt -o no.bin cert.enc
  check "decrypt with another key" 1 "$tool" decrypt -k other.key -o no.bin cert.enc
  grep -q "holds no private key $(sed -n 's/^  RSA  *[0-9]*  \([0-9a-f]*\).*/\1/p' <("$tool" keys cert.pem))" err.txt || fail "decrypt names the missing key"
  check "a bundle is no single recipient" 2 "$tool" encrypt -c bundle.pem plain.bin
  grep -q "Other" err.txt && grep -q "Zoë" err.txt || fail "ambiguous certificate candidates"
  check "a recipient in a bundle" 0 "$tool" encrypt -k bundle.pem -r other -o other.enc plain.bin
  check "its key" 0 "$tool" decrypt -k other.key -o other.dec other.enc
  same "bundle recipient round trip" plain.bin other.dec
  # An EC key is a recipient too (tests/tool_ec_recipient_test.sh covers them).
  check "an EC recipient in a bundle" 0 "$tool" encrypt -k bundle.pem -r curve -o curve.enc plain.bin
  check "its EC key" 0 "$tool" decrypt -k ec.key -o curve.dec curve.enc
  same "EC bundle recipient round trip" plain.bin curve.dec

  check "keygen" 0 "$tool" keygen --bits 2048 -o gen --passphrase-file kp.txt
  [ "$(stat -c %a gen.pem)" = 600 ] || fail "the private key file is readable by others"
  check "keygen refuses to overwrite" 2 "$tool" keygen -o gen --passphrase-file kp.txt
  check "openssl reads the private key" 0 openssl pkey -in gen.pem -passin file:kp.txt -noout -check
  check "openssl reads the public key" 0 openssl pkey -pubin -in gen.pub.pem -noout
  openssl pkey -in gen.pem -passin file:kp.txt -pubout -out gen.openssl.pub
  cmp -s gen.pub.pem gen.openssl.pub || fail "openssl derives another public key"
  check "encrypt for a generated key" 0 "$tool" encrypt -c gen.pub.pem -o gen.enc plain.bin
  check "decrypt with it" 0 "$tool" decrypt -k gen.pem --passphrase-file kp.txt -o gen.dec gen.enc
  same "generated key round trip" plain.bin gen.dec
  check "sign with a generated key" 0 "$tool" sign -k gen.pem --passphrase-file kp.txt -o gen.sig plain.bin
  check "verify with its public key" 0 "$tool" verify -k gen.pub.pem plain.bin gen.sig
  openssl pkeyutl -encrypt -pubin -inkey gen.pub.pem -in kp.txt -out kp.rsa
  check "openssl uses the generated key" 0 openssl pkeyutl -decrypt -inkey gen.pem -passin file:kp.txt -in kp.rsa -out kp.back
  same "openssl round trip" kp.txt kp.back
  # The largest size, on a key openssl made once (no 8192-bit generation here): listed, a
  # recipient, a signer; keygen takes the size and refuses one bit more.
  big="$data/largekeys/rsa8192.pem"
  openssl pkey -in "$big" -pubout -out big.pub.pem
  openssl req -x509 -new -key "$big" -subj /CN=Largest -days 9 -out big.cert.pem
  check "keys of 8192-bit key files" 0 "$tool" keys "$big" big.pub.pem big.cert.pem
  [ "$(grep -c '^  RSA   *8192 ' out.txt)" -eq 3 ] || fail "8192-bit listing"
  check "encrypt for an 8192-bit certificate" 0 "$tool" encrypt -c big.cert.pem -o big.enc plain.bin
  check "decrypt with the 8192-bit key" 0 "$tool" decrypt -k "$big" -o big.dec big.enc
  same "8192-bit round trip" plain.bin big.dec
  check "sign with the 8192-bit key" 0 "$tool" sign -k "$big" -a sha512 -o big.sig plain.bin
  check "verify with its public key" 0 "$tool" verify -k big.pub.pem plain.bin big.sig
  check "verify a changed file" 1 "$tool" verify -k big.pub.pem changed.bin big.sig
  check "keygen past the largest size" 2 "$tool" keygen --bits 8193 -o toobig --passphrase-file kp.txt
  grep -q "1024 to 8192" err.txt || fail "keygen size message"
  check "keygen takes the largest size" 2 "$tool" keygen --bits 8192 -o largest --passphrase-fd 9 9</dev/null
  grep -q "no pass phrase" err.txt || fail "keygen refused 8192 bits"
  for f in err.txt out.txt; do
    if grep -q "key file pass" "$f"; then fail "a pass phrase appears in $f"; fi
  done
else
  echo "openssl absent: key file checks skipped"
fi

# Armored keyrings, names by identifier, ambiguity and weak keys
if [ -d "$data/keyrings" ]; then
  rnp="$data/keyrings/rnp-pgp263i" subset="$data/keyrings/pgp263i-keys-asc/keys-subset.pgp"
  printf 'password\n' >rnp.txt
  check "keys of an armored keyring" 0 "$tool" keys "$rnp/rsav3-p.asc" "$rnp/rsav3-s.asc"
  [ "$(grep -c 'PGP key ID 933404C9, created 2017-10-17' out.txt)" -eq 2 ] || fail "armored listing"
  check "encrypt for an armored keyring" 0 "$tool" encrypt -k "$rnp/rsav3-p.asc" -r 0x933404C9 --allow-weak-key -o asc.enc plain.bin
  check "decrypt with an armored secret keyring" 0 "$tool" decrypt -k "$rnp/rsav3-s.asc" --passphrase-file rnp.txt -o asc.dec asc.enc
  same "armored round trip" plain.bin asc.dec
  check "every user ID listed" 0 "$tool" keys "$subset"
  grep -q "also Armando Ramos <armando@clerval.org>" out.txt || fail "second user IDs"
  check "an ambiguous name" 2 "$tool" encrypt -k "$subset" -r mathew plain.bin
  [ "$(grep -c 'mathew <' err.txt)" -eq 2 ] || fail "ambiguous candidates"
  check "a key identifier" 0 "$tool" encrypt -k "$subset" -r ffb3aef07d -o id.enc plain.bin
  check "a PGP key ID" 0 "$tool" encrypt -k "$subset" -r 0x4e88fb61 -o pgp.enc plain.bin
  for f in id.enc pgp.enc; do # the wrapping names the key by its identifier
    od -An -tx1 -v "$f" | tr -d ' \n' | grep -q ffb3aef07df87bf3daf4c0eccb86ab12fdbdae7e || fail "$f is not for key ffb3aef0"
  done
  check "a short key identifier is a name" 2 "$tool" encrypt -k "$subset" -r ffb3ae plain.bin
  check "a weak key" 2 "$tool" encrypt -k "$subset" -r Gailly plain.bin
  grep -q "510 bits" err.txt || fail "weak key message"
  check "a weak key allowed" 0 "$tool" encrypt -k "$subset" -r Gailly --allow-weak-key -o weak.enc plain.bin
fi
echo "tool: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
