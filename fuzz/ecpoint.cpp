// fuzz/ecpoint.cpp: the SEC 1 point decoder over arbitrary bytes (the curve from the first
// byte): whatever it takes is on the curve, and a compressed point keeps its x and y's parity.
// seeds: ecpoints
#include "keyset_round.h"
#include "pkc/pkc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 256) return 0;
    const int curve = (data[0] & 1) != 0 ? EC_P384 : EC_P256;
    const std::size_t bytes = static_cast<std::size_t>(ecCurveBytes(curve));
    std::uint8_t x[EC_MAX_BYTES], y[EC_MAX_BYTES];
    const int status = ecDecodePoint(curve, data + 1, size - 1, x, y);
    keysetfuzz::check(status == STATUS_OK || status == STATUS_BAD_DATA, "one refusal status");
    if (status != STATUS_OK) return 0;
    keysetfuzz::check(ecCheckPoint(curve, x, y) == STATUS_OK, "a point on the curve");
    keysetfuzz::check(std::memcmp(x, data + 2, bytes) == 0, "x as given");
    if (size - 1 == 1 + bytes)
        keysetfuzz::check((y[bytes - 1] & 1) == (data[1] & 1), "y of the stated parity");
    return 0;
}
