#!/usr/bin/env bash
# Runs the unit tests, the public tests and the tool test under valgrind memcheck on an optimised
# build with debug information and no sanitizer (build/valgrind). Any invalid access, use of
# uninitialised memory, or definite or indirect leak fails the run; "still reachable" and
# "possibly lost" blocks (OpenSSL's and the ODBC driver's caches) do not. scripts/valgrind.supp
# holds the suppressions (the secret-search tests' deliberate reads of the dead stack).
#   scripts/valgrind.sh          the whole suite, in groups run side by side (VALGRIND_JOBS, 4)
#   scripts/valgrind.sh quick    a short subset: secure memory, contexts, objects, argument sweep, faults
# Both modes also run the constant-time check (tests/ctgrind_test.cpp, which says how to add a
# case): its secrets are marked undefined, so that memcheck reports every branch and memory index
# computed from one; scripts/ctgrind.supp names what is knowingly outside it.
# Logs: build/valgrind/memcheck/<group>.<pid>.log (one per process, forked children included).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-full}
build=build/valgrind
cmake -S . -B "$build" -G Ninja -DTESSERA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSERA_CRYPTOPP_TESTS=ON -DTESSERA_CTGRIND=ON >/dev/null
cmake --build "$build" -j 6 --target tessera_unit_tests tessera_public_tests tessera_tool
logs=$build/memcheck
rm -rf "$logs" && mkdir -p "$logs"
memcheck() { # memcheck GROUP PROGRAM ARGS...
  local group=$1
  shift
  valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --error-exitcode=97 --num-callers=30 \
    --suppressions="$PWD/scripts/valgrind.supp" --log-file="$logs/$group.%p.log" "$@"
}

# The slow suites (big-number arithmetic) each get a group of their own; the rest share one.
slow=('Sizes/RsaDifferential*' 'ReadPublicKey*' 'DhGroups*:Groups/DhAgreement*'
  'CertificateFile*:KeyringFile*:SecureMemory*:Blowfish*')
groups=() filters=()
if [ "$mode" = quick ]; then
  groups=(unit-quick)
  filters=('SecureMemory.*:SecureRelease.*:Context.*:Lifecycle.*:KeyLoad.*:KeyInfo.*:DataObject.*:ObjectQuery.*:BoundedReaders.*:HeaderBounds.*:ConventionalKeyExchange.*:ArgumentSweep.*:AllocationFaults.*:Asn1Read.*:KeyringLookup.*')
else
  # The 8192-bit key generation would take the better part of an hour under memcheck (libcrypto's
  # prime search); every other 8192-bit path runs.
  rest=-LargeKeys.GeneratedAtTheLargestSize:
  for i in "${!slow[@]}"; do
    groups+=("unit-$((i + 1))") filters+=("${slow[$i]}")
    rest+="${slow[$i]}:"
  done
  groups+=(unit-rest) filters+=("${rest%:}")
fi

# A tool that runs the real one under memcheck, for the tool test script.
cat >"$logs/tool" <<EOF
#!/usr/bin/env bash
exec valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \\
  --show-leak-kinds=definite,indirect --error-exitcode=97 --num-callers=30 \\
  --suppressions="$PWD/scripts/valgrind.supp" --log-file="$PWD/$logs/tool.%p.log" "$PWD/$build/tools/tessera" "\$@"
EOF
chmod +x "$logs/tool"

jobs=${VALGRIND_JOBS:-4}
pids=() names=()
run() { # run NAME COMMAND...: in the background, at most $jobs at a time
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  local name=$1
  shift
  "$@" >"$logs/$name.out" 2>&1 &
  pids+=($!) names+=("$name")
}
for i in "${!groups[@]}"; do
  run "${groups[$i]}" memcheck "${groups[$i]}" "$build/tests/tessera_unit_tests" --gtest_brief=1 \
    --gtest_filter="${filters[$i]}"
done
run public memcheck public "$build/tests/tessera_public_tests" --gtest_brief=1
run ctgrind env TESSERA_CTGRIND=1 valgrind --tool=memcheck --error-exitcode=97 --num-callers=30 \
  --track-origins=yes --suppressions="$PWD/scripts/valgrind.supp" \
  --suppressions="$PWD/scripts/ctgrind.supp" --log-file="$logs/ctgrind.%p.log" \
  "$build/tests/tessera_unit_tests" --gtest_brief=1 --gtest_filter='Ctgrind.*'
[ "$mode" = quick ] || run tool tests/tool_test.sh "$PWD/$logs/tool" "$PWD/tests/data"

status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "valgrind.sh: ${names[$i]} failed (output: $logs/${names[$i]}.out)" >&2
    tail -5 "$logs/${names[$i]}.out" >&2
    status=1
  fi
done
# A log without a summary is a forked child that went on to exec a program of its own.
bad=$(grep -l 'ERROR SUMMARY: [1-9]' "$logs"/*.log || true)
if [ -n "$bad" ]; then
  echo "valgrind.sh: memcheck errors in:" $bad >&2
  status=1
fi
echo "valgrind.sh: $(ls "$logs"/*.log | wc -l) processes checked, $(echo "$bad" | grep -c . || true) with errors"
exit $status
