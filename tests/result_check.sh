#!/usr/bin/env bash
# The header's status marks: a dropped status warns in C99 and in C++, a cast to void silences it
# in C++, the release functions are unmarked, and TESSERA_NO_RESULT_CHECK leaves the marks out.
set -uo pipefail
cc=$1 cxx=$2 include=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check NAME WANT(warn|quiet) LANGUAGE BODY [FLAGS...]
  local name=$1 want=$2 language=$3 body=$4
  shift 4
  local source="$work/t.$language" compiler=$cc standard=-std=c99
  [ "$language" = cpp ] && compiler=$cxx standard=-std=c++20
  printf '#include "tessera.h"\nvoid use(void) { %s }\n' "$body" >"$source"
  if ! "$compiler" "$standard" -Wall -Wextra -c -o "$work/t.o" -I"$include" "$@" "$source" 2>"$work/err"; then
    echo "FAIL: $name: does not compile"; cat "$work/err"; failures=$((failures + 1)); return
  fi
  local got=quiet
  grep -q 'ignoring return value' "$work/err" && got=warn
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: $got, expected $want"; cat "$work/err"; failures=$((failures + 1))
  fi
}
check "C: a dropped status" warn c 'cryptEncrypt(1, 0, 0);'
check "C: a dropped release status" quiet c 'cryptDestroyContext(1); cryptKeysetClose(1); cryptDestroyCert(1);'
check "C: a used status" quiet c 'if (cryptEncrypt(1, 0, 0) != STATUS_OK) return;'
check "C: marks switched off" quiet c 'cryptEncrypt(1, 0, 0);' -DTESSERA_NO_RESULT_CHECK
check "C++: a dropped status" warn cpp 'cryptGetKeyEx(1, 0, 0, 0);'
check "C++: a drop cast to void" quiet cpp '(void)cryptEncrypt(1, 0, 0);'
check "C++: a dropped release status" quiet cpp 'cryptDestroyContext(1);'
[ "$failures" -eq 0 ] && echo "result marks: all checks passed"
[ "$failures" -eq 0 ]
