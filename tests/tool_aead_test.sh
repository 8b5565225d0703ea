#!/usr/bin/env bash
# The tool's AEAD rows: info lists each AEAD with its nonce lengths and a passing self-test, and
# bench measures each AEAD and key size.
set -uo pipefail
tool=$1
source "$(dirname "$0")/tool_prelude.sh"

check "info" 0 "$tool" info
for row in "AES-GCM +AEAD .* 1/12/128" "ChaCha20-Poly1305 +AEAD .* 12/12/12" \
  "XChaCha20-Poly1305 +AEAD .* 24/24/24"; do
  grep -qE "^$row +passed$" out.txt && pass || fail "info lists no passing row '$row'"
done
check "bench gcm poly1305" 0 "$tool" bench --time 20 gcm poly1305
for row in AES-128-GCM AES-192-GCM AES-256-GCM ChaCha20-Poly1305 XChaCha20-Poly1305; do
  grep -qE "^$row +[0-9.]+ MB/s$" out.txt && pass || fail "bench has no $row row"
done
[ "$(wc -l <out.txt)" -eq 6 ] && pass || fail "bench gcm poly1305 printed other rows"

echo "tool AEAD: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
