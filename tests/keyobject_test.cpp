// tests/keyobject_test.cpp: keys named by the key identifier of a signature or key exchange object.
#include "keysets/keysets.h"
#include "support/keyset_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Returns a finished hash context that the caller must destroy. The text is copied because
// cryptEncrypt wants a writable buffer, and the call with length 0 completes the digest. The
// checks are EXPECT, as ASSERT can't be used in a function that returns a value.
int sha1Of(const std::string& text) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    std::string copy = text;
    EXPECT_EQ(cryptEncrypt(h, copy.data(), static_cast<int>(copy.size())), STATUS_OK);
    EXPECT_EQ(cryptEncrypt(h, copy.data(), 0), STATUS_OK);
    return h;
}

// Two calls: with a null buffer the first only reports the size, which is then allocated for the
// second to fill. The caller keeps ownership of both contexts.
Bytes signatureBy(int signer, int hash) {
    int size = 0;
    EXPECT_EQ(cryptCreateSignature(nullptr, &size, signer, hash), STATUS_OK);
    Bytes sig(static_cast<std::size_t>(size));
    EXPECT_EQ(cryptCreateSignature(sig.data(), &size, signer, hash), STATUS_OK);
    return sig;
}

// Bob's private key from the made secret keyring.
int bobPrivate() {
    // The keyring is local, while the context taken from it is used after this function returns
    // and has to be destroyed by the caller.
    Keyring ring(keysetData("secring.pgp"));
    int context = 0;
    EXPECT_EQ(ring.get("Bob", "bob's pass", &context), STATUS_OK);
    return context;
}

TEST(KeyFromObject, SignatureNamesTheSignersPublicKey) {
    const int priv = bobPrivate();
    const int hash = sha1Of("a message signed by Bob");
    const Bytes sig = signatureBy(priv, hash);
    // Reading a public key needs no pass phrase, so none, a null pointer and a meaningless one
    // must all give the same result. The cast gives the list elements one common type.
    for (const char* passPhrase : {ARG_NONE_STRING, static_cast<const char*>(nullptr), "x"}) {
        Keyring ring(keysetData("pubring.pgp"));
        int pub = 0;
        ASSERT_EQ(cryptGetKeyFromObjectEx(ring.handle, &pub, sig.data(), passPhrase), STATUS_OK);
        EXPECT_EQ(contextKeyId(pub), expected("bob.keyid"));
        EXPECT_EQ(contextLabel(pub), expected("bob.uid1"));
        // Matching identifier and label show that the right entry was found; this shows that the
        // key loaded from it really verifies the signature.
        EXPECT_EQ(cryptCheckSignature(sig.data(), pub, hash), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(pub), STATUS_OK);
    }
    Keyring other(keysetData("cert-rsa.der"), KEYSET_CERTIFICATE); // holds another key
    // Starts at a value other than 0, so the check below proves that a failed search clears the
    // output.
    int none = 7;
    EXPECT_EQ(cryptGetKeyFromObjectEx(other.handle, &none, sig.data(), ARG_NONE_STRING),
              STATUS_NOT_FOUND);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(priv), STATUS_OK);
}

TEST(KeyFromObject, KeyExchangeObjectNamesThePrivateKey) {
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    ASSERT_EQ(randomFlush(), STATUS_OK);
    Keyring pubring(keysetData("pubring.pgp"));
    int pub = 0, session = 0;
    ASSERT_EQ(pubring.get("Bob", ARG_NONE_STRING, &pub), STATUS_OK);
    ASSERT_EQ(cryptCreateContextEx(&session, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER), STATUS_OK);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(cryptLoadContext(session, key, 16), STATUS_OK);
    int size = 0;
    ASSERT_EQ(cryptExportKey(nullptr, &size, pub, session), STATUS_OK);
    Bytes object(static_cast<std::size_t>(size));
    ASSERT_EQ(cryptExportKey(object.data(), &size, pub, session), STATUS_OK);

    Keyring secring(keysetData("secring.pgp"));
    int priv = 0, imported = 0;
    // The same object is tried with three pass phrases. None at all is reported as a bad third
    // argument, a wrong one as a wrong key, and the right one yields the private key. The first
    // two are EXPECT, so the last is tried even if they fail.
    EXPECT_EQ(cryptGetKeyFromObjectEx(secring.handle, &priv, object.data(), ARG_NONE_STRING),
              STATUS_BAD_ARG3);
    EXPECT_EQ(cryptGetKeyFromObjectEx(secring.handle, &priv, object.data(), "not it"),
              STATUS_WRONG_KEY);
    ASSERT_EQ(cryptGetKeyFromObjectEx(secring.handle, &priv, object.data(), "bob's pass"),
              STATUS_OK);
    EXPECT_EQ(contextLabel(priv), expected("bob.uid1"));
    // Unwraps the session key with the private key just found, which shows that it belongs to the
    // public key used for the export. The queries after it compare the algorithm only, not the key
    // bytes.
    ASSERT_EQ(cryptImportKey(object.data(), priv, &imported), STATUS_OK);
    QueryInfo a, b;
    ASSERT_EQ(cryptQueryContext(session, &a), STATUS_OK);
    ASSERT_EQ(cryptQueryContext(imported, &b), STATUS_OK);
    EXPECT_EQ(a.algorithm, b.algorithm);
    for (int h : {imported, priv, session, pub}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

TEST(KeyFromObject, OtherObjectsAndArguments) {
    Keyring ring(keysetData("pubring.pgp"));
    int context = 7;
    int size = 0;
    // A well-formed object of a kind that names no key, in contrast to garbage, which is no object
    // at all. Both end in the same status.
    ASSERT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_DATA, 0, ARG_NONE), STATUS_OK);
    Bytes data(static_cast<std::size_t>(size));
    ASSERT_EQ(cryptExportObjectEx(data.data(), &size, OBJECT_DATA, 0, ARG_NONE), STATUS_OK);
    const Bytes garbage(64, 0x5A);
    EXPECT_EQ(cryptGetKeyFromObjectEx(0, &context, data.data(), nullptr), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptGetKeyFromObjectEx(ring.handle, nullptr, data.data(), nullptr), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptGetKeyFromObjectEx(ring.handle, &context, nullptr, nullptr), STATUS_BAD_ARG3);
    // Calls refused for a zero handle or a null pointer leave the output alone, so the 7 survives.
    // Once the object itself is examined and rejected, the output is set to 0, as the next check
    // shows.
    EXPECT_EQ(context, 7);
    EXPECT_EQ(cryptGetKeyFromObjectEx(ring.handle, &context, data.data(), nullptr),
              STATUS_BAD_ARG3);
    EXPECT_EQ(context, 0);
    EXPECT_EQ(cryptGetKeyFromObjectEx(ring.handle, &context, garbage.data(), nullptr),
              STATUS_BAD_ARG3);
}

TEST(KeyFromObject, BoundedFormReadsOnlyWhatItIsGiven) {
    const int priv = bobPrivate();
    const int hash = sha1Of("bounded");
    const Bytes sig = signatureBy(priv, hash);
    Keyring ring(keysetData("pubring.pgp"));
    int pub = 0;
    const int n = static_cast<int>(sig.size());
    // The length is argument 4 in this form, so a negative one is reported there. A signature cut
    // by one byte is instead a fault of the object, argument 3, and with the exact length n the
    // same bytes are accepted.
    EXPECT_EQ(cryptGetKeyFromObjectBounded(ring.handle, &pub, sig.data(), -1, nullptr),
              STATUS_BAD_ARG4);
    EXPECT_EQ(cryptGetKeyFromObjectBounded(ring.handle, &pub, sig.data(), n - 1, nullptr),
              STATUS_BAD_ARG3);
    ASSERT_EQ(cryptGetKeyFromObjectBounded(ring.handle, &pub, sig.data(), n, nullptr), STATUS_OK);
    EXPECT_EQ(contextKeyId(pub), expected("bob.keyid"));
    for (int h : {pub, hash, priv}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// A private-key file's key signs; the certificate of the same key is found by the signature.
TEST(KeyFromObject, CertificateFoundBySignature) {
    Keyring keyFile(keysetData("private-pkcs8.key"), KEYSET_CERTIFICATE);
    int priv = 0, pub = 0;
    ASSERT_EQ(keyFile.get("x", expected("privkey.pass").c_str(), &priv), STATUS_OK);
    const int hash = sha1Of("signed with the key file");
    const Bytes sig = signatureBy(priv, hash);
    Keyring cert(keysetData("cert-rsa.der"), KEYSET_CERTIFICATE);
    // Signer and certificate come from separate files of different formats, so the identifier
    // stored in the signature is the only link between them. It has to come out the same for both.
    ASSERT_EQ(cryptGetKeyFromObjectEx(cert.handle, &pub, sig.data(), ARG_NONE_STRING), STATUS_OK);
    EXPECT_EQ(contextLabel(pub), expected("cert.cn"));
    EXPECT_EQ(cryptCheckSignature(sig.data(), pub, hash), STATUS_OK);
    for (int h : {pub, hash, priv}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

} // namespace
