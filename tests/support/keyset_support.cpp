// tests/support/keyset_support.cpp: shared helpers of the keyset tests.
#include "keyset_support.h"

#include "core/records.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

// Gives the keyset tests their fixture paths, their expected values and comparable views of a
// context. Expected values come from a text file parsed once per process. Failed lookups return an
// empty or marker string, so a comparison in the test shows what went wrong.
std::string keysetData(const char* name) {
    return std::string(TESSERA_TEST_DATA "/keysets/") + name;
}

std::string realKeyring(const char* name) {
    return std::string(TESSERA_TEST_DATA "/keyrings/") + name;
}

const std::map<std::string, std::string>& expectedValues() {
    static const std::map<std::string, std::string> values = [] {
        std::map<std::string, std::string> m;
        std::ifstream in(keysetData("expected.txt"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            // Splits at the first separator, so "a = b = c" gives key "a" and value "b = c". Lines
            // without one are ignored, and a repeated key keeps its last value.
            std::size_t eq = line.find(" = ");
            if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 3);
        }
        return m;
    }();
    return values;
}

std::string expected(const std::string& key) {
    auto it = expectedValues().find(key);
    return it == expectedValues().end() ? "<missing " + key + ">" : it->second;
}

std::string contextKeyId(int context) {
    QueryInfo info;
    if (cryptQueryContext(context, &info) != STATUS_OK) return {};
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (int i = 0; i < info.keyIdLength; ++i) {
        hex += digits[info.keyId[i] >> 4];
        hex += digits[info.keyId[i] & 15];
    }
    return hex;
}

std::string contextLabel(int context) {
    ContextRecord* ctx = nullptr;
    if (resolveContext(context, STATUS_BAD_ARG1, &ctx) != STATUS_OK) return "(no context)";
    return ctx->label == nullptr ? "(null)" : ctx->label;
}

bool rsaRoundTrip(int publicContext, int privateContext) {
    ContextRecord* ctx = nullptr;
    if (resolveContext(publicContext, STATUS_BAD_ARG1, &ctx) != STATUS_OK) return false;
    // Rounds up to whole bytes: 1023 bits give 128.
    int bytes = (ctx->keySizeBits + 7) / 8;
    if (bytes < 16 || bytes > 1024) return false;
    std::string block(static_cast<std::size_t>(bytes), '\0');
    // Starts at 1 so the leading byte stays zero, which keeps the number below the modulus as raw
    // RSA requires. The next bytes are 10, 17, 24.
    for (int i = 1; i < bytes; ++i)
        block[static_cast<std::size_t>(i)] = static_cast<char>(i * 7 + 3);
    std::string original = block;
    // The comparison catches an encryption that reports success but leaves the block unchanged,
    // which the round trip alone would miss.
    if (cryptEncrypt(publicContext, block.data(), -1) != STATUS_OK || block == original)
        return false;
    if (cryptDecrypt(privateContext, block.data(), -1) != STATUS_OK) return false;
    return block == original;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    // Takes digits in pairs, so "0AFF" gives two bytes and a last unpaired digit is dropped;
    // std::stoi throws if a pair does not start with a hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
