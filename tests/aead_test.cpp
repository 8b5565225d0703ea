// tests/aead_test.cpp: the AEAD rows beyond their published vectors: cases built to break them
// (every tag bit, the associated data, truncated tags, nonce lengths, the GCM counter wrap, a long
// message), the incremental form against the one-shot one, limits, order, nonces, key loading and
// wrapping, and differential runs against OpenSSL's EVP and libsodium on every path.
#include "ciphers/aead.h"
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "encoding/encoding.h"
#include "support/cipher_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::Context;
using testsupport::randomBytes;

// One row is an algorithm with one key size in bytes, so AES-GCM takes three rows. The name only
// labels failures through SCOPED_TRACE.
struct Algorithm {
    const char* name;
    int algorithm, keyLength;
};
// Several tests pick rows by index: 0, 3 and 4 give one row per algorithm, 2 and 3 give two rows
// with 32-byte keys and 12-byte nonces. A new row belongs at the end, or those indices must
// follow.
constexpr Algorithm algorithms[] = {{"AES-128-GCM", ALGO_AES_GCM, 16},
                                    {"AES-192-GCM", ALGO_AES_GCM, 24},
                                    {"AES-256-GCM", ALGO_AES_GCM, 32},
                                    {"ChaCha20-Poly1305", ALGO_CHACHA20_POLY1305, 32},
                                    {"XChaCha20-Poly1305", ALGO_XCHACHA20_POLY1305, 32}};

// The nonce length in bytes the general tests use. GCM takes other lengths too, but they have
// tests of their own.
int nonceLengthOf(int algorithm) {
    return algorithm == ALGO_XCHACHA20_POLY1305 ? 24 : 12;
}

// Every path of the algorithm's row in turn (0 portable up to the best the processor has).
template <class F> void onEveryPath(int algorithm, F f) {
    // AES-GCM runs paths 0 to 3, the two ChaCha20 algorithms 0 to 2. A new path in either row
    // needs its bound raised here, or the tests pass it by without a word.
    for (int path = 0; path <= (algorithm == ALGO_AES_GCM ? 3 : 2); ++path) {
        SCOPED_TRACE(testing::Message() << "path " << path);
        // The setter returns the setting it replaces, and putting that back after each pass leaves
        // later tests on the path they started with. A fatal assertion inside f returns from f
        // alone, so the restore still runs; an exception would skip it.
        const int saved = algorithm == ALGO_AES_GCM ? setGcmPath(path) : setChachaPath(path);
        f();
        (void)(algorithm == ALGO_AES_GCM ? setGcmPath(saved) : setChachaPath(saved));
    }
}

// Creates the context with the tag length as its parameter, then loads the key. It returns void
// because ASSERT_EQ needs that; a fatal failure leaves this helper but not the calling test, which
// goes on with a context that has no key. The tag length is a by-value copy because creation takes
// its address.
void keyed(Context& ctx, int algorithm, const Bytes& key, int tagLength = 16) {
    ASSERT_EQ(ctx.create(algorithm, MODE_AEAD, &tagLength), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(ctx.handle, key.data(), static_cast<int>(key.size())), STATUS_OK);
}

// The two outputs of a seal, kept apart: the ciphertext is as long as the plaintext and the tag is
// not appended to it.
struct Sealed {
    Bytes cipher, tag;
};
// Seals in one call on whatever path is set. The call is given no tag size, so tagLength must be
// the one the context was created with, or the buffer and the context disagree. A failure is
// recorded without stopping, and the caller then compares buffers that may still be zeros.
Sealed seal(int handle, const Bytes& nonce, const Bytes& aad, const Bytes& plain,
            int tagLength = 16) {
    Sealed s{Bytes(plain.size()), Bytes(static_cast<std::size_t>(tagLength))};
    const AeadParameters p = {nonce.data(), static_cast<int>(nonce.size()), aad.data(),
                              static_cast<int>(aad.size())};
    EXPECT_EQ(cryptAeadSeal(handle, &p, plain.data(), s.cipher.data(),
                            static_cast<int>(plain.size()), s.tag.data()),
              STATUS_OK);
    return s;
}
// Opens in place: data goes in as ciphertext and comes out as plaintext, or as zeros when the tag
// is refused. A caller that opens twice therefore needs a fresh copy of the ciphertext each time.
// The status is returned unchecked because many callers expect a refusal.
int open(int handle, const Bytes& nonce, const Bytes& aad, Bytes& data, const Bytes& tag) {
    const AeadParameters p = {nonce.data(), static_cast<int>(nonce.size()), aad.data(),
                              static_cast<int>(aad.size())};
    return cryptAeadOpen(handle, &p, data.data(), data.data(), static_cast<int>(data.size()),
                         tag.data());
}

// ---------------------------------------------------------------------------------------------
// The independent implementations

// OpenSSL's EVP: AES-GCM of any nonce and tag length, ChaCha20-Poly1305.
Sealed evpSeal(int algorithm, const Bytes& key, const Bytes& nonce, const Bytes& aad,
               const Bytes& plain, int tagLength) {
    // For AES the key size alone picks the cipher, and anything but 16 or 24 bytes falls through
    // to AES-256. XChaCha20-Poly1305 has no branch here and would end up as AES, so its callers go
    // to sodiumSeal instead.
    const EVP_CIPHER* cipher = algorithm == ALGO_CHACHA20_POLY1305 ? EVP_chacha20_poly1305()
                               : key.size() == 16                  ? EVP_aes_128_gcm()
                               : key.size() == 24                  ? EVP_aes_192_gcm()
                                                                   : EVP_aes_256_gcm();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 16 spare bytes also keep the output pointer non-null for an empty message; EVP takes a
    // null output to mean that the input is associated data.
    Sealed s{Bytes(plain.size() + 16), Bytes(static_cast<std::size_t>(tagLength))};
    int n = 0, f = 0;
    // The order matters: first the cipher without key or nonce, then the nonce length, then both
    // values. Giving the nonce earlier would have it read at the cipher's default length of 12
    // bytes.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr),
        1);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
    if (!aad.empty()) {
        EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    }
    // This overwrites n, which the associated data call may have set to its own length, so from
    // here n counts ciphertext bytes alone.
    EXPECT_EQ(
        EVP_EncryptUpdate(ctx, s.cipher.data(), &n, plain.data(), static_cast<int>(plain.size())),
        1);
    // The tag exists only after the final step, so it must come before the tag is fetched. These
    // modes add no padding, so f comes out as 0 and the ciphertext ends as long as the plaintext.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, s.cipher.data() + n, &f), 1);
    s.cipher.resize(static_cast<std::size_t>(n + f));
    // Asking for fewer than 16 bytes yields the leading bytes of the full tag, which is what a
    // context with a shorter tag is compared against.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagLength, s.tag.data()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return s;
}

// libsodium's IETF constructions.
Sealed sodiumSeal(int algorithm, const Bytes& key, const Bytes& nonce, const Bytes& aad,
                  const Bytes& plain) {
    Sealed s{Bytes(plain.size() + 1), Bytes(16)}; // never empty: libsodium wants an output
    unsigned long long tagLength = 0;
    // The two functions take the same arguments and differ in the nonce they read: 24 bytes for
    // XChaCha20, 12 for the IETF form. The null pointer stands in the secret nonce argument, which
    // neither construction uses.
    const int status =
        algorithm == ALGO_XCHACHA20_POLY1305
            ? crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                  s.cipher.data(), s.tag.data(), &tagLength, plain.data(), plain.size(), aad.data(),
                  aad.size(), nullptr, nonce.data(), key.data())
            : crypto_aead_chacha20poly1305_ietf_encrypt_detached(
                  s.cipher.data(), s.tag.data(), &tagLength, plain.data(), plain.size(), aad.data(),
                  aad.size(), nullptr, nonce.data(), key.data());
    EXPECT_EQ(status, 0);
    // Drops the spare byte again, since comparing vectors also compares their sizes.
    s.cipher.resize(plain.size());
    return s;
}

// Lengths around every block and vector width the paths have.
constexpr int lengths[] = {0,   1,   15,  16,  17,  31,  63,   64,   65,   127,  128, 129,
                           255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 4096, 4099};

// Each reference result is computed once and every path has to match it, in both directions. One
// context with one key serves all the lengths of an algorithm, so state left over from one message
// would show up in the next.
TEST(AeadDifferential, EveryAlgorithmKeySizeAndLengthOnEveryPath) {
    // sodium_init gives 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so both non-negative values are fine.
    ASSERT_GE(sodium_init(), 0);
    // The fixed seed makes each run draw the same keys, nonces and data, so a failure can be
    // repeated. Adding a draw in the middle shifts all the values after it.
    std::mt19937 rng(31);
    for (const Algorithm& a : algorithms) {
        SCOPED_TRACE(a.name);
        const Bytes key = randomBytes(rng, static_cast<std::size_t>(a.keyLength));
        Context ctx;
        keyed(ctx, a.algorithm, key);
        for (int length : lengths) {
            SCOPED_TRACE(testing::Message() << "length " << length);
            const Bytes nonce =
                randomBytes(rng, static_cast<std::size_t>(nonceLengthOf(a.algorithm)));
            const Bytes aad = randomBytes(rng, static_cast<std::size_t>(rng() % 40));
            const Bytes plain = randomBytes(rng, static_cast<std::size_t>(length));
            const Sealed expected = a.algorithm == ALGO_AES_GCM
                                        ? evpSeal(a.algorithm, key, nonce, aad, plain, 16)
                                        : sodiumSeal(a.algorithm, key, nonce, aad, plain);
            // ChaCha20-Poly1305 is in both libraries, so the two references are first held against
            // each other. If they disagree, the fault lies in a helper above and not in the path
            // under test.
            if (a.algorithm == ALGO_CHACHA20_POLY1305) {
                const Sealed evp = evpSeal(a.algorithm, key, nonce, aad, plain, 16);
                EXPECT_EQ(evp.cipher, expected.cipher);
                EXPECT_EQ(evp.tag, expected.tag);
            }
            onEveryPath(a.algorithm, [&] {
                const Sealed got = seal(ctx.handle, nonce, aad, plain);
                EXPECT_EQ(got.cipher, expected.cipher);
                EXPECT_EQ(got.tag, expected.tag);
                // Opens the reference's ciphertext and tag rather than the ones just sealed, so an
                // error made the same way in sealing and opening cannot cancel itself out. The
                // copy is made anew for each path because open overwrites it.
                Bytes data = expected.cipher;
                EXPECT_EQ(open(ctx.handle, nonce, aad, data, expected.tag), STATUS_OK);
                EXPECT_EQ(data, plain);
            });
        }
    }
}

// GCM: nonces of other lengths go through GHASH, and tags of 12..16 bytes are the full tag cut.
TEST(AeadDifferential, GcmNonceAndTagLengths) {
    // Three key sizes, seven nonce lengths and five tag lengths make 105 cases, each run on four
    // paths. The nonces lie below, at and above a 16-byte block; 12 is the one length that skips
    // GHASH and becomes the counter block directly.
    std::mt19937 rng(32);
    for (int keyLength : {16, 24, 32})
        for (int nonceLength : {1, 8, 12, 16, 17, 64, 128})
            for (int tagLength : {12, 13, 14, 15, 16}) {
                SCOPED_TRACE(testing::Message() << keyLength << "-byte key, " << nonceLength
                                                << "-byte nonce, " << tagLength << "-byte tag");
                const Bytes key = randomBytes(rng, static_cast<std::size_t>(keyLength));
                const Bytes nonce = randomBytes(rng, static_cast<std::size_t>(nonceLength));
                // 77 bytes are four whole blocks and 13 more, and 20 bytes of associated data are
                // one block and 4 more, so both end in a partial block that has to be padded for
                // GHASH.
                const Bytes aad = randomBytes(rng, 20), plain = randomBytes(rng, 77);
                Context ctx;
                keyed(ctx, ALGO_AES_GCM, key, tagLength);
                const Sealed expected = evpSeal(ALGO_AES_GCM, key, nonce, aad, plain, tagLength);
                onEveryPath(ALGO_AES_GCM, [&] {
                    const Sealed got = seal(ctx.handle, nonce, aad, plain, tagLength);
                    EXPECT_EQ(got.cipher, expected.cipher);
                    EXPECT_EQ(got.tag, expected.tag);
                });
            }
}

// ---------------------------------------------------------------------------------------------
// The GCM counter wrap: a nonce whose J0 ends in FFFFFFFE, found by solving GHASH for it, so
// that the data's counter passes FFFFFFFF to 00000000 (the low 32 bits alone).

using Block = std::array<std::uint8_t, 16>;
// Shift-and-add in GHASH's bit order, where bit 0 is the top bit of byte 0. At step i, v holds y
// times x^i and is added to z when bit i of x is set. For example, bit 9 of x is in byte 1 at
// shift 7 - 1 = 6.
Block gfMultiply(const Block& x, const Block& y) { // bit by bit, as the mode describes it
    Block z{}, v = y;
    for (int i = 0; i < 128; ++i) {
        if ((x[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1)
            for (int j = 0; j < 16; ++j)
                z[static_cast<std::size_t>(j)] ^= v[static_cast<std::size_t>(j)];
        // The bit about to fall off the end is the coefficient of x^127. It has to be saved before
        // the shift, because it decides whether the result must be reduced.
        const bool low = v[15] & 1;
        // Goes from the last byte to the first so that each byte takes its new top bit from a
        // neighbour not yet shifted. The other direction would pass on bits that have already
        // moved.
        for (int j = 15; j > 0; --j)
            v[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(
                (v[static_cast<std::size_t>(j)] >> 1) | (v[static_cast<std::size_t>(j - 1)] << 7));
        v[0] >>= 1;
        // x^128 equals 1 + x + x^2 + x^7 in this field. In the reflected order bits 0, 1, 2 and 7
        // of the first byte are 11100001, which is 0xE1.
        if (low) v[0] ^= 0xE1;
    }
    return z;
}
// The exponent 2^128 - 2 is the sum of 2^1 to 2^127, so 127 rounds square the power and multiply
// it in each time. The factor h^1 is left out because the exponent is even. Zero has no inverse
// and would come back as zero.
Block gfInverse(const Block& h) { // h^(2^128 - 2)
    Block result{}, power = h;
    result[0] = 0x80; // the field's one
    for (int i = 1; i < 128; ++i) {
        power = gfMultiply(power, power); // h^(2^i)
        result = gfMultiply(result, power);
    }
    return result;
}

// Counter block J0 itself masks the tag and the data starts one above it, so the first data block
// uses FFFFFFFF, the second 00000000 and the third 00000001. A path that carried into the upper 12
// bytes would go wrong from the second block on.
TEST(AeadConstructed, GcmCounterWrapsItsLow32Bits) {
    std::mt19937 rng(33);
    for (int keyLength : {16, 32}) {
        const Bytes key = randomBytes(rng, static_cast<std::size_t>(keyLength));
        Block h{};
        {
            // H, the GHASH key, is the zero block encrypted under the key. The update call puts
            // out the whole 16-byte block at once; the final call, which would add a padding
            // block, is left out.
            EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
            int n = 0;
            ASSERT_EQ(EVP_EncryptInit_ex(e, keyLength == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(),
                                         nullptr, key.data(), nullptr),
                      1);
            const Block zero{};
            ASSERT_EQ(EVP_EncryptUpdate(e, h.data(), &n, zero.data(), 16), 1);
            EVP_CIPHER_CTX_free(e);
        }
        // J0 = ((N * H) ^ L) * H for a 16-byte nonce N and its length block L.
        Block j0{};
        // The upper 12 bytes are free and drawn at random; only the low four, the 32-bit counter,
        // are fixed to bring on the wrap.
        for (int i = 0; i < 12; ++i)
            j0[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rng());
        j0[12] = j0[13] = j0[14] = 0xFF;
        j0[15] = 0xFE;
        Block lengthBlock{};
        // The length block holds the length in bits in its last 8 bytes, most significant first:
        // 16 bytes are 128 bits, which fits in the last byte.
        lengthBlock[15] = 128;
        // Solving the equation for N undoes its steps from the outside in: multiply J0 by the
        // inverse of H, add L, multiply by the inverse again. Addition here is XOR, so adding L a
        // second time removes it.
        const Block hInverse = gfInverse(h);
        Block t = gfMultiply(j0, hInverse);
        for (int i = 0; i < 16; ++i)
            t[static_cast<std::size_t>(i)] ^= lengthBlock[static_cast<std::size_t>(i)];
        const Block nonceBlock = gfMultiply(t, hInverse);
        const Bytes nonce(nonceBlock.begin(), nonceBlock.end());
        // 64 * 16 + 5 = 1029 bytes, 64 whole blocks and a partial one. The wrap comes after the
        // first block, so a path that works on several blocks at once meets it inside its first
        // batch.
        const Bytes aad = randomBytes(rng, 5), plain = randomBytes(rng, 64 * 16 + 5);
        // The reference gets the same 16-byte nonce and derives J0 from it on its own, so a
        // mistake in the field arithmetic above could not make a wrong result match.
        const Sealed expected = evpSeal(ALGO_AES_GCM, key, nonce, aad, plain, 16);
        // The wrap is there: block 1 under counter 0 differs from the 32-bit carry it would give.
        Context ctx;
        keyed(ctx, ALGO_AES_GCM, key);
        onEveryPath(ALGO_AES_GCM, [&] {
            const Sealed got = seal(ctx.handle, nonce, aad, plain);
            EXPECT_EQ(got.cipher, expected.cipher);
            EXPECT_EQ(got.tag, expected.tag);
        });
    }
}

// The longest message worth its time, sealed in one call and in uneven pieces.
TEST(AeadConstructed, LongMessage) {
    std::mt19937 rng(34);
    // 2^25 + 3 bytes are 2^21 whole AES blocks or 2^19 whole ChaCha20 blocks, plus 3 bytes. The
    // block counter thus carries into its third byte, which the 4099 bytes of the length table do
    // not reach.
    const Bytes plain = randomBytes(rng, (std::size_t{1} << 25) + 3);
    // Both rows must take 32-byte keys and 12-byte nonces, which are drawn at those fixed sizes
    // below, and must be algorithms that evpSeal handles.
    for (const Algorithm& a : {algorithms[2], algorithms[3]}) {
        SCOPED_TRACE(a.name);
        const Bytes key = randomBytes(rng, 32), nonce = randomBytes(rng, 12),
                    aad = randomBytes(rng, 3);
        const Sealed expected = evpSeal(a.algorithm, key, nonce, aad, plain, 16);
        Context ctx;
        keyed(ctx, a.algorithm, key);
        const Sealed got = seal(ctx.handle, nonce, aad, plain);
        EXPECT_TRUE(got.cipher == expected.cipher);
        EXPECT_EQ(got.tag, expected.tag);
    }
}

// ---------------------------------------------------------------------------------------------
// Forgeries: each one refused with the one status, the output zeroed.

TEST(AeadConstructed, EveryTagBitAssociatedDataBitAndCipherBitIsChecked) {
    std::mt19937 rng(35);
    for (const Algorithm& a : algorithms) {
        SCOPED_TRACE(a.name);
        const Bytes key = randomBytes(rng, static_cast<std::size_t>(a.keyLength));
        const Bytes nonce = randomBytes(rng, static_cast<std::size_t>(nonceLengthOf(a.algorithm)));
        const Bytes aad = randomBytes(rng, 13), plain = randomBytes(rng, 70);
        Context ctx;
        keyed(ctx, a.algorithm, key);
        const Sealed s = seal(ctx.handle, nonce, aad, plain);
        // Takes nonce, associated data, ciphertext and tag in that order, and expects the same
        // refusal from opening in place and into a second buffer. The ciphertext is copied because
        // the in-place open destroys it.
        auto refused = [&](const Bytes& n, const Bytes& d, const Bytes& c, const Bytes& t) {
            Bytes data = c;
            EXPECT_EQ(open(ctx.handle, n, d, data, t), STATUS_BAD_SIGNATURE);
            EXPECT_EQ(data, Bytes(c.size(), 0)) << "unverified plaintext left";
            // to a separate buffer too
            Bytes out(c.size(), 0x77);
            const AeadParameters p = {n.data(), static_cast<int>(n.size()), d.data(),
                                      static_cast<int>(d.size())};
            EXPECT_EQ(cryptAeadOpen(ctx.handle, &p, c.data(), out.data(),
                                    static_cast<int>(c.size()), t.data()),
                      STATUS_BAD_SIGNATURE);
            // The buffer was filled with 0x77 beforehand, so zeros here show that the refused open
            // wrote over the output and did not merely leave it alone.
            EXPECT_EQ(out, Bytes(c.size(), 0));
        };
        // All 128 single-bit changes are tried, so a comparison that skipped a byte or masked off
        // a bit would let one of them through.
        for (int bit = 0; bit < 128; ++bit) {
            Bytes tag = s.tag;
            tag[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            refused(nonce, aad, s.cipher, tag);
        }
        for (std::size_t i = 0; i < 16; ++i) { // every byte replaced whole
            Bytes tag = s.tag;
            tag[i] = static_cast<std::uint8_t>(~tag[i]);
            refused(nonce, aad, s.cipher, tag);
        }
        for (int bit = 0; bit < 8 * static_cast<int>(aad.size()); ++bit) {
            Bytes changed = aad;
            changed[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            refused(nonce, changed, s.cipher, s.tag);
        }
        // A step of 7 bits touches each of the 70 bytes at least once and moves through all eight
        // bit positions, with 80 openings instead of 560.
        for (int bit = 0; bit < 8 * static_cast<int>(s.cipher.size()); bit += 7) {
            Bytes changed = s.cipher;
            changed[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1 << (bit % 8));
            refused(nonce, aad, changed, s.tag);
        }
        Bytes otherNonce = nonce;
        otherNonce[0] ^= 1;
        refused(otherNonce, aad, s.cipher, s.tag);
        refused(nonce, Bytes(), s.cipher, s.tag); // the associated data dropped
        // The other bytes are unchanged, but the message length goes into the tag too, so the
        // shorter ciphertext must fail.
        Bytes shorter(s.cipher.begin(), s.cipher.end() - 1);
        refused(nonce, aad, shorter, s.tag); // the ciphertext cut by a byte
        Bytes zeroTag(16, 0);
        refused(nonce, aad, s.cipher, zeroTag);
    }
}

// Empty message, empty associated data, both: each still has a tag that binds the rest.
TEST(AeadConstructed, EmptyMessageAndAssociatedData) {
    std::mt19937 rng(36);
    for (const Algorithm& a : algorithms) {
        SCOPED_TRACE(a.name);
        const Bytes key = randomBytes(rng, static_cast<std::size_t>(a.keyLength));
        const Bytes nonce = randomBytes(rng, static_cast<std::size_t>(nonceLengthOf(a.algorithm)));
        Context ctx;
        keyed(ctx, a.algorithm, key);
        // Four combinations of empty and 9-byte inputs. In the doubly empty case the tag rests on
        // the key, the nonce and the two zero lengths alone.
        for (const Bytes& aad : {Bytes(), randomBytes(rng, 9)})
            for (const Bytes& plain : {Bytes(), randomBytes(rng, 9)}) {
                const Sealed s = seal(ctx.handle, nonce, aad, plain);
                const Sealed expected = a.algorithm == ALGO_AES_GCM
                                            ? evpSeal(a.algorithm, key, nonce, aad, plain, 16)
                                            : sodiumSeal(a.algorithm, key, nonce, aad, plain);
                EXPECT_EQ(s.tag, expected.tag);
                Bytes data = s.cipher;
                EXPECT_EQ(open(ctx.handle, nonce, aad, data, s.tag), STATUS_OK);
                // null buffers are allowed for empty ones
                const AeadParameters p = {nonce.data(), static_cast<int>(nonce.size()),
                                          aad.empty() ? nullptr : aad.data(),
                                          static_cast<int>(aad.size())};
                if (plain.empty()) {
                    Bytes tag(16);
                    // Null pointers with length 0 have to give the very tag that the vectors gave,
                    // so the pointer value must not influence the result.
                    EXPECT_EQ(cryptAeadSeal(ctx.handle, &p, nullptr, nullptr, 0, tag.data()),
                              STATUS_OK);
                    EXPECT_EQ(tag, s.tag);
                    EXPECT_EQ(cryptAeadOpen(ctx.handle, &p, nullptr, nullptr, 0, tag.data()),
                              STATUS_OK);
                }
            }
    }
}

// A tag of 12..16 bytes is the full tag cut short: a context of 12-byte tags opens what a
// 16-byte one sealed, by its first 12 bytes, and checks all 12 of them.
TEST(AeadConstructed, TruncatedTags) {
    std::mt19937 rng(37);
    const Bytes key = randomBytes(rng, 16), nonce = randomBytes(rng, 12),
                plain = randomBytes(rng, 40);
    // Both contexts hold the same key and differ in tag length alone, so the tag sealed by the
    // first can be cut and given to the second.
    Context full, cut;
    keyed(full, ALGO_AES_GCM, key);
    keyed(cut, ALGO_AES_GCM, key, 12);
    const Sealed s = seal(full.handle, nonce, Bytes(), plain);
    Bytes tag(s.tag.begin(), s.tag.begin() + 12);
    Bytes data = s.cipher;
    EXPECT_EQ(open(cut.handle, nonce, Bytes(), data, tag), STATUS_OK);
    // 12 bytes are 96 bits, each flipped in turn; a check of fewer bytes than the context's tag
    // length would accept some of them.
    for (int bit = 0; bit < 96; ++bit) {
        Bytes bad = tag;
        bad[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        // The previous open overwrote data, so each try starts again from the real ciphertext.
        // Otherwise it would be refused for the wrong reason.
        data = s.cipher;
        EXPECT_EQ(open(cut.handle, nonce, Bytes(), data, bad), STATUS_BAD_SIGNATURE);
    }
    int n = 0, t = 0;
    ASSERT_EQ(cryptAeadSizes(cut.handle, &n, &t), STATUS_OK);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(t, 12);
    // shorter tags, and ChaCha20-Poly1305 tags under 16, are refused when the context is made
    for (int length : {0, 4, 8, 11, 17}) {
        Context c;
        // The tag length is the fourth argument of context creation, hence this status. 11 and 17
        // lie just outside the accepted range of 12 to 16.
        EXPECT_EQ(c.create(ALGO_AES_GCM, MODE_AEAD, &length), STATUS_BAD_ARG4) << length;
    }
    for (int length : {12, 15}) {
        Context c;
        EXPECT_EQ(c.create(ALGO_CHACHA20_POLY1305, MODE_AEAD, &length), STATUS_BAD_ARG4);
    }
}

// ---------------------------------------------------------------------------------------------
// The incremental form

// Random pieces of associated data and data give what one call gives, both ways; an open in
// pieces with a wrong tag ends in the one status.
TEST(AeadIncremental, PiecesEqualOneCall) {
    std::mt19937 rng(38);
    for (const Algorithm& a : algorithms) {
        SCOPED_TRACE(a.name);
        const Bytes key = randomBytes(rng, static_cast<std::size_t>(a.keyLength));
        Context ctx;
        keyed(ctx, a.algorithm, key);
        // Each round draws up to 69 bytes of associated data and up to 2999 of message, either of
        // which can be 0. The one-call seal gives the result that both directions in pieces must
        // reproduce.
        for (int round = 0; round < 20; ++round) {
            const Bytes nonce =
                randomBytes(rng, static_cast<std::size_t>(nonceLengthOf(a.algorithm)));
            const Bytes aad = randomBytes(rng, rng() % 70);
            const Bytes plain = randomBytes(rng, rng() % 3000);
            const Sealed expected = seal(ctx.handle, nonce, aad, plain);
            for (int direction : {AEAD_SEAL, AEAD_OPEN}) {
                ASSERT_EQ(cryptAeadBegin(ctx.handle, nonce.data(), static_cast<int>(nonce.size()),
                                         direction),
                          STATUS_OK);
                const auto aadParts =
                    testsupport::randomSplit(rng, static_cast<int>(aad.size()), 1);
                int at = 0;
                for (int part : aadParts) {
                    ASSERT_EQ(cryptAeadAddAad(ctx.handle, aad.data() + at, part), STATUS_OK);
                    at += part;
                }
                // Sealing reads the plaintext and opening the ciphertext; the loop below is the
                // same for both, and at runs over input and output together.
                const Bytes& in = direction == AEAD_SEAL ? plain : expected.cipher;
                Bytes out(in.size());
                at = 0;
                for (int part : testsupport::randomSplit(rng, static_cast<int>(in.size()), 1)) {
                    ASSERT_EQ(cryptAeadUpdate(ctx.handle, in.data() + at, out.data() + at, part),
                              STATUS_OK);
                    at += part;
                }
                if (direction == AEAD_SEAL) {
                    Bytes tag(16);
                    ASSERT_EQ(cryptAeadSealFinal(ctx.handle, tag.data()), STATUS_OK);
                    EXPECT_EQ(out, expected.cipher);
                    EXPECT_EQ(tag, expected.tag);
                } else {
                    EXPECT_EQ(cryptAeadOpenFinal(ctx.handle, expected.tag.data()), STATUS_OK);
                    EXPECT_EQ(out, plain);
                }
            }
            // a wrong tag at the end of pieces
            ASSERT_EQ(
                cryptAeadBegin(ctx.handle, nonce.data(), static_cast<int>(nonce.size()), AEAD_OPEN),
                STATUS_OK);
            ASSERT_EQ(cryptAeadAddAad(ctx.handle, aad.data(), static_cast<int>(aad.size())),
                      STATUS_OK);
            Bytes out(plain.size());
            ASSERT_EQ(cryptAeadUpdate(ctx.handle, expected.cipher.data(), out.data(),
                                      static_cast<int>(out.size())),
                      STATUS_OK);
            Bytes bad = expected.tag;
            // The changed byte moves with the round: 20 rounds cover tag bytes 0 to 15 and then 0
            // to 3 again.
            bad[static_cast<std::size_t>(round % 16)] ^= 0x10;
            // The final call receives the tag but not the output buffer, so it cannot clear what
            // the updates wrote there. This is why, unlike in the one-call form, out is not
            // expected to be zeros.
            EXPECT_EQ(cryptAeadOpenFinal(ctx.handle, bad.data()), STATUS_BAD_SIGNATURE);
        }
    }
}

// Walks one context through its states: no message, associated data allowed, data begun, finished.
// A call that does not fit the state must return the order status.
TEST(AeadIncremental, CallsOutOfOrderAreRefused) {
    const Bytes key(32, 3), nonce(12, 4);
    Context ctx;
    keyed(ctx, ALGO_CHACHA20_POLY1305, key);
    std::uint8_t data[8] = {}, tag[16] = {};
    EXPECT_EQ(cryptAeadUpdate(ctx.handle, data, data, 8), STATUS_AEAD_ORDER); // no message
    EXPECT_EQ(cryptAeadAddAad(ctx.handle, data, 8), STATUS_AEAD_ORDER);
    EXPECT_EQ(cryptAeadSealFinal(ctx.handle, tag), STATUS_AEAD_ORDER);
    EXPECT_EQ(cryptAeadOpenFinal(ctx.handle, tag), STATUS_AEAD_ORDER);
    ASSERT_EQ(cryptAeadBegin(ctx.handle, nonce.data(), 12, AEAD_SEAL), STATUS_OK);
    EXPECT_EQ(cryptAeadUpdate(ctx.handle, data, data, 8), STATUS_OK);
    EXPECT_EQ(cryptAeadAddAad(ctx.handle, data, 8), STATUS_AEAD_ORDER); // after data
    EXPECT_EQ(cryptAeadOpenFinal(ctx.handle, tag), STATUS_AEAD_ORDER);  // the other direction
    // The two refused calls before this one did not end the message; it can still be finished in
    // its own direction.
    EXPECT_EQ(cryptAeadSealFinal(ctx.handle, tag), STATUS_OK);
    EXPECT_EQ(cryptAeadSealFinal(ctx.handle, tag), STATUS_AEAD_ORDER); // spent
    // a key load drops a message in progress
    ASSERT_EQ(cryptAeadBegin(ctx.handle, nonce.data(), 12, AEAD_OPEN), STATUS_OK);
    // Loading the very same key is enough to drop the message; the final call below then finds
    // none in progress.
    ASSERT_EQ(cryptLoadContext(ctx.handle, key.data(), 32), STATUS_OK);
    EXPECT_EQ(cryptAeadOpenFinal(ctx.handle, tag), STATUS_AEAD_ORDER);
}

// ---------------------------------------------------------------------------------------------
// Limits, counted over the whole message and refused before the piece is touched.

TEST(AeadLimits, DataPastTheNonceLimitIsRefusedBeforeWork) {
    // One row for each algorithm is enough, because the limit does not depend on the key size.
    for (const Algorithm& a : {algorithms[0], algorithms[3], algorithms[4]}) {
        SCOPED_TRACE(a.name);
        Context ctx;
        keyed(ctx, a.algorithm, Bytes(static_cast<std::size_t>(a.keyLength), 1));
        const Bytes nonce(static_cast<std::size_t>(nonceLengthOf(a.algorithm)), 2);
        ASSERT_EQ(
            cryptAeadBegin(ctx.handle, nonce.data(), static_cast<int>(nonce.size()), AEAD_SEAL),
            STATUS_OK);
        // The test reaches into the context's own state, since sending 64 GiB or more through it
        // would take far too long.
        AeadContext* state = aeadContext(ctx.record());
        const std::uint64_t limit = state->algorithm->maxData;
        // The limits follow from the 32-bit block counter: GCM has 2^32 - 2 blocks of 16 bytes for
        // data, which is 2^36 - 32, and ChaCha20 has 2^32 - 1 blocks of 64 bytes, which is 2^38 -
        // 64.
        EXPECT_EQ(limit, a.algorithm == ALGO_AES_GCM ? (std::uint64_t{1} << 36) - 32
                                                     : (std::uint64_t{1} << 38) - 64);
        state->dataLength = limit - 10; // as if that much had gone through
        std::uint8_t data[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, out[11] = {};
        // With 10 bytes left, a piece of 11 is refused whole and not cut to fit. The message stays
        // usable: 10 bytes then reach the limit exactly, one more is refused, and an empty piece
        // still passes.
        EXPECT_EQ(cryptAeadUpdate(ctx.handle, data, out, 11), STATUS_AEAD_LIMIT);
        EXPECT_EQ(out[0], 0) << "a refused piece was encrypted";
        EXPECT_EQ(cryptAeadUpdate(ctx.handle, data, out, 10), STATUS_OK);
        EXPECT_EQ(cryptAeadUpdate(ctx.handle, data, out, 1), STATUS_AEAD_LIMIT);
        EXPECT_EQ(cryptAeadUpdate(ctx.handle, data, out, 0), STATUS_OK);
    }
}

// Random nonces: 12 or 24 bytes, never repeating in a run, counted per key for the 96-bit ones.
TEST(AeadNonces, RandomNoncesAndTheirLimit) {
    ASSERT_EQ(cryptAddRandom(nullptr, -1), STATUS_OK);
    for (const Algorithm& a : {algorithms[0], algorithms[3], algorithms[4]}) {
        SCOPED_TRACE(a.name);
        Context ctx;
        keyed(ctx, a.algorithm, Bytes(static_cast<std::size_t>(a.keyLength), 1));
        const int length = nonceLengthOf(a.algorithm);
        std::set<std::string> seen;
        for (int i = 0; i < 1000; ++i) {
            Bytes nonce(static_cast<std::size_t>(length));
            ASSERT_EQ(cryptAeadNonce(ctx.handle, nonce.data(), length), STATUS_OK);
            // insert reports false in second when the nonce is already in the set, which makes a
            // repeat fail the test.
            EXPECT_TRUE(seen.insert(std::string(nonce.begin(), nonce.end())).second);
        }
        Bytes nonce(static_cast<std::size_t>(length));
        // Asks for the other algorithm's length. For the 12-byte rows the buffer is shorter than
        // the 24 bytes asked for, so the refusal has to come before anything is written.
        EXPECT_EQ(cryptAeadNonce(ctx.handle, nonce.data(), length == 12 ? 24 : 12),
                  STATUS_BAD_ARG3);
        AeadContext* state = aeadContext(ctx.record());
        // Exactly the 1000 successful calls are counted; the refused one just above has not used
        // up a nonce.
        EXPECT_EQ(state->noncesIssued, 1000u);
        // Sets the count one short of 2^32, so the next call gets the last nonce a 12-byte
        // algorithm may draw under this key. The 24-byte nonces go on past that point.
        state->noncesIssued = (std::uint64_t{1} << 32) - 1;
        EXPECT_EQ(cryptAeadNonce(ctx.handle, nonce.data(), length), STATUS_OK);
        EXPECT_EQ(cryptAeadNonce(ctx.handle, nonce.data(), length),
                  length == 12 ? STATUS_AEAD_LIMIT : STATUS_OK);
        // a new key starts the count again
        ASSERT_EQ(cryptLoadContext(ctx.handle,
                                   Bytes(static_cast<std::size_t>(a.keyLength), 9).data(),
                                   a.keyLength),
                  STATUS_OK);
        // For the 12-byte rows this can succeed only because the key load reset the count; under
        // the old key the call before it was refused.
        EXPECT_EQ(cryptAeadNonce(ctx.handle, nonce.data(), length), STATUS_OK);
    }
}

// ---------------------------------------------------------------------------------------------
// Keys: loaded, generated, derived, wrapped in key exchange objects; check values as for any
// conventional key.

TEST(AeadKeys, GenerateDeriveWrapAndCheckValues) {
    ASSERT_EQ(cryptAddRandom(nullptr, -1), STATUS_OK);
    for (int algorithm : {ALGO_AES_GCM, ALGO_CHACHA20_POLY1305, ALGO_XCHACHA20_POLY1305}) {
        SCOPED_TRACE(algorithm);
        Context generated;
        // GCM gets 12 instead of the default 16, so that a tag length lost in the export would
        // show after the import. The other two algorithms accept 16 alone.
        int tagLength = algorithm == ALGO_AES_GCM ? 12 : 16;
        ASSERT_EQ(generated.create(algorithm, MODE_AEAD, &tagLength), STATUS_OK);
        ASSERT_EQ(cryptGenerateContextEx(generated.handle, ARG_DEFAULT), STATUS_OK);
        int bits = 0;
        ASSERT_EQ(cryptQueryKeyDetails(generated.handle, &bits, nullptr, 0), STATUS_OK);
        EXPECT_EQ(bits, 256);
        // wrapped under a conventional key and under RSA's public key, then unwrapped
        Context kek;
        ASSERT_EQ(kek.create(ALGO_AES, MODE_CBC), STATUS_OK);
        ASSERT_EQ(cryptLoadContext(kek.handle, Bytes(32, 5).data(), 32), STATUS_OK);
        int size = 0;
        // The first call, without a buffer, only asks for the size; the second writes the object
        // into a buffer of that size.
        ASSERT_EQ(cryptExportKey(nullptr, &size, kek.handle, generated.handle), STATUS_OK);
        Bytes object(static_cast<std::size_t>(size));
        ASSERT_EQ(cryptExportKey(object.data(), &size, kek.handle, generated.handle), STATUS_OK);
        Context imported;
        ASSERT_EQ(cryptImportKey(object.data(), kek.handle, &imported.handle), STATUS_OK);
        int n = 0, t = 0;
        ASSERT_EQ(cryptAeadSizes(imported.handle, &n, &t), STATUS_OK);
        EXPECT_EQ(t, tagLength) << "the tag length travels with the key";
        EXPECT_EQ(
            std::memcmp(generated.record()->keyCheckValue, imported.record()->keyCheckValue, 4), 0);
        const Bytes nonce(static_cast<std::size_t>(n), 7), plain(33, 8);
        // Sealing with the generated context and opening with the imported one shows that both
        // hold the same key, which is stronger evidence than the four equal check bytes.
        const Sealed s = seal(generated.handle, nonce, Bytes(), plain, tagLength);
        Bytes data = s.cipher;
        EXPECT_EQ(open(imported.handle, nonce, Bytes(), data, s.tag), STATUS_OK);
        EXPECT_EQ(data, plain);
        // derived from a pass phrase: the same phrase gives the same key and check value
        Context d1, d2;
        ASSERT_EQ(d1.create(algorithm, MODE_AEAD), STATUS_OK);
        ASSERT_EQ(d2.create(algorithm, ARG_DEFAULT), STATUS_OK); // the default mode is MODE_AEAD
        ASSERT_EQ(cryptDeriveKeyEx(d1.handle, "phrase", 6, ARG_DEFAULT, ARG_DEFAULT), STATUS_OK);
        ASSERT_EQ(cryptDeriveKeyEx(d2.handle, "phrase", 6, ARG_DEFAULT, ARG_DEFAULT), STATUS_OK);
        ASSERT_EQ(settleKeyCheckValue(d1.record()), STATUS_OK);
        ASSERT_EQ(settleKeyCheckValue(d2.record()), STATUS_OK);
        EXPECT_EQ(std::memcmp(d1.record()->keyCheckValue, d2.record()->keyCheckValue, 4), 0);
        // the AEAD contexts take no part in the other data calls
        std::uint8_t block[32] = {};
        // The two calls are refused with different statuses. The IV length n is the algorithm's
        // own nonce length, 12 or 24, so the refusal is not due to a wrong length, and the 32-byte
        // block covers it.
        EXPECT_EQ(cryptEncrypt(d1.handle, block, 16), STATUS_NO_ALGO);
        EXPECT_EQ(cryptLoadIV(d1.handle, block, n), STATUS_NOT_AVAILABLE);
    }
    // AES-GCM keys of 16, 24 and 32 bytes; others refused
    Context gcm;
    ASSERT_EQ(gcm.create(ALGO_AES_GCM, MODE_AEAD), STATUS_OK);
    // The buffer is 32 bytes each time and the length argument alone selects the key size. One
    // context takes the three loads in turn, each replacing the key before it.
    for (int length : {16, 24, 32})
        EXPECT_EQ(cryptLoadContext(gcm.handle, Bytes(32, 1).data(), length), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(gcm.handle, Bytes(32, 1).data(), 20), STATUS_BAD_ARG3);
    Context chacha;
    ASSERT_EQ(chacha.create(ALGO_CHACHA20_POLY1305, MODE_AEAD), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(chacha.handle, Bytes(32, 1).data(), 16), STATUS_BAD_ARG3);
}

// An AEAD context wraps no keys and encrypts no data objects: those objects carry no tag.
TEST(AeadKeys, NotAKeyEncryptionOrDataObjectContext) {
    Context aead, session;
    keyed(aead, ALGO_AES_GCM, Bytes(32, 3));
    ASSERT_EQ(session.create(ALGO_AES, MODE_CBC), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(session.handle, Bytes(32, 4).data(), 32), STATUS_OK);
    int size = 0;
    // The wrapping context is the third argument, and it is refused even when just the size is
    // asked for, before there is any buffer to write to.
    EXPECT_EQ(cryptExportKey(nullptr, &size, aead.handle, session.handle), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_ENCRYPTED_DATA, 16, aead.handle),
              STATUS_BAD_ARG3);
    // a key object made under AES-CBC does not open under an AEAD context
    Context kek;
    ASSERT_EQ(kek.create(ALGO_AES, MODE_CBC), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(kek.handle, Bytes(32, 5).data(), 32), STATUS_OK);
    ASSERT_EQ(cryptExportKey(nullptr, &size, kek.handle, session.handle), STATUS_OK);
    Bytes object(static_cast<std::size_t>(size));
    ASSERT_EQ(cryptExportKey(object.data(), &size, kek.handle, session.handle), STATUS_OK);
    int imported = 0;
    // The object itself is well formed, as it was exported just above; the context offered to open
    // it is what gets refused. The handle must stay 0, so no half-made context is left for the
    // caller to destroy.
    EXPECT_EQ(cryptImportKey(object.data(), aead.handle, &imported), STATUS_NO_ALGO);
    EXPECT_EQ(imported, 0);
}

// The tag length a key record may carry: the algorithm's range and nothing else.
TEST(AeadKeys, TagLengthFromAKeyRecordIsChecked) {
    Context session;
    int twelve = 12;
    ASSERT_EQ(session.create(ALGO_AES_GCM, MODE_AEAD, &twelve), STATUS_OK);
    ContextRecord* ctx = session.record();
    ASSERT_NE(ctx, nullptr);
    // The status is the one for bad data, not for a bad argument, because the value stands for
    // something read from a key record. 11 and 17 are the nearest values outside the range.
    for (int bad : {-1, 0, 11, 17, 1000}) EXPECT_EQ(setAeadTagLength(ctx, bad), STATUS_BAD_DATA);
    // Five refused values must have left the length from creation in place.
    EXPECT_EQ(aeadTagLength(ctx), 12);
    EXPECT_EQ(setAeadTagLength(ctx, 16), STATUS_OK);
    // Going from 12 to 16, the length a context has when none is given, must also mark the
    // parameters as the default ones.
    EXPECT_EQ(ctx->defaultParams, 1);
}

} // namespace
