// tests/keyset_search_test.cpp: searches on file keysets find what the file holds whatever the
// requests made before them on the same handle; walks still go on from the previous request.
#include "support/keyset_support.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

std::string data(const char* path) {
    return std::string(TESSERA_TEST_DATA "/") + path;
}

// An authorized_keys file of two keys, made from the OpenSSH fixtures.
std::string authorizedKeys() {
    static const std::string path = [] {
        std::string out = "/tmp/tessera-search-" + std::to_string(getpid()) + ".keys";
        std::ofstream f(out, std::ios::binary);
        for (const char* name : {"openssh/rsa-nopsw.key.pub", "openssh/ed25519-nopsw.key.pub"}) {
            std::ifstream in(data(name), std::ios::binary);
            f << std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }();
    return path;
}

struct Case {
    const char* what;
    std::string path;
    int type;
    const char* first; // a name matching an entry before `later`'s
    const char* later;
};

std::vector<Case> cases() {
    return {
        {"binary keyring", keysetData("pubring.pgp"), KEYSET_KEYRING, "Alice", "Bob Builder"},
        {"armored keyring", data("keyrings/pgp263i-keys-asc/keys-subset.pgp"), KEYSET_KEYRING,
         "Branko", "Harald"},
        {"version-4 keyring", data("openpgp/rsa3072.pgp"), KEYSET_KEYRING, "RSA Tester",
         "RSA Tester"},
        {"PEM bundle", data("keyfiles/bundle.pem"), KEYSET_CERTIFICATE, "Fuzz Seed", "Curve"},
        {"DER certificate", keysetData("cert-rsa.der"), KEYSET_CERTIFICATE, nullptr, nullptr},
        {"authorized_keys", authorizedKeys(), KEYSET_CERTIFICATE, "rsa-nopsw", "ed25519-nopsw"},
    };
}

int search(const Keyring& k, const char* name, std::string* keyId = nullptr) {
    int context = 0;
    const int status = k.get(name, ARG_NONE_STRING, &context);
    if (status == STATUS_OK) {
        if (keyId != nullptr) *keyId = contextKeyId(context);
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    } else {
        EXPECT_EQ(context, 0);
    }
    return status;
}

// A miss, then hits, on one handle; an earlier entry after a later one; and after a walk has
// reached the end. Each search's key is the one a fresh handle gives.
TEST(KeysetSearch, FindsWhatIsThereWhateverTheRequestsBefore) {
    for (Case c : cases()) {
        SCOPED_TRACE(c.what);
        std::string firstName, laterName;
        if (c.first == nullptr) { // one entry: its label is its name
            Keyring fresh(c.path, c.type);
            int context = 0;
            ASSERT_EQ(fresh.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
            firstName = laterName = contextLabel(context);
            EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
        } else {
            firstName = c.first;
            laterName = c.later;
        }
        std::string firstId, laterId;
        {
            Keyring fresh(c.path, c.type);
            ASSERT_EQ(search(fresh, firstName.c_str(), &firstId), STATUS_OK);
        }
        {
            Keyring fresh(c.path, c.type);
            ASSERT_EQ(search(fresh, laterName.c_str(), &laterId), STATUS_OK);
        }
        Keyring k(c.path, c.type);
        std::string id;
        EXPECT_EQ(search(k, "no such name anywhere"), STATUS_NOT_FOUND);
        EXPECT_EQ(search(k, laterName.c_str(), &id), STATUS_OK);
        EXPECT_EQ(id, laterId);
        EXPECT_EQ(search(k, firstName.c_str(), &id), STATUS_OK);
        EXPECT_EQ(id, firstId);
        EXPECT_EQ(search(k, firstName.c_str(), &id), STATUS_OK);
        EXPECT_EQ(id, firstId);
        // A walk to its end, then a search.
        int status = search(k, KEYSET_GET_FIRST);
        for (int i = 0; i < 256 && status != STATUS_NOT_FOUND; ++i)
            status = search(k, KEYSET_GET_NEXT);
        EXPECT_EQ(status, STATUS_NOT_FOUND);
        EXPECT_EQ(search(k, laterName.c_str(), &id), STATUS_OK);
        EXPECT_EQ(id, laterId);
    }
    std::remove(authorizedKeys().c_str());
}

// A walk still goes on after the previous request, a search's hit included, and a first-key
// request starts it over.
TEST(KeysetSearch, WalksGoOnAfterThePreviousRequest) {
    Keyring k(keysetData("pubring.pgp"));
    std::string id;
    ASSERT_EQ(search(k, "Alice", &id), STATUS_OK);
    EXPECT_EQ(id, expected("alice.keyid"));
    int status = search(k, KEYSET_GET_NEXT, &id);
    while (status == STATUS_UNSUPPORTED_KEY) status = search(k, KEYSET_GET_NEXT, &id);
    ASSERT_EQ(status, STATUS_OK);
    EXPECT_NE(id, expected("alice.keyid"));
    EXPECT_EQ(search(k, "no such name anywhere"), STATUS_NOT_FOUND);
    EXPECT_EQ(search(k, KEYSET_GET_NEXT), STATUS_NOT_FOUND); // the miss read to the end
    ASSERT_EQ(search(k, KEYSET_GET_FIRST, &id), STATUS_OK);
    EXPECT_EQ(id, expected("alice.keyid"));
    // A search by key identifier after a miss, as for a key exchange object's recipient.
    EXPECT_EQ(search(k, "no such name anywhere"), STATUS_NOT_FOUND);
    int context = 0;
    ASSERT_EQ(k.getByKeyId(fromHex(expected("alice.keyid")), true, nullptr, &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("alice.keyid"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

} // namespace
