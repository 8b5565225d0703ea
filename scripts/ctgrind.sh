#!/usr/bin/env bash
# Constant-time check of the operations on secrets, in the style of ctgrind: the tests named
# below mark their secrets undefined (VALGRIND_MAKE_MEM_UNDEFINED) and memcheck reports every
# branch or memory index that depends on them. Runs on the build scripts/valgrind.sh makes
# (build/valgrind: optimised, debug information, no sanitizer); any report fails the run.
#   scripts/ctgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/valgrind
# The same configuration as scripts/valgrind.sh, so that the two share one build.
cmake -S . -B "$build" -G Ninja -DTESSERA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSERA_CRYPTOPP_TESTS=ON -DTESSERA_CTGRIND=ON >/dev/null
cmake --build "$build" -j 6 --target tessera_unit_tests
tests='CurveConstantTime.*'
valgrind --tool=memcheck --error-exitcode=97 --num-callers=30 --track-origins=yes \
  --suppressions="$PWD/scripts/ctgrind.supp" \
  "$build/tests/tessera_unit_tests" --gtest_filter="$tests" --gtest_brief=1
echo "ctgrind: no branch or index on a secret in $tests"
