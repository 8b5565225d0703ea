#!/usr/bin/env bash
# Builds the Debian packages (libtessera2, libtessera-dev, tessera, python3-tessera) from the
# tracked files into build/deb/, checks them with lintian, and with `check` also installs them
# on this machine, builds and runs the examples against the installed files with pkg-config,
# runs the Python binding's tests against the installed packages, and removes them again.
# usage: scripts/package.sh [check]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/deb
work=$(mktemp -d /tmp/tessera-deb-XXXXXX)
installed=""
cleanup() {
  if [ -n "$installed" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq --purge python3-tessera tessera \
      libtessera-dev libtessera2 >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A copy of what git tracks (plus uncommitted changes to it), so nothing of build/ goes in.
mkdir -p "$work/tessera"
git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' |
  tar --null -T - -cf - | tar -xf - -C "$work/tessera"
(cd "$work/tessera" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} nocheck" \
  dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1) ||
  { tail -50 "$work/build.log"; echo "package: dpkg-buildpackage failed"; exit 1; }
rm -rf "$out"
mkdir -p "$out"
mv "$work"/*.deb "$out/"
echo "package: built $(cd "$out" && echo *.deb)"
lintian --fail-on error "$out"/*.deb
echo "package: lintian reports no errors"

[ "${1:-}" = check ] || exit 0
if dpkg-query -W libtessera2 >/dev/null 2>&1; then
  echo "package: libtessera2 is already installed here; not touching it"
  exit 1
fi
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$out"/*.deb >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "package: apt-get install failed"; exit 1; }
dpkg -L libtessera2 | grep '/libtessera\.so\.2$' >/dev/null || { echo "package: no libtessera.so.2"; exit 1; }
tessera --version >/dev/null
[ -f /usr/share/bash-completion/completions/tessera ] || { echo "package: no bash completion"; exit 1; }

# The examples against the installed header and library only.
keys=$root/tests/data/keysets
abc=$root/examples/data/abc.txt
mkdir "$work/examples"
for example in hash_file passphrase rsa_wrap sign_verify keyring aead; do
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror -o "$work/examples/$example" "$root/examples/$example.c" \
    $(pkg-config --cflags --libs tessera)
  if ldd "$work/examples/$example" | grep "$root/build" >/dev/null; then
    echo "package: $example links a build tree's library"
    exit 1
  fi
done
"$work/examples/hash_file" "$abc" | grep '^a9993e364706816aba3e25717850c26c9cd0d89d ' >/dev/null ||
  { echo "package: hash_file gave a wrong digest"; exit 1; }
"$work/examples/passphrase" >/dev/null
"$work/examples/rsa_wrap" "$keys/pubring.pgp" "$keys/secring.pgp" alice "alice pass phrase" >/dev/null
"$work/examples/sign_verify" "$abc" "$keys/secring.pgp" "$keys/pubring.pgp" alice \
  "alice pass phrase" >/dev/null
"$work/examples/keyring" "$keys/pubring.pgp" BOB >/dev/null
"$work/examples/aead" >/dev/null
echo "package: the examples build and run against the installed packages"

# The Python binding as installed, on the installed library.
if /usr/bin/python3 -c 'import pytest' 2>/dev/null; then
  (cd "$work" && env -u TESSERA_LIBRARY -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q \
    -p no:cacheprovider "$root/python/tests")
  where=$(cd "$work" && /usr/bin/python3 -c 'import tessera; print(tessera.__file__)')
  case "$where" in /usr/lib/python3/dist-packages/*) ;; *)
    echo "package: the binding came from $where"; exit 1 ;; esac
fi
echo "package: installed, used and removed"
