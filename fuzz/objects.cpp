// fuzz/objects.cpp: the object readers over arbitrary bytes: queries, conventional and RSA key
// imports, signature checks and data object imports, all through the bounded exports; the RSA
// import's unpadding over chosen opened blocks (encrypted with the public key into a valid
// object), and Diffie-Hellman groups given by their numbers.
// seeds: objects
// seed-prefixes: 00 01 02 03 04 05 06 07 08 09 0A
//
// The input lies in a heap block of exactly its own size, so a read beyond it is caught. Byte 0
// picks the reader; the rest is the object.
#include "tessera.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_keys.h"

namespace {

struct Contexts {
    int desCbc = 0, tripleDesEcb = 0, aesCbc = 0, rsaPrivate = 0, rsaPublic = 0, sha = 0, dh = 0;
    std::vector<std::uint8_t> rsaObject; // an exported RSA key object: its last 128 bytes vary
};

Contexts& contexts() {
    static Contexts c = [] {
        Contexts k;
        const unsigned char key[16] = {1, 35, 69, 103, 137, 171, 205, 239,
                                       2, 4,  6,  8,   10,  12,  14,  16};
        fuzzkeys::require(cryptCreateContextEx(&k.desCbc, ALGO_DES, MODE_CBC, ARG_NO_PARAMETER));
        fuzzkeys::require(cryptLoadContext(k.desCbc, key, 8));
        fuzzkeys::require(
            cryptCreateContextEx(&k.tripleDesEcb, ALGO_3DES, MODE_ECB, ARG_NO_PARAMETER));
        fuzzkeys::require(cryptLoadContext(k.tripleDesEcb, key, 16));
        fuzzkeys::require(cryptCreateContextEx(&k.aesCbc, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER));
        fuzzkeys::require(cryptLoadContext(k.aesCbc, key, 16));
        fuzzkeys::loadRsa(&k.rsaPrivate, false);
        fuzzkeys::loadRsa(&k.rsaPublic, true);
        fuzzkeys::require(cryptCreateContextEx(&k.sha, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER));
        fuzzkeys::require(cryptEncrypt(k.sha, const_cast<unsigned char*>(key), 16));
        fuzzkeys::require(cryptEncrypt(k.sha, const_cast<unsigned char*>(key), 0));
        fuzzkeys::require(cryptCreateContextEx(&k.dh, ALGO_DH, MODE_PKC, ARG_NO_PARAMETER));
        fuzzkeys::require(cryptAddRandom(nullptr, -2));
        fuzzkeys::require(randomFlush());
        int session = 0, length = 0;
        fuzzkeys::require(cryptCreateContextEx(&session, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER));
        fuzzkeys::require(cryptLoadContext(session, key, 16));
        k.rsaObject.resize(512);
        if (cryptExportKey(k.rsaObject.data(), &length, k.rsaPublic, session) != 0) std::abort();
        k.rsaObject.resize(static_cast<std::size_t>(length));
        cryptDestroyContext(session);
        return k;
    }();
    return c;
}

void dropIfMade(int handle) {
    if (handle != 0) cryptDestroyContext(handle);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)contexts(); // made before the first input, so they are no per-input leak
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    Contexts& c = contexts();
    std::vector<std::uint8_t> object(data + 1, data + size);
    object.shrink_to_fit();
    const int n = static_cast<int>(object.size());
    const void* p = object.empty() ? data : object.data();
    int session = 0, start = 0, length = 0, hash = 0;
    ObjectInfo info;
    switch (data[0] % 11) {
    case 0:
        (void)cryptQueryObjectBounded(p, n, &info);
        break;
    case 1:
        (void)cryptImportKeyBounded(p, n, c.desCbc, &session);
        break;
    case 2:
        (void)cryptImportKeyBounded(p, n, c.tripleDesEcb, &session);
        break;
    case 3:
        (void)cryptImportKeyBounded(p, n, c.rsaPrivate, &session);
        break;
    case 4:
        (void)cryptCheckSignatureBounded(p, n, c.rsaPublic, c.sha);
        break;
    case 5:
        (void)cryptImportObjectBounded(p, n, &start, &length, &hash);
        // The header lies in the buffer; the payload may follow outside it.
        if (start < 0 || length < 0 || start > n) std::abort();
        break;
    case 6: {
        int target = c.desCbc;
        (void)cryptImportObjectBounded(p, n, &start, &length, &target);
        break;
    }
    case 7: { // the opened block is the input: public operation, then the import opens it again
        std::vector<std::uint8_t> block(128, 0);
        if (!object.empty())
            std::memcpy(block.data(), object.data(), object.size() < 128 ? object.size() : 128);
        block[0] = 0x00; // below n
        const bool zero = std::all_of(block.begin(), block.end(), [](auto b) { return b == 0; });
        if (cryptEncrypt(c.rsaPublic, block.data(), -1) != 0) break;
        std::vector<std::uint8_t> wrapped = c.rsaObject;
        std::memcpy(wrapped.data() + wrapped.size() - 128, block.data(), 128);
        const int status = cryptImportKeyBounded(wrapped.data(), static_cast<int>(wrapped.size()),
                                                 c.rsaPrivate, &session);
        // One status for every failure after the private operation, and nothing left behind.
        // (0 is no RSA value: refused before the private operation.)
        if (zero ? status != STATUS_BAD_DATA
                 : status != 0 && (status != STATUS_WRONG_KEY || session != 0))
            std::abort();
        break;
    }
    case 8: { // a group given by its numbers: p and g each as a length byte and value
        PkcComponents group;
        std::memset(&group, 0, sizeof group);
        group.isPublicKey = -2;
        std::size_t at = 0;
        for (int i = 0; i < 2 && at < object.size(); ++i) {
            std::size_t len = object[at++] * 2u;
            if (len > object.size() - at) len = object.size() - at;
            if (len > 0) std::memcpy(group.components[i].value, object.data() + at, len);
            group.components[i].bitLength = static_cast<int>(8 * len);
            at += len;
        }
        if (cryptLoadContext(c.dh, &group, ARG_NONE) != 0) break;
        std::vector<std::uint8_t> value(512, 0x5A);
        if (cryptEncrypt(c.dh, value.data(), -1) == 0) (void)cryptDecrypt(c.dh, value.data(), -1);
        break;
    }
    case 9:
        (void)cryptImportKeyBounded(p, n, c.aesCbc, &session);
        break;
    default: {
        int target = c.aesCbc;
        (void)cryptImportObjectBounded(p, n, &start, &length, &target);
        break;
    }
    }
    dropIfMade(session);
    if (data[0] % 11 == 5) dropIfMade(hash);
    return 0;
}
