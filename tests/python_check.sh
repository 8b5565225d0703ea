#!/usr/bin/env bash
# The Python binding: installed with pip into a fresh virtual environment (offline, from
# python/), then its pytest suite run against this build's library.
# usage: python_check.sh LIBRARY SOURCE_DIR
set -euo pipefail
library=$1 source=$2
python=""
for p in /usr/bin/python3 python3; do
  if command -v "$p" >/dev/null && "$p" -c 'import pytest, setuptools, venv' 2>/dev/null; then
    python=$p
    break
  fi
done
if [ -z "$python" ]; then
  echo "no Python 3 with pytest and setuptools (python3-pytest): skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source/python" "$work/src"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-index --no-build-isolation "$work/src" >"$work/pip.log" 2>&1 ||
  { cat "$work/pip.log"; echo "pip install ./python failed"; exit 1; }
cd "$work"
export TESSERA_LIBRARY=$library PYTHONDONTWRITEBYTECODE=1
where=$("$work/venv/bin/python" -c 'import tessera, os; print(os.path.dirname(tessera.__file__))')
case "$where" in "$work/venv/"*) ;; *) echo "tessera imported from $where, not the install"; exit 1 ;; esac
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$source/python/tests"
