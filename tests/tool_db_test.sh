#!/usr/bin/env bash
# The tool with a database keyset: creating the table, adding keys from files, listing them, a
# read-only listing that writes nothing, and the database password never on the command line.
set -uo pipefail
tool=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0 passed=0
check() { # check NAME EXPECTED-EXIT COMMAND...
  local name=$1 expected=$2
  shift 2
  "$@" >out.txt 2>err.txt
  local rc=$?
  if [ "$rc" -ne "$expected" ]; then
    echo "FAIL: $name: exit $rc, expected $expected"; sed 's/^/  | /' err.txt out.txt | head -8
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}
contains() { # contains NAME FILE TEXT
  if grep -qF -- "$3" "$2"; then passed=$((passed + 1)); else echo "FAIL: $1: no '$3' in $2"; failures=$((failures + 1)); fi
}

driver=""
for d in /usr/lib/x86_64-linux-gnu/odbc /usr/lib/aarch64-linux-gnu/odbc /usr/lib/odbc; do
  [ -r "$d/libsqlite3odbc.so" ] && driver="$d/libsqlite3odbc.so"
done
if [ -z "$driver" ]; then
  echo "no SQLite ODBC driver: skipped"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi
printf '[TesseraSQLite3]\nDriver=%s\nThreading=2\n' "$driver" >odbcinst.ini
printf '[keys]\nDriver=TesseraSQLite3\nDatabase=%s/keys.db\nTimeout=20000\n' "$work" >odbc.ini
export ODBCSYSINI=$work ODBCINI=$work/odbc.ini

check "list without a table" 2 "$tool" keys --db keys
check "add without --db" 2 "$tool" keys --add "$data/keysets/pubring.pgp"
check "files need --add" 2 "$tool" keys --db keys "$data/keysets/pubring.pgp"
check "create table" 0 "$tool" keys --db keys --create-table
check "empty listing" 0 "$tool" keys --db keys
contains "empty listing" out.txt "(no keys)"
check "add a keyring" 0 "$tool" keys --db keys --add "$data/keysets/pubring.pgp"
contains "added count" err.txt "keys added"
check "list" 0 "$tool" keys --db keys
contains "listing has alice" out.txt "Alice Example <alice@example.org>"
contains "listing has bob" out.txt "Bob Builder <bob@example.org>"
lines=$(grep -c '^  ' out.txt)
check "add again" 0 "$tool" keys --db keys --add "$data/keysets/pubring.pgp"
contains "duplicates reported" err.txt "already in the database"
check "list again" 0 "$tool" keys --db keys
[ "$(grep -c '^  ' out.txt)" = "$lines" ] && passed=$((passed + 1)) || { echo "FAIL: a second add changed the table"; failures=$((failures + 1)); }
# Recipients from the database: by name, ambiguity and weak keys refused, the file decrypts with
# the secret keyring.
head -c 70000 /dev/urandom >plain.bin
printf 'alice pass phrase\n' >alice.txt
check "encrypt for a database recipient" 0 "$tool" encrypt --db keys -r alice@example.org --allow-weak-key -o alice.enc plain.bin
check "decrypt it" 0 "$tool" decrypt -k "$data/keysets/secring.pgp" --passphrase-file alice.txt -o alice.dec alice.enc
cmp -s plain.bin alice.dec && passed=$((passed + 1)) || { echo "FAIL: database recipient round trip"; failures=$((failures + 1)); }
check "ambiguous database recipient" 2 "$tool" encrypt --db keys -r example.org --allow-weak-key -o never.enc plain.bin
contains "candidates listed" err.txt "names"
check "weak database recipient" 2 "$tool" encrypt --db keys -r alice@example.org -o never.enc plain.bin
check "unknown database recipient" 2 "$tool" encrypt --db keys -r nobody -o never.enc plain.bin
[ ! -e never.enc ] && passed=$((passed + 1)) || { echo "FAIL: a refused encryption left output"; failures=$((failures + 1)); }
check "keyring and database together" 2 "$tool" encrypt --db keys -k "$data/keysets/pubring.pgp" -r alice -o never.enc plain.bin
check "unknown data source" 2 "$tool" keys --db nosuch
check "database password from a missing file" 2 "$tool" keys --db keys --db-password-file missing.txt
check "listing to a full device" 2 sh -c "\"$tool\" keys --db keys >/dev/full"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
