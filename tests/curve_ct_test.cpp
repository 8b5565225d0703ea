// tests/curve_ct_test.cpp: X25519 and Ed25519 signing leave no branch or memory index on a
// secret. Under valgrind memcheck (scripts/ctgrind.sh) the secrets are marked undefined, so any
// branch or address computed from them is reported; outside valgrind the marks do nothing and
// the test only runs the operations.
#include "pkc/curve25519.h"

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstring>

namespace {

void secret(void* p, std::size_t n) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
// A result that is public (sent to the peer, published) may be looked at again.
void published(void* p, std::size_t n) {
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
}

TEST(CurveConstantTime, X25519AndEd25519SigningTakeNoSecretBranch) {
    std::uint8_t scalar[32], peer[32] = {9}, shared[32], publicValue[32];
    for (int i = 0; i < 32; ++i) scalar[i] = static_cast<std::uint8_t>(37 * i + 11);
    peer[5] = 0x42;
    secret(scalar, sizeof scalar);
    x25519(shared, scalar, peer);
    x25519Base(publicValue, scalar);
    published(shared, sizeof shared);
    published(publicValue, sizeof publicValue);

    std::uint8_t seed[32], message[100], signature[64];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(91 * i + 3);
    std::memset(message, 'm', sizeof message);
    secret(seed, sizeof seed);
    Ed25519Key key;
    ed25519Expand(&key, seed);
    published(key.publicKey, sizeof key.publicKey);
    ed25519SignBytes(signature, &key, message, sizeof message);
    published(signature, sizeof signature);
    published(&key, sizeof key);
    published(seed, sizeof seed);
    published(scalar, sizeof scalar);
    EXPECT_TRUE(ed25519VerifyBytes(signature, key.publicKey, message, sizeof message));
}

} // namespace
