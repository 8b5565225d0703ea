// kdf/argon2.cpp: Argon2id (RFC 9106) through libargon2, its memory from the secure allocator.
//
// The second half of Argon2id's first pass and the later passes read memory at offsets taken
// from the data, as the algorithm is built.
#include "common.h"
#include "core/exports.h"

#include <argon2.h>

namespace {

constexpr int kDefaultPasses = 3, kDefaultMemoryKiB = 1 << 16, kDefaultParallelism = 4;

int allocateBlocks(std::uint8_t** memory, std::size_t bytes) {
    void* p = nullptr;
    if (secureAlloc(&p, bytes) < 0) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = static_cast<std::uint8_t*>(p);
    return ARGON2_OK;
}

void freeBlocks(std::uint8_t* memory, std::size_t) {
    void* p = memory;
    secureFree(&p);
}

// A cost field: ARG_DEFAULT takes the default.
int costOf(std::int32_t field, int fallback) noexcept {
    return field == ARG_DEFAULT ? fallback : field;
}

} // namespace

extern "C" int cryptArgon2id(void* key, int keyLength, const void* passPhrase, int passPhraseLength,
                             const void* salt, int saltLength,
                             const Argon2Parameters* parameters) noexcept {
    if (key == nullptr) return STATUS_BAD_ARG1;
    if (keyLength < 4 || keyLength > KDF_MAX_KEY_LENGTH) return STATUS_BAD_ARG2;
    if (int status = kdf::checkSpan(passPhrase, passPhraseLength, STATUS_BAD_ARG3, STATUS_BAD_ARG4);
        status < 0)
        return status;
    if (salt == nullptr) return STATUS_BAD_ARG5;
    if (saltLength < 8) return STATUS_BAD_ARG6;
    Argon2Parameters given{ARG_DEFAULT, ARG_DEFAULT, ARG_DEFAULT, 0, nullptr, nullptr, 0};
    if (parameters != nullptr) given = *parameters;
    const int passes = costOf(given.passes, kDefaultPasses);
    const int memory = costOf(given.memoryKiB, kDefaultMemoryKiB);
    const int lanes = costOf(given.parallelism, kDefaultParallelism);
    if (passes < 1 || lanes < 1 || lanes > KDF_ARGON2_MAX_PARALLELISM || memory < 8 * lanes ||
        memory > KDF_ARGON2_MAX_MEMORY ||
        std::int64_t{passes} * std::int64_t{memory} > KDF_ARGON2_MAX_WORK ||
        kdf::checkSpan(given.secret, given.secretLength, STATUS_BAD_ARG7, STATUS_BAD_ARG7) < 0 ||
        kdf::checkSpan(given.associatedData, given.associatedDataLength, STATUS_BAD_ARG7,
                       STATUS_BAD_ARG7) < 0)
        return STATUS_BAD_ARG7;
    return guarded([&] {
        return kdf::deliver(key, keyLength, [&](std::uint8_t* out, std::size_t n) {
            argon2_context c{};
            c.out = out;
            c.outlen = static_cast<std::uint32_t>(n);
            // libargon2 only reads these (it would clear them with flags we do not set).
            c.pwd = static_cast<std::uint8_t*>(const_cast<void*>(passPhrase));
            c.pwdlen = static_cast<std::uint32_t>(passPhraseLength);
            c.salt = static_cast<std::uint8_t*>(const_cast<void*>(salt));
            c.saltlen = static_cast<std::uint32_t>(saltLength);
            c.secret = static_cast<std::uint8_t*>(const_cast<void*>(given.secret));
            c.secretlen = static_cast<std::uint32_t>(given.secretLength);
            c.ad = static_cast<std::uint8_t*>(const_cast<void*>(given.associatedData));
            c.adlen = static_cast<std::uint32_t>(given.associatedDataLength);
            c.t_cost = static_cast<std::uint32_t>(passes);
            c.m_cost = static_cast<std::uint32_t>(memory);
            c.lanes = static_cast<std::uint32_t>(lanes);
            c.threads = static_cast<std::uint32_t>(lanes);
            c.version = ARGON2_VERSION_13;
            c.allocate_cbk = allocateBlocks;
            c.free_cbk = freeBlocks;
            c.flags = ARGON2_DEFAULT_FLAGS;
            const int result = argon2_ctx(&c, Argon2_id);
            if (result == ARGON2_OK) return STATUS_OK;
            if (result == ARGON2_MEMORY_ALLOCATION_ERROR) return STATUS_NO_MEMORY;
            // Thread creation and joining are the only other failures arguments within the
            // checks above can meet.
            return result == ARGON2_THREAD_FAIL ? STATUS_NO_MEMORY : STATUS_ERROR;
        });
    });
}
