# tests/tool_prelude.sh: sourced by the tool's end-to-end scripts: a scratch directory to work
# in, removed on exit, and the pass and failure counts with the checks that keep them.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0 passed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }
check() { # check NAME EXPECTED-EXIT COMMAND...
  local name=$1 expected=$2
  shift 2
  "$@" >out.txt 2>err.txt
  local rc=$?
  if [ "$rc" -ne "$expected" ]; then
    fail "$name: exit $rc, expected $expected"; sed 's/^/  | /' err.txt out.txt | head -8
  else
    pass
  fi
}
same() { # same NAME FILE1 FILE2
  if cmp -s "$2" "$3"; then pass; else fail "$1: $2 and $3 differ"; fi
}
contains() { # contains NAME FILE TEXT
  if grep -qF -- "$3" "$2"; then pass; else fail "$1: no '$3' in $2"; fi
}
says() { # says NAME PATTERN: the last command's standard error matches PATTERN
  if grep -q -- "$2" err.txt; then pass; else fail "$1: no '$2' in: $(head -3 err.txt)"; fi
}
shows() { # shows NAME PATTERN: the last command's standard output matches PATTERN
  if grep -q -- "$2" out.txt; then pass; else fail "$1: no '$2' in: $(head -5 out.txt)"; fi
}
never() { # never NAME PATTERN: neither output of the last command matches PATTERN
  if grep -q -- "$2" err.txt out.txt; then fail "$1: '$2' appears"; else pass; fi
}
