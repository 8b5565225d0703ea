// kdf/argon2.cpp: the Argon2id export: its defaults and caps (the engine is argon2_core.cpp).
#include "argon2_internal.h"
#include "common.h"
#include "core/exports.h"

namespace {

// The memory default is 65536 KiB, that is 64 MiB; with four lanes each lane gets 16384 blocks in
// four segments of 4096.
constexpr int kDefaultPasses = 3, kDefaultMemoryKiB = 1 << 16, kDefaultParallelism = 4;

// A cost field: ARG_DEFAULT takes the default.
int costOf(std::int32_t field, int fallback) noexcept {
    // Only the exact marker is replaced; zero or a negative cost passes through and is left to the
    // caller's range check.
    return field == ARG_DEFAULT ? fallback : field;
}

} // namespace

extern "C" int cryptArgon2id(void* key, int keyLength, const void* passPhrase, int passPhraseLength,
                             const void* salt, int saltLength,
                             const Argon2Parameters* parameters) noexcept {
    if (int status = kdf::checkKeyAndPassPhrase(key, keyLength, 4, passPhrase, passPhraseLength);
        status < 0)
        return status;
    if (salt == nullptr) return STATUS_BAD_ARG5;
    // This also turns away negative lengths, which would become huge when cast to size_t below.
    if (saltLength < 8) return STATUS_BAD_ARG6;
    // With null parameters these stay: default costs, no secret and no associated data.
    Argon2Parameters given{ARG_DEFAULT, ARG_DEFAULT, ARG_DEFAULT, 0, nullptr, nullptr, 0};
    if (parameters != nullptr) given = *parameters;
    const int passes = costOf(given.passes, kDefaultPasses);
    const int memory = costOf(given.memoryKiB, kDefaultMemoryKiB);
    const int lanes = costOf(given.parallelism, kDefaultParallelism);
    // At least 8 blocks a lane gives segments of two or more (4 lanes: 32 KiB, segments of 2).
    // With one-block segments the area in referenceIndex could be 0 and area - 1 would wrap. The
    // work product is 64-bit because 65536 passes over 65536 KiB already overflow an int.
    if (passes < 1 || lanes < 1 || lanes > KDF_ARGON2_MAX_PARALLELISM || memory < 8 * lanes ||
        memory > KDF_ARGON2_MAX_MEMORY ||
        std::int64_t{passes} * std::int64_t{memory} > KDF_ARGON2_MAX_WORK ||
        kdf::checkSpan(given.secret, given.secretLength, STATUS_BAD_ARG7, STATUS_BAD_ARG7) < 0 ||
        kdf::checkSpan(given.associatedData, given.associatedDataLength, STATUS_BAD_ARG7,
                       STATUS_BAD_ARG7) < 0)
        return STATUS_BAD_ARG7;
    return guarded([&] {
        return kdf::deliver(key, keyLength, [&](std::uint8_t* out, std::size_t n) {
            const Argon2Input input{passPhrase,
                                    static_cast<std::size_t>(passPhraseLength),
                                    salt,
                                    static_cast<std::size_t>(saltLength),
                                    given.secret,
                                    static_cast<std::size_t>(given.secretLength),
                                    given.associatedData,
                                    static_cast<std::size_t>(given.associatedDataLength),
                                    static_cast<std::uint32_t>(passes),
                                    static_cast<std::uint32_t>(memory),
                                    static_cast<std::uint32_t>(lanes)};
            // argon2id divides by the lane count and does not check the costs again, so it relies
            // on the tests above. If its memory cannot be had, it returns the negative status
            // before writing to out.
            return argon2id(input, out, n);
        });
    });
}
