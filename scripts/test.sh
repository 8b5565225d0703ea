#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the release build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
for flavour in release asan; do
  echo "== $flavour"
  scripts/build.sh "$flavour"
  (cd "build/$flavour" && ctest --output-on-failure -j "$(nproc)")
done
