// bench/compare_hashes.cpp: the hash rows: each message goes through a whole tessera context
// (create, hash, finish, query, destroy), against OpenSSL's one-shot EVP_Digest (fetched digest,
// legacy provider for MD4), libgcrypt's gcry_md_hash_buffer, nettle's init/update/digest,
// Crypto++'s CalculateDigest and libtomcrypt's hash_memory. The HMAC rows: a keyed tessera
// context (create, load the key, MAC, finish, query, destroy) against OpenSSL's one-shot HMAC.
// The batch rows: sixteen 64 KiB HMAC-SHA-256 messages through cryptHashBatch, and through one
// context each, against sixteen one-shot HMACs.
#include "compare.h"
#include "tessera.h"

// Crypto++ keeps MD2, MD4 and MD5 apart as weak algorithms and offers them as CryptoPP::Weak only
// when this is defined. It has to stand before the Crypto++ headers, or the names used in the
// table below do not exist.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/md2.h>
#include <crypto++/md4.h>
#include <crypto++/md5.h>
#include <crypto++/ripemd.h>
#include <crypto++/sha.h>
#include <gcrypt.h>
#include <nettle/hmac.h>
#include <nettle/md2.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/ripemd160.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <stdexcept>

// Declared outside the unnamed namespace so that it has external linkage and can be defined in
// another source file.
compare::Op tomcryptHashOp(const char* name, std::size_t size,
                           std::shared_ptr<std::uint8_t[]> out); // compare_hashes_tomcrypt.cpp

namespace {

using compare::Op;
using compare::Peer;
using Digest = std::shared_ptr<std::uint8_t[]>;

using compare::require;

// The closure holds a pointer to the shared input and a counted reference to out, so the caller
// may drop its own reference. The result is left in out, where checked reads it.
Op tesseraHash(int algorithm, std::size_t size, Digest out) {
    const std::uint8_t* data = compare::input(size);
    return [=] {
        int h = 0;
        require(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER) == STATUS_OK,
                "create failed");
        std::uint8_t none = 0;
        // The cast is needed because cryptEncrypt takes a non-const buffer. The same bytes feed
        // the other libraries, so hashing must leave them unchanged. The zero-length call ends the
        // hash and has to come before the query.
        require(cryptEncrypt(h, const_cast<std::uint8_t*>(data), static_cast<int>(size)) ==
                        STATUS_OK &&
                    cryptEncrypt(h, &none, 0) == STATUS_OK,
                "hash failed");
        QueryInfo q;
        require(cryptQueryContext(h, &q) == STATUS_OK, "query failed");
        // For a hash context blockSize is used as the digest length, so out needs at least that
        // much room; the callers allocate 64 bytes, enough for SHA-512.
        std::memcpy(out.get(), q.hashValue, static_cast<std::size_t>(q.blockSize));
        require(cryptDestroyContext(h) == STATUS_OK, "destroy failed");
    };
}

// The one-call form: no context, the digest straight into the caller's buffer.
Op tesseraOneShot(int algorithm, std::size_t size, Digest out) {
    const std::uint8_t* data = compare::input(size);
    return [=] {
        require(cryptHashBuffer(algorithm, data, static_cast<int>(size), out.get(), nullptr) ==
                    STATUS_OK,
                "one-shot hash failed");
    };
}

// Loads the providers first, because MD4 lives in the legacy one and could not be fetched without
// it. Returns null when no loaded provider has the digest, and the callers decide what that means.
EVP_MD* fetchDigest(const char* name) {
    compare::loadOpenSslProviders();
    return EVP_MD_fetch(nullptr, name, nullptr); // kept for the run
}

Op opensslHash(const char* name, std::size_t size, Digest out) {
    EVP_MD* md = fetchDigest(name);
    // A missing digest is reported apart from a failure: NotOffered is thrown during preparation,
    // before there is an operation to time.
    if (md == nullptr) throw compare::NotOffered{};
    const std::uint8_t* data = compare::input(size);
    return [=] {
        unsigned n = 0;
        // Passing a digest fetched beforehand spares each call a search through the providers.
        require(EVP_Digest(data, size, out.get(), &n, md, nullptr) == 1, "EVP_Digest failed");
    };
}

Op gcryptHash(int algo, std::size_t size, Digest out) {
    require(compare::gcryptReady(), "libgcrypt did not start");
    // A constant in the header does not mean that the library was built with the algorithm, so the
    // test is made at run time; a nonzero result means it cannot be used.
    if (gcry_md_test_algo(algo) != 0) throw compare::NotOffered{};
    const std::uint8_t* data = compare::input(size);
    return [=] { gcry_md_hash_buffer(algo, out.get(), data, size); };
}

// The nettle functions are template arguments, so each instance calls them directly and fits the
// plain function pointer in HashAlgorithm. They return nothing, so there is no status to test. N
// is the number of digest bytes to write.
template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, size_t, const uint8_t*),
          void (*Final)(Ctx*, size_t, uint8_t*), std::size_t N>
Op nettleHash(std::size_t size, Digest out) {
    const std::uint8_t* data = compare::input(size);
    return [=] {
        Ctx ctx;
        Init(&ctx);
        Update(&ctx, size, data);
        Final(&ctx, N, out.get());
    };
}

// Builds a new hash object for each message, so its construction is timed along with the hashing.
template <class H> Op cryptoppHash(std::size_t size, Digest out) {
    const std::uint8_t* data = compare::input(size);
    return [=] { H().CalculateDigest(out.get(), data, size); };
}

// One algorithm as each library names it. The display name is also what tomcryptHashOp receives,
// so changing its spelling affects more than the row's title.
struct HashAlgorithm {
    const char* name;
    int tessera;
    const char* openssl;
    int gcrypt;
    compare::Op (*nettle)(std::size_t, Digest);
    compare::Op (*cryptopp)(std::size_t, Digest);
    // The number of bytes that checked compares; the buffers are larger, 64 bytes for each
    // algorithm.
    std::size_t digestSize;
};

// Each peer's digest of the row's message must equal tessera's before any timing counts.
compare::Prepare checked(const HashAlgorithm& a,
                         compare::Op (*make)(const HashAlgorithm&, std::size_t, Digest)) {
    // Works out tessera's digest through a full context, runs the peer once and compares the two,
    // then returns that same peer operation. The trial run costs no measured time, and theirs
    // lives on because op holds a reference to it.
    return [a, make](std::size_t size) {
        Digest ours(new std::uint8_t[64]()), theirs(new std::uint8_t[64]());
        tesseraHash(a.tessera, size, ours)();
        Op op = make(a, size, theirs);
        op();
        require(std::memcmp(ours.get(), theirs.get(), a.digestSize) == 0, "digests differ");
        return op;
    };
}

COMPARE_ROWS(hashRows) {
    static const HashAlgorithm algorithms[] = {
        {"MD2", ALGO_MD2, "MD2", GCRY_MD_MD2,
         nettleHash<md2_ctx, md2_init, md2_update, md2_digest, MD2_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::Weak::MD2>, 16},
        {"MD4", ALGO_MD4, "MD4", GCRY_MD_MD4,
         nettleHash<md4_ctx, md4_init, md4_update, md4_digest, MD4_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::Weak::MD4>, 16},
        {"MD5", ALGO_MD5, "MD5", GCRY_MD_MD5,
         nettleHash<md5_ctx, md5_init, md5_update, md5_digest, MD5_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::Weak::MD5>, 16},
        {"SHA-1", ALGO_SHA, "SHA1", GCRY_MD_SHA1,
         nettleHash<sha1_ctx, sha1_init, sha1_update, sha1_digest, SHA1_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::SHA1>, 20},
        {"RIPEMD-160", ALGO_RIPEMD160, "RIPEMD160", GCRY_MD_RMD160,
         nettleHash<ripemd160_ctx, ripemd160_init, ripemd160_update, ripemd160_digest,
                    RIPEMD160_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::RIPEMD160>, 20},
        {"SHA-224", ALGO_SHA224, "SHA224", GCRY_MD_SHA224,
         nettleHash<sha224_ctx, sha224_init, sha224_update, sha224_digest, SHA224_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::SHA224>, 28},
        {"SHA-256", ALGO_SHA256, "SHA256", GCRY_MD_SHA256,
         nettleHash<sha256_ctx, sha256_init, sha256_update, sha256_digest, SHA256_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::SHA256>, 32},
        {"SHA-384", ALGO_SHA384, "SHA384", GCRY_MD_SHA384,
         nettleHash<sha384_ctx, sha384_init, sha384_update, sha384_digest, SHA384_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::SHA384>, 48},
        {"SHA-512", ALGO_SHA512, "SHA512", GCRY_MD_SHA512,
         nettleHash<sha512_ctx, sha512_init, sha512_update, sha512_digest, SHA512_DIGEST_SIZE>,
         cryptoppHash<CryptoPP::SHA512>, 64},
    };
    // Nine algorithms, two forms and two sizes give 36 rows. The context form runs at 64 bytes and
    // 1 MiB, the one-shot form at 64 bytes and 1 KiB.
    for (const HashAlgorithm& a : algorithms) {
        // The context rows at both sizes, then the one-call form where the fixed cost counts.
        for (int form = 0; form < 2; ++form)
            for (std::size_t size :
                 {std::size_t{64}, form == 0 ? compare::kMiB : std::size_t{1024}}) {
                compare::Row row{
                    "hash", form == 0 ? a.name : std::string(a.name) + " one-shot", size, {}};
                // Tessera's own entry is not wrapped in checked, since its context form is the
                // reference for the peers. The table entry a is copied into the closure.
                row.impls.push_back({Peer::tessera, [a, form](std::size_t n) {
                                         Digest d(new std::uint8_t[64]());
                                         return form == 0 ? tesseraHash(a.tessera, n, d)
                                                          : tesseraOneShot(a.tessera, n, d);
                                     }});
                // A lambda without captures converts to the function pointer that checked takes.
                // That is why the algorithm arrives as the parameter h and is not captured from
                // the loop.
                row.impls.push_back(
                    {Peer::openssl, checked(a, [](const HashAlgorithm& h, std::size_t n, Digest d) {
                         return opensslHash(h.openssl, n, d);
                     })});
                row.impls.push_back(
                    {Peer::gcrypt, checked(a, [](const HashAlgorithm& h, std::size_t n, Digest d) {
                         return gcryptHash(h.gcrypt, n, d);
                     })});
                row.impls.push_back(
                    {Peer::nettle, checked(a, [](const HashAlgorithm& h, std::size_t n, Digest d) {
                         return h.nettle(n, d);
                     })});
                row.impls.push_back(
                    {Peer::cryptopp, checked(a, [](const HashAlgorithm& h, std::size_t n,
                                                   Digest d) { return h.cryptopp(n, d); })});
                // libtomcrypt is addressed by name, with the same string that titles the row.
                row.impls.push_back({Peer::tomcrypt, checked(a, [](const HashAlgorithm& h,
                                                                   std::size_t n, Digest d) {
                                         return tomcryptHashOp(h.name, n, d);
                                     })});
                compare::add(std::move(row));
            }
    }
}

// Just 24 bytes are written out, so the language sets the last 8 to zero. Callers pass sizeof
// kMacKey, which makes the key 32 bytes long with those zeros included.
constexpr std::uint8_t kMacKey[32] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                      0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                      0x0b, 0x0b, 0x0b, 0x0b, 0x42, 0x42, 0x42, 0x42};

// Follows the steps of tesseraHash with a key load added. It also supplies the reference tag for
// the peers in macRows.
Op tesseraMac(int algorithm, std::size_t size, Digest out) {
    const std::uint8_t* data = compare::input(size);
    return [=] {
        int h = 0;
        // The key has to be loaded after the context is created and before any data goes in. The
        // && skips the load if the create call fails.
        require(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER) == STATUS_OK &&
                    cryptLoadContext(h, kMacKey, sizeof kMacKey) == STATUS_OK,
                "keyed create failed");
        std::uint8_t none = 0;
        require(cryptEncrypt(h, const_cast<std::uint8_t*>(data), static_cast<int>(size)) ==
                        STATUS_OK &&
                    cryptEncrypt(h, &none, 0) == STATUS_OK,
                "MAC failed");
        QueryInfo q;
        require(cryptQueryContext(h, &q) == STATUS_OK, "query failed");
        std::memcpy(out.get(), q.hashValue, static_cast<std::size_t>(q.blockSize));
        require(cryptDestroyContext(h) == STATUS_OK, "destroy failed");
    };
}

// nettle's HMAC: keyed per message (the one-call comparison) or copied from a keyed context.
template <class Ctx, void (*SetKey)(Ctx*, size_t, const uint8_t*),
          void (*Update)(Ctx*, size_t, const uint8_t*), void (*DigestFn)(Ctx*, size_t, uint8_t*),
          std::size_t N>
Op nettleMac(std::size_t size, Digest out, bool keyedOnce) {
    const std::uint8_t* data = compare::input(size);
    // This context is keyed during preparation in both modes, but the closure reads it only when
    // keyedOnce is set.
    auto keyed = std::make_shared<Ctx>();
    SetKey(keyed.get(), sizeof kMacKey, kMacKey);
    return [=] {
        Ctx ctx;
        // A nettle HMAC context is a plain struct without pointers, so assignment copies the whole
        // keyed state. Each message starts from that copy, and keyed itself never takes in any
        // data.
        if (keyedOnce)
            ctx = *keyed;
        else
            SetKey(&ctx, sizeof kMacKey, kMacKey);
        Update(&ctx, size, data);
        DigestFn(&ctx, N, out.get());
    };
}

// With keyedOnce the context is created and keyed here, outside the timing, and the closure
// captures its handle. Otherwise h stays 0 and goes unused, because the key travels with each
// call.
Op tesseraMacOneShot(int algorithm, std::size_t size, Digest out, bool keyedOnce) {
    const std::uint8_t* data = compare::input(size);
    int h = 0;
    if (keyedOnce)
        require(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER) == STATUS_OK &&
                    cryptLoadContext(h, kMacKey, sizeof kMacKey) == STATUS_OK,
                "keyed create failed"); // kept for the run
    return [=] {
        // Both calls write the tag straight to out, with no finishing call and no query as in
        // tesseraMac.
        const int status = keyedOnce
                               ? cryptMacBufferKeyed(h, data, static_cast<int>(size), out.get())
                               : cryptMacBuffer(algorithm, kMacKey, sizeof kMacKey, data,
                                                static_cast<int>(size), out.get());
        require(status == STATUS_OK, "one-shot MAC failed");
    };
}

COMPARE_ROWS(macRows) {
    struct Mac {
        const char* name;
        int tessera;
        // The name of the underlying digest, not of the MAC, since OpenSSL's HMAC function takes a
        // digest.
        const char* openssl;
        std::size_t size;
        Op (*nettle)(std::size_t, Digest, bool);
    };
    static const Mac macs[] = {{"HMAC-SHA-256", ALGO_HMAC_SHA256, "SHA256", 32,
                                nettleMac<hmac_sha256_ctx, hmac_sha256_set_key, hmac_sha256_update,
                                          hmac_sha256_digest, SHA256_DIGEST_SIZE>},
                               {"HMAC-SHA-512", ALGO_HMAC_SHA512, "SHA512", 64,
                                nettleMac<hmac_sha512_ctx, hmac_sha512_set_key, hmac_sha512_update,
                                          hmac_sha512_digest, SHA512_DIGEST_SIZE>}};
    // form 0: a context per message (create, key, MAC, query, destroy); 1: the one-call form with
    // the key; 2: the one-call form under a context keyed once (nettle: a keyed context copied).
    static const char* const forms[] = {"", " one-shot", " one-shot keyed once"};
    // Two MACs, three forms and two sizes give 12 rows. Form 2 of the first is titled
    // "HMAC-SHA-256 one-shot keyed once".
    for (const Mac& m : macs) {
        for (int form = 0; form < 3; ++form)
            for (std::size_t size :
                 {std::size_t{64}, form == 0 ? compare::kMiB : std::size_t{1024}}) {
                compare::Row row{"hash", std::string(m.name) + forms[form], size, {}};
                // The entry m and the form are copied into the closure; form == 2 becomes the
                // keyedOnce flag of tesseraMacOneShot.
                row.impls.push_back({Peer::tessera, [m, form](std::size_t n) {
                                         Digest d(new std::uint8_t[64]());
                                         return form == 0
                                                    ? tesseraMac(m.tessera, n, d)
                                                    : tesseraMacOneShot(m.tessera, n, d, form == 2);
                                     }});
                // OpenSSL's one-shot HMAC takes the key on each call, so it has no counterpart to
                // form 2 and is left out there.
                if (form < 2)
                    row.impls.push_back(
                        {Peer::openssl, [m](std::size_t n) {
                             EVP_MD* md = fetchDigest(m.openssl);
                             // Unlike opensslHash, this treats a missing digest as a failure and
                             // not as something the library does not offer: SHA-256 and SHA-512
                             // belong to OpenSSL's default provider.
                             require(md != nullptr, "no digest");
                             Digest ours(new std::uint8_t[64]()), theirs(new std::uint8_t[64]());
                             tesseraMac(m.tessera, n, ours)();
                             const std::uint8_t* data = compare::input(n);
                             Op op = [=] {
                                 unsigned length = 0;
                                 require(HMAC(md, kMacKey, sizeof kMacKey, data, n, theirs.get(),
                                              &length) != nullptr,
                                         "HMAC failed");
                             };
                             // One untimed run fills theirs, so the tag can be compared with
                             // tessera's before the operation is handed over.
                             op();
                             require(std::memcmp(ours.get(), theirs.get(), m.size) == 0,
                                     "tags differ");
                             return op;
                         }});
                row.impls.push_back(
                    {Peer::nettle, [m, form](std::size_t n) {
                         Digest ours(new std::uint8_t[64]()), theirs(new std::uint8_t[64]());
                         tesseraMac(m.tessera, n, ours)();
                         // In form 2 nettle copies a keyed context; in forms 0 and 1 it sets the
                         // key for each message. The tag must equal tessera's either way.
                         Op op = m.nettle(n, theirs, form == 2);
                         op();
                         require(std::memcmp(ours.get(), theirs.get(), m.size) == 0, "tags differ");
                         return op;
                     }});
                compare::add(std::move(row));
            }
    }
}

} // namespace

namespace {

// Sixteen 64 KiB messages, each under its own HMAC-SHA-256 context (keyed once; a key load
// starts each new message), as the file format's tag checks have them: one context at a time
// with cryptEncrypt, or all sixteen at once with cryptHashBatch. OpenSSL: sixteen one-shot HMACs.
constexpr int kBatchLanes = 16;
// Sixteen messages of 65,536 bytes make 1,048,576 bytes, or 1 MiB, for one operation. The rows
// give that total as their size.
constexpr std::size_t kBatchMessage = 64 * 1024;

// Holds sixteen contexts and a pointer to each one's message. Creating the contexts belongs to
// preparation; tags can then be called any number of times, as it loads the key anew at the start
// of each call.
struct MacBatch {
    int handles[kBatchLanes] = {};
    const void* data[kBatchLanes] = {};
    MacBatch() {
        // A single input block is cut into lanes: lane i starts at i * 65,536, so lane 1 starts at
        // 65,536 and lane 15 ends exactly at 1 MiB.
        const std::uint8_t* input = compare::input(kBatchLanes * kBatchMessage);
        for (int i = 0; i < kBatchLanes; ++i) {
            require(cryptCreateContextEx(&handles[i], ALGO_HMAC_SHA256, MODE_NONE,
                                         ARG_NO_PARAMETER) == STATUS_OK,
                    "create failed");
            data[i] = input + kBatchMessage * static_cast<std::size_t>(i);
        }
    }
    ~MacBatch() {
        for (int h : handles) (void)cryptDestroyContext(h);
    }
    // The destructor destroys the handles, so a copy would destroy them a second time. Share the
    // object through a shared_ptr instead.
    MacBatch(const MacBatch&) = delete;
    MacBatch& operator=(const MacBatch&) = delete;
    // Writes sixteen 32-byte tags one after another, so out needs 512 bytes. The two paths differ
    // just in how the data is fed and finished; loading the key and reading the tags are common to
    // both and timed in both.
    void tags(std::uint8_t* out, bool batched) const {
        // The previous call left these contexts finished, so each needs its key loaded again
        // before it can take a new message.
        for (int h : handles)
            require(cryptLoadContext(h, kMacKey, sizeof kMacKey) == STATUS_OK, "key failed");
        if (batched) {
            static const std::uint8_t none = 0;
            const void* nothing[kBatchLanes];
            // The batch call takes one pointer per lane even when the length is 0, so each lane is
            // given the address of the same unused byte.
            for (auto& p : nothing) p = &none;
            // The first call feeds the data and the second, with length 0, finishes the sixteen
            // MACs. The order matters, and && skips the second if the first fails.
            require(cryptHashBatch(handles, data, static_cast<int>(kBatchMessage), kBatchLanes) ==
                            STATUS_OK &&
                        cryptHashBatch(handles, nothing, 0, kBatchLanes) == STATUS_OK,
                    "batch failed");
        } else {
            std::uint8_t none = 0;
            // Each lane is fed and finished before the next one starts, which is the one-at-a-time
            // counterpart of the batch path.
            for (int i = 0; i < kBatchLanes; ++i)
                require(cryptEncrypt(handles[i], const_cast<void*>(data[i]),
                                     static_cast<int>(kBatchMessage)) == STATUS_OK &&
                            cryptEncrypt(handles[i], &none, 0) == STATUS_OK,
                        "MAC failed");
        }
        for (int i = 0; i < kBatchLanes; ++i) {
            QueryInfo q;
            require(cryptQueryContext(handles[i], &q) == STATUS_OK, "query failed");
            // Lane i goes to offset 32 * i, so the last tag fills bytes 480 to 511. The OpenSSL
            // side uses the same layout, which lets one memcmp cover the sixteen tags.
            std::memcpy(out + 32 * i, q.hashValue, 32);
        }
    }
};

// The size argument is ignored because the constants above fix the amount of data. The batch and
// the output buffer are made once here and kept alive by the returned operation.
compare::Prepare tesseraMacBatch(bool batched) {
    return [batched](std::size_t) {
        auto batch = std::make_shared<MacBatch>();
        Digest out(new std::uint8_t[32 * kBatchLanes]());
        return Op{[batch, out, batched] { batch->tags(out.get(), batched); }};
    };
}

COMPARE_ROWS(macBatchRows) {
    // Makes two rows that differ in tessera's path; the OpenSSL work is the same in both and gives
    // each row its own baseline.
    for (bool batched : {false, true}) {
        compare::Row row{"hash",
                         batched ? "HMAC-SHA-256 16 x 64 KiB, cryptHashBatch"
                                 : "HMAC-SHA-256 16 x 64 KiB, one context each",
                         kBatchLanes * kBatchMessage,
                         {}};
        row.impls.push_back({Peer::tessera, tesseraMacBatch(batched)});
        row.impls.push_back(
            {Peer::openssl, [batched](std::size_t) {
                 EVP_MD* md = fetchDigest("SHA256");
                 require(md != nullptr, "no digest");
                 Digest ours(new std::uint8_t[32 * kBatchLanes]()),
                     theirs(new std::uint8_t[32 * kBatchLanes]());
                 // The temporary MacBatch lasts for this statement. It uses the path that the row
                 // times, so between them the two rows check both the batched and the
                 // single-context tags against OpenSSL.
                 MacBatch().tags(ours.get(), batched);
                 const std::uint8_t* input = compare::input(kBatchLanes * kBatchMessage);
                 Op op = [=] {
                     for (int i = 0; i < kBatchLanes; ++i) {
                         unsigned length = 0;
                         // The messages are handled one after another, each with its own key
                         // set-up inside HMAC, which matches the key load per message on the
                         // tessera side.
                         require(HMAC(md, kMacKey, sizeof kMacKey, input + kBatchMessage * i,
                                      kBatchMessage, theirs.get() + 32 * i, &length) != nullptr,
                                 "HMAC failed");
                     }
                 };
                 op();
                 // Compares 512 bytes, so one wrong or misplaced tag in any lane stops the row
                 // before it is timed.
                 require(std::memcmp(ours.get(), theirs.get(), 32 * kBatchLanes) == 0,
                         "tags differ");
                 return op;
             }});
        compare::add(std::move(row));
    }
}

} // namespace
