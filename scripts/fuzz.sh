#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-14 under AddressSanitizer and
# UndefinedBehaviorSanitizer (build/fuzz), then runs each one briefly over seeds from tests/data.
#   scripts/fuzz.sh [target...]   FUZZ_SECONDS=n: run time per target; by default FUZZ_BUDGET
#                                 seconds (24) are shared out over the targets, at least 3 each
# A target fuzz/<name>.cpp may say where its seeds come from in its first lines:
#   // seeds: asn1 objects          directories under tests/data: every "Key = <hex>" line of their
#                                   .vec files becomes a seed, other files are seeds as they are
#   // seed-prefixes: 0011 0203     each seed is also used behind each of these hex prefixes
# fuzz/corpus/<name>/ holds the minimised corpus of the long campaign runs; it seeds each run too.
# tests/data/fuzz/<name>/ holds the inputs of crashes found and fixed; they always run first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DTESSERA_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  >/dev/null
cmake --build "$build" -j 6 --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

if [ -n "${FUZZ_SECONDS:-}" ]; then
  seconds=$FUZZ_SECONDS
else
  seconds=$(( ${FUZZ_BUDGET:-24} / ${#targets[@]} ))
  [ "$seconds" -ge 3 ] || seconds=3
fi

# Writes each "Key = <hex>" value of the .vec files in $1 as a file in $2 (with each prefix of $3).
extract_seeds() {
  local dir=$1 out=$2 prefixes=$3
  [ -d "$dir" ] || return 0
  find "$dir" -maxdepth 1 -type f ! -name '*.vec' -exec cp {} "$out"/ \;
  find "$dir" -maxdepth 1 -type f -name '*.vec' -print0 |
    xargs -0 -r perl -ne '
      BEGIN { ($out, @prefixes) = (shift @ARGV, split(" ", shift @ARGV)); push @prefixes, "" }
      next unless /^\s*[A-Za-z][\w-]*\s*=\s*([0-9A-Fa-f ]+?)\s*$/;
      (my $hex = $1) =~ s/ //g;
      next if length($hex) < 2 || length($hex) % 2;
      for my $p (@prefixes) {
        (my $base = $ARGV) =~ s|.*/||;
        open(my $f, ">", sprintf("%s/%s-%05d", $out, $base, ++$n)) or die;
        binmode $f; print $f pack("H*", $p . $hex); close $f;
      }' "$out" "$prefixes"
}

status=0
for name in "${targets[@]}"; do
  source=fuzz/$name.cpp
  [ -f "$source" ] || { echo "fuzz.sh: no target $source" >&2; exit 2; }
  corpus=$build/corpus/$name
  rm -rf "$corpus" && mkdir -p "$corpus" "$build/artifacts"
  prefixes=$(sed -n '1,20s|^// seed-prefixes: *||p' "$source" | head -1)
  for family in $(sed -n '1,20s|^// seeds: *||p' "$source" | head -1); do
    extract_seeds "tests/data/$family" "$corpus" "$prefixes"
  done
  if [ -d "fuzz/corpus/$name" ]; then
    find "fuzz/corpus/$name" -maxdepth 1 -type f -exec cp {} "$corpus"/ \;
  fi
  regressions=()
  [ -d "tests/data/fuzz/$name" ] && regressions=("tests/data/fuzz/$name")
  echo "== fuzz_$name: $(find "$corpus" -type f | wc -l) seeds, ${seconds}s"
  if ! "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$corpus" \
      "${regressions[@]}" 2>"$build/$name.log"; then
    tail -40 "$build/$name.log"
    echo "fuzz_$name FAILED (log: $build/$name.log, input in $build/artifacts/)" >&2
    status=1
  else
    sed -n 's/^#\([0-9]*\)[[:space:]]*DONE.*cov: \([0-9]*\).*/   \1 runs, coverage \2: no failure/p' \
      "$build/$name.log"
  fi
done
exit $status
