// ciphers/rc4.cpp: the RC4 stream cipher: key scheduling, keystream, self-test and its one row.
//
// RC4 indexes its permutation with secret values by construction; no table access here can be
// made independent of the key.
#include "ciphers/ciphers.h"
#include "ciphers/ciphers_testing.h"
#include "core/bytes.h"
#include "core/memory.h"

namespace {

// Entries are kept in 32-bit slots: word loads and stores are the fastest on the hosts we
// target, and the x86-64 loop below relies on the upper bits of every entry being zero.
struct Rc4State {
    // A permutation of 0 to 255. Key setup and keystream steps only swap entries, so no value is
    // ever lost or repeated.
    std::uint32_t S[256];
    // Positions after the last byte produced, both below 256. They are kept between calls so that
    // the stream continues where it stopped.
    std::uint32_t i, j;
};

// Mixes the key into the table with 256 swaps. length must be at least 1, since the wrap test
// below compares after incrementing and would not match 0. Key bytes beyond the 256th would have
// no effect.
void scheduleKey(Rc4State* s, const std::uint8_t* key, int length) noexcept {
    for (std::uint32_t k = 0; k < 256; ++k) s->S[k] = k;
    std::uint32_t x = 0;
    int m = 0;
    for (int k = 0; k < 256; ++k) {
        const std::uint32_t t = s->S[k];
        // x carries over from step to step. With a key starting 01 23, step 0 gives x = 1 and
        // swaps entries 0 and 1; step 1 then finds 0 in S[1] and gives x = 1 + 0 + 0x23 = 0x24.
        x = (x + t + key[m]) & 0xFF;
        // t already holds the old S[k], so the swap works even when x equals k and leaves the
        // entry as it was.
        s->S[k] = s->S[x];
        s->S[x] = t;
        // Repeats the key without a division: a 5-byte key is read at 0, 1, 2, 3, 4, 0 and so on.
        if (++m == length) m = 0;
    }
    // A new key starts its stream from the first byte, whatever the state was used for before.
    s->i = s->j = 0;
}

// One keystream byte, the indexes in locals.
inline std::uint8_t nextByte(std::uint32_t* S, std::uint32_t& i, std::uint32_t& j) noexcept {
    // The index advances before it is used, so the first byte after key setup works on S[1] and
    // not S[0].
    i = (i + 1) & 0xFF;
    const std::uint32_t si = S[i];
    j = (j + si) & 0xFF;
    const std::uint32_t sj = S[j];
    // Both old values are in locals, so the swap holds when i equals j. The sum below is the same
    // before and after the swap, but the lookup must come after it, as the entry read may be one
    // of the two just moved.
    S[i] = sj;
    S[j] = si;
    return static_cast<std::uint8_t>(S[(si + sj) & 0xFF]);
}

bool portableOnly = false; // test switch: the generic loop on every host

// Eight bytes per pass from an i that is 7 modulo 8, so i+1..i+8 never wrap inside a pass and
// each S[i] is a fixed offset from one base. S[i+1] is read before S[i] is written back; it
// cannot alias S[i], and the store to S[j] that may alias it comes first.
#if defined(__x86_64__) && defined(__GNUC__)
// clang-format off
#define RC4_STEP(K, A, B)                                                                         \
    "addb %b[" #A "], %b[j]\n\t"                                                                  \
    "movl (%[S],%[j],4), %k[t]\n\t"                                                               \
    "movl %k[" #A "], (%[S],%[j],4)\n\t"                                                          \
    "movl 4*" #K "+4(%[S],%[p],4), %k[" #B "]\n\t"                                                \
    "movl %k[t], 4*" #K "(%[S],%[p],4)\n\t"                                                       \
    "addb %b[" #A "], %b[t]\n\t"                                                                  \
    "movb (%[S],%[t],4), %b[o]\n\t"                                                               \
    "rorq $8, %[o]\n\t"
// The eighth step leaves out the preload of the next entry. That entry is at p + 8, which may lie
// past the end of the table; the loop adds 8 to the byte register first, letting it wrap, and
// loads the entry afterwards.
#define RC4_LAST(K, A)                                                                            \
    "addb %b[" #A "], %b[j]\n\t"                                                                  \
    "movl (%[S],%[j],4), %k[t]\n\t"                                                               \
    "movl %k[" #A "], (%[S],%[j],4)\n\t"                                                          \
    "movl %k[t], 4*" #K "(%[S],%[p],4)\n\t"                                                       \
    "addb %b[" #A "], %b[t]\n\t"                                                                  \
    "movb (%[S],%[t],4), %b[o]\n\t"                                                               \
    "rorq $8, %[o]\n\t"
// clang-format on

// Byte-register arithmetic keeps j, p and t below 256 without masking; the eight keystream
// bytes gather in one register, rotated into place.
std::uint8_t* passes(Rc4State* s, std::uint8_t* data, std::size_t count) noexcept {
    // clang-format off
    std::uint64_t p = (s->i + 1) & 0xFF, j = s->j, a = s->S[p], b = 0, t = 0, o = 0;
    // count must be at least 1: the loop tests at the bottom, and decrementing 0 would wrap round.
    // Registers a and b take turns as the current entry and the preloaded one, and after eight
    // steps the roles are back where they began. The memory clobber is needed because the code
    // changes both the table and the data through pointers that the operand list does not
    // describe.
    __asm__ volatile("1:\n\t"
                     RC4_STEP(0, a, b) RC4_STEP(1, b, a) RC4_STEP(2, a, b) RC4_STEP(3, b, a)
                     RC4_STEP(4, a, b) RC4_STEP(5, b, a) RC4_STEP(6, a, b) RC4_LAST(7, b)
                     "addb $8, %b[p]\n\t"
                     "movl (%[S],%[p],4), %k[a]\n\t"
                     "xorq (%[d]), %[o]\n\t"
                     "movq %[o], (%[d])\n\t"
                     "addq $8, %[d]\n\t"
                     "decq %[n]\n\t"
                     "jnz 1b\n\t"
                     : [p] "+r"(p), [j] "+r"(j), [a] "+r"(a), [b] "+r"(b), [t] "+r"(t),
                       [o] "+r"(o), [d] "+r"(data), [n] "+r"(count)
                     : [S] "r"(s->S)
                     : "memory", "cc");
    // clang-format on
    s->i = static_cast<std::uint32_t>(p - 1) & 0xFF;
    // Only the low byte of j is ever added to, so its upper bits are still zero and no mask is
    // needed.
    s->j = static_cast<std::uint32_t>(j);
    return data;
}
#undef RC4_STEP
#undef RC4_LAST
constexpr bool haveAssembly = true;
#else
// Exists so that the call in keystream compiles on other targets. haveAssembly is false there, so
// the portable loop is chosen and this body does not run.
std::uint8_t* passes(Rc4State*, std::uint8_t* data, std::size_t) noexcept {
    return data;
}
constexpr bool haveAssembly = false;
#endif

// Same contract as passes: i must be 7 modulo 8 on entry, count is in units of eight bytes, and
// the return value points just past the data processed. Unlike the assembly loop it accepts a
// count of 0.
std::uint8_t* portablePasses(Rc4State* s, std::uint8_t* data, std::size_t count) noexcept {
    std::uint32_t* S = s->S;
    std::uint32_t i = s->i, j = s->j;
    for (; count > 0; --count, data += 8) {
        // P lies on a multiple of 8, so P[0] to P[7] stay inside the table: i = 7 gives S + 8, and
        // i = 255 wraps to S + 0.
        std::uint32_t* P = S + ((i + 1) & 0xFF);
        std::uint32_t si = P[0];
        std::uint64_t ks = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            j = (j + si) & 0xFF;
            const std::uint32_t sj = S[j];
            S[j] = si;
            // The last step must not read ahead: with i = 247, P is S + 248 and P[8] would be
            // outside the table. The next pass loads its first entry afresh through the wrapped
            // index.
            const std::uint32_t next = k < 7 ? P[k + 1] : 0;
            P[k] = sj;
            // Keystream byte k goes to bits 8k to 8k + 7, which leaves the first byte lowest.
            ks |= std::uint64_t{static_cast<std::uint8_t>(S[(si + sj) & 0xFF])} << (8 * k);
            si = next;
        }
        // Adding 8 keeps i at 7 modulo 8, also across the wrap: 255 becomes 7.
        i = (i + 8) & 0xFF;
        std::uint64_t v;
        std::memcpy(&v, data, 8);
        v ^= ks;
        std::memcpy(data, &v, 8);
    }
    s->i = i;
    s->j = j;
    return data;
}

// XORs n bytes of keystream into data in three stretches: single bytes up to the alignment the
// passes need, whole groups of eight, then the rest. The split affects speed only; the bytes are
// the same as from nextByte alone.
void keystream(Rc4State* s, std::uint8_t* data, std::size_t n) noexcept {
    std::uint32_t i = s->i, j = s->j;
    // From a fresh key i is 0, so seven single bytes come first. A 20-byte request then leaves 13:
    // one pass of eight and five at the end. A short request may finish inside this loop.
    for (; n > 0 && (i & 7) != 7; --n) *data++ ^= nextByte(s->S, i, j);
    // The passes take their indexes from the state, so the locals must be written back before the
    // call.
    s->i = i;
    s->j = j;
    // Guarantees a count of at least 1, which the assembly loop depends on.
    if (n >= 8) {
        data =
            haveAssembly && !portableOnly ? passes(s, data, n / 8) : portablePasses(s, data, n / 8);
        n &= 7;
    }
    // The passes have moved both indexes; going on with the old locals would repeat keystream
    // positions against a changed table.
    i = s->i;
    j = s->j;
    for (; n > 0; --n) *data++ ^= nextByte(s->S, i, j);
    s->i = i;
    s->j = j;
}

// The five vectors published with the algorithm's public description (the fifth is 512 bytes
// of 01 under the first key; its result is the published one).
constexpr std::uint8_t vector5Out[512] = {
    0x75, 0x95, 0xC3, 0xE6, 0x11, 0x4A, 0x09, 0x78, 0x0C, 0x4A, 0xD4, 0x52, 0x33, 0x8E, 0x1F, 0xFD,
    0x9A, 0x1B, 0xE9, 0x49, 0x8F, 0x81, 0x3D, 0x76, 0x53, 0x34, 0x49, 0xB6, 0x77, 0x8D, 0xCA, 0xD8,
    0xC7, 0x8A, 0x8D, 0x2B, 0xA9, 0xAC, 0x66, 0x08, 0x5D, 0x0E, 0x53, 0xD5, 0x9C, 0x26, 0xC2, 0xD1,
    0xC4, 0x90, 0xC1, 0xEB, 0xBE, 0x0C, 0xE6, 0x6D, 0x1B, 0x6B, 0x1B, 0x13, 0xB6, 0xB9, 0x19, 0xB8,
    0x47, 0xC2, 0x5A, 0x91, 0x44, 0x7A, 0x95, 0xE7, 0x5E, 0x4E, 0xF1, 0x67, 0x79, 0xCD, 0xE8, 0xBF,
    0x0A, 0x95, 0x85, 0x0E, 0x32, 0xAF, 0x96, 0x89, 0x44, 0x4F, 0xD3, 0x77, 0x10, 0x8F, 0x98, 0xFD,
    0xCB, 0xD4, 0xE7, 0x26, 0x56, 0x75, 0x00, 0x99, 0x0B, 0xCC, 0x7E, 0x0C, 0xA3, 0xC4, 0xAA, 0xA3,
    0x04, 0xA3, 0x87, 0xD2, 0x0F, 0x3B, 0x8F, 0xBB, 0xCD, 0x42, 0xA1, 0xBD, 0x31, 0x1D, 0x7A, 0x43,
    0x03, 0xDD, 0xA5, 0xAB, 0x07, 0x88, 0x96, 0xAE, 0x80, 0xC1, 0x8B, 0x0A, 0xF6, 0x6D, 0xFF, 0x31,
    0x96, 0x16, 0xEB, 0x78, 0x4E, 0x49, 0x5A, 0xD2, 0xCE, 0x90, 0xD7, 0xF7, 0x72, 0xA8, 0x17, 0x47,
    0xB6, 0x5F, 0x62, 0x09, 0x3B, 0x1E, 0x0D, 0xB9, 0xE5, 0xBA, 0x53, 0x2F, 0xAF, 0xEC, 0x47, 0x50,
    0x83, 0x23, 0xE6, 0x71, 0x32, 0x7D, 0xF9, 0x44, 0x44, 0x32, 0xCB, 0x73, 0x67, 0xCE, 0xC8, 0x2F,
    0x5D, 0x44, 0xC0, 0xD0, 0x0B, 0x67, 0xD6, 0x50, 0xA0, 0x75, 0xCD, 0x4B, 0x70, 0xDE, 0xDD, 0x77,
    0xEB, 0x9B, 0x10, 0x23, 0x1B, 0x6B, 0x5B, 0x74, 0x13, 0x47, 0x39, 0x6D, 0x62, 0x89, 0x74, 0x21,
    0xD4, 0x3D, 0xF9, 0xB4, 0x2E, 0x44, 0x6E, 0x35, 0x8E, 0x9C, 0x11, 0xA9, 0xB2, 0x18, 0x4E, 0xCB,
    0xEF, 0x0C, 0xD8, 0xE7, 0xA8, 0x77, 0xEF, 0x96, 0x8F, 0x13, 0x90, 0xEC, 0x9B, 0x3D, 0x35, 0xA5,
    0x58, 0x5C, 0xB0, 0x09, 0x29, 0x0E, 0x2F, 0xCD, 0xE7, 0xB5, 0xEC, 0x66, 0xD9, 0x08, 0x4B, 0xE4,
    0x40, 0x55, 0xA6, 0x19, 0xD9, 0xDD, 0x7F, 0xC3, 0x16, 0x6F, 0x94, 0x87, 0xF7, 0xCB, 0x27, 0x29,
    0x12, 0x42, 0x64, 0x45, 0x99, 0x85, 0x14, 0xC1, 0x5D, 0x53, 0xA1, 0x8C, 0x86, 0x4C, 0xE3, 0xA2,
    0xB7, 0x55, 0x57, 0x93, 0x98, 0x81, 0x26, 0x52, 0x0E, 0xAC, 0xF2, 0xE3, 0x06, 0x6E, 0x23, 0x0C,
    0x91, 0xBE, 0xE4, 0xDD, 0x53, 0x04, 0xF5, 0xFD, 0x04, 0x05, 0xB3, 0x5B, 0xD9, 0x9C, 0x73, 0x13,
    0x5D, 0x3D, 0x9B, 0xC3, 0x35, 0xEE, 0x04, 0x9E, 0xF6, 0x9B, 0x38, 0x67, 0xBF, 0x2D, 0x7B, 0xD1,
    0xEA, 0xA5, 0x95, 0xD8, 0xBF, 0xC0, 0x06, 0x6F, 0xF8, 0xD3, 0x15, 0x09, 0xEB, 0x0C, 0x6C, 0xAA,
    0x00, 0x6C, 0x80, 0x7A, 0x62, 0x3E, 0xF8, 0x4C, 0x3D, 0x33, 0xC1, 0x95, 0xD2, 0x3E, 0xE3, 0x20,
    0xC4, 0x0D, 0xE0, 0x55, 0x81, 0x57, 0xC8, 0x22, 0xD4, 0xB8, 0xC5, 0x69, 0xD8, 0x49, 0xAE, 0xD5,
    0x9D, 0x4E, 0x0F, 0xD7, 0xF3, 0x79, 0x58, 0x6B, 0x4B, 0x7F, 0xF6, 0x84, 0xED, 0x6A, 0x18, 0x9F,
    0x74, 0x86, 0xD4, 0x9B, 0x9C, 0x4B, 0xAD, 0x9B, 0xA2, 0x4B, 0x96, 0xAB, 0xF9, 0x24, 0x37, 0x2C,
    0x8A, 0x8F, 0xFF, 0xB1, 0x0D, 0x55, 0x35, 0x49, 0x00, 0xA7, 0x7A, 0x3D, 0xB5, 0xF2, 0x05, 0xE1,
    0xB9, 0x9F, 0xCD, 0x86, 0x60, 0x86, 0x3A, 0x15, 0x9A, 0xD4, 0xAB, 0xE4, 0x0F, 0xA4, 0x89, 0x34,
    0x16, 0x3D, 0xDD, 0xE5, 0x42, 0xA6, 0x58, 0x55, 0x40, 0xFD, 0x68, 0x3C, 0xBF, 0xD8, 0xC0, 0x0F,
    0x12, 0x12, 0x9A, 0x28, 0x4D, 0xEA, 0xCC, 0x4C, 0xDE, 0xFE, 0x58, 0xBE, 0x71, 0x37, 0x54, 0x1C,
    0x04, 0x71, 0x26, 0xC8, 0xD4, 0x9E, 0x27, 0x55, 0xAB, 0x18, 0x1A, 0xB7, 0xE9, 0x40, 0xB0, 0xC0};

// One test vector. The pointers refer to the constant arrays in this file, and length counts both
// input and output bytes.
struct KnownAnswer {
    const std::uint8_t* key;
    int keyLength;
    std::uint8_t fill; // every input byte, unless `input` is given
    // Null means that the input is length copies of fill.
    const std::uint8_t* input;
    int length;
    const std::uint8_t* output;
};

constexpr std::uint8_t key1[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr std::uint8_t key3[8] = {};
constexpr std::uint8_t key4[] = {0xEF, 0x01, 0x23, 0x45};
constexpr std::uint8_t out1[] = {0x75, 0xB7, 0x87, 0x80, 0x99, 0xE0, 0xC5, 0x96};
constexpr std::uint8_t out2[] = {0x74, 0x94, 0xC2, 0xE7, 0x10, 0x4B, 0x08, 0x79};
constexpr std::uint8_t out3[] = {0xDE, 0x18, 0x89, 0x41, 0xA3, 0x37, 0x5D, 0x3A};
constexpr std::uint8_t out4[] = {0xD6, 0xA1, 0x41, 0xA7, 0xEC, 0x3C, 0x38, 0xDF, 0xBD, 0x61};

// With seven single bytes needed after key setup, the 8- and 10-byte vectors never reach an
// eight-byte pass. Only the last one does: 512 bytes split into 7 singles, 63 passes and 1 final
// byte. Dropping it would leave the bulk loops untested.
constexpr KnownAnswer knownAnswers[] = {{key1, 8, 0, key1, 8, out1},
                                        {key1, 8, 0x00, nullptr, 8, out2},
                                        {key3, 8, 0x00, nullptr, 8, out3},
                                        {key4, 4, 0x00, nullptr, 10, out4},
                                        {key1, 8, 0x01, nullptr, 512, vector5Out}};

// Runs the vectors through the same scheduleKey and keystream that real contexts use, so it tests
// whichever bulk loop is selected at the time. The buffer is sized for the longest vector.
int selfTest() {
    Rc4State state;
    Wiped<512> buffer;
    for (const KnownAnswer& v : knownAnswers) {
        const auto n = static_cast<std::size_t>(v.length);
        if (v.input != nullptr)
            std::memcpy(buffer.bytes, v.input, n);
        else
            std::memset(buffer.bytes, v.fill, n);
        scheduleKey(&state, v.key, v.keyLength); // the 4-byte key of vector 4 bypasses the row
        keystream(&state, buffer.bytes, n);
        if (std::memcmp(buffer.bytes, v.output, n) != 0) {
            // The state is wiped on the failing path as well as at the normal end.
            wipe(&state, sizeof state);
            return STATUS_SELFTEST;
        }
    }
    wipe(&state, sizeof state);
    return STATUS_OK;
}

// Allocates the cipher state only; the table is not filled until initKey runs. The parameter
// argument is ignored, and a context that already holds either block is refused.
int initEx(ContextRecord* ctx, const void*) {
    if (ctx->algorithmState != nullptr || ctx->hashState != nullptr) return STATUS_INITED;
    if (int status = secureAlloc(&ctx->algorithmState, sizeof(Rc4State)); status < 0) return status;
    ctx->algorithmStateSize = sizeof(Rc4State);
    return STATUS_OK;
}

int init(ContextRecord* ctx) {
    return initEx(ctx, nullptr);
}

// Frees the one block that initEx allocates.
int end(ContextRecord* ctx) {
    secureFree(&ctx->algorithmState);
    return STATUS_OK;
}

// Needs the state from initEx. Setting a key again, even the same one, restarts the keystream at
// its first byte.
int initKey(ContextRecord* ctx) {
    scheduleKey(static_cast<Rc4State*>(ctx->algorithmState), ctx->key, ctx->keyLength);
    return STATUS_OK;
}

// Serves both directions, because XORing the same keystream twice restores the data; decryption
// must start from the same key and position. Calls may split the data freely: 5 bytes and then 15
// give the same output as 20 at once. length must not be negative, as the cast would turn it into
// a huge count.
int crypt(ContextRecord* ctx, std::uint8_t* data, int length) {
    keystream(static_cast<Rc4State*>(ctx->algorithmState), data, static_cast<std::size_t>(length));
    return STATUS_OK;
}

// The block size of 1 fits a cipher that takes data of any length, and encrypt and decrypt share
// one function.
constexpr AlgorithmCapability rc4RowArray[] = {{.algorithm = ALGO_RC4,
                                                .mode = MODE_STREAM,
                                                .blockSize = 1,
                                                .algorithmName = "RC4",
                                                .modeName = "Stream",
                                                .minKeySize = 5,
                                                .keySize = 16,
                                                .maxKeySize = 256,
                                                .selfTest = selfTest,
                                                .init = init,
                                                .initEx = initEx,
                                                .end = end,
                                                .initKey = initKey,
                                                .encrypt = crypt,
                                                .decrypt = crypt}};

} // namespace

// Declared extern first because a const object at namespace scope would otherwise be visible in
// this file only.
extern const RowSet rc4Rows;
constinit const RowSet rc4Rows = {rc4RowArray, 1};

// Returns the former setting so that a caller can put it back afterwards. The switch is read on
// each keystream call that has at least eight bytes left after alignment, and changes nothing
// where there is no assembly loop.
bool setRc4Portable(bool portable) noexcept {
    const bool previous = portableOnly;
    portableOnly = portable;
    return previous;
}
