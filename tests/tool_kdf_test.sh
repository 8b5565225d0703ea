#!/usr/bin/env bash
# The tool's pass-phrase work bound, end to end: a header of many costly pass-phrase entries is
# refused before the second derivation, one within the bound is tried and found wrong.
set -uo pipefail
tool=$1
source "$(dirname "$0")/tool_prelude.sh"

printf 'some plaintext\n' >plain.txt
printf 'correct horse battery staple\n' >pass.txt
printf 'wrong horse\n' >wrong.txt
check "encrypt" 0 "$tool" encrypt -p --passphrase-file pass.txt -o one.tsr plain.txt

# The file again with its one pass-phrase entry followed by MORE copies of it at p = 2 (twice
# the work of the written p = 1): the recipient count at offset 13, the first entry at 14.
with_entries() { # with_entries MORE OUT
  python3 - "$1" one.tsr "$2" <<'PY'
import sys
more, src, dst = int(sys.argv[1]), sys.argv[2], sys.argv[3]
f = open(src, "rb").read()
salt = f[15]
cost = 14 + 2 + salt
end = cost + 11 + (f[cost + 9] << 8 | f[cost + 10])
entry = f[14:end]
doubled = bytearray(entry)
doubled[2 + salt + 8] = 2
out = bytearray(f[:14]) + entry + bytes(doubled) * more + f[end:]
out[13] = 1 + more
open(dst, "wb").write(out)
PY
}
with_entries 31 many.tsr
with_entries 1 two.tsr

check "31 costly entries after the first" 1 "$tool" decrypt --passphrase-file wrong.txt -o never.txt many.tsr
contains "the work bound named" err.txt "ask for more work than one file may"
[ ! -e never.txt ] && pass || fail "output left behind"
check "one costly entry after the first" 1 "$tool" decrypt --passphrase-file wrong.txt -o never.txt two.tsr
contains "a wrong pass phrase named" err.txt "wrong pass phrase"
check "the file as written" 0 "$tool" decrypt --passphrase-file pass.txt -o back.txt one.tsr
same "round trip" plain.txt back.txt

echo "tool kdf: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
