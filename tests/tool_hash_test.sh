#!/usr/bin/env bash
# tessera hash as coreutils and openssl users expect it: lists of every digest length, the tag
# format read and written, escaped names, the --check switches, directories, progress, --json.
set -uo pipefail
tool=$1
pty=$(cd "$(dirname "$0")" && pwd)/tool_pty.py
source "$(dirname "$0")/tool_prelude.sh"

printf 'hello\n' >a.txt
head -c 100000 /dev/urandom >b.bin
printf 'x' >'back\slash'
printf 'y' >'new
line'

# Lists of every tool, checked without -a: the algorithm follows from the digest's length.
for sum in md5sum sha1sum sha224sum sha256sum sha384sum sha512sum; do
  $sum a.txt b.bin >"$sum.list"
  check "$sum list" 0 "$tool" hash --check "$sum.list"
  [ "$(grep -c ': OK$' out.txt)" -eq 2 ] && pass || fail "$sum list: $(cat out.txt)"
  # and what we write, coreutils reads
  $sum --tag a.txt b.bin >"$sum.tag"
  check "$sum --tag list" 0 "$tool" hash --check "$sum.tag"
done
check "md5 list with -a sha1" 1 "$tool" hash -a sha1 --check md5sum.list
check "md5 list with -a md5" 0 "$tool" hash -a md5 --check md5sum.list
# openssl dgst lines (no space before the parenthesis, none before '=')
for a in md5 sha1 sha256 sha512; do
  openssl dgst "-$a" a.txt b.bin >"dgst.$a"
  check "openssl dgst -$a list" 0 "$tool" hash --check "dgst.$a"
done
check "a tag that -a contradicts" 2 "$tool" hash -a sha1 --check sha256sum.tag
says "a tag that -a contradicts" "not digest lines"

# Written as coreutils writes it, escaped names included, and read back.
for a in md5 sha1 sha256 sha512; do
  check "hash -a $a" 0 "$tool" hash -a "$a" a.txt 'back\slash' 'new
line'
  ${a}sum a.txt 'back\slash' 'new
line' >expected.txt
  same "hash -a $a as ${a}sum" expected.txt out.txt
  check "hash -a $a --tag" 0 "$tool" hash -a "$a" --tag a.txt 'back\slash' 'new
line'
  ${a}sum --tag a.txt 'back\slash' 'new
line' >expected.txt
  same "hash --tag -a $a as ${a}sum --tag" expected.txt out.txt
  cp out.txt "ours.$a"
  check "our escaped tag list" 0 "$tool" hash --check "ours.$a"
  check "coreutils reads our escaped tag list" 0 "${a}sum" --check "ours.$a"
done
check "escaped names in check output" 0 "$tool" hash --check ours.sha256
shows "escaped names in check output" '^\\back\\\\slash: OK$'
shows "escaped names in check output" '^\\new\\nline: OK$'
printf '\\%s  bad\\qescape\n' "$(sha1sum a.txt | cut -c1-40)" >badescape.list
check "an unknown escape is no digest line" 2 "$tool" hash --check badescape.list

# --quiet, --status, --ignore-missing, --strict
sha1sum a.txt b.bin >sums
cp b.bin b.orig && printf z >>b.bin
check "--quiet with a failure" 1 "$tool" hash --quiet --check sums
[ "$(cat out.txt)" = "b.bin: FAILED" ] && pass || fail "--quiet prints only failures: $(cat out.txt)"
check "--status with a failure" 1 "$tool" hash --status --check sums
[ ! -s out.txt ] && [ ! -s err.txt ] && pass || fail "--status printed something"
cp b.orig b.bin
check "--quiet all good" 0 "$tool" hash --quiet --check sums
[ ! -s out.txt ] && pass || fail "--quiet printed OK lines"
{ cat sums; sha1sum a.txt | sed 's/a.txt/gone.txt/'; } >missing.list
check "a missing file fails" 1 "$tool" hash --check missing.list
shows "a missing file" "gone.txt: FAILED open or read"
says "a missing file" "gone.txt: no such file or directory"
check "--ignore-missing" 0 "$tool" hash --ignore-missing --check missing.list
sha1sum a.txt | sed 's/a.txt/gone.txt/' >allmissing.list
check "--ignore-missing with nothing verified" 1 "$tool" hash --ignore-missing --check allmissing.list
says "nothing verified" "no file was verified"
{ cat sums; echo "not a digest line"; } >junk.list
check "a malformed line is a warning" 0 "$tool" hash --check junk.list
says "a malformed line" "1 line(s) of junk.list are not digest lines"
check "--strict fails on it" 1 "$tool" hash --strict --check junk.list
{ cat sums; head -c 100000 /dev/zero | tr '\0' a; echo; } >long.list
check "an overlong line is no digest line" 0 "$tool" hash --check long.list
says "an overlong line" "1 line(s) of long.list are not digest lines"
# and one far longer than memory allows is not held: 300 MB under a 150 MB address-space limit
# (a sanitizer's shadow memory needs more address space than that: no limit there)
limit="ulimit -v 150000;"
if ldd "$tool" 2>/dev/null | grep -E 'lib(a|t)san' >/dev/null; then limit=""; fi
check "an endless line is not held" 2 bash -c "$limit head -c 300000000 /dev/zero | \"$tool\" hash --check -"
says "an endless line" "1 line(s) of - are not digest lines"
check "--quiet without --check" 2 "$tool" hash --quiet a.txt

# Directories: named as such, hashed recursively in sorted order with -r.
mkdir -p tree/sub tree/a
printf 1 >tree/z.txt; printf 2 >tree/sub/m.txt; printf 3 >tree/a/b.txt
ln -s .. tree/sub/loop
check "a directory" 2 "$tool" hash tree
says "a directory" "tree: is a directory"
check "hash -r" 0 "$tool" hash -r -a sha256 tree
(cd . && find tree -type f | LC_ALL=C sort | xargs sha256sum) >expected.txt
same "hash -r as find | sort | sha256sum" expected.txt out.txt

# Progress at a terminal for a long hash, none when stderr is no terminal.
head -c $((9 * 1024 * 1024)) /dev/zero >big.bin
"$pty" -- "$tool" hash big.bin >pty.txt
grep -q '100%' pty.txt && grep -q "$(sha1sum big.bin | cut -c1-40)  big.bin" pty.txt && pass || fail "no progress at a terminal: $(head -c 300 pty.txt)"
check "no progress when not at a terminal" 0 "$tool" hash big.bin
[ ! -s err.txt ] && pass || fail "progress written to a file"

# --json: one object per line, with the documented fields.
check "hash --json" 0 "$tool" hash --json -a sha256 a.txt 'new
line'
python3 -c '
import json, sys
rows = [json.loads(l) for l in open("out.txt")]
assert [r["file"] for r in rows] == ["a.txt", "new\nline"], rows
assert all(set(r) == {"file", "algorithm", "digest"} and r["algorithm"] == "sha256" for r in rows), rows
' && pass || fail "hash --json schema"
check "hash --check --json" 1 "$tool" hash --json --check missing.list
python3 -c '
import json
rows = {r["file"]: r for r in map(json.loads, open("out.txt"))}
assert rows["a.txt"]["result"] == "ok" and rows["gone.txt"]["result"] == "missing", rows
assert rows["a.txt"]["algorithm"] == "sha1"
' && pass || fail "hash --check --json schema"

# Names that are not UTF-8, or hold control characters, still make valid JSON.
printf 1 >"$(printf 'bad\xffname')"
printf 2 >"$(printf 'over\xc0\xaflong')"
printf 3 >"$(printf 'tab\there')"
check "hash --json of odd names" 0 "$tool" hash --json "$(printf 'bad\xffname')" "$(printf 'over\xc0\xaflong')" "$(printf 'tab\there')"
python3 -c '
import json
rows = [json.loads(l) for l in open("out.txt", encoding="utf-8")]
assert [r["file"] for r in rows] == ["bad\ufffdname", "over\ufffd\ufffdlong", "tab\there"], rows
' && pass || fail "odd names in JSON"

echo "tool_hash: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
