// ciphers/des.cpp: DES and triple DES over libcrypto's DES primitives: state, key setup with odd
// parity and the weak-key check, the validation-table self-test and the capability rows.
//
// libcrypto marks its DES interface deprecated; this is the one file that calls it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "ciphers/des_tables.h"
#include "ciphers/modes.h"
#include "core/memory.h"

#include <atomic>

namespace {

struct DesState {
    DES_key_schedule schedule;
    std::uint8_t desOption;
};

struct TripleDesState {
    DES_key_schedule k1, k2, k3;
    std::uint8_t threeKey;
};

// Off until the DES self-test has passed: the validation tables use weak keys, and a library
// whose DES failed its test still schedules triple-DES keys, unchecked.
constinit std::atomic<bool> keyChecks{false};

DES_key_schedule* schedule(const DES_key_schedule& ks) noexcept {
    return const_cast<DES_key_schedule*>(&ks); // libcrypto takes the schedule non-const, reads only
}

// One block through libcrypto's core routine, with the byte packing of DES_ecb_encrypt done here
// so that it inlines into the mode loops.
template <int Enc> void desBlock(const void* state, std::uint8_t* block) noexcept {
    DES_LONG d[2] = {load32le(block), load32le(block + 4)};
    DES_encrypt1(d, schedule(static_cast<const DesState*>(state)->schedule), Enc);
    store32le(block, d[0]);
    store32le(block + 4, d[1]);
}

void tripleEncryptBlock(const void* state, std::uint8_t* block) noexcept {
    const auto* s = static_cast<const TripleDesState*>(state);
    DES_LONG d[2] = {load32le(block), load32le(block + 4)};
    DES_encrypt3(d, schedule(s->k1), schedule(s->k2), schedule(s->k3));
    store32le(block, d[0]);
    store32le(block + 4, d[1]);
}

// The inverse: K3 first, then K2, then K1.
void tripleDecryptBlock(const void* state, std::uint8_t* block) noexcept {
    const auto* s = static_cast<const TripleDesState*>(state);
    DES_LONG d[2] = {load32le(block), load32le(block + 4)};
    DES_decrypt3(d, schedule(s->k1), schedule(s->k2), schedule(s->k3));
    store32le(block, d[0]);
    store32le(block + 4, d[1]);
}

constexpr BlockFn desEncryptBlock = desBlock<DES_ENCRYPT>;
constexpr BlockFn desDecryptBlock = desBlock<DES_DECRYPT>;

void storeBlock(std::uint8_t* out, std::uint64_t value) noexcept {
    store32be(out, static_cast<std::uint32_t>(value >> 32));
    store32be(out + 4, static_cast<std::uint32_t>(value));
}

int desSelfTest() {
    DesState state{};
    for (const des_tables::TestSet& set : des_tables::sets) {
        for (int i = 0; i < set.count; ++i) {
            const des_tables::Entry& e = set.entries[i];
            std::uint8_t key[8], block[8], expected[8];
            storeBlock(key, e.key);
            storeBlock(block, e.input);
            storeBlock(expected, e.output);
            DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key), &state.schedule);
            (set.decrypt ? desDecryptBlock : desEncryptBlock)(&state, block);
            if (std::memcmp(block, expected, 8) != 0) {
                wipe(&state, sizeof state);
                return STATUS_SELFTEST;
            }
        }
    }
    wipe(&state, sizeof state);
    keyChecks.store(true, std::memory_order_relaxed);
    return STATUS_OK;
}

int nullSelfTest() {
    return STATUS_OK;
}

// Parity first, written back into the context's key so the check value and exports cover it,
// then the schedule; with the checks on, only a weak or semi-weak key can still be refused.
int scheduleKey(std::uint8_t* key, DES_key_schedule* ks) noexcept {
    auto* block = reinterpret_cast<DES_cblock*>(key);
    DES_set_odd_parity(block);
    if (!keyChecks.load(std::memory_order_relaxed)) {
        DES_set_key_unchecked(block, ks);
        return STATUS_OK;
    }
    return DES_set_key_checked(block, ks) == 0 ? STATUS_OK : STATUS_WEAK_KEY;
}

std::uint8_t optionByte(const void* parameter, ContextRecord* ctx) noexcept {
    const std::int32_t value = *static_cast<const std::int32_t*>(parameter);
    if (value == -1) {
        ctx->defaultParams = 1;
        return 0;
    }
    return static_cast<std::uint8_t>(value & 0xFF);
}

template <class State> int allocateState(ContextRecord* ctx, State** state) noexcept {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    if (int status = secureAllocT(state); status < 0) return status;
    ctx->algorithmState = *state;
    ctx->algorithmStateSize = static_cast<int>(sizeof(State));
    return STATUS_OK;
}

int desInitEx(ContextRecord* ctx, const void* parameter) {
    DesState* state = nullptr;
    if (int status = allocateState(ctx, &state); status < 0) return status;
    state->desOption = optionByte(parameter, ctx);
    return STATUS_OK;
}

int tripleDesInitEx(ContextRecord* ctx, const void* parameter) {
    TripleDesState* state = nullptr;
    if (int status = allocateState(ctx, &state); status < 0) return status;
    state->threeKey = optionByte(parameter, ctx);
    return STATUS_OK;
}

constexpr std::int32_t defaultParameter = -1;
int desInit(ContextRecord* ctx) {
    return desInitEx(ctx, &defaultParameter);
}
int tripleDesInit(ContextRecord* ctx) {
    return tripleDesInitEx(ctx, &defaultParameter);
}

DesState* desState(const ContextRecord* ctx) noexcept {
    return static_cast<DesState*>(ctx->algorithmState);
}
TripleDesState* tripleState(const ContextRecord* ctx) noexcept {
    return static_cast<TripleDesState*>(ctx->algorithmState);
}

int desInitKey(ContextRecord* ctx) {
    DesState* state = desState(ctx);
    if (ctx->keyLength > 8 && state->desOption == 0) return STATUS_BAD_ARG3;
    if (int status = scheduleKey(ctx->key, &state->schedule); status < 0) return status;
    // A nonzero option widens the key size, but there is no cipher behind it.
    return state->desOption != 0 ? STATUS_ERROR : STATUS_OK;
}

int tripleDesInitKey(ContextRecord* ctx) {
    TripleDesState* state = tripleState(ctx);
    if (ctx->keyLength > 16 && state->threeKey == 0) return STATUS_BAD_ARG3;
    if (int status = scheduleKey(ctx->key, &state->k1); status < 0) return status;
    if (int status = scheduleKey(ctx->key + 8, &state->k2); status < 0) return status;
    return scheduleKey(ctx->key + (state->threeKey != 0 ? 16 : 0), &state->k3);
}

int desGetKeySize(ContextRecord* ctx) {
    return desState(ctx)->desOption != 0 ? 24 : 8;
}
int tripleDesGetKeySize(ContextRecord* ctx) {
    return tripleState(ctx)->threeKey != 0 ? 24 : 16;
}

constexpr AlgorithmCapability desCommon = {.algorithm = ALGO_DES,
                                           .algorithmName = "DES",
                                           .minKeySize = 5,
                                           .keySize = 8,
                                           .maxKeySize = 8,
                                           .minIVSize = 4,
                                           .ivSize = 8,
                                           .maxIVSize = 8,
                                           .selfTest = desSelfTest,
                                           .init = desInit,
                                           .initEx = desInitEx,
                                           .end = endAlgorithmState,
                                           .initKey = desInitKey,
                                           .getKeySize = desGetKeySize};

constexpr AlgorithmCapability tripleDesCommon = {.algorithm = ALGO_3DES,
                                                 .algorithmName = "3DES",
                                                 .minKeySize = 5,
                                                 .keySize = 16,
                                                 .maxKeySize = 24,
                                                 .minIVSize = 4,
                                                 .ivSize = 8,
                                                 .maxIVSize = 8,
                                                 .selfTest = nullSelfTest,
                                                 .init = tripleDesInit,
                                                 .initEx = tripleDesInitEx,
                                                 .end = endAlgorithmState,
                                                 .initKey = tripleDesInitKey,
                                                 .getKeySize = tripleDesGetKeySize};

constexpr CipherRows desRowArray =
    blockCipherRows<desEncryptBlock, desDecryptBlock>(desCommon, /*feedbackBlockSize=*/1);
// Triple DES reports its CFB and OFB rows with block size 8; the routines still go byte by byte.
constexpr CipherRows tripleDesRowArray =
    blockCipherRows<tripleEncryptBlock, tripleDecryptBlock>(tripleDesCommon, 8);

} // namespace

extern const RowSet desRows, tripleDesRows;
constinit const RowSet desRows = {desRowArray.data(), static_cast<int>(desRowArray.size())};
constinit const RowSet tripleDesRows = {tripleDesRowArray.data(),
                                        static_cast<int>(tripleDesRowArray.size())};

int getDesParameter(const ContextRecord* ctx) noexcept {
    return desState(ctx)->desOption;
}
void setDesParameter(ContextRecord* ctx, int value) noexcept {
    desState(ctx)->desOption = static_cast<std::uint8_t>(value & 0xFF);
}
int getTripleDesParameter(const ContextRecord* ctx) noexcept {
    return tripleState(ctx)->threeKey;
}
void setTripleDesParameter(ContextRecord* ctx, int value) noexcept {
    tripleState(ctx)->threeKey = static_cast<std::uint8_t>(value & 0xFF);
}

bool desKeyChecksOn() noexcept {
    return keyChecks.load(std::memory_order_relaxed);
}
void setDesKeyChecks(bool on) noexcept {
    keyChecks.store(on, std::memory_order_relaxed);
}
