// bench/compare_kdf.cpp: the key derivation rows, one derivation per operation: PBKDF2 and HKDF
// against OpenSSL and libgcrypt (PBKDF2), scrypt against OpenSSL (what the tool used before),
// libgcrypt and libsodium, Argon2id (tessera's own) against libargon2 and libsodium (whose
// Argon2id has one lane only).
#include "compare.h"
#include "tessera.h"

#include <argon2.h>
#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace {

using compare::Op;
using compare::Peer;
using compare::require;

// The pass phrase that every row derives from, so libraries within a row get the same input.
constexpr char kPass[] = "correct horse battery staple";
// sizeof counts the terminating zero, 29 bytes here, so one is taken off and every library is
// given the 28 characters alone.
constexpr int kPassLength = sizeof kPass - 1;
// Must stay 16 bytes long: most calls pass the length as a literal 16, and crypto_pwhash takes no
// salt length at all, reading a fixed 16 bytes.
const std::uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One hash as each library names it: hmac for tessera, md for OpenSSL, gcrypt for libgcrypt. The
// three must mean the same hash, or a row would compare different work. md is a function pointer
// because OpenSSL hands out its digests through calls, which cannot be made in a constexpr table;
// it is called inside each derivation.
struct Hash {
    const char* name;
    int hmac;
    const EVP_MD* (*md)();
    int gcrypt;
};
constexpr Hash kHashes[] = {{"SHA-1", ALGO_HMAC_SHA, EVP_sha1, GCRY_MD_SHA1},
                            {"SHA-256", ALGO_HMAC_SHA256, EVP_sha256, GCRY_MD_SHA256},
                            {"SHA-512", ALGO_HMAC_SHA512, EVP_sha512, GCRY_MD_SHA512}};

// Adds one row for each entry of kHashes. Each peer supplies an outer lambda that does the setup
// and returns the operation, which performs one whole derivation; the size argument is ignored
// because the lengths are fixed.
void pbkdf2Rows(int iterations) {
    for (const Hash& h : kHashes) {
        // For SHA-256 and 1000 iterations this gives "PBKDF2-SHA-256 x1000".
        const std::string name =
            std::string("PBKDF2-") + h.name + " x" + std::to_string(iterations);
        compare::add({"kdf",
                      name,
                      0,
                      {{Peer::tessera,
                        [h, iterations](std::size_t) -> Op {
                            // The hash entry and the count are captured by copy, so the operation
                            // does not refer to the loop variable or the parameter after this
                            // function returns.
                            return [h, iterations] {
                                // PBKDF2 works in blocks of the hash's size, so 32 bytes take two
                                // blocks with SHA-1 (20 bytes each) and one with SHA-256 or
                                // SHA-512. The SHA-1 row therefore does twice the iterations its
                                // name shows.
                                std::uint8_t key[32];
                                require(cryptPbkdf2(key, 32, kPass, kPassLength, kSalt, 16, h.hmac,
                                                    iterations) == STATUS_OK,
                                        "cryptPbkdf2");
                            };
                        }},
                       {Peer::openssl,
                        [h, iterations](std::size_t) -> Op {
                            return [h, iterations] {
                                std::uint8_t key[32];
                                require(PKCS5_PBKDF2_HMAC(kPass, kPassLength, kSalt, 16, iterations,
                                                          h.md(), 32, key) == 1,
                                        "PKCS5_PBKDF2_HMAC");
                            };
                        }},
                       {Peer::gcrypt, [h, iterations](std::size_t) -> Op {
                            // Thrown from the outer lambda, before an operation exists, so a peer
                            // that cannot run is told apart from a derivation that fails in
                            // require.
                            if (!compare::gcryptReady()) throw compare::NotOffered{};
                            return [h, iterations] {
                                std::uint8_t key[32];
                                require(gcry_kdf_derive(kPass, kPassLength, GCRY_KDF_PBKDF2,
                                                        h.gcrypt, kSalt, 16,
                                                        static_cast<unsigned long>(iterations), 32,
                                                        key) == 0,
                                        "gcry_kdf_derive");
                            };
                        }}}});
    }
}

void hkdfRow() {
    compare::add(
        {"kdf",
         "HKDF-SHA-256 (32 B)",
         0,
         {{Peer::tessera,
           [](std::size_t) -> Op {
               return [] {
                   std::uint8_t key[32];
                   // The 4 is the length of "info" without its terminating zero, as in the OpenSSL
                   // peer below. 32 bytes are exactly one SHA-256 output, so the expand step runs
                   // once.
                   require(cryptHkdf(key, 32, kPass, kPassLength, kSalt, 16, "info", 4,
                                     ALGO_HMAC_SHA256) == STATUS_OK,
                           "cryptHkdf");
               };
           }},
          {Peer::openssl, [](std::size_t) -> Op {
               // The fetch by name and the context creation happen once in the outer lambda, so
               // they are not part of the operation.
               EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
               require(kdf != nullptr, "no HKDF");
               EVP_KDF_CTX* raw = EVP_KDF_CTX_new(kdf);
               // The context holds its own reference to the KDF, so this one can be dropped at
               // once.
               EVP_KDF_free(kdf);
               // Shared ownership lets the operation be copied; the context is freed when the last
               // copy goes.
               std::shared_ptr<EVP_KDF_CTX> ctx(raw, EVP_KDF_CTX_free);
               return [ctx] {
                   // The OSSL_PARAM constructors take non-const pointers, hence local arrays here
                   // and the const_casts below. A length of 0 for a UTF-8 string makes OpenSSL
                   // measure it with strlen.
                   char digest[] = "SHA256";
                   char info[] = "info";
                   OSSL_PARAM params[] = {
                       OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                       OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                         const_cast<char*>(kPass), kPassLength),
                       OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                         const_cast<std::uint8_t*>(kSalt), 16),
                       OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 4),
                       OSSL_PARAM_construct_end()};
                   std::uint8_t key[32];
                   require(EVP_KDF_derive(ctx.get(), key, 32, params) == 1, "EVP_KDF_derive");
               };
           }}}});
}

// N is given as its base-2 logarithm, since scrypt needs a power of two. The working memory is
// about 128 * r * N bytes: logN 14 with r 8 gives 16 MiB, logN 16 gives 64 MiB.
void scryptRow(int logN, int r, int p) {
    const std::uint64_t n = std::uint64_t{1} << logN;
    const std::string name =
        "scrypt 2^" + std::to_string(logN) + "," + std::to_string(r) + "," + std::to_string(p);
    compare::add(
        {"kdf",
         name,
         0,
         {{Peer::tessera,
           [n, r, p](std::size_t) -> Op {
               return [n, r, p] {
                   std::uint8_t key[32];
                   // cryptScrypt takes N as an int, so logN must stay below 31.
                   require(cryptScrypt(key, 32, kPass, kPassLength, kSalt, 16, static_cast<int>(n),
                                       r, p) == STATUS_OK,
                           "cryptScrypt");
               };
           }},
          {Peer::openssl,
           [n, r, p](std::size_t) -> Op {
               return [n, r, p] {
                   std::uint8_t key[32];
                   // The 2 GiB memory limit is explicit because OpenSSL's default of 32 MiB would
                   // refuse the 2^16 row, which needs 64 MiB.
                   require(EVP_PBE_scrypt(kPass, kPassLength, kSalt, 16, n,
                                          static_cast<std::uint64_t>(r),
                                          static_cast<std::uint64_t>(p), 1ULL << 31, key, 32) == 1,
                           "EVP_PBE_scrypt");
               };
           }},
          {Peer::gcrypt,
           [n, r, p](std::size_t) -> Op {
               if (!compare::gcryptReady()) throw compare::NotOffered{};
               return [n, r, p] {
                   std::uint8_t key[32];
                   // libgcrypt takes N as the subalgorithm and p as the count; r is fixed at 8.
                   require(r == 8 && gcry_kdf_derive(kPass, kPassLength, GCRY_KDF_SCRYPT,
                                                     static_cast<int>(n), kSalt, 16,
                                                     static_cast<unsigned long>(p), 32, key) == 0,
                           "gcry_kdf_derive");
               };
           }},
          {Peer::sodium, [n, r, p](std::size_t) -> Op {
               // sodium_init returns 1 when the library is already initialised, so only a negative
               // result is a failure.
               require(sodium_init() >= 0, "sodium_init");
               return [n, r, p] {
                   std::uint8_t key[32];
                   // The low-level call is used because it takes N, r and p directly; the
                   // higher-level one picks them from operation and memory limits.
                   require(crypto_pwhash_scryptsalsa208sha256_ll(
                               reinterpret_cast<const std::uint8_t*>(kPass), kPassLength, kSalt, 16,
                               n, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(p), key,
                               32) == 0,
                           "crypto_pwhash_scryptsalsa208sha256_ll");
               };
           }}}});
}

// Memory is passed in KiB but shown in MiB, rounded down: 3 passes, 4096 KiB and 1 lane are named
// "Argon2id 3,4M,1".
void argon2Row(int passes, int memoryKiB, int lanes) {
    const std::string name = "Argon2id " + std::to_string(passes) + "," +
                             std::to_string(memoryKiB / 1024) + "M," + std::to_string(lanes);
    compare::add(
        {"kdf",
         name,
         0,
         {{Peer::tessera,
           [=](std::size_t) -> Op {
               return [=] {
                   const Argon2Parameters a{passes, memoryKiB, lanes, 0, nullptr, nullptr, 0};
                   std::uint8_t key[32];
                   require(cryptArgon2id(key, 32, kPass, kPassLength, kSalt, 16, &a) == STATUS_OK,
                           "cryptArgon2id");
               };
           }},
          {Peer::sodium,
           [=](std::size_t) -> Op {
               // crypto_pwhash has no lane parameter, so with more lanes it would compute a
               // different, single-lane derivation.
               if (lanes != 1) throw compare::NotOffered{};
               require(sodium_init() >= 0, "sodium_init");
               return [=] {
                   std::uint8_t key[32];
                   // This limit is in bytes, unlike the KiB the other two peers take: 65536 KiB
                   // becomes 67108864. The product is formed in size_t so that large settings do
                   // not overflow an int.
                   require(crypto_pwhash(key, 32, kPass, kPassLength, kSalt,
                                         static_cast<unsigned long long>(passes),
                                         std::size_t{1024} * static_cast<std::size_t>(memoryKiB),
                                         crypto_pwhash_ALG_ARGON2ID13) == 0,
                           "crypto_pwhash");
               };
           }},
          {Peer::argon2, [=](std::size_t) -> Op {
               return [=] {
                   std::uint8_t key[32];
                   // The argument order is passes, KiB, lanes. This call also uses as many threads
                   // as lanes, so the four-lane row can run on four cores.
                   require(argon2id_hash_raw(static_cast<std::uint32_t>(passes),
                                             static_cast<std::uint32_t>(memoryKiB),
                                             static_cast<std::uint32_t>(lanes), kPass, kPassLength,
                                             kSalt, 16, key, 32) == ARGON2_OK,
                           "argon2id_hash_raw");
               };
           }}}});
}

} // namespace

COMPARE_ROWS(kdfRows) {
    pbkdf2Rows(1000);
    hkdfRow();
    scryptRow(14, 8, 1);
    scryptRow(16, 8, 1); // the tool's pass-phrase entries
    // A small N with a high p: about 1 MiB for each of 16 independent mixes, against one 16 MiB
    // mix in the first scrypt row.
    scryptRow(10, 8, 16);
    argon2Row(3, 1 << 12, 1);
    // Differs from the next row in the lane count only, so the pair shows what lanes bring;
    // libsodium takes part in this one but not in the next.
    argon2Row(3, 1 << 16, 1);
    argon2Row(3, 1 << 16, 4); // the defaults
}
