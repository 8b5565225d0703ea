#!/usr/bin/env bash
# Where the tool's commands write: a link planted at the output path is replaced as a name and
# its target left alone, an abrupt end leaves nothing visible, the named fallback where O_TMPFILE
# is refused, and an input that changes while encrypt reads it.
set -uo pipefail
tool=$1
data=${2:?usage: tool_output_test.sh TOOL TEST-DATA-DIR [NO-TMPFILE-PRELOAD]}
preload=${3:-}
source "$(dirname "$0")/tool_prelude.sh"

head -c 200003 /dev/urandom >plain.bin
printf 'correct horse battery staple\n' >pass.txt
printf 'key pass phrase\n' >kp.txt
mkdir shared outside
check "encrypt" 0 "$tool" encrypt -p --passphrase-file pass.txt -o plain.enc plain.bin
check "keygen" 0 "$tool" keygen --bits 1024 --passphrase-file kp.txt -o signer
only() { # only NAME DIR ENTRY...: DIR holds exactly these entries (hidden ones included)
  local name=$1 dir=$2
  shift 2
  local got want
  got=$(ls -A "$dir" | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
  if [ "$got" = "$want" ]; then pass; else fail "$name: $dir holds '$got', expected '$want'"; fi
}
# plant NAME: a link shared/NAME to a file outside the directory, which must stay as it is
plant() {
  printf 'not yours\n' >"outside/$1"
  ln -sfn "../outside/$1" "shared/$1"
}
untouched() { # untouched NAME COMMAND-NAME
  printf 'not yours\n' | cmp -s - "outside/$1" && pass || fail "$2 wrote through the link to outside/$1"
}
replaced() { # replaced NAME COMMAND-NAME EXPECTED-CONTENT-FILE
  if [ -f "shared/$1" ] && [ ! -L "shared/$1" ] && cmp -s "$3" "shared/$1"; then pass; else
    fail "$2: shared/$1 is not a regular file holding the output"
  fi
}

# A planted link, for every command that replaces a file.
plant enc
check "encrypt over a link, refused" 2 "$tool" encrypt -p --passphrase-file pass.txt -o shared/enc plain.bin
untouched enc "encrypt without --force"
check "encrypt over a link" 0 "$tool" encrypt --force -p --passphrase-file pass.txt -o shared/enc plain.bin
untouched enc encrypt
check "the file written decrypts" 0 "$tool" decrypt --passphrase-file pass.txt -o back.bin shared/enc
same "encrypt over a link" plain.bin back.bin
plant dec
check "decrypt over a link" 0 "$tool" decrypt --force --passphrase-file pass.txt -o shared/dec plain.enc
untouched dec decrypt
replaced dec decrypt plain.bin
plant sig
check "sign over a link" 0 "$tool" sign --force --allow-weak-key -k signer.pem --passphrase-file kp.txt -o shared/sig plain.bin
untouched sig sign
check "the signature verifies" 0 "$tool" verify -k signer.pub.pem plain.bin shared/sig
# keygen makes new files only: a link there, even a dangling one, is refused and not followed.
plant key.pem
check "keygen over a link" 2 "$tool" keygen --bits 1024 --passphrase-file kp.txt -o shared/key
untouched key.pem keygen
ln -s ../outside/fresh.pem shared/dangling.pem
check "keygen over a dangling link" 2 "$tool" keygen --bits 1024 --passphrase-file kp.txt -o shared/dangling
[ ! -e outside/fresh.pem ] && pass || fail "keygen created the target of a dangling link"
# A link's own directory part is followed: only the last component is a name to replace.
ln -s shared via
check "decrypt into a linked directory" 0 "$tool" decrypt --passphrase-file pass.txt -o via/direct plain.enc
same "decrypt into a linked directory" plain.bin shared/direct
# Devices and standard output are written in place, through a link too.
check "decrypt to /dev/null" 0 "$tool" decrypt --passphrase-file pass.txt -o /dev/null plain.enc
check "decrypt to /dev/stdout, a file" 0 sh -c "\"$tool\" decrypt --force --passphrase-file pass.txt -o /dev/stdout plain.enc >stdout.bin"
same "decrypt to /dev/stdout" plain.bin stdout.bin
[ -L /dev/stdout ] && pass || fail "/dev/stdout was replaced"
only "nothing else in the shared directory" shared enc dec sig key.pem dangling.pem direct

# kill -9 in the middle of a decryption: verified plaintext has been written, yet no name holds
# it. The input comes through a pipe that is kept open, so the tool waits inside the stream.
abrupt() { # abrupt NAME SIGNAL [ENV...]: decrypt into fresh/, end it with SIGNAL mid-stream
  local name=$1 signal=$2
  shift 2
  rm -rf fresh pipe && mkdir fresh && mkfifo pipe
  env "$@" "$tool" decrypt --passphrase-file pass.txt -o fresh/plain.bin <pipe 2>/dev/null &
  local pid=$! size=0
  exec 4>pipe
  head -c 150000 plain.enc >&4
  # Until the temporary file (named or not) holds some of the plaintext.
  for _ in $(seq 600); do
    for f in /proc/$pid/fd/*; do
      case $(readlink "$f" 2>/dev/null) in *"/fresh/"*) size=$(stat -L -c %s "$f" 2>/dev/null || echo 0) ;; esac
    done
    [ "${size:-0}" -gt 0 ] && break
    sleep 0.05
  done
  [ "${size:-0}" -gt 0 ] && pass || fail "$name: no plaintext was written before the signal"
  kill "-$signal" "$pid"
  wait "$pid" 2>/dev/null
  exec 4>&-
  only "$name leaves nothing" fresh
}
abrupt "kill -9 mid-decrypt" KILL
abrupt "SIGTERM mid-decrypt" TERM

# Where the file system refuses O_TMPFILE: a named temporary file in the same directory, removed
# on failure and on a signal; links are still replaced as names.
if [ -n "$preload" ]; then
  fallback=(LD_PRELOAD="$preload" ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0")
  plant fb
  check "named fallback over a link" 0 env "${fallback[@]}" "$tool" decrypt --force --passphrase-file pass.txt -o shared/fb plain.enc
  untouched fb "the named fallback"
  replaced fb "the named fallback" plain.bin
  cp plain.enc bad.enc && printf x | dd of=bad.enc bs=1 seek=150000 conv=notrunc 2>/dev/null
  check "named fallback, a damaged file" 1 env "${fallback[@]}" "$tool" decrypt --passphrase-file pass.txt -o shared/never bad.enc
  abrupt "SIGTERM mid-decrypt, named fallback" TERM "${fallback[@]}"
  only "the named fallback leaves nothing else" shared enc dec sig key.pem dangling.pem direct fb
fi

# An input that changes after encrypt opened it is refused, and nothing is written. The pass
# phrase comes through a pipe, read after the input is opened: the change falls in between.
changing() { # changing NAME COMMAND...: COMMAND changes input.bin while encrypt waits
  local name=$1
  shift
  head -c 300000 /dev/urandom >input.bin
  touch -d '2020-01-01 00:00:00' input.bin
  rm -f phrase && mkfifo phrase
  "$tool" encrypt -p --passphrase-file phrase -o changed.enc input.bin >out.txt 2>err.txt &
  local pid=$!
  exec 5>phrase # returns once the tool opens the pipe, the input already open
  "$@"
  printf 'x\n' >&5
  exec 5>&-
  wait "$pid"
  local rc=$?
  [ "$rc" -eq 1 ] && pass || fail "$name: exit $rc, expected 1"
  contains "$name" err.txt "the input changed while it was read"
  [ ! -e changed.enc ] && pass || fail "$name: output left behind"
}
changing "input shrinks" truncate -s 100000 input.bin
changing "input grows" sh -c 'head -c 5000 /dev/urandom >>input.bin'
changing "input rewritten in place" dd if=/dev/urandom of=input.bin bs=1000 count=1 conv=notrunc status=none
# Unchanged, the same path encrypts (the check itself passes a file left alone).
check "unchanged input" 0 "$tool" encrypt -p --passphrase-file pass.txt -o same.enc plain.bin

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
