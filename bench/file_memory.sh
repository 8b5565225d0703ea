#!/usr/bin/env bash
# Resident memory and time of `tessera encrypt | tessera decrypt` over a stream of SIZE bytes of
# zeros (default 1G; try 10G), for an RSA recipient and for a pass phrase.
#   bench/file_memory.sh TOOL [SIZE]
set -euo pipefail
tool=$(realpath "$1")
size=${2:-1G}
ring=$(cd "$(dirname "$0")/../tests/data/keyrings/mibench-pgp263i" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'this is a test\n' >key.txt
printf 'memory benchmark\n' >pass.txt
run() { # run NAME ENCRYPT-OPTIONS... -- DECRYPT-OPTIONS...
  local name=$1
  shift
  local enc=() dec=()
  while [ "$1" != "--" ]; do enc+=("$1"); shift; done
  shift
  dec=("$@")
  local start=$SECONDS
  head -c "$size" /dev/zero | /usr/bin/time -f %M -o enc.rss "$tool" encrypt "${enc[@]}" |
    /usr/bin/time -f %M -o dec.rss "$tool" decrypt "${dec[@]}" | wc -c >count
  printf '%-12s %6s: %s bytes out, encrypt %6d KiB, decrypt %6d KiB resident, %d s\n' "$name" \
    "$size" "$(cat count)" "$(tail -1 enc.rss)" "$(tail -1 dec.rss)" $((SECONDS - start))
}
run "RSA" -r austin@umich -k "$ring/pubring.pgp" -- -k "$ring/secring.pgp" --passphrase-file key.txt
run "pass phrase" -p --passphrase-file pass.txt -- --passphrase-file pass.txt
