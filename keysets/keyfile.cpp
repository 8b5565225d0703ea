// keysets/keyfile.cpp: key file cryptography through libcrypto: decrypting encrypted PKCS #8 and
// encrypted PEM keys, and writing an RSA context's keys as PEM files.
//
// The password-based schemes (PBES2 with PBKDF2 or scrypt, the PKCS #12 schemes, the PEM key
// derivation) are libcrypto's; this module only moves bytes in and out and keeps every
// decrypted byte in memory that is wiped when released.
#include "core/exports.h"
#include "core/memory.h"
#include "core/records.h"
#include "kdf/kdf.h"
#include "keysets.h"
#include "keysets/keysets_testing.h"
#include "pkc/pkc.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <atomic>
#include <bit>
#include <cstring>

namespace {

// PBKDF2 iterations for written keys: a current recommendation for HMAC-SHA-256.
constexpr int EXPORT_ITERATIONS = 600000;
// What a key from outside may ask for: a count far beyond any writer's default would only let
// a file keep the reader busy for minutes. scrypt keys meet the library's scrypt caps
// (KDF_SCRYPT_MAX_WORK, KDF_SCRYPT_MAX_MEMORY), as the tool's files do.
constexpr long MAX_READ_ITERATIONS = 5000000;

// Whether scrypt parameters are readable and within the caps the library's scrypt has.
bool scryptWithinCaps(const ASN1_TYPE* parameter) {
    if (parameter == nullptr || parameter->type != V_ASN1_SEQUENCE) return false;
    const ASN1_STRING* kdf = parameter->value.sequence;
    const unsigned char* q = ASN1_STRING_get0_data(kdf);
    SCRYPT_PARAMS* sp = d2i_SCRYPT_PARAMS(nullptr, &q, ASN1_STRING_length(kdf));
    if (sp == nullptr) return false;
    std::uint64_t n = 0, r = 0, p = 0;
    const bool ok = ASN1_INTEGER_get_uint64(&n, sp->costParameter) == 1 &&
                    ASN1_INTEGER_get_uint64(&r, sp->blockSize) == 1 &&
                    ASN1_INTEGER_get_uint64(&p, sp->parallelizationParameter) == 1 &&
                    scryptCostWithinCaps(n, r, p);
    SCRYPT_PARAMS_free(sp);
    return ok;
}

// The iteration count of a password-based scheme libcrypto would run: 0 for scrypt within its
// caps, -1 for a scheme whose work cannot be read or is over a cap.
long iterationsOf(const X509_SIG* sealed) {
    const X509_ALGOR* scheme = nullptr;
    X509_SIG_get0(sealed, &scheme, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, scheme);
    const auto* parameter = static_cast<const ASN1_STRING*>(value);
    if (type != V_ASN1_SEQUENCE || parameter == nullptr) return -1;
    const unsigned char* p = ASN1_STRING_get0_data(parameter);
    const long n = ASN1_STRING_length(parameter);
    long iterations = -1;
    if (OBJ_obj2nid(oid) == NID_pbes2) {
        PBE2PARAM* pbes2 = d2i_PBE2PARAM(nullptr, &p, n);
        if (pbes2 == nullptr) return -1;
        const int derivation = OBJ_obj2nid(pbes2->keyfunc->algorithm);
        if (derivation == NID_id_scrypt) {
            iterations = scryptWithinCaps(pbes2->keyfunc->parameter) ? 0 : -1;
        } else if (derivation != NID_id_pbkdf2) {
            iterations = 0; // a scheme libcrypto does not run
        } else if (pbes2->keyfunc->parameter != nullptr &&
                   pbes2->keyfunc->parameter->type == V_ASN1_SEQUENCE) {
            const ASN1_STRING* kdf = pbes2->keyfunc->parameter->value.sequence;
            const unsigned char* q = ASN1_STRING_get0_data(kdf);
            PBKDF2PARAM* pbkdf2 = d2i_PBKDF2PARAM(nullptr, &q, ASN1_STRING_length(kdf));
            if (pbkdf2 != nullptr) iterations = ASN1_INTEGER_get(pbkdf2->iter);
            PBKDF2PARAM_free(pbkdf2);
        }
        PBE2PARAM_free(pbes2);
    } else {
        PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &p, n); // PKCS #5 v1 and PKCS #12 schemes
        if (pbe != nullptr) iterations = ASN1_INTEGER_get(pbe->iter);
        PBEPARAM_free(pbe);
    }
    return iterations;
}

// Pass-phrase derivations handed to libcrypto, for the tests that show a refusal comes first.
constinit std::atomic<long> derivationsStarted{0};

// Moves libcrypto's copy of a decrypted key into a block of ours, wiping its copy.
int adoptPlaintext(unsigned char* theirs, int length, std::uint8_t** plain, int* plainLength) {
    auto* mine = static_cast<std::uint8_t*>(heapAlloc(static_cast<std::size_t>(length) + 1));
    if (mine != nullptr) std::memcpy(mine, theirs, static_cast<std::size_t>(length));
    OPENSSL_clear_free(theirs, static_cast<std::size_t>(length));
    if (mine == nullptr) return STATUS_NO_MEMORY;
    *plain = mine;
    *plainLength = length;
    return STATUS_OK;
}

struct PassPhrase {
    const char* bytes;
    int length;
};

int passPhraseCallback(char* buffer, int size, int, void* user) {
    const auto* p = static_cast<const PassPhrase*>(user);
    if (p->length > size) return -1;
    std::memcpy(buffer, p->bytes, static_cast<std::size_t>(p->length));
    return p->length;
}

} // namespace

int decryptPkcs8(const std::uint8_t* der, int length, const char* passPhrase, int passPhraseLength,
                 std::uint8_t** plain, int* plainLength) noexcept {
    *plain = nullptr;
    *plainLength = 0;
    const unsigned char* p = der;
    X509_SIG* sealed = d2i_X509_SIG(nullptr, &p, length);
    if (sealed == nullptr) {
        ERR_clear_error();
        return STATUS_BAD_DATA;
    }
    if (const long iterations = iterationsOf(sealed);
        iterations < 0 || iterations > MAX_READ_ITERATIONS) {
        X509_SIG_free(sealed);
        ERR_clear_error();
        return STATUS_BAD_DATA;
    }
    noteKeyFileDerivation();
    PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sealed, passPhrase, passPhraseLength);
    X509_SIG_free(sealed);
    if (info == nullptr) {
        ERR_clear_error();
        return STATUS_WRONG_KEY;
    }
    unsigned char* out = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info); // clears the key it held
    if (n <= 0) {
        ERR_clear_error();
        return STATUS_NO_MEMORY;
    }
    return adoptPlaintext(out, n, plain, plainLength);
}

int decryptPemKey(const char* dekInfo, const std::uint8_t* cipherText, int length,
                  const char* passPhrase, int passPhraseLength, std::uint8_t** plain,
                  int* plainLength) noexcept {
    *plain = nullptr;
    *plainLength = 0;
    char header[256];
    if (std::snprintf(header, sizeof header, "Proc-Type: 4,ENCRYPTED\nDEK-Info: %s\n", dekInfo) >=
        static_cast<int>(sizeof header))
        return STATUS_BAD_DATA;
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(header, &cipher) == 0 || cipher.cipher == nullptr) {
        ERR_clear_error();
        return STATUS_BAD_DATA;
    }
    // Decrypted in place: a copy of ours, so the caller's bytes stay as they were.
    auto* buffer = static_cast<std::uint8_t*>(heapAlloc(static_cast<std::size_t>(length) + 1));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(buffer, cipherText, static_cast<std::size_t>(length));
    long n = length;
    PassPhrase pass{passPhrase, passPhraseLength};
    noteKeyFileDerivation();
    if (PEM_do_header(&cipher, buffer, &n, passPhraseCallback, &pass) == 0 || n <= 0) {
        ERR_clear_error();
        releaseDecryptedKey(&buffer, length);
        return STATUS_WRONG_KEY;
    }
    *plain = buffer;
    *plainLength = static_cast<int>(n);
    return STATUS_OK;
}

void noteKeyFileDerivation() noexcept {
    derivationsStarted.fetch_add(1, std::memory_order_relaxed);
}

long keyFileDerivationsStarted() noexcept {
    return derivationsStarted.load(std::memory_order_relaxed);
}

void releaseDecryptedKey(std::uint8_t** plain, int length) noexcept {
    void* p = *plain;
    if (p != nullptr) clearFree(&p, static_cast<std::size_t>(length) + 1);
    *plain = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Writing keys

namespace {

// An RSA context's numbers as a libcrypto key, public or whole. The context keeps p < q with
// u = p^-1 mod q; libcrypto's CRT coefficient is q^-1 mod p, so the factors go in swapped.
// X25519 and Ed25519 keys: libcrypto takes the 32-byte values as they are.
int makeCurveKey(const ContextRecord* ctx, bool withPrivate, EVP_PKEY** out) {
    const int type =
        ctx->capability->algorithm == ALGO_ED25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519;
    Wiped<32> value;
    const int status =
        withPrivate ? curvePrivateKey(ctx, value.bytes) : curvePublicKey(ctx, value.bytes);
    if (status < 0) return status;
    *out = withPrivate ? EVP_PKEY_new_raw_private_key(type, nullptr, value.bytes, 32)
                       : EVP_PKEY_new_raw_public_key(type, nullptr, value.bytes, 32);
    ERR_clear_error();
    return *out != nullptr ? STATUS_OK : STATUS_NO_MEMORY;
}

int makeKey(ContextRecord* ctx, bool withPrivate, EVP_PKEY** out) {
    if (isCurveAlgorithm(ctx->capability->algorithm)) return makeCurveKey(ctx, withPrivate, out);
    *out = nullptr;
    enum : int { N, E, D, P, Q, U, E1, E2 };
    struct Slot {
        int number;
        const char* name;
    };
    constexpr Slot slots[] = {
        {N, OSSL_PKEY_PARAM_RSA_N},          {E, OSSL_PKEY_PARAM_RSA_E},
        {D, OSSL_PKEY_PARAM_RSA_D},          {Q, OSSL_PKEY_PARAM_RSA_FACTOR1},
        {P, OSSL_PKEY_PARAM_RSA_FACTOR2},    {E2, OSSL_PKEY_PARAM_RSA_EXPONENT1},
        {E1, OSSL_PKEY_PARAM_RSA_EXPONENT2}, {U, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
    const int count = withPrivate ? 8 : 2;
    // libcrypto takes the numbers in the machine's byte order, from buffers of ours.
    struct Numbers {
        WideComponent big;
        std::uint8_t little[8][WIDE_COMPONENT_BYTES];
    };
    SecureBox<Numbers> numbers;
    if (SecureBox<Numbers>::make(numbers) < 0) return STATUS_NO_MEMORY;
    OSSL_PARAM params[9];
    for (int i = 0; i < count; ++i) {
        WideComponent* c = &numbers->big;
        if (storeComponent(c, &ctx->pkcNumbers[slots[i].number]) < 0) return STATUS_NO_MEMORY;
        const int bytes = (c->bitLength + 7) / 8;
        for (int j = 0; j < bytes; ++j) numbers->little[i][j] = c->value[bytes - 1 - j];
        if constexpr (std::endian::native == std::endian::big)
            std::memcpy(numbers->little[i], c->value, static_cast<std::size_t>(bytes));
        params[i] = OSSL_PARAM_construct_BN(slots[i].name, numbers->little[i],
                                            static_cast<std::size_t>(bytes > 0 ? bytes : 1));
        wipe(c, sizeof *c);
    }
    params[count] = OSSL_PARAM_construct_end();
    int status = STATUS_OK;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx) <= 0 ||
        EVP_PKEY_fromdata(pctx, out, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params) <= 0)
        status = STATUS_ERROR;
    EVP_PKEY_CTX_free(pctx);
    ERR_clear_error();
    return status;
}

// An EC context's key as a libcrypto key on its named curve, public or whole.
int makeEcKey(const EcKeyState* ec, bool withPrivate, EVP_PKEY** out) {
    *out = nullptr;
    const int bytes = ecCurveBytes(ec->curve);
    char group[16];
    std::snprintf(group, sizeof group, "%s", ec->curve == EC_P256 ? "prime256v1" : "secp384r1");
    std::uint8_t point[1 + 2 * EC_MAX_BYTES];
    point[0] = 0x04;
    std::memcpy(point + 1, ec->qx, static_cast<std::size_t>(bytes));
    std::memcpy(point + 1 + bytes, ec->qy, static_cast<std::size_t>(bytes));
    Wiped<EC_MAX_BYTES> d; // libcrypto takes the number in the machine's byte order
    for (int j = 0; j < bytes; ++j)
        d.bytes[j] = std::endian::native == std::endian::big ? ec->d[j] : ec->d[bytes - 1 - j];
    OSSL_PARAM params[4];
    int count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point,
                                                        static_cast<std::size_t>(1 + 2 * bytes));
    if (withPrivate)
        params[count++] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, d.bytes,
                                                  static_cast<std::size_t>(bytes));
    params[count] = OSSL_PARAM_construct_end();
    int status = STATUS_OK;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx) <= 0 ||
        EVP_PKEY_fromdata(pctx, out, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params) <= 0)
        status = STATUS_ERROR;
    EVP_PKEY_CTX_free(pctx);
    ERR_clear_error();
    return status;
}

// The libcrypto key of an RSA or EC context.
int makeAnyKey(ContextRecord* ctx, bool withPrivate, EVP_PKEY** out) {
    if (const EcKeyState* ec = ecKeyOf(ctx); ec != nullptr) return makeEcKey(ec, withPrivate, out);
    return makeKey(ctx, withPrivate, out);
}

// The text of a memory BIO into the caller's buffer (null: the size only), which holds `limit`.
int deliver(BIO* bio, char* pem, int* pemLength, long limit) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || n > limit) return STATUS_ERROR;
    if (pem != nullptr) std::memcpy(pem, data, static_cast<std::size_t>(n));
    *pemLength = static_cast<int>(n);
    return STATUS_OK;
}

// An RSA, ECDSA, ECDH, X25519 or Ed25519 context with a key (a private one when asked for).
int rsaContext(ContextRecord* ctx, bool needPrivate) {
    const int algorithm = ctx->isPkc ? ctx->capability->algorithm : ALGO_NONE;
    if (algorithm != ALGO_RSA && algorithm != ALGO_ECDSA && algorithm != ALGO_ECDH &&
        !isCurveAlgorithm(algorithm))
        return STATUS_NOT_AVAILABLE;
    if (!ctx->keyLoaded) return STATUS_NO_KEY;
    if (needPrivate && ctx->isPublicKey) return STATUS_NOT_AVAILABLE;
    return STATUS_OK;
}

} // namespace

extern "C" int cryptExportPublicKey(char* pem, int* pemLength, int context) noexcept {
    if (pemLength == nullptr) return STATUS_BAD_ARG2;
    return withContext(context, STATUS_BAD_ARG3, [&](ContextRecord* ctx) {
        if (int status = rsaContext(ctx, false); status < 0) return status;
        EVP_PKEY* key = nullptr;
        if (int status = makeAnyKey(ctx, false, &key); status < 0) return status;
        BIO* bio = BIO_new(BIO_s_mem());
        int status =
            bio != nullptr && PEM_write_bio_PUBKEY(bio, key) == 1 ? STATUS_OK : STATUS_NO_MEMORY;
        if (status == STATUS_OK) status = deliver(bio, pem, pemLength, 0x7FFFFFFF);
        BIO_free(bio);
        EVP_PKEY_free(key);
        ERR_clear_error();
        return status;
    });
}

extern "C" int cryptExportPrivateKey(char* pem, int* pemLength, int context, const void* passPhrase,
                                     int passPhraseLength) noexcept {
    if (pemLength == nullptr) return STATUS_BAD_ARG2;
    return withContext(context, STATUS_BAD_ARG3, [&](ContextRecord* ctx) {
        if (passPhrase == nullptr) return STATUS_BAD_ARG4;
        if (passPhraseLength < 1) return STATUS_BAD_ARG5;
        if (int status = rsaContext(ctx, true); status < 0) return status;
        // Nine numbers of at most the modulus size with their headers, the encryption's
        // padding and parameters, then radix-64 in 64-column lines with the two label lines.
        const long k = (ctx->keySizeBits + 7) / 8;
        const long sealedBound = 9 * (k + 8) + 64 + 16 + 256;
        const long textBound = (sealedBound + 2) / 3 * 4;
        const long bound = textBound + textBound / 64 + 1 + 128;
        if (pem == nullptr) {
            *pemLength = static_cast<int>(bound);
            return STATUS_OK;
        }
        EVP_PKEY* key = nullptr;
        if (int status = makeAnyKey(ctx, true, &key); status < 0) return status;
        int status = STATUS_NO_MEMORY;
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
        X509_ALGOR* scheme = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), EXPORT_ITERATIONS, nullptr, 0,
                                               nullptr, NID_hmacWithSHA256);
        X509_SIG* sealed = nullptr;
        if (info != nullptr && scheme != nullptr) {
            sealed = PKCS8_set0_pbe(static_cast<const char*>(passPhrase), passPhraseLength, info,
                                    scheme);
            if (sealed != nullptr) scheme = nullptr; // the sealed key owns it now
        }
        BIO* bio = sealed != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
        if (bio != nullptr && PEM_write_bio_PKCS8(bio, sealed) == 1)
            status = deliver(bio, pem, pemLength, bound);
        BIO_free(bio);
        X509_SIG_free(sealed);
        X509_ALGOR_free(scheme);
        PKCS8_PRIV_KEY_INFO_free(info);
        EVP_PKEY_free(key);
        ERR_clear_error();
        return status;
    });
}
