// hashes/hashes.cpp: the internal hash table, the null hash and what the hash rows share.
#include "hashes.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

// CPUID leaf 1 reports SSSE3 and SSE4.1 in ecx, and leaf 7, subleaf 0 reports the SHA extensions
// in ebx. A CPU that lacks either leaf counts as having no SHA extensions, so callers stay on a
// path that needs none of them.
bool cpuHasShaExtensions() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    // Both bits are taken out here because the leaf 7 query below overwrites ecx.
    const bool ssse3 = (ecx & bit_SSSE3) != 0, sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}
#else
// With no CPUID to ask, the answer is fixed, and a FastPath built on this probe settles on its
// portable path.
bool cpuHasShaExtensions() noexcept {
    return false;
}
#endif

namespace hashing {

// Deep enough for the block functions' frames, sanitizer redzones included.
[[gnu::noinline]] void scrubStack() noexcept {
    // Left uninitialised on purpose: it only claims the stack region that earlier, deeper calls
    // used. The function must stay out of line so that its frame lies where theirs did.
    std::uint8_t area[kScrubDepth];
    clearArea(area, sizeof area);
}

// Out of line, so that the compiler, which knows these lengths are under a block, does not expand
// them into rep movs and rep stos, whose start-up costs a short hash more than the library call.
[[gnu::noinline]] void copyPart(void* to, const void* from, std::size_t n) noexcept {
    std::memcpy(to, from, n);
}
[[gnu::noinline]] void zeroPart(void* to, std::size_t n) noexcept {
    std::memset(to, 0, n);
}

// Defined by the modules: their one-call functions.
void md2OneCall(void*, void*, const void*, int, int) noexcept;
void md4OneCall(void*, void*, const void*, int, int) noexcept;
void md5OneCall(void*, void*, const void*, int, int) noexcept;
void sha1OneCall(void*, void*, const void*, int, int) noexcept;
void ripemd160OneCall(void*, void*, const void*, int, int) noexcept;
void sha224OneCall(void*, void*, const void*, int, int) noexcept;
void sha256OneCall(void*, void*, const void*, int, int) noexcept;
void sha384OneCall(void*, void*, const void*, int, int) noexcept;
void sha512OneCall(void*, void*, const void*, int, int) noexcept;

namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Stops at the first failing case. The two 64-byte buffers hold the largest digest in the table,
// so digestSize must not exceed 64.
int runKnownAnswers(HashFunction fn, int digestSize, const KnownAnswer* cases, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        std::uint8_t digest[64];
        std::uint8_t expected[64];
        const char* hex = cases[i].digest;
        // The exact length check also keeps the digit loop below from reading past the end of the
        // string.
        if (static_cast<int>(std::strlen(hex)) != 2 * digestSize) return STATUS_SELFTEST;
        // Two digits make one byte, high half first: "a9" gives 10 * 16 + 9 = 169.
        for (int j = 0; j < digestSize; ++j)
            expected[j] =
                static_cast<std::uint8_t>(hexValue(hex[2 * j]) * 16 + hexValue(hex[2 * j + 1]));
        const char* message = cases[i].message;
        // HASH_ALL needs no state from the caller, so null is passed and each case starts afresh.
        fn(nullptr, digest, message, static_cast<int>(std::strlen(message)), HASH_ALL);
        if (std::memcmp(digest, expected, static_cast<std::size_t>(digestSize)) != 0)
            return STATUS_SELFTEST;
    }
    return STATUS_OK;
}

} // namespace hashing

void nullHash(void*, void* output, const void*, int, int mode) noexcept {
    if (mode == HASH_END || mode == HASH_ALL) std::memset(output, 0, 64);
}

namespace {

// Sizes are in bytes; stateSize is what a caller must provide to hash in several calls.
struct HashEntry {
    int algorithm;
    HashFunction function;
    int blockSize, outputSize, stateSize;
};

// The position of an entry matters, because getHashParameters computes the index instead of
// searching. A new hash must keep the identifiers consecutive.
constexpr std::array<HashEntry, 10> hashTable = {{
    {ALGO_NONE, nullHash, 1000, 64, 0},
    {ALGO_MD2, hashing::md2OneCall, 16, 16, sizeof(Md2State)},
    {ALGO_MD4, hashing::md4OneCall, 64, 16, sizeof(Md5State)},
    {ALGO_MD5, hashing::md5OneCall, 64, 16, sizeof(Md5State)},
    {ALGO_SHA, hashing::sha1OneCall, 64, 20, sizeof(ShaState)},
    {ALGO_RIPEMD160, hashing::ripemd160OneCall, 64, 20, sizeof(Ripemd160State)},
    {ALGO_SHA224, hashing::sha224OneCall, 64, 28, sizeof(Sha256State)},
    {ALGO_SHA256, hashing::sha256OneCall, 64, 32, sizeof(Sha256State)},
    {ALGO_SHA384, hashing::sha384OneCall, 128, 48, sizeof(Sha512State)},
    {ALGO_SHA512, hashing::sha512OneCall, 128, 64, sizeof(Sha512State)},
}};

// Evaluated when compiling, so a hash too large for HmacState's inline arrays stops the build
// instead of overrunning them. ALGO_NONE is excused from the block limit only, as its 1000 exceeds
// HASH_MAX_BLOCK.
constexpr bool fitsHmac() {
    for (const HashEntry& e : hashTable)
        if (e.stateSize > HASH_MAX_STATE ||
            (e.blockSize > HASH_MAX_BLOCK && e.algorithm != ALGO_NONE) ||
            e.outputSize > HASH_MAX_OUTPUT)
            return false;
    return true;
}
static_assert(fitsHmac(), "HmacState holds every hash's state, block and output");

// The hashes follow ALGO_NONE in identifier order, so an identifier finds its entry directly.
constexpr bool inIdentifierOrder() {
    // Starts at 1 because slot 0 belongs to ALGO_NONE. Slot 3, for instance, must hold ALGO_MD2 +
    // 2, which is ALGO_MD5.
    for (std::size_t i = 1; i < hashTable.size(); ++i)
        if (hashTable[i].algorithm != ALGO_MD2 + static_cast<int>(i) - 1) return false;
    return true;
}
static_assert(inIdentifierOrder(), "the hash table follows the identifiers");

} // namespace

bool getHashParameters(int algorithm, HashFunction* hashFunction, int* blockSize, int* outputSize,
                       int* stateSize) noexcept {
    std::size_t index = 0;
    if (algorithm != ALGO_NONE) {
        // With ten entries the last identifier accepted is ALGO_MD2 + 8, the SHA-512 entry in slot
        // 9.
        if (algorithm < ALGO_MD2 || algorithm > ALGO_MD2 + static_cast<int>(hashTable.size()) - 2)
            return false;
        // The added 1 skips the ALGO_NONE slot: ALGO_SHA256 is ALGO_MD2 + 6 and so lands in slot
        // 7.
        index = static_cast<std::size_t>(algorithm - ALGO_MD2) + 1;
    }
    const HashEntry& e = hashTable[index];
    if (hashFunction != nullptr) *hashFunction = e.function;
    if (blockSize != nullptr) *blockSize = e.blockSize;
    if (outputSize != nullptr) *outputSize = e.outputSize;
    if (stateSize != nullptr) *stateSize = e.stateSize;
    return true;
}
