// fuzz/openpgp_sig.cpp: the OpenPGP signature reader over arbitrary bytes: signature packets,
// one-pass signed messages (binary and armored, compressed or not), cleartext signatures and
// detached signatures, with the key of tests/data/openpgp_sig/ed25519.pgp to check them against.
// Armor that decodes is written again and must decode to the same bytes.
// seeds: openpgp_sig
#include "envelope/openpgp_sig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Aborting turns a broken expectation into a crash, which libFuzzer reports together with the
// input. Unlike assert, the test stays active when NDEBUG is defined.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_openpgp_sig: %s\n", what);
        std::abort();
    }
}

// gpg's ed25519 key of the seeds.
constexpr const char* keyHex = "9833046b3c564d16092b06010401da470f01010740a24b4b744e37c04ab154bb987"
                               "9bc4246dee2af2899121602708348"
                               "9aa924c4f8b41a456420546573746572203c6564406578616d706c652e6f72673e8"
                               "890041316080038162104c57efc9e"
                               "32b458ecce58b249f8ff6d7b6ffe033305026b3c564d021b03050b0908070206150"
                               "a09080b020416020301021e010217"
                               "80000a0910f8ff6d7b6ffe0333a63700ff7726580051b5aecc8aa0c63ba59332628"
                               "0499f2a417f3a63d71e653c0b3327"
                               "8301009ab45879cfcd8faad1c90f970f9ebb2cd5477d374755f6e6e7726f237983b"
                               "b049833046553f10016092b060104"
                               "01da470f01010740ccf1dd51504307b4b1751c46d8f8efe7af2cf0ed653aee14863"
                               "54165367f82dcb41c546573736572"
                               "61204564203c746564406578616d706c652e6f72673e887c041316080024162104b"
                               "354e98287f8596f6c22ebf0179d4b"
                               "e9a262f4c205026553f100021b030315080a000a0910179d4be9a262f4c28476010"
                               "0a825119c1399b98e1cf2972607bf"
                               "7447adc8ea855f676074ed502c1bdd60861c01009588bfbb05e24da8abd19c17757"
                               "b216d0e146528c69047ee20ddf309"
                               "784c4c0c";

// The static local is filled on the first call, so the key is decoded and opened once per process
// and later inputs share the same handle. Callers must not close it.
int keyset() {
    static const int ks = [] {
        const std::string hex = keyHex;
        pgp::Bytes key;
        // Two hex digits make one byte: the leading "98" becomes 0x98, then "33" becomes 0x33. The
        // bound i + 1 < hex.size() keeps substr from taking a lone last digit.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            key.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        int k = 0;
        check(cryptKeysetOpenMemory(&k, key.data(), static_cast<int>(key.size()), KEYSET_KEYRING) ==
                  STATUS_OK,
              "the key opens");
        return k;
    }();
    return ks;
}

// Pulls and discards output until a call fails or gives zero bytes. The got > 0 test is needed
// because a successful pull with nothing to give would otherwise loop forever.
void drain(int h) {
    std::uint8_t out[4096];
    int got = 0;
    while (cryptPgpSigPull(h, out, sizeof out, &got) == STATUS_OK && got > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pgp::Signature s;
    (void)pgp::parseSignature(data, size, &s);

    pgp::ArmorReader armor;
    pgp::Bytes decoded;
    // The added newline ends a last line that the input left open. The label is taken from the
    // input, so it is reused only if it is short and has no CR, LF or dash, which would break up
    // the BEGIN and END lines.
    if (armor.feed(data, size, &decoded) == STATUS_OK &&
        armor.feed(reinterpret_cast<const std::uint8_t*>("\n"), 1, &decoded) == STATUS_OK &&
        armor.finish() == STATUS_OK && armor.label.size() < 40 &&
        armor.label.find_first_of("\r\n-") == std::string::npos) {
        pgp::ArmorWriter w;
        std::string text;
        w.begin(&text, armor.label.c_str());
        w.add(decoded.data(), decoded.size(), &text);
        w.end(&text, armor.label.c_str());
        pgp::ArmorReader again;
        pgp::Bytes back;
        // The comparison is of decoded bytes, not text, since the input may break its lines
        // differently from the writer.
        check(again.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &back) ==
                      STATUS_OK &&
                  again.finish() == STATUS_OK && back == decoded,
              "armor written from decoded bytes decodes to them");
    }

    // A message in pieces of a size the input picks; then the input as a detached signature
    // over its own second half.
    const std::size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
    int h = 0;
    if (cryptPgpSigCreate(&h, PGP_SIG_VERIFY) == STATUS_OK) {
        (void)cryptPgpSigAddKeyset(h, keyset());
        int status = STATUS_OK;
        // Pieces are 1 to 64 bytes long. A first byte of 200 gives 200 % 64 + 1 = 9, so 20 bytes
        // go in as 9, 9 and 2. An empty input skips the loop and still reaches the finish call.
        for (std::size_t i = 0; i < size && status == STATUS_OK; i += piece) {
            status = cryptPgpSigPush(h, data + i, static_cast<int>(std::min(piece, size - i)));
            drain(h);
        }
        if (status == STATUS_OK) (void)cryptPgpSigFinish(h);
        // Pulled again whether or not finish ran or succeeded, so output still held at the end is
        // read before the handle goes.
        drain(h);
        (void)cryptPgpSigDestroy(h);
    }
    // Rounds down: 5 bytes give a 2-byte signature over 3 bytes of data. Inputs of 0 or 1 byte
    // have no signature half and are skipped.
    const std::size_t half = size / 2;
    if (half > 0 && cryptPgpSigCreate(&h, PGP_SIG_VERIFY) == STATUS_OK) {
        (void)cryptPgpSigAddKeyset(h, keyset());
        // The signature is set before its data is pushed, and finish runs only if both succeed.
        // Its verdict is ignored, as any status is acceptable for arbitrary bytes.
        if (cryptPgpSigSetSignature(h, data, static_cast<int>(half)) == STATUS_OK &&
            cryptPgpSigPush(h, data + half, static_cast<int>(size - half)) == STATUS_OK)
            (void)cryptPgpSigFinish(h);
        (void)cryptPgpSigDestroy(h);
    }
    return 0;
}
