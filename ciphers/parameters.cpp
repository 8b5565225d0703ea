// ciphers/parameters.cpp: the cipher parameter blocks, their accessors and the shared end
// operations.
#include "ciphers.h"
#include "core/memory.h"

// Keeps a cipher's optional settings in the block at ctx->hashState and releases that block
// together with the key state at algorithmState. initVariantContext allocates both blocks and
// stores the first values through setVariantParameters; the setters can change them later and the
// getters read them back. With no block present, getters report a count of -1 and setters return
// STATUS_NOT_AVAILABLE.
int getVariantParameters(const ContextRecord* ctx, std::uint8_t* flag) noexcept {
    const auto* p = static_cast<const VariantParameters*>(ctx->hashState);
    if (p == nullptr) {
        *flag = 0;
        return -1;
    }
    *flag = static_cast<std::uint8_t>(p->flag);
    return p->count;
}

bool validSaferCount(int count) noexcept {
    return count >= -1;
}

int setVariantParameters(ContextRecord* ctx, int flag, int count) noexcept {
    auto* p = static_cast<VariantParameters*>(ctx->hashState);
    if (p == nullptr) return STATUS_NOT_AVAILABLE;
    if (ctx->capability->algorithm == ALGO_SAFER && !validSaferCount(count)) return STATUS_BAD_ARG4;
    // Keeps the low byte, so 0x101 is stored as 1 and matches the byte the getter hands out.
    p->flag = flag & 0xFF;
    p->count = count;
    return STATUS_OK;
}

int getCountParameter(const ContextRecord* ctx) noexcept {
    const auto* p = static_cast<const CountParameter*>(ctx->hashState);
    return p == nullptr ? -1 : p->count;
}

bool validRc5Count(int count) noexcept {
    return count >= -1 && count <= 31;
}

int setCountParameter(ContextRecord* ctx, int value) noexcept {
    auto* p = static_cast<CountParameter*>(ctx->hashState);
    if (p == nullptr) return STATUS_NOT_AVAILABLE;
    if (ctx->capability->algorithm == ALGO_RC5 && !validRc5Count(value)) return STATUS_BAD_ARG2;
    p->count = value;
    return STATUS_OK;
}

// parameter must point at two 32-bit values, flag first and then count; the copy makes no demand
// on their alignment.
int initVariantContext(ContextRecord* ctx, const void* parameter, int stateSize) noexcept {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    std::int32_t values[2];
    std::memcpy(values, parameter, sizeof values);
    if (int status = secureAlloc(&ctx->algorithmState, static_cast<std::size_t>(stateSize));
        status < 0)
        return status;
    // Only the pair -1, -1 marks the defaults; -1 with a count of 8 does not.
    if (values[0] == -1 && values[1] == -1) ctx->defaultParams = 1;
    if (int status = secureAlloc(&ctx->hashState, sizeof(VariantParameters)); status < 0) {
        // Gives back the first block so that a failed call does not leave half a context.
        secureFree(&ctx->algorithmState);
        return status;
    }
    // cannot fail: the block exists and SAFER's initEx checked its count first
    (void)setVariantParameters(ctx, values[0] == -1 ? 0 : values[0], values[1]);
    ctx->algorithmStateSize = stateSize;
    return STATUS_OK;
}

int endAlgorithmState(ContextRecord* ctx) {
    secureFree(&ctx->algorithmState);
    return STATUS_OK;
}

int endCipherState(ContextRecord* ctx) {
    secureFree(&ctx->algorithmState);
    secureFree(&ctx->hashState);
    return STATUS_OK;
}
