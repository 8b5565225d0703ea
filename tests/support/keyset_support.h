// tests/support/keyset_support.h: shared helpers of the keyset tests: fixture paths, the
// expected values written with the fixtures, and looks at the contexts a keyset returns.
#pragma once

#include <map>
#include <string>

std::string keysetData(const char* name); // tests/data/keysets/<name>
std::string sharedKeyring(const char* name); // the shared real keyrings; empty when absent
const std::map<std::string, std::string>& expectedValues(); // tests/data/keysets/expected.txt
std::string expected(const std::string& key);

std::string contextKeyId(int context); // hex, upper case; empty on failure
std::string contextLabel(int context); // "(null)" when there is none
// A raw RSA block through the public key and back through the private one.
bool rsaRoundTrip(int publicContext, int privateContext);
std::string fromHex(const std::string& hex);
