/* tessera.h: the public C interface of libtessera (contexts, algorithms, status codes). */
#ifndef TESSERA_H
#define TESSERA_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header. The major number changes with the library's soname (libtessera.so.N)
   whenever a record or a signature changes incompatibly; the minor number when functions or
   identifiers are added. cryptGetVersion gives the library's own numbers at run time. */
#define TESSERA_VERSION_MAJOR 2
#define TESSERA_VERSION_MINOR 0
#define TESSERA_VERSION_PATCH 0

#if defined(TESSERA_BUILD)
#define TESSERA_API __attribute__((visibility("default")))
#else
#define TESSERA_API
#endif

/* Every function that returns a status asks the compiler to warn when a caller drops it: in C++
   [[nodiscard]] (a cast to void says the drop is meant), in C with GCC or Clang the
   warn_unused_result attribute (which no cast silences). The release functions
   (cryptDestroyContext, cryptKeysetClose, cryptDestroyCert) are not marked: clean-up paths
   have no use for their status. Define TESSERA_NO_RESULT_CHECK to leave the marks out. */
#if defined(TESSERA_NO_RESULT_CHECK)
#define TESSERA_CHECK_RESULT
#elif defined(__cplusplus) && __cplusplus >= 201703L
#define TESSERA_CHECK_RESULT [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define TESSERA_CHECK_RESULT __attribute__((warn_unused_result))
#else
#define TESSERA_CHECK_RESULT
#endif

#ifdef __cplusplus
#define TESSERA_NOEXCEPT noexcept
extern "C" {
#else
#define TESSERA_NOEXCEPT
#endif

/* Status codes: 0 is success, every failure is negative. */
#define STATUS_OK 0
#define STATUS_ERROR (-1)
#define STATUS_SELFTEST (-2)
#define STATUS_BAD_ARG1 (-11)
#define STATUS_BAD_ARG2 (-12)
#define STATUS_BAD_ARG3 (-13)
#define STATUS_BAD_ARG4 (-14)
#define STATUS_BAD_ARG5 (-15)
#define STATUS_BAD_ARG6 (-16)
#define STATUS_NO_MEMORY (-50)
#define STATUS_NOT_INITED (-51)
#define STATUS_INITED (-52)
#define STATUS_NO_ALGO (-53)
#define STATUS_NO_MODE (-54)
#define STATUS_NO_KEY (-55)
#define STATUS_NO_IV (-56)
#define STATUS_NO_LOCK (-57)
#define STATUS_NO_RANDOM (-58)
#define STATUS_NOT_AVAILABLE (-100)
#define STATUS_WRONG_KEY (-102)
#define STATUS_INCOMPLETE (-103)
#define STATUS_COMPLETE (-104)
#define STATUS_ORPHAN (-105)
#define STATUS_OVERFLOW (-150)
#define STATUS_PKC_FAILED (-151)
#define STATUS_BAD_DATA (-152)
#define STATUS_BAD_SIGNATURE (-153)
/* OpenPGP keyring keys: past their expiry time, or revoked by their primary key. A walk reports
 * them; searches pass them over. (An OpenPGP key whose self-signature or binding signature does
 * not verify is reported with STATUS_BAD_SIGNATURE.) */
#define STATUS_KEY_EXPIRED (-155)
#define STATUS_KEY_REVOKED (-156)
/* An OpenPGP secret key without its secret part: a stub gpg writes for a key kept elsewhere
 * (gnu-dummy) or on a smart card. Its public part is usable; a private-key request is refused with
 * this. */
#define STATUS_KEY_STUB (-157)
/* An OpenPGP primary key with more than 32 subkeys or user IDs: a walk reports it, after the last
 * key kept, with the primary's details; the rest are not read. */
#define STATUS_KEY_TRUNCATED (-158)
#define STATUS_KEYSET_OPEN (-200)
#define STATUS_NOT_FOUND (-201)
#define STATUS_READ_ONLY (-202) /* a write to a keyset opened for reading only */
#define STATUS_DUPLICATE (-203) /* the keyset already holds a key with this key identifier */
/* A keyset entry holds a key of a kind the library does not use: not RSA (EC, DSA, Ed25519 ...)
 * or RSA over 8192 bits (over 4096 bits in a keyring). A walk over a keyset reports it and moves
 * on; searches pass it over. */
#define STATUS_UNSUPPORTED_KEY (-204)
/* A public-key request reached an encrypted private key, whose public part cannot be read
 * without its pass phrase; ask for the private key with the pass phrase instead. */
#define STATUS_ENCRYPTED_KEY (-205)
/* Authenticated encryption (cryptAead*): a message past its algorithm's limit for one nonce, or a
 * key that has given as many random nonces as it may; an incremental call out of order. A wrong
 * tag is STATUS_BAD_SIGNATURE. */
#define STATUS_AEAD_LIMIT (-160)
#define STATUS_AEAD_ORDER (-161)
/* X25519: the peer's value has small order, so the shared secret would be all zero. */
#define STATUS_SMALL_ORDER (-170)
/* An elliptic-curve key on a curve the library does not build, or on curve parameters spelt
 * out in the key (explicit parameters) rather than named: only P-256 and P-384 by name. */
#define STATUS_UNSUPPORTED_CURVE (-175)
/* The one internal code that reaches a caller: DES and triple-DES key setup meeting a weak key. */
#define STATUS_WEAK_KEY (-10)

/* Algorithm identifiers: conventional 1..99, public-key 100..199, hashes 200..299, keyed hashes
 * (HMAC, RFC 2104) 300..399: each HMAC identifier is its hash's identifier plus 100. */
#define ALGO_NONE 0
#define ALGO_DES 1
#define ALGO_3DES 2
#define ALGO_IDEA 3
#define ALGO_MDCSHS 4
#define ALGO_RC2 5
#define ALGO_RC4 6
#define ALGO_RC5 7
#define ALGO_SAFER 8
#define ALGO_BLOWFISH 9
#define ALGO_AES 10 /* FIPS 197; a 16-, 24- or 32-byte key selects AES-128, -192 or -256 */
/* Authenticated encryption with associated data, in MODE_AEAD only (see cryptAeadSeal). */
#define ALGO_AES_GCM                                                                               \
    11 /* AES in GCM (NIST SP 800-38D): 16-, 24- or 32-byte keys, 1..128-byte                      \
          nonces (12 is the fast length), tags of 12..16 bytes */
#define ALGO_CHACHA20_POLY1305 12  /* RFC 8439: 32-byte key, 12-byte nonce, 16-byte tag */
#define ALGO_XCHACHA20_POLY1305 13 /* HChaCha20 subkey, then RFC 8439: 24-byte nonce */
#define ALGO_DH 100
#define ALGO_RSA 101
#define ALGO_DSA 102
#define ALGO_X25519 103  /* RFC 7748 key agreement */
#define ALGO_ED25519 104 /* RFC 8032 signatures, pure */
/* Elliptic curves P-256 and P-384 (FIPS 186-5): ECDSA signatures and ECDH key agreement */
#define ALGO_ECDSA 105
#define ALGO_ECDH 106
#define ALGO_MD2 200
#define ALGO_MD4 201
#define ALGO_MD5 202
#define ALGO_SHA 203
#define ALGO_RIPEMD160 204
#define ALGO_SHA224 205 /* FIPS 180-4 */
#define ALGO_SHA256 206
#define ALGO_SHA384 207
#define ALGO_SHA512 208
#define ALGO_HMAC_MD2 300
#define ALGO_HMAC_MD4 301
#define ALGO_HMAC_MD5 302
#define ALGO_HMAC_SHA 303
#define ALGO_HMAC_RIPEMD160 304
#define ALGO_HMAC_SHA224 305
#define ALGO_HMAC_SHA256 306
#define ALGO_HMAC_SHA384 307
#define ALGO_HMAC_SHA512 308
#define ALGO_LAST 308

/* Mode identifiers; CBC, CFB, OFB and PCBC carry an IV. */
#define MODE_NONE 0
#define MODE_STREAM 1
#define MODE_ECB 2
#define MODE_CBC 3
#define MODE_CFB 4
#define MODE_OFB 5
#define MODE_PCBC 6
#define MODE_AEAD 7 /* the AEAD algorithms' one mode: cryptAead* only, not cryptEncrypt */
#define MODE_PKC 100
#define MODE_LAST 100

/* Sentinel arguments. */
#define ARG_DEFAULT (-1) /* the library's default */
#define ARG_NONE (-2)    /* none, or leave unchanged */
#define ARG_NO_PARAMETER                                                                           \
    ((const void*)(intptr_t)(-2))                   /* cryptCreateContextEx: no init parameter     \
                                                     */
#define ARG_NONE_POINTER ((void*)(intptr_t)(-2))    /* pointer form of "unchanged" (ioctl 5) */
#define ARG_DEFAULT_POINTER ((void*)(intptr_t)(-1)) /* pointer form of "clear" (ioctl 5) */

/* cryptIoctl commands. */
#define IOCTL_NONE 0
#define IOCTL_MEMORY_LOCK 1 /* int: 0 never lock, 1 lock where possible, 2 fail unless locked */
#define IOCTL_CHECK_VALUE 2 /* byte (global) or int (context): include key check values */
#define IOCTL_DATA_OBJECT_VALUE 3 /* byte (global) or int (context) */
#define IOCTL_OPTION4 4           /* byte */
#define IOCTL_STRINGS 5           /* four char pointers; the library takes ownership */
#define IOCTL_UNSUPPORTED 6

/* Filled by cryptQueryAlgoMode and cryptQueryContext. */
typedef struct QueryInfo {
    int algorithm;
    int mode;
    const char* algorithmName;
    const char* modeName;
    int blockSize;
    int minKeySize;
    int keySize;
    int maxKeySize;
    int minIVSize;
    int ivSize;
    int maxIVSize;
    int rating;
    unsigned char hashValue[64];
    unsigned char keyId[80];
    int keyIdLength;
    int keyFlags;
} QueryInfo;

/* One number of a public-key key: (bitLength + 7) / 8 bytes of value are used, in the byte order
 * of the record's componentsFormat. A number of more than 4096 bits does not fit: a record that
 * states one is refused with STATUS_BAD_ARG2, so RSA keys over 4096 bits (which key generation
 * and the key files give) cannot travel in this record. */
typedef struct PkcComponent {
    unsigned char value[512];
    int32_t bitLength;
} PkcComponent;

/* The key record passed to cryptLoadContext for public-key contexts. Roles of the components:
 * RSA 1 n, 2 e (public), 3 d, 4 p, 5 q, 6 u = p^-1 mod q, 7 d mod (p-1), 8 d mod (q-1);
 * Diffie-Hellman 1 p, 2 g; DSA 1 p, 2 q, 3 g, 4 y (public), 5 x; ECDSA and ECDH 1 the curve
 * (the number 256 for P-256 or 384 for P-384), 2 Qx, 3 Qy (public), 4 d (a private record may
 * leave Qx and Qy empty: they are derived from d).
 * For Diffie-Hellman, componentsFormat of 2 or more selects the built-in group of that many bits
 * (0 or 1: the record carries p and g in that byte order) and isPublicKey must be -2. */
typedef struct PkcComponents {
    int32_t componentsFormat; /* 0 big-endian, 1 little-endian */
    int32_t isPublicKey;      /* nonzero: only the public components are present */
    PkcComponent components[8];
} PkcComponents;

#ifdef __cplusplus
static_assert(sizeof(PkcComponent) == 516 && offsetof(PkcComponent, bitLength) == 512,
              "PkcComponent layout");
static_assert(sizeof(PkcComponents) == 8 + 8 * 516 && offsetof(PkcComponents, isPublicKey) == 4 &&
                  offsetof(PkcComponents, components) == 8,
              "PkcComponents layout");
#endif

/* Object types: the outer tag of an object is 0x60 + type - 1. */
#define OBJECT_CONVENTIONAL_KEY 1 /* a session key wrapped under a conventional key */
#define OBJECT_PKC_KEY 2          /* a session key wrapped under RSA, or a Diffie-Hellman value */
#define OBJECT_SIGNATURE 3
#define OBJECT_ENCRYPTED_DATA 4 /* header of data encrypted with a conventional context */
#define OBJECT_TYPE_5 5         /* recognised, never written or read */
#define OBJECT_SIGNED_DATA 6    /* header of data to be hashed for a signature */
#define OBJECT_DATA_ALT 7
#define OBJECT_DATA 8

/* Filled by cryptQueryObject. */
typedef struct ObjectInfo {
    int objectType;
    int objectLength; /* the whole object; for data objects header plus payload */
    int dataStart;    /* offset of a data object's payload; objectLength for other types */
    int dataLength;
    int algorithm;
    int mode;
    unsigned char keyId[80]; /* types 2, 3: the key identifier; type 1: the parameter values */
    int keyIdLength;         /* an int since version 2, as in QueryInfo */
    int derivationHash;
    int derivationIterations;
    int keyFlags;
    void* parameters; /* points into this record (keyId or iv), or ARG_NONE_POINTER */
    unsigned char checkValue[64];
    int checkValueLength;
    unsigned char iv[16]; /* 8 bytes for the 64-bit ciphers, 16 for AES */
    int ivLength;
} ObjectInfo;

/* Library */
TESSERA_CHECK_RESULT TESSERA_API int cryptInit(void) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptEnd(void) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptGetVersion(int* major, int* minor,
                                                     int* patch) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptIoctl(int command, void* value,
                                                int handle) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptModeAvailable(int algorithm, int mode) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAlgoAvailable(int algorithm) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptQueryAlgoMode(int algorithm, int mode,
                                                        QueryInfo* info) TESSERA_NOEXCEPT;

/* Contexts */
TESSERA_CHECK_RESULT TESSERA_API int
cryptCreateContextEx(int* handle, int algorithm, int mode,
                     const void* initParameter) TESSERA_NOEXCEPT;
TESSERA_API int cryptDestroyContext(int handle) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptLoadIV(int handle, const void* iv,
                                                 int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptRetrieveIV(int handle, void* iv) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptEncrypt(int handle, void* data,
                                                  int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptDecrypt(int handle, void* data,
                                                  int length) TESSERA_NOEXCEPT;
/* Hash or keyed-hash data into several contexts at once: as cryptEncrypt(contexts[i], data[i],
   length) for i = 0 .. count - 1 (length 0 completes each), but every argument and context is
   checked first, so a refusal changes no context. count: 1 .. HASH_BATCH_MAX. */
#define HASH_BATCH_MAX 256
TESSERA_CHECK_RESULT TESSERA_API int cryptHashBatch(const int* contexts, const void* const* data,
                                                    int length, int count) TESSERA_NOEXCEPT;
/* Hashing and HMAC in one call, without a context. cryptHashBuffer writes the digest of length
   bytes of data (a hash identifier, ALGO_MD2 .. ALGO_SHA512) to digest, which holds at least
   HASH_MAX_SIZE bytes or the algorithm's size; *digestLength (may be null) receives that size.
   cryptMacBuffer writes the tag of a keyed-hash identifier under key (1..256 bytes);
   cryptMacBufferKeyed the tag of a message under a keyed-hash context's key, leaving the
   context's own message and state as they were. */
#define HASH_MAX_SIZE 64
TESSERA_CHECK_RESULT TESSERA_API int cryptHashBuffer(int algorithm, const void* data, int length,
                                                     void* digest,
                                                     int* digestLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptMacBuffer(int algorithm, const void* key, int keyLength,
                                                    const void* data, int length,
                                                    void* tag) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptMacBufferKeyed(int context, const void* data, int length,
                                                         void* tag) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptQueryContext(int handle,
                                                       QueryInfo* info) TESSERA_NOEXCEPT;
/* The key's size in bits (0 while a conventional context has no key) and its label, the user ID
   or name a keyset gave it ("" for none), truncated to labelSize - 1 characters. */
TESSERA_CHECK_RESULT TESSERA_API int
cryptQueryKeyDetails(int context, int* keySizeBits, char* label, int labelSize) TESSERA_NOEXCEPT;
/* key: the key bytes, or a PkcComponents record for a public-key context (length ignored) */
TESSERA_CHECK_RESULT TESSERA_API int cryptLoadContext(int handle, const void* key,
                                                      int length) TESSERA_NOEXCEPT;
/* Derive a key from a pass phrase by iterated hashing and load it. hashAlgorithm -1: ALGO_SHA;
 * iterations -1: 100 (at most 20000). */
TESSERA_CHECK_RESULT TESSERA_API int cryptDeriveKeyEx(int handle, const void* passPhrase,
                                                      int length, int hashAlgorithm,
                                                      int iterations) TESSERA_NOEXCEPT;
/* A fresh key from the random pool, loaded as cryptLoadContext would; keyLength -1: the default.
 * On an RSA context a new key pair: keyLength is the modulus size in bits, 1024..8192 (-1: 3072),
 * e = 65537. */
TESSERA_CHECK_RESULT TESSERA_API int cryptGenerateContextEx(int handle,
                                                            int keyLength) TESSERA_NOEXCEPT;

/* Compare length bytes of a and b in time that depends on length alone: STATUS_OK when equal,
   STATUS_BAD_SIGNATURE when they differ. For MAC tags (a keyed-hash context's hashValue) and
   any other secret comparison. */
TESSERA_CHECK_RESULT TESSERA_API int cryptCompareConstantTime(const void* a, const void* b,
                                                              int length) TESSERA_NOEXCEPT;

/* Authenticated encryption over a keyed context of an AEAD algorithm (ALGO_AES_GCM,
   ALGO_CHACHA20_POLY1305, ALGO_XCHACHA20_POLY1305 in MODE_AEAD). The context's tag length is
   16 bytes, or for AES-GCM 12..16 given as an int init parameter to cryptCreateContextEx.
   Never seal two messages under one key with the same nonce: see docs/api.md. */
#define AEAD_TAG_MAX 16
#define AEAD_NONCE_MAX 128
typedef struct AeadParameters {
    const void* nonce; /* nonceLength bytes, within the algorithm's nonce lengths */
    int nonceLength;
    const void* aad; /* associated data: authenticated, not encrypted; null when aadLength is 0 */
    int aadLength;
} AeadParameters;
/* One message: length bytes at in to out (the same buffer, or not overlapping), the tag (the
   context's tag length) to tag. Open writes the plaintext only when the tag verifies: a wrong tag
   is STATUS_BAD_SIGNATURE with out zeroed. A context may seal and open from several threads at
   once. */
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadSeal(int context, const AeadParameters* parameters,
                                                   const void* in, void* out, int length,
                                                   void* tag) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadOpen(int context, const AeadParameters* parameters,
                                                   const void* in, void* out, int length,
                                                   const void* tag) TESSERA_NOEXCEPT;
/* One message in pieces, one at a time per context: begin (direction AEAD_SEAL or AEAD_OPEN),
   associated data in any number of pieces, data in any number of pieces, then the final call.
   When opening, the plaintext each update writes is NOT yet authenticated: it must not be used,
   and should be discarded, unless cryptAeadOpenFinal returns STATUS_OK. */
#define AEAD_SEAL 1
#define AEAD_OPEN 2
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadBegin(int context, const void* nonce, int nonceLength,
                                                    int direction) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadAddAad(int context, const void* aad,
                                                     int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadUpdate(int context, const void* in, void* out,
                                                     int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadSealFinal(int context, void* tag) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadOpenFinal(int context,
                                                        const void* tag) TESSERA_NOEXCEPT;
/* A random nonce of the algorithm's default length (12 bytes; 24 for XChaCha20-Poly1305). With
   12-byte nonces a key gives at most 2^32 of them (STATUS_AEAD_LIMIT after), which keeps the
   chance of a repeat below 2^-32; loading a key starts the count again. */
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadNonce(int context, void* nonce,
                                                    int length) TESSERA_NOEXCEPT;
/* The default nonce length and the context's tag length, for sizing buffers. */
TESSERA_CHECK_RESULT TESSERA_API int cryptAeadSizes(int context, int* nonceLength,
                                                    int* tagLength) TESSERA_NOEXCEPT;
/* Key derivations into a caller's buffer (docs/api.md, "Key derivations"). Every cost is checked
 * against its cap before any work. A pointer may be null only with a length of 0; the
 * argument codes run past six for these functions. */
#define STATUS_BAD_ARG7 (-165)
#define STATUS_BAD_ARG8 (-166)
#define STATUS_BAD_ARG9 (-167)
#define KDF_MAX_KEY_LENGTH 1024            /* PBKDF2, scrypt, Argon2id output, bytes */
#define KDF_PBKDF2_MAX_ITERATIONS 16777216 /* 2^24, the largest published count */
#define KDF_SCRYPT_MAX_WORK 16777216       /* 2^24 of N * r * p; also PKCS #8 keys and tool files */
#define KDF_SCRYPT_MAX_MEMORY 1073741824   /* 2^30 bytes of 128 * r * N; likewise */
#define KDF_ARGON2_MAX_MEMORY 1048576      /* memory in KiB (1 GiB) */
#define KDF_ARGON2_MAX_WORK 4194304        /* 2^22 of passes * memory in KiB */
#define KDF_ARGON2_MAX_PARALLELISM 16
/* HKDF over the keyed hash hmacAlgorithm (ALGO_HMAC_*): extract and expand in one call
 * (keyLength 1 .. 255 x the tag size), or each step alone. The extracted key is the tag size. */
TESSERA_CHECK_RESULT TESSERA_API int cryptHkdf(void* key, int keyLength, const void* secret,
                                               int secretLength, const void* salt, int saltLength,
                                               const void* info, int infoLength,
                                               int hmacAlgorithm) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptHkdfExtract(void* prk, int prkLength, const void* secret,
                                                      int secretLength, const void* salt,
                                                      int saltLength,
                                                      int hmacAlgorithm) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptHkdfExpand(void* key, int keyLength, const void* prk,
                                                     int prkLength, const void* info,
                                                     int infoLength,
                                                     int hmacAlgorithm) TESSERA_NOEXCEPT;
/* PBKDF2 over ALGO_HMAC_SHA, ALGO_HMAC_SHA256 or ALGO_HMAC_SHA512 (ARG_DEFAULT: SHA-256);
 * iterations 1 .. KDF_PBKDF2_MAX_ITERATIONS. */
TESSERA_CHECK_RESULT TESSERA_API int cryptPbkdf2(void* key, int keyLength, const void* passPhrase,
                                                 int passPhraseLength, const void* salt,
                                                 int saltLength, int hmacAlgorithm,
                                                 int iterations) TESSERA_NOEXCEPT;
/* scrypt: n a power of two from 2, r and p from 1, within KDF_SCRYPT_MAX_WORK and
 * KDF_SCRYPT_MAX_MEMORY. */
TESSERA_CHECK_RESULT TESSERA_API int cryptScrypt(void* key, int keyLength, const void* passPhrase,
                                                 int passPhraseLength, const void* salt,
                                                 int saltLength, int n, int r,
                                                 int p) TESSERA_NOEXCEPT;
/* Argon2id's costs and optional inputs; a null record or ARG_DEFAULT in a cost field takes the
 * defaults: 3 passes over 64 MiB (65536 KiB) in 4 lanes. */
typedef struct Argon2Parameters {
    int32_t passes;       /* t, at least 1 */
    int32_t memoryKiB;    /* m, at least 8 x parallelism, at most KDF_ARGON2_MAX_MEMORY */
    int32_t parallelism;  /* p, lanes and threads, 1 .. KDF_ARGON2_MAX_PARALLELISM */
    int32_t secretLength; /* K, the optional secret value */
    const void* secret;
    const void* associatedData; /* X, the optional associated data */
    int32_t associatedDataLength;
} Argon2Parameters;
#ifdef __cplusplus
static_assert(sizeof(Argon2Parameters) == 40 && offsetof(Argon2Parameters, secret) == 16 &&
                  offsetof(Argon2Parameters, associatedData) == 24 &&
                  offsetof(Argon2Parameters, associatedDataLength) == 32,
              "Argon2Parameters layout");
#endif
TESSERA_CHECK_RESULT TESSERA_API int
cryptArgon2id(void* key, int keyLength, const void* passPhrase, int passPhraseLength,
              const void* salt, int saltLength,
              const Argon2Parameters* parameters) TESSERA_NOEXCEPT;

/* Randomness. cryptAddRandom: data to add, or a null buffer with length -1 (fast poll now) or
   -2 (slow poll in the background). getRandomByte returns a byte 0..255 or a negative status;
   randomFlush waits for a running slow poll. */
TESSERA_CHECK_RESULT TESSERA_API int cryptAddRandom(const void* buffer,
                                                    int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int getRandomByte(void) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int randomFlush(void) TESSERA_NOEXCEPT;

/* Key exchange objects. A null object asks for the size only; objectLength receives it. */
TESSERA_CHECK_RESULT TESSERA_API int cryptExportKey(void* object, int* objectLength,
                                                    int exportContext,
                                                    int sessionContext) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptImportKey(const void* object, int importContext,
                                                    int* sessionContext) TESSERA_NOEXCEPT;
/* keyBits: the session key length in bits for Diffie-Hellman (1 .. 8 x the modulus bytes) */
TESSERA_CHECK_RESULT TESSERA_API int cryptImportKeyEx(const void* object, int importContext,
                                                      int* sessionContext,
                                                      int keyBits) TESSERA_NOEXCEPT;

/* Elliptic-curve keys (ALGO_ECDSA, ALGO_ECDH). cryptGenerateContextEx makes a new key pair on
 * the curve of keyLength bits (256 or 384; -1: 256). cryptGetPublicValue writes the public point
 * of an ECDSA or ECDH context uncompressed (04 || X || Y, 65 or 97 bytes); cryptAgreeKey the
 * shared secret of an ECDH private key with a peer's point in that form: the x-coordinate of d
 * times the point, 32 or 48 bytes. A point that is not on the key's curve is STATUS_BAD_DATA and
 * nothing is written. A null output asks for the size; a buffer shorter than it is
 * STATUS_OVERFLOW. */
TESSERA_CHECK_RESULT TESSERA_API int cryptGetPublicValue(int context, void* value,
                                                         int* valueLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAgreeKey(int context, const void* peerValue,
                                                   int peerLength, void* secret,
                                                   int* secretLength) TESSERA_NOEXCEPT;

/* Signatures over the value of a completed hash context. */
TESSERA_CHECK_RESULT TESSERA_API int cryptCreateSignature(void* signature, int* signatureLength,
                                                          int signContext,
                                                          int hashContext) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptCheckSignature(const void* signature, int checkContext,
                                                         int hashContext) TESSERA_NOEXCEPT;

/* Raw signatures: the bare signature bytes other tools write and read (openssl dgst -sign and
 * pkeyutl -sign): RSA PKCS #1 v1.5 with the DigestInfo or PSS (MGF1 over the same hash), ECDSA
 * in DER or as r || s of fixed width. The data is the message, hashed here, or with dataIsHash
 * the hash value itself (exactly the hash's length). params null: every default. A null
 * signature asks for the longest signature's size; otherwise *signatureLength is the room in the
 * buffer (STATUS_OVERFLOW when short of that size) and receives the length written. The check
 * returns STATUS_OK for a good signature and STATUS_BAD_SIGNATURE for any other. */
#define SIGNATURE_PKCS1 1       /* RSA: PKCS #1 v1.5 with the DigestInfo (RSA's default) */
#define SIGNATURE_PSS 2         /* RSA: PSS */
#define SIGNATURE_ECDSA_DER 3   /* ECDSA: SEQUENCE { INTEGER r, INTEGER s } (ECDSA's default) */
#define SIGNATURE_ECDSA_FIXED 4 /* ECDSA: r || s, each as wide as the curve's order */
#define SIGNATURE_ED25519 5     /* Ed25519: the 64 bytes, over the whole message */
#define SIGNATURE_SALT_ANY (-3) /* PSS verification: a salt of any length */
typedef struct SignatureParams {
    int hashAlgorithm; /* ALGO_SHA256 (ARG_DEFAULT), ALGO_SHA384, ALGO_SHA512, ALGO_SHA ... */
    int format;        /* SIGNATURE_*; ARG_DEFAULT: the key's default */
    int saltLength;    /* PSS: ARG_DEFAULT the hash's length; SIGNATURE_SALT_ANY on a check */
    int dataIsHash;    /* nonzero: data is the hash value, not the message */
} SignatureParams;
TESSERA_CHECK_RESULT TESSERA_API int cryptCreateSignatureRaw(void* signature, int* signatureLength,
                                                             int signContext,
                                                             const SignatureParams* params,
                                                             const void* data,
                                                             int dataLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptCheckSignatureRaw(const void* signature,
                                                            int signatureLength, int checkContext,
                                                            const SignatureParams* params,
                                                            const void* data,
                                                            int dataLength) TESSERA_NOEXCEPT;

/* RSA-OAEP (RFC 8017) with an RSA context: encryption with its public key, decryption with its
 * private key. params null: SHA-256 with MGF1-SHA-256 and an empty label. A message is at most
 * k - 2 hLen - 2 bytes (k: the modulus's bytes); the ciphertext is k bytes. A null output asks
 * for the size (decryption: the longest message); otherwise *outLength is the room in the
 * buffer and receives the length written. Decryption runs in constant time and reports every
 * malformed ciphertext as STATUS_WRONG_KEY, writing nothing. */
typedef struct OaepParams {
    int hashAlgorithm;    /* ALGO_SHA256 (ARG_DEFAULT), ALGO_SHA (old peers), ALGO_SHA384 ... */
    int mgfHashAlgorithm; /* ARG_DEFAULT: the same as hashAlgorithm */
    const void* label;    /* may be null when labelLength is 0 */
    int labelLength;
} OaepParams;
TESSERA_CHECK_RESULT TESSERA_API int cryptEncryptOaep(int context, const OaepParams* params,
                                                      const void* in, int inLength, void* out,
                                                      int* outLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptDecryptOaep(int context, const OaepParams* params,
                                                      const void* in, int inLength, void* out,
                                                      int* outLength) TESSERA_NOEXCEPT;

/* Data object headers (types 4, 6, 7, 8) and object queries. context of cryptImportObjectEx:
   type 4 the address of the decryption context's handle, type 6 where the new hash context's
   handle goes, other types ARG_NONE_POINTER. */
TESSERA_CHECK_RESULT TESSERA_API int cryptQueryObject(const void* object,
                                                      ObjectInfo* info) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptExportObjectEx(void* object, int* objectLength, int type,
                                                         int payloadLength,
                                                         int context) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptImportObjectEx(const void* object, int* dataStart,
                                                         int* dataLength,
                                                         int* context) TESSERA_NOEXCEPT;

/* Bounded readers: as the functions above, but given the length of the buffer that holds the
   object, and never reading beyond it. A key exchange or signature object longer than the buffer
   is STATUS_BAD_DATA; of a data object (types 4, 6, 7, 8) the buffer must hold the header, while
   the payload may follow elsewhere (data is read header first). The length is argument 2, so the
   codes of the arguments after it are one higher. Use these for every object that comes from
   outside; the forms without a length trust the object's own outer length. */
TESSERA_CHECK_RESULT TESSERA_API int cryptQueryObjectBounded(const void* object, int objectLength,
                                                             ObjectInfo* info) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptImportKeyBounded(const void* object, int objectLength,
                                                           int importContext,
                                                           int* sessionContext) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptImportKeyExBounded(const void* object, int objectLength,
                                                             int importContext, int* sessionContext,
                                                             int keyBits) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptCheckSignatureBounded(const void* signature,
                                                                int signatureLength,
                                                                int checkContext,
                                                                int hashContext) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptImportObjectBounded(const void* object, int objectLength,
                                                              int* dataStart, int* dataLength,
                                                              int* context) TESSERA_NOEXCEPT;

/* Keysets: a database keyset over ODBC, or a file keyset (keyring, certificate or private-key
 * file). Key requests by name take one of these sentinels in place of a name. */
#define KEYSET_GET_FIRST ((const char*)(intptr_t)(-10)) /* the first key in the file */
#define KEYSET_GET_NEXT ((const char*)(intptr_t)(-11))  /* the key after the previous request */
#define ARG_NONE_STRING ((const char*)(intptr_t)(-2))   /* no user name / password; public key */
#define KEYSET_DATABASE 0
#define KEYSET_KEYRING 1
#define KEYSET_CERTIFICATE 2      /* a DER certificate or a "private-key" file */
#define KEYSET_RESERVED 3         /* accepted at open; every key request gives STATUS_ERROR */
#define KEYSET_OPTION_READWRITE 2 /* database keysets: open without the read-only options */

TESSERA_CHECK_RESULT TESSERA_API int cryptKeysetOpenEx(int* keyset, const char* dataSource,
                                                       int options, const char* userName,
                                                       const char* password) TESSERA_NOEXCEPT;
/* Database keysets with settings: the table (null: "tessera_keys"; otherwise 1 to 63 letters,
 * digits and underscores, not starting with a digit), the login and query timeouts in seconds
 * (-1: 10 s; 0: none). Every string is at most KEYSET_STRING_MAX bytes. A null settings pointer
 * gives the defaults, as cryptKeysetOpenEx does. */
#define KEYSET_STRING_MAX 32767
typedef struct KeysetDatabaseSettings {
    const char* table;
    int loginTimeout;
    int queryTimeout;
} KeysetDatabaseSettings;
TESSERA_CHECK_RESULT TESSERA_API int
cryptKeysetOpenDatabase(int* keyset, const char* dataSource, int options, const char* userName,
                        const char* password,
                        const KeysetDatabaseSettings* settings) TESSERA_NOEXCEPT;
/* Creates the database keyset's table (and its index) unless it exists; needs a keyset opened
 * with KEYSET_OPTION_READWRITE. */
TESSERA_CHECK_RESULT TESSERA_API int cryptKeysetCreateTable(int keyset) TESSERA_NOEXCEPT;
/* Adds the public key of an RSA or Diffie-Hellman context, or of a certificate, to a database
 * keyset under a label (null: the context's own label). Private keys are never stored. */
TESSERA_CHECK_RESULT TESSERA_API int cryptKeysetAddPublicKey(int keyset, int context,
                                                             const char* label) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptKeysetAddCertificate(int keyset, int certificate,
                                                               const char* label) TESSERA_NOEXCEPT;
/* Deletes the key with this key identifier, or every key whose label equals `label` without
 * regard to letter case; STATUS_NOT_FOUND when nothing matched. */
TESSERA_CHECK_RESULT TESSERA_API int cryptKeysetDeleteKey(int keyset, const void* keyId,
                                                          int keyIdLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptKeysetDeleteLabel(int keyset,
                                                            const char* label) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptExtKeysetOpen(int* keyset, const char* path,
                                                        int type) TESSERA_NOEXCEPT;
TESSERA_API int cryptKeysetClose(int keyset) TESSERA_NOEXCEPT;
/* passPhrase: ARG_NONE_STRING asks for the public key; null for a private key without one */
TESSERA_CHECK_RESULT TESSERA_API int cryptGetKeyEx(int keyset, int* context, const char* name,
                                                   const char* passPhrase) TESSERA_NOEXCEPT;
/* The key an object names by key identifier: the signer's public key for a signature object, the
   private key for a key exchange object made with a public key (passPhrase: the secret key's pass
   phrase, or null). The bounded form reads no more than objectLength bytes of the object. */
TESSERA_CHECK_RESULT TESSERA_API int
cryptGetKeyFromObjectEx(int keyset, int* context, const void* object,
                        const char* passPhrase) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int
cryptGetKeyFromObjectBounded(int keyset, int* context, const void* object, int objectLength,
                             const char* passPhrase) TESSERA_NOEXCEPT;

/* What the last key request of a keyset reached (the key it returned, or the entry it reported
 * with STATUS_UNSUPPORTED_KEY, STATUS_ENCRYPTED_KEY or STATUS_BAD_DATA). */
#define KEY_ENTRY_NONE 0          /* no entry: no request yet, or the request found nothing */
#define KEY_ENTRY_PGP_PUBLIC 1    /* a keyring's public-key packet */
#define KEY_ENTRY_PGP_SECRET 2    /* a keyring's secret-key packet */
#define KEY_ENTRY_CERTIFICATE 3   /* an X.509 certificate */
#define KEY_ENTRY_PUBLIC_KEY 4    /* SubjectPublicKeyInfo or RSAPublicKey */
#define KEY_ENTRY_PRIVATE_KEY 5   /* PKCS #1 or PKCS #8 private key in clear */
#define KEY_ENTRY_ENCRYPTED_KEY 6 /* encrypted PKCS #8, encrypted PEM or a "private-key" file */
#define KEY_ENTRY_PGP_STUB 7      /* an OpenPGP secret-key packet without its secret part */
typedef struct KeysetEntry {
    int entryType;             /* KEY_ENTRY_* */
    int algorithm;             /* ALGO_RSA, or ALGO_NONE for a key the library does not use */
    char algorithmName[16];    /* "RSA", or that key's kind: "EC", "DSA", "Ed25519", ... */
    int keySizeBits;           /* RSA keys: the modulus size; else 0 */
    unsigned char pgpKeyId[8]; /* keyring keys: the PGP key ID (the low 64 bits of n) */
    int pgpKeyIdLength;        /* 8 for keyring keys, else 0 */
    long long creationTime;    /* keyring keys: creation time, seconds since 1970 UTC; else 0 */
    int userIdCount;           /* keyring keys: every user ID; certificates: the subject's name */
} KeysetEntry;
TESSERA_CHECK_RESULT TESSERA_API int cryptQueryKeysetEntry(int keyset,
                                                           KeysetEntry* entry) TESSERA_NOEXCEPT;
/* User ID number index (from 0) of that entry, truncated to userIdSize - 1 bytes of UTF-8;
 * STATUS_NOT_FOUND past the last. */
TESSERA_CHECK_RESULT TESSERA_API int cryptQueryKeysetUserId(int keyset, int index, char* userId,
                                                            int userIdSize) TESSERA_NOEXCEPT;

/* OpenPGP details of that entry, for keyring keys (all zero otherwise). Version-4 keys carry the
 * SHA-1 fingerprint, and each subkey is an entry of its own after its primary key, with the
 * primary's user IDs. Expiry and flags are those of the newest self-signature (subkeys: binding
 * signature) by the primary key, counted only when it verifies for RSA and Ed25519 primaries. */
#define PGP_KEY_CERTIFY 0x01 /* key flags, as the self-signature states them */
#define PGP_KEY_SIGN 0x02
#define PGP_KEY_ENCRYPT_COMMS 0x04
#define PGP_KEY_ENCRYPT_STORAGE 0x08
#define PGP_KEY_AUTHENTICATE 0x20
typedef struct PgpKeyDetails {
    int version;                   /* the key packet's version: 2, 3 or 4 */
    int publicKeyAlgorithm;        /* the packet's algorithm number (1 RSA, 17 DSA, 22 EdDSA...) */
    char curveName[16];            /* elliptic-curve keys: "ed25519", "cv25519", "nistp256"... */
    unsigned char fingerprint[20]; /* version 4: SHA-1 over the key packet */
    int fingerprintLength;         /* 20 for version-4 keys, else 0 */
    int isSubkey;                  /* nonzero: a subkey of primaryKeyId */
    unsigned char primaryKeyId[8];
    long long expiryTime; /* seconds since 1970 UTC; 0: does not expire */
    int keyFlags;         /* PGP_KEY_* bits; -1 when no signature states them */
    int revoked;          /* nonzero: a revocation signature by the primary key is there */
    int signatureChecked; /* 1: a self-signature (subkeys: binding signature) verified; -1: none
                             did; 0: not checked (DSA, ECDSA... primary keys) */
    int weakHash;         /* the signature relied on is over SHA-1 */
} PgpKeyDetails;
TESSERA_CHECK_RESULT TESSERA_API int
cryptQueryKeysetPgpKey(int keyset, PgpKeyDetails* details) TESSERA_NOEXCEPT;

/* Certificates: the public key of a context as a certificate object, moved in a container of
 * "RAW0", a 16-bit big-endian length and the certificate bytes (6 + length bytes). */
TESSERA_CHECK_RESULT TESSERA_API int cryptCreateCert(int* certificate,
                                                     int context) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptImportCert(const void* container,
                                                     int* certificate) TESSERA_NOEXCEPT;
/* As cryptImportCert, reading no more than containerLength bytes (a shorter container than its
 * length field says is STATUS_BAD_DATA); certificate is argument 3. */
TESSERA_CHECK_RESULT TESSERA_API int cryptImportCertBounded(const void* container,
                                                            int containerLength,
                                                            int* certificate) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptExportCert(void* container, int* containerLength,
                                                     int certificate) TESSERA_NOEXCEPT;
TESSERA_API int cryptDestroyCert(int certificate) TESSERA_NOEXCEPT;

/* Key files of an RSA, ECDSA or ECDH context, in PEM. cryptExportPublicKey writes its public key as
 * a SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----"); cryptExportPrivateKey its private key as
 * an encrypted PKCS #8 key ("-----BEGIN ENCRYPTED PRIVATE KEY-----": PBES2, PBKDF2 with
 * HMAC-SHA-256 and AES-256-CBC) under a pass phrase of at least one byte. A null buffer asks for
 * the size: an upper bound for the private key, whose exact length the writing call sets. The
 * text is not nul-terminated. */
TESSERA_CHECK_RESULT TESSERA_API int cryptExportPublicKey(char* pem, int* pemLength,
                                                          int context) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptExportPrivateKey(char* pem, int* pemLength, int context,
                                                           const void* passPhrase,
                                                           int passPhraseLength) TESSERA_NOEXCEPT;

/* OpenSSH forms of an Ed25519 or RSA context's key. cryptExportSshPublicKey writes the
 * authorized_keys line ("ssh-ed25519 AAAA... comment\n"; comment "" for none, no newline in
 * it); cryptExportSshPrivateKey the "-----BEGIN OPENSSH PRIVATE KEY-----" file, encrypted as
 * ssh-keygen does (bcrypt-pbkdf, 16 rounds, AES-256-CTR) under a pass phrase of
 * passPhraseLength bytes, or in clear with passPhraseLength 0. A null buffer asks for the size.
 * The text is not nul-terminated. */
TESSERA_CHECK_RESULT TESSERA_API int cryptExportSshPublicKey(char* text, int* textLength,
                                                             int context,
                                                             const char* comment) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptExportSshPrivateKey(char* text, int* textLength,
                                                              int context, const void* passPhrase,
                                                              int passPhraseLength,
                                                              const char* comment) TESSERA_NOEXCEPT;
/* cryptExportSshPrivateKey with the cipher named as OpenSSH names it: "aes256-ctr" (or null, the
 * default) or "aes256-gcm@openssh.com" (the file ssh-keygen -Z aes256-gcm@openssh.com writes);
 * the cipher applies only under a pass phrase. */
TESSERA_CHECK_RESULT TESSERA_API int
cryptExportSshPrivateKeyEx(char* text, int* textLength, int context, const void* passPhrase,
                           int passPhraseLength, const char* comment,
                           const char* cipher) TESSERA_NOEXCEPT;
/* An OpenPGP version-4 transferable public key (binary packets, as gpg --export writes them) of
 * a private RSA or Ed25519 context: the primary key with userId (1..4096 bytes) and its positive
 * self-certification (flags: certify, sign), and when subkey is not 0 an encryption subkey (an
 * X25519 context as gpg's cv25519 ECDH key, or an RSA context, public or private) with its
 * binding signature; signatures over SHA-256. created: the time of the keys and signatures, in
 * seconds since 1970 (ARG_DEFAULT: now); the fingerprints depend on it. A null buffer asks for
 * the size; otherwise *keyLength is the room in it (STATUS_OVERFLOW when short) and receives the
 * length written. */
TESSERA_CHECK_RESULT TESSERA_API int cryptExportPgpPublicKey(void* key, int* keyLength, int primary,
                                                             int subkey, const char* userId,
                                                             long long created) TESSERA_NOEXCEPT;
/* The same key with its secret parts, as gpg --export-secret-keys writes them: each key packet a
 * secret one (the primary's private key, the subkey's when subkey is a private context: it must
 * be), protected under passPhrase (passPhraseLength bytes, at least 1) with S2K usage 254 (SHA-1
 * check), AES-256 and iterated and salted SHA-1 (65,011,712 bytes, a random salt and IV). The
 * length does not change between the size query and the write. */
TESSERA_CHECK_RESULT TESSERA_API int
cryptExportPgpPrivateKey(void* key, int* keyLength, int primary, int subkey, const char* userId,
                         long long created, const void* passPhrase,
                         int passPhraseLength) TESSERA_NOEXCEPT;
/* The status in words: a static English string for every status above ("wrong key or pass
 * phrase"), never null and never to be freed; a value the header does not define gives
 * "unknown status". */
TESSERA_API const char* cryptStatusText(int status) TESSERA_NOEXCEPT;

/* A file keyset over a caller's buffer instead of a file: the bytes (1 .. KEYSET_MEMORY_MAX) are
 * copied, so the buffer may go once the call returns, and read as cryptExtKeysetOpen reads a
 * file of that type: KEYSET_KEYRING a keyring (binary or armored), KEYSET_CERTIFICATE a PEM or
 * DER certificate, bundle, public key or PKCS #1 / PKCS #8 private key (plain or encrypted).
 * Keys come out with cryptGetKeyEx; close with cryptKeysetClose. */
#define KEYSET_MEMORY_MAX (16 * 1024 * 1024)
TESSERA_CHECK_RESULT TESSERA_API int cryptKeysetOpenMemory(int* keyset, const void* data,
                                                           int length, int type) TESSERA_NOEXCEPT;

/* PKCS #7 padding for the block modes (ECB, CBC, PCBC take whole blocks only). cryptPadPkcs7
 * appends 1 .. blockSize bytes, each holding their count, after dataLength bytes of buffer
 * (bufferSize bytes in all); a null buffer asks for the padded length only. cryptUnpadPkcs7
 * checks the padding of length bytes (a whole number of blocks) in time that does not depend on
 * the padding bytes and gives the data length, or STATUS_BAD_DATA. blockSize: 1 ..
 * PAD_BLOCK_MAX. Unpadding unauthenticated data still tells a sender whether the padding was
 * right: authenticate the ciphertext first (or use an authenticated mode). */
#define PAD_BLOCK_MAX 255
TESSERA_CHECK_RESULT TESSERA_API int cryptPadPkcs7(void* buffer, int dataLength, int bufferSize,
                                                   int blockSize,
                                                   int* paddedLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptUnpadPkcs7(const void* buffer, int length, int blockSize,
                                                     int* dataLength) TESSERA_NOEXCEPT;

/* age files (age-encryption.org/v1), streamed: create for AGE_ENCRYPT (with AGE_ARMOR for the
 * ASCII armor) or AGE_DECRYPT (binary or armored, detected); add recipients or a pass phrase
 * (encryption) or identities or a pass phrase (decryption) before the first push; push input
 * in pieces, cryptAgeFinish at its end, and pull what is ready after each call. Decryption
 * gives out a chunk only once it has verified: STATUS_WRONG_KEY when no identity opens the
 * file, STATUS_BAD_SIGNATURE for a changed header or chunk, STATUS_TRUNCATED for a cut file,
 * STATUS_BAD_DATA for anything else the format refuses. The first failure stays. One call at
 * a time per handle (calls from several threads wait for each other). */
#define AGE_ENCRYPT 1
#define AGE_DECRYPT 2
#define AGE_ARMOR 4
#define AGE_RECIPIENT_SIZE 64         /* buffer for "age1..." and its NUL */
#define AGE_IDENTITY_SIZE 80          /* buffer for "AGE-SECRET-KEY-1..." and its NUL */
#define AGE_HEADER_MAX 131072         /* a longer header is refused unread */
#define AGE_SCRYPT_WORK_FACTOR 18     /* log2 of scrypt's N for new files */
#define AGE_SCRYPT_MAX_WORK_FACTOR 20 /* the most a file may ask for (the shared scrypt caps) */
#define STATUS_TRUNCATED (-206)
TESSERA_CHECK_RESULT TESSERA_API int cryptAgeCreate(int* handle, int flags) TESSERA_NOEXCEPT;
TESSERA_API int cryptAgeDestroy(int handle) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAgeAddRecipient(int handle,
                                                          const char* recipient) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAgeAddIdentity(int handle,
                                                         const char* identity) TESSERA_NOEXCEPT;
/* An OpenSSH private key (the text of an openssh-key-v1 file, encrypted under passPhrase or
 * not) for ssh-ed25519 stanzas; recipients of that kind are given to cryptAgeAddRecipient as
 * authorized_keys lines ("ssh-ed25519 AAAA... comment"). Other key types:
 * STATUS_UNSUPPORTED_KEY; a wrong or missing pass phrase: STATUS_WRONG_KEY. */
TESSERA_CHECK_RESULT TESSERA_API int cryptAgeAddSshIdentity(int handle, const void* key, int length,
                                                            const void* passPhrase,
                                                            int passPhraseLength) TESSERA_NOEXCEPT;
/* workFactor: log2 of scrypt's N for encryption, 1 .. AGE_SCRYPT_MAX_WORK_FACTOR (ARG_DEFAULT:
 * AGE_SCRYPT_WORK_FACTOR); for decryption ARG_DEFAULT, the file gives it. */
TESSERA_CHECK_RESULT TESSERA_API int cryptAgeAddPassPhrase(int handle, const void* passPhrase,
                                                           int length,
                                                           int workFactor) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAgePush(int handle, const void* data,
                                                  int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAgeFinish(int handle) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAgePull(int handle, void* buffer, int length,
                                                  int* copied) TESSERA_NOEXCEPT;
/* A new X25519 identity and its recipient, as NUL-terminated text; the recipient of an
 * identity. */
TESSERA_CHECK_RESULT TESSERA_API int cryptAgeGenerateIdentity(char* identity, int identityLength,
                                                              char* recipient,
                                                              int recipientLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptAgeRecipientOf(const char* identity, char* recipient,
                                                         int recipientLength) TESSERA_NOEXCEPT;

/* OpenPGP messages (RFC 4880), streamed as the age calls are: create for PGP_ENCRYPT (with
 * PGP_ARMOR for the ASCII armor, PGP_COMPRESS_ZIP or PGP_COMPRESS_ZLIB to compress) or
 * PGP_DECRYPT (binary or armored, detected); add keys or a pass phrase before the first push;
 * push input in pieces, cryptPgpFinish at its end, and pull what is ready after each call.
 * Messages written: a session key packet per key and for the pass phrase, AES-256 in the
 * integrity-protected packet with its modification detection code, one literal packet, partial
 * lengths. The code comes at the end, so decryption gives out data before it is verified unless
 * PGP_VERIFIED_ONLY holds it (up to PGP_HOLD_MAX bytes, STATUS_OVERFLOW past them) until
 * cryptPgpFinish has checked it; a failure at the finish withdraws whatever was not pulled.
 * STATUS_WRONG_KEY when no key or pass phrase opens the message, STATUS_BAD_SIGNATURE for a
 * changed message, STATUS_TRUNCATED for a cut one, STATUS_UNAUTHENTICATED for data without
 * integrity protection (read only with PGP_ALLOW_UNAUTHENTICATED), STATUS_INFLATE_LIMIT when
 * compressed data would inflate past PGP_INFLATE_RATIO times the bytes pushed (plus 1 MiB) or
 * the handle's limit, STATUS_NO_ALGO for a cipher, hash or compression not built (BZip2),
 * STATUS_BAD_DATA for anything else. The first failure stays. One call at a time per handle. */
#define PGP_ENCRYPT 1
#define PGP_DECRYPT 2
#define PGP_ARMOR 4
#define PGP_COMPRESS_ZIP 8
#define PGP_COMPRESS_ZLIB 16
#define PGP_VERIFIED_ONLY 32
#define PGP_ALLOW_UNAUTHENTICATED 64
#define PGP_HOLD_MAX (256 * 1024 * 1024)
#define PGP_INFLATE_RATIO 1100                      /* above deflate's own limit of about 1032 */
#define PGP_INFLATE_MAX (64LL * 1024 * 1024 * 1024) /* inflated bytes, by default */
#define STATUS_INFLATE_LIMIT (-215)
#define STATUS_UNAUTHENTICATED (-216)
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpCreate(int* handle, int flags) TESSERA_NOEXCEPT;
TESSERA_API int cryptPgpDestroy(int handle) TESSERA_NOEXCEPT;
/* A key: for encryption an RSA (1024 .. 8192 bits) or X25519 context with the public key, for
 * decryption one with the private key; the caller keeps the context alive until the handle goes.
 * fingerprint: the OpenPGP key's 20-byte (version 4) fingerprint, which names it in the message
 * and enters the Curve25519 key derivation (SHA-256 and AES-128, as gpg's cv25519 keys state);
 * for decryption with RSA it may be null (the key is then tried on every RSA packet). */
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpAddKey(int handle, int context,
                                                    const void* fingerprint,
                                                    int fingerprintLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpAddPassPhrase(int handle, const void* passPhrase,
                                                           int length) TESSERA_NOEXCEPT;
/* Encryption: the literal packet's file name (up to 255 bytes; null for none) and date (seconds
 * since 1970, ARG_DEFAULT: now). */
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSetLiteral(int handle, const char* fileName,
                                                        long long date) TESSERA_NOEXCEPT;
/* Decryption: the most bytes any compressed packet may inflate to (ARG_DEFAULT:
 * PGP_INFLATE_MAX). */
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSetInflateLimit(int handle,
                                                             long long bytes) TESSERA_NOEXCEPT;
/* Decryption, before the first push: the signatures inside the message are checked by
 * verifier, a handle of cryptPgpSigCreate(PGP_SIG_VERIFY) with its keysets, no detached
 * signature set and not yet used, kept by the caller (its data is not given out twice); the finish
 * then fails with its verdict, and cryptPgpSigQuery on it names the signers. */
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSetVerifier(int handle, int verifier) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpPush(int handle, const void* data,
                                                  int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpFinish(int handle) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpPull(int handle, void* buffer, int length,
                                                  int* copied) TESSERA_NOEXCEPT;
/* OpenPGP signatures (version 4), streamed. Create for PGP_SIG_SIGN with one kind: PGP_SIG_DETACHED
 * (a signature alone, over the data as it is or, with PGP_SIG_TEXT, over it as canonical text),
 * PGP_SIG_INLINE (a one-pass signed message carrying the data; PGP_SIG_TEXT marks it text) or
 * PGP_SIG_CLEARTEXT (the text, dash-escaped, then an armored signature); PGP_SIG_ARMOR armors the
 * first two. Give the signer (an RSA or Ed25519 private key and its key's fingerprint, which the
 * signature names) before the first push, push the data in pieces, finish, and pull what is
 * ready after each call. The signer's context must stay until the finish.
 * Create for PGP_SIG_VERIFY alone; add keysets holding the signers' public keys (keyrings and
 * exported keys, binary or armored: each is walked from its first key, so a walk of the caller's
 * own on it starts again after the finish). For a detached signature give it (binary or armored)
 * before the first push and push the data; otherwise push the message (binary or armored packets,
 * or a cleartext, told apart by their first bytes) and pull its data (the literal data, the
 * cleartext's text) as it comes: it is to be trusted only once the finish says STATUS_OK. The
 * finish answers STATUS_OK when every signature verified with a key found, else the first
 * signature's status that is not: STATUS_BAD_SIGNATURE, STATUS_NOT_FOUND (no key given is the
 * issuer's), STATUS_KEY_REVOKED, STATUS_KEY_EXPIRED, STATUS_KEY_UNBOUND, STATUS_NOT_SIGNING_KEY,
 * STATUS_SIGNATURE_EXPIRED, STATUS_UNSUPPORTED_KEY (an algorithm other than RSA and EdDSA) or
 * STATUS_BAD_DATA; cryptPgpSigQuery gives each signature's result. A message that is not one is
 * STATUS_BAD_DATA, a compressed one STATUS_UNSUPPORTED_COMPRESSION. One call at a time per
 * handle. */
#define PGP_SIG_SIGN 1
#define PGP_SIG_VERIFY 2
#define PGP_SIG_ARMOR 4
#define PGP_SIG_DETACHED 8
#define PGP_SIG_TEXT 16
#define PGP_SIG_INLINE 32
#define PGP_SIG_CLEARTEXT 64
#define PGP_SIG_MAX 8                   /* signatures read from one message or signature file */
#define STATUS_SIGNATURE_EXPIRED (-220) /* the signature's own expiry has passed */
#define STATUS_NOT_SIGNING_KEY (-221)   /* the key's flags do not allow signing */
#define STATUS_KEY_UNBOUND (-222)       /* the key's self-signature or binding fails */
#define STATUS_UNSUPPORTED_COMPRESSION (-223) /* compressed OpenPGP data, not read here */
typedef struct PgpSignParams {
    int hashAlgorithm;                /* ALGO_SHA256 (ARG_DEFAULT), ALGO_SHA512, _SHA384, _SHA224 */
    long long created;                /* the signature's time, seconds since 1970 UTC; 0: now */
    const unsigned char* fingerprint; /* the signing key's 20-byte version-4 fingerprint */
    const char* fileName;             /* inline: the literal data's file name (null: none) */
    long long fileTime;               /* inline: its date; 0: none */
} PgpSignParams;
typedef struct PgpSigResult {
    int status;                          /* as the finish would answer for this signature alone */
    int signatureType;                   /* 0 binary, 1 text */
    int publicKeyAlgorithm;              /* 1 RSA, 22 EdDSA */
    int hashAlgorithm;                   /* ALGO_SHA256 ...; ALGO_NONE for one not known here */
    int weakHash;                        /* over SHA-1 or RIPEMD-160: verified, but weak */
    long long created;                   /* the signature's time */
    unsigned char keyId[8];              /* the issuer's key ID */
    unsigned char issuerFingerprint[20]; /* the issuer's fingerprint, when the signature names it */
    int haveIssuerFingerprint;
    unsigned char signerFingerprint[20]; /* the key found (all zero for none) */
    char userId[256];                    /* its first user ID, truncated; "" for none */
} PgpSigResult;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSigCreate(int* handle, int flags) TESSERA_NOEXCEPT;
TESSERA_API int cryptPgpSigDestroy(int handle) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int
cryptPgpSigSetSigner(int handle, int context, const PgpSignParams* params) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSigAddKeyset(int handle, int keyset) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSigSetSignature(int handle, const void* signature,
                                                             int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSigPush(int handle, const void* data,
                                                     int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSigFinish(int handle) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSigPull(int handle, void* buffer, int length,
                                                     int* copied) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptPgpSigQuery(int handle, int index,
                                                      PgpSigResult* result) TESSERA_NOEXCEPT;
/* The version-4 fingerprint of an RSA or Ed25519 context's public key in a key packet made
 * with that creation time (seconds since 1970 UTC): 20 bytes. */
TESSERA_CHECK_RESULT TESSERA_API int
cryptPgpFingerprint(int context, long long keyCreated, unsigned char* fingerprint) TESSERA_NOEXCEPT;
/* Envelopes: encrypted streams in format 3 (chunks sealed with an AEAD), format 2 (CBC and
 * HMAC-SHA-256) or age, behind one handle. Create for ENVELOPE_ENCRYPT with a format, or for
 * ENVELOPE_DECRYPT (the format is detected: 3, 2, age, and the first format only with
 * ENVELOPE_ALLOW_UNAUTHENTICATED). Add recipients (encryption) or keys (decryption) before the
 * stream starts, then either push input in pieces, cryptEnvelopeFinish at its end and pull what
 * is ready after each call, or run the whole stream through callbacks (cryptEnvelopeRun).
 * Decryption gives out a chunk only once it has verified; a failure names its cause and chunk
 * (cryptEnvelopeGetResult): STATUS_WRONG_KEY for a wrong pass phrase or key (one status for
 * both), STATUS_BAD_SIGNATURE for a changed header or chunk or appended data, STATUS_TRUNCATED
 * for a cut stream, STATUS_BAD_DATA for anything else the format refuses, STATUS_NO_KEY when no
 * key of the kind the stream needs was given, STATUS_ENVELOPE_IO when a callback's read or
 * write failed. The first failure stays. One call at a time per handle (calls from several
 * threads wait for each other); a destroy waits for calls in progress. */
#define ENVELOPE_ENCRYPT 1
#define ENVELOPE_DECRYPT 2
#define ENVELOPE_ARMOR 4                 /* age: in the ASCII armor */
#define ENVELOPE_ALLOW_UNAUTHENTICATED 8 /* decryption: files of the first format (no MAC) too */
#define ENVELOPE_FORMAT_1 1              /* read only */
#define ENVELOPE_FORMAT_2 2
#define ENVELOPE_FORMAT_3 3
#define ENVELOPE_FORMAT_AGE 4
/* cryptEnvelopeSetOption */
#define ENVELOPE_OPTION_WORKERS 1    /* worker threads: ARG_DEFAULT by the processors, 0 none */
#define ENVELOPE_OPTION_CHUNK_LOG2 2 /* formats 2 and 3: log2 of the chunk size, 10 .. 20 (16) */
#define ENVELOPE_OPTION_SCRYPT_LOG2                                                                \
    3 /* log2 of scrypt's N for a pass phrase: formats 2 and 3                                     \
         16 .. 20 (16), age 1 .. AGE_SCRYPT_MAX_WORK_FACTOR */
#define ENVELOPE_WORKERS_MAX 64
/* The cause of a failure */
#define ENVELOPE_CAUSE_NONE 0
#define ENVELOPE_CAUSE_CHANGED 1   /* the header or a chunk was changed or damaged */
#define ENVELOPE_CAUSE_TRUNCATED 2 /* the stream was cut, inside a chunk or at a boundary */
#define ENVELOPE_CAUSE_APPENDED 3  /* data follows the last chunk */
#define ENVELOPE_CAUSE_WRONG_KEY 4 /* no given pass phrase or key opens the stream */
#define ENVELOPE_CAUSE_MALFORMED 5 /* anything else the format refuses */
#define ENVELOPE_CAUSE_NO_KEY 6    /* no key of a kind the stream is for was given */
#define ENVELOPE_CAUSE_IO 7        /* a callback's read or write failed */
#define ENVELOPE_CAUSE_FAILED 8    /* the library's side: memory, a setting refused */
#define ENVELOPE_MESSAGE_SIZE 256
#define STATUS_ENVELOPE_IO (-210)
typedef struct EnvelopeResult {
    int status;        /* the handle's status: STATUS_OK, STATUS_INCOMPLETE while running */
    int cause;         /* ENVELOPE_CAUSE_* */
    int format;        /* ENVELOPE_FORMAT_*; for decryption 0 until detected */
    long long chunk;   /* the chunk the failure is in, counted from 0; -1 where none */
    long long written; /* output bytes released so far */
    char message[ENVELOPE_MESSAGE_SIZE]; /* the failure in words, NUL-terminated */
} EnvelopeResult;
/* Where a host's keys come from while a stream is decrypted, asked only when the stream needs
 * them, on the thread that runs the stream. Any member may be null. */
typedef struct EnvelopeCallbacks {
    void* argument;
    /* The pass phrase, asked for at most once: up to size bytes into buffer and its length;
     * STATUS_OK, or any failure for none. */
    int (*passPhrase)(void* argument, char* buffer, int size, int* length);
    /* The private key a key exchange object names: STATUS_OK with a context the library then
     * destroys, STATUS_NOT_FOUND, or a failure (STATUS_WRONG_KEY: its pass phrase is wrong). */
    int (*privateKey)(void* argument, const void* object, int objectLength, int* context);
    /* A warning (a file of the first format). */
    void (*warn)(void* argument, const char* text);
    /* X25519 private keys for a format 3 stream's X25519 entries, asked at most once and only
     * for a stream that has such entries: up to size contexts (the library destroys them) and
     * their count. */
    int (*x25519Keys)(void* argument, int* contexts, int size, int* count);
} EnvelopeCallbacks;
/* The stream's ends for cryptEnvelopeRun. read and write are needed, the others optional:
 * readAt lets workers read their chunks at their offsets (a regular file); writeAt (with
 * setSize) lets them place decrypted or sealed chunks at their offsets, only for an output no
 * one sees before the run has succeeded (a file named at the end). Counts are -1 and 0 / -1
 * results with errno set on failure; readAt and writeAt are called from several threads. */
typedef struct EnvelopeIo {
    void* argument;
    /* length bytes, fewer only at the end */
    long long (*read)(void* argument, void* buffer, size_t length);
    /* from offset, counted from where the input started, fewer only at its end */
    long long (*readAt)(void* argument, unsigned long long offset, void* buffer, size_t length);
    int (*write)(void* argument, const void* data, size_t length);
    int (*writeAt)(void* argument, unsigned long long offset, const void* data, size_t length);
    int (*setSize)(void* argument, unsigned long long size); /* the final length */
    void (*progress)(void* argument, size_t length);         /* bytes placed by writeAt, in order */
} EnvelopeIo;
/* format: for encryption ARG_DEFAULT (format 3), ENVELOPE_FORMAT_2, _3 or _AGE; for decryption
 * ARG_DEFAULT. */
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopeCreate(int* envelope, int flags,
                                                         int format) TESSERA_NOEXCEPT;
TESSERA_API int cryptEnvelopeDestroy(int envelope) TESSERA_NOEXCEPT;
/* Encryption, formats 2 and 3: the payload cipher. Format 3: ALGO_AES_GCM (key 16 or 32
 * bytes), ALGO_CHACHA20_POLY1305 or ALGO_XCHACHA20_POLY1305 with MODE_AEAD (default AES-256-GCM
 * where the processor has AES instructions, else XChaCha20-Poly1305); format 2: a cipher and
 * mode (default AES-256 in CBC). keyLength: bytes, or ARG_DEFAULT. */
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopeSetCipher(int envelope, int algorithm, int mode,
                                                            int keyLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopeSetOption(int envelope, int option,
                                                            int value) TESSERA_NOEXCEPT;
/* A pass phrase: the one recipient of that kind when encrypting, the one tried when
 * decrypting (a stream's pass-phrase entries cost at most one scrypt beyond the first). */
TESSERA_CHECK_RESULT TESSERA_API int
cryptEnvelopeAddPassPhrase(int envelope, const void* passPhrase, int length) TESSERA_NOEXCEPT;
/* Encryption, formats 2 and 3: an RSA public-key context, lent until the stream starts; or the
 * public key of the keyset entry `name`, fetched now. */
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopeAddPublicKey(int envelope,
                                                               int context) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopeAddKeysetKey(int envelope, int keyset,
                                                               const char* name) TESSERA_NOEXCEPT;
/* Decryption, formats 1 to 3: an RSA private-key context (lent until the handle is destroyed),
 * matched by key identifier; or a keyset (lent likewise) searched for the private key each
 * recipient entry names, secret keys opened with passPhrase (null: none). */
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopeAddPrivateKey(int envelope,
                                                                int context) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int
cryptEnvelopeAddKeyset(int envelope, int keyset, const char* passPhrase) TESSERA_NOEXCEPT;
/* Text keys. Encryption: an age recipient (age1..., or an ssh-ed25519 / ssh-rsa
 * authorized_keys line) for age. Decryption: an age identity (AGE-SECRET-KEY-1...), or an
 * OpenSSH private key (encrypted under passPhrase or not) for age's ssh stanzas. */
TESSERA_CHECK_RESULT TESSERA_API int
cryptEnvelopeAddRecipient(int envelope, const char* recipient) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int
cryptEnvelopeAddIdentity(int envelope, const char* identity) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int
cryptEnvelopeAddSshIdentity(int envelope, const void* key, int length, const void* passPhrase,
                            int passPhraseLength) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int
cryptEnvelopeSetCallbacks(int envelope, const EnvelopeCallbacks* callbacks) TESSERA_NOEXCEPT;
/* Push queues the input (a push waits once more than 1 MiB is queued); the stream runs on a
 * thread of the handle's own once more than that was pushed, else at the finish. Output trails
 * the input and is all ready after the finish; pull takes what is ready. Output not pulled is
 * kept, so pull after every push. */
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopePush(int envelope, const void* data,
                                                       int length) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopeFinish(int envelope) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopePull(int envelope, void* buffer, int length,
                                                       int* copied) TESSERA_NOEXCEPT;
/* The whole stream, on the calling thread, between the callbacks' ends. */
TESSERA_CHECK_RESULT TESSERA_API int cryptEnvelopeRun(int envelope,
                                                      const EnvelopeIo* io) TESSERA_NOEXCEPT;
TESSERA_CHECK_RESULT TESSERA_API int
cryptEnvelopeGetResult(int envelope, EnvelopeResult* result) TESSERA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_H */
