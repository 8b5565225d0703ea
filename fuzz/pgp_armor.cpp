// fuzz/pgp_armor.cpp: the OpenPGP armor reader over arbitrary bytes, fed in two pieces. Armor
// that decodes encodes back to text that decodes the same; and the string-to-key specifier
// reader, whose count never passes its cap.
// seeds: openpgp
#include "envelope/pgp.h"

#include <cstdlib>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_pgp_armor: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pgpmsg::ArmorReader armor;
    pgpmsg::Bytes decoded;
    const std::size_t half = size / 2;
    if (armor.feed(data, half, &decoded) == STATUS_OK &&
        armor.feed(data + half, size - half, &decoded) == STATUS_OK &&
        armor.finish() == STATUS_OK) {
        pgpmsg::ArmorWriter writer;
        pgpmsg::Bytes text, back;
        writer.write(decoded.data(), decoded.size(), true, &text);
        pgpmsg::ArmorReader again;
        check(again.feed(text.data(), text.size(), &back) == STATUS_OK &&
                  again.finish() == STATUS_OK && back == decoded,
              "armor written from decoded bytes decodes to them");
    }
    pgpmsg::S2k s2k;
    const int used = pgpmsg::parseS2k(data, size, &s2k);
    check(used < 0 ||
              (static_cast<std::size_t>(used) <= size && s2k.count <= pgpmsg::S2K_COUNT_MAX),
          "the specifier within the input and the cap");
    return 0;
}
