// tests/kdf_test.cpp: the key derivation exports: every published vector in tests/data/kdf,
// differential runs against OpenSSL and libargon2, the caps (refused before any work) and the
// argument rules.
#include "hashes/hashes_testing.h"
#include "kdf/argon2_internal.h"
#include "kdf/kdf.h"
#include "kdf/kdf_testing.h"
#include "support/vec_file.h"

#include <gtest/gtest.h>
#if TESSERA_LIBARGON2_TESTS
#include <argon2.h>
#endif
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One record of a .vec file: its fields by name, where it was, and the section it is in.
struct Record {
    // Where the record came from, as file name and line of its closing field, for SCOPED_TRACE;
    // the section is the latest heading read before it.
    std::string where, section;
    // Keyed by the name as written, so case matters: "P" and "p" are two fields. A name repeated
    // within one record keeps its last value.
    std::map<std::string, std::string> fields;
    // at() throws for a field the record lacks, so callers ask has() first about the optional ones
    // (Salt, K, X).
    Bytes hex(const std::string& name) const { return vecfile::fromHex(fields.at(name)); }
    // Decimal only, and the value has to fit an int, or stoi throws.
    int number(const std::string& name) const { return std::stoi(fields.at(name)); }
    bool has(const std::string& name) const { return fields.count(name) != 0; }
};

// The records of one file; `last` is the field that closes a record.
std::vector<Record> records(const std::string& file, const std::string& last) {
    std::vector<Record> all;
    Record r;
    std::string name;
    // The reader reports everything through the callbacks, which build up one record in r; name
    // tells the field callback which file it is in.
    vecfile::read(
        TESSERA_TEST_DATA "/kdf",
        [&](const std::filesystem::path& path) { name = path.filename().string(); },
        [&](const std::string& section) { r.section = section; },
        [&](const std::string& key, const std::string& value, int line) {
            // The whole directory is read, so the fields of the other vector files are dropped
            // here.
            if (name != file) return;
            r.fields[key] = value;
            // The closing field has to be the last of its record in the file: a field written
            // after it would go into the next record.
            if (key == last) {
                r.where = name + ":" + std::to_string(line);
                all.push_back(r);
                // Only the fields are cleared. The section stays, so one heading serves all the
                // records below it, and an optional field such as Salt does not carry over into a
                // record without one.
                r.fields.clear();
            }
        });
    // With no records the callers' loops would run zero times and pass without testing anything.
    EXPECT_FALSE(all.empty()) << file;
    return all;
}

// Maps a section heading of the HKDF and PBKDF2 vectors to the library's algorithm number; the
// match is exact.
int hmacOf(const std::string& section) {
    if (section == "HMAC-SHA") return ALGO_HMAC_SHA;
    if (section == "HMAC-SHA-256") return ALGO_HMAC_SHA256;
    if (section == "HMAC-SHA-512") return ALGO_HMAC_SHA512;
    // The ASSERT macros need a function returning void, so an unknown heading is recorded as a
    // failure and 0 goes back to the caller.
    ADD_FAILURE() << "no keyed hash named " << section;
    return 0;
}

// Declared ahead of its definition because the BLAKE2b test uses it first.
Bytes randomBytes(std::mt19937& rng, std::size_t n);

// data() of an empty vector may or may not be null. This makes it null for certain, so the vectors
// and random runs also exercise a null pointer with length zero.
const void* dataOrNull(const Bytes& b) {
    return b.empty() ? nullptr : b.data();
}
// The exports take their lengths as int; the test inputs are far below its limit.
int size(const Bytes& b) {
    return static_cast<int>(b.size());
}

// The SHA-1 and SHA-2 compressions behind the chains and Argon2id's fill, on their fast paths
// and then portable (Argon2id: each of its paths, the widest first).
template <class F> void onBothPaths(F&& run) {
    // Calls run three times, so it has to be repeatable and overwrite its own output. The first
    // call uses whatever paths are in force.
    run();
    // The setters hand back the previous setting, kept for the restore at the end. The second call
    // changes Argon2's path alone; SHA stays as it was.
    const int argon2 = setArgon2Path(1);
    run();
    const bool sha1 = setSha1Extensions(false), sha2 = setSha2Extensions(false);
    (void)setArgon2Path(0);
    // The third call has both SHA extensions off and Argon2 on path 0. A failed ASSERT inside run
    // leaves only the lambda, so the settings below are still put back and later tests are not
    // affected.
    run();
    (void)setSha1Extensions(sha1);
    (void)setSha2Extensions(sha2);
    (void)setArgon2Path(argon2);
}

// Checks the one-shot call and its two halves separately. Expand is fed the PRK from the file, not
// the one just extracted, so a fault in one half does not show up as a fault in the other.
TEST(Kdf, HkdfVectors) {
    for (const Record& r : records("hkdf.vec", "OKM")) {
        SCOPED_TRACE(r.where);
        const int algorithm = hmacOf(r.section);
        const Bytes ikm = r.hex("IKM"), info = r.hex("Info"), prk = r.hex("PRK"),
                    okm = r.hex("OKM");
        // A record without a salt becomes an empty vector, passed on as null with length zero.
        const Bytes salt = r.has("Salt") ? r.hex("Salt") : Bytes();
        // Guards the vector itself: the stated length has to agree with the expected bytes, whose
        // size drives the calls below.
        ASSERT_EQ(r.number("L"), size(okm));
        // outPrk takes its size from the PRK field, which has to be the tag size exactly, as
        // extract refuses any other length.
        Bytes out(okm.size()), outPrk(prk.size());
        onBothPaths([&] {
            ASSERT_EQ(cryptHkdf(out.data(), size(out), dataOrNull(ikm), size(ikm), dataOrNull(salt),
                                size(salt), dataOrNull(info), size(info), algorithm),
                      STATUS_OK);
            EXPECT_EQ(out, okm);
            ASSERT_EQ(cryptHkdfExtract(outPrk.data(), size(outPrk), dataOrNull(ikm), size(ikm),
                                       dataOrNull(salt), size(salt), algorithm),
                      STATUS_OK);
            EXPECT_EQ(outPrk, prk);
            ASSERT_EQ(cryptHkdfExpand(out.data(), size(out), prk.data(), size(prk),
                                      dataOrNull(info), size(info), algorithm),
                      STATUS_OK);
            EXPECT_EQ(out, okm);
        });
        if (!r.has("Salt")) { // an absent salt is the tag size in zeros
            // HMAC fills a short key with zeros up to its block, so an empty salt and one of
            // tag-size zeros (20 for SHA-1, 32 for SHA-256) key it identically and must give the
            // same PRK.
            const Bytes zeros(prk.size(), 0);
            ASSERT_EQ(cryptHkdfExtract(outPrk.data(), size(outPrk), ikm.data(), size(ikm),
                                       zeros.data(), size(zeros), algorithm),
                      STATUS_OK);
            EXPECT_EQ(outPrk, prk);
        }
    }
}

TEST(Kdf, Pbkdf2Vectors) {
    for (const Record& r : records("pbkdf2.vec", "DK")) {
        SCOPED_TRACE(r.where);
        const Bytes p = r.hex("P"), s = r.hex("S"), dk = r.hex("DK");
        const int iterations = r.number("c");
        Bytes out(dk.size());
        const auto run = [&] {
            ASSERT_EQ(cryptPbkdf2(out.data(), size(out), p.data(), size(p), s.data(), size(s),
                                  hmacOf(r.section), iterations),
                      STATUS_OK);
            EXPECT_EQ(out, dk);
        };
        // onBothPaths derives three times, so a record at this limit already costs 300000
        // iterations for each output block.
        if (iterations <= 100000)
            onBothPaths(run);
        else
            run(); // the 2^24-iteration case once, on the fast path
    }
}

TEST(Kdf, ScryptVectors) {
    for (const Record& r : records("scrypt.vec", "DK")) {
        SCOPED_TRACE(r.where);
        const Bytes p = r.hex("P"), s = r.hex("S"), dk = r.hex("DK");
        const int n = r.number("N");
        Bytes out(dk.size());
        const auto run = [&] {
            ASSERT_EQ(cryptScrypt(out.data(), size(out), dataOrNull(p), size(p), dataOrNull(s),
                                  size(s), n, r.number("r"), r.number("p")),
                      STATUS_OK);
            EXPECT_EQ(out, dk);
        };
        // The work area is 128 * N * r bytes: N = 16384 with r = 8 takes 16 MiB, while N = 2^20
        // with the same r takes 1 GiB.
        if (n <= 16384)
            onBothPaths(run);
        else
            run(); // the 1 GiB case once
    }
}

TEST(Kdf, Argon2idVectors) {
    for (const Record& r : records("argon2id.vec", "Tag")) {
        SCOPED_TRACE(r.where);
        // The upper-case P is the pass phrase; the lower-case p read below is the number of lanes.
        const Bytes p = r.hex("P"), s = r.hex("S"), tag = r.hex("Tag");
        const Bytes k = r.has("K") ? r.hex("K") : Bytes(), x = r.has("X") ? r.hex("X") : Bytes();
        // Initialised by position: passes, KiB of memory, lanes, then the secret with its length
        // before the pointer and the associated data with its length after. The record only points
        // into k and x, so both have to outlive the calls.
        Argon2Parameters a{r.number("t"), r.number("m"), r.number("p"), size(k),
                           dataOrNull(k), dataOrNull(x), size(x)};
        Bytes out(tag.size());
        const auto run = [&] {
            ASSERT_EQ(
                cryptArgon2id(out.data(), size(out), p.data(), size(p), s.data(), size(s), &a),
                STATUS_OK);
            EXPECT_EQ(out, tag);
        };
        // Memory is counted in KiB, so 1 << 16 is 64 MiB and the 256 MiB case is 1 << 18.
        if (a.memoryKiB <= 1 << 16)
            onBothPaths(run);
        else
            run(); // the 256 MiB case once
    }
}

// Lanes whose threads cannot all be started are filled by the caller alone, with the same tag:
// none started, some started (they leave without touching the blocks).
TEST(Kdf, Argon2idWithoutItsThreads) {
    // Two passes over 256 KiB in four lanes: small, but with several lanes to share out among
    // threads.
    const Argon2Parameters a{2, 256, 4, 0, nullptr, nullptr, 0};
    const std::uint8_t pass[8] = {1, 2, 3, 4, 5, 6, 7, 8}, salt[16] = {9};
    Bytes expected(32), out(32);
    // The reference tag comes from a run without a forced failure.
    ASSERT_EQ(cryptArgon2id(expected.data(), 32, pass, 8, salt, 16, &a), STATUS_OK);
    for (int started : {0, 1, 2}) {
        // The number is how many threads may start before starting fails. The setting is put back
        // in each round, and the checks are EXPECTs so that a failure cannot skip that.
        const int previous = setArgon2ThreadFailure(started);
        EXPECT_EQ(cryptArgon2id(out.data(), 32, pass, 8, salt, 16, &a), STATUS_OK) << started;
        (void)setArgon2ThreadFailure(previous);
        EXPECT_EQ(out, expected) << started;
    }
}

// BLAKE2b, under Argon2id's H and H', against OpenSSL at every length around its block.
TEST(Kdf, Blake2bMatchesOpenssl) {
    std::mt19937 rng(7693);
    // BLAKE2b's block is 128 bytes. Its last block is compressed with a final flag, so a full
    // buffer has to wait until more input or the end arrives; 128 and 256 test exactly that.
    for (std::size_t length : {0, 1, 127, 128, 129, 255, 256, 257, 1000}) {
        const Bytes message = randomBytes(rng, length);
        Bytes ours(64), theirs(64);
        Blake2b s;
        blake2bStart(&s, 64);
        // In two pieces, the first ending on the block boundary when there is one.
        const std::size_t first = std::min<std::size_t>(length, 128);
        // A length of 129 is added as 128 and 1, 257 as 128 and 129; at 128 or less the second
        // piece is empty and must change nothing.
        blake2bAdd(&s, message.data(), first);
        blake2bAdd(&s, message.data() + first, length - first);
        blake2bEnd(&s, ours.data());
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(message.data(), length, theirs.data(), &n, EVP_blake2b512(), nullptr),
                  1);
        EXPECT_EQ(ours, theirs) << length;
    }
}

// One draw for each byte, keeping the low eight bits. The generator's sequence is fixed by the C++
// standard, so a seed gives the same inputs on each run, provided the order of the draws is kept.
Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

// OpenSSL's HKDF over the named digest, in one of its three modes.
Bytes opensslHkdf(const char* digest, int mode, const Bytes& key, const Bytes& salt,
                  const Bytes& info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The context holds its own reference to the algorithm, so this one can be released at once.
    EVP_KDF_free(kdf);
    // Room for digest, mode, key, salt, info and the end marker; another parameter needs a larger
    // array.
    OSSL_PARAM params[6];
    int n = 0;
    // Parameters hold pointers, not copies, so the arguments have to stay alive until the derive
    // call. The casts only satisfy the constructors' signatures; a length of 0 makes OpenSSL
    // measure the string.
    params[n++] =
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    // An empty salt or info is left out altogether, which for HKDF means the same as a zero-length
    // one.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    if (!info.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    // Checked after the context is freed, so a failure leaks nothing; the caller's comparison then
    // reports the mismatch too.
    EXPECT_EQ(ok, 1) << digest;
    return out;
}

TEST(Kdf, HkdfMatchesOpenssl) {
    const struct {
        int algorithm;
        const char* digest;
        std::size_t tag;
    } hashes[] = {{ALGO_HMAC_MD5, "MD5", 16},       {ALGO_HMAC_SHA, "SHA1", 20},
                  {ALGO_HMAC_SHA224, "SHA224", 28}, {ALGO_HMAC_SHA256, "SHA256", 32},
                  {ALGO_HMAC_SHA384, "SHA384", 48}, {ALGO_HMAC_SHA512, "SHA512", 64}};
    std::mt19937 rng(5869);
    for (const auto& h : hashes) {
        // Lengths around the tag size and the block size, up to the 255-tag limit.
        for (std::size_t length :
             {std::size_t{1}, h.tag - 1, h.tag, h.tag + 1, 3 * h.tag + 7, 255 * h.tag}) {
            SCOPED_TRACE(std::string(h.digest) + " " + std::to_string(length));
            // The secret has 1 to 200 bytes; salt (0 to 199) and info (0 to 99) may be empty.
            // Salts reach past the 64- and 128-byte blocks, where HMAC hashes its key first.
            const Bytes secret = randomBytes(rng, rng() % 200 + 1),
                        salt = randomBytes(rng, rng() % 200), info = randomBytes(rng, rng() % 100);
            Bytes ours(length), prk(h.tag);
            ASSERT_EQ(cryptHkdf(ours.data(), static_cast<int>(length), secret.data(), size(secret),
                                dataOrNull(salt), size(salt), dataOrNull(info), size(info),
                                h.algorithm),
                      STATUS_OK);
            EXPECT_EQ(ours, opensslHkdf(h.digest, EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, secret,
                                        salt, info, length));
            ASSERT_EQ(cryptHkdfExtract(prk.data(), size(prk), secret.data(), size(secret),
                                       dataOrNull(salt), size(salt), h.algorithm),
                      STATUS_OK);
            // In extract-only mode OpenSSL wants exactly the digest size as output length.
            EXPECT_EQ(prk, opensslHkdf(h.digest, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, secret, salt, info,
                                       h.tag));
            // Expand from a key longer than the tag, as the step alone allows.
            const Bytes longPrk = randomBytes(rng, h.tag + rng() % 100);
            ASSERT_EQ(cryptHkdfExpand(ours.data(), static_cast<int>(length), longPrk.data(),
                                      size(longPrk), dataOrNull(info), size(info), h.algorithm),
                      STATUS_OK);
            // Expand takes no salt, so the empty one keeps that parameter out of the call.
            EXPECT_EQ(ours, opensslHkdf(h.digest, EVP_KDF_HKDF_MODE_EXPAND_ONLY, longPrk, {}, info,
                                        length));
        }
    }
}

TEST(Kdf, Pbkdf2MatchesOpenssl) {
    const struct {
        int algorithm;
        const EVP_MD* (*md)();
        std::size_t tag;
    } hashes[] = {{ALGO_HMAC_SHA, EVP_sha1, 20},
                  {ALGO_HMAC_SHA256, EVP_sha256, 32},
                  {ALGO_HMAC_SHA512, EVP_sha512, 64}};
    std::mt19937 rng(8018);
    // The lengths cut PBKDF2's output blocks in different places: for SHA-1, 21 bytes need a
    // second block and 43 a third, of which 3 bytes are used. One iteration leaves nothing to XOR;
    // 2 and 3 are the shortest chains.
    for (const auto& h : hashes)
        for (std::size_t length :
             {std::size_t{1}, h.tag, h.tag + 1, 2 * h.tag + 3, std::size_t{KDF_MAX_KEY_LENGTH}})
            for (int iterations : {1, 2, 3, 1000}) {
                SCOPED_TRACE(std::to_string(h.tag) + " " + std::to_string(length) + " " +
                             std::to_string(iterations));
                // Pass phrases up to beyond the block (hashed first), salts of any length.
                const Bytes pass = randomBytes(rng, rng() % 160),
                            salt = randomBytes(rng, rng() % 80);
                Bytes theirs(length), ours(length);
                // The reference is computed once, outside the lambda that runs for each path.
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()), size(pass),
                                            salt.data(), size(salt), iterations, h.md(),
                                            static_cast<int>(length), theirs.data()),
                          1);
                onBothPaths([&] {
                    ASSERT_EQ(cryptPbkdf2(ours.data(), static_cast<int>(length), dataOrNull(pass),
                                          size(pass), dataOrNull(salt), size(salt), h.algorithm,
                                          iterations),
                              STATUS_OK);
                    EXPECT_EQ(ours, theirs);
                });
            }
}

TEST(Kdf, ScryptMatchesOpenssl) {
    std::mt19937 rng(7914);
    for (int i = 0; i < 24; ++i) {
        // N is a power of two from 2 to 1024, r is 1 to 9 and p 1 to 4. The largest work area is
        // 128 * 1024 * 9 bytes, about 1.1 MiB.
        const int n = 2 << (rng() % 10), r = static_cast<int>(rng() % 9) + 1,
                  p = static_cast<int>(rng() % 4) + 1;
        const std::size_t length = rng() % 100 + 1;
        SCOPED_TRACE(std::to_string(n) + " " + std::to_string(r) + " " + std::to_string(p));
        const Bytes pass = randomBytes(rng, rng() % 100), salt = randomBytes(rng, rng() % 60);
        Bytes theirs(length), ours(length);
        // The 0 before the output is the memory limit, which selects OpenSSL's default; these
        // costs stay well below it.
        ASSERT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(pass.data()), pass.size(),
                                 salt.data(), salt.size(), static_cast<std::uint64_t>(n),
                                 static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p), 0,
                                 theirs.data(), length),
                  1);
        onBothPaths([&] {
            ASSERT_EQ(cryptScrypt(ours.data(), static_cast<int>(length), dataOrNull(pass),
                                  size(pass), dataOrNull(salt), size(salt), n, r, p),
                      STATUS_OK);
            EXPECT_EQ(ours, theirs);
        });
    }
}

#if TESSERA_LIBARGON2_TESTS
TEST(Kdf, Argon2idMatchesLibargon2AndItsDefaults) {
    std::mt19937 rng(9106);
    const Bytes pass = randomBytes(rng, 24), salt = randomBytes(rng, 16);
    // No record, and a record of ARG_DEFAULT costs: 3 passes over 64 MiB in 4 lanes.
    Bytes theirs(32), ours(32);
    // The reference spells out the default costs, so both calls below must resolve to 3, 65536 and
    // 4.
    ASSERT_EQ(argon2id_hash_raw(3, 1 << 16, 4, pass.data(), pass.size(), salt.data(), salt.size(),
                                theirs.data(), theirs.size()),
              ARGON2_OK);
    ASSERT_EQ(
        cryptArgon2id(ours.data(), 32, pass.data(), size(pass), salt.data(), size(salt), nullptr),
        STATUS_OK);
    EXPECT_EQ(ours, theirs);
    Argon2Parameters defaults{ARG_DEFAULT, ARG_DEFAULT, ARG_DEFAULT, 0, nullptr, nullptr, 0};
    ASSERT_EQ(
        cryptArgon2id(ours.data(), 32, pass.data(), size(pass), salt.data(), size(salt), &defaults),
        STATUS_OK);
    EXPECT_EQ(ours, theirs);
    // Memory not a multiple of four lanes' blocks, up to 16 lanes, tags past one BLAKE2b
    // output (the secret and associated data: the RFC 9106 vector); both fill paths.
    for (int i = 0; i < 10; ++i) {
        // Memory starts from the minimum of 8 KiB a lane: the first round has 16 lanes and 128 to
        // 639 KiB. Argon2 fills a multiple of 4 * lanes blocks, rounded down, but hashes the
        // requested figure, so both numbers matter.
        const int t = static_cast<int>(rng() % 3) + 1,
                  lanes = i == 0 ? 16 : static_cast<int>(rng() % 5) + 1,
                  m = 8 * lanes + static_cast<int>(rng() % 512);
        // Argon2 tags have at least 4 bytes. Above 64 the tag is chained from several BLAKE2b
        // outputs; the 1024-byte round makes a long chain, the others 4 to 133 bytes.
        const std::size_t length = i == 1 ? 1024 : rng() % 130 + 4;
        // The pass phrase may be empty, but the salt keeps to the minimum of 8 bytes.
        const Bytes p2 = randomBytes(rng, rng() % 64), s2 = randomBytes(rng, rng() % 32 + 8);
        Bytes a(length), b(length);
        ASSERT_EQ(argon2id_hash_raw(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(m),
                                    static_cast<std::uint32_t>(lanes), p2.data(), p2.size(),
                                    s2.data(), s2.size(), a.data(), a.size()),
                  ARGON2_OK);
        Argon2Parameters given{t, m, lanes, 0, nullptr, nullptr, 0};
        onBothPaths([&] {
            ASSERT_EQ(cryptArgon2id(b.data(), static_cast<int>(length), dataOrNull(p2), size(p2),
                                    s2.data(), size(s2), &given),
                      STATUS_OK);
            EXPECT_EQ(a, b);
        });
    }
}
#endif

// Requests over a cap, each refused with its argument code before any work: the derivation
// counter does not move and the output buffer keeps its bytes.
TEST(Kdf, CapsAreCheckedBeforeAnyWork) {
    // One byte more than the longest key allowed, so even the requests over that cap name a length
    // that fits the buffer.
    std::uint8_t key[KDF_MAX_KEY_LENGTH + 1];
    const std::uint8_t salt[16] = {1, 2, 3}, pass[4] = {'p', 'a', 's', 's'};
    // overWork asks for 5 passes over a quarter of the work cap, 1.25 times what is allowed.
    // underMemory is 1 KiB short of the 32 that four lanes need.
    const Argon2Parameters overMemory{1, KDF_ARGON2_MAX_MEMORY + 1, 1, 0, nullptr, nullptr, 0},
        overWork{5, KDF_ARGON2_MAX_WORK / 4, 1, 0, nullptr, nullptr, 0},
        overLanes{1, 1024, KDF_ARGON2_MAX_PARALLELISM + 1, 0, nullptr, nullptr, 0},
        underMemory{1, 31, 4, 0, nullptr, nullptr, 0};
    const struct {
        const char* what;
        // The lambdas capture by reference and run in the loop below, after the buffer has been
        // filled for their case.
        std::function<int()> call;
        // The code's number is the position of the refused argument. For scrypt, N is 7, r is 8
        // and p is 9: N = 2^25 breaks the work cap by itself (7), N = 2^21 with r = 8 needs 2 GiB
        // (8), and 2^16 * 8 * 33 passes 2^24 only through p (9).
        int status;
    } cases[] = {
        {"HKDF: 255 tags and one byte",
         [&] { return cryptHkdf(key, 255 * 32 + 1, pass, 4, salt, 16, nullptr, 0, 306); },
         STATUS_BAD_ARG2},
        {"HKDF expand: 255 tags and one byte of SHA-1",
         [&] { return cryptHkdfExpand(key, 255 * 20 + 1, salt, 16, nullptr, 0, 303); },
         STATUS_BAD_ARG2},
        {"HKDF expand: a key shorter than the tag",
         [&] { return cryptHkdfExpand(key, 16, salt, 16, nullptr, 0, ALGO_HMAC_SHA256); },
         STATUS_BAD_ARG4},
        {"HKDF extract: not the tag size",
         [&] { return cryptHkdfExtract(key, 33, pass, 4, salt, 16, ALGO_HMAC_SHA256); },
         STATUS_BAD_ARG2},
        {"PBKDF2: one iteration over the cap",
         [&] {
             return cryptPbkdf2(key, 32, pass, 4, salt, 16, ALGO_HMAC_SHA256,
                                KDF_PBKDF2_MAX_ITERATIONS + 1);
         },
         STATUS_BAD_ARG8},
        {"PBKDF2: a key over the cap",
         [&] {
             return cryptPbkdf2(key, KDF_MAX_KEY_LENGTH + 1, pass, 4, salt, 16, ALGO_HMAC_SHA256,
                                1);
         },
         STATUS_BAD_ARG2},
        {"PBKDF2: HMAC-MD5 is not offered",
         [&] { return cryptPbkdf2(key, 32, pass, 4, salt, 16, ALGO_HMAC_MD5, 1); },
         STATUS_BAD_ARG7},
        {"scrypt: the PKCS #8 key of the report (N 2^16, r 2, p 65528)",
         [&] { return cryptScrypt(key, 32, pass, 4, salt, 16, 1 << 16, 2, 65528); },
         STATUS_BAD_ARG9},
        {"scrypt: N r p one block over the work cap",
         [&] { return cryptScrypt(key, 32, pass, 4, salt, 16, 1 << 16, 8, 33); }, STATUS_BAD_ARG9},
        {"scrypt: p alone over the work cap",
         [&] { return cryptScrypt(key, 32, pass, 4, salt, 16, 2, 1, 1 << 24); }, STATUS_BAD_ARG9},
        {"scrypt: a work area over the memory cap",
         [&] { return cryptScrypt(key, 32, pass, 4, salt, 16, 1 << 21, 8, 1); }, STATUS_BAD_ARG8},
        {"scrypt: r over the memory cap at N = 2",
         [&] { return cryptScrypt(key, 32, pass, 4, salt, 16, 2, (1 << 22) + 1, 1); },
         STATUS_BAD_ARG8},
        {"scrypt: N not a power of two",
         [&] { return cryptScrypt(key, 32, pass, 4, salt, 16, 1000, 1, 1); }, STATUS_BAD_ARG7},
        {"scrypt: N = 1", [&] { return cryptScrypt(key, 32, pass, 4, salt, 16, 1, 1, 1); },
         STATUS_BAD_ARG7},
        {"scrypt: N over the work cap",
         [&] { return cryptScrypt(key, 32, pass, 4, salt, 16, 1 << 25, 1, 1); }, STATUS_BAD_ARG7},
        {"scrypt: a key over the cap",
         [&] { return cryptScrypt(key, KDF_MAX_KEY_LENGTH + 1, pass, 4, salt, 16, 16, 1, 1); },
         STATUS_BAD_ARG2},
        {"Argon2id: memory over the cap",
         [&] { return cryptArgon2id(key, 32, pass, 4, salt, 16, &overMemory); }, STATUS_BAD_ARG7},
        {"Argon2id: passes times memory over the cap",
         [&] { return cryptArgon2id(key, 32, pass, 4, salt, 16, &overWork); }, STATUS_BAD_ARG7},
        {"Argon2id: lanes over the cap",
         [&] { return cryptArgon2id(key, 32, pass, 4, salt, 16, &overLanes); }, STATUS_BAD_ARG7},
        {"Argon2id: less than 8 KiB a lane",
         [&] { return cryptArgon2id(key, 32, pass, 4, salt, 16, &underMemory); }, STATUS_BAD_ARG7},
        {"Argon2id: a key over the cap",
         [&] { return cryptArgon2id(key, KDF_MAX_KEY_LENGTH + 1, pass, 4, salt, 16, nullptr); },
         STATUS_BAD_ARG2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled anew for each case, so a write by one request cannot be blamed on the next.
        std::memset(key, 0x5A, sizeof key);
        const long before = kdfDerivationsEntered();
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(kdfDerivationsEntered(), before) << "the work was entered";
        // Counts the fill bytes over the whole buffer, so a single changed byte anywhere shows.
        EXPECT_EQ(std::count(key, key + sizeof key, 0x5A), static_cast<long>(sizeof key));
    }
    // And an accepted request does count, so the counter can tell.
    const long before = kdfDerivationsEntered();
    ASSERT_EQ(cryptScrypt(key, 32, pass, 4, salt, 16, 16, 1, 1), STATUS_OK);
    // Exactly one step, although scrypt itself runs PBKDF2 at its start and end: the counter
    // follows requests, not inner derivations.
    EXPECT_EQ(kdfDerivationsEntered(), before + 1);
}

// The caps at their edges, judged without the work.
TEST(Kdf, ScryptCapsAtTheirEdges) {
    const std::uint64_t work = KDF_SCRYPT_MAX_WORK;
    const struct {
        // 64 bits wide, so costs beyond an int can be put to the check directly.
        std::uint64_t n, r, p;
        bool ok;
    } cases[] = {
        {1 << 16, 8, 32, true},                // N r p at the cap
        {1 << 16, 8, 33, false},               // one block over
        {1 << 20, 8, 2, true},                 // the memory cap, twice
        {1 << 20, 8, 3, false},                // the work cap beyond it
        {1 << 21, 8, 1, false},                // 2 GiB of work area
        {1 << 20, 9, 1, false},                // the memory cap and 128 bytes a block more
        {2, 1, work / 2, true},                // p to the work cap
        {2, 1, work / 2 + 1, false},           //
        {2, 1, std::uint64_t{1} << 62, false}, // products that would overflow
        {std::uint64_t{1} << 40, 1, 1, false},
        {4, std::uint64_t{1} << 62, 4, false},
        {0, 1, 1, false}, // N not a power of two from 2
        {1, 1, 1, false},
        {6, 1, 1, false},
        {16, 0, 1, false},
        {16, 1, 0, false},
    };
    // The work cap is 2^24 = 2^16 * 8 * 32, the memory cap 1 GiB = 128 * 2^20 * 8. The row {4,
    // 2^62, 4} multiplies to 2^66, which wraps to 0 in 64 bits and would pass a plain comparison
    // of products.
    for (const auto& c : cases)
        EXPECT_EQ(scryptCostWithinCaps(c.n, c.r, c.p), c.ok) << c.n << " " << c.r << " " << c.p;
}

// A pointer may be null for an empty input only; an empty pass phrase and salt are inputs.
TEST(Kdf, EmptyInputsAndArgumentOrder) {
    std::uint8_t a[32], b[32];
    const std::uint8_t empty[1] = {0};
    // Null pointers with the default hash here, a real pointer with the hash named below: both
    // have to give the same key.
    ASSERT_EQ(cryptPbkdf2(a, 32, nullptr, 0, nullptr, 0, ARG_DEFAULT, 2), STATUS_OK);
    ASSERT_EQ(cryptPbkdf2(b, 32, empty, 0, empty, 0, ALGO_HMAC_SHA256, 2), STATUS_OK);
    EXPECT_EQ(0, std::memcmp(a, b, 32)) << "ARG_DEFAULT is HMAC-SHA-256";
    // A null pointer with a length is charged to the pointer's position, a negative length to the
    // length's own.
    EXPECT_EQ(cryptPbkdf2(a, 32, nullptr, 1, nullptr, 0, ALGO_HMAC_SHA256, 2), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptPbkdf2(a, 32, empty, -1, nullptr, 0, ALGO_HMAC_SHA256, 2), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptPbkdf2(a, 32, empty, 0, nullptr, 3, ALGO_HMAC_SHA256, 2), STATUS_BAD_ARG5);
    EXPECT_EQ(cryptPbkdf2(a, 32, empty, 0, empty, -1, ALGO_HMAC_SHA256, 2), STATUS_BAD_ARG6);
    // Both the output length (2) and the iteration count (8) are wrong; the lower position is
    // reported.
    EXPECT_EQ(cryptPbkdf2(a, 0, empty, 0, empty, 0, ALGO_HMAC_SHA256, 0), STATUS_BAD_ARG2)
        << "the first defect wins";
    // For HKDF even the secret may be empty, and null with it.
    EXPECT_EQ(cryptHkdf(a, 32, nullptr, 0, nullptr, 0, nullptr, 0, ALGO_HMAC_SHA256), STATUS_OK);
    EXPECT_EQ(cryptHkdf(a, 32, nullptr, 0, nullptr, 0, nullptr, 1, ALGO_HMAC_SHA256),
              STATUS_BAD_ARG7);
    EXPECT_EQ(cryptHkdf(a, 32, nullptr, 0, nullptr, 0, nullptr, 0, ALGO_SHA256), STATUS_BAD_ARG9)
        << "a hash is not a keyed hash";
    // Argon2id's salt is at least 8 bytes.
    EXPECT_EQ(cryptArgon2id(a, 32, nullptr, 0, empty, 7, nullptr), STATUS_BAD_ARG6);
    // The shortest tag is 4 bytes. The array holds a single byte while the salt length says 8, so
    // the refusal has to come before the salt is read.
    EXPECT_EQ(cryptArgon2id(a, 3, nullptr, 0, empty, 8, nullptr), STATUS_BAD_ARG2);
}

} // namespace
