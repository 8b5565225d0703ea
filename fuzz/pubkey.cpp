// fuzz/pubkey.cpp: the identified public-key reader and the hash-record readers over arbitrary
// bytes on a bounded memory stream. A key read must have sane components, identify itself, and
// load into a context of its algorithm without harm; a hash record read must survive being
// written and read again.
// seeds: pubkey
//
// Input: byte 0 picks the reader (even: readPublicKey, odd: readHashInfo), the rest is the data,
// in a heap block of exactly its own size. The seeds in tests/data/pubkey carry that first byte.
#include "encoding/encoding.h"
#include "pkc/pkc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant failed: %s\n", what);
        std::abort();
    }
}

void fuzzPublicKey(const std::uint8_t* data, int size) {
    ByteStream s;
    check(openMemoryReadStream(&s, data, size) == STREAM_OK, "open");
    PublicKeyReadResult result;
    std::memset(&result, 0x5A, sizeof result);
    const int r = readPublicKey(&s, &result);
    if (r < 0) {
        check(r == STATUS_BAD_DATA || r == STATUS_NO_ALGO, "unexpected status");
        check(result.components == nullptr && result.algorithm == 0, "result left filled");
        detachStream(&s);
        return;
    }
    check(r <= size && r == streamPosition(&s), "bytes consumed");
    check(result.algorithm == ALGO_DH || result.algorithm == ALGO_RSA ||
              result.algorithm == ALGO_DSA,
          "algorithm");
    check(result.componentsSize == static_cast<int>(sizeof(WideComponents)), "size");
    const WideComponents* c = result.components;
    check(c != nullptr && c->componentsFormat == 0 && c->isPublicKey != 0, "record");
    for (const WideComponent& component : c->components) {
        check(component.bitLength >= 0 && component.bitLength <= 8192, "bit length");
        if (component.bitLength > 0)
            check(component.value[0] != 0 &&
                      component.value[0] >> ((component.bitLength - 1) % 8) == 1,
                  "bit length of the number");
    }
    std::uint8_t id[80];
    int idLength = 0;
    const int idStatus = computeKeyId(result.algorithm, id, &idLength, c);
    check(idStatus == STATUS_ERROR || (idStatus == STATUS_OK && idLength == KEYID_SIZE), "key id");
    if (result.algorithm == ALGO_RSA) {
        int handle = 0;
        check(cryptCreateContextEx(&handle, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK,
              "create");
        if (loadRsaKey(handle, c) == STATUS_OK) {
            std::uint8_t block[WIDE_COMPONENT_BYTES] = {1};
            const int status = cryptEncrypt(handle, block, -1);
            check(status == STATUS_OK || status == STATUS_PKC_FAILED, "public operation");
        }
        check(cryptDestroyContext(handle) == STATUS_OK, "destroy");
    }
    destroyPublicKeyReadResult(&result);
    detachStream(&s);
}

void fuzzHashInfo(const std::uint8_t* data, int size) {
    ByteStream s;
    check(openMemoryReadStream(&s, data, size) == STREAM_OK, "open");
    HashInfo info;
    initHashInfo(&info, 0, nullptr, 0);
    const int r = readHashInfo(&s, &info, true);
    detachStream(&s);
    if (r < 0) return;
    check(r <= size && info.hashLength >= 0 && info.hashLength <= 64, "hash record");
    // Written back and read again, the record is the same.
    std::uint8_t out[128];
    ByteStream w;
    check(openMemoryWriteStream(&w, out, sizeof out) == STREAM_OK, "open");
    check(writeHashInfo(&w, &info, DEFAULT_TAG) == STREAM_OK, "write");
    const int written = streamPosition(&w);
    detachStream(&w);
    check(written == sizeofHashInfo(&info), "size agrees with the writer");
    ByteStream again;
    check(openMemoryReadStream(&again, out, written) == STREAM_OK, "open");
    HashInfo back;
    initHashInfo(&back, 0, nullptr, 0);
    check(readHashInfo(&again, &back, true) == written, "read back");
    detachStream(&again);
    check(back.algorithm == info.algorithm && back.variantFlag == info.variantFlag &&
              back.hashLength == info.hashLength &&
              std::memcmp(back.hashValue, info.hashValue, 64) == 0,
          "same record");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 8192) return 0; // a read stream holds at least one byte
    const int n = static_cast<int>(size - 1);
    auto copy = std::make_unique<std::uint8_t[]>(size - 1 + 1); // never zero-sized
    std::memcpy(copy.get(), data + 1, size - 1);
    if (data[0] % 2 == 0)
        fuzzPublicKey(copy.get(), n);
    else
        fuzzHashInfo(copy.get(), n);
    return 0;
}
