#!/usr/bin/env bash
# The tool with a database keyset: creating the table, adding keys from files, listing them, a
# read-only listing that writes nothing, and the database password never on the command line.
set -uo pipefail
tool=$1
data=$2
source "$(dirname "$0")/tool_prelude.sh"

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
contains "list without a table names it" err.txt "table tessera_keys is missing or cannot be read ('tessera keys --db keys --create-table' creates it)"
check "a recipient without a table" 2 "$tool" encrypt --db keys -r bob "$data/keysets/pubring.pgp"
contains "a recipient without a table" err.txt "table tessera_keys is missing"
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
[ "$(grep -c '^  ' out.txt)" = "$lines" ] && pass || fail "a second add changed the table"
# Recipients from the database: by name, ambiguity and weak keys refused, the file decrypts with
# the secret keyring.
head -c 70000 /dev/urandom >plain.bin
printf 'alice pass phrase\n' >alice.txt
check "encrypt for a database recipient" 0 "$tool" encrypt --db keys -r alice@example.org --allow-weak-key -o alice.enc plain.bin
check "decrypt it" 0 "$tool" decrypt -k "$data/keysets/secring.pgp" --passphrase-file alice.txt -o alice.dec alice.enc
cmp -s plain.bin alice.dec && pass || fail "database recipient round trip"
check "ambiguous database recipient" 2 "$tool" encrypt --db keys -r example.org --allow-weak-key -o never.enc plain.bin
contains "candidates listed" err.txt "names"
check "weak database recipient" 2 "$tool" encrypt --db keys -r alice@example.org -o never.enc plain.bin
check "unknown database recipient" 2 "$tool" encrypt --db keys -r nobody -o never.enc plain.bin
[ ! -e never.enc ] && pass || fail "a refused encryption left output"
check "keyring and database together" 2 "$tool" encrypt --db keys -k "$data/keysets/pubring.pgp" -r alice -o never.enc plain.bin
check "unknown data source" 2 "$tool" keys --db nosuch
check "database password from a missing file" 2 "$tool" keys --db keys --db-password-file missing.txt
check "listing to a full device" 2 sh -c "\"$tool\" keys --db keys >/dev/full"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
