#!/usr/bin/env bash
# Runs clang-tidy-14 with the repository's .clang-tidy over the library, the tool and the entry
# (not the tests); findings go to stdout. Not part of test.sh: a run takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/tidy -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
run-clang-tidy-14 -p build/tidy -j "${JOBS:-4}" -quiet \
  '/(core|ciphers|hashes|pkc|random|encoding|keysets|library|tools)/'
