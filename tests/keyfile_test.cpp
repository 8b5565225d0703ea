// tests/keyfile_test.cpp: key files as other tools write them (made with the openssl command at
// test time), the system's CA bundle, generated key pairs and their PEM files.
#include "encoding/encoding.h"
#include "keysets/keysets_testing.h"
#include "support/keyset_support.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A scratch directory with one RSA key in every form, made once.
struct Material {
    std::string dir;
    bool ok = false;
    ~Material() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

int sh(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str());
}

// Runs openssl steps in a new scratch directory ({} in a step: the directory); ok when all ran.
Material makeMaterial(const std::vector<std::string>& steps) {
    Material r;
    char pattern[] = "/tmp/tessera-keyfiles-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return r;
    r.dir = pattern;
    if (sh("openssl version") != 0) return r; // no openssl command: the tests skip
    const std::string d = r.dir + "/";
    for (const std::string& step : steps) {
        std::string command = step;
        for (std::size_t at; (at = command.find("{}")) != std::string::npos;)
            command.replace(at, 2, d);
        if (sh(command) != 0) {
            ADD_FAILURE() << "openssl failed: " << command;
            return r;
        }
    }
    r.ok = true;
    return r;
}

const Material& material() {
    static Material m = makeMaterial({
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {}pkcs8.pem",
        "openssl pkey -in {}pkcs8.pem -outform DER -out {}pkcs8.der",
        "openssl rsa -in {}pkcs8.pem -traditional -out {}pkcs1.pem",
        "openssl rsa -in {}pkcs8.pem -traditional -outform DER -out {}pkcs1.der",
        "openssl pkcs8 -topk8 -in {}pkcs8.pem -v2 aes-256-cbc -v2prf hmacWithSHA256 "
        "-passout pass:secret -out {}enc-pbkdf2-aes.pem",
        "openssl pkcs8 -topk8 -in {}pkcs8.pem -v2 des3 -passout pass:secret -outform DER "
        "-out {}enc-pbkdf2-3des.der",
        "openssl pkcs8 -topk8 -in {}pkcs8.pem -scrypt -passout pass:secret -out "
        "{}enc-scrypt.pem",
        "openssl rsa -in {}pkcs8.pem -traditional -aes128 -passout pass:secret -out "
        "{}enc-traditional.pem",
        "openssl rsa -in {}pkcs8.pem -traditional -des3 -passout pass:secret -out "
        "{}enc-traditional-3des.pem",
        "openssl pkey -in {}pkcs8.pem -pubout -out {}spki.pem",
        "openssl pkey -in {}pkcs8.pem -pubout -outform DER -out {}spki.der",
        "openssl rsa -in {}pkcs8.pem -RSAPublicKey_out -out {}rsapub.pem",
        "openssl rsa -in {}pkcs8.pem -RSAPublicKey_out -outform DER -out {}rsapub.der",
        "openssl req -x509 -new -key {}pkcs8.pem -subj '/CN=Grüße Test Ünïcode/O=Tessera' "
        "-days 30 -utf8 -out {}cert.pem",
        "openssl x509 -in {}cert.pem -outform DER -out {}cert.der",
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
        "{}ec.key -subj '/CN=Elliptic Example' -days 30 -out {}ec.pem",
        "openssl req -x509 -newkey rsa:1024 -nodes -keyout {}other.key -subj "
        "'/CN=Other Example' -days 30 -out {}other.pem",
        "cat {}cert.pem {}ec.pem {}other.pem > {}bundle.pem",
        "openssl x509 -in {}cert.pem -text > {}cert-text.pem", // text before the block
    });
    return m;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct FileKeyset {
    int handle = 0;
    int status;
    explicit FileKeyset(const std::string& path) {
        status = cryptExtKeysetOpen(&handle, path.c_str(), KEYSET_CERTIFICATE);
    }
    ~FileKeyset() {
        if (handle != 0) cryptKeysetClose(handle);
    }
};

// Writes bytes to path and reads the first key of the file: the status of that read.
int firstKeyStatus(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    FileKeyset k(path);
    int context = 0;
    const int status = cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, ARG_NONE_STRING);
    if (context != 0) cryptDestroyContext(context);
    return status;
}

std::string idOfFirstKey(const std::string& path) {
    FileKeyset k(path);
    int context = 0;
    if (cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, ARG_NONE_STRING) != STATUS_OK)
        return "";
    std::string id = contextKeyId(context);
    cryptDestroyContext(context);
    return id;
}

class KeyFiles : public testing::Test {
  protected:
    void SetUp() override {
        if (!material().ok) GTEST_SKIP() << "no openssl material";
    }
    std::string at(const char* name) const { return material().dir + "/" + name; }
    std::string certId() const { return idOfFirstKey(at("cert.der")); }
};

TEST_F(KeyFiles, EveryPublicFormGivesTheSameKey) {
    const std::string id = certId();
    ASSERT_FALSE(id.empty());
    for (const char* name : {"cert.pem", "cert-text.pem", "spki.pem", "spki.der", "rsapub.pem",
                             "rsapub.der", "pkcs8.pem", "pkcs8.der", "pkcs1.pem", "pkcs1.der"})
        EXPECT_EQ(idOfFirstKey(at(name)), id) << name;
}

TEST_F(KeyFiles, CertificateNamesAreUtf8Labels) {
    for (const char* name : {"cert.pem", "cert.der"}) {
        FileKeyset k(at(name));
        int context = 0;
        ASSERT_EQ(cryptGetKeyEx(k.handle, &context, "grüße test", ARG_NONE_STRING), STATUS_OK)
            << name;
        EXPECT_EQ(contextLabel(context), "Grüße Test Ünïcode");
        KeysetEntry entry;
        ASSERT_EQ(cryptQueryKeysetEntry(k.handle, &entry), STATUS_OK);
        EXPECT_EQ(entry.entryType, KEY_ENTRY_CERTIFICATE);
        EXPECT_EQ(entry.keySizeBits, 2048);
        EXPECT_EQ(entry.userIdCount, 1);
        cryptDestroyContext(context);
    }
}

// A DER element: tag, definite length, content.
std::string der(int tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += "\x81";
        out += static_cast<char>(n);
    } else {
        out += "\x82";
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    return out + content;
}

// A certificate (never verified, so unsigned here) for the file's key whose subject's common
// name is one string of the given kind: the label is its text as UTF-8, characters that are no
// text replaced, and a string no name may hold refused.
TEST_F(KeyFiles, CertificateNameStringsOfEveryKind) {
    const std::string spki = fileBytes(at("spki.der"));
    ASSERT_FALSE(spki.empty());
    const std::string algorithm =
        der(0x30, der(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B") + std::string("\x05\x00", 2));
    auto name = [](int tag, const std::string& value) {
        // An organisation follows: it would be the label if the common name were passed over.
        return der(0x30, der(0x31, der(0x30, der(0x06, "\x55\x04\x03") + der(tag, value))) +
                             der(0x31, der(0x30, der(0x06, "\x55\x04\x0A") + der(0x0C, "org"))));
    };
    auto certificate = [&](int tag, const std::string& value) {
        const std::string time = der(0x17, "250101000000Z");
        const std::string tbs =
            der(0x30, der(0xA0, der(0x02, "\x02")) + der(0x02, "\x01") + algorithm +
                          name(0x0C, "issuer") + der(0x30, time + time) + name(tag, value) + spki);
        return der(0x30, tbs + algorithm + der(0x03, std::string("\x00\x00", 2)));
    };
    std::string euros; // 86 three-byte characters: 258 bytes, two more than a label keeps
    for (int i = 0; i < 86; ++i) euros += "\xE2\x82\xAC";
    const std::string kept = euros.substr(0, 255); // 85 whole characters
    const char* refused = nullptr;
    struct Case {
        const char* what;
        int tag;
        std::string value;
        const char* label; // refused: the name is malformed
    };
    const Case cases[] = {
        {"UTF8String", 0x0C,
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"a control character", 0x0C,
         "a\x01"
         "b",
         "a?b"},
        {"an overlong '/'", 0x0C,
         "a\xC0\xAF"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"a broken sequence", 0x0C, "a\xE2\x28\xA1", "a\xEF\xBF\xBD(\xEF\xBF\xBD"},
        {"a sequence cut short", 0x0C, "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an encoded surrogate", 0x0C, "a\xED\xA0\x80", "a?"},
        {"a label cut on a character", 0x0C, euros, kept.c_str()},
        {"PrintableString with a high byte", 0x13, "caf\xE9", "caf?"},
        {"T61String as Latin-1", 0x14, "caf\xE9", "caf\xC3\xA9"},
        {"BMPString with a surrogate pair", 0x1E,
         std::string("\x00"
                     "a\xD8\x3D\xDE\x00",
                     6),
         "a\xF0\x9F\x98\x80"},
        {"BMPString of odd length", 0x1E,
         std::string("\x00"
                     "a\x00",
                     3),
         refused},
        {"UniversalString", 0x1C,
         std::string("\x00\x00\x00"
                     "a\x00\x01\xF6\x00",
                     8),
         "a\xF0\x9F\x98\x80"},
        {"UniversalString past U+10FFFF", 0x1C, std::string("\x00\x11\x00\x00", 4), "?"},
        {"UniversalString of five bytes", 0x1C,
         std::string("\x00\x00\x00"
                     "aa",
                     5),
         refused},
        {"an OCTET STRING", 0x04, "abc", refused},
    };
    const std::string path = at("names.der");
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary) << certificate(c.tag, c.value);
        FileKeyset k(path);
        ASSERT_EQ(k.status, STATUS_OK) << c.what;
        int context = 0;
        ASSERT_EQ(cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK)
            << c.what;
        EXPECT_EQ(contextLabel(context), c.label != nullptr ? c.label : "(null)") << c.what;
        cryptDestroyContext(context);
        context = 0;
        // A name that does not parse matches no request by name.
        if (c.label == nullptr) {
            EXPECT_EQ(cryptGetKeyEx(k.handle, &context, "a", ARG_NONE_STRING), STATUS_NOT_FOUND)
                << c.what;
        }
        if (context != 0) cryptDestroyContext(context);
    }
}

// Key structures that are not what they claim: a negative modulus, an algorithm other than RSA
// in a private key, a modulus over any size a key may have, certificates whose validity holds
// something else than two times.
TEST_F(KeyFiles, KeyStructuresThatAreNotKeys) {
    const std::string spki = fileBytes(at("spki.der")), pkcs1 = fileBytes(at("pkcs1.der"));
    const std::string modulus("\x02\x82\x01\x01\x00", 5); // INTEGER of 257 bytes, 2048 bits
    const std::string rsaOid("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9);
    const std::size_t n = spki.find(modulus);
    ASSERT_NE(n, std::string::npos);
    auto algorithmOf = [](const std::string& identifier) {
        return der(0x30, der(0x06, identifier) + std::string("\x05\x00", 2));
    };
    const std::string rsaAlgorithm = algorithmOf(rsaOid);
    auto privateKeyInfo = [&](const std::string& identifier) { // PKCS #8 around the PKCS #1 key
        return der(0x30,
                   der(0x02, std::string(1, '\0')) + algorithmOf(identifier) + der(0x04, pkcs1));
    };
    auto publicKey = [&](const std::string& modulusBytes) {
        return der(0x30,
                   rsaAlgorithm +
                       der(0x03, std::string(1, '\0') +
                                     der(0x30, der(0x02, modulusBytes) +
                                                   der(0x02, std::string("\x01\x00\x01", 3)))));
    };
    auto certificate = [&](const std::string& validity) {
        const std::string algorithm = der(0x30, der(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B") +
                                                    std::string("\x05\x00", 2));
        const std::string name =
            der(0x30, der(0x31, der(0x30, der(0x06, "\x55\x04\x03") + der(0x0C, "named"))));
        const std::string tbs =
            der(0x30, der(0x02, "\x01") + algorithm + name + der(0x30, validity) + name + spki);
        return der(0x30, tbs + algorithm + der(0x03, std::string("\x00\x00", 2)));
    };
    const std::string utc = der(0x17, "250101000000Z"), generalized = der(0x18, "20250101000000Z");
    struct Case {
        const char* what;
        std::string bytes;
        int status;
    };
    const Case cases[] = {
        {"a negative modulus", std::string(spki).replace(n + 4, 1, "\x80"), STATUS_BAD_DATA},
        {"a private key", privateKeyInfo(rsaOid), STATUS_OK},
        {"a private key of another algorithm",
         privateKeyInfo(std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0A", 9)),
         STATUS_UNSUPPORTED_KEY},
        {"a modulus of 1100 bytes", publicKey(std::string(1, '\x01') + std::string(1099, '\x55')),
         STATUS_UNSUPPORTED_KEY},
        {"a certificate with UTCTime and GeneralizedTime", certificate(utc + generalized),
         STATUS_OK},
        {"a validity of an INTEGER", certificate(utc + der(0x02, "\x01")), STATUS_BAD_DATA},
        {"a validity of three times", certificate(utc + utc + utc), STATUS_BAD_DATA},
    };
    const std::string path = at("structures.der");
    for (const Case& c : cases) EXPECT_EQ(firstKeyStatus(path, c.bytes), c.status) << c.what;
}

// A PEM block that is not whole is an entry that cannot be read; a boundary line whose label is
// longer than any label is no boundary.
TEST_F(KeyFiles, DamagedPemBlocks) {
    const std::string good = fileBytes(at("spki.pem"));
    const std::size_t end = good.find("-----END"), body = good.find('\n') + 1;
    ASSERT_NE(end, std::string::npos);
    ASSERT_LT(body, end);
    const auto endLine = [](std::size_t n) {
        return "-----END " + std::string(n, 'X') + "-----\n";
    };
    const auto block = [&](std::size_t n) {
        return "-----BEGIN " + std::string(n, 'X') + "-----\nAAAA\n" + endLine(n);
    };
    struct Case {
        const char* what;
        std::string text;
        int status;
    };
    const Case cases[] = {
        {"whole", good, STATUS_OK},
        {"no end line", good.substr(0, end), STATUS_BAD_DATA},
        {"another end label", good.substr(0, end) + "-----END CERTIFICATE-----\n", STATUS_BAD_DATA},
        {"'*' for a base64 letter", std::string(good).replace(body, 1, "*"), STATUS_BAD_DATA},
        {"a partial group", std::string(good).insert(end, "AB\n"), STATUS_BAD_DATA},
        {"an empty block first", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n" + good,
         STATUS_BAD_DATA},
        {"a label of 100 letters first", "-----BEGIN " + std::string(100, 'X') + "-----\n" + good,
         STATUS_OK},
        // The longest label (63 letters) and one past it, as BEGIN and as END lines: run under
        // AddressSanitizer, a label buffer written one byte too far shows here.
        {"a block labelled with 63 letters first", block(63) + good, STATUS_OK},
        {"a block labelled with 64 letters first", block(64) + good, STATUS_OK},
        {"an end line of 63 letters", good.substr(0, end) + endLine(63), STATUS_BAD_DATA},
        {"an end line of 64 letters", good.substr(0, end) + endLine(64), STATUS_BAD_DATA},
    };
    const std::string path = at("damaged.pem");
    for (const Case& c : cases) EXPECT_EQ(firstKeyStatus(path, c.text), c.status) << c.what;
}

// Every private form: the right pass phrase gives the key of the certificate; a wrong one, or
// none, STATUS_WRONG_KEY with the file back where the request began.
TEST_F(KeyFiles, EveryPrivateFormLoadsTheKey) {
    const std::string id = certId();
    struct Case {
        const char* file;
        bool encrypted;
    } cases[] = {
        {"pkcs8.pem", false},     {"pkcs8.der", false},          {"pkcs1.pem", false},
        {"pkcs1.der", false},     {"enc-pbkdf2-aes.pem", true},  {"enc-pbkdf2-3des.der", true},
        {"enc-scrypt.pem", true}, {"enc-traditional.pem", true}, {"enc-traditional-3des.pem", true},
    };
    for (const Case& c : cases) {
        FileKeyset k(at(c.file));
        ASSERT_EQ(k.status, STATUS_OK) << c.file;
        int context = 0;
        if (c.encrypted) {
            EXPECT_EQ(cryptGetKeyEx(k.handle, &context, "any", nullptr), STATUS_WRONG_KEY)
                << c.file;
            EXPECT_EQ(cryptGetKeyEx(k.handle, &context, "any", "not it"), STATUS_WRONG_KEY)
                << c.file;
            EXPECT_EQ(context, 0);
            EXPECT_EQ(cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, ARG_NONE_STRING),
                      STATUS_ENCRYPTED_KEY)
                << c.file;
        }
        ASSERT_EQ(
            cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, c.encrypted ? "secret" : nullptr),
            STATUS_OK)
            << c.file;
        EXPECT_EQ(contextKeyId(context), id) << c.file;
        FileKeyset cert(at("cert.pem"));
        int pub = 0;
        ASSERT_EQ(cryptGetKeyEx(cert.handle, &pub, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK);
        EXPECT_TRUE(rsaRoundTrip(pub, context)) << c.file;
        cryptDestroyContext(pub);
        cryptDestroyContext(context);
    }
}

// A pass phrase longer than libcrypto's buffer for it is a wrong one, never copied past it.
TEST_F(KeyFiles, APassPhraseLongerThanTheBufferIsWrong) {
    const std::string phrase(4096, 's');
    FileKeyset k(at("enc-traditional.pem"));
    int context = 0;
    EXPECT_EQ(cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, phrase.c_str()),
              STATUS_WRONG_KEY);
    EXPECT_EQ(context, 0);
}

// A key that asks for more PBKDF2 iterations than any writer uses is refused unread, as is one
// whose scheme parameters do not parse.
TEST_F(KeyFiles, EncryptedKeysAskingForTooMuchWorkAreRefused) {
    const std::string path = at("iterations.der");
    ASSERT_EQ(sh("openssl pkcs8 -topk8 -in " + at("pkcs8.pem") +
                 " -v2 aes-128-cbc -iter 65536 -passout pass:secret -outform DER -out " + path),
              0);
    std::string der = fileBytes(path);
    const std::string count("\x02\x03\x01\x00\x00", 5); // INTEGER 65536
    const std::size_t at65536 = der.find(count);
    ASSERT_NE(at65536, std::string::npos);
    struct Case {
        const char* count; // the INTEGER's three bytes: 65536, 5000001 (one over), 5046272, 8323072
        int status;
    } cases[] = {{"\x01\x00\x00", STATUS_OK},
                 {"\x4C\x4B\x41", STATUS_BAD_DATA},
                 {"\x4D\x00\x00", STATUS_BAD_DATA},
                 {"\x7F\x00\x00", STATUS_BAD_DATA}};
    for (const Case& c : cases) {
        der.replace(at65536 + 2, 3, c.count, 3);
        std::ofstream(path, std::ios::binary) << der;
        FileKeyset k(path);
        int context = 0;
        const int status = cryptGetKeyEx(k.handle, &context, "x", "secret");
        EXPECT_EQ(status, c.status) << static_cast<int>(c.count[0]);
        if (context != 0) cryptDestroyContext(context);
    }
}

// An scrypt key with its parameters changed to n, r, p (the rest as openssl wrote it).
std::string withScryptCost(const std::string& der, std::uint64_t n, std::uint64_t r,
                           std::uint64_t p) {
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    X509_SIG* sig = d2i_X509_SIG(nullptr, &in, static_cast<long>(der.size()));
    EXPECT_NE(sig, nullptr);
    X509_ALGOR* scheme = nullptr;
    X509_SIG_getm(sig, &scheme, nullptr);
    PBE2PARAM* pbes2 = static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter));
    EXPECT_EQ(OBJ_obj2nid(pbes2->keyfunc->algorithm), NID_id_scrypt);
    SCRYPT_PARAMS* sp = static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbes2->keyfunc->parameter));
    EXPECT_EQ(ASN1_INTEGER_set_uint64(sp->costParameter, n), 1);
    EXPECT_EQ(ASN1_INTEGER_set_uint64(sp->blockSize, r), 1);
    EXPECT_EQ(ASN1_INTEGER_set_uint64(sp->parallelizationParameter, p), 1);
    ASN1_TYPE_free(pbes2->keyfunc->parameter);
    pbes2->keyfunc->parameter = nullptr;
    EXPECT_NE(
        ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), sp, &pbes2->keyfunc->parameter),
        nullptr);
    ASN1_TYPE_free(scheme->parameter);
    scheme->parameter = nullptr;
    EXPECT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbes2, &scheme->parameter),
              nullptr);
    unsigned char* out = nullptr;
    const int length = i2d_X509_SIG(sig, &out);
    std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    SCRYPT_PARAMS_free(sp);
    PBE2PARAM_free(pbes2);
    X509_SIG_free(sig);
    return result;
}

// An scrypt key whose costs are over the library's scrypt caps (N r p, and 128 r N bytes of
// memory) is refused before libcrypto is asked to derive anything.
TEST_F(KeyFiles, ScryptKeysOverTheCapsAreRefusedBeforeTheDerivation) {
    const std::string path = at("scrypt-cost.der");
    ASSERT_EQ(sh("openssl pkcs8 -topk8 -in " + at("pkcs8.pem") +
                 " -scrypt -scrypt_N 1024 -scrypt_r 8 -scrypt_p 1 -passout pass:secret "
                 "-outform DER -out " +
                 path),
              0);
    const std::string der = fileBytes(path);
    struct Case {
        const char* what;
        std::uint64_t n, r, p;
        int status;
    } cases[] = {
        {"as written", 1024, 8, 1, STATUS_OK},
        {"N r p one block over 2^24", 1 << 16, 8, 33, STATUS_BAD_DATA},
        {"a 2 GiB work area", 1 << 21, 8, 1, STATUS_BAD_DATA},
        {"1 GiB and one block more", 1 << 20, 9, 1, STATUS_BAD_DATA},
        {"N of 2^64 - 1", ~std::uint64_t{0}, 8, 1, STATUS_BAD_DATA},
        {"N not a power of two", 1000, 8, 1, STATUS_BAD_DATA},
        {"p of zero", 1024, 8, 0, STATUS_BAD_DATA},
        // Within the caps the derivation runs, and the changed cost makes the key wrong.
        {"N r p within the caps", 2048, 8, 1, STATUS_WRONG_KEY},
        // Under libcrypto's own memory limit, which alone would let it run for half an hour.
        {"the reported key: N 2^16, r 2, p 65528", 1 << 16, 2, 65528, STATUS_BAD_DATA},
    };
    for (const Case& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << withScryptCost(der, c.n, c.r, c.p);
        FileKeyset k(path);
        const long before = keyFileDerivationsStarted();
        int context = 0;
        EXPECT_EQ(cryptGetKeyEx(k.handle, &context, "x", "secret"), c.status) << c.what;
        EXPECT_EQ(keyFileDerivationsStarted() - before, c.status == STATUS_BAD_DATA ? 0 : 1)
            << c.what;
        if (context != 0) cryptDestroyContext(context);
    }
}

// A scheme whose iteration count cannot be read is refused before libcrypto runs it: its work
// could not be bounded. Here the count is an OCTET STRING rather than an INTEGER.
TEST_F(KeyFiles, EncryptedKeysWithAnUnreadableCountAreRefused) {
    const std::string path = at("unreadable.der");
    ASSERT_EQ(sh("openssl pkcs8 -topk8 -in " + at("pkcs8.pem") +
                 " -v2 aes-128-cbc -iter 65536 -passout pass:secret -outform DER -out " + path),
              0);
    std::string der = fileBytes(path);
    const std::size_t at65536 = der.find(std::string("\x02\x03\x01\x00\x00", 5));
    ASSERT_NE(at65536, std::string::npos);
    der[at65536] = '\x04';
    std::ofstream(path, std::ios::binary) << der;
    FileKeyset k(path);
    int context = 0;
    EXPECT_EQ(cryptGetKeyEx(k.handle, &context, "x", "secret"), STATUS_BAD_DATA);
    if (context != 0) cryptDestroyContext(context);
}

// A bundle: each certificate one key, the P-256 one as an ECDSA key, found by name too.
TEST_F(KeyFiles, BundlesGiveEveryCertificate) {
    FileKeyset k(at("bundle.pem"));
    struct Step {
        const char* request;
        int status;
        const char* algorithm;
        const char* label;
    } steps[] = {
        {KEYSET_GET_FIRST, STATUS_OK, "RSA", "Grüße Test Ünïcode"},
        {KEYSET_GET_NEXT, STATUS_OK, "EC", "Elliptic Example"},
        {KEYSET_GET_NEXT, STATUS_OK, "RSA", "Other Example"},
        {KEYSET_GET_NEXT, STATUS_NOT_FOUND, "", ""},
    };
    for (const Step& s : steps) {
        int context = 0;
        EXPECT_EQ(cryptGetKeyEx(k.handle, &context, s.request, ARG_NONE_STRING), s.status);
        KeysetEntry entry;
        ASSERT_EQ(cryptQueryKeysetEntry(k.handle, &entry), STATUS_OK);
        EXPECT_STREQ(entry.algorithmName, s.algorithm);
        char label[300] = "";
        if (s.label[0] != '\0') {
            EXPECT_EQ(cryptQueryKeysetUserId(k.handle, 0, label, sizeof label), STATUS_OK);
            EXPECT_STREQ(label, s.label);
        } else {
            EXPECT_EQ(entry.entryType, KEY_ENTRY_NONE);
            EXPECT_EQ(cryptQueryKeysetUserId(k.handle, 0, label, sizeof label), STATUS_NOT_FOUND);
        }
        if (context != 0) cryptDestroyContext(context);
    }
    int context = 0;
    EXPECT_EQ(cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK);
    cryptDestroyContext(context);
    EXPECT_EQ(cryptGetKeyEx(k.handle, &context, "other example", ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(contextLabel(context), "Other Example");
    cryptDestroyContext(context);
    EXPECT_EQ(cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK);
    cryptDestroyContext(context);
    EXPECT_EQ(cryptGetKeyEx(k.handle, &context, "elliptic", ARG_NONE_STRING), STATUS_OK);
    QueryInfo info;
    ASSERT_EQ(cryptQueryContext(context, &info), STATUS_OK);
    EXPECT_EQ(info.algorithm, ALGO_ECDSA);
    cryptDestroyContext(context);
}

// Certificate objects from certificates themselves: kept as their DER bytes.
TEST_F(KeyFiles, CertificatesImportAsObjects) {
    const std::string der = fileBytes(at("cert.der"));
    struct Case {
        std::string bytes;
        int length; // -1: the unbounded form
        int status;
    } cases[] = {
        {der, static_cast<int>(der.size()), STATUS_OK},
        {der, -1, STATUS_OK},
        {fileBytes(at("cert.pem")), static_cast<int>(fileBytes(at("cert.pem")).size()), STATUS_OK},
        {fileBytes(at("cert.pem")), -1, STATUS_OK},
        {fileBytes(at("ec.pem")), static_cast<int>(fileBytes(at("ec.pem")).size()), STATUS_OK},
        {der, static_cast<int>(der.size()) - 1, STATUS_BAD_DATA},
        {fileBytes(at("spki.der")), static_cast<int>(fileBytes(at("spki.der")).size()),
         STATUS_BAD_DATA},
        {"not a certificate", 17, STATUS_BAD_DATA},
    };
    for (const Case& c : cases) {
        int certificate = 0;
        const int status = c.length < 0
                               ? cryptImportCert(c.bytes.c_str(), &certificate)
                               : cryptImportCertBounded(c.bytes.data(), c.length, &certificate);
        EXPECT_EQ(status, c.status) << c.bytes.substr(0, 20) << " " << c.length;
        if (status != STATUS_OK) continue;
        std::string container(6 + 65535, '\0');
        int length = 0;
        ASSERT_EQ(cryptExportCert(container.data(), &length, certificate), STATUS_OK);
        if (c.bytes == der || c.bytes == fileBytes(at("cert.pem"))) {
            EXPECT_EQ(container.substr(0, 4), "RAW0");
            EXPECT_EQ(container.substr(6, static_cast<std::size_t>(length) - 6), der);
        }
        EXPECT_EQ(cryptDestroyCert(certificate), STATUS_OK);
    }
}

// The key identifier of an RSA key as libcrypto reads it, for the differential below.
std::string keyIdOf(EVP_PKEY* key) {
    BIGNUM *n = nullptr, *e = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1)
        return "";
    WideComponents c{}; // room for every size the library reads
    c.isPublicKey = 1;
    c.components[0].bitLength = BN_num_bits(n);
    c.components[1].bitLength = BN_num_bits(e);
    BN_bn2bin(n, c.components[0].value);
    BN_bn2bin(e, c.components[1].value);
    BN_free(n);
    BN_free(e);
    std::uint8_t id[80];
    int length = 0;
    if (computeKeyId(ALGO_RSA, id, &length, &c) != STATUS_OK) return "";
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (int i = 0; i < length; ++i) (hex += digits[id[i] >> 4]) += digits[id[i] & 15];
    return hex;
}

// An EC key's public point as libcrypto reads it, in hex: what the context must give back.
std::string ecPointOf(EVP_PKEY* key) {
    std::uint8_t point[200];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length) != 1)
        return "";
    static const char digits[] = "0123456789ABCDEF";
    std::string hex = "EC:";
    for (std::size_t i = 0; i < length; ++i)
        (hex += digits[point[i] >> 4]) += digits[point[i] & 15];
    return hex;
}

std::string contextPoint(int context) {
    std::uint8_t point[200];
    int length = sizeof point;
    if (cryptGetPublicValue(context, point, &length) != STATUS_OK) return "";
    static const char digits[] = "0123456789ABCDEF";
    std::string hex = "EC:";
    for (int i = 0; i < length; ++i) (hex += digits[point[i] >> 4]) += digits[point[i] & 15];
    return hex;
}

// The system's CA bundle, certificate by certificate against libcrypto's reading of it: every
// RSA key and every EC key on P-256 or P-384 read, the rest reported.
TEST(SystemCaBundle, EveryRsaAndEcCertificateIsReadAndTheRestReported) {
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::FILE* f = std::fopen(bundle, "r");
    if (f == nullptr) GTEST_SKIP() << bundle << " is absent";
    std::vector<std::string> expectedIds; // "" for a key that is not read
    std::size_t ecExpected = 0, ecRead = 0;
    for (X509* cert; (cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) != nullptr;) {
        EVP_PKEY* key = X509_get0_pubkey(cert);
        const bool rsa = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
                         EVP_PKEY_get_bits(key) <= 8192;
        char group[32] = "";
        const bool ec =
            key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
            EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1 &&
            (std::strcmp(group, "prime256v1") == 0 || std::strcmp(group, "secp384r1") == 0);
        expectedIds.push_back(rsa ? keyIdOf(key) : ec ? ecPointOf(key) : "");
        if (ec) ++ecExpected;
        X509_free(cert);
    }
    std::fclose(f);
    ASSERT_GT(expectedIds.size(), 10u);
    FileKeyset k(bundle);
    std::size_t index = 0, rsa = 0;
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT, ++index) {
        int context = 0;
        const int status = cryptGetKeyEx(k.handle, &context, request, ARG_NONE_STRING);
        if (status == STATUS_NOT_FOUND) break;
        ASSERT_LT(index, expectedIds.size());
        if (expectedIds[index].empty()) {
            EXPECT_EQ(status, STATUS_UNSUPPORTED_KEY) << "certificate " << index;
            continue;
        }
        ASSERT_EQ(status, STATUS_OK) << "certificate " << index;
        if (expectedIds[index].rfind("EC:", 0) == 0) {
            EXPECT_EQ(contextPoint(context), expectedIds[index]) << "certificate " << index;
            ++ecRead;
        } else {
            EXPECT_EQ(contextKeyId(context), expectedIds[index]) << "certificate " << index;
        }
        char label[300];
        int bits = 0;
        EXPECT_EQ(cryptQueryKeyDetails(context, &bits, label, sizeof label), STATUS_OK);
        EXPECT_NE(label[0], '\0') << "certificate " << index << " has no label";
        ++rsa;
        cryptDestroyContext(context);
    }
    EXPECT_EQ(index, expectedIds.size());
    EXPECT_EQ(ecRead, ecExpected);
    EXPECT_GT(rsa, expectedIds.size() / 2);
}

// ---------------------------------------------------------------------------------------------
// Generated keys and their files

void spill(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(KeyGeneration, SizesOutsideTheRangeAreRefused) {
    int rsa = 0;
    ASSERT_EQ(cryptCreateContextEx(&rsa, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    for (int bits : {0, 512, 1023, 8193, -2})
        EXPECT_EQ(cryptGenerateContextEx(rsa, bits), STATUS_BAD_ARG2) << bits;
    int dh = 0;
    ASSERT_EQ(cryptCreateContextEx(&dh, ALGO_DH, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptGenerateContextEx(dh, -1), STATUS_NOT_AVAILABLE);
    cryptDestroyContext(dh);
    cryptDestroyContext(rsa);
}

// A generated key: its size, e = 65537, different each time; its PEM files read by libcrypto
// (the same modulus) and by the key file reader (the same key identifier, the private key
// behind the public one).
void checkGeneratedKeys(std::initializer_list<int> sizes) {
    char pattern[] = "/tmp/tessera-keygen-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::string firstId;
    for (int bits : sizes) {
        SCOPED_TRACE(bits);
        int rsa = 0;
        ASSERT_EQ(cryptCreateContextEx(&rsa, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER), STATUS_OK);
        ASSERT_EQ(cryptGenerateContextEx(rsa, bits), STATUS_OK);
        int size = 0;
        char label[8];
        ASSERT_EQ(cryptQueryKeyDetails(rsa, &size, label, sizeof label), STATUS_OK);
        EXPECT_EQ(size, bits);
        EXPECT_NE(contextKeyId(rsa), firstId);
        firstId = contextKeyId(rsa);

        int length = 0;
        ASSERT_EQ(cryptExportPublicKey(nullptr, &length, rsa), STATUS_OK);
        std::string pub(static_cast<std::size_t>(length), '\0');
        ASSERT_EQ(cryptExportPublicKey(pub.data(), &length, rsa), STATUS_OK);
        EXPECT_EQ(static_cast<std::size_t>(length), pub.size());
        ASSERT_EQ(cryptExportPrivateKey(nullptr, &length, rsa, "pass", 4), STATUS_OK);
        std::string priv(static_cast<std::size_t>(length), '\0');
        ASSERT_EQ(cryptExportPrivateKey(priv.data(), &length, rsa, "pass", 4), STATUS_OK);
        priv.resize(static_cast<std::size_t>(length));
        EXPECT_EQ(priv.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
        spill(dir + "/pub.pem", pub);
        spill(dir + "/priv.pem", priv);

        // libcrypto: both files, one key, e = 65537.
        BIO* in = BIO_new_mem_buf(priv.data(), static_cast<int>(priv.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>("pass"));
        BIO_free(in);
        ASSERT_NE(key, nullptr);
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key, nullptr);
        EXPECT_EQ(EVP_PKEY_check(check), 1);
        EVP_PKEY_CTX_free(check);
        in = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
        EVP_PKEY* publicKey = PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        ASSERT_NE(publicKey, nullptr);
        EXPECT_EQ(keyIdOf(key), contextKeyId(rsa));
        EXPECT_EQ(keyIdOf(publicKey), contextKeyId(rsa));
        BIGNUM* e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
        EXPECT_TRUE(BN_is_word(e, 65537));
        BN_free(e);
        EXPECT_EQ(EVP_PKEY_get_bits(key), bits);
        EVP_PKEY_free(key);
        EVP_PKEY_free(publicKey);
        // The openssl command too: the private key checks, and the public key it derives from
        // it is ours byte for byte.
        if (sh("openssl version") == 0) {
            EXPECT_EQ(sh("openssl pkey -in " + dir + "/priv.pem -passin pass:pass -check -noout"),
                      0);
            EXPECT_EQ(sh("openssl pkey -in " + dir + "/priv.pem -passin pass:pass -pubout -out " +
                         dir + "/derived.pem"),
                      0);
            EXPECT_EQ(fileBytes(dir + "/derived.pem"), pub);
        }

        // This library: the same identifier, and the private key works with the public one.
        EXPECT_EQ(idOfFirstKey(dir + "/pub.pem"), contextKeyId(rsa));
        FileKeyset file(dir + "/priv.pem");
        int loaded = 0;
        EXPECT_EQ(cryptGetKeyEx(file.handle, &loaded, "x", "wrong"), STATUS_WRONG_KEY);
        ASSERT_EQ(cryptGetKeyEx(file.handle, &loaded, "x", "pass"), STATUS_OK);
        EXPECT_EQ(contextKeyId(loaded), contextKeyId(rsa));
        EXPECT_TRUE(rsaRoundTrip(rsa, loaded));
        cryptDestroyContext(loaded);
        cryptDestroyContext(rsa);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(KeyGeneration, KeysAndTheirFilesWorkEverywhere) {
    checkGeneratedKeys({1024, 2048});
}

// The largest size once (some seconds of prime search); every other 8192-bit path runs on the
// key below, made by openssl.
TEST(LargeKeys, GeneratedAtTheLargestSize) {
    checkGeneratedKeys({8192});
}

// ---------------------------------------------------------------------------------------------
// 8192-bit keys: one key made once by openssl (tests/data/largekeys), in every form

const Material& largeMaterial() {
    static Material m = makeMaterial({
        "cp " TESSERA_TEST_DATA "/largekeys/rsa8192.pem {}pkcs8.pem",
        "openssl pkey -in {}pkcs8.pem -outform DER -out {}pkcs8.der",
        "openssl rsa -in {}pkcs8.pem -traditional -out {}pkcs1.pem",
        "openssl pkcs8 -topk8 -in {}pkcs8.pem -v2 aes-256-cbc -passout pass:secret -out {}enc.pem",
        "openssl rsa -in {}pkcs8.pem -traditional -aes128 -passout pass:secret -out "
        "{}enc-traditional.pem",
        "openssl pkey -in {}pkcs8.pem -pubout -out {}spki.pem",
        "openssl rsa -in {}pkcs8.pem -RSAPublicKey_out -outform DER -out {}rsapub.der",
        "openssl req -x509 -new -key {}pkcs8.pem -subj '/CN=Large Key' -days 30 -out {}cert.pem",
    });
    return m;
}

class LargeKeyFiles : public testing::Test {
  protected:
    void SetUp() override {
        if (!largeMaterial().ok) GTEST_SKIP() << "no openssl material";
    }
    static std::string at(const char* name) { return largeMaterial().dir + "/" + name; }
    // The key's identifier as libcrypto reads the key.
    static std::string expectedId() {
        std::FILE* f = std::fopen(at("pkcs8.pem").c_str(), "r");
        if (f == nullptr) return "";
        EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        std::string id = key != nullptr ? keyIdOf(key) : "";
        EVP_PKEY_free(key);
        return id;
    }
    // A key of a file: the first, public or private.
    static int keyOf(const char* file, const char* passPhrase) {
        FileKeyset k(at(file));
        int context = 0;
        EXPECT_EQ(cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, passPhrase), STATUS_OK)
            << file;
        return context;
    }
};

// Every form the readers take gives the key libcrypto sees, at its size, and each private form
// opens what the public key made.
TEST_F(LargeKeyFiles, EveryFormLoads) {
    const std::string id = expectedId();
    ASSERT_FALSE(id.empty());
    for (const char* name :
         {"cert.pem", "spki.pem", "rsapub.der", "pkcs8.pem", "pkcs8.der", "pkcs1.pem"}) {
        FileKeyset k(at(name));
        int context = 0;
        ASSERT_EQ(cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, ARG_NONE_STRING), STATUS_OK)
            << name;
        EXPECT_EQ(contextKeyId(context), id) << name;
        KeysetEntry entry;
        ASSERT_EQ(cryptQueryKeysetEntry(k.handle, &entry), STATUS_OK);
        EXPECT_EQ(entry.keySizeBits, 8192) << name;
        int bits = 0;
        EXPECT_EQ(cryptQueryKeyDetails(context, &bits, nullptr, 0), STATUS_OK);
        EXPECT_EQ(bits, 8192) << name;
        cryptDestroyContext(context);
    }
    const int pub = keyOf("spki.pem", ARG_NONE_STRING);
    struct Case {
        const char* file;
        const char* passPhrase;
    } cases[] = {{"pkcs8.pem", nullptr},
                 {"pkcs8.der", nullptr},
                 {"pkcs1.pem", nullptr},
                 {"enc.pem", "secret"},
                 {"enc-traditional.pem", "secret"}};
    for (const Case& c : cases) {
        const int context = keyOf(c.file, c.passPhrase);
        EXPECT_EQ(contextKeyId(context), id) << c.file;
        EXPECT_TRUE(rsaRoundTrip(pub, context)) << c.file;
        cryptDestroyContext(context);
    }
    cryptDestroyContext(pub);
}

// The raw operations against libcrypto's: the public one gives libcrypto's result, and the
// private one (blinded, CRT) what libcrypto's public key takes back to the input.
TEST_F(LargeKeyFiles, OperationsAgreeWithLibcrypto) {
    std::FILE* f = std::fopen(at("pkcs8.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(key, nullptr);
    auto libcryptoPublic = [&](const std::string& in) {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        std::string out(1024, '\0');
        std::size_t n = out.size();
        const bool ok =
            EVP_PKEY_encrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1 &&
            EVP_PKEY_encrypt(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                             reinterpret_cast<const unsigned char*>(in.data()), in.size()) == 1;
        EVP_PKEY_CTX_free(c);
        return ok && n == 1024 ? out : std::string();
    };
    const int pub = keyOf("spki.pem", ARG_NONE_STRING);
    const int priv = keyOf("pkcs8.pem", nullptr);
    for (int round = 0; round < 3; ++round) { // the blinding pair changes between operations
        std::string block(1024, '\0');
        for (std::size_t i = 1; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 31 + static_cast<std::size_t>(round));
        std::string ours = block;
        ASSERT_EQ(cryptEncrypt(pub, ours.data(), -1), STATUS_OK);
        EXPECT_EQ(ours, libcryptoPublic(block));
        std::string opened = block;
        ASSERT_EQ(cryptDecrypt(priv, opened.data(), -1), STATUS_OK);
        EXPECT_EQ(libcryptoPublic(opened), block);
    }
    cryptDestroyContext(priv);
    cryptDestroyContext(pub);
    EVP_PKEY_free(key);
}

// One bit more than the largest size is a key the library does not take, reported as such
// rather than read cut short.
TEST_F(LargeKeyFiles, LargerKeysAreUnsupported) {
    std::string n(1025, '\x5A');
    n[0] = 1; // 8193 bits
    std::string key =
        std::string("\x02\x82\x04\x01", 4) + n + std::string("\x02\x03\x01\x00\x01", 5);
    key = std::string("\x30\x82", 2) + static_cast<char>(key.size() >> 8) +
          static_cast<char>(key.size() & 0xFF) + key;
    spill(at("rsapub-8193.der"), key);
    FileKeyset k(at("rsapub-8193.der"));
    int context = 0;
    EXPECT_EQ(cryptGetKeyEx(k.handle, &context, KEYSET_GET_FIRST, ARG_NONE_STRING),
              STATUS_UNSUPPORTED_KEY);
    EXPECT_EQ(context, 0);
}

// Session keys wrapped for an 8192-bit recipient, signatures by an 8192-bit key, and a
// certificate object of its public key.
TEST_F(LargeKeyFiles, KeyExchangeSignaturesAndCertificates) {
    const int pub = keyOf("spki.pem", ARG_NONE_STRING);
    const int priv = keyOf("pkcs8.pem", nullptr);
    int session = 0;
    ASSERT_EQ(cryptCreateContextEx(&session, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(session, 32), STATUS_OK);
    int length = 0;
    ASSERT_EQ(cryptExportKey(nullptr, &length, pub, session), STATUS_OK);
    std::string object(static_cast<std::size_t>(length), '\0');
    ASSERT_EQ(cryptExportKey(object.data(), &length, pub, session), STATUS_OK);
    EXPECT_GT(length, 1024);
    int imported = 0;
    ASSERT_EQ(cryptImportKeyBounded(object.data(), length, priv, &imported), STATUS_OK);
    std::string a(32, 'x'), b(32, 'x');
    const std::string iv(16, 'i');
    ASSERT_EQ(cryptLoadIV(session, iv.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptLoadIV(imported, iv.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(session, a.data(), 32), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(imported, b.data(), 32), STATUS_OK);
    EXPECT_EQ(a, b);
    cryptDestroyContext(imported);
    cryptDestroyContext(session);

    int hash = 0;
    ASSERT_EQ(cryptCreateContextEx(&hash, ALGO_SHA512, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(hash, a.data(), 32), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(hash, a.data(), 0), STATUS_OK);
    ASSERT_EQ(cryptCreateSignature(nullptr, &length, priv, hash), STATUS_OK);
    std::string signature(static_cast<std::size_t>(length), '\0');
    ASSERT_EQ(cryptCreateSignature(signature.data(), &length, priv, hash), STATUS_OK);
    EXPECT_EQ(cryptCheckSignatureBounded(signature.data(), length, pub, hash), STATUS_OK);
    signature[static_cast<std::size_t>(length) - 1] ^= 1;
    EXPECT_EQ(cryptCheckSignatureBounded(signature.data(), length, pub, hash),
              STATUS_BAD_SIGNATURE);
    cryptDestroyContext(hash);

    int certificate = 0, again = 0;
    ASSERT_EQ(cryptCreateCert(&certificate, pub), STATUS_OK);
    std::string container(6 + 65535, '\0');
    ASSERT_EQ(cryptExportCert(container.data(), &length, certificate), STATUS_OK);
    ASSERT_EQ(cryptImportCertBounded(container.data(), length, &again), STATUS_OK);
    cryptDestroyCert(again);
    cryptDestroyCert(certificate);
    cryptDestroyContext(priv);
    cryptDestroyContext(pub);
}

} // namespace
