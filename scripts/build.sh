#!/usr/bin/env bash
# Configures and builds one flavour: release (default), asan (address + undefined), tsan or plain;
# further arguments name the targets to build (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  release) extra=(-DTESSERA_BENCH=ON -DTESSERA_CRYPTOPP_TESTS=ON) ;;
  asan) extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_SANITIZE=address,undefined -DTESSERA_CRYPTOPP_TESTS=ON) ;;
  tsan) extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSERA_SANITIZE=thread -DTESSERA_CRYPTOPP_TESTS=ON) ;;
  # The defaults: only the library's own dependencies (no benchmarks, no Crypto++ tests).
  plain) extra=() ;;
  *) echo "build.sh: unknown flavour '$flavour' (release, asan, tsan, plain)" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja -DTESSERA_WERROR=ON "${extra[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "build/$flavour" -j "${JOBS:-$(nproc)}" "${targets[@]}"
