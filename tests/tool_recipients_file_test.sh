#!/usr/bin/env bash
# Recipients files (-R) for formats 3 and 2: one recipient a line, '#' comments, blank lines and
# CRLF endings as in age's recipients files; age1... X25519 recipients, OpenSSH public key lines
# (ssh-rsa, ecdsa-sha2-nistp384) and names looked up in the keyrings, each recipient opening the
# file with its own key; the refusals (ssh-ed25519 outside age, age1 in format 2, an empty file,
# more than 32 recipients counted before any lookup).
set -uo pipefail
tool=$1
source "$(dirname "$0")/tool_prelude.sh"

head -c 150000 /dev/urandom >plain.bin
age-keygen -o id.txt 2>/dev/null
ssh-keygen -q -t rsa -b 2048 -N '' -C rsa-user -f rsa.key
ssh-keygen -q -t ecdsa -b 384 -N '' -C ec-user -f ec.key
ssh-keygen -q -t ed25519 -N '' -C ed-user -f ed.key
openssl req -x509 -newkey rsa:2048 -nodes -keyout named.key -subj "/CN=Named Recipient" -days 9 \
  -out named.pem 2>/dev/null
{
  echo "# recipients of the test"
  echo
  age-keygen -y id.txt
  printf '%s\r\n' "$(cat rsa.key.pub)"
  cat ec.key.pub
  echo "# a name in the keyring"
  echo "Named Recipient"
} >recipients.txt
version() { od -An -tu1 -j7 -N1 "$1" | tr -d ' '; }

check "format 3 with -R" 0 "$tool" encrypt -R recipients.txt -k named.pem -o f3.enc plain.bin
[ "$(version f3.enc)" = 3 ] && pass || fail "-R did not write format 3"
[ "$(od -An -tu1 -j13 -N1 f3.enc | tr -d ' ')" = 4 ] && pass || fail "not four recipients"
check "opened by the age identity" 0 "$tool" decrypt -i id.txt -o f3.age f3.enc
same "round trip, age identity" plain.bin f3.age
for key in rsa.key ec.key named.key; do
  check "opened by $key" 0 "$tool" decrypt -k $key -o f3.$key f3.enc
  same "round trip, $key" plain.bin f3.$key
done
check "opened by a key of none of them" 1 "$tool" decrypt -k ed.key -o none.bin f3.enc
[ ! -e none.bin ] && pass || fail "a refused file left output"

# Format 2: the OpenSSH lines only; -R beside -r and -c.
grep -e '^ssh-rsa' -e '^ecdsa' recipients.txt >ssh.txt
check "format 2 with -R, -r and -c" 0 "$tool" encrypt --format 2 -R ssh.txt -r "named rec" \
  -k named.pem -o f2.enc plain.bin
[ "$(version f2.enc)" = 2 ] && pass || fail "--format 2 with -R did not write format 2"
[ "$(od -An -tu1 -j13 -N1 f2.enc | tr -d ' ')" = 3 ] && pass || fail "not three recipients"
for key in rsa.key ec.key named.key; do
  check "format 2 opened by $key" 0 "$tool" decrypt -k $key -o f2.$key f2.enc
  same "format 2 round trip, $key" plain.bin f2.$key
done
check "an OpenSSH line with -r" 0 "$tool" encrypt -r "$(cat ec.key.pub)" -o r.enc plain.bin
check "its key" 0 "$tool" decrypt -k ec.key -o r.dec r.enc
same "round trip, -r OpenSSH line" plain.bin r.dec

# Refusals.
cat ed.key.pub >ed.txt
check "ssh-ed25519 in format 3" 2 "$tool" encrypt -R ed.txt -o none.bin plain.bin
says "the ssh-ed25519 refusal named" "ssh-ed25519 recipients need --format age"
check "age1 in format 2" 2 "$tool" encrypt --format 2 -R recipients.txt -k named.pem \
  -o none.bin plain.bin
says "the format 2 refusal named" "need format 3"
printf '# nothing here\n\n' >empty.txt
check "a file of no recipients" 2 "$tool" encrypt -R empty.txt -o none.bin plain.bin
says "the empty file named" "no keys in the file"
check "a missing file" 2 "$tool" encrypt -R missing.txt -o none.bin plain.bin
for i in $(seq 33); do echo "nobody $i"; done >many.txt
check "33 recipients" 2 "$tool" encrypt -R many.txt -o none.bin plain.bin
says "the count refused before any lookup" "between 1 and 32 recipients"
echo "Nobody Known" >unknown.txt
check "a name no key has" 2 "$tool" encrypt -R unknown.txt -k named.pem -o none.bin plain.bin
[ ! -e none.bin ] && pass || fail "a refused encryption left output"
check "-a still needs --format age" 2 "$tool" encrypt -a -R recipients.txt -o none.bin plain.bin

echo "tool recipients file: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
