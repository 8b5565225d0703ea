// fuzz/aead_open.cpp: AEAD open over arbitrary keys, nonces, associated data, tags and
// ciphertexts of every length: the one status for a wrong tag with the output zeroed, the
// incremental form agreeing with the one-shot call, and a message sealed from the same bytes
// opening again and failing once any byte of it changes.
// seeds: aead/seeds
#include "tessera.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check(bool condition, const char* what) {
    if (!condition) {
        __builtin_trap();
    }
    (void)what;
}

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    std::vector<std::uint8_t> take(std::size_t count) {
        if (count > n) count = n;
        std::vector<std::uint8_t> v(p, p + count);
        p += count;
        n -= count;
        return v;
    }
};

int contextFor(int algorithm, int tagLength, const std::vector<std::uint8_t>& key) {
    int h = 0;
    if (cryptCreateContextEx(&h, algorithm, MODE_AEAD, &tagLength) != STATUS_OK) return 0;
    if (cryptLoadContext(h, key.data(), static_cast<int>(key.size())) != STATUS_OK) {
        (void)cryptDestroyContext(h);
        return 0;
    }
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t selector = in.byte();
    const int algorithms[3] = {ALGO_AES_GCM, ALGO_CHACHA20_POLY1305, ALGO_XCHACHA20_POLY1305};
    const int algorithm = algorithms[selector % 3];
    const int tagLength = algorithm == ALGO_AES_GCM ? 12 + (selector >> 2) % 5 : 16;
    const std::size_t keyLength = algorithm == ALGO_AES_GCM ? 16 + 8 * ((selector >> 5) % 3) : 32;
    const auto key = in.take(keyLength);
    if (key.size() != keyLength) return 0;
    const int h = contextFor(algorithm, tagLength, key);
    check(h != 0, "a context for a valid key");
    int nonceLength = algorithm == ALGO_XCHACHA20_POLY1305 ? 24 : 12;
    if (algorithm == ALGO_AES_GCM && (selector & 2) != 0) nonceLength = 1 + in.byte() % 128;
    const auto nonce = in.take(static_cast<std::size_t>(nonceLength));
    const auto aad = in.take(in.byte());
    const auto tag = in.take(static_cast<std::size_t>(tagLength));
    const std::size_t split = in.byte();
    const auto cipher = in.take(in.n);
    if (nonce.size() != static_cast<std::size_t>(nonceLength) ||
        tag.size() != static_cast<std::size_t>(tagLength)) {
        (void)cryptDestroyContext(h);
        return 0;
    }
    const int n = static_cast<int>(cipher.size());
    const AeadParameters p = {nonce.data(), nonceLength, aad.data(), static_cast<int>(aad.size())};

    // The forged message: the one status, the output zeroed (a random tag verifies with a
    // chance of 2^-96 at most).
    std::vector<std::uint8_t> out(cipher.size() + 1, 0x5A);
    const int status = cryptAeadOpen(h, &p, cipher.data(), out.data(), n, tag.data());
    check(status == STATUS_OK || status == STATUS_BAD_SIGNATURE, "one status for a bad tag");
    if (status == STATUS_BAD_SIGNATURE)
        for (std::size_t i = 0; i < cipher.size(); ++i) check(out[i] == 0, "output zeroed");
    check(out[cipher.size()] == 0x5A, "nothing written past the output");

    // In pieces: the same verdict.
    std::vector<std::uint8_t> pieces(cipher.size());
    check(cryptAeadBegin(h, nonce.data(), nonceLength, AEAD_OPEN) == STATUS_OK, "begin");
    const std::size_t cut = cipher.empty() ? 0 : split % (cipher.size() + 1);
    check(cryptAeadAddAad(h, aad.data(), static_cast<int>(aad.size())) == STATUS_OK, "aad");
    check(cryptAeadUpdate(h, cipher.data(), pieces.data(), static_cast<int>(cut)) == STATUS_OK,
          "first piece");
    check(cryptAeadUpdate(h, cipher.data() + cut, pieces.data() + cut, n - static_cast<int>(cut)) ==
              STATUS_OK,
          "second piece");
    check(cryptAeadOpenFinal(h, tag.data()) == status, "the same verdict in pieces");

    // The same bytes sealed as plaintext open again, and not once one byte is changed.
    std::vector<std::uint8_t> sealed(cipher.size()), sealedTag(static_cast<std::size_t>(tagLength));
    check(cryptAeadSeal(h, &p, cipher.data(), sealed.data(), n, sealedTag.data()) == STATUS_OK,
          "seal");
    std::vector<std::uint8_t> opened = sealed;
    check(cryptAeadOpen(h, &p, opened.data(), opened.data(), n, sealedTag.data()) == STATUS_OK &&
              opened == cipher,
          "a sealed message opens to its plaintext");
    const std::size_t where = split % (sealed.size() + sealedTag.size());
    if (where < sealed.size())
        sealed[where] ^= 0x01;
    else
        sealedTag[where - sealed.size()] ^= 0x80;
    check(cryptAeadOpen(h, &p, sealed.data(), sealed.data(), n, sealedTag.data()) ==
              STATUS_BAD_SIGNATURE,
          "a changed byte is refused");
    (void)cryptDestroyContext(h);
    return 0;
}
