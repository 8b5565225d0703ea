#!/usr/bin/env bash
# Installs what building and testing tessera needs (Debian 12, as root or with sudo).
# Quick when everything is already there: apt runs only for missing packages.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcrypto++-dev libtomcrypt-dev libgcrypt20-dev nettle-dev
  unixodbc-dev libsqliteodbc
  postgresql odbc-postgresql mariadb-server mariadb-client odbc-mariadb
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14
  groff-base man-db
  valgrind
  ca-certificates
  # Peers and oracles: real clients for the interoperability tests, and the reference KDF and
  # curve implementations for the differential tests and benchmarks.
  age gnupg gnupg1 openssh-client debian-archive-keyring
  libsodium-dev libargon2-dev zlib1g-dev
  # Packaging and the ABI check; the Python binding's tests.
  abigail-tools debhelper lintian python3-pytest python3-cffi python3-venv python3-setuptools
  openssl xxd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  # The database servers are for the tests' own private instances: no packaged service starts.
  policy=/usr/sbin/policy-rc.d
  placed=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    placed=yes
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  if [ -n "$placed" ]; then $sudo rm -f "$policy"; fi
fi
