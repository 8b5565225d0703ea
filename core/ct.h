// core/ct.h: constant-time vocabulary: masks from comparisons, a select and a conditional copy,
// each over unsigned words with no branch and no index that depends on the values.
#pragma once

#include <cstddef>
#include <cstdint>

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

// A value derived from a secret that the algorithm makes public (a retry decision, a result that
// leaves anyway): a no-op, except under valgrind's memcheck, where a constant-time test marks the
// secrets undefined and this marks the value defined again, so that only branches on secrets
// are reported.
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define TESSERA_HAVE_MEMCHECK 1
#endif
template <class T> inline T ctDeclassify(T v) noexcept {
#ifdef TESSERA_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
#endif
    return v;
}
