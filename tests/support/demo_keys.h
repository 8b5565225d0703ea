// tests/support/demo_keys.h: the key finder of the in-process file-format readers (tests, the
// fuzz target, the benchmark): the demo RSA key as the one private key, no pass phrase (scrypt
// would make every run slow), warnings dropped, files of the first format read.
#pragma once

#include "envelope/fileformat.h"
#include "tools/demo_key.h"

#include <string>

namespace testsupport {

class DemoKeys : public fileformat::KeyFinder {
  public:
    bool passPhrase(std::string*) override { return false; }
    int privateKey(const unsigned char*, int, int* context) override {
        return demo::loadKey(false, context);
    }
    bool havePrivateKeys() const override { return true; }
    void warn(const std::string&) override {}
    bool allowUnauthenticated() const override { return true; } // the first format's reader too
};

} // namespace testsupport
