// core/bytes.h: byte order helpers and the secret-hygiene primitives every layer uses.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// On a little-endian host these are one load or store (and a byte swap for the big-endian forms):
// the byte-wise forms defeat the compiler when a value stored as one word is read back in halves.
namespace byteorder {
inline constexpr bool little = std::endian::native == std::endian::little;
inline std::uint32_t native32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void native32(std::uint8_t* p, std::uint32_t v) noexcept {
    std::memcpy(p, &v, 4);
}
} // namespace byteorder

inline std::uint32_t load32be(const std::uint8_t* p) noexcept {
    if constexpr (byteorder::little) return __builtin_bswap32(byteorder::native32(p));
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint32_t load32le(const std::uint8_t* p) noexcept {
    if constexpr (byteorder::little) return byteorder::native32(p);
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}
inline void store32be(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (byteorder::little) {
        byteorder::native32(p, __builtin_bswap32(v));
        return;
    }
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void store32le(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (byteorder::little) {
        byteorder::native32(p, v);
        return;
    }
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint16_t load16be(const std::uint8_t* p) noexcept {
    if constexpr (byteorder::little) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return __builtin_bswap16(v);
    }
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void store16be(std::uint8_t* p, std::uint16_t v) noexcept {
    if constexpr (byteorder::little) {
        v = __builtin_bswap16(v);
        std::memcpy(p, &v, 2);
        return;
    }
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline std::uint64_t load64le(const std::uint8_t* p) noexcept {
    if constexpr (byteorder::little) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    return std::uint64_t{load32le(p)} | (std::uint64_t{load32le(p + 4)} << 32);
}
inline void store64le(std::uint8_t* p, std::uint64_t v) noexcept {
    if constexpr (byteorder::little) {
        std::memcpy(p, &v, 8);
        return;
    }
    store32le(p, static_cast<std::uint32_t>(v));
    store32le(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void wipe(void* p, std::size_t n) noexcept; // the only zeroiser; the compiler cannot drop it
[[nodiscard]] bool constantTimeEqual(const void* a, const void* b, std::size_t n) noexcept;

// A local buffer for keys and padded blocks, wiped on every path out of its scope.
template <std::size_t N> struct Wiped {
    std::uint8_t bytes[N];
    ~Wiped() { wipe(bytes, N); }
};
