// fuzz/kdf.cpp: the key derivation exports under arbitrary arguments: costs as raw 32-bit values
// (so products that overflow and caps met exactly are reached), inputs of any length. A refused
// call leaves the output as it was; an accepted one agrees with OpenSSL (HKDF through its own
// two steps, PBKDF2, scrypt) or libargon2. Accepted requests too costly for a fuzzing run are
// judged by the cap predicate alone.
// seeds: kdf
#include "kdf/kdf.h"
#include "tessera.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::int32_t word() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<std::int32_t>(v);
    }
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    // A length of up to 255, and that many bytes (fewer when the input ends).
    std::vector<std::uint8_t> bytes() {
        std::size_t length = std::min<std::size_t>(byte(), n);
        std::vector<std::uint8_t> b(p, p + length);
        p += length;
        n -= length;
        return b;
    }
};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "kdf fuzz: %s\n", what);
        std::abort();
    }
}

const std::uint8_t* ptr(const std::vector<std::uint8_t>& b) {
    return b.empty() ? nullptr : b.data();
}
int len(const std::vector<std::uint8_t>& b) {
    return static_cast<int>(b.size());
}

const EVP_MD* mdOf(int hmacAlgorithm) {
    switch (hmacAlgorithm) {
    case ALGO_HMAC_SHA:
        return EVP_sha1();
    case ALGO_HMAC_SHA256:
        return EVP_sha256();
    case ALGO_HMAC_SHA512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const int which = in.byte() % 4;
    // Small output lengths mostly, any value sometimes.
    const std::uint8_t lengthByte = in.byte();
    const int keyLength = lengthByte < 250 ? lengthByte : in.word();
    const std::vector<std::uint8_t> a = in.bytes(), b = in.bytes(), c = in.bytes();
    std::vector<std::uint8_t> key(255 * 64 + 64, 0x5C); // the longest HKDF output, and more
    const auto untouched = [&] {
        return std::all_of(key.begin(), key.end(), [](std::uint8_t v) { return v == 0x5C; });
    };
    const bool fits = keyLength >= 1 && keyLength <= KDF_MAX_KEY_LENGTH;
    if (which == 0) {                                    // HKDF: one call against its two steps
        const int hmac = ALGO_HMAC_MD2 + in.byte() % 10; // one past the last, too
        const int status =
            cryptHkdf(key.data(), keyLength, ptr(a), len(a), ptr(b), len(b), ptr(c), len(c), hmac);
        if (status != STATUS_OK) {
            check(untouched(), "a refused HKDF wrote");
            return 0;
        }
        std::uint8_t prk[64];
        int tag = 0;
        for (tag = 1; tag <= 64; ++tag)
            if (cryptHkdfExtract(prk, tag, ptr(a), len(a), ptr(b), len(b), hmac) == STATUS_OK)
                break;
        check(tag <= 64, "no extract length fits an accepted HKDF");
        std::vector<std::uint8_t> two(static_cast<std::size_t>(keyLength));
        check(cryptHkdfExpand(two.data(), keyLength, prk, tag, ptr(c), len(c), hmac) == STATUS_OK,
              "expand refused what HKDF took");
        check(std::equal(two.begin(), two.end(), key.begin()), "HKDF differs from its steps");
    } else if (which == 1) { // PBKDF2
        const int hmac = ALGO_HMAC_SHA + (in.byte() % 8) - 1;
        const std::int32_t iterations = in.byte() < 200 ? in.byte() : in.word();
        const EVP_MD* md = mdOf(hmac == ALGO_HMAC_SHA - 1 ? ALGO_HMAC_SHA256 : hmac);
        if (iterations > 4096 && iterations <= KDF_PBKDF2_MAX_ITERATIONS) return 0; // too slow
        const int status = cryptPbkdf2(key.data(), keyLength, ptr(a), len(a), ptr(b), len(b),
                                       hmac == ALGO_HMAC_SHA - 1 ? ARG_DEFAULT : hmac, iterations);
        const bool valid =
            fits && md != nullptr && iterations >= 1 && iterations <= KDF_PBKDF2_MAX_ITERATIONS;
        check((status == STATUS_OK) == valid, "PBKDF2 accepted or refused against its rules");
        if (status != STATUS_OK) {
            check(untouched(), "a refused PBKDF2 wrote");
            return 0;
        }
        std::vector<std::uint8_t> theirs(static_cast<std::size_t>(keyLength));
        check(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr(a)), len(a), ptr(b), len(b),
                                iterations, md, keyLength, theirs.data()) == 1,
              "OpenSSL refused");
        check(std::equal(theirs.begin(), theirs.end(), key.begin()), "PBKDF2 differs");
    } else if (which == 2) { // scrypt
        const std::int32_t n = in.byte() < 128 ? 1 << (in.byte() % 12) : in.word();
        const std::int32_t r = in.byte() < 128 ? in.byte() % 9 : in.word();
        const std::int32_t p = in.byte() < 128 ? in.byte() % 5 : in.word();
        const bool capped =
            n > 0 && r > 0 && p > 0 &&
            scryptCostWithinCaps(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(r),
                                 static_cast<std::uint64_t>(p));
        if (capped && std::uint64_t(n) * std::uint64_t(r) * std::uint64_t(p) > (1 << 16))
            return 0; // within the caps but too slow for a fuzzing run
        const int status =
            cryptScrypt(key.data(), keyLength, ptr(a), len(a), ptr(b), len(b), n, r, p);
        check((status == STATUS_OK) == (fits && capped), "scrypt against its caps");
        if (status != STATUS_OK) {
            check(untouched(), "a refused scrypt wrote");
            return 0;
        }
        std::vector<std::uint8_t> theirs(static_cast<std::size_t>(keyLength));
        check(EVP_PBE_scrypt(reinterpret_cast<const char*>(ptr(a)), a.size(), ptr(b), b.size(),
                             static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(r),
                             static_cast<std::uint64_t>(p), 1ULL << 31, theirs.data(),
                             theirs.size()) == 1,
              "OpenSSL refused");
        check(std::equal(theirs.begin(), theirs.end(), key.begin()), "scrypt differs");
    } else { // Argon2id
        Argon2Parameters params{in.byte() < 200 ? in.byte() % 3 : in.word(),
                                in.byte() < 200 ? in.byte() * 4 : in.word(),
                                in.byte() < 200 ? in.byte() % 5 : in.word(),
                                len(c),
                                ptr(c),
                                ptr(a),
                                len(a)};
        // ARG_DEFAULT takes the defaults: 3 passes over 64 MiB in 4 lanes.
        const auto effective = [](std::int32_t v, std::int32_t fallback) {
            return v == ARG_DEFAULT ? fallback : v;
        };
        const std::int32_t t = effective(params.passes, 3), m = effective(params.memoryKiB, 65536),
                           lanes = effective(params.parallelism, 4);
        const std::int64_t work = std::int64_t{t} * m;
        if (t >= 1 && m >= 8 && m <= KDF_ARGON2_MAX_MEMORY && work <= KDF_ARGON2_MAX_WORK &&
            (m > 1024 || work > 4096))
            return 0; // perhaps within the caps, but too slow for a fuzzing run
        const int status =
            cryptArgon2id(key.data(), keyLength, ptr(a), len(a), ptr(b), len(b), &params);
        if (status != STATUS_OK) {
            check(untouched(), "a refused Argon2id wrote");
            return 0;
        }
        std::vector<std::uint8_t> theirs(static_cast<std::size_t>(keyLength));
        argon2_context ctx{};
        ctx.out = theirs.data();
        ctx.outlen = static_cast<std::uint32_t>(keyLength);
        ctx.pwd = const_cast<std::uint8_t*>(ptr(a));
        ctx.pwdlen = static_cast<std::uint32_t>(a.size());
        ctx.salt = const_cast<std::uint8_t*>(ptr(b));
        ctx.saltlen = static_cast<std::uint32_t>(b.size());
        ctx.secret = const_cast<std::uint8_t*>(ptr(c));
        ctx.secretlen = static_cast<std::uint32_t>(c.size());
        ctx.ad = const_cast<std::uint8_t*>(ptr(a));
        ctx.adlen = static_cast<std::uint32_t>(a.size());
        ctx.t_cost = static_cast<std::uint32_t>(t);
        ctx.m_cost = static_cast<std::uint32_t>(m);
        ctx.lanes = ctx.threads = static_cast<std::uint32_t>(lanes);
        ctx.version = ARGON2_VERSION_13;
        check(argon2_ctx(&ctx, Argon2_id) == ARGON2_OK, "libargon2 refused");
        check(std::equal(theirs.begin(), theirs.end(), key.begin()), "Argon2id differs");
    }
    return 0;
}
