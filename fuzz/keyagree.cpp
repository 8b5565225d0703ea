// fuzz/keyagree.cpp: the key agreement object reader over arbitrary bytes: the query, and the
// import under a fixed P-256 key (byte 0 even) or X25519 key (odd); whatever opens is a keyed
// session context. The input lies in a heap block of exactly its own size.
// seeds: keyagree
#include "tessera.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_keys.h"

namespace {

struct Keys {
    int ec = 0, x25519 = 0;
};

const Keys& keys() {
    static Keys k = [] {
        Keys made;
        std::uint8_t d[32];
        for (int i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(i + 1);
        fuzzkeys::require(cryptCreateContextEx(&made.ec, ALGO_ECDH, MODE_PKC, ARG_NO_PARAMETER));
        PkcComponents e = {};
        e.components[0].value[0] = 1; // the curve: 256
        e.components[0].bitLength = 9;
        std::memcpy(e.components[3].value, d, 32);
        e.components[3].bitLength = 256;
        fuzzkeys::require(cryptLoadContext(made.ec, &e, ARG_NONE));
        fuzzkeys::require(
            cryptCreateContextEx(&made.x25519, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER));
        PkcComponents r = {};
        std::memcpy(r.components[1].value, d, 32);
        r.components[1].bitLength = 256;
        fuzzkeys::require(cryptLoadContext(made.x25519, &r, ARG_NONE));
        return made;
    }();
    return k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 14) return 0;
    const Keys& k = keys();
    std::vector<std::uint8_t> object(data + 1, data + size);
    const int length = static_cast<int>(object.size());
    ObjectInfo info;
    (void)cryptQueryObjectBounded(object.data(), length, &info);
    int session = 0;
    const int status = cryptImportKeyBounded(object.data(), length,
                                             (data[0] & 1) != 0 ? k.x25519 : k.ec, &session);
    if (status == STATUS_OK) {
        QueryInfo q;
        if (cryptQueryContext(session, &q) != STATUS_OK) std::abort();
        cryptDestroyContext(session);
    } else if (session != 0) {
        std::abort(); // a failure leaves no context
    }
    return 0;
}
