// tests/support/cipher_support.h: small helpers shared by the cipher tests.
#pragma once

#include "core/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

// A context handle destroyed at scope exit.
struct Context {
    int handle = 0;
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (handle != 0) (void)cryptDestroyContext(handle);
    }
    [[nodiscard]] int create(int algorithm, int mode, const void* parameter = ARG_NO_PARAMETER) {
        return cryptCreateContextEx(&handle, algorithm, mode, parameter);
    }
    ContextRecord* record() const {
        ContextRecord* ctx = nullptr;
        return resolveContext(handle, STATUS_BAD_ARG1, &ctx) == STATUS_OK ? ctx : nullptr;
    }
};

inline std::vector<std::uint8_t> randomBytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Split n bytes into random call lengths; `unit` is the granularity each call must keep.
inline std::vector<int> randomSplit(std::mt19937& rng, int n, int unit) {
    std::vector<int> parts;
    while (n > 0) {
        int take = static_cast<int>(rng() % 5) * unit + unit; // 1..5 units
        if (unit == 1) take = static_cast<int>(rng() % 23);   // 0..22 bytes, zero-length calls too
        if (take > n) take = n;
        parts.push_back(take);
        n -= take;
    }
    return parts;
}

} // namespace testsupport
