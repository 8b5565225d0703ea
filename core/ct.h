// core/ct.h: constant-time vocabulary: masks from comparisons, a select and a conditional copy,
// each over unsigned words with no branch and no index that depends on the values.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(TESSERA_CTGRIND)
#include <valgrind/memcheck.h>
#endif

// A value computed from secrets that is public from here on (a verdict such as "the tag
// verifies"): the memcheck constant-time test (TESSERA_CTGRIND builds) is told so, and reports
// only the branches on secrets that are not meant. The value is read back from memory, where the
// checker marked it. The value itself in other builds.
inline bool ctPublic(bool value) noexcept {
#if defined(TESSERA_CTGRIND)
    volatile bool copy = value;
    (void)VALGRIND_MAKE_MEM_DEFINED(const_cast<bool*>(&copy), sizeof copy);
    return copy;
#else
    return value;
#endif
}

// All ones when x is nonzero, else zero.
inline std::uint32_t ctNonzero(std::uint32_t x) noexcept {
    return 0u - ((x | (0u - x)) >> 31);
}
inline std::uint32_t ctEq(std::uint32_t a, std::uint32_t b) noexcept { // all ones when a == b
    return ~ctNonzero(a ^ b);
}
// All ones when a < b, for a and b below 2^31 (lengths and indexes).
inline std::uint32_t ctLt(std::uint32_t a, std::uint32_t b) noexcept {
    return 0u - ((a - b) >> 31);
}
inline std::uint32_t ctGe(std::uint32_t a, std::uint32_t b) noexcept {
    return ~ctLt(a, b);
}
// mask all ones: a; zero: b.
inline std::uint32_t ctSelect(std::uint32_t mask, std::uint32_t a, std::uint32_t b) noexcept {
    return (mask & a) | (~mask & b);
}
inline std::uint8_t ctSelect8(std::uint32_t mask, std::uint8_t a, std::uint8_t b) noexcept {
    return static_cast<std::uint8_t>(ctSelect(mask, a, b));
}
// dst = src where mask is all ones; dst unchanged where it is zero.
inline void ctCopy(std::uint32_t mask, std::uint8_t* dst, const std::uint8_t* src,
                   std::size_t n) noexcept {
    const auto m = static_cast<std::uint8_t>(mask);
    for (std::size_t i = 0; i < n; i++) dst[i] ^= static_cast<std::uint8_t>(m & (dst[i] ^ src[i]));
}
