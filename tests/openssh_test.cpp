// tests/openssh_test.cpp: OpenSSH keys: the files ssh-keygen made (copied, and made in the test),
// private keys against their authorized_keys lines, pass phrases, the bcrypt-pbkdf rounds cap,
// aes256-ctr and aes256-gcm@openssh.com, and damaged files.
#include "core/bytes.h"
#include "core/memory.h"
#include "pkc_support.h"
#include "support/keyset_support.h"

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace pkctest;

std::string sshFile(const std::string& name) {
    return std::string(TESSERA_TEST_DATA "/openssh/") + name;
}

Bytes readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeAll(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The key of a file; the status of the request, the context in *context.
int keyOf(const std::string& path, const char* passPhrase, int* context) {
    Keyring k(path, KEYSET_CERTIFICATE);
    return k.get(KEYSET_GET_FIRST, passPhrase, context);
}

// A private key from its file and the public key from its .pub line: the same key, and the
// private one works (Ed25519: its signatures verify in libsodium under the line's key; ECDSA:
// under the line's key here; RSA: a block through both halves).
void checkPair(const std::string& path, const char* passPhrase, int algorithm,
               const char* comment) {
    int priv = 0, pub = 0;
    ASSERT_EQ(keyOf(path, passPhrase, &priv), STATUS_OK) << path;
    ASSERT_EQ(keyOf(path + ".pub", ARG_NONE_STRING, &pub), STATUS_OK) << path;
    QueryInfo q;
    ASSERT_EQ(cryptQueryContext(priv, &q), STATUS_OK);
    EXPECT_EQ(q.algorithm, algorithm) << path;
    EXPECT_EQ(record(priv)->isPublicKey, 0) << path;
    EXPECT_EQ(contextKeyId(priv), contextKeyId(pub)) << path;
    EXPECT_EQ(contextLabel(pub), comment) << path;
    if (algorithm == ALGO_ECDSA) {
        // ECDSA: a raw signature of the private key verifies under the line's key.
        std::uint8_t signature[128];
        int length = sizeof signature;
        ASSERT_EQ(cryptCreateSignatureRaw(signature, &length, priv, nullptr, "interop", 7),
                  STATUS_OK);
        EXPECT_EQ(cryptCheckSignatureRaw(signature, length, pub, nullptr, "interop", 7), STATUS_OK);
    } else if (algorithm == ALGO_ED25519) {
        std::uint8_t publicKey[32], signature[64];
        const std::uint8_t message[] = "interop";
        ASSERT_EQ(curvePublicKey(record(pub), publicKey), STATUS_OK);
        ASSERT_EQ(ed25519Sign(record(priv), message, sizeof message, signature), STATUS_OK);
        EXPECT_EQ(crypto_sign_verify_detached(signature, message, sizeof message, publicKey), 0);
    } else {
        EXPECT_TRUE(rsaRoundTrip(pub, priv)) << path;
    }
    // The clear public part of the private file, without a pass phrase.
    int fromPrivate = 0;
    ASSERT_EQ(keyOf(path, ARG_NONE_STRING, &fromPrivate), STATUS_OK) << path;
    EXPECT_EQ(contextKeyId(fromPrivate), contextKeyId(pub)) << path;
    for (int c : {priv, pub, fromPrivate}) EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
}

TEST(OpenSshKeys, FilesMadeBySshKeygen) {
    ASSERT_GE(sodium_init(), 0);
    checkPair(sshFile("ed25519-nopsw.key"), nullptr, ALGO_ED25519, "ed25519-nopsw.key");
    checkPair(sshFile("ed25519-psw.key"), "password", ALGO_ED25519, "ed25519-psw.key");
    checkPair(sshFile("rsa-nopsw.key"), nullptr, ALGO_RSA, "rsa-nopsw.key");
    checkPair(sshFile("rsa-psw.key"), "password", ALGO_RSA, "rsa-psw.key");
    int context = 0;
    EXPECT_EQ(keyOf(sshFile("ed25519-psw.key"), "passwore", &context), STATUS_WRONG_KEY);
    EXPECT_EQ(keyOf(sshFile("ed25519-psw.key"), nullptr, &context), STATUS_WRONG_KEY);
    // ECDSA keys on both curves (nistp256 in clear, nistp384 encrypted); DSA keys are listed as
    // an unused kind.
    checkPair(sshFile("ecdsa-nopsw.key"), nullptr, ALGO_ECDSA, "ecdsa-nopsw.key");
    checkPair(sshFile("ecdsa-psw.key"), "password", ALGO_ECDSA, "ecdsa-psw.key");
    EXPECT_EQ(keyOf(sshFile("dsa-nopsw.key"), nullptr, &context), STATUS_UNSUPPORTED_KEY);
}

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char name[] = "/tmp/tessera_sshXXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

bool haveSshKeygen() {
    return std::system("command -v ssh-keygen >/dev/null 2>&1") == 0;
}

// Keys made now by ssh-keygen (bounded by a timeout), plain and encrypted, several rounds.
TEST(OpenSshKeys, KeysMadeNowBySshKeygen) {
    if (!haveSshKeygen()) GTEST_SKIP() << "no ssh-keygen";
    ASSERT_GE(sodium_init(), 0);
    ScratchDir dir;
    struct Case {
        const char* type;
        const char* passPhrase;
        int rounds;
        int algorithm;
    };
    const Case cases[] = {{"ed25519", "", 16, ALGO_ED25519},
                          {"ed25519", "secret words", 1, ALGO_ED25519},
                          {"ed25519", "x", 64, ALGO_ED25519},
                          {"rsa", "", 16, ALGO_RSA},
                          {"rsa", "secret words", 3, ALGO_RSA}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = (dir.path / ("key" + std::to_string(n++))).string();
        const std::string command = std::string("timeout 60 ssh-keygen -q -t ") + c.type +
                                    (c.algorithm == ALGO_RSA ? " -b 2048" : "") + " -a " +
                                    std::to_string(c.rounds) + " -N '" + c.passPhrase +
                                    "' -C comment" + std::to_string(n) + " -f " + path +
                                    " </dev/null >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        checkPair(path, c.passPhrase[0] != '\0' ? c.passPhrase : nullptr, c.algorithm,
                  ("comment" + std::to_string(n)).c_str());
    }
}

// The bytes of an encrypted key's "openssh-key-v1" form, from its PEM text.
Bytes binaryOf(const std::string& path) {
    const Bytes text = readAll(path);
    std::uint8_t* decoded = nullptr;
    std::size_t capacity = 0;
    const int n = decodePemText(text.data(), text.size(), &decoded, &capacity);
    EXPECT_GT(n, 4);
    Bytes element(decoded, decoded + n);
    void* p = decoded;
    clearFree(&p, capacity);
    // KEYFILE_OPENSSH_TAG, a DER length, the binary form
    const std::size_t header = (element[1] & 0x80) != 0 ? 2 + (element[1] & 0x7F) : 2;
    return Bytes(element.begin() + static_cast<long>(header), element.end());
}

int readBinary(const Bytes& data, const char* passPhrase, bool publicOnly) {
    SshKey key{};
    return readOpensshPrivateKey(data.data(), data.size(), passPhrase,
                                 passPhrase ? static_cast<int>(std::strlen(passPhrase)) : 0,
                                 publicOnly, &key);
}

// The rounds field sits after the magic, the cipher and kdf names, the options' length and the
// 16-byte salt's length and bytes.
TEST(OpenSshKeys, RoundsAboveTheCapAreRefusedBeforeAnyWork) {
    Bytes data = binaryOf(sshFile("ed25519-psw.key"));
    ASSERT_EQ(readBinary(data, "password", false), STATUS_OK);
    const std::size_t rounds = 15 + (4 + 10) + (4 + 6) + 4 + (4 + 16);
    ASSERT_EQ(load32be(data.data() + rounds), 16u);
    store32be(data.data() + rounds, MAX_BCRYPT_ROUNDS + 1);
    EXPECT_EQ(readBinary(data, "password", false), STATUS_BAD_DATA);
    store32be(data.data() + rounds, 0);
    EXPECT_EQ(readBinary(data, "password", false), STATUS_BAD_DATA);
    EXPECT_EQ(readBinary(data, "password", true), STATUS_OK); // the public part needs no rounds
}

// Every prefix of the files, and single-byte changes, are refused without harm.
TEST(OpenSshKeys, DamagedFilesAreRefused) {
    for (const char* name :
         {"ed25519-nopsw.key", "rsa-nopsw.key", "ed25519-psw.key", "ed25519-gcm.key"}) {
        const Bytes data = binaryOf(sshFile(name));
        const char* pass = std::strstr(name, "-psw") != nullptr   ? "password"
                           : std::strstr(name, "-gcm") != nullptr ? "gcm words"
                                                                  : nullptr;
        for (std::size_t n = 0; n < data.size(); n += (n < 200 ? 1 : 97))
            EXPECT_NE(
                readBinary(Bytes(data.begin(), data.begin() + static_cast<long>(n)), pass, false),
                STATUS_OK)
                << name << " cut to " << n;
        // A changed byte of the private section (clear: the check words or the padding).
        Bytes changed = data;
        changed[data.size() - 1] ^= 0x01;
        EXPECT_NE(readBinary(changed, pass, false), STATUS_OK) << name;
    }
    // Two keys in one file, and a key whose clear public part is another's.
    Bytes twoKeys = binaryOf(sshFile("ed25519-nopsw.key"));
    const std::size_t count = 15 + (4 + 4) + (4 + 4) + 4;
    ASSERT_EQ(load32be(twoKeys.data() + count), 1u);
    store32be(twoKeys.data() + count, 2);
    EXPECT_EQ(readBinary(twoKeys, nullptr, false), STATUS_BAD_DATA);
    Bytes otherPublic = binaryOf(sshFile("ed25519-nopsw.key"));
    otherPublic[count + 4 + 4 + 4 + 11 + 4 + 3] ^= 0x01; // a byte of the clear public key
    EXPECT_EQ(readBinary(otherPublic, nullptr, false), STATUS_BAD_DATA);
}

TEST(OpenSshKeys, AuthorizedKeysLines) {
    const Bytes ed = readAll(sshFile("ed25519-nopsw.key.pub"));
    const Bytes rsa = readAll(sshFile("rsa-nopsw.key.pub"));
    const std::string head = "# a comment\n\n";
    // Built from the first part (GCC 12's overflow warning misreads an insert into an empty
    // vector under the thread sanitizer).
    Bytes file(head.begin(), head.end());
    file.insert(file.end(), rsa.begin(), rsa.end());
    file.insert(file.end(), ed.begin(), ed.end());
    ScratchDir dir;
    const std::string path = (dir.path / "authorized_keys").string();
    writeAll(path, file);
    Keyring k(path, KEYSET_CERTIFICATE);
    int first = 0, second = 0, byName = 0;
    ASSERT_EQ(k.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &first), STATUS_OK);
    ASSERT_EQ(k.get(KEYSET_GET_NEXT, ARG_NONE_STRING, &second), STATUS_OK);
    EXPECT_EQ(contextLabel(first), "rsa-nopsw.key");
    EXPECT_EQ(contextLabel(second), "ed25519-nopsw.key");
    Keyring again(path, KEYSET_CERTIFICATE);
    ASSERT_EQ(again.get("ED25519-NOPSW", ARG_NONE_STRING, &byName), STATUS_OK);
    EXPECT_EQ(contextKeyId(byName), contextKeyId(second));
    for (int c : {first, second, byName}) EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
    // A blob that does not decode, and one of a truncated key.
    const std::string bad = "ssh-ed25519 AAAA*AAA x\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIN1m y\n";
    writeAll(path, Bytes(bad.begin(), bad.end()));
    Keyring broken(path, KEYSET_CERTIFICATE);
    int none = 0;
    EXPECT_LT(broken.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &none), 0);
    EXPECT_EQ(none, 0);
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

// Our OpenSSH files: ssh-keygen derives the same public line from our private key (under its
// pass phrase, or in clear), and the reader takes both back.
TEST(OpenSshKeys, ExportsReadBySshKeygen) {
    if (!haveSshKeygen()) GTEST_SKIP() << "no ssh-keygen";
    ScratchDir dir;
    for (int algorithm : {ALGO_ED25519, ALGO_RSA}) {
        const int context = createPkc(algorithm);
        ASSERT_EQ(cryptGenerateContextEx(context, algorithm == ALGO_RSA ? 2048 : ARG_DEFAULT),
                  STATUS_OK);
        int length = 0;
        ASSERT_EQ(cryptExportSshPublicKey(nullptr, &length, context, "made here"), STATUS_OK);
        std::string line(static_cast<std::size_t>(length), '\0');
        ASSERT_EQ(cryptExportSshPublicKey(line.data(), &length, context, "made here"), STATUS_OK);
        for (const char* pass : {"", "pass words"}) {
            const int passLength = static_cast<int>(std::strlen(pass));
            ASSERT_EQ(cryptExportSshPrivateKey(nullptr, &length, context, pass, passLength, "c"),
                      STATUS_OK);
            std::string pem(static_cast<std::size_t>(length), '\0');
            ASSERT_EQ(cryptExportSshPrivateKey(pem.data(), &length, context, pass, passLength, "c"),
                      STATUS_OK);
            pem.resize(static_cast<std::size_t>(length));
            const std::string path =
                (dir.path / ("key" + std::to_string(algorithm) + std::to_string(passLength)))
                    .string();
            writeAll(path, Bytes(pem.begin(), pem.end()));
            std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);
            const std::string derived =
                run("timeout 60 ssh-keygen -y -P '" + std::string(pass) + "' -f " + path);
            EXPECT_EQ(derived.substr(0, derived.find(' ', derived.find(' ') + 1)),
                      line.substr(0, line.find(" made here")))
                << path;
            writeAll(path + ".pub", Bytes(line.begin(), line.end()));
            checkPair(path, passLength > 0 ? pass : nullptr, algorithm, "made here");
        }
        int size = 0;
        EXPECT_EQ(cryptExportSshPublicKey(nullptr, &size, context, "two\nlines"), STATUS_BAD_ARG4);
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    }
    const int x = createPkc(ALGO_X25519);
    ASSERT_EQ(cryptGenerateContextEx(x, ARG_DEFAULT), STATUS_OK);
    int size = 0;
    EXPECT_EQ(cryptExportSshPublicKey(nullptr, &size, x, ""), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptDestroyContext(x), STATUS_OK);
}

// aes256-gcm@openssh.com: ssh-keygen's files (copied and made now) read here, ours read by
// ssh-keygen; the tag decides, so a changed tag, ciphertext byte or pass phrase is refused.
TEST(OpenSshKeys, GcmKeysBothWays) {
    ASSERT_GE(sodium_init(), 0);
    checkPair(sshFile("ed25519-gcm.key"), "gcm words", ALGO_ED25519, "gcm-ed25519");
    checkPair(sshFile("ecdsa-gcm.key"), "gcm words", ALGO_ECDSA, "gcm-ecdsa");
    const Bytes data = binaryOf(sshFile("ed25519-gcm.key"));
    ASSERT_EQ(readBinary(data, "gcm words", false), STATUS_OK);
    EXPECT_EQ(readBinary(data, "gcm word", false), STATUS_WRONG_KEY);
    EXPECT_EQ(readBinary(data, nullptr, false), STATUS_WRONG_KEY);
    EXPECT_EQ(readBinary(data, nullptr, true), STATUS_OK);
    // The last 16 bytes are the tag; the byte before them ends the sealed section.
    for (std::size_t at : {data.size() - 1, data.size() - 16, data.size() - 17}) {
        Bytes changed = data;
        changed[at] ^= 0x80;
        EXPECT_EQ(readBinary(changed, "gcm words", false), STATUS_WRONG_KEY) << at;
    }
    // Without its tag, or with a byte more: the layout is wrong before any work.
    EXPECT_EQ(readBinary(Bytes(data.begin(), data.end() - 16), "gcm words", false),
              STATUS_BAD_DATA);
    Bytes longer = data;
    longer.push_back(0);
    EXPECT_EQ(readBinary(longer, "gcm words", false), STATUS_BAD_DATA);

    if (!haveSshKeygen()) GTEST_SKIP() << "no ssh-keygen";
    ScratchDir dir;
    int n = 0;
    for (const char* type : {"ed25519", "ecdsa -b 256", "rsa -b 2048"}) {
        const std::string path = (dir.path / ("gcm" + std::to_string(n++))).string();
        const std::string command = std::string("timeout 60 ssh-keygen -q -t ") + type +
                                    " -a 2 -Z aes256-gcm@openssh.com -N 'gcm pass' -C made" +
                                    std::to_string(n) + " -f " + path +
                                    " </dev/null >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const int algorithm =
            type[0] == 'e' ? (type[1] == 'd' ? ALGO_ED25519 : ALGO_ECDSA) : ALGO_RSA;
        checkPair(path, "gcm pass", algorithm, ("made" + std::to_string(n)).c_str());
    }
    for (int algorithm : {ALGO_ED25519, ALGO_RSA}) {
        const int context = createPkc(algorithm);
        ASSERT_EQ(cryptGenerateContextEx(context, algorithm == ALGO_RSA ? 2048 : ARG_DEFAULT),
                  STATUS_OK);
        int length = 0;
        ASSERT_EQ(cryptExportSshPublicKey(nullptr, &length, context, "ours"), STATUS_OK);
        std::string line(static_cast<std::size_t>(length), '\0');
        ASSERT_EQ(cryptExportSshPublicKey(line.data(), &length, context, "ours"), STATUS_OK);
        const char* cipher = "aes256-gcm@openssh.com";
        ASSERT_EQ(cryptExportSshPrivateKeyEx(nullptr, &length, context, "pw", 2, "c", cipher),
                  STATUS_OK);
        std::string pem(static_cast<std::size_t>(length), '\0');
        ASSERT_EQ(cryptExportSshPrivateKeyEx(pem.data(), &length, context, "pw", 2, "c", cipher),
                  STATUS_OK);
        pem.resize(static_cast<std::size_t>(length));
        const std::string path = (dir.path / ("ours" + std::to_string(algorithm))).string();
        writeAll(path, Bytes(pem.begin(), pem.end()));
        std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
        const Bytes binary = binaryOf(path);
        const std::string named(binary.begin() + 19, binary.begin() + 19 + 22);
        EXPECT_EQ(named, cipher);
        const std::string derived = run("timeout 60 ssh-keygen -y -P pw -f " + path);
        EXPECT_EQ(derived.substr(0, derived.find(' ', derived.find(' ') + 1)),
                  line.substr(0, line.find(" ours")));
        writeAll(path + ".pub", Bytes(line.begin(), line.end()));
        checkPair(path, "pw", algorithm, "ours");
        // ssh-keygen refuses our file with a changed tag as we do.
        Bytes changed = binary;
        changed.back() ^= 0x01;
        EXPECT_EQ(readBinary(changed, "pw", false), STATUS_WRONG_KEY);
        pem[pem.size() - 40] = pem[pem.size() - 40] == 'A' ? 'B' : 'A'; // within the tag's base64
        writeAll(path, Bytes(pem.begin(), pem.end()));
        EXPECT_NE(
            std::system(("timeout 60 ssh-keygen -y -P pw -f " + path + " >/dev/null 2>&1").c_str()),
            0);
        EXPECT_EQ(cryptExportSshPrivateKeyEx(nullptr, &length, context, "pw", 2, "c", "aes128-cbc"),
                  STATUS_BAD_ARG7);
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    }
}

} // namespace
