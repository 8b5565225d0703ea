// tests/certfile_test.cpp: the certificate and private-key file reader over openssl-made files.
#include "core/memory_testing.h"
#include "keysets/keysets.h"
#include "support/keyset_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Drives the keyset reader over prepared certificate and private-key files and checks the status,
// the returned context and sometimes the stream position. A test opens a file through a Keyring,
// asks for a key by name, by position or by key ID, then compares the key ID and label with known
// values. ARG_NONE_STRING as the pass phrase asks for a public key, while a real string or a null
// pointer asks for a private one. A context obtained with STATUS_OK belongs to the test, which
// must destroy it. The last test makes allocations fail one after another in the same kind of
// request.
std::string path(const char* name) {
    return keysetData(name);
}

// Classification says nothing about whether the key can be used: private-big.key counts as a
// private-key file here, yet reading a key from it gives STATUS_BAD_DATA in a later test.
TEST(CertificateFileExamination, TellsCertificatesFromPrivateKeyFiles) {
    struct Case {
        const char* file;
        int format;
    } cases[] = {
        {"cert-rsa.der", KEYSET_FORMAT_PUBLIC},       {"cert-v1.der", KEYSET_FORMAT_PUBLIC},
        {"private-pkcs8.key", KEYSET_FORMAT_PRIVATE}, {"private-big.key", KEYSET_FORMAT_PRIVATE},
        {"pubring.pgp", KEYSET_FORMAT_UNUSABLE},      {"expected.txt", KEYSET_FORMAT_UNUSABLE},
    };
    for (const Case& c : cases) {
        std::FILE* f = std::fopen(path(c.file).c_str(), "rb");
        ASSERT_NE(f, nullptr) << c.file;
        EXPECT_EQ(examineCertificateFile(f, false), c.format) << c.file;
        // Examination must leave the stream at its start, or a caller that reads on from the same
        // stream would begin in the middle of the data.
        EXPECT_EQ(std::ftell(f), 0);
        std::fclose(f);
    }
}

// A name matches as a part of the common name, whatever its case: "test CERTIFICATE" is found
// inside "Tessera Test Certificate". The label then carries the file's own spelling, not the text
// searched for.
TEST(CertificateFile, CommonNameFindsTheKeyAndLabelsIt) {
    struct Case {
        const char* file;
        const char* name;
        const char* label;
    } cases[] = {
        {"cert-rsa.der", "test CERTIFICATE", "Tessera Test Certificate"},
        {"cert-rsa.der", KEYSET_GET_FIRST, "Tessera Test Certificate"},
        {"cert-v1.der", "version one", "Version One Certificate"}, // no version element
        {"cert-utf8.der", "utf8 name", "UTF8 Name Certificate"},   // UTF8String common name
    };
    for (const Case& c : cases) {
        // Reading moves the position in the file, so each case gets its own Keyring and starts
        // from the beginning.
        Keyring file(path(c.file), KEYSET_CERTIFICATE);
        int context = 0;
        ASSERT_EQ(file.get(c.name, ARG_NONE_STRING, &context), STATUS_OK) << c.file;
        // One expected key ID serves every case, so these files must all hold the same RSA key and
        // differ in the label alone.
        EXPECT_EQ(contextKeyId(context), expected("cert.keyid"));
        EXPECT_EQ(contextLabel(context), c.label);
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    }
}

// The status tells why a key was refused. A name that matches a certificate with an unusable key
// gives STATUS_UNSUPPORTED_KEY, and STATUS_NOT_FOUND is kept for a name that matches nothing.
TEST(CertificateFile, RefusedCertificates) {
    struct Case {
        const char* file;
        const char* name;
        int status;
    } cases[] = {
        {"cert-dsa-signed.der", KEYSET_GET_FIRST, STATUS_UNSUPPORTED_KEY}, // a DSA key
        {"cert-dsa-signed.der", "dsa SIGNED", STATUS_UNSUPPORTED_KEY},     // named, but not RSA
        {"cert-version3.der", KEYSET_GET_FIRST, STATUS_BAD_DATA},          // version 3
        {"cert-rsa.der", "someone else", STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        Keyring file(path(c.file), KEYSET_CERTIFICATE);
        // Starting from 7 shows that a failed call itself writes 0 to the handle; starting from 0
        // would prove nothing.
        int context = 7;
        EXPECT_EQ(file.get(c.name, ARG_NONE_STRING, &context), c.status) << c.file;
        EXPECT_EQ(context, 0);
    }
}

TEST(CertificateFile, ByKeyIdNeedsNoParsableName) {
    // The expected value is stored as hex text, but the key ID search compares raw bytes.
    const std::string keyId = fromHex(expected("cert.keyid"));
    struct Case {
        const char* file;
        const char* label;
    } cases[] = {
        {"cert-rsa.der", "Tessera Test Certificate"},
        {"cert-utf8.der", "UTF8 Name Certificate"},
    };
    for (const Case& c : cases) {
        Keyring file(path(c.file), KEYSET_CERTIFICATE);
        int context = 0;
        ASSERT_EQ(file.getByKeyId(keyId, true, nullptr, &context), STATUS_OK) << c.file;
        EXPECT_EQ(contextKeyId(context), expected("cert.keyid"));
        EXPECT_EQ(contextLabel(context), c.label);
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    }
    Keyring file(path("cert-rsa.der"), KEYSET_CERTIFICATE);
    int context = 0;
    std::string other = keyId;
    // Flipping the lowest bit of the last byte keeps the length and every earlier byte, so a
    // search that compared just a prefix would wrongly succeed.
    other.back() = static_cast<char>(other.back() ^ 1);
    EXPECT_EQ(file.getByKeyId(other, true, nullptr, &context), STATUS_NOT_FOUND);
    EXPECT_EQ(context, 0);
}

TEST(CertificateFile, OnlyPublicKeysInACertificate) {
    Keyring file(path("cert-rsa.der"), KEYSET_CERTIFICATE);
    int context = 0;
    // The null pass phrase makes this a request for a private key, which a certificate cannot
    // answer. The next call shows that the refusal does not spoil the keyset.
    EXPECT_EQ(file.get(KEYSET_GET_FIRST, nullptr, &context), STATUS_NOT_FOUND);
    ASSERT_EQ(file.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // The file is left after the whole certificate: the walk ends there.
    EXPECT_EQ(file.get(KEYSET_GET_NEXT, ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
    // KEYSET_GET_FIRST goes back to the start, so it works even after the walk has run off the
    // end.
    ASSERT_EQ(file.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

// Cutting a certificate or a private-key file anywhere gives a refusal, never a read past it.
TEST(CertificateFile, TruncatedFilesAreRefused) {
    for (const char* name : {"cert-rsa.der", "private-pkcs8.key"}) {
        std::FILE* in = std::fopen(path(name).c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::string bytes;
        // The character is kept in an int so that a 0xFF byte is not mistaken for EOF, which would
        // end the copy early.
        for (int c; (c = std::fgetc(in)) != EOF;) bytes += static_cast<char>(c);
        std::fclose(in);
        std::string cut = "/tmp/tessera-cert-cut-" + std::to_string(getpid());
        // Lengths run 1, 12, 23 and so on, and stay below the full size, so the complete file is
        // never among the cuts.
        for (std::size_t n = 1; n < bytes.size(); n += 11) {
            std::FILE* out = std::fopen(cut.c_str(), "wb");
            std::fwrite(bytes.data(), 1, n, out);
            std::fclose(out);
            Keyring file(cut, KEYSET_CERTIFICATE);
            int context = 0;
            int status = file.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context);
            // Either refusal is right, because it depends on where the cut falls.
            EXPECT_TRUE(status == STATUS_BAD_DATA || status == STATUS_NOT_FOUND)
                << n << " " << status;
            // This pass phrase opens the whole private-pkcs8.key, so for that file the failure
            // comes from the missing bytes and not from a wrong pass phrase.
            status = file.get(KEYSET_GET_FIRST, "key file pass", &context);
            EXPECT_NE(status, STATUS_OK) << n;
        }
        std::remove(cut.c_str());
    }
}

TEST(PrivateKeyFile, RightPassPhraseGivesTheRsaKey) {
    ASSERT_EQ(expected("privkey.p_greater_than_q"), "1"); // the kit's usual order, p > q
    for (const char* name : {"private-pkcs8.key", "private-pkcs1.key"}) {
        Keyring file(path(name), KEYSET_CERTIFICATE);
        Keyring cert(path("cert-rsa.der"), KEYSET_CERTIFICATE);
        int priv = 0, pub = 0;
        // A private-key file is not searched by name: an arbitrary name works, and the pass phrase
        // alone decides.
        ASSERT_EQ(file.get("any name", expected("privkey.pass").c_str(), &priv), STATUS_OK) << name;
        ASSERT_EQ(cert.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &pub), STATUS_OK);
        EXPECT_EQ(contextKeyId(priv), expected("cert.keyid"));
        // Equal key IDs cover the public part only. The round trip with the certificate's key also
        // proves that the private components were decrypted and loaded correctly.
        EXPECT_TRUE(rsaRoundTrip(pub, priv)) << name;
        EXPECT_EQ(cryptDestroyContext(pub), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(priv), STATUS_OK);
    }
}

TEST(PrivateKeyFile, WrongPassPhraseRewindsForTheRetry) {
    Keyring file(path("private-pkcs8.key"), KEYSET_CERTIFICATE);
    int context = 0;
    EXPECT_EQ(file.get("x", "not the pass", &context), STATUS_WRONG_KEY);
    EXPECT_EQ(file.get("x", nullptr, &context), STATUS_WRONG_KEY); // no pass phrase: MD5 of nothing
    KeysetRecord* record = nullptr;
    ASSERT_EQ(resolveKeyset(file.handle, &record), STATUS_OK);
    // After a wrong pass phrase the file must be back at 0. The next request reads on the same
    // open keyset, and would otherwise miss the key it has to try again.
    EXPECT_EQ(std::ftell(record->file), 0);
    ASSERT_EQ(file.get("x", expected("privkey.pass").c_str(), &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

TEST(PrivateKeyFile, MalformedOrUselessKeysAreBadData) {
    struct Case {
        const char* file;
        const char* passPhrase;
    } cases[] = {
        {"private-big.key", "key file pass"},  // 8193 encrypted bytes
        {"private-junk.key", "key file pass"}, // plausible, but no key inside
    };
    for (const Case& c : cases) {
        Keyring file(path(c.file), KEYSET_CERTIFICATE);
        int context = 7;
        EXPECT_EQ(file.get("x", c.passPhrase, &context), STATUS_BAD_DATA) << c.file;
        EXPECT_EQ(context, 0);
    }
    // Its public part is encrypted too: a walk reports it, a search by name passes it over.
    Keyring file(path("private-pkcs8.key"), KEYSET_CERTIFICATE);
    int context = 7;
    EXPECT_EQ(file.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_ENCRYPTED_KEY);
    EXPECT_EQ(file.get("x", ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
    EXPECT_EQ(context, 0);
}

} // namespace

namespace {

// Every allocation of a request failing in turn: each attempt either succeeds or reports
// STATUS_NO_MEMORY, and nothing is left behind (the sanitizer builds watch the releases). The
// RSA key load reports a multiprecision allocation that fails while it completes a private key
// as a refused key, which the readers report as bad data.
TEST(KeysetAllocation, EveryFailingAllocationIsReported) {
    struct Case {
        const char* file;
        int type;
        const char* name;
        const char* passPhrase;
    } cases[] = {
        {"secring.pgp", KEYSET_KEYRING, "Bob", "bob's pass"},
        {"pubring.pgp", KEYSET_KEYRING, "Alice", ARG_NONE_STRING},
        {"cert-rsa.der", KEYSET_CERTIFICATE, "Tessera", ARG_NONE_STRING},
        {"private-pkcs8.key", KEYSET_CERTIFICATE, "x", "key file pass"},
    };
    for (const Case& c : cases) {
        bool succeeded = false;
        // n selects the allocation that fails. If a request needs five, n = 1 to 5 fail and n = 6
        // succeeds, which ends the loop. The limit of 200 stops a request that never succeeds, and
        // the check after the loop reports it.
        for (long n = 1; n < 200 && !succeeded; ++n) {
            int keyset = 0, context = 0;
            // The keyset is opened before the countdown is set, so n counts allocations of the key
            // request alone. A new keyset each time also keeps a failed attempt's file position
            // out of the next one.
            ASSERT_EQ(cryptExtKeysetOpen(&keyset, keysetData(c.file).c_str(), c.type), STATUS_OK);
            setAllocationFaultCountdown(n);
            int status = cryptGetKeyEx(keyset, &context, c.name, c.passPhrase);
            // The countdown is cleared before the checks and the clean-up, so that their own
            // allocations do not fail.
            setAllocationFaultCountdown(0);
            // This compares pointers, since ARG_NONE_STRING is a marker and not text. Only
            // private-key requests may answer STATUS_BAD_DATA; for a public key it counts as a
            // failure.
            const bool refusedKey = c.passPhrase != ARG_NONE_STRING && status == STATUS_BAD_DATA;
            EXPECT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY || refusedKey)
                << c.file << " allocation " << n << ": " << status;
            if (status == STATUS_OK) {
                succeeded = true;
                EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
            } else {
                EXPECT_EQ(context, 0);
            }
            EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
        }
        EXPECT_TRUE(succeeded) << c.file;
    }
}

} // namespace
