// tests/curvekeys_test.cpp: X25519 and Ed25519 keys in PKCS #8 and SubjectPublicKeyInfo files:
// files OpenSSL made, the exports read back by libcrypto and by the key file reader, and
// malformed keys refused.
#include "pkc_support.h"
#include "support/keyset_support.h"
#include "support/vec_file.h"

#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace pkctest;

std::string curveFile(const char* name) {
    return std::string(TESSERA_TEST_DATA "/curves/") + name;
}

// Works for private and public contexts alike, since it reads the public value from the record. On
// failure the test is marked as failed but the caller still gets 32 bytes.
Bytes publicOf(int context) {
    Bytes out(32);
    EXPECT_EQ(curvePublicKey(record(context), out.data()), STATUS_OK);
    return out;
}

// A scratch file removed at the end of the test.
struct TempFile {
    std::string path;
    explicit TempFile(const Bytes& bytes) {
        // mkstemp replaces the X characters in place, so the name must be a writable array and is
        // copied to path only after the call. The descriptor is closed once the bytes are written,
        // and the reader opens the file by name.
        char name[] = "/tmp/tessera_curvekeysXXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempFile() { std::filesystem::remove(path); }
};

// One file with the way to open it and what must come out. publicKey is hex text, and hasPrivate
// says whether the context must hold the secret as well.
struct FileCase {
    const char* file;
    const char* passPhrase; // null: a plain file; ARG_NONE_STRING asks for the public key
    int algorithm;
    const char* publicKey;
    bool hasPrivate;
};

constexpr const char* edPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* xPublic = "a7042297f056097fde52321e171625db7ebc7fe57ab5a32e391f21141eaeac52";

// Each algorithm has six files: plain, encrypted and public-only, each as PEM and DER. All six
// expect the same public key, so neither the container nor the encryption may change the result.
const FileCase fileCases[] = {
    {"ed25519-pkcs8.pem", nullptr, ALGO_ED25519, edPublic, true},
    {"ed25519-pkcs8.der", nullptr, ALGO_ED25519, edPublic, true},
    {"ed25519-pkcs8-enc.pem", "password", ALGO_ED25519, edPublic, true},
    {"ed25519-pkcs8-enc.der", "password", ALGO_ED25519, edPublic, true},
    {"ed25519-pub.pem", ARG_NONE_STRING, ALGO_ED25519, edPublic, false},
    {"ed25519-pub.der", ARG_NONE_STRING, ALGO_ED25519, edPublic, false},
    {"x25519-pkcs8.pem", nullptr, ALGO_X25519, xPublic, true},
    {"x25519-pkcs8.der", nullptr, ALGO_X25519, xPublic, true},
    {"x25519-pkcs8-enc.pem", "password", ALGO_X25519, xPublic, true},
    {"x25519-pkcs8-enc.der", "password", ALGO_X25519, xPublic, true},
    {"x25519-pub.pem", ARG_NONE_STRING, ALGO_X25519, xPublic, false},
    {"x25519-pub.der", ARG_NONE_STRING, ALGO_X25519, xPublic, false},
};

TEST(CurveKeyFiles, OpenSslFilesGiveTheirKeys) {
    for (const FileCase& c : fileCases) {
        Keyring k(curveFile(c.file), KEYSET_CERTIFICATE);
        int context = 0;
        ASSERT_EQ(k.get(KEYSET_GET_FIRST, c.passPhrase, &context), STATUS_OK) << c.file;
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(context, &q), STATUS_OK);
        EXPECT_EQ(q.algorithm, c.algorithm) << c.file;
        EXPECT_EQ(publicOf(context), vecfile::fromHex(c.publicKey)) << c.file;
        // isPublicKey is 0 for a context with a secret, so the comparison turns it into the sense
        // of hasPrivate.
        EXPECT_EQ(record(context)->isPublicKey == 0, c.hasPrivate) << c.file;
        // The entry is queried after the key has been fetched, and must name the same algorithm as
        // the context.
        KeysetEntry entry;
        ASSERT_EQ(cryptQueryKeysetEntry(k.handle, &entry), STATUS_OK);
        EXPECT_EQ(entry.algorithm, c.algorithm) << c.file;
        EXPECT_STREQ(entry.algorithmName, c.algorithm == ALGO_ED25519 ? "Ed25519" : "X25519");
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        // ARG_NONE_STRING is recognised by its pointer and not by its text, so the table has to
        // use that very constant. What remains are the encrypted files, which must report a wrong
        // pass phrase as STATUS_WRONG_KEY through a newly opened keyring.
        if (c.passPhrase != nullptr && c.passPhrase != ARG_NONE_STRING) {
            Keyring again(curveFile(c.file), KEYSET_CERTIFICATE);
            EXPECT_EQ(again.get(KEYSET_GET_FIRST, "wrong", &context), STATUS_WRONG_KEY) << c.file;
        }
    }
}

Bytes readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// PKCS #8 DER of an Ed25519 seed, with the public key [1] after it when given (version 1).
Bytes pkcs8(const Bytes& seed, const Bytes* publicKey) {
    // The second byte is a length placeholder, filled in at the end once the total size is known.
    std::string hexText = publicKey != nullptr ? "3000020101" : "3000020100";
    hexText += "300506032B657004220420";
    Bytes out = vecfile::fromHex(hexText);
    out.reserve(128);
    for (std::uint8_t b : seed) out.push_back(b);
    if (publicKey != nullptr) {
        // The length 0x21 is 33: one byte for the count of unused bits, which is 0, and the 32
        // bytes of the key.
        for (std::uint8_t b : vecfile::fromHex("812100")) out.push_back(b);
        for (std::uint8_t b : *publicKey) out.push_back(b);
    }
    // The outer length excludes its own two header bytes. A seed alone gives 48 bytes in all and a
    // length of 46; with the public key it is 83 and 81. Both stay below 128, so the one-byte DER
    // length form is enough.
    out[1] = static_cast<std::uint8_t>(out.size() - 2);
    return out;
}

// Passes the bytes through a real file and fetches the first key. k is declared after t and so is
// destroyed first, before the file is removed. On success the context belongs to the caller, who
// must destroy it.
int readFirst(const Bytes& file, const char* passPhrase, int* context) {
    TempFile t(file);
    Keyring k(t.path, KEYSET_CERTIFICATE);
    return k.get(KEYSET_GET_FIRST, passPhrase, context);
}

// The file with the right public key is read first as a control. The second differs from it in one
// bit of that key, so the refusal can only come from comparing it with the key the seed gives.
TEST(CurveKeyFiles, PublicKeyBesideTheSeedMustBeItsOwn) {
    const Bytes seed =
        vecfile::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes good = vecfile::fromHex(edPublic);
    Bytes bad = good;
    bad[5] ^= 1;
    int context = 0;
    ASSERT_EQ(readFirst(pkcs8(seed, &good), nullptr, &context), STATUS_OK);
    EXPECT_EQ(publicOf(context), good);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    EXPECT_EQ(readFirst(pkcs8(seed, &bad), nullptr, &context), STATUS_BAD_DATA);
}

TEST(CurveKeyFiles, MalformedKeysAreRefused) {
    const Bytes seed(32, 7);
    const Bytes base = pkcs8(seed, nullptr);
    const Bytes spki = readAll(curveFile("ed25519-pub.der"));
    struct Case {
        const char* what;
        Bytes bytes;
        const char* passPhrase;
    };
    // Takes the bytes by value, so every case starts from the unmodified file.
    auto changed = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    Bytes trailing = base;
    trailing.push_back(0x05);
    trailing.push_back(0x00);
    // The outer length grows from 46 to 48 to cover the two added bytes. The extra element is
    // therefore inside the sequence and not just data after its end.
    trailing[1] = static_cast<std::uint8_t>(trailing.size() - 2);
    Bytes shortSeed = base;
    shortSeed.pop_back();
    // All the enclosing lengths follow the missing byte: 45 for the sequence, 0x21 = 33 for the
    // outer string and 0x1F = 31 for the inner one. The encoding is consistent, and only the size
    // of the seed is wrong.
    shortSeed[1] = static_cast<std::uint8_t>(shortSeed.size() - 2);
    shortSeed[13] = 0x21;
    shortSeed[15] = 0x1F;
    Bytes offCurve = spki;
    // The key bytes of this file begin at offset 12, after the length at 10 and the unused-bits
    // count at 11, which the cases below change.
    std::fill(offCurve.begin() + 12, offCurve.end(), 0);
    offCurve[12] = 2;
    const Case cases[] = {
        {"inner OCTET STRING of 31 bytes", shortSeed, nullptr},
        {"an element after the key", trailing, nullptr},
        {"public BIT STRING with unused bits", changed(spki, 11, 0x01), ARG_NONE_STRING},
        {"public BIT STRING of 32 bytes", changed(spki, 10, 0x20), ARG_NONE_STRING},
        {"public key off the curve (y = 2)", offCurve, ARG_NONE_STRING},
    };
    for (const Case& c : cases) {
        int context = 0;
        // Any negative status counts as a refusal, because the cases break different rules. The
        // handle must stay 0, so nothing is left for the caller to destroy.
        EXPECT_LT(readFirst(c.bytes, c.passPhrase, &context), 0) << c.what;
        EXPECT_EQ(context, 0) << c.what;
    }
}

// Exports read by libcrypto (and back by the reader): the same key either way.
TEST(CurveKeyFiles, ExportsReadBackInLibcryptoAndHere) {
    for (int algorithm : {ALGO_ED25519, ALGO_X25519}) {
        int context = createPkc(algorithm);
        ASSERT_EQ(cryptGenerateContextEx(context, ARG_DEFAULT), STATUS_OK);
        const Bytes publicKey = publicOf(context);
        int size = 0;
        // The null buffer asks for the size. The second call sets size to the length written, and
        // the string is cut to that. The 4 is the length of "pass".
        ASSERT_EQ(cryptExportPrivateKey(nullptr, &size, context, "pass", 4), STATUS_OK);
        std::string pem(static_cast<std::size_t>(size), '\0');
        ASSERT_EQ(cryptExportPrivateKey(pem.data(), &size, context, "pass", 4), STATUS_OK);
        pem.resize(static_cast<std::size_t>(size));
        int pubSize = 0;
        ASSERT_EQ(cryptExportPublicKey(nullptr, &pubSize, context), STATUS_OK);
        std::string pubPem(static_cast<std::size_t>(pubSize), '\0');
        ASSERT_EQ(cryptExportPublicKey(pubPem.data(), &pubSize, context), STATUS_OK);

        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // With no callback given, OpenSSL takes the last argument as the null-terminated pass
        // phrase.
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("pass"));
        BIO_free(bio);
        ASSERT_NE(key, nullptr);
        Bytes theirs(32);
        std::size_t n = 32;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, theirs.data(), &n), 1);
        EXPECT_EQ(theirs, publicKey);
        EXPECT_EQ(EVP_PKEY_get_id(key),
                  algorithm == ALGO_ED25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519);
        EVP_PKEY_free(key);
        bio = BIO_new_mem_buf(pubPem.data(), static_cast<int>(pubPem.size()));
        key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(key, nullptr);
        // The earlier call wrote to n, so the buffer size is set again before it is reused.
        n = 32;
        ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, theirs.data(), &n), 1);
        EXPECT_EQ(theirs, publicKey);
        EVP_PKEY_free(key);

        int back = 0;
        ASSERT_EQ(readFirst(Bytes(pem.begin(), pem.end()), "pass", &back), STATUS_OK);
        EXPECT_EQ(publicOf(back), publicKey);
        EXPECT_EQ(record(back)->isPublicKey, 0);
        // The key ID must survive the export and the import, since it is compared between two
        // separate contexts.
        EXPECT_EQ(contextKeyId(back), contextKeyId(context));
        EXPECT_EQ(cryptDestroyContext(back), STATUS_OK);
        ASSERT_EQ(readFirst(Bytes(pubPem.begin(), pubPem.end()), ARG_NONE_STRING, &back),
                  STATUS_OK);
        EXPECT_EQ(publicOf(back), publicKey);
        // back held the private import before and was destroyed then; each handle is released
        // before the variable is reused or the loop goes on.
        EXPECT_EQ(cryptDestroyContext(back), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    }
}

} // namespace
