#!/usr/bin/env bash
# Sets up, checks the formatting, builds and runs the whole test suite: the release build, then
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then a plain configure
# with only the library's own dependencies, then the Debian packages (built, checked with lintian,
# installed, used and removed), then the threaded suites under ThreadSanitizer, then a short
# subset under valgrind memcheck (scripts/valgrind.sh runs everything), then a short run of every
# libFuzzer target (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage says how long the one before it took (README's table of stage times comes from here).
stage_name="" stage_start=$SECONDS
stage() {
  [ -n "$stage_name" ] && echo "-- $stage_name: $((SECONDS - stage_start)) s"
  stage_name=$1 stage_start=$SECONDS
  [ -n "$1" ] && echo "== $1"
  return 0
}
stage "setup"
scripts/setup.sh
# A test run leaves no file in the tree outside build/ (an ignored directory); compared at the end.
untracked() { git ls-files --others --exclude-standard | LC_ALL=C sort; }
untracked >"${TMPDIR:-/tmp}/tessera-untracked.$$"
stage "format (clang-format-14 over the tracked C and C++ files)"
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
  stage "$flavour"
  scripts/build.sh "$flavour"
  (cd "build/$flavour" && ctest --output-on-failure -j "${JOBS:-$(nproc)}")
done
stage "plain configure: only the library's own dependencies (no benchmarks, no Crypto++)"
scripts/build.sh plain
(cd build/plain && ctest --output-on-failure -j "${JOBS:-$(nproc)}")
stage "packages (built, lintian, installed; the examples and the Python binding run on them; removed)"
scripts/package.sh check
stage "tsan (random pool threads, fork, key generation, many-thread stress, file format workers, envelope stream threads, hash batches against destroys)"
scripts/build.sh tsan tessera_unit_tests
# The no-system-source test forks and starts a poll thread in the child, which the thread
# sanitizer refuses whenever any other thread is alive at the fork; it has no threads of its own
# to check and runs in the other builds. So does the envelopes' shut-down test.
build/tsan/tests/tessera_unit_tests --gtest_brief=1 \
  --gtest_filter='Random*:KeyGeneration.*:Stress*:FileFormat.RoundTrips*:FileFormatWorkers.*:FileFormatOffsets.*:HashBatch.ConcurrentDestroy:Envelope.*:Envelope/Tamper.ChunksMoved*:-RandomNoSystemSource.*:Envelope.ShutDown*'
stage "valgrind memcheck (short subset; scripts/valgrind.sh for the whole suite)"
scripts/valgrind.sh quick
stage "constant time under memcheck (X25519, Ed25519 signing: secrets marked undefined)"
scripts/ctgrind.sh
stage "fuzz smoke run (clang-14, ASan + UBSan)"
scripts/fuzz.sh
stage "no untracked file left by the run"
left=$(untracked | LC_ALL=C comm -13 "${TMPDIR:-/tmp}/tessera-untracked.$$" -)
rm -f "${TMPDIR:-/tmp}/tessera-untracked.$$"
if [ -n "$left" ]; then
  echo "test.sh: the test run left files in the tree:" >&2
  printf '%s\n' "$left" | sed 's/^/  /' >&2
  exit 1
fi
stage ""
