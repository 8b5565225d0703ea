// fuzz/rawsig.cpp: raw signature checks over arbitrary bytes: ECDSA signatures in DER and of
// fixed width under P-256 and P-384 keys, and opened RSA blocks through the PSS check and the
// OAEP decoding. The first byte chooses the path and the hash; the rest is the signature or
// block.
// seeds: pkc
#include "encoding/signing.h"
#include "pkc/pkc.h"

#include <cstring>

namespace {

int ecKey(int curve) {
    int context = 0;
    if (cryptCreateContextEx(&context, ALGO_ECDSA, MODE_PKC, ARG_NO_PARAMETER) != STATUS_OK)
        return 0;
    PkcComponents record = {};
    record.components[0].value[0] = static_cast<std::uint8_t>(curve >> 8);
    record.components[0].value[1] = static_cast<std::uint8_t>(curve);
    record.components[0].bitLength = 9;
    record.components[3].value[0] = 0x5A; // d: a fixed private scalar
    record.components[3].value[7] = 0x01;
    record.components[3].bitLength = 64;
    if (cryptLoadContext(context, &record, -1) != STATUS_OK) {
        (void)cryptDestroyContext(context);
        return 0;
    }
    return context;
}

constexpr int kHashes[] = {ALGO_SHA, ALGO_SHA256, ALGO_SHA384, ALGO_SHA512};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 1 << 12) return 0;
    static const int p256 = ecKey(EC_P256), p384 = ecKey(EC_P384);
    const int path = data[0] & 7;
    const int hash = kHashes[(data[0] >> 3) & 3];
    const std::uint8_t* in = data + 1;
    const int n = static_cast<int>(size - 1);
    const std::uint8_t digest[64] = {0x42};
    int hashLength = 0;
    (void)getHashSize(hash, &hashLength);
    if (path <= 3) {
        const SignatureParams p = {hash, (path & 1) != 0 ? SIGNATURE_ECDSA_FIXED : ARG_DEFAULT,
                                   ARG_DEFAULT, 1};
        (void)cryptCheckSignatureRaw(in, n, path < 2 ? p256 : p384, &p, digest, hashLength);
    } else if (path <= 5 && n <= WIDE_COMPONENT_BYTES) {
        const int modBits = 8 * n - ((data[0] >> 5) & 7);
        (void)pssVerify(in, n, modBits, hash, digest, hashLength,
                        path == 4 ? PSS_SALT_ANY : hashLength);
    } else if (n <= WIDE_COMPONENT_BYTES) {
        std::uint8_t out[WIDE_COMPONENT_BYTES];
        int length = 0;
        (void)oaepDecode(in, n, hash, hash, nullptr, 0, out, &length);
    }
    return 0;
}
