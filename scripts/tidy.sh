#!/usr/bin/env bash
# Runs clang-tidy-14 with the repository's .clang-tidy over the library, the tool and the entry
# (not the tests); findings go to stdout. Not part of test.sh: a run takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
# Configured for clang, so that the compile commands carry only flags clang-tidy understands.
cmake --fresh -S . -B build/tidy -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
run-clang-tidy-14 -p build/tidy -j "${JOBS:-4}" -quiet \
  '/(core|ciphers|hashes|pkc|random|encoding|keysets|library|tools)/'
