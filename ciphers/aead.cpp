// ciphers/aead.cpp: the AEAD exports over the rows of gcm.cpp and chacha.cpp: one-shot seal and
// open, the incremental form, the nonce generator and the sizes. Every argument and limit is
// checked before any work; an open that fails leaves its output zeroed.
#include "ciphers/aead.h"
#include "core/bytes.h"
#include "core/capability.h"
#include "core/ct.h"
#include "core/exports.h"
#include "core/hooks.h"
#include "core/memory.h"

#include <cstring>

// Drives authenticated encryption for a context through its algorithm's table of four steps:
// begin, aad, crypt, finish. One-shot seal and open run all four in one call on a local message
// state. The incremental calls share the message, phase, direction and byte count kept in the
// AeadContext, and must come in the order begin, associated data, data, final; the two middle
// steps may be left out. aeadInit has to set up the state, and a key has to be loaded, before a
// message can be processed or a nonce issued.
int aeadInit(ContextRecord* ctx, const AeadAlgorithm* algorithm, const void* parameter) noexcept {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    int tagLength = AEAD_TAG_MAX;
    if (parameter != nullptr) {
        // Copied bytewise because the untyped pointer promises no alignment for an int.
        std::memcpy(&tagLength, parameter, sizeof tagLength);
        if (tagLength == ARG_DEFAULT) tagLength = AEAD_TAG_MAX;
        if (tagLength < algorithm->tagMin || tagLength > AEAD_TAG_MAX) return STATUS_BAD_ARG4;
    }
    // The tag length is checked before this allocation, so a refused parameter leaves the context
    // without a state and init can be called again.
    if (int status = secureAlloc(&ctx->algorithmState, sizeof(AeadContext)); status < 0)
        return status;
    ctx->algorithmStateSize = static_cast<int>(sizeof(AeadContext));
    AeadContext* a = aeadContext(ctx);
    a->algorithm = algorithm;
    a->tagLength = tagLength;
    ctx->defaultParams = tagLength == AEAD_TAG_MAX ? 1 : 0;
    return STATUS_OK;
}

// The algorithm, tag length and key bytes are left alone, so the chosen tag length survives a
// change of key. The nonce count restarts because its limit applies to one key.
void aeadResetKey(AeadContext* a) noexcept {
    wipe(&a->message, sizeof a->message);
    a->phase = AEAD_PHASE_IDLE;
    a->opening = 0;
    a->dataLength = 0;
    a->noncesIssued = 0;
}

int aeadTagLength(const ContextRecord* ctx) noexcept {
    return aeadContext(ctx)->tagLength;
}

// The length is read when a tag is cut or compared, not at begin, so a change made during an
// incremental message applies to that message's tag.
int setAeadTagLength(ContextRecord* ctx, int tagLength) noexcept {
    AeadContext* a = aeadContext(ctx);
    if (tagLength < a->algorithm->tagMin || tagLength > AEAD_TAG_MAX) return STATUS_BAD_DATA;
    a->tagLength = tagLength;
    ctx->defaultParams = tagLength == AEAD_TAG_MAX ? 1 : 0;
    return STATUS_OK;
}

namespace {

// The AEAD context behind a handle, keyed; null with the status otherwise.
int aeadOf(ContextRecord* ctx, AeadContext** a) noexcept {
    // The mode test comes before aeadContext because only an AEAD row's algorithmState has the
    // AeadContext layout; the cast itself checks nothing.
    if (ctx->isPkc || ctx->capability->mode != MODE_AEAD) return STATUS_NOT_AVAILABLE;
    if (!ctx->keyLoaded) return STATUS_NO_KEY;
    *a = aeadContext(ctx);
    return STATUS_OK;
}

bool validNonce(const AeadAlgorithm* alg, const void* nonce, int length) noexcept {
    return nonce != nullptr && length >= alg->nonceMin && length <= alg->nonceMax;
}

// A buffer of `length` bytes at p: null only when empty.
bool validBuffer(const void* p, int length) noexcept {
    // A negative length with a non-null pointer passes here, so the callers test the sign
    // themselves.
    return p != nullptr || length == 0;
}

// in and out are the same buffer or apart.
bool apart(const void* in, const void* out, int length) noexcept {
    // Compared as integers, since ordering pointers into unrelated buffers is unspecified. With in
    // at 100 and length 16, out may be 100 or 116, but 108 is refused: 116 > 108 and 124 > 100.
    const auto i = reinterpret_cast<std::uintptr_t>(in), o = reinterpret_cast<std::uintptr_t>(out);
    const auto n = static_cast<std::uintptr_t>(length);
    return i == o || i + n <= o || o + n <= i;
}

int checkParameters(const AeadAlgorithm* alg, const AeadParameters* p) noexcept {
    if (p == nullptr || !validNonce(alg, p->nonce, p->nonceLength)) return STATUS_BAD_ARG2;
    if (p->aadLength < 0 || !validBuffer(p->aad, p->aadLength)) return STATUS_BAD_ARG2;
    return STATUS_OK;
}

int checkData(const void* in, const void* out, int length) noexcept {
    if (!validBuffer(in, length)) return STATUS_BAD_ARG3;
    // The length > 0 guard keeps a negative length from turning into a huge unsigned one inside
    // apart, and lets an empty message pass any two pointers.
    if (!validBuffer(out, length) || (length > 0 && !apart(in, out, length)))
        return STATUS_BAD_ARG4;
    if (length < 0) return STATUS_BAD_ARG5;
    return STATUS_OK; // an int length is far inside every algorithm's limit
}

const std::uint8_t* bytes(const void* p) noexcept {
    return static_cast<const std::uint8_t*>(p);
}

// Works on its own message state, so an incremental message in progress on the same context is
// left undisturbed, and neither dataLength nor noncesIssued changes.
int sealMessage(ContextRecord* ctx, const AeadParameters* p, const void* in, void* out, int length,
                void* tag) {
    AeadContext* a = nullptr;
    if (int status = aeadOf(ctx, &a); status < 0) return status;
    const AeadAlgorithm* alg = a->algorithm;
    if (int status = checkParameters(alg, p); status < 0) return status;
    if (int status = checkData(in, out, length); status < 0) return status;
    if (tag == nullptr) return STATUS_BAD_ARG6;
    Wiped<sizeof(AeadMessage)> state;
    auto* m = reinterpret_cast<AeadMessage*>(state.bytes);
    // finish writes all 16 bytes whatever the context's tag length, so the tag is built here and
    // not in the caller's buffer, which may be shorter.
    Wiped<AEAD_TAG_MAX> full;
    alg->begin(a->key, m, bytes(p->nonce), p->nonceLength);
    if (p->aadLength > 0)
        alg->aad(a->key, m, bytes(p->aad), static_cast<std::size_t>(p->aadLength));
    if (length > 0)
        alg->crypt(a->key, m, bytes(in), static_cast<std::uint8_t*>(out),
                   static_cast<std::size_t>(length), false);
    alg->finish(a->key, m, full.bytes);
    // A shorter tag is the front of the full one: with tagLength 12, bytes 0 to 11 are copied.
    std::memcpy(tag, full.bytes, static_cast<std::size_t>(a->tagLength));
    return STATUS_OK;
}

// The computed tag against the given one in constant time; on a mismatch the output is zeroed.
int checkTag(const AeadContext* a, const std::uint8_t* computed, const void* tag, void* out,
             std::size_t length) noexcept {
    // The verdict is public; the tag bytes and their differences are not.
    if (ctPublic(constantTimeEqual(computed, tag, static_cast<std::size_t>(a->tagLength))))
        return STATUS_OK;
    // After an in-place open this erases the ciphertext as well, since both share the buffer;
    // another attempt needs a fresh copy.
    if (length > 0) wipe(out, length);
    return STATUS_BAD_SIGNATURE;
}

// The data is decrypted into out before the tag is known, because crypt authenticates and decrypts
// in one pass. Until checkTag returns STATUS_OK, out holds unverified plaintext.
int openMessage(ContextRecord* ctx, const AeadParameters* p, const void* in, void* out, int length,
                const void* tag) {
    AeadContext* a = nullptr;
    if (int status = aeadOf(ctx, &a); status < 0) return status;
    const AeadAlgorithm* alg = a->algorithm;
    if (int status = checkParameters(alg, p); status < 0) return status;
    if (int status = checkData(in, out, length); status < 0) return status;
    if (tag == nullptr) return STATUS_BAD_ARG6;
    Wiped<sizeof(AeadMessage)> state;
    auto* m = reinterpret_cast<AeadMessage*>(state.bytes);
    Wiped<AEAD_TAG_MAX> full;
    alg->begin(a->key, m, bytes(p->nonce), p->nonceLength);
    if (p->aadLength > 0)
        alg->aad(a->key, m, bytes(p->aad), static_cast<std::size_t>(p->aadLength));
    if (length > 0)
        alg->crypt(a->key, m, bytes(in), static_cast<std::uint8_t*>(out),
                   static_cast<std::size_t>(length), true);
    alg->finish(a->key, m, full.bytes);
    return checkTag(a, full.bytes, tag, out, static_cast<std::size_t>(length));
}

// The arguments are checked before begin overwrites a->message, so a refused call leaves an
// earlier message able to continue.
int beginMessage(ContextRecord* ctx, const void* nonce, int nonceLength, int direction) {
    AeadContext* a = nullptr;
    if (int status = aeadOf(ctx, &a); status < 0) return status;
    if (nonce == nullptr) return STATUS_BAD_ARG2;
    if (!validNonce(a->algorithm, nonce, nonceLength)) return STATUS_BAD_ARG3;
    if (direction != AEAD_SEAL && direction != AEAD_OPEN) return STATUS_BAD_ARG4;
    // A message left unfinished is dropped.
    a->algorithm->begin(a->key, &a->message, bytes(nonce), nonceLength);
    a->phase = AEAD_PHASE_AAD;
    a->opening = direction == AEAD_OPEN ? 1 : 0;
    a->dataLength = 0;
    return STATUS_OK;
}

int addAad(ContextRecord* ctx, const void* aad, int length) {
    AeadContext* a = nullptr;
    if (int status = aeadOf(ctx, &a); status < 0) return status;
    if (!validBuffer(aad, length)) return STATUS_BAD_ARG2;
    if (length < 0) return STATUS_BAD_ARG3;
    // Tested before the length, so even an empty piece is refused once update has moved the phase
    // on.
    if (a->phase != AEAD_PHASE_AAD) return STATUS_AEAD_ORDER;
    if (length > 0)
        a->algorithm->aad(a->key, &a->message, bytes(aad), static_cast<std::size_t>(length));
    return STATUS_OK;
}

// The first successful call closes the associated data, even when its length is 0. The direction
// is the one fixed by beginMessage.
int update(ContextRecord* ctx, const void* in, void* out, int length) {
    AeadContext* a = nullptr;
    if (int status = aeadOf(ctx, &a); status < 0) return status;
    if (!validBuffer(in, length)) return STATUS_BAD_ARG2;
    if (!validBuffer(out, length) || (length > 0 && !apart(in, out, length)))
        return STATUS_BAD_ARG3;
    if (length < 0) return STATUS_BAD_ARG4;
    if (a->phase == AEAD_PHASE_IDLE) return STATUS_AEAD_ORDER;
    // The limit counts the whole message: refused before the piece changes anything.
    const auto n = static_cast<std::uint64_t>(length);
    // Subtracting avoids the overflow a sum could have, and cannot wrap because this test keeps
    // dataLength at or below maxData. With maxData 100 and 90 bytes done, a piece of 10 passes and
    // one of 11 is refused.
    if (n > a->algorithm->maxData - a->dataLength) return STATUS_AEAD_LIMIT;
    a->phase = AEAD_PHASE_DATA;
    a->dataLength += n;
    if (length > 0)
        a->algorithm->crypt(a->key, &a->message, bytes(in), static_cast<std::uint8_t*>(out),
                            static_cast<std::size_t>(length), a->opening != 0);
    return STATUS_OK;
}

// The non-null pointer selects the direction. The AAD phase is accepted too, which gives a tag
// over associated data alone or over nothing.
int finishMessage(ContextRecord* ctx, void* sealTag, const void* openTag) {
    AeadContext* a = nullptr;
    if (int status = aeadOf(ctx, &a); status < 0) return status;
    if (sealTag == nullptr && openTag == nullptr) return STATUS_BAD_ARG2;
    // The wrong final for the direction is refused before finish spends the state, so the right
    // one can still follow.
    if (a->phase == AEAD_PHASE_IDLE || (a->opening != 0) != (openTag != nullptr))
        return STATUS_AEAD_ORDER;
    Wiped<AEAD_TAG_MAX> full;
    a->algorithm->finish(a->key, &a->message, full.bytes);
    // The message ends before the verdict: after a mismatch, a second final gets STATUS_AEAD_ORDER
    // and a new begin is needed.
    wipe(&a->message, sizeof a->message);
    a->phase = AEAD_PHASE_IDLE;
    if (sealTag != nullptr) {
        std::memcpy(sealTag, full.bytes, static_cast<std::size_t>(a->tagLength));
        return STATUS_OK;
    }
    // No output is passed, since update has already handed the plaintext out piece by piece and
    // the context keeps no pointer to it. The caller must discard it when this reports a mismatch.
    return checkTag(a, full.bytes, openTag, nullptr, 0);
}

// The count covers only nonces issued here; those a caller picks for itself are not counted.
int makeNonce(ContextRecord* ctx, void* nonce, int length) {
    AeadContext* a = nullptr;
    if (int status = aeadOf(ctx, &a); status < 0) return status;
    if (nonce == nullptr) return STATUS_BAD_ARG2;
    const AeadAlgorithm* alg = a->algorithm;
    if (length != alg->nonceDefault) return STATUS_BAD_ARG3;
    // A limit of 0 means none. With a limit of 3, calls succeed at counts 0, 1 and 2, and the
    // fourth is refused.
    if (alg->maxRandomNonces != 0 && a->noncesIssued >= alg->maxRandomNonces)
        return STATUS_AEAD_LIMIT;
    const auto nonceFn = coreHooks().nonce;
    if (nonceFn == nullptr) return STATUS_NO_RANDOM;
    if (int status = nonceFn(nonce, length); status < 0) return status;
    // Reached only after the hook succeeds, so a failed request uses up none of the allowance.
    ++a->noncesIssued;
    return STATUS_OK;
}

} // namespace

extern "C" int cryptAeadSeal(int context, const AeadParameters* parameters, const void* in,
                             void* out, int length, void* tag) noexcept {
    return withContext(context, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        return sealMessage(ctx, parameters, in, out, length, tag);
    });
}

extern "C" int cryptAeadOpen(int context, const AeadParameters* parameters, const void* in,
                             void* out, int length, const void* tag) noexcept {
    return withContext(context, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        return openMessage(ctx, parameters, in, out, length, tag);
    });
}

extern "C" int cryptAeadBegin(int context, const void* nonce, int nonceLength,
                              int direction) noexcept {
    return withContext(context, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        return beginMessage(ctx, nonce, nonceLength, direction);
    });
}

extern "C" int cryptAeadAddAad(int context, const void* aad, int length) noexcept {
    return withContext(context, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return addAad(ctx, aad, length); });
}

extern "C" int cryptAeadUpdate(int context, const void* in, void* out, int length) noexcept {
    return withContext(context, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return update(ctx, in, out, length); });
}

extern "C" int cryptAeadSealFinal(int context, void* tag) noexcept {
    // finishMessage tells sealing from opening by which tag is non-null, so a null one is stopped
    // before it gets there.
    if (tag == nullptr) return STATUS_BAD_ARG2;
    return withContext(context, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return finishMessage(ctx, tag, nullptr); });
}

extern "C" int cryptAeadOpenFinal(int context, const void* tag) noexcept {
    if (tag == nullptr) return STATUS_BAD_ARG2;
    return withContext(context, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return finishMessage(ctx, nullptr, tag); });
}

extern "C" int cryptAeadNonce(int context, void* nonce, int length) noexcept {
    return withContext(context, STATUS_BAD_ARG1,
                       [&](ContextRecord* ctx) { return makeNonce(ctx, nonce, length); });
}

extern "C" int cryptAeadSizes(int context, int* nonceLength, int* tagLength) noexcept {
    return withContext(context, STATUS_BAD_ARG1, [&](ContextRecord* ctx) {
        // Repeats the mode test of aeadOf without its key test, so a caller can size its buffers
        // before loading a key.
        if (ctx->isPkc || ctx->capability->mode != MODE_AEAD) return STATUS_NOT_AVAILABLE;
        if (nonceLength == nullptr) return STATUS_BAD_ARG2;
        if (tagLength == nullptr) return STATUS_BAD_ARG3;
        // The nonce size reported is the default, the one length makeNonce accepts, though seal,
        // open and begin take any length within the algorithm's bounds.
        const AeadContext* a = aeadContext(ctx);
        *nonceLength = a->algorithm->nonceDefault;
        *tagLength = a->tagLength;
        return STATUS_OK;
    });
}
