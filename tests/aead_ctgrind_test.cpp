// tests/aead_ctgrind_test.cpp: the Ctgrind case of the AEAD rows (the harness is described in
// tests/ctgrind_test.cpp): the portable AES-GCM, ChaCha20-Poly1305 and XChaCha20-Poly1305 paths
// with key, nonce and plaintext marked secret, from key set-up through sealing in one call and in
// pieces to opening a good and a forged message. The library declares the tag verdict public
// itself (ctPublic).
#include "ciphers/ciphers_testing.h"
#include "tessera.h"

#include <gtest/gtest.h>
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_UNDEFINED(p, n) 0
#define VALGRIND_MAKE_MEM_DEFINED(p, n) 0
#endif

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

bool checking() {
    const char* v = std::getenv("TESSERA_CTGRIND");
    return v != nullptr && std::strcmp(v, "1") == 0;
}
void secret(const void* p, std::size_t n) {
    if (checking()) (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
void declassify(const void* p, std::size_t n) {
    if (checking()) (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}

void sealAndOpen(int algorithm, int keyLength, int nonceLength) {
    SCOPED_TRACE(testing::Message() << algorithm << ", " << keyLength << "-byte key, "
                                    << nonceLength << "-byte nonce");
    Bytes key(static_cast<std::size_t>(keyLength)), nonce(static_cast<std::size_t>(nonceLength)),
        aad(21), plain(300), data(300), tag(16), pieces(300), pieceTag(16), opened(300);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(3 * i);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < aad.size(); ++i) aad[i] = static_cast<std::uint8_t>(~i);
    int h = 0;
    ASSERT_EQ(cryptCreateContextEx(&h, algorithm, MODE_AEAD, ARG_NO_PARAMETER), STATUS_OK);
    secret(key.data(), key.size());
    EXPECT_EQ(cryptLoadContext(h, key.data(), keyLength), STATUS_OK);
    secret(nonce.data(), nonce.size());
    secret(plain.data(), plain.size());
    const AeadParameters p = {nonce.data(), nonceLength, aad.data(), static_cast<int>(aad.size())};
    EXPECT_EQ(cryptAeadSeal(h, &p, plain.data(), data.data(), 300, tag.data()), STATUS_OK);
    // in pieces that leave partial blocks on both sides
    EXPECT_EQ(cryptAeadBegin(h, nonce.data(), nonceLength, AEAD_SEAL), STATUS_OK);
    EXPECT_EQ(cryptAeadAddAad(h, aad.data(), 5), STATUS_OK);
    EXPECT_EQ(cryptAeadAddAad(h, aad.data() + 5, 16), STATUS_OK);
    EXPECT_EQ(cryptAeadUpdate(h, plain.data(), pieces.data(), 33), STATUS_OK);
    EXPECT_EQ(cryptAeadUpdate(h, plain.data() + 33, pieces.data() + 33, 267), STATUS_OK);
    EXPECT_EQ(cryptAeadSealFinal(h, pieceTag.data()), STATUS_OK);
    for (Bytes* b : {&data, &tag, &pieces, &pieceTag}) declassify(b->data(), b->size());
    EXPECT_EQ(pieces, data);
    EXPECT_EQ(pieceTag, tag);
    // the ciphertext as received is public; what it opens to is not
    EXPECT_EQ(cryptAeadOpen(h, &p, data.data(), opened.data(), 300, tag.data()), STATUS_OK);
    tag[3] ^= 1;
    EXPECT_EQ(cryptAeadOpen(h, &p, data.data(), opened.data(), 300, tag.data()),
              STATUS_BAD_SIGNATURE);
    (void)cryptDestroyContext(h);
}

TEST(Ctgrind, AeadPortablePathsTakeNoSecretBranch) {
    const bool wasPortable = setAesPortable(true);
    const int gcmWas = setGcmPath(0), chachaWas = setChachaPath(0);
    for (int keyLength : {16, 24, 32}) {
        sealAndOpen(ALGO_AES_GCM, keyLength, 12);
        sealAndOpen(ALGO_AES_GCM, keyLength, 20); // the nonce through GHASH
    }
    sealAndOpen(ALGO_CHACHA20_POLY1305, 32, 12);
    sealAndOpen(ALGO_XCHACHA20_POLY1305, 32, 24);
    (void)setAesPortable(wasPortable);
    (void)setGcmPath(gcmWas);
    (void)setChachaPath(chachaWas);
}

} // namespace
