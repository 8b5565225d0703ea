// fuzz/age.cpp: the age header reader, the armor reader and the whole decryption stream over
// arbitrary bytes. A header that parses is the one encoding of its stanzas: writing them again
// gives the same text. Armor that decodes encodes back to bytes that decode the same.
// seeds: age
#include "envelope/envelope.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_age: %s\n", what);
        std::abort();
    }
}

// The identity of tests/data/age/identity.txt.
constexpr const char* identity =
    "AGE-SECRET-KEY-10MZMF8K2JVLWUXN78MER45RRMN44K22SJCN2XADQ3WX4W9PSY2WS0KUZV5";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    age::Header h;
    if (age::parseHeader(data, size, &h) == STATUS_OK) {
        check(h.macd + 44 + 1 == h.length && h.length <= size, "the header's extent");
        std::string again = age::formatStanzas(h.stanzas);
        check(again.size() == h.macd && std::memcmp(again.data(), data, h.macd) == 0,
              "a parsed header is written back as it was");
    }

    age::ArmorReader armor;
    std::vector<std::uint8_t> decoded;
    const std::size_t half = size / 2;
    if (armor.feed(data, half, &decoded) == STATUS_OK &&
        armor.feed(data + half, size - half, &decoded) == STATUS_OK &&
        armor.finish() == STATUS_OK) {
        std::vector<std::uint8_t> pending = decoded, back;
        std::string text = std::string(age::ARMOR_BEGIN) + "\n";
        age::armorWrite(&pending, &text, true);
        age::ArmorReader again;
        check(again.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &back) ==
                      STATUS_OK &&
                  again.finish() == STATUS_OK && back == decoded,
              "armor written from decoded bytes decodes to them");
    }

    // The stream in pieces of a size the input picks; whatever it releases, it must not crash.
    int handle = 0;
    if (cryptAgeCreate(&handle, AGE_DECRYPT) != STATUS_OK) return 0;
    if (cryptAgeAddIdentity(handle, identity) == STATUS_OK) {
        const std::size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
        std::uint8_t out[1024];
        int got = 0, status = STATUS_OK;
        for (std::size_t i = 0; i < size && status == STATUS_OK; i += piece) {
            status = cryptAgePush(handle, data + i, static_cast<int>(std::min(piece, size - i)));
            while (cryptAgePull(handle, out, sizeof out, &got) == STATUS_OK && got > 0) {
            }
        }
        if (status == STATUS_OK) (void)cryptAgeFinish(handle);
    }
    (void)cryptAgeDestroy(handle);
    return 0;
}
