// ciphers/aes_ni.cpp: the AES hardware path: AES-NI loops for every mode, VAES loops with 512-bit
// registers for the directions whose blocks are independent, the CPUID probes, and the rows' mode
// routines, which take the bitsliced routines under the portable switch. No tables.
#include "ciphers/aes_internal.h"

#include <cstring>

#ifdef TESSERA_AES_NI
#include <cpuid.h>
// The 512-bit intrinsics start from an undefined vector that this compiler's flow analysis
// reports as uninitialised wherever they inline.
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#endif

namespace aes {

namespace {

template <int Index, bool Decrypt> int portableCall(ContextRecord* ctx, std::uint8_t* d, int n) {
    needSliced(contextState(ctx));
    return (Decrypt ? portableRows[Index].decrypt : portableRows[Index].encrypt)(ctx, d, n);
}

#ifdef TESSERA_AES_NI

#define TESSERA_AES_TARGET __attribute__((target("aes,sse4.1")))
#define TESSERA_VAES_TARGET __attribute__((target("aes,sse4.1,avx2,avx512f,avx512vl,vaes")))

TESSERA_AES_TARGET inline __m128i loadBlock(const std::uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TESSERA_AES_TARGET inline void storeBlock(std::uint8_t* p, __m128i v) noexcept {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

template <int Nr> struct Ni {
    // The round keys in registers: every loop below loads them once.
    // The round keys once per loop; wiped after it (the first is the key itself), which also keeps
    // them in this one place rather than in spill slots of their own.
    struct Keys {
        __m128i k[Nr + 1];
        Keys() = default;
        Keys(const Keys&) = delete;
        ~Keys() { wipe(k, sizeof k); }
    };
    TESSERA_AES_TARGET static void load(Keys& keys, const std::uint8_t (*rk)[16]) noexcept {
        for (int i = 0; i <= Nr; ++i) keys.k[i] = loadBlock(rk[i]);
    }
    TESSERA_AES_TARGET static __m128i encrypt(const Keys& K, __m128i x) noexcept {
        x = _mm_xor_si128(x, K.k[0]);
        for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
        return _mm_aesenclast_si128(x, K.k[Nr]);
    }
    TESSERA_AES_TARGET static __m128i decrypt(const Keys& K, __m128i x) noexcept {
        x = _mm_xor_si128(x, K.k[0]);
        for (int r = 1; r < Nr; ++r) x = _mm_aesdec_si128(x, K.k[r]);
        return _mm_aesdeclast_si128(x, K.k[Nr]);
    }
    // Eight independent blocks side by side: the round instructions pipeline.
    template <bool Decrypt>
    TESSERA_AES_TARGET static void eight(const Keys& K, __m128i* x) noexcept {
        for (int i = 0; i < 8; ++i) x[i] = _mm_xor_si128(x[i], K.k[0]);
        for (int r = 1; r < Nr; ++r)
            for (int i = 0; i < 8; ++i)
                x[i] = Decrypt ? _mm_aesdec_si128(x[i], K.k[r]) : _mm_aesenc_si128(x[i], K.k[r]);
        for (int i = 0; i < 8; ++i)
            x[i] =
                Decrypt ? _mm_aesdeclast_si128(x[i], K.k[Nr]) : _mm_aesenclast_si128(x[i], K.k[Nr]);
    }

    template <bool Decrypt>
    TESSERA_AES_TARGET static void ecb(const AesState* s, std::uint8_t* data,
                                       std::size_t blocks) noexcept {
        Keys K;
        load(K, Decrypt ? s->dec : s->enc);
        for (; blocks >= 8; blocks -= 8, data += 128) {
            __m128i x[8];
            for (int i = 0; i < 8; ++i) x[i] = loadBlock(data + 16 * i);
            eight<Decrypt>(K, x);
            for (int i = 0; i < 8; ++i) storeBlock(data + 16 * i, x[i]);
        }
        for (; blocks > 0; --blocks, data += 16)
            storeBlock(data, Decrypt ? decrypt(K, loadBlock(data)) : encrypt(K, loadBlock(data)));
    }

    // The chain is the rounds alone: the last round key carries the next block's plaintext and
    // first round key, so aesenclast yields the next block's input, and the ciphertext comes
    // from it off the chain.
    TESSERA_AES_TARGET static void cbcEncrypt(const AesState* s, std::uint8_t* iv,
                                              std::uint8_t* data, std::size_t blocks) noexcept {
        if (blocks == 0) return;
        Keys K;
        load(K, s->enc);
        const __m128i lastFirst = _mm_xor_si128(K.k[Nr], K.k[0]);
        __m128i x = _mm_xor_si128(_mm_xor_si128(loadBlock(data), K.k[0]), loadBlock(iv));
        for (; blocks > 1; --blocks, data += 16) {
            for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
            const __m128i next = loadBlock(data + 16);
            x = _mm_aesenclast_si128(x, _mm_xor_si128(lastFirst, next));
            storeBlock(data, _mm_xor_si128(x, _mm_xor_si128(next, K.k[0])));
        }
        for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
        x = _mm_aesenclast_si128(x, K.k[Nr]);
        storeBlock(data, x);
        storeBlock(iv, x);
    }

    TESSERA_AES_TARGET static void cbcDecrypt(const AesState* s, std::uint8_t* iv,
                                              std::uint8_t* data, std::size_t blocks) noexcept {
        Keys K;
        load(K, s->dec);
        __m128i v = loadBlock(iv);
        for (; blocks >= 8; blocks -= 8, data += 128) {
            __m128i c[8], x[8];
            for (int i = 0; i < 8; ++i) x[i] = c[i] = loadBlock(data + 16 * i);
            eight<true>(K, x);
            storeBlock(data, _mm_xor_si128(x[0], v));
            for (int i = 1; i < 8; ++i) storeBlock(data + 16 * i, _mm_xor_si128(x[i], c[i - 1]));
            v = c[7];
        }
        for (; blocks > 0; --blocks, data += 16) {
            const __m128i c = loadBlock(data);
            storeBlock(data, _mm_xor_si128(decrypt(K, c), v));
            v = c;
        }
        storeBlock(iv, v);
    }

    // Whole blocks of CFB or OFB from a register that starts a fresh block; the register ends
    // holding the last ciphertext (CFB) or key stream block (OFB).
    template <bool Cfb, bool Decrypt>
    TESSERA_AES_TARGET static void feedback(const AesState* s, std::uint8_t* reg,
                                            std::uint8_t* data, std::size_t blocks) noexcept {
        Keys K;
        load(K, s->enc);
        __m128i v = loadBlock(reg);
        if (Cfb && !Decrypt && blocks > 0) {
            // As in CBC, the chain is the rounds alone: the last round key carries the
            // plaintext and the first round key, so aesenclast yields the next block's input.
            const __m128i lastFirst = _mm_xor_si128(K.k[Nr], K.k[0]);
            __m128i x = _mm_xor_si128(v, K.k[0]);
            for (; blocks > 0; --blocks, data += 16) {
                for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
                x = _mm_aesenclast_si128(x, _mm_xor_si128(lastFirst, loadBlock(data)));
                storeBlock(data, _mm_xor_si128(x, K.k[0]));
            }
            v = _mm_xor_si128(x, K.k[0]);
        }
        if (Cfb && Decrypt) { // the cipher inputs are all known: eight at a time
            for (; blocks >= 8; blocks -= 8, data += 128) {
                __m128i c[8], x[8];
                x[0] = v;
                for (int i = 0; i < 8; ++i) c[i] = loadBlock(data + 16 * i);
                for (int i = 1; i < 8; ++i) x[i] = c[i - 1];
                eight<false>(K, x);
                for (int i = 0; i < 8; ++i) storeBlock(data + 16 * i, _mm_xor_si128(x[i], c[i]));
                v = c[7];
            }
        }
        for (; blocks > 0; --blocks, data += 16) {
            const __m128i stream = encrypt(K, v);
            const __m128i in = loadBlock(data);
            const __m128i out = _mm_xor_si128(in, stream);
            storeBlock(data, out);
            v = Cfb ? (Decrypt ? in : out) : stream;
        }
        storeBlock(reg, v);
    }

    // PCBC: v the previous ciphertext, q the previous plaintext. As in CBC the chain is the
    // rounds alone: a block's input is its plaintext and the previous plaintext, which the last
    // round key of the block before carries with the first round key.
    TESSERA_AES_TARGET static void pcbcEncrypt(const AesState* s, std::uint8_t* chain,
                                               std::uint8_t* data, std::size_t blocks) noexcept {
        if (blocks == 0) return;
        Keys K;
        load(K, s->enc);
        const __m128i lastFirst = _mm_xor_si128(K.k[Nr], K.k[0]);
        __m128i q = loadBlock(data);
        __m128i x = _mm_xor_si128(_mm_xor_si128(q, loadBlock(chain + 16)),
                                  _mm_xor_si128(loadBlock(chain), K.k[0]));
        for (; blocks > 1; --blocks, data += 16) {
            for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
            const __m128i p = loadBlock(data + 16);
            const __m128i carried = _mm_xor_si128(p, q); // this plaintext and the one before
            q = p;
            x = _mm_aesenclast_si128(x, _mm_xor_si128(lastFirst, carried));
            storeBlock(data, _mm_xor_si128(x, _mm_xor_si128(carried, K.k[0])));
        }
        for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, K.k[r]);
        x = _mm_aesenclast_si128(x, K.k[Nr]);
        storeBlock(data, x);
        storeBlock(chain, x);
        storeBlock(chain + 16, q);
    }
    // The block decryptions are independent; only the XOR chain is serial.
    TESSERA_AES_TARGET static void pcbcDecrypt(const AesState* s, std::uint8_t* chain,
                                               std::uint8_t* data, std::size_t blocks) noexcept {
        Keys K;
        load(K, s->dec);
        __m128i v = loadBlock(chain), q = loadBlock(chain + 16);
        for (; blocks >= 8; blocks -= 8, data += 128) {
            __m128i c[8], x[8];
            for (int i = 0; i < 8; ++i) x[i] = c[i] = loadBlock(data + 16 * i);
            eight<true>(K, x);
            for (int i = 0; i < 8; ++i) { // the chain is one XOR a block
                q = _mm_xor_si128(q, _mm_xor_si128(x[i], v));
                storeBlock(data + 16 * i, q);
                v = c[i];
            }
        }
        for (; blocks > 0; --blocks, data += 16) {
            const __m128i c = loadBlock(data);
            q = _mm_xor_si128(_mm_xor_si128(decrypt(K, c), q), v);
            storeBlock(data, q);
            v = c;
        }
        storeBlock(chain, v);
        storeBlock(chain + 16, q);
    }

    // VAES: four blocks per 512-bit register, four registers side by side.
    struct WideKeys {
        __m512i k[Nr + 1];
        WideKeys() = default;
        WideKeys(const WideKeys&) = delete;
        ~WideKeys() { wipe(k, sizeof k); }
    };
    TESSERA_VAES_TARGET static void loadWide(WideKeys& keys,
                                             const std::uint8_t (*rk)[16]) noexcept {
        for (int i = 0; i <= Nr; ++i) keys.k[i] = _mm512_broadcast_i32x4(loadBlock(rk[i]));
    }
    template <bool Decrypt>
    TESSERA_VAES_TARGET static void sixteen(const WideKeys& K, __m512i* x) noexcept {
        for (int i = 0; i < 4; ++i) x[i] = _mm512_xor_si512(x[i], K.k[0]);
        for (int r = 1; r < Nr; ++r)
            for (int i = 0; i < 4; ++i)
                x[i] = Decrypt ? _mm512_aesdec_epi128(x[i], K.k[r])
                               : _mm512_aesenc_epi128(x[i], K.k[r]);
        for (int i = 0; i < 4; ++i)
            x[i] = Decrypt ? _mm512_aesdeclast_epi128(x[i], K.k[Nr])
                           : _mm512_aesenclast_epi128(x[i], K.k[Nr]);
    }
    template <bool Decrypt>
    TESSERA_VAES_TARGET static void ecbWide(const AesState* s, std::uint8_t* data,
                                            std::size_t blocks) noexcept {
        {
            WideKeys K;
            loadWide(K, Decrypt ? s->dec : s->enc);
            for (; blocks >= 16; blocks -= 16, data += 256) {
                __m512i x[4];
                for (int i = 0; i < 4; ++i) x[i] = _mm512_loadu_si512(data + 64 * i);
                sixteen<Decrypt>(K, x);
                for (int i = 0; i < 4; ++i) _mm512_storeu_si512(data + 64 * i, x[i]);
            }
        }
        ecb<Decrypt>(s, data, blocks);
    }
    TESSERA_VAES_TARGET static void cbcDecryptWide(const AesState* s, std::uint8_t* iv,
                                                   std::uint8_t* data,
                                                   std::size_t blocks) noexcept {
        if (blocks >= 16) {
            WideKeys K;
            loadWide(K, s->dec);
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
            for (; blocks >= 16; blocks -= 16, data += 256) {
                __m512i c[4], x[4];
                for (int i = 0; i < 4; ++i) x[i] = c[i] = _mm512_loadu_si512(data + 64 * i);
                sixteen<true>(K, x);
                // The previous ciphertext of each block: the register's blocks moved up one,
                // the last block of the register before (or the IV) in the first place.
                __m512i prev = _mm512_alignr_epi64(c[0], _mm512_broadcast_i32x4(v), 6);
                _mm512_storeu_si512(data, _mm512_xor_si512(x[0], prev));
                for (int i = 1; i < 4; ++i) {
                    prev = _mm512_alignr_epi64(c[i], c[i - 1], 6);
                    _mm512_storeu_si512(data + 64 * i, _mm512_xor_si512(x[i], prev));
                }
                v = _mm512_extracti32x4_epi32(c[3], 3);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), v);
        }
        cbcDecrypt(s, iv, data, blocks);
    }
    // CFB decryption: a block's key stream is the previous ciphertext encrypted, so the cipher
    // inputs are the ciphertext moved up one block with the register in the first place.
    TESSERA_VAES_TARGET static void cfbDecryptWide(const AesState* s, std::uint8_t* reg,
                                                   std::uint8_t* data,
                                                   std::size_t blocks) noexcept {
        if (blocks >= 16) {
            WideKeys K;
            loadWide(K, s->enc);
            __m128i v = loadBlock(reg);
            for (; blocks >= 16; blocks -= 16, data += 256) {
                __m512i c[4], x[4];
                for (int i = 0; i < 4; ++i) c[i] = _mm512_loadu_si512(data + 64 * i);
                x[0] = _mm512_alignr_epi64(c[0], _mm512_broadcast_i32x4(v), 6);
                for (int i = 1; i < 4; ++i) x[i] = _mm512_alignr_epi64(c[i], c[i - 1], 6);
                sixteen<false>(K, x);
                for (int i = 0; i < 4; ++i)
                    _mm512_storeu_si512(data + 64 * i, _mm512_xor_si512(x[i], c[i]));
                v = _mm512_extracti32x4_epi32(c[3], 3);
            }
            storeBlock(reg, v);
        }
        feedback<true, true>(s, reg, data, blocks);
    }
    // The serial half of PCBC decryption over sixteen staged D(C_i): P_i = P_(i-1) ^ D(C_i) ^
    // C_(i-1), one XOR a block on the chain; v and q the previous ciphertext and plaintext.
    TESSERA_AES_TARGET static void pcbcChain(const std::uint8_t* staged, std::uint8_t* data,
                                             __m128i& v, __m128i& q) noexcept {
        for (int i = 0; i < 16; ++i) {
            const __m128i c = loadBlock(data + 16 * i);
            q = _mm_xor_si128(q, _mm_xor_si128(loadBlock(staged + 16 * i), v));
            storeBlock(data + 16 * i, q);
            v = c;
        }
    }
    // The D(C_i) of sixteen blocks into a staging buffer.
    TESSERA_VAES_TARGET static void stageSixteen(const WideKeys& K, const std::uint8_t* data,
                                                 std::uint8_t* staged) noexcept {
        __m512i x[4];
        for (int i = 0; i < 4; ++i) x[i] = _mm512_loadu_si512(data + 64 * i);
        sixteen<true>(K, x);
        for (int i = 0; i < 4; ++i) _mm512_store_si512(staged + 64 * i, x[i]);
    }
    // PCBC decryption: the D(C_i) sixteen at a time, the chain in 128-bit steps from the staging
    // buffers (moving blocks between lanes would cost shuffles, which compete with the rounds),
    // one pass behind the rounds so that the two overlap.
    TESSERA_VAES_TARGET static void pcbcDecryptWide(const AesState* s, std::uint8_t* chain,
                                                    std::uint8_t* data,
                                                    std::size_t blocks) noexcept {
        if (blocks >= 16) {
            WideKeys K;
            loadWide(K, s->dec);
            alignas(64) std::uint8_t staged[2][256];
            __m128i v = loadBlock(chain), q = loadBlock(chain + 16);
            int k = 0;
            stageSixteen(K, data, staged[k]);
            for (blocks -= 16, data += 256; blocks >= 16; blocks -= 16, data += 256, k ^= 1) {
                stageSixteen(K, data, staged[k ^ 1]);
                pcbcChain(staged[k], data - 256, v, q);
            }
            pcbcChain(staged[k], data - 256, v, q);
            wipe(staged, sizeof staged);
            storeBlock(chain, v);
            storeBlock(chain + 16, q);
        }
        pcbcDecrypt(s, chain, data, blocks);
    }
};

// Calls F<Nr>::run(args...) for the state's round count.
template <template <int> class F, class... Args> void byRounds(int rounds, Args... args) noexcept {
    if (rounds == 10)
        F<10>::run(args...);
    else if (rounds == 12)
        F<12>::run(args...);
    else
        F<14>::run(args...);
}

template <bool Decrypt, bool Wide> struct EcbOp {
    template <int Nr> struct At {
        static void run(const AesState* s, std::uint8_t* d, std::size_t n) noexcept {
            if (Wide)
                Ni<Nr>::template ecbWide<Decrypt>(s, d, n);
            else
                Ni<Nr>::template ecb<Decrypt>(s, d, n);
        }
    };
};
template <int Nr> struct CbcEncryptOp {
    static void run(const AesState* s, std::uint8_t* iv, std::uint8_t* d, std::size_t n) noexcept {
        Ni<Nr>::cbcEncrypt(s, iv, d, n);
    }
};
template <bool Wide> struct CbcDecryptOp {
    template <int Nr> struct At {
        static void run(const AesState* s, std::uint8_t* iv, std::uint8_t* d,
                        std::size_t n) noexcept {
            if (Wide)
                Ni<Nr>::cbcDecryptWide(s, iv, d, n);
            else
                Ni<Nr>::cbcDecrypt(s, iv, d, n);
        }
    };
};
// Wide: the VAES loops, which exist for the directions whose blocks are independent.
template <bool Cfb, bool Decrypt, bool Wide> struct FeedbackOp {
    template <int Nr> struct At {
        static void run(const AesState* s, std::uint8_t* r, std::uint8_t* d,
                        std::size_t n) noexcept {
            if (Cfb && Decrypt && Wide)
                Ni<Nr>::cfbDecryptWide(s, r, d, n);
            else
                Ni<Nr>::template feedback<Cfb, Decrypt>(s, r, d, n);
        }
    };
};
template <bool Decrypt, bool Wide> struct PcbcOp {
    template <int Nr> struct At {
        static void run(const AesState* s, std::uint8_t* c, std::uint8_t* d,
                        std::size_t n) noexcept {
            if (Decrypt && Wide)
                Ni<Nr>::pcbcDecryptWide(s, c, d, n);
            else if (Decrypt)
                Ni<Nr>::pcbcDecrypt(s, c, d, n);
            else
                Ni<Nr>::pcbcEncrypt(s, c, d, n);
        }
    };
};
template <int Nr> struct OneBlockOp {
    static void run(const AesState* s, std::uint8_t* block) noexcept {
        Ni<Nr>::template ecb<false>(s, block, 1);
    }
};

// A round key's words each XORed with all the words before it, the first step of the schedule
// over a whole 128-bit key: two shifts on the chain rather than three.
TESSERA_AES_TARGET inline __m128i spread(__m128i k) noexcept {
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, _mm_slli_si128(k, 8));
}
// The next round key from one before it (AES-128) or two (AES-256, the even ones): SubWord of
// RotWord of the last word with the round constant, from aeskeygenassist's fourth word.
template <int Rcon> TESSERA_AES_TARGET inline __m128i nextKey(__m128i k, __m128i last) noexcept {
    return _mm_xor_si128(spread(k), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(last, Rcon), 0xFF));
}
// AES-256's odd round keys: SubWord of the last word alone, aeskeygenassist's third word.
TESSERA_AES_TARGET inline __m128i nextOddKey(__m128i k, __m128i last) noexcept {
    return _mm_xor_si128(spread(k), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(last, 0), 0xAA));
}

template <int... Rcon>
TESSERA_AES_TARGET inline void roundKeys128(std::uint8_t (*rk)[16], __m128i k) noexcept {
    int r = 0;
    storeBlock(rk[r++], k);
    ((k = nextKey<Rcon>(k, k), storeBlock(rk[r++], k)), ...);
}

template <int... Rcon>
TESSERA_AES_TARGET inline void roundKeys256(std::uint8_t (*rk)[16], __m128i a, __m128i b) noexcept {
    int r = 0;
    storeBlock(rk[r++], a);
    storeBlock(rk[r++], b);
    ((a = nextKey<Rcon>(a, b), storeBlock(rk[r++], a),
      r < 15 ? (b = nextOddKey(b, a), storeBlock(rk[r++], b)) : void()),
     ...);
}

// AES-192's six-word steps straddle the 128-bit rows: a word at a time, SubWord by aesenclast on
// the word in all four columns (where ShiftRows moves nothing), straight into the rows, which
// lie end to end as the schedule does.
TESSERA_AES_TARGET void roundKeys192(std::uint8_t* w) noexcept {
    constexpr int nk = 6, words = 52;
    std::uint32_t rcon = 1;
    for (int i = nk; i < words; i += nk) {
        std::uint32_t t = load32le(w + 4 * (i - 1));
        const __m128i v = _mm_set1_epi32(static_cast<int>((t >> 8) | (t << 24)));
        t = static_cast<std::uint32_t>(
                _mm_cvtsi128_si32(_mm_aesenclast_si128(v, _mm_setzero_si128()))) ^
            rcon;
        rcon <<= 1;
        for (int j = 0; j < nk && i + j < words; ++j) {
            t ^= load32le(w + 4 * (i + j - nk));
            store32le(w + 4 * (i + j), t);
        }
    }
}

} // namespace

TESSERA_AES_TARGET void hardwareRoundKeys(AesState* s, const std::uint8_t* key,
                                          int length) noexcept {
    if (length == 16) {
        roundKeys128<0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36>(s->enc,
                                                                                 loadBlock(key));
    } else if (length == 32) {
        roundKeys256<0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40>(s->enc, loadBlock(key),
                                                               loadBlock(key + 16));
    } else {
        auto* w = reinterpret_cast<std::uint8_t*>(&s->enc); // the rows as one array
        std::memcpy(w, key, 24);
        roundKeys192(w);
    }
}

// The equivalent inverse cipher's round keys: InvMixColumns of the middle ones, in reverse.
TESSERA_AES_TARGET void hardwareInverseKeys(AesState* s) noexcept {
    const int nr = s->rounds;
    storeBlock(s->dec[0], loadBlock(s->enc[nr]));
    for (int r = 1; r < nr; ++r) storeBlock(s->dec[r], _mm_aesimc_si128(loadBlock(s->enc[nr - r])));
    storeBlock(s->dec[nr], loadBlock(s->enc[0]));
    s->built = static_cast<std::uint8_t>(s->built | inverseKeys);
}

bool cpuHasAesNi() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ecx & bit_AES) != 0 && (ecx & bit_SSE4_1) != 0;
}

// VAES with 512-bit registers: AVX-512 F and VL, and the operating system saving the ZMM state.
bool cpuHasVaes512() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!cpuHasAesNi()) return false;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0xE6) != 0xE6) return false; // XMM, YMM, opmask, ZMM upper halves, ZMM 16..31
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0 && (ecx & bit_VAES) != 0;
}

#else

} // namespace

void hardwareRoundKeys(AesState*, const std::uint8_t*, int) noexcept {}
void hardwareInverseKeys(AesState*) noexcept {}

bool cpuHasAesNi() noexcept {
    return false;
}
bool cpuHasVaes512() noexcept {
    return false;
}

#endif

#ifdef TESSERA_AES_NI

void hardwareEcb(int path, const AesState* s, std::uint8_t* data, std::size_t blocks,
                 bool decrypt) noexcept {
    if (path == vaes && decrypt)
        byRounds<EcbOp<true, true>::template At>(s->rounds, s, data, blocks);
    else if (path == vaes)
        byRounds<EcbOp<false, true>::template At>(s->rounds, s, data, blocks);
    else if (decrypt)
        byRounds<EcbOp<true, false>::template At>(s->rounds, s, data, blocks);
    else
        byRounds<EcbOp<false, false>::template At>(s->rounds, s, data, blocks);
}

template <bool Decrypt> int ecbRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    const int path = currentPath();
    if (path == portable) return portableCall<0, Decrypt>(ctx, data, length);
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    AesState* s = contextState(ctx);
    if (Decrypt) needInverse(s);
    const auto n = static_cast<std::size_t>(length / kBlock);
    if (path == vaes)
        byRounds<EcbOp<Decrypt, true>::template At>(s->rounds, s, data, n);
    else
        byRounds<EcbOp<Decrypt, false>::template At>(s->rounds, s, data, n);
    return STATUS_OK;
}

int cbcEncryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    if (currentPath() == portable) return portableCall<1, false>(ctx, data, length);
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    const AesState* s = contextState(ctx);
    byRounds<CbcEncryptOp>(s->rounds, s, ctx->currentIV, data,
                           static_cast<std::size_t>(length / kBlock));
    return STATUS_OK;
}

int cbcDecryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    const int path = currentPath();
    if (path == portable) return portableCall<1, true>(ctx, data, length);
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    AesState* s = contextState(ctx);
    needInverse(s);
    const auto n = static_cast<std::size_t>(length / kBlock);
    if (path == vaes)
        byRounds<CbcDecryptOp<true>::template At>(s->rounds, s, ctx->currentIV, data, n);
    else
        byRounds<CbcDecryptOp<false>::template At>(s->rounds, s, ctx->currentIV, data, n);
    return STATUS_OK;
}

template <bool Decrypt> int pcbcRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    const int path = currentPath();
    if (path == portable) return portableCall<4, Decrypt>(ctx, data, length);
    if (length % kBlock != 0) return STATUS_BAD_ARG3;
    AesState* s = contextState(ctx);
    if (Decrypt) needInverse(s);
    const auto n = static_cast<std::size_t>(length / kBlock);
    if (path == vaes)
        byRounds<PcbcOp<Decrypt, true>::template At>(s->rounds, s, ctx->currentIV, data, n);
    else
        byRounds<PcbcOp<Decrypt, false>::template At>(s->rounds, s, ctx->currentIV, data, n);
    return STATUS_OK;
}

// CFB and OFB with the byte-granular edges of the shared routine and whole blocks in hardware.
template <bool Cfb, bool Decrypt>
int feedbackRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    const int path = currentPath();
    if (path == portable) return portableCall < Cfb ? 2 : 3, Decrypt > (ctx, data, length);
    const AesState* s = contextState(ctx);
    Wiped<kBlock> reg;
    std::memcpy(reg.bytes, ctx->currentIV, kBlock);
    std::uint8_t* r = reg.bytes;
    int k = ctx->ivPosition;
    int n = length;
    auto partial = [&](int from, int m) {
        for (int i = 0; i < m; ++i) {
            const std::uint8_t in = data[i];
            const auto out = static_cast<std::uint8_t>(in ^ r[from + i]);
            data[i] = out;
            if (Cfb) r[from + i] = Decrypt ? in : out;
        }
    };
    if (k != 0) { // finish the register block the last call started
        const int m = n < kBlock - k ? n : kBlock - k;
        partial(k, m);
        data += m;
        n -= m;
        k += m;
    }
    if (n >= kBlock) {
        const auto blocks = static_cast<std::size_t>(n / kBlock);
        if (path == vaes)
            byRounds<FeedbackOp<Cfb, Decrypt, true>::template At>(s->rounds, s, r, data, blocks);
        else
            byRounds<FeedbackOp<Cfb, Decrypt, false>::template At>(s->rounds, s, r, data, blocks);
        data += n - n % kBlock;
        n %= kBlock;
        k = kBlock;
    }
    if (n > 0) {
        byRounds<OneBlockOp>(s->rounds, s, r);
        partial(0, n);
        k = n;
    }
    std::memcpy(ctx->currentIV, r, kBlock);
    ctx->ivPosition = k % kBlock;
    return STATUS_OK;
}

#else

void hardwareEcb(int, const AesState*, std::uint8_t*, std::size_t, bool) noexcept {}

template <bool Decrypt> int ecbRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall<0, Decrypt>(ctx, data, length);
}
int cbcEncryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall<1, false>(ctx, data, length);
}
int cbcDecryptRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall<1, true>(ctx, data, length);
}
template <bool Decrypt> int pcbcRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall<4, Decrypt>(ctx, data, length);
}
template <bool Cfb, bool Decrypt>
int feedbackRoutine(ContextRecord* ctx, std::uint8_t* data, int length) {
    return portableCall < Cfb ? 2 : 3, Decrypt > (ctx, data, length);
}

#endif
template int ecbRoutine<false>(ContextRecord*, std::uint8_t*, int);
template int ecbRoutine<true>(ContextRecord*, std::uint8_t*, int);
template int pcbcRoutine<false>(ContextRecord*, std::uint8_t*, int);
template int pcbcRoutine<true>(ContextRecord*, std::uint8_t*, int);
template int feedbackRoutine<true, false>(ContextRecord*, std::uint8_t*, int);
template int feedbackRoutine<true, true>(ContextRecord*, std::uint8_t*, int);
template int feedbackRoutine<false, false>(ContextRecord*, std::uint8_t*, int);

} // namespace aes
