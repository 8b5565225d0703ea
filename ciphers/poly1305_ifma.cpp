// ciphers/poly1305_ifma.cpp: the Poly1305 pass in eight IFMA lanes (poly1305_ifma.h), and the
// processor probe for it.
#include "ciphers/poly1305_ifma.h"
#include "ciphers/chacha_internal.h"

#ifdef TESSERA_POLY_IFMA
#include <cpuid.h>
#endif

namespace chacha {

#ifdef TESSERA_POLY_IFMA

namespace {

// Folds whole 16-byte blocks into a Poly1305 state, eight per step, and probes the processor for
// the instructions this takes. The powers of r are set first, h enters lane 0, and finish writes
// the result back to h. The count has to be a positive multiple of 8: each step reads 128 bytes,
// and finish multiplies even if no step ran.
TESSERA_IFMA_TARGET void run(std::uint64_t* h, const std::uint64_t* r, const std::uint8_t* m,
                             std::size_t blocks) noexcept {
    ifma::Keys keys;
    ifma::setKeys(keys, r);
    ifma::V acc = ifma::start(h);
    bool started = false;
    for (std::size_t i = 0; i < blocks; i += 8) ifma::step(acc, started, keys, m + 16 * i);
    ifma::finish(h, acc, keys);
}

} // namespace

bool cpuHasIfma() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!cpuHasAvx512() || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    // IFMA supplies the 52-bit multiply-adds, DQ the 64-bit _mm512_mullo_epi64 in setKeys, so both
    // bits are required.
    return (ebx & bit_AVX512IFMA) != 0 && (ebx & bit_AVX512DQ) != 0;
}

void polyIfma(std::uint64_t* h, const std::uint64_t* r, const std::uint8_t* m,
              std::size_t blocks) noexcept {
    run(h, r, m, blocks);
}

#else

bool cpuHasIfma() noexcept {
    return false;
}
void polyIfma(std::uint64_t*, const std::uint64_t*, const std::uint8_t*, std::size_t) noexcept {}

#endif

} // namespace chacha
