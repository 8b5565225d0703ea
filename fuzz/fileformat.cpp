// fuzz/fileformat.cpp: the envelope layer's file reader over arbitrary bytes, every format, with
// the demo RSA key as the private key and no pass phrase (scrypt would make every run slow).
// seeds: tool/v1 tool/v2 tool/v3
//
// The input lies in a heap block of exactly its own size, read at offsets as a regular file is,
// or in order as a pipe is, by the size's parity. Whatever the reader meets, it ends with one of
// its three exit codes and reports exactly the bytes it released.
#include "envelope/fileformat.h"
#include "tessera.h"
#include "tests/support/demo_keys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto copy = std::make_unique<unsigned char[]>(size == 0 ? 1 : size);
    if (size != 0) std::memcpy(copy.get(), data, size);
    fileformat::MemorySource in(copy.get(), size, size % 2 == 0);
    fileformat::MemorySink out;
    out.limit = std::size_t{1} << 24;
    testsupport::DemoKeys keys;
    const fileformat::Outcome o = fileformat::decryptStream(in, keys, out, size % 3 == 0 ? 1 : 0);
    if (o.written != out.bytes.size()) std::abort();
    if (o.exitCode < 0 || o.exitCode > 2) std::abort();
    return 0;
}
