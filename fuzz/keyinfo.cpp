// fuzz/keyinfo.cpp: readKeyInfo and readAlgorithmInfo over arbitrary bytes on a bounded memory
// stream; whatever they return, no context may be left behind except the one a success reports.
// seeds: keyinfo
//
// Input: byte 0 picks the reader (0: readKeyInfo, 1: readAlgorithmInfo creating a context, 2:
// readAlgorithmInfo reporting only); the rest is the record, in a heap block of exactly its size
// (writable: readKeyInfo wipes the key in place).
#include "encoding/encoding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant failed: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0; // a read stream needs at least one byte
    const int reader = data[0] % 3;
    const std::size_t n = size - 1;
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(n > 0 ? n : 1));
    if (n > 0) std::memcpy(bytes, data + 1, n);
    ByteStream stream;
    check(openMemoryReadStream(&stream, bytes, static_cast<int>(n)) == 0, "open");
    const int before = contextCount();
    int handle = 0;
    AlgorithmInfo info{};
    int result = 0;
    if (reader == 0)
        result = readKeyInfo(&stream, &handle);
    else
        result = readAlgorithmInfo(&stream, reader == 1 ? &handle : nullptr, &info);
    check(result <= static_cast<int>(n) + 1, "consumed more than the data");
    if (result < 0) {
        check(handle == 0, "a failure reported a handle");
        check(contextCount() == before, "a failure left a context");
    } else if (reader != 2) {
        check(contextCount() == before + 1, "a success without its context");
        check(cryptDestroyContext(handle) == STATUS_OK, "the reported context is not live");
    } else {
        check(contextCount() == before, "reporting only created a context");
    }
    (void)detachStream(&stream);
    std::free(bytes);
    return 0;
}
