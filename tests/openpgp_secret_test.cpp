// tests/openpgp_secret_test.cpp: version-4 secret keys: CAST5 against its RFC vectors and
// libcrypto, string-to-key against libgcrypt, gpg's secret keys used under their pass phrases,
// and changed or hostile secret parts refused.
#define OPENSSL_SUPPRESS_DEPRECATED // libcrypto's CAST5 is the independent one
#include "ciphers/cast5.h"
#include "keysets/openpgp_internal.h"
#include "pkc_support.h"
#include "support/keyset_support.h"

#include <gtest/gtest.h>
#include <openssl/cast.h>
#if TESSERA_LIBGCRYPT_TESTS
#include <gcrypt.h>
#endif

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

std::string dataFile(const char* name) {
    return std::string(TESSERA_TEST_DATA "/openpgp/") + name;
}

// A context destroyed at the end of its scope.
struct Context {
    int handle = 0;
    ~Context() {
        if (handle != 0) {
            EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK);
        }
    }
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OpenPgpSecret, Cast5MatchesItsVectorsAndLibcrypto) {
    // RFC 2144's single-block vectors: 128-, 80- and 40-bit keys.
    const std::string key = fromHex("0123456712345678234567893456789A");
    const std::string plain = fromHex("0123456789ABCDEF");
    const struct {
        int length;
        const char* cipher;
    } vectors[] = {{16, "238B4FE5847E44B2"}, {10, "EB6A711A2C02271B"}, {5, "7AC816D16E9B302E"}};
    for (const auto& v : vectors) {
        Cast5Key k;
        ASSERT_TRUE(cast5Schedule(&k, reinterpret_cast<const std::uint8_t*>(key.data()), v.length));
        std::uint8_t block[8];
        std::memcpy(block, plain.data(), 8);
        cast5Encrypt(&k, block);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), fromHex(v.cipher)) << v.length;
        cast5Decrypt(&k, block);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), plain) << v.length;
    }
    Cast5Key k;
    EXPECT_FALSE(cast5Schedule(&k, reinterpret_cast<const std::uint8_t*>(key.data()), 4));
    EXPECT_FALSE(cast5Schedule(&k, reinterpret_cast<const std::uint8_t*>(key.data()), 17));
    // Every key length against libcrypto's CAST5, both ways.
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i) {
        std::uint8_t bytes[16], block[8], theirs[8];
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        for (auto& b : block) b = static_cast<std::uint8_t>(random());
        const int length = 5 + i % 12;
        ASSERT_TRUE(cast5Schedule(&k, bytes, length));
        CAST_KEY reference;
        CAST_set_key(&reference, length, bytes);
        CAST_ecb_encrypt(block, theirs, &reference, CAST_ENCRYPT);
        std::uint8_t ours[8];
        std::memcpy(ours, block, 8);
        cast5Encrypt(&k, ours);
        ASSERT_EQ(std::memcmp(ours, theirs, 8), 0) << "key length " << length;
        cast5Decrypt(&k, ours);
        ASSERT_EQ(std::memcmp(ours, block, 8), 0) << "key length " << length;
    }
}

TEST(OpenPgpSecret, StringToKeyCountsDecodeAsTheOctetSays) {
    const struct {
        std::string specifier;
        bool ok;
        unsigned long count;
    } cases[] = {
        {fromHex("0302") + std::string(8, 'S') + "\x60", true, 65536},
        {fromHex("0302") + std::string(8, 'S') + "\xFF", true, PGP_S2K_MAX_COUNT},
        {fromHex("0302") + std::string(8, 'S') + std::string(1, '\0'), true, 1024},
        {fromHex("0302") + std::string(8, 'S'), false, 0}, // no count octet
        {fromHex("0102") + std::string(7, 'S'), false, 0}, // a short salt
        {fromHex("0202") + std::string(8, 'S'), false, 0}, // a reserved type
        {fromHex("6502") + "GNU" + "\x03", false, 0},      // a gpg mode of no meaning
        {fromHex("6502") + "GNX" + "\x01", false, 0},
    };
    for (const auto& c : cases) {
        PgpReader r{reinterpret_cast<const std::uint8_t*>(c.specifier.data()),
                    static_cast<long>(c.specifier.size()), 0};
        PgpS2k s2k;
        EXPECT_EQ(readPgpS2k(&r, &s2k), c.ok) << "case " << (&c - cases);
        if (c.ok) {
            EXPECT_EQ(s2k.count, c.count);
        }
    }
}

#if TESSERA_LIBGCRYPT_TESTS
// Simple, salted and iterated-salted S2K over each hash against libgcrypt's, for key lengths of
// one and two hash runs and pass phrases on either side of the block of whole units.
TEST(OpenPgpSecret, StringToKeyMatchesLibgcrypt) {
    ASSERT_NE(gcry_check_version(nullptr), nullptr);
    const struct {
        int pgp;
        int gcrypt;
    } hashes[] = {{1, GCRY_MD_MD5},    {2, GCRY_MD_SHA1},   {3, GCRY_MD_RMD160},
                  {8, GCRY_MD_SHA256}, {9, GCRY_MD_SHA384}, {10, GCRY_MD_SHA512},
                  {11, GCRY_MD_SHA224}};
    // (libgcrypt takes no empty pass phrase.)
    const std::string passes[] = {"p", "test pass", std::string(4090, 'x'), std::string(4100, 'x')};
    for (const auto& h : hashes)
        for (int type : {0, 1, 3})
            for (const std::string& pass : passes)
                for (int keyLength : {16, 24, 32}) {
                    PgpS2k s2k{};
                    s2k.type = type;
                    s2k.hash = h.pgp;
                    std::memcpy(s2k.salt, "saltSALT", 8);
                    s2k.count = 65536 + 7;
                    std::uint8_t ours[32], theirs[32];
                    ASSERT_EQ(
                        pgpS2kKey(s2k, pass.data(), static_cast<int>(pass.size()), ours, keyLength),
                        STATUS_OK);
                    const int algo = type == 0   ? GCRY_KDF_SIMPLE_S2K
                                     : type == 1 ? GCRY_KDF_SALTED_S2K
                                                 : GCRY_KDF_ITERSALTED_S2K;
                    ASSERT_EQ(gcry_kdf_derive(pass.data(), pass.size(), algo, h.gcrypt, s2k.salt,
                                              type == 0 ? 0 : 8, s2k.count,
                                              static_cast<std::size_t>(keyLength), theirs),
                              0);
                    EXPECT_EQ(std::memcmp(ours, theirs, static_cast<std::size_t>(keyLength)), 0)
                        << "hash " << h.pgp << ", type " << type << ", pass phrase of "
                        << pass.size() << ", key of " << keyLength;
                }
    // Past the cap: refused before the work.
    PgpS2k s2k{3, 2, {}, PGP_S2K_MAX_COUNT + 1, 0};
    std::uint8_t key[16];
    EXPECT_EQ(pgpS2kKey(s2k, "p", 1, key, 16), STATUS_BAD_DATA);
}
#endif

int openBytes(const std::string& bytes) {
    int keyset = 0;
    EXPECT_EQ(cryptKeysetOpenMemory(&keyset, bytes.data(), static_cast<int>(bytes.size()),
                                    KEYSET_KEYRING),
              STATUS_OK);
    return keyset;
}

// A private key signs and the public key of the same name (or ID) checks it.
void expectSignsAsItsPublicKey(int privateKey, int publicKey, int format) {
    SignatureParams params{ARG_DEFAULT, format, ARG_DEFAULT, 0};
    const char message[] = "signed by a gpg key";
    unsigned char signature[600];
    int length = sizeof signature;
    ASSERT_EQ(
        cryptCreateSignatureRaw(signature, &length, privateKey, &params, message, sizeof message),
        STATUS_OK);
    EXPECT_EQ(
        cryptCheckSignatureRaw(signature, length, publicKey, &params, message, sizeof message),
        STATUS_OK);
}

TEST(OpenPgpSecret, GpgSecretKeysGivePrivateKeysUnderTheirPassPhrase) {
    // gpg 1.4's CAST5-protected RSA key and subkey.
    {
        Keyring secret(dataFile("secret-cast5.pgp")), pub(dataFile("secret-cast5.pub.pgp"));
        Context priv, key;
        EXPECT_EQ(cryptGetKeyEx(secret.handle, &priv.handle, "cast5@", nullptr), STATUS_WRONG_KEY);
        EXPECT_EQ(cryptGetKeyEx(secret.handle, &priv.handle, "cast5@", "test pasS"),
                  STATUS_WRONG_KEY);
        ASSERT_EQ(cryptGetKeyEx(secret.handle, &priv.handle, "cast5@", "test pass"), STATUS_OK);
        ASSERT_EQ(cryptGetKeyEx(pub.handle, &key.handle, "cast5@", ARG_NONE_STRING), STATUS_OK);
        expectSignsAsItsPublicKey(priv.handle, key.handle, SIGNATURE_PKCS1);
    }
    // gpg 2.2's Ed25519 key with a Curve25519 subkey, by key ID and fingerprint.
    {
        Keyring secret(dataFile("secret-ed25519.asc")), pub(dataFile("secret-ed25519.pub.pgp"));
        Context priv, key;
        ASSERT_EQ(cryptGetKeyEx(secret.handle, &priv.handle, "ed@example", "test pass"), STATUS_OK);
        PgpKeyDetails primary{}, sub{};
        ASSERT_EQ(cryptQueryKeysetPgpKey(secret.handle, &primary), STATUS_OK);
        ASSERT_EQ(getOpenPgpKey(pub.handle, primary.fingerprint, 20, ARG_NONE_STRING, &key.handle),
                  STATUS_OK);
        expectSignsAsItsPublicKey(priv.handle, key.handle, SIGNATURE_ED25519);
        // The subkey: X25519 agreement with a key of our own gives the same secret both ways,
        // which a scalar read in the wrong byte order would not.
        Context x, xPub, own, byKeyId;
        ASSERT_EQ(getOpenPgpKey(pub.handle, primary.fingerprint + 12, 8, ARG_NONE_STRING,
                                &byKeyId.handle),
                  STATUS_OK); // the primary by key ID, too
        int walk = 0;
        ASSERT_EQ(cryptGetKeyEx(pub.handle, &walk, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(walk), STATUS_OK);
        ASSERT_EQ(cryptGetKeyEx(pub.handle, &xPub.handle, KEYSET_GET_NEXT, ARG_NONE_STRING),
                  STATUS_OK);
        ASSERT_EQ(cryptQueryKeysetPgpKey(pub.handle, &sub), STATUS_OK);
        ASSERT_EQ(sub.isSubkey, 1);
        EXPECT_EQ(getOpenPgpKey(secret.handle, sub.fingerprint + 12, 8, "wrong", &x.handle),
                  STATUS_WRONG_KEY);
        ASSERT_EQ(getOpenPgpKey(secret.handle, sub.fingerprint + 12, 8, "test pass", &x.handle),
                  STATUS_OK);
        ASSERT_EQ(cryptCreateContextEx(&own.handle, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER),
                  STATUS_OK);
        ASSERT_EQ(cryptGenerateContextEx(own.handle, ARG_DEFAULT), STATUS_OK);
        unsigned char ownValue[32], subValue[32];
        ASSERT_EQ(cryptEncrypt(own.handle, ownValue, -1), STATUS_OK);
        ASSERT_EQ(cryptEncrypt(xPub.handle, subValue, -1), STATUS_OK);
        ASSERT_EQ(cryptDecrypt(x.handle, ownValue, -1), STATUS_OK);
        ASSERT_EQ(cryptDecrypt(own.handle, subValue, -1), STATUS_OK);
        EXPECT_EQ(std::memcmp(ownValue, subValue, 32), 0);
    }
    // The stub: listed as one, its public part usable, its private key refused as a stub; the
    // subkey beside it whole.
    {
        Keyring stub(dataFile("secret-ed25519-stub.pgp"));
        Context key, priv;
        ASSERT_EQ(cryptGetKeyEx(stub.handle, &key.handle, KEYSET_GET_FIRST, ARG_NONE_STRING),
                  STATUS_OK);
        KeysetEntry entry{};
        PgpKeyDetails d{};
        ASSERT_EQ(cryptQueryKeysetEntry(stub.handle, &entry), STATUS_OK);
        ASSERT_EQ(cryptQueryKeysetPgpKey(stub.handle, &d), STATUS_OK);
        EXPECT_EQ(entry.entryType, KEY_ENTRY_PGP_STUB);
        EXPECT_EQ(getOpenPgpKey(stub.handle, d.fingerprint, 20, "test pass", &priv.handle),
                  STATUS_KEY_STUB);
        Keyring again(dataFile("secret-ed25519-stub.pgp"));
        EXPECT_EQ(cryptGetKeyEx(again.handle, &priv.handle, "ed@example", "test pass"), STATUS_OK);
        ASSERT_EQ(cryptQueryKeysetPgpKey(again.handle, &d), STATUS_OK);
        EXPECT_EQ(d.isSubkey, 1); // a search by name passes over the stub
    }
    // An unprotected key needs no pass phrase (and ignores one).
    {
        Keyring one(dataFile("secret-clear.pgp")), two(dataFile("secret-clear.pgp")),
            three(dataFile("secret-clear.pgp"));
        Context a, b, key;
        ASSERT_EQ(cryptGetKeyEx(one.handle, &a.handle, "clear@", nullptr), STATUS_OK);
        ASSERT_EQ(cryptGetKeyEx(two.handle, &b.handle, "clear@", "any"), STATUS_OK);
        ASSERT_EQ(cryptGetKeyEx(three.handle, &key.handle, "clear@", ARG_NONE_STRING), STATUS_OK);
        expectSignsAsItsPublicKey(a.handle, key.handle, SIGNATURE_PKCS1);
    }
}

// The first packet of a keyring (a new-format header of one or two length bytes, or old-format).
struct FirstPacket {
    std::size_t bodyAt, bodyLength;
};
FirstPacket firstPacket(const std::string& ring) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(ring[at]); };
    if ((byte(0) & 0x40) == 0) {
        const int type = byte(0) & 3;
        const std::size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
        std::size_t length = 0;
        for (std::size_t j = 1; j <= n; ++j) length = length << 8 | byte(j);
        return {1 + n, length};
    }
    if (byte(1) < 192) return {2, byte(1)};
    return {3, ((byte(1) - 192u) << 8) + byte(2) + 192};
}

// The packet's length field rewritten for a body of another length (old format, two bytes).
std::string withBody(const std::string& ring, const std::string& body) {
    const FirstPacket p = firstPacket(ring);
    std::string out(1, static_cast<char>(0x95)); // old format, tag 5, two-byte length
    out += static_cast<char>(body.size() >> 8);
    out += static_cast<char>(body.size());
    return out + body + ring.substr(p.bodyAt + p.bodyLength);
}

std::string sum16(const std::string& bytes) {
    unsigned sum = 0;
    for (char c : bytes) sum += static_cast<unsigned char>(c);
    return {static_cast<char>(sum >> 8), static_cast<char>(sum)};
}

// The public part of an RSA key body: version, time, algorithm, n, e.
std::size_t rsaPublicLength(const std::string& body) {
    std::size_t at = 6;
    for (int i = 0; i < 2; ++i) {
        const std::size_t bits =
            static_cast<unsigned char>(body[at]) << 8 | static_cast<unsigned char>(body[at + 1]);
        at += 2 + (bits + 7) / 8;
    }
    return at;
}

TEST(OpenPgpSecret, ChangedSecretPartsAreRefused) {
    const struct {
        const char* file;
        const char* name;
        const char* pass;
        long fromEnd; // the byte changed, counted from the end of the primary's body
        int status;
    } cases[] = {
        // Protected (CAST5, SHA-1 check): the check itself, the last number, the first number.
        {"secret-cast5.pgp", "cast5@", "test pass", 1, STATUS_WRONG_KEY},
        {"secret-cast5.pgp", "cast5@", "test pass", 30, STATUS_WRONG_KEY},
        {"secret-cast5.pgp", "cast5@", "test pass", 250, STATUS_WRONG_KEY},
        // Unprotected (two-byte sum): the sum, and a byte of u.
        {"secret-clear.pgp", "clear@", nullptr, 1, STATUS_BAD_DATA},
        {"secret-clear.pgp", "clear@", nullptr, 10, STATUS_BAD_DATA},
    };
    for (const auto& c : cases) {
        std::string ring = readAll(dataFile(c.file));
        const FirstPacket p = firstPacket(ring);
        ring[p.bodyAt + p.bodyLength - static_cast<std::size_t>(c.fromEnd)] ^= 0x01;
        const int keyset = openBytes(ring);
        int context = 0;
        EXPECT_EQ(cryptGetKeyEx(keyset, &context, c.name, c.pass), c.status)
            << c.file << ", byte " << c.fromEnd << " from the end";
        if (context != 0) {
            EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        }
        EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
        // Its public part is still the key it was.
        const int again = openBytes(ring);
        EXPECT_EQ(cryptGetKeyEx(again, &context, c.name, ARG_NONE_STRING), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        EXPECT_EQ(cryptKeysetClose(again), STATUS_OK);
    }
}

TEST(OpenPgpSecret, HostileSecretPartsAreRefused) {
    // gpg's unprotected RSA key with secret parts of our own after its public part.
    const std::string ring = readAll(dataFile("secret-clear.pgp"));
    const FirstPacket p = firstPacket(ring);
    const std::string body = ring.substr(p.bodyAt, p.bodyLength);
    const std::size_t publicLength = rsaPublicLength(body);
    const std::string numbers = body.substr(publicLength + 1, body.size() - publicLength - 3);
    const std::string iv(16, 'I');
    const std::string salted = fromHex("0302") + "saltsalt" + "\x60";
    const struct {
        const char* what;
        std::string secret;
        int status;
    } cases[] = {
        {"as gpg wrote it", std::string(1, '\0') + numbers + sum16(numbers), STATUS_OK},
        {"a byte after the numbers", std::string(1, '\0') + numbers + "x" + sum16(numbers + "x"),
         STATUS_BAD_DATA},
        {"a number cut short",
         std::string(1, '\0') + numbers.substr(0, 100) + sum16(numbers.substr(0, 100)),
         STATUS_BAD_DATA},
        {"no checksum", std::string(1, '\0') + numbers.substr(0, 1), STATUS_BAD_DATA},
        {"nothing", "", STATUS_BAD_DATA},
        {"Twofish", fromHex("FE0A") + salted + iv + numbers, STATUS_UNSUPPORTED_KEY},
        {"an unknown hash", fromHex("FE070304") + "saltsalt\x60" + iv + numbers,
         STATUS_UNSUPPORTED_KEY},
        {"a reserved S2K", fromHex("FE070202") + "saltsalt" + iv + numbers, STATUS_BAD_DATA},
        {"an IV cut short", fromHex("FE07") + salted + "IIII", STATUS_BAD_DATA},
        {"an unknown gpg mode", fromHex("FE006500") + "GNU\x07", STATUS_BAD_DATA},
        {"a stub", fromHex("FE006500") + "GNU\x01", STATUS_KEY_STUB},
        {"on a card", fromHex("FE006500") + "GNU\x02" + "\x04" + "card", STATUS_KEY_STUB},
        // The packet itself is malformed: not a key at all.
        {"longer than any key", std::string(1, '\0') + std::string(2000, 'x'), STATUS_BAD_DATA},
    };
    for (const auto& c : cases) {
        const int keyset = openBytes(withBody(ring, body.substr(0, publicLength) + c.secret));
        int context = 0;
        // By its fingerprint, so that a key whose part is refused cannot be passed over.
        std::uint8_t fingerprint[20];
        ASSERT_EQ(pgpFingerprint(reinterpret_cast<const std::uint8_t*>(body.data()),
                                 static_cast<long>(publicLength), fingerprint),
                  STATUS_OK);
        EXPECT_EQ(getOpenPgpKey(keyset, fingerprint, 20, "pass", &context), c.status) << c.what;
        if (context != 0) {
            EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        }
        EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
    }
}

// Keys made by cryptExportPgpPublicKey read back: the same bytes for the same time, signatures
// that verify, the same key identifiers as the contexts they came from, and the facts they state.
TEST(OpenPgpExport, MadeKeysReadBackAsTheirContexts) {
    const struct {
        int primary, subkey;
    } cases[] = {{ALGO_ED25519, ALGO_X25519}, {ALGO_RSA, ALGO_RSA}, {ALGO_ED25519, 0}};
    for (const auto& c : cases) {
        Context primary, subkey;
        ASSERT_EQ(cryptCreateContextEx(&primary.handle, c.primary, MODE_PKC, ARG_NO_PARAMETER),
                  STATUS_OK);
        ASSERT_EQ(
            cryptGenerateContextEx(primary.handle, c.primary == ALGO_RSA ? 2048 : ARG_DEFAULT),
            STATUS_OK);
        if (c.subkey != 0) {
            ASSERT_EQ(cryptCreateContextEx(&subkey.handle, c.subkey, MODE_PKC, ARG_NO_PARAMETER),
                      STATUS_OK);
            ASSERT_EQ(
                cryptGenerateContextEx(subkey.handle, c.subkey == ALGO_RSA ? 2048 : ARG_DEFAULT),
                STATUS_OK);
        }
        int length = 0;
        ASSERT_EQ(cryptExportPgpPublicKey(nullptr, &length, primary.handle, subkey.handle,
                                          "Made <made@example.org>", 1700000000),
                  STATUS_OK);
        std::string key(static_cast<std::size_t>(length), '\0'), again = key;
        ASSERT_EQ(cryptExportPgpPublicKey(key.data(), &length, primary.handle, subkey.handle,
                                          "Made <made@example.org>", 1700000000),
                  STATUS_OK);
        ASSERT_EQ(cryptExportPgpPublicKey(again.data(), &length, primary.handle, subkey.handle,
                                          "Made <made@example.org>", 1700000000),
                  STATUS_OK);
        EXPECT_EQ(key, again) << "deterministic";
        const int keyset = openBytes(key);
        for (int i = 0; i < (c.subkey != 0 ? 2 : 1); ++i) {
            Context got;
            ASSERT_EQ(cryptGetKeyEx(keyset, &got.handle,
                                    i == 0 ? KEYSET_GET_FIRST : KEYSET_GET_NEXT, ARG_NONE_STRING),
                      STATUS_OK)
                << c.primary << " key " << i;
            PgpKeyDetails d{};
            KeysetEntry e{};
            ASSERT_EQ(cryptQueryKeysetPgpKey(keyset, &d), STATUS_OK);
            ASSERT_EQ(cryptQueryKeysetEntry(keyset, &e), STATUS_OK);
            EXPECT_EQ(d.signatureChecked, 1);
            EXPECT_EQ(d.weakHash, 0);
            EXPECT_EQ(e.creationTime, 1700000000);
            EXPECT_EQ(d.keyFlags, i == 0 ? PGP_KEY_CERTIFY | PGP_KEY_SIGN
                                         : PGP_KEY_ENCRYPT_COMMS | PGP_KEY_ENCRYPT_STORAGE);
            QueryInfo ours{}, theirs{};
            ASSERT_EQ(cryptQueryContext(got.handle, &ours), STATUS_OK);
            ASSERT_EQ(cryptQueryContext(i == 0 ? primary.handle : subkey.handle, &theirs),
                      STATUS_OK);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(ours.keyId), ours.keyIdLength),
                      std::string(reinterpret_cast<char*>(theirs.keyId), theirs.keyIdLength));
        }
        EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
        // A changed byte of the self-signature's hashed part: the key is not bound.
        std::string broken = key;
        const std::size_t sig = broken.find(std::string("\x04\x13", 2));
        ASSERT_NE(sig, std::string::npos);
        broken[sig + 12] ^= 0x01; // inside the creation time subpacket
        const int bad = openBytes(broken);
        Context none;
        EXPECT_EQ(cryptGetKeyEx(bad, &none.handle, KEYSET_GET_FIRST, ARG_NONE_STRING),
                  STATUS_BAD_SIGNATURE);
        EXPECT_EQ(cryptKeysetClose(bad), STATUS_OK);
    }
}

// The secret form reads back through the secret-key reader under its pass phrase: the private keys
// are the contexts' (an X25519 secret agrees as the context's does).
TEST(OpenPgpExport, SecretFormReadsBackUnderItsPassPhrase) {
    Context ed, x;
    ASSERT_EQ(cryptCreateContextEx(&ed.handle, ALGO_ED25519, MODE_PKC, ARG_NO_PARAMETER),
              STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(ed.handle, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptCreateContextEx(&x.handle, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(x.handle, ARG_DEFAULT), STATUS_OK);
    int length = 0;
    ASSERT_EQ(cryptExportPgpPrivateKey(nullptr, &length, ed.handle, x.handle, "S <s@example.org>",
                                       ARG_DEFAULT, "pw", 2),
              STATUS_OK);
    std::string key(static_cast<std::size_t>(length), '\0');
    const int room = length;
    ASSERT_EQ(cryptExportPgpPrivateKey(key.data(), &length, ed.handle, x.handle,
                                       "S <s@example.org>", ARG_DEFAULT, "pw", 2),
              STATUS_OK);
    EXPECT_EQ(length, room); // the size asked for is the size written
    const int keyset = openBytes(key);
    Context wrong, primary, subkey;
    EXPECT_EQ(cryptGetKeyEx(keyset, &wrong.handle, KEYSET_GET_FIRST, "pW"), STATUS_WRONG_KEY);
    ASSERT_EQ(cryptGetKeyEx(keyset, &primary.handle, KEYSET_GET_FIRST, "pw"), STATUS_OK);
    ASSERT_EQ(cryptGetKeyEx(keyset, &subkey.handle, KEYSET_GET_NEXT, "pw"), STATUS_OK);
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
    expectSignsAsItsPublicKey(primary.handle, ed.handle, SIGNATURE_ED25519);
    Context peer;
    ASSERT_EQ(cryptCreateContextEx(&peer.handle, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER),
              STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(peer.handle, ARG_DEFAULT), STATUS_OK);
    unsigned char a[32], b[32];
    ASSERT_EQ(cryptEncrypt(peer.handle, a, -1), STATUS_OK);
    std::memcpy(b, a, 32);
    ASSERT_EQ(cryptDecrypt(subkey.handle, a, -1), STATUS_OK);
    ASSERT_EQ(cryptDecrypt(x.handle, b, -1), STATUS_OK);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
}

} // namespace
