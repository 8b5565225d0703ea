// tests/ct/aead_ct.cpp: the portable AES-GCM and ChaCha20-Poly1305 paths under memcheck with the
// key, the nonce and the plaintext marked undefined (as secrets): any branch or memory index that
// depends on them, in key set-up, sealing or opening, is a memcheck error. Outputs are marked
// defined again before they are compared; the library marks its tag verdict public itself
// (ctPublic). Run by scripts/valgrind.sh on a TESSERA_CTGRIND build; elsewhere it only checks
// that sealing and opening agree.
#include "ciphers/ciphers_testing.h"
#include "tessera.h"

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int failures = 0;
void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "aead_ct: %s\n", what);
        ++failures;
    }
}

void secret(const void* p, std::size_t n) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
void reveal(const void* p, std::size_t n) {
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}

void run(int algorithm, int keyLength, int nonceLength) {
    std::vector<std::uint8_t> key(static_cast<std::size_t>(keyLength)),
        nonce(static_cast<std::size_t>(nonceLength)), aad(21), plain(300), data(300), tag(16);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(3 * i);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < aad.size(); ++i) aad[i] = static_cast<std::uint8_t>(~i);
    int h = 0;
    expect(cryptCreateContextEx(&h, algorithm, MODE_AEAD, ARG_NO_PARAMETER) == STATUS_OK, "create");
    secret(key.data(), key.size());
    expect(cryptLoadContext(h, key.data(), keyLength) == STATUS_OK, "load");
    secret(nonce.data(), nonce.size());
    secret(plain.data(), plain.size());
    const AeadParameters p = {nonce.data(), nonceLength, aad.data(), static_cast<int>(aad.size())};
    // one call, then in pieces that leave partial blocks on both sides
    expect(cryptAeadSeal(h, &p, plain.data(), data.data(), 300, tag.data()) == STATUS_OK, "seal");
    std::vector<std::uint8_t> pieces(300), pieceTag(16);
    expect(cryptAeadBegin(h, nonce.data(), nonceLength, AEAD_SEAL) == STATUS_OK, "begin");
    expect(cryptAeadAddAad(h, aad.data(), 5) == STATUS_OK, "aad");
    expect(cryptAeadAddAad(h, aad.data() + 5, 16) == STATUS_OK, "aad");
    expect(cryptAeadUpdate(h, plain.data(), pieces.data(), 33) == STATUS_OK, "update");
    expect(cryptAeadUpdate(h, plain.data() + 33, pieces.data() + 33, 267) == STATUS_OK, "update");
    expect(cryptAeadSealFinal(h, pieceTag.data()) == STATUS_OK, "final");
    reveal(data.data(), data.size());
    reveal(tag.data(), tag.size());
    reveal(pieces.data(), pieces.size());
    reveal(pieceTag.data(), pieceTag.size());
    expect(pieces == data && pieceTag == tag, "pieces equal one call");
    // open: the ciphertext as received is public, but what it decrypts to is not
    std::vector<std::uint8_t> opened(300);
    expect(cryptAeadOpen(h, &p, data.data(), opened.data(), 300, tag.data()) == STATUS_OK, "open");
    tag[3] ^= 1;
    expect(cryptAeadOpen(h, &p, data.data(), opened.data(), 300, tag.data()) ==
               STATUS_BAD_SIGNATURE,
           "a forged tag");
    (void)cryptDestroyContext(h);
}

} // namespace

int main() {
    if (const int s = cryptInit(); s != STATUS_OK && s != STATUS_INITED) return 2;
    (void)setAesPortable(true);
    (void)setGcmPath(0);
    (void)setChachaPath(0);
    for (int keyLength : {16, 24, 32}) {
        run(ALGO_AES_GCM, keyLength, 12);
        run(ALGO_AES_GCM, keyLength, 20); // the nonce through GHASH
    }
    run(ALGO_CHACHA20_POLY1305, 32, 12);
    run(ALGO_XCHACHA20_POLY1305, 32, 24);
    if (cryptEnd() != STATUS_OK) return 2;
    return failures == 0 ? 0 : 1;
}
