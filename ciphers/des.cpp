// ciphers/des.cpp: DES and triple DES: state, key setup with odd parity and the weak-key check,
// the validation-table self-test, the capability rows, and the choice between the one-block
// DES of des_core.h and the bitsliced passes for the modes that take many blocks at once.
//
// libcrypto still sets the parity and judges weak keys (it marks its DES interface deprecated;
// this is the one file that calls it); the cipher itself is our own and is tested identical.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "ciphers/des_core.h"
#include "ciphers/des_tables.h"
#include "ciphers/modes.h"
#include "core/memory.h"

#include <atomic>

// The bitsliced passes (des_avx512.cpp, des_avx2.cpp): 512 and 256 blocks in place.
void desBitsliceAvx512(const std::uint32_t* masks, int count, std::uint8_t* blocks) noexcept;
void desBitsliceAvx2(const std::uint32_t* masks, int count, std::uint8_t* blocks) noexcept;

namespace {

struct DesState {
    des::Schedule schedule;
    std::uint8_t desOption;
};

struct TripleDesState {
    des::Schedule k1, k2, k3;
    std::uint8_t threeKey;
};

// Off until the DES self-test has passed: the validation tables use weak keys, and a library
// whose DES failed its test still schedules triple-DES keys, unchecked.
constinit std::atomic<bool> keyChecks{false};

void desEncryptBlock(const void* state, std::uint8_t* block) noexcept {
    des::crypt<false>(static_cast<const DesState*>(state)->schedule, block);
}
void desDecryptBlock(const void* state, std::uint8_t* block) noexcept {
    des::crypt<true>(static_cast<const DesState*>(state)->schedule, block);
}
void tripleEncryptBlock(const void* state, std::uint8_t* block) noexcept {
    const auto* s = static_cast<const TripleDesState*>(state);
    des::crypt3<false>(s->k1, s->k2, s->k3, block);
}
// The inverse: K3 first, then K2, then K1.
void tripleDecryptBlock(const void* state, std::uint8_t* block) noexcept {
    const auto* s = static_cast<const TripleDesState*>(state);
    des::crypt3<true>(s->k1, s->k2, s->k3, block);
}

// ---- the serial modes ----
//
// A chained block's initial permutation is the previous block's preoutput with the halves
// exchanged, and the permutations are linear: the chaining XOR is done on the expanded halves,
// the permutations of the data words are off the chain, and a block costs its rounds alone.

using RoundsFn = void (*)(const void* state, std::uint64_t& l, std::uint64_t& r) noexcept;

template <bool Bmi>
[[gnu::always_inline]] inline void desRounds(const void* state, std::uint64_t& l,
                                             std::uint64_t& r) noexcept {
    des::rounds<false, Bmi>(static_cast<const DesState*>(state)->schedule, l, r);
}
template <bool Bmi>
[[gnu::always_inline]] inline void tripleRounds(const void* state, std::uint64_t& l,
                                                std::uint64_t& r) noexcept {
    const auto* s = static_cast<const TripleDesState*>(state);
    des::rounds3<false, Bmi>(s->k1, s->k2, s->k3, l, r);
}

constinit std::atomic<bool> portableOnly{false}; // test switch

// Whether the serial rounds may use the bit-field extraction instruction: checked once.
bool useBmi() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi") != 0;
    }();
    return have && !portableOnly.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// A serial mode routine in its two forms, the one with the extraction instruction where the
// processor has it.
template <CryptFn Portable, CryptFn Bmi>
int serial(ContextRecord* ctx, std::uint8_t* data, int length) {
    return useBmi() ? Bmi(ctx, data, length) : Portable(ctx, data, length);
}

// CBC; in PCBC (Pcbc) the block is P ^ Q ^ V, P ^ Q permuted off the chain, V the chained
// preoutput.
template <RoundsFn Run, bool Pcbc>
int chainedEncrypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    if (length == 0) return STATUS_OK;
    const void* state = ctx->algorithmState;
    std::uint64_t vl, vr, c = 0, q = Pcbc ? des::loadWord(ctx->currentIV + 8) : 0;
    des::initialWord(des::loadWord(ctx->currentIV), vl, vr);
    for (; length > 0; data += 8, length -= 8) {
        const std::uint64_t p = des::loadWord(data);
        std::uint64_t l, r;
        des::initialWord(Pcbc ? p ^ q : p, l, r);
        l ^= vl;
        r ^= vr;
        if (Pcbc) q = p;
        Run(state, l, r);
        c = des::finalWord(l, r);
        des::storeWord(data, c);
        vl = r;
        vr = l;
    }
    des::storeWord(ctx->currentIV, c);
    if (Pcbc) des::storeWord(ctx->currentIV + 8, q);
    return STATUS_OK;
}

// CFB encryption and OFB: the serial routine (Serial) takes the partial blocks at either end,
// whole blocks chain here. In CFB the next register is the ciphertext, whose permuted form is
// the plaintext's XOR the key stream's (the preoutput exchanged); in OFB it is the key stream.
template <RoundsFn Run, CryptFn Serial, bool Ofb>
int feedbackChained(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (ctx->ivPosition != 0) {
        const int head = length < 8 - ctx->ivPosition ? length : 8 - ctx->ivPosition;
        if (int status = Serial(ctx, data, head); status < 0) return status;
        data += head;
        length -= head;
    }
    if (length >= 8) {
        const void* state = ctx->algorithmState;
        std::uint64_t l, r, reg = 0;
        des::initialWord(des::loadWord(ctx->currentIV), l, r);
        for (; length >= 8; data += 8, length -= 8) {
            const std::uint64_t p = des::loadWord(data);
            std::uint64_t pl = 0, pr = 0;
            if (!Ofb) des::initialWord(p, pl, pr);
            Run(state, l, r);
            const std::uint64_t stream = des::finalWord(l, r);
            des::storeWord(data, p ^ stream);
            reg = Ofb ? stream : p ^ stream;
            const std::uint64_t t = l;
            l = pl ^ r;
            r = pr ^ t;
        }
        des::storeWord(ctx->currentIV, reg);
        l = r = reg = 0; // key stream (OFB) or cipher state
        asm volatile("" : : "r"(l), "r"(r), "r"(reg));
    }
    return length > 0 ? Serial(ctx, data, length) : STATUS_OK;
}

// ---- many blocks at once ----

using PassFn = void (*)(const std::uint32_t* masks, int count, std::uint8_t* blocks) noexcept;
struct Engine {
    PassFn pass; // null: one block at a time
    int blocks;  // per pass
};

Engine engine() noexcept {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    static const Engine best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) return Engine{desBitsliceAvx512, 512};
        if (__builtin_cpu_supports("avx2")) return Engine{desBitsliceAvx2, 256};
        return Engine{nullptr, 0};
    }();
    if (!portableOnly.load(std::memory_order_relaxed)) return best;
#endif
    return Engine{nullptr, 0};
}

// Below this many blocks a pass costs more than the blocks one by one; a shorter rest is padded
// to a whole pass from this many on.
constexpr std::size_t kMinPassBlocks = 24;
constexpr int kMaxPassBlocks = 512;

// The subkeys of one call as bit masks, one 32-bit word per subkey bit, for up to three passes
// (the bitsliced rounds XOR them onto whole vectors). Wiped when the call ends.
struct PassKeys {
    std::uint32_t masks[3 * 16 * 48];
    int count = 0;
    ~PassKeys() { wipe(masks, sizeof masks); }

    void add(const des::Schedule& s, bool decrypt) noexcept {
        std::uint32_t* m = masks + 768 * count++;
        for (int i = 0; i < 16; ++i) {
            const std::uint64_t k = s.k[decrypt ? 15 - i : i];
            for (int j = 0; j < 8; ++j)
                for (int b = 0; b < 6; ++b)
                    *m++ = 0u - static_cast<std::uint32_t>((k >> (8 * (7 - j) + 5 - b)) & 1);
        }
    }
};

template <bool Decrypt> void passKeys(const DesState* s, PassKeys* keys) noexcept {
    keys->add(s->schedule, Decrypt);
}
template <bool Decrypt> void passKeys(const TripleDesState* s, PassKeys* keys) noexcept {
    keys->add(Decrypt ? s->k3 : s->k1, Decrypt);
    keys->add(s->k2, !Decrypt);
    keys->add(Decrypt ? s->k1 : s->k3, Decrypt);
}

// `count` blocks in place: whole passes, a padded pass for a long enough rest, one block at a
// time for a short one (Block, the same cipher and direction).
template <BlockFn Block>
void runPasses(const Engine& e, const PassKeys& keys, const void* state, std::uint8_t* data,
               std::size_t count) noexcept {
    const auto per = static_cast<std::size_t>(e.blocks);
    for (; count >= per; data += 8 * per, count -= per) e.pass(keys.masks, keys.count, data);
    if (count >= kMinPassBlocks) {
        Wiped<8 * kMaxPassBlocks> pad;
        std::memset(pad.bytes, 0, 8 * per);
        std::memcpy(pad.bytes, data, 8 * count);
        e.pass(keys.masks, keys.count, pad.bytes);
        std::memcpy(data, pad.bytes, 8 * count);
        return;
    }
    for (; count > 0; data += 8, --count) Block(state, data);
}

// The multi-block primitive of ECB (and of the chunks below).
template <class State, bool Decrypt, BlockFn Block>
void cryptBlocks(const void* state, std::uint8_t* data, std::size_t count) noexcept {
    const Engine e = engine();
    if (e.pass == nullptr || count < kMinPassBlocks) {
        for (; count > 0; data += 8, --count) Block(state, data);
        return;
    }
    PassKeys keys;
    passKeys<Decrypt>(static_cast<const State*>(state), &keys);
    runPasses<Block>(e, keys, state, data, count);
}

// CBC and PCBC (Pcbc) decryption a pass at a time: each chunk's ciphertext is decrypted in a
// copy, then the chain of XORs runs in place in the buffer: CBC XORs the ciphertext before,
// PCBC that and the plaintext before.
template <class State, BlockFn D, bool Pcbc>
int chainedDecryptPasses(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (length % 8 != 0) return STATUS_BAD_ARG3;
    const Engine e = engine();
    const auto blocks = static_cast<std::size_t>(length / 8);
    if (e.pass == nullptr || blocks < kMinPassBlocks)
        return Pcbc ? pcbcDecrypt<D>(ctx, data, length) : cbcDecrypt<D>(ctx, data, length);
    const void* state = ctx->algorithmState;
    PassKeys keys;
    passKeys<true>(static_cast<const State*>(state), &keys);
    Wiped<8 * kMaxPassBlocks> plain;
    std::uint64_t v = modes::load64(ctx->currentIV),
                  q = Pcbc ? modes::load64(ctx->currentIV + 8) : 0;
    for (std::size_t left = blocks; left > 0;) {
        const std::size_t n = left < static_cast<std::size_t>(e.blocks) ? left : e.blocks;
        std::memcpy(plain.bytes, data, 8 * n);
        runPasses<D>(e, keys, state, plain.bytes, n);
        for (std::size_t i = 0; i < n; ++i, data += 8) {
            const std::uint64_t c = modes::load64(data);
            const std::uint64_t p = modes::load64(plain.bytes + 8 * i) ^ v ^ q;
            modes::store64(data, p);
            v = c;
            if (Pcbc) q = p;
        }
        left -= n;
    }
    modes::store64(ctx->currentIV, v);
    if (Pcbc) {
        modes::store64(ctx->currentIV + 8, q);
        q = 0; // the last plaintext block
        asm volatile("" : : "r"(q));
    }
    return STATUS_OK;
}

// CFB decryption: the key stream of whole blocks is E of the ciphertext before each, all known
// in advance. The serial routine takes the partial block at either end.
template <class State, BlockFn E>
int cfbDecryptPasses(ContextRecord* ctx, std::uint8_t* data, int length) {
    const Engine e = engine();
    if (e.pass == nullptr || static_cast<std::size_t>(length) < 8 * (kMinPassBlocks + 1))
        return cfbDecrypt<E>(ctx, data, length);
    if (ctx->ivPosition != 0) { // finish the register block the last call started
        const int head = 8 - ctx->ivPosition;
        if (int status = cfbDecrypt<E>(ctx, data, head); status < 0) return status;
        data += head;
        length -= head;
    }
    const void* state = ctx->algorithmState;
    PassKeys keys;
    passKeys<false>(static_cast<const State*>(state), &keys);
    Wiped<8 * kMaxPassBlocks> stream;
    std::uint64_t v = modes::load64(ctx->currentIV); // the register: the last ciphertext block
    for (auto left = static_cast<std::size_t>(length / 8); left > 0;) {
        const std::size_t n = left < static_cast<std::size_t>(e.blocks) ? left : e.blocks;
        modes::store64(stream.bytes, v);
        std::memcpy(stream.bytes + 8, data, 8 * (n - 1));
        runPasses<E>(e, keys, state, stream.bytes, n);
        for (std::size_t i = 0; i < n; ++i, data += 8) {
            const std::uint64_t c = modes::load64(data);
            modes::store64(data, c ^ modes::load64(stream.bytes + 8 * i));
            v = c;
        }
        left -= n;
    }
    modes::store64(ctx->currentIV, v);
    ctx->ivPosition = 0;
    return cfbDecrypt<E>(ctx, data, length % 8);
}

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
            des::schedule(key, &state.schedule);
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
int scheduleKey(std::uint8_t* key, des::Schedule* ks) noexcept {
    auto* block = reinterpret_cast<DES_cblock*>(key);
    DES_set_odd_parity(block);
    if (keyChecks.load(std::memory_order_relaxed) && DES_is_weak_key(block) != 0)
        return STATUS_WEAK_KEY;
    des::schedule(key, ks);
    return STATUS_OK;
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

// ECB both ways, CBC, CFB and PCBC decryption through the passes; the serial directions one
// block at a time, the rounds inlined into the mode loops (Run, and RunBmi where the processor
// has the extraction instruction).
template <class State, BlockFn E, BlockFn D, RoundsFn Run, RoundsFn RunBmi>
constexpr CipherRows desRows(AlgorithmCapability common, int feedbackBlockSize) {
    CipherRows rows =
        blockCipherRows<E, D, cryptBlocks<State, false, E>, cryptBlocks<State, true, D>>(
            common, feedbackBlockSize);
    modeRow(rows, MODE_CBC).encrypt =
        serial<chainedEncrypt<Run, false>, chainedEncrypt<RunBmi, false>>;
    modeRow(rows, MODE_CBC).decrypt = chainedDecryptPasses<State, D, false>;
    modeRow(rows, MODE_CFB).encrypt = serial<feedbackChained<Run, cfbEncrypt<E>, false>,
                                             feedbackChained<RunBmi, cfbEncrypt<E>, false>>;
    modeRow(rows, MODE_CFB).decrypt = cfbDecryptPasses<State, E>;
    modeRow(rows, MODE_OFB).encrypt = modeRow(rows, MODE_OFB).decrypt =
        serial<feedbackChained<Run, ofbCrypt<E>, true>, feedbackChained<RunBmi, ofbCrypt<E>, true>>;
    modeRow(rows, MODE_PCBC).encrypt =
        serial<chainedEncrypt<Run, true>, chainedEncrypt<RunBmi, true>>;
    modeRow(rows, MODE_PCBC).decrypt = chainedDecryptPasses<State, D, true>;
    return rows;
}

constexpr CipherRows desRowArray =
    desRows<DesState, desEncryptBlock, desDecryptBlock, desRounds<false>, desRounds<true>>(
        desCommon, /*feedbackBlockSize=*/1);
// Triple DES reports its CFB and OFB rows with block size 8; the routines still go byte by byte.
constexpr CipherRows tripleDesRowArray =
    desRows<TripleDesState, tripleEncryptBlock, tripleDecryptBlock, tripleRounds<false>,
            tripleRounds<true>>(tripleDesCommon, 8);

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

bool setDesPortable(bool portable) noexcept {
    return portableOnly.exchange(portable, std::memory_order_relaxed);
}
