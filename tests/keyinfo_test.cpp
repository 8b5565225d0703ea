// tests/keyinfo_test.cpp: algorithm and key information records byte for byte, their sizes and
// padding, the readers' failures, the nonce chain, automatic IVs and key check values.
#include "ciphers/ciphers.h"
#include "core/exports.h"
#include "encoding/encoding.h"
#include "random/random.h"
#include "support/cipher_support.h"

#include <openssl/sha.h>
#include <set>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::Context;
using Bytes = std::vector<std::uint8_t>;

// Each byte has an odd number of one bits (0x23 has three), so DES loads it unchanged and expected
// records can use these bytes as written.
const std::uint8_t desKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The record writeKeyInfo produces, with the key copied in at headerLength as callers do.
Bytes record(const ContextRecord* ctx, bool pad, int* headerLength = nullptr) {
    // Must hold the largest record asked for here: a padded one with a 256-byte key takes 320
    // bytes.
    std::uint8_t buffer[512];
    ByteStream s;
    EXPECT_EQ(openMemoryWriteStream(&s, buffer, sizeof buffer), 0);
    // writeKeyInfo sets this to the offset where the key belongs. It leaves the key's room in the
    // stream but not its bytes, so the copy further down has to fill them in.
    int header = -1;
    EXPECT_EQ(writeKeyInfo(&s, ctx, &header, pad), 0);
    // Taken before the stream is detached, since streamPosition is what tells how many bytes were
    // written, padding included.
    Bytes out(buffer, buffer + streamPosition(&s));
    (void)detachStream(&s);
    // Copies keyLength bytes from the context's own key field, so the record shows the key as the
    // load left it, with DES parity already corrected.
    std::memcpy(out.data() + header, ctx->key, static_cast<std::size_t>(ctx->keyLength));
    if (headerLength != nullptr) *headerLength = header;
    return out;
}

// The check value as the objects read it: made on first use.
Bytes checkValueOf(ContextRecord* ctx) {
    // Settling comes before the read, because a load leaves keyCheckValue at four zero bytes.
    EXPECT_EQ(settleKeyCheckValue(ctx), STATUS_OK);
    return Bytes(ctx->keyCheckValue, ctx->keyCheckValue + 4);
}

// Creates and loads a context in one step. It returns void because the ASSERT macros return from
// the function they stand in; a failure therefore ends this helper and is recorded, while the
// calling test runs on.
void keyed(Context& c, int algorithm, int mode, const void* parameter, const void* key,
           int length) {
    ASSERT_EQ(c.create(algorithm, mode, parameter), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(c.handle, key, length), STATUS_OK);
}

// Each row creates and loads a real context, then compares the unpadded record with the literal
// header followed by the key held in the context. The same pass checks the reported key offset and
// both size functions.
TEST(KeyInfo, RecordsByteForByte) {
    const std::int32_t zero = 0, one = 1, twelve = 12;
    const std::int32_t bf[2] = {1, 20}, safer[2] = {1, 12}, hundred = 100, twoHundred = 200;
    std::uint8_t key16[16];
    std::memcpy(key16, desKey, 8);
    // The second half is the first rotated by one byte: it keeps odd parity and differs from the
    // first, so the 16 bytes serve as a two-key 3DES key that the load does not alter.
    std::memcpy(key16 + 8, "\x23\x45\x67\x89\xAB\xCD\xEF\x01", 8);
    struct Case {
        const char* label;
        int algorithm, mode;
        const void* parameter;
        // Null selects the 24-byte key filled in after the table, and keyLength is then ignored.
        const std::uint8_t* key;
        int keyLength;
        Bytes header; // everything before the key bytes
        // What sizeofAlgorithmParams must return. It counts the options group even when the record
        // omits it, so the DES row with defaults expects 4; -1 is for an algorithm that has no
        // options.
        int groupCounted;
    };
    std::uint8_t key32[32];
    // Wraps modulo 256: byte 0 is 0x5B, byte 1 is 0x6C, and byte 10 is 0x105 cut to 0x05.
    for (int i = 0; i < 32; ++i) key32[i] = static_cast<std::uint8_t>(0x5B + 0x11 * i);
    // clang-format off
    const Case cases[] = {
        // AES has no options: always algorithm and mode, never a group.
        {"AES CBC, 256-bit key", ALGO_AES, MODE_CBC, ARG_NO_PARAMETER, key32, 32,
         {0x30, 0x28, 0x0A, 0x01, 0x0A, 0x0A, 0x01, 0x03, 0x04, 0x20}, -1},
        {"AES PCBC, 128-bit key", ALGO_AES, MODE_PCBC, ARG_NO_PARAMETER, key16, 16,
         {0x30, 0x18, 0x0A, 0x01, 0x0A, 0x0A, 0x01, 0x06, 0x04, 0x10}, -1},
        {"DES ECB, defaults", ALGO_DES, MODE_ECB, ARG_NO_PARAMETER, desKey, 8,
         {0x30, 0x10, 0x0A, 0x01, 0x01, 0x0A, 0x01, 0x02, 0x04, 0x08}, 4},
        // The BOOLEAN group's length byte is one short, and so is the SEQUENCE length.
        {"DES ECB, option 0", ALGO_DES, MODE_ECB, &zero, desKey, 8,
         {0x30, 0x14, 0x0A, 0x01, 0x01, 0x0A, 0x01, 0x02, 0xA0, 0x02, 0x01, 0x01, 0x00, 0x04, 0x08},
         4},
        {"3DES CBC, three keys", ALGO_3DES, MODE_CBC, &one, nullptr, 0,
         {0x30, 0x24, 0x0A, 0x01, 0x02, 0x0A, 0x01, 0x03, 0xA0, 0x02, 0x01, 0x01, 0x01, 0x04, 0x18},
         4},
        {"3DES CFB, defaults", ALGO_3DES, MODE_CFB, ARG_NO_PARAMETER, key16, 16,
         {0x30, 0x18, 0x0A, 0x01, 0x02, 0x0A, 0x01, 0x04, 0x04, 0x10}, 4},
        {"RC5 CBC, 12 rounds", ALGO_RC5, MODE_CBC, &twelve, key16, 16,
         {0x30, 0x1D, 0x0A, 0x01, 0x07, 0x0A, 0x01, 0x03, 0xA0, 0x03, 0x02, 0x01, 0x0C, 0x04, 0x10},
         5},
        {"Blowfish OFB, SK 20", ALGO_BLOWFISH, MODE_OFB, bf, key16, 16,
         {0x30, 0x1F, 0x0A, 0x01, 0x09, 0x0A, 0x01, 0x05, 0xA0, 0x05, 0x01, 0x01, 0x01, 0x02, 0x01,
          0x14, 0x04, 0x10},
         7},
        {"SAFER CBC, SK 12",
         ALGO_SAFER,
         MODE_CBC,
         safer,
         key16,
         16,
         {0x30, 0x1F, 0x0A, 0x01, 0x08, 0x0A, 0x01, 0x03, 0xA0, 0x05, 0x01, 0x01, 0x01, 0x02, 0x01,
          0x0C, 0x04, 0x10},
         7},
        {"MDC/SHS, 100 iterations",
         ALGO_MDCSHS,
         MODE_CFB,
         &hundred,
         key16,
         16,
         {0x30, 0x1D, 0x0A, 0x01, 0x04, 0x0A, 0x01, 0x04, 0xA0, 0x03, 0x02, 0x01, 0x64, 0x04, 0x10},
         5},
        // An explicit 200 is the default's value but not the default: the group is written, and
        // 200 needs a leading zero byte.
        {"MDC/SHS, explicit 200",
         ALGO_MDCSHS,
         MODE_CFB,
         &twoHundred,
         key16,
         16,
         {0x30, 0x1E, 0x0A, 0x01, 0x04, 0x0A, 0x01, 0x04, 0xA0, 0x04, 0x02, 0x02, 0x00, 0xC8, 0x04,
          0x10},
         6},
    };
    // clang-format on
    std::uint8_t key24[24];
    // Parity is not odd throughout: byte 1 is 0x35, with four one bits, which the 3DES load
    // corrects. The expected bytes must therefore come from the context and not from this array.
    for (int i = 0; i < 24; ++i) key24[i] = static_cast<std::uint8_t>(0x10 + 0x25 * i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (cryptAlgoAvailable(c.algorithm) != STATUS_OK) continue; // module not built
        Context ctx;
        keyed(ctx, c.algorithm, c.mode, c.parameter, c.key != nullptr ? c.key : key24,
              c.key != nullptr ? c.keyLength : 24);
        // ctx.record() is the live context record; the free function record() further down turns
        // it into bytes.
        const ContextRecord* r = ctx.record();
        int headerLength = 0;
        const Bytes got = record(r, false, &headerLength);
        Bytes expected = c.header;
        // The literal header ends with the OCTET STRING tag and length, so appending the stored
        // key completes the record.
        expected.insert(expected.end(), r->key, r->key + r->keyLength);
        EXPECT_EQ(got, expected);
        // The reported offset has to equal the literal header's size, as callers copy the key to
        // exactly that place.
        EXPECT_EQ(headerLength, static_cast<int>(c.header.size()));
        EXPECT_EQ(sizeofKeyInfo(r, false), static_cast<int>(got.size()));
        EXPECT_EQ(sizeofAlgorithmParams(r), c.groupCounted);
    }
}

TEST(KeyInfo, AlgorithmsWithoutAGroupWriteTheKeyAlone) {
    if (cryptAlgoAvailable(ALGO_IDEA) != STATUS_OK) GTEST_SKIP() << "IDEA not built";
    Context ctx;
    const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // No options group, no algorithm and no mode are recorded for IDEA, so the record is the 16
    // key bytes and nothing else.
    keyed(ctx, ALGO_IDEA, MODE_CBC, ARG_NO_PARAMETER, key, 16);
    EXPECT_EQ(sizeofAlgorithmParams(ctx.record()), -1);
    std::uint8_t buffer[64];
    ByteStream s;
    ASSERT_EQ(openMemoryWriteStream(&s, buffer, sizeof buffer), 0);
    // The -1 tells the caller that no header exists, which is different from a failed write: the
    // full writer still succeeds for the same context just below.
    EXPECT_EQ(writeKeyInfoHeader(&s, ctx.record(), 16), -1);
    EXPECT_EQ(streamPosition(&s), 0); // nothing at all is written
    (void)detachStream(&s);
    // This also shows that writeKeyInfo reports key offset 0 here, because record() copies the key
    // to that offset and the result is the bare key.
    EXPECT_EQ(record(ctx.record(), false), Bytes(key, key + 16));
    EXPECT_EQ(sizeofKeyInfo(ctx.record(), false), 16);
    // Its check value is taken over the key alone.
    std::uint8_t digest[20];
    SHA1(key, 16, digest);
    EXPECT_EQ(checkValueOf(ctx.record()), Bytes(digest, digest + 4));
}

TEST(KeyInfo, PaddingRoundsToSixtyFourAndSizesAgreeWithTheWriter) {
    Context ctx;
    // The DES record has a 10-byte header and an 8-byte key, 18 bytes in all, so padding begins at
    // offset 18.
    keyed(ctx, ALGO_DES, MODE_ECB, ARG_NO_PARAMETER, desKey, 8);
    ContextRecord* r = ctx.record();
    const Bytes padded = record(r, true);
    ASSERT_EQ(padded.size(), 64u);
    EXPECT_EQ(padded[18], 0x04);
    // The padding is an OCTET STRING of its own: 18 record bytes, 2 for tag and length, and 0x2C =
    // 44 of content make 64.
    EXPECT_EQ(padded[19], 0x2C); // 44 nonce bytes
    // Unpadded sizes P = 61, 62, 63, 64 give totals 64, 128, 128 and 64.
    const struct { int keyLength, total; } sizes[] = {{51, 64}, {52, 128}, {53, 128}, {54, 64}};
    // With a 10-byte header, P is keyLength + 10. P = 61 leaves room for tag, length and one nonce
    // byte. At 62 the tag and length alone would fill the block, yet a nonce of at least one byte
    // is needed, so the record grows to 128. P = 64 is already whole and gets no padding.
    for (const auto& c : sizes) {
        // The length is set directly, with no key loaded for it. Only sizes are compared, so what
        // the key field holds past the 8 loaded bytes does not matter.
        r->keyLength = c.keyLength;
        EXPECT_EQ(static_cast<int>(record(r, true).size()), c.total) << c.keyLength;
    }
    // Every key length, short and long length forms: the size functions match the writer.
    for (int n = 0; n <= 256; ++n) {
        // The two lengths change form at different points. A length of 128 or more takes an extra
        // byte, and the SEQUENCE holds 6 + 2 + n bytes, so it switches at n = 120, while the OCTET
        // STRING switches at n = 128.
        r->keyLength = n;
        for (bool pad : {false, true}) {
            const Bytes out = record(r, pad);
            EXPECT_EQ(sizeofKeyInfo(r, pad), static_cast<int>(out.size())) << n << " " << pad;
            if (pad) {
                EXPECT_EQ(out.size() % 64, 0u) << n;
            }
        }
    }
    // Puts the real length back, so that the context is released as it was loaded.
    r->keyLength = 8;
}

TEST(KeyInfo, ReadKeyInfoRebuildsTheContext) {
    const std::int32_t one = 1;
    std::uint8_t key24[24];
    for (int i = 0; i < 24; ++i) key24[i] = static_cast<std::uint8_t>(0x31 * i + 7);
    Context original;
    keyed(original, ALGO_3DES, MODE_PCBC, &one, key24, 24);
    // Not const, because the reader works on the key inside this buffer and wipes it there.
    Bytes bytes = record(original.record(), true);
    // Counted after the original exists, so the rebuilt context alone accounts for the increase of
    // one.
    const int before = contextCount();
    ByteStream s;
    ASSERT_EQ(openMemoryReadStream(&s, bytes.data(), static_cast<int>(bytes.size())), 0);
    Context rebuilt;
    const int consumed = readKeyInfo(&s, &rebuilt.handle);
    ASSERT_GT(consumed, 0);
    (void)detachStream(&s);
    // The bytes read, although the group's length byte counts one short.
    EXPECT_EQ(consumed, 2 + 6 + 5 + 2 + 24);
    EXPECT_EQ(contextCount(), before + 1);
    const ContextRecord* r = rebuilt.record();
    EXPECT_EQ(r->capability->algorithm, ALGO_3DES);
    EXPECT_EQ(r->capability->mode, MODE_PCBC);
    EXPECT_EQ(getTripleDesParameter(r), 1);
    // The options came from a group, so they are explicit: the rebuilt key has the original's
    // check value and is written again with its group.
    EXPECT_EQ(r->defaultParams, 0);
    EXPECT_EQ(checkValueOf(rebuilt.record()), checkValueOf(original.record()));
    EXPECT_EQ(r->keyLoaded, 1);
    // Both sides hold the key after parity correction, which is why the contexts are compared with
    // each other and not with key24.
    EXPECT_EQ(std::memcmp(r->key, original.record()->key, 24), 0);
    // The key was loaded in place and wiped there.
    EXPECT_EQ(Bytes(bytes.begin() + 15, bytes.begin() + 39), Bytes(24, 0));
}

TEST(KeyInfo, ReadAlgorithmInfoReportsTheGroup) {
    struct Case {
        // One field serves both outcomes: the byte count of a successful read, or the negative
        // status of a failed one.
        int status; // >= 0: bytes consumed
        int algorithm, mode;
        bool hasParameters;
        // A lone flag or count goes into p0. With both, the flag is p0 and the count p1: 01 01 01
        // 02 01 20 gives 1 and 32. A BOOLEAN of 0xFF is read as 1, as the 3DES row shows.
        std::int32_t p0, p1;
        Bytes encoding;
    };
    // clang-format off
    const Case cases[] = {
        {6, ALGO_DES, MODE_CBC, false, 0, 0, {0x0A, 0x01, 0x01, 0x0A, 0x01, 0x03}},
        {11, ALGO_3DES, MODE_ECB, true, 1, 0,
         {0x0A, 0x01, 0x02, 0x0A, 0x01, 0x02, 0xA0, 0x02, 0x01, 0x01, 0xFF}},
        // a forged group length: the bytes read are what counts
        {11, ALGO_DES, MODE_ECB, true, 0, 0,
         {0x0A, 0x01, 0x01, 0x0A, 0x01, 0x02, 0xA0, 0x7C, 0x01, 0x01, 0x00}},
        {11, ALGO_RC5, MODE_CFB, true, 16, 0,
         {0x0A, 0x01, 0x07, 0x0A, 0x01, 0x04, 0xA0, 0x03, 0x02, 0x01, 0x10}},
        {14, ALGO_BLOWFISH, MODE_ECB, true, 1, 32,
         {0x0A, 0x01, 0x09, 0x0A, 0x01, 0x02, 0xA0, 0x05, 0x01, 0x01, 0x01, 0x02, 0x01, 0x20}},
        {14, ALGO_SAFER, MODE_OFB, true, 1, 8,
         {0x0A, 0x01, 0x08, 0x0A, 0x01, 0x05, 0xA0, 0x05, 0x01, 0x01, 0x01, 0x02, 0x01, 0x08}},
        {12, ALGO_MDCSHS, MODE_CFB, true, 300, 0,
         {0x0A, 0x01, 0x04, 0x0A, 0x01, 0x04, 0xA0, 0x04, 0x02, 0x02, 0x01, 0x2C}},
        // more key setup iterations than a record may ask for: 20001 and, for Blowfish-SK, 1001
        {STATUS_BAD_DATA, 0, 0, false, 0, 0,
         {0x0A, 0x01, 0x04, 0x0A, 0x01, 0x04, 0xA0, 0x04, 0x02, 0x02, 0x4E, 0x21}},
        {STATUS_BAD_DATA, 0, 0, false, 0, 0,
         {0x0A, 0x01, 0x09, 0x0A, 0x01, 0x02, 0xA0, 0x06, 0x01, 0x01, 0x01, 0x02, 0x02, 0x03, 0xE9}},
        {STATUS_NO_ALGO, 50, MODE_ECB, false, 0, 0, {0x0A, 0x01, 0x32, 0x0A, 0x01, 0x02}},
        {STATUS_NO_MODE, ALGO_DES, MODE_STREAM, false, 0, 0, {0x0A, 0x01, 0x01, 0x0A, 0x01, 0x01}},
        {STATUS_BAD_DATA, 0, 0, false, 0, 0, {0x02, 0x01, 0x01, 0x0A, 0x01, 0x02}},
        {STATUS_BAD_DATA, 0, 0, false, 0, 0, {0x0A, 0x01, 0x01}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "algorithm " << c.algorithm);
        // Only rows that should succeed need the module; the failing rows run in every build.
        if (c.status >= 0 && cryptAlgoAvailable(c.algorithm) != STATUS_OK) continue;
        // The same bytes are read twice, once only parsed and once with a context made from them.
        // Status and reported values must not depend on which was asked for.
        for (bool withContext : {false, true}) {
            ByteStream s;
            ASSERT_EQ(
                openMemoryReadStream(&s, c.encoding.data(), static_cast<int>(c.encoding.size())),
                0);
            AlgorithmInfo info{};
            const int before = contextCount();
            // Zero stands for no context, and a failed read must leave it so.
            int handle = 0;
            const int got = readAlgorithmInfo(&s, withContext ? &handle : nullptr, &info);
            (void)detachStream(&s);
            EXPECT_EQ(got, c.status);
            // Only a successful read that was given a place for a handle may add a context.
            EXPECT_EQ(contextCount(), before + (withContext && got >= 0 ? 1 : 0));
            if (got < 0) {
                EXPECT_EQ(handle, 0);
                continue;
            }
            EXPECT_EQ(info.algorithm, c.algorithm);
            EXPECT_EQ(info.mode, c.mode);
            EXPECT_EQ(info.hasParameters, c.hasParameters);
            EXPECT_EQ(info.parameters[0], c.p0);
            EXPECT_EQ(info.parameters[1], c.p1);
            if (withContext) {
                ContextRecord* r = nullptr;
                ASSERT_EQ(resolveContext(handle, STATUS_BAD_ARG1, &r), STATUS_OK);
                EXPECT_EQ(r->capability->algorithm, c.algorithm);
                // Options present in the encoding make the context's parameters explicit; without
                // a group it falls back on its defaults.
                EXPECT_EQ(r->defaultParams, c.hasParameters ? 0 : 1);
                if (c.algorithm == ALGO_3DES) {
                    EXPECT_EQ(getTripleDesParameter(r), c.p0);
                }
                if (c.algorithm == ALGO_RC5 || c.algorithm == ALGO_MDCSHS) {
                    EXPECT_EQ(getCountParameter(r), c.p0);
                }
                if (c.algorithm == ALGO_SAFER || c.algorithm == ALGO_BLOWFISH) {
                    std::uint8_t flag = 0;
                    EXPECT_EQ(getVariantParameters(r, &flag), c.p1);
                    EXPECT_EQ(flag, c.p0);
                }
                // The handle is a plain int here and not a Context object, so the test has to
                // destroy it itself.
                EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK);
            }
        }
    }
}

TEST(KeyInfo, AGroupOnAnAlgorithmWithoutOneLeavesNoContext) {
    if (cryptAlgoAvailable(ALGO_IDEA) != STATUS_OK) GTEST_SKIP() << "IDEA not built";
    // Well formed as it stands: algorithm 3, CBC, then a one-flag group such as DES takes. The
    // refusal comes from the algorithm having no options, not from broken encoding, hence
    // STATUS_NO_ALGO below.
    const Bytes encoding = {0x0A, 0x01, 0x03, 0x0A, 0x01, 0x03, 0xA0, 0x02, 0x01, 0x01, 0x00};
    ByteStream s;
    ASSERT_EQ(openMemoryReadStream(&s, encoding.data(), static_cast<int>(encoding.size())), 0);
    const int before = contextCount();
    int handle = 0;
    // The info argument may be null when only the context is wanted.
    EXPECT_EQ(readAlgorithmInfo(&s, &handle, nullptr), STATUS_NO_ALGO);
    (void)detachStream(&s);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(contextCount(), before);
}

TEST(KeyInfo, ReadKeyInfoFailuresLeaveNoContext) {
    // A complete DES ECB record that the failing cases are derived from. Offset 0 is the SEQUENCE
    // tag, 4 the algorithm, 7 the mode, 8 the OCTET STRING tag, and the key starts at 10.
    const Bytes good = {0x30, 0x10, 0x0A, 0x01, 0x01, 0x0A, 0x01, 0x02, 0x04,
                        0x08, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    auto edited = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // Keeps four key bytes while the length byte still promises eight.
    Bytes truncated(good.begin(), good.begin() + 14);
    // The lengths agree with each other (0x0B = 6 + 2 + 3), so parsing succeeds and the key load
    // refuses it. STATUS_BAD_ARG3 points at the load's third argument, the key length.
    Bytes threeByteKey = {0x30, 0x0B, 0x0A, 0x01, 0x01, 0x0A, 0x01,
                          0x02, 0x04, 0x03, 0x01, 0x23, 0x45};
    Bytes weak = good;
    // Eight bytes of 0x01 are one of the four weak DES keys, and their parity is already odd.
    std::memset(weak.data() + 10, 0x01, 8);
    Bytes publicKey = edited(4, ALGO_RSA); // the key bytes are no component record
    publicKey[7] = MODE_PKC;
    struct Case {
        const char* label;
        Bytes bytes;
        int status;
    } cases[] = {
        {"no SEQUENCE", edited(0, 0x31), STATUS_BAD_DATA},
        {"no OCTET STRING", edited(8, 0x05), STATUS_BAD_DATA},
        {"key beyond the data", truncated, STATUS_BAD_DATA},
        {"3-byte DES key", threeByteKey, STATUS_BAD_ARG3},
        {"weak key", weak, STATUS_WEAK_KEY},
        {"unknown algorithm", edited(4, 0x32), STATUS_NO_ALGO},
        {"public-key algorithm", publicKey, STATUS_BAD_DATA},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int before = contextCount();
        ByteStream s;
        ASSERT_EQ(openMemoryReadStream(&s, c.bytes.data(), static_cast<int>(c.bytes.size())), 0);
        int handle = 0;
        EXPECT_EQ(readKeyInfo(&s, &handle), c.status);
        (void)detachStream(&s);
        EXPECT_EQ(handle, 0);
        // Some cases fail only at the key load, after algorithm and mode were accepted, so a
        // context made by then has to be gone again.
        EXPECT_EQ(contextCount(), before);
    }
}

TEST(KeyCheckValue, IsShaOneOverTheRecord) {
    const std::int32_t zero = 0;
    // Once with defaults and once with an explicit 0, so the digest is checked over a record
    // without a group and over one with it.
    for (const void* parameter : {ARG_NO_PARAMETER, static_cast<const void*>(&zero)}) {
        Context ctx;
        keyed(ctx, ALGO_DES, MODE_CBC, parameter, desKey, 8);
        // Unpadded, since nonce padding would give another digest each time.
        const Bytes bytes = record(ctx.record(), false);
        std::uint8_t digest[20];
        SHA1(bytes.data(), bytes.size(), digest);
        EXPECT_EQ(checkValueOf(ctx.record()), Bytes(digest, digest + 4));
    }
}

TEST(KeyCheckValue, EqualForEqualSettingsAndDifferentOtherwise) {
    const std::int32_t zero = 0;
    // Every call uses a context of its own and returns a copy of the value, so nothing carries
    // over between the comparisons.
    auto value = [](int algorithm, int mode, const void* parameter, const std::uint8_t* key,
                    int length) {
        Context c;
        keyed(c, algorithm, mode, parameter, key, length);
        return checkValueOf(c.record());
    };
    // Every byte has odd parity, so the difference from desKey survives the load's parity
    // correction.
    const std::uint8_t otherKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const Bytes cbc = value(ALGO_DES, MODE_CBC, ARG_NO_PARAMETER, desKey, 8);
    EXPECT_EQ(value(ALGO_DES, MODE_CBC, ARG_NO_PARAMETER, desKey, 8), cbc);
    EXPECT_NE(value(ALGO_DES, MODE_ECB, ARG_NO_PARAMETER, desKey, 8), cbc);
    EXPECT_NE(value(ALGO_DES, MODE_CFB, ARG_NO_PARAMETER, desKey, 8), cbc);
    EXPECT_NE(value(ALGO_DES, MODE_CBC, &zero, desKey, 8), cbc); // the group is hashed
    EXPECT_NE(value(ALGO_DES, MODE_CBC, ARG_NO_PARAMETER, otherKey, 8), cbc);
    // Parity bits are corrected before the value is taken.
    std::uint8_t flipped[8];
    // The lowest bit of a DES key byte is its parity bit: 0x23 becomes 0x22, and the load turns it
    // back into 0x23.
    for (int i = 0; i < 8; ++i) flipped[i] = static_cast<std::uint8_t>(desKey[i] ^ 1);
    EXPECT_EQ(value(ALGO_DES, MODE_CBC, ARG_NO_PARAMETER, flipped, 8), cbc);
}

// A load leaves the check value to the first object that needs it; made then, it is the value
// the load itself used to make (SHA-1 over the record, taken at once), and every object that
// carries it comes out byte for byte as from a context whose value was made at the load. Every
// row that takes a conventional key, in the table's order.
TEST(KeyCheckValue, MadeOnFirstUseAsTheLoadWouldHaveMadeIt) {
    std::uint8_t key[64], iv[16];
    for (int i = 0; i < 64; ++i) key[i] = static_cast<std::uint8_t>(0x5B * i + 0x21);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(0xA7 - 3 * i);
    // Counts the rows really tested, so that a filter that skips everything cannot pass unnoticed.
    int rows = 0;
    for (const AlgorithmCapability* row = firstRow(); row != nullptr; row = row->next) {
        if (row->algorithm == ALGO_NONE || !takesConventionalKey(row) || row->mode == MODE_PKC)
            continue;
        SCOPED_TRACE(row->algorithmName);
        SCOPED_TRACE(row->mode);
        // Capped at the size of the key array; a row that takes a longer key is loaded with 64
        // bytes.
        const int length = row->keySize < 64 ? row->keySize : 64;
        Context lazy, eager;
        keyed(lazy, row->algorithm, row->mode, ARG_NO_PARAMETER, key, length);
        keyed(eager, row->algorithm, row->mode, ARG_NO_PARAMETER, key, length);
        // Has to be looked at before anything settles the value, since lazy keeps its four zero
        // bytes only until the first use.
        EXPECT_EQ(Bytes(lazy.record()->keyCheckValue, lazy.record()->keyCheckValue + 4),
                  Bytes(4, 0))
            << "the load computed nothing";
        ASSERT_EQ(computeKeyCheckValue(eager.record()), STATUS_OK); // what the load used to do
        // computeKeyCheckValue is called directly here, so the test itself marks the value as
        // made.
        eager.record()->checkValuePending = 0;
        std::uint8_t digest[20];
        // An independent reference: the digest is taken over the lazy context's bytes while the
        // eager context computed its value itself, and the two have to agree.
        const Bytes bytes = record(lazy.record(), false);
        SHA1(bytes.data(), bytes.size(), digest);
        const Bytes expected(digest, digest + 4);
        EXPECT_EQ(Bytes(eager.record()->keyCheckValue, eager.record()->keyCheckValue + 4),
                  expected);
        ++rows;
        // MAC and AEAD rows end with the check value; the header, import and wrapping steps below
        // are for the remaining rows.
        if (isMacAlgorithm(row->algorithm) || isAeadAlgorithm(row->algorithm)) {
            EXPECT_EQ(checkValueOf(lazy.record()), expected);
            continue;
        }
        // The encrypted-data header: the check value and the IV, written from each context.
        auto header = [&](int handle) {
            // Both contexts get the same IV, because the header carries it and the two headers are
            // compared whole.
            if (isIvMode(row->mode)) {
                EXPECT_EQ(cryptLoadIV(handle, iv, row->ivSize), STATUS_OK);
            }
            int size = 0;
            // A null buffer asks for the size only. The second call writes and sets size again,
            // and the result is cut to that. The 40 is the length of the data announced after the
            // header.
            EXPECT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_ENCRYPTED_DATA, 40, handle),
                      STATUS_OK);
            Bytes out(static_cast<std::size_t>(size));
            EXPECT_EQ(cryptExportObjectEx(out.data(), &size, OBJECT_ENCRYPTED_DATA, 40, handle),
                      STATUS_OK);
            out.resize(static_cast<std::size_t>(size));
            return out;
        };
        const Bytes fromLazy = header(lazy.handle);
        EXPECT_EQ(fromLazy, header(eager.handle));
        // Equal headers alone would not show that the value is in them, so its four bytes are
        // searched for as well.
        EXPECT_NE(std::search(fromLazy.begin(), fromLazy.end(), expected.begin(), expected.end()),
                  fromLazy.end());
        // Read back by a context loaded lazily in turn: the value is made for the comparison.
        Context reader;
        keyed(reader, row->algorithm, row->mode, ARG_NO_PARAMETER, key, length);
        int start = 0, dataLength = 0;
        EXPECT_EQ(cryptImportObjectEx(fromLazy.data(), &start, &dataLength, &reader.handle),
                  STATUS_OK);
        std::uint8_t otherKey[64];
        std::memcpy(otherKey, key, sizeof otherKey);
        otherKey[length - 1] ^= 0x80; // above the parity bit of the DES family
        Context other;
        keyed(other, row->algorithm, row->mode, ARG_NO_PARAMETER, otherKey, length);
        // A wrong key is recognised from the header's check value alone, before any data is
        // decrypted.
        EXPECT_EQ(cryptImportObjectEx(fromLazy.data(), &start, &dataLength, &other.handle),
                  STATUS_WRONG_KEY);
        // Wrapped as a session key: the imported context's value is the eager one.
        Context kek;
        // A 256-bit AES key taken from the front of the same array wraps the row's key.
        keyed(kek, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER, key, 32);
        int size = 0;
        ASSERT_EQ(cryptExportKey(nullptr, &size, kek.handle, lazy.handle), STATUS_OK);
        Bytes wrapped(static_cast<std::size_t>(size));
        ASSERT_EQ(cryptExportKey(wrapped.data(), &size, kek.handle, lazy.handle), STATUS_OK);
        Context imported;
        ASSERT_EQ(cryptImportKey(wrapped.data(), kek.handle, &imported.handle), STATUS_OK);
        // The check value covers algorithm, mode, options and key, so equality shows that all of
        // them came through the wrapping.
        EXPECT_EQ(checkValueOf(imported.record()), expected);
    }
    // A floor and not an exact count, so rows can be added to the table without touching the test.
    EXPECT_GE(rows, 40);
}

// Headers as the library wrote them when every load made its check value, for records without a
// group, with a flag and count group (Blowfish's) and a stream cipher's: the same bytes now.
TEST(KeyCheckValue, HeadersAsBefore) {
    const std::int32_t blowfish[2] = {1, 20};
    const struct {
        int algorithm, mode;
        const void* parameter;
        // The check value is the four bytes after 8004, the IV follows its own 04 and length byte,
        // and the closing 0428 announces 40 data bytes. These are fixed reference values: if one
        // stops matching, the output format or the check value has changed.
        const char* header;
    } cases[] = {
        {ALGO_DES, MODE_CBC, ARG_NO_PARAMETER, "633c303a800438a6a03b0408a7a4a19e9b9895920428"},
        {ALGO_3DES, MODE_CFB, ARG_NO_PARAMETER, "633c303a8004ec476fa50408a7a4a19e9b9895920428"},
        {ALGO_AES, MODE_CBC, ARG_NO_PARAMETER,
         "634430428004e27053740410a7a4a19e9b9895928f8c898683807d7a0428"},
        {ALGO_RC4, MODE_STREAM, ARG_NO_PARAMETER, "633c303a80047e2a0655040800000000000000000428"},
        {ALGO_BLOWFISH, MODE_OFB, blowfish, "633c303a800451a25ded0408a7a4a19e9b9895920428"},
    };
    // A new row needs a default key size of at most 32 bytes, as the load below takes its length
    // from the query and reads from this array.
    std::uint8_t key[32], iv[16];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x5B * i + 0x21);
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(0xA7 - 3 * i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Context ctx;
        int length = 0;
        ASSERT_EQ(ctx.create(c.algorithm, c.mode, c.parameter), STATUS_OK);
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(ctx.handle, &q), STATUS_OK);
        length = q.keySize;
        ASSERT_EQ(cryptLoadContext(ctx.handle, key, length), STATUS_OK);
        // RC4 in stream mode loads no IV, and its expected header has eight zero bytes in that
        // place.
        if (isIvMode(c.mode)) {
            ASSERT_EQ(cryptLoadIV(ctx.handle, iv, q.ivSize), STATUS_OK);
        }
        int size = 0;
        ASSERT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_ENCRYPTED_DATA, 40, ctx.handle),
                  STATUS_OK);
        Bytes out(static_cast<std::size_t>(size));
        ASSERT_EQ(cryptExportObjectEx(out.data(), &size, OBJECT_ENCRYPTED_DATA, 40, ctx.handle),
                  STATUS_OK);
        out.resize(static_cast<std::size_t>(size));
        std::string hex;
        for (std::uint8_t b : out) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(hex, c.header);
    }
}

// The generator's output is not its state: a nonce, hashed, is not the next one (the chain
// nonce = SHA-1(previous nonce) that 20 bytes used to predict), and a long run has no repeats.
TEST(Nonce, OutputsDoNotGiveTheNext) {
    std::uint8_t a[20], b[20], predicted[20];
    ASSERT_EQ(makeNonce(a, 20), STATUS_OK);
    ASSERT_EQ(makeNonce(b, 20), STATUS_OK);
    // Applies the old chain rule to the first nonce; the second one must not match the result.
    SHA1(a, 20, predicted);
    EXPECT_NE(std::memcmp(b, predicted, 20), 0);
    EXPECT_NE(std::memcmp(a, b, 20), 0);
    std::uint8_t run[4096];
    ASSERT_EQ(makeNonce(run, sizeof run), STATUS_OK);
    std::set<std::uint64_t> words;
    for (std::size_t i = 0; i + 8 <= sizeof run; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, run + i, 8);
        words.insert(w);
    }
    // 4096 bytes give 512 words. With 64-bit values the chance of an accidental repeat is about 2
    // to the power of -47, so a repeat means the generator has cycled.
    EXPECT_EQ(words.size(), sizeof run / 8);
}

TEST(Nonce, AForkedChildStartsAChainOfItsOwn) {
    std::uint8_t warm[20];
    ASSERT_EQ(makeNonce(warm, 20), STATUS_OK); // the parent's chain is seeded before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child uses no test assertions and leaves through _exit. Returning would carry on the
    // test run in a second process, and a normal exit would flush output buffers copied from the
    // parent.
    if (pid == 0) {
        std::uint8_t mine[20];
        const bool ok = makeNonce(mine, 20) == STATUS_OK && write(fds[1], mine, 20) == 20;
        _exit(ok ? 0 : 1);
    }
    std::uint8_t parent[20], child[20] = {};
    // Drawn after the fork. Had the child gone on with its copy of the parent's state, both
    // processes would now produce the same 20 bytes.
    ASSERT_EQ(makeNonce(parent, 20), STATUS_OK);
    EXPECT_EQ(read(fds[0], child, 20), 20);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code carries the child's own result: 0 only if it made the nonce and wrote all 20
    // bytes.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(std::memcmp(parent, child, 20), 0);
}

// Threads draw from generators of their own, given out in turn (more threads than generators
// here, so some share one): no two generators start alike, and no nonce is served twice.
TEST(Nonce, ThreadsDrawDistinctNonces) {
    constexpr int threads = RANDOM_NONCE_SLOTS + 8, draws = 64;
    // Sized before any thread starts and never resized, so the arrays stay where they are. Each
    // thread writes to its own array and needs no lock.
    std::vector<std::array<std::uint8_t, 16 * draws>> drawn(threads);
    std::vector<std::thread> workers;
    // Workers only count their failures; the main thread does the checking once they have all been
    // joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < draws; ++i)
                if (makeNonce(drawn[t].data() + 16 * i, 16) != STATUS_OK) ++failures;
        });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    std::set<std::uint64_t> words;
    for (const auto& d : drawn)
        for (std::size_t i = 0; i < d.size(); i += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, d.data() + i, 8);
            words.insert(w);
        }
    // Each 16-byte nonce gives two words, hence the factor 2. This asks for more than distinct
    // nonces, as no 8-byte half may recur either.
    EXPECT_EQ(words.size(), static_cast<std::size_t>(threads) * draws * 2);
}

TEST(Nonce, GivesEncryptionAFreshIv) {
    Bytes ivs[2];
    for (Bytes& iv : ivs) {
        Context c;
        keyed(c, ALGO_DES, MODE_CBC, ARG_NO_PARAMETER, desKey, 8);
        std::uint8_t data[8] = {};
        // No IV was loaded, so the encryption has to make one itself. Eight bytes are one whole
        // DES block, as CBC needs.
        ASSERT_EQ(cryptEncrypt(c.handle, data, 8), STATUS_OK);
        iv.resize(8);
        ASSERT_EQ(cryptRetrieveIV(c.handle, iv.data()), STATUS_OK);
    }
    EXPECT_NE(ivs[0], ivs[1]);
    // Two different IVs could still include an unset one, so the first is also checked not to be
    // all zeros.
    EXPECT_NE(ivs[0], Bytes(8, 0));
}

} // namespace
