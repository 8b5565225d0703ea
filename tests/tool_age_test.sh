#!/usr/bin/env bash
# age files both ways against the real age and age-keygen: each recipient kind, binary and
# armored, at the sizes where chunking changes; age's error cases refused by both programs.
set -uo pipefail
tool=$1
pty=$(cd "$(dirname "$0")" && pwd)/tool_pty.py
source "$(dirname "$0")/tool_prelude.sh"
command -v age >/dev/null && command -v age-keygen >/dev/null || { echo "age is not installed"; exit 1; }

age-keygen -o theirs.key 2>/dev/null
theirs=$(sed -n 's/^# public key: //p' theirs.key)
check "keygen --age" 0 "$tool" keygen --type x25519 --age -o ours.key
ours=$(sed -n 's/^# public key: //p' ours.key)
[ "$(age-keygen -y ours.key)" = "$ours" ] && pass || fail "age-keygen -y disagrees with our comment"
[ "$(stat -c %a ours.key)" = 600 ] && pass || fail "identity file mode"
check "keygen --age over a file" 2 "$tool" keygen --type x25519 --age -o ours.key
check "keygen --age ed25519" 2 "$tool" keygen --type ed25519 --age -o other.key
printf '%s\n' "# recipients" "" "$theirs" >recipients.txt

head -c 1 /dev/urandom >p1
head -c 65536 /dev/urandom >p64k
head -c 300000 /dev/urandom >pmulti
: >p0
for p in p0 p1 p64k pmulti; do
  for armor in "" -a; do
    n="$p$armor"
    # ours -> age
    check "$n: encrypt -r" 0 "$tool" encrypt --format age $armor -r "$theirs" -o "$n.t.age" "$p"
    # (age makes no -o file for an empty plaintext)
    age -d -i theirs.key "$n.t.age" >"$n.t.out" 2>err.txt && pass || fail "$n: age -d"
    same "$n: through age" "$p" "$n.t.out"
    check "$n: encrypt -R" 0 "$tool" encrypt --format age $armor -R recipients.txt -o "$n.R.age" "$p"
    age -d -i theirs.key "$n.R.age" >"$n.R.out" 2>err.txt && pass || fail "$n: age -d (-R)"
    same "$n: -R through age" "$p" "$n.R.out"
    # age -> ours, from a file and from a pipe
    check "$n: age -r" 0 age $armor -r "$ours" -o "$n.a.age" "$p"
    check "$n: decrypt -i" 0 "$tool" decrypt -i ours.key -o "$n.a.out" "$n.a.age"
    same "$n: from age" "$p" "$n.a.out"
    "$tool" decrypt -i ours.key <"$n.a.age" >"$n.a.pipe" 2>err.txt && pass || fail "$n: pipe"
    same "$n: from age, piped" "$p" "$n.a.pipe"
  done
done
[ "$(head -c 34 p1-a.t.age)" = "-----BEGIN AGE ENCRYPTED FILE-----" ] && pass || fail "armor line"
check "armored to a terminal is text" 0 "$tool" encrypt --format age -a -r "$theirs" -o - p1

# Pass phrases: age asks on its terminal.
echo "correct horse" >phrase.txt
check "encrypt -p" 0 "$tool" encrypt --format age -p --passphrase-file phrase.txt -o pp.t.age pmulti
check "age -d -p" 0 python3 "$pty" "passphrase:=correct horse" -- age -d -o pp.t.out pp.t.age
same "pass phrase through age" pmulti pp.t.out
check "age -p" 0 python3 "$pty" "secure one):=correct horse" "passphrase:=correct horse" -- \
  age -p -o pp.a.age pmulti
check "decrypt pass phrase" 0 "$tool" decrypt --passphrase-file phrase.txt -o pp.a.out pp.a.age
same "pass phrase from age" pmulti pp.a.out
echo "wrong" >wrong.txt
check "wrong pass phrase" 1 "$tool" decrypt --passphrase-file wrong.txt -o pp.w.out pp.a.age
[ ! -e pp.w.out ] && pass || fail "wrong pass phrase left output"
check "-p with -r" 2 "$tool" encrypt --format age -p --passphrase-file phrase.txt -r "$theirs" -o x.age p1

# OpenSSH keys: ssh-ed25519 and ssh-rsa, plain and encrypted, both ways.
for t in ed25519 rsa; do
  ssh-keygen -q -t "$t" -N "" -C "" -f "ssh_$t"
  ssh-keygen -q -t "$t" -N "secret words" -C "" -f "sshp_$t"
  check "ssh-$t: encrypt -R" 0 "$tool" encrypt --format age -R "ssh_$t.pub" -o "s_$t.t.age" pmulti
  age -d -i "ssh_$t" "s_$t.t.age" >"s_$t.t.out" 2>err.txt && pass || fail "ssh-$t: age -d"
  same "ssh-$t: through age" pmulti "s_$t.t.out"
  check "ssh-$t: encrypt -r" 0 "$tool" encrypt --format age -a -r "$(cat "ssh_$t.pub")" -o "s_$t.r.age" p1
  age -d -i "ssh_$t" "s_$t.r.age" >"s_$t.r.out" 2>err.txt && pass || fail "ssh-$t: age -d armored"
  same "ssh-$t: -r through age" p1 "s_$t.r.out"
  check "ssh-$t: age -R" 0 age -R "ssh_$t.pub" -o "s_$t.a.age" pmulti
  check "ssh-$t: decrypt -i" 0 "$tool" decrypt -i "ssh_$t" -o "s_$t.a.out" "s_$t.a.age"
  same "ssh-$t: from age" pmulti "s_$t.a.out"
  check "ssh-$t: age -R (encrypted key)" 0 age -R "sshp_$t.pub" -o "sp_$t.a.age" p64k
  echo "secret words" >sshpass.txt
  check "ssh-$t: decrypt, encrypted key" 0 "$tool" decrypt -i "sshp_$t" --passphrase-file sshpass.txt \
    -o "sp_$t.a.out" "sp_$t.a.age"
  same "ssh-$t: encrypted key, from age" p64k "sp_$t.a.out"
  check "ssh-$t: the other key" 1 "$tool" decrypt -i "ssh_$t" -o x.out "sp_$t.a.age"
done
ssh-keygen -q -t rsa -b 1024 -N "" -C "" -f ssh_small 2>/dev/null &&
  check "ssh-rsa under 2048 bits" 2 "$tool" encrypt --format age -R ssh_small.pub -o x.age p1

# age's error cases, refused by both: a changed byte, a cut file, a wrong identity.
age-keygen -o stranger.key 2>/dev/null
for src in pmulti.t.age pmulti.a.age; do
  key=theirs.key; [ "$src" = pmulti.a.age ] && key=ours.key
  size=$(stat -c %s "$src")
  for at in 40 $((size - 100000)) $((size - 1)); do
    cp "$src" changed.age
    printf '\x55' | dd of=changed.age bs=1 seek="$at" conv=notrunc status=none
    cmp -s "$src" changed.age && printf '\xaa' | dd of=changed.age bs=1 seek="$at" conv=notrunc status=none
    check "$src changed at $at: ours" 1 "$tool" decrypt -i "$key" -o c.out changed.age
    [ ! -e c.out ] && pass || fail "$src changed at $at left output"
    if [ "$key" = theirs.key ]; then
      age -d -i theirs.key -o /dev/null changed.age 2>/dev/null && fail "age took $src changed at $at" || pass
    fi
  done
  for cut in 100 $((size - 1)) $((size - 65552 - 16)); do
    head -c "$cut" "$src" >cut.age
    check "$src cut to $cut: ours" 1 "$tool" decrypt -i "$key" -o c.out cut.age
    if [ "$key" = theirs.key ]; then
      age -d -i theirs.key -o /dev/null cut.age 2>/dev/null && fail "age took $src cut to $cut" || pass
    fi
  done
  cp "$src" appended.age && printf 'x' >>appended.age
  check "$src appended: ours" 1 "$tool" decrypt -i "$key" -o c.out appended.age
  check "$src wrong identity: ours" 1 "$tool" decrypt -i stranger.key -o c.out "$src"
  says "wrong identity named" "no identity"
done
age -d -i stranger.key -o /dev/null pmulti.t.age 2>/dev/null && fail "age took a wrong identity" || pass
check "-i that is no identity" 2 "$tool" decrypt -i recipients.txt -o c.out pmulti.a.age
check "-i on a tessera file" 2 "$tool" decrypt -i ours.key -o c.out p1

echo "tool age: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
