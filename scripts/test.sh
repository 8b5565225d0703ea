#!/usr/bin/env bash
# Sets up, checks the formatting, builds and runs the whole test suite: the release build, then
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then a plain configure
# with only the library's own dependencies, then the Debian packages (built, checked with lintian,
# installed, used and removed), then the threaded suites under ThreadSanitizer, then a short
# subset under valgrind memcheck (scripts/valgrind.sh runs everything), then a short run of every
# libFuzzer target (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== format (clang-format-14 over the tracked C and C++ files)"
scripts/format.sh --check
# Private PostgreSQL and MariaDB servers on 127.0.0.1 for the database keyset tests (SQLite needs
# none); stopped on every exit.
dbdir=$(mktemp -d /tmp/tessera-db-XXXXXX)
trap 'scripts/dbservers.sh stop "$dbdir"; rm -rf "$dbdir"' EXIT
scripts/dbservers.sh start "$dbdir"
set -a
. "$dbdir/env"
set +a
for flavour in release asan; do
  echo "== $flavour"
  scripts/build.sh "$flavour"
  (cd "build/$flavour" && ctest --output-on-failure -j "${JOBS:-$(nproc)}")
done
echo "== plain configure: only the library's own dependencies (no benchmarks, no Crypto++)"
scripts/build.sh plain
(cd build/plain && ctest --output-on-failure -j "${JOBS:-$(nproc)}")
echo "== packages (built, lintian, installed; the examples and the Python binding run on them; removed)"
scripts/package.sh check
echo "== tsan (random pool threads, fork, key generation, many-thread stress, file format workers, hash batches against destroys)"
scripts/build.sh tsan tessera_unit_tests
build/tsan/tests/tessera_unit_tests --gtest_brief=1 \
  --gtest_filter='Random*:KeyGeneration.*:Stress*:FileFormat.RoundTrips*:FileFormatWorkers.*:FileFormatOffsets.*:HashBatch.ConcurrentDestroy'
echo "== valgrind memcheck (short subset; scripts/valgrind.sh for the whole suite)"
scripts/valgrind.sh quick
echo "== fuzz smoke run (clang-14, ASan + UBSan)"
scripts/fuzz.sh
