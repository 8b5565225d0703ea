// tests/support/keyset_support.h: shared helpers of the keyset tests: fixture paths, the
// expected values written with the fixtures, and looks at the contexts a keyset returns.
#pragma once

#include "keysets/keysets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

std::string keysetData(const char* name); // tests/data/keysets/<name>
std::string
realKeyring(const char* name); // the keyrings other programs wrote (tests/data/keyrings)
const std::map<std::string, std::string>& expectedValues(); // tests/data/keysets/expected.txt
std::string expected(const std::string& key);

std::string contextKeyId(int context); // hex, upper case; empty on failure
std::string contextLabel(int context); // "(null)" when there is none
// A raw RSA block through the public key and back through the private one.
bool rsaRoundTrip(int publicContext, int privateContext);
std::string fromHex(const std::string& hex);

// An open file keyset, closed at the end of the test.
struct Keyring {
    int handle = 0;
    explicit Keyring(const std::string& path, int type = KEYSET_KEYRING) {
        EXPECT_EQ(cryptExtKeysetOpen(&handle, path.c_str(), type), STATUS_OK) << path;
    }
    ~Keyring() { EXPECT_EQ(cryptKeysetClose(handle), STATUS_OK); }
    // A key by name (or sentinel); returns the status, the context in *out (0 on failure).
    int get(const char* name, const char* passPhrase, int* out) const {
        return cryptGetKeyEx(handle, out, name, passPhrase);
    }
    int getByKeyId(const std::string& keyId, bool publicOnly, const char* passPhrase,
                   int* out) const {
        KeysetRecord* record = nullptr;
        if (int status = resolveKeyset(handle, &record); status < 0) return status;
        KeyRequest request{};
        request.name = keyId.data();
        request.nameLength = static_cast<int>(keyId.size());
        request.byKeyId = 1;
        request.publicOnly = publicOnly ? 1 : 0;
        request.passPhrase = passPhrase;
        request.passPhraseLength = passPhrase ? static_cast<int>(std::strlen(passPhrase)) : 0;
        *out = 0;
        return lookupKey(record, &request, out);
    }
};
