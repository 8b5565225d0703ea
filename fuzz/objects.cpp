// fuzz/objects.cpp: the object readers over arbitrary bytes: queries, conventional and RSA key
// imports, signature checks and data object imports, all through the bounded exports.
// seeds: objects
// seed-prefixes: 00 01 02 03 04 05 06 07 08
//
// The input lies in a heap block of exactly its own size, so a read beyond it is caught. Byte 0
// picks the reader; the rest is the object.
#include "tessera.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_keys.h"

namespace {

struct Contexts {
    int desCbc = 0, tripleDesEcb = 0, aesCbc = 0, rsaPrivate = 0, rsaPublic = 0, sha = 0;
};

Contexts& contexts() {
    static Contexts c = [] {
        Contexts k;
        const unsigned char key[16] = {1, 35, 69, 103, 137, 171, 205, 239,
                                       2, 4,  6,  8,   10,  12,  14,  16};
        cryptCreateContextEx(&k.desCbc, ALGO_DES, MODE_CBC, ARG_NO_PARAMETER);
        cryptLoadContext(k.desCbc, key, 8);
        cryptCreateContextEx(&k.tripleDesEcb, ALGO_3DES, MODE_ECB, ARG_NO_PARAMETER);
        cryptLoadContext(k.tripleDesEcb, key, 16);
        cryptCreateContextEx(&k.aesCbc, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER);
        cryptLoadContext(k.aesCbc, key, 16);
        fuzzkeys::loadRsa(&k.rsaPrivate, false);
        fuzzkeys::loadRsa(&k.rsaPublic, true);
        cryptCreateContextEx(&k.sha, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER);
        cryptEncrypt(k.sha, const_cast<unsigned char*>(key), 16);
        cryptEncrypt(k.sha, const_cast<unsigned char*>(key), 0);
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
    switch (data[0] % 9) {
    case 0:
        cryptQueryObjectBounded(p, n, &info);
        break;
    case 1:
        cryptImportKeyBounded(p, n, c.desCbc, &session);
        break;
    case 2:
        cryptImportKeyBounded(p, n, c.tripleDesEcb, &session);
        break;
    case 3:
        cryptImportKeyBounded(p, n, c.rsaPrivate, &session);
        break;
    case 4:
        cryptCheckSignatureBounded(p, n, c.rsaPublic, c.sha);
        break;
    case 5:
        cryptImportObjectBounded(p, n, &start, &length, &hash);
        // The header lies in the buffer; the payload may follow outside it.
        if (start < 0 || length < 0 || start > n) std::abort();
        break;
    case 6: {
        int target = c.desCbc;
        cryptImportObjectBounded(p, n, &start, &length, &target);
        break;
    }
    case 7:
        cryptImportKeyBounded(p, n, c.aesCbc, &session);
        break;
    default: {
        int target = c.aesCbc;
        cryptImportObjectBounded(p, n, &start, &length, &target);
        break;
    }
    }
    dropIfMade(session);
    if (data[0] % 9 == 5) dropIfMade(hash);
    return 0;
}
