// core/ct.h: constant-time vocabulary: masks from comparisons and a select, each over unsigned
// words with no branch and no index that depends on the values.
#pragma once

#include <cstddef>
#include <cstdint>
#ifdef TESSERA_CTGRIND
#include <valgrind/memcheck.h>
#endif

// The value unchanged, but opaque to the optimiser: it can no longer tell that a mask is all
// ones or zero, and so cannot turn the arithmetic on it back into a branch or a table index.
inline std::uint32_t ctValueBarrier(std::uint32_t x) noexcept {
    __asm__("" : "+r"(x));
    return x;
}

// All ones when x is nonzero, else zero.
inline std::uint32_t ctNonzero(std::uint32_t x) noexcept {
    return ctValueBarrier(0u - ((x | (0u - x)) >> 31));
}
inline std::uint32_t ctEq(std::uint32_t a, std::uint32_t b) noexcept { // all ones when a == b
    return ~ctNonzero(a ^ b);
}
// All ones when a < b, for a and b below 2^31 (lengths and indexes).
inline std::uint32_t ctLt(std::uint32_t a, std::uint32_t b) noexcept {
    return ctValueBarrier(0u - ((a - b) >> 31));
}
inline std::uint32_t ctGe(std::uint32_t a, std::uint32_t b) noexcept {
    return ~ctLt(a, b);
}
// mask all ones: a; zero: b.
inline std::uint32_t ctSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b) noexcept {
    return (ctValueBarrier(mask) & a) | (ctValueBarrier(~mask) & b);
}
inline std::uint8_t ctSelect8(std::uint32_t mask, std::uint8_t a, std::uint8_t b) noexcept {
    return static_cast<std::uint8_t>(ctSelect(mask, a, b));
}

// n bytes computed from secrets but public by design (a verdict, a fault check's result). Does
// nothing, except in the constant-time check's build (TESSERA_CTGRIND; tests/ctgrind_test.cpp),
// where memcheck stops treating them as secret.
inline void ctDeclassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#ifdef TESSERA_CTGRIND
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

// The same for one value, returned: a retry decision, a mask the algorithm makes public (read
// back from memory, as ctPublic below does).
template <class T> inline T ctDeclassify(T v) noexcept {
    volatile T copy = v;
    ctDeclassify(const_cast<T*>(&copy), sizeof copy);
    return copy;
}

// A verdict computed from secrets and public by design (the tag verifies or not), declassified as
// above and read back from the memory memcheck marked: a value kept in a register would still
// carry the secret's mark into the branch on it.
inline bool ctPublic(bool value) noexcept {
    volatile bool copy = value;
    ctDeclassify(const_cast<bool*>(&copy), sizeof copy);
    return copy;
}
