// bench/compare_ciphers.cpp: the IDEA, Blowfish, RC2 and RC5 rows: 1 MiB in ECB, CBC and CFB,
// each direction, and OFB, through one keyed tessera context against the peers that offer the
// cipher (OpenSSL EVP with the legacy provider, libgcrypt, nettle, Crypto++, libtomcrypt), and the
// Blowfish key setups per second.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "compare.h"
#include "compare_cryptopp.h"
#include "tessera.h"

#include <crypto++/blowfish.h>
#include <crypto++/idea.h>
#include <crypto++/rc2.h>
#include <crypto++/rc5.h>
#include <gcrypt.h>
#include <nettle/arctwo.h>
#include <nettle/blowfish.h>
#include <openssl/blowfish.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using compare::Op;
using compare::Peer;

using compare::require;

// Each keyed cipher in this file gets these 16 bytes. The length is written out as 16 in run and
// in the key set-ups, and the libtomcrypt file holds its own copy, so a change here must be made
// in all those places.
const std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
// One IV for the four ciphers, since each works on 8-byte blocks; run passes that 8 on as the
// block size.
const std::uint8_t kIv[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

} // namespace

// libtomcrypt lives in a file of its own: its cbc_* names collide with nettle's macros.
compare::Op tomcryptCipherOp(const char* cipher, int mode, bool encrypt, std::size_t size);

namespace {

// OFB appears only with encrypt set, because it XORs the same keystream in both directions.
struct Direction {
    int mode; // MODE_ECB, MODE_CBC, MODE_CFB or MODE_OFB
    bool encrypt;
};

// The leading hyphen lets one suffix serve both the row names and the EVP names. A mode that is
// none of the first three falls through to "-OFB", so a new mode needs an arm of its own.
const char* modeSuffix(int mode) {
    return mode == MODE_ECB   ? "-ECB"
           : mode == MODE_CBC ? "-CBC"
           : mode == MODE_CFB ? "-CFB"
                              : "-OFB";
}

// The result points at the static arrays above and copies no bytes, so an operation can keep those
// pointers after this returns.
compare::CipherRun run(Direction d) {
    return {d.mode, d.encrypt, kKey, 16, kIv, 8};
}

// tessera: one context keyed once; the IV modes reload the IV per message.
Op tesseraOp(int algorithm, Direction d, std::size_t size) {
    return compare::tesseraCipherOp(algorithm, ARG_NO_PARAMETER, run(d), size);
}

// Builds the EVP name from its two parts: "BF" in CBC mode gives "BF-CBC". The RC2 rows pass 1024
// for rc2Bits; the others leave it at 0.
Op opensslOp(const char* prefix, Direction d, std::size_t size, unsigned rc2Bits = 0) {
    return compare::opensslCipherOp(std::string(prefix) + modeSuffix(d.mode), run(d), size,
                                    rc2Bits);
}

Op gcryptOp(int algo, Direction d, std::size_t size) {
    return compare::gcryptCipherOp(algo, run(d), size);
}

// nettle: the context and its block functions; CBC through nettle's cbc helpers.
Op nettleOp(std::shared_ptr<void> ctx, nettle_cipher_func* enc, nettle_cipher_func* dec,
            Direction d, std::size_t size) {
    // Choosing by direction alone suits ECB and CBC, the modes the driver takes. A feedback mode
    // would need enc for decryption too.
    return compare::nettleCipherOp(std::move(ctx), d.encrypt ? enc : dec, run(d), size);
}

// A round count of 0 leaves the choice to Crypto++; the RC5 rows pass 12.
template <class Cipher> Op cryptoppOp(Direction d, std::size_t size, int rounds = 0) {
    return compare::cryptoppCipherOp<Cipher>(run(d), size, rounds);
}

// For example, RC5 with {MODE_CBC, false} gives "RC5-CBC decrypt", which is also the text that the
// command-line words are matched against.
std::string rowName(const char* cipher, Direction d) {
    return std::string(cipher) + modeSuffix(d.mode) + (d.encrypt ? " encrypt" : " decrypt");
}

const Direction kDirections[] = {{MODE_ECB, true},  {MODE_ECB, false}, {MODE_CBC, true},
                                 {MODE_CBC, false}, {MODE_CFB, true},  {MODE_CFB, false},
                                 {MODE_OFB, true}};

} // namespace

// The macro runs this body during static initialisation, before main. It only stores closures: no
// key is set and no buffer filled until main calls a row's prepare. The lambdas take d by value
// because the loop variable is gone by then.
COMPARE_ROWS(cipherRows) {
    using compare::kMiB;
    for (Direction d : kDirections) {
        compare::add(
            {"cipher",
             rowName("Blowfish", d),
             kMiB,
             {{Peer::tessera, [d](std::size_t n) { return tesseraOp(ALGO_BLOWFISH, d, n); }},
              {Peer::openssl, [d](std::size_t n) { return opensslOp("BF", d, n); }},
              {Peer::gcrypt, [d](std::size_t n) { return gcryptOp(GCRY_CIPHER_BLOWFISH, d, n); }},
              {Peer::nettle,
               [d](std::size_t n) {
                   // Shared ownership lets the context outlive prepare; it still frees itself as a
                   // blowfish_ctx after the conversion to shared_ptr<void>.
                   auto ctx = std::make_shared<blowfish_ctx>();
                   // nettle returns 0 for a weak key. Throwing then marks the row as failed
                   // instead of timing it.
                   require(blowfish_set_key(ctx.get(), 16, kKey) == 1, "weak key");
                   // The casts erase the context type, so the compiler no longer checks that ctx
                   // and both functions belong to the same cipher.
                   return nettleOp(ctx, reinterpret_cast<nettle_cipher_func*>(blowfish_encrypt),
                                   reinterpret_cast<nettle_cipher_func*>(blowfish_decrypt), d, n);
               }},
              {Peer::cryptopp, [d](std::size_t n) { return cryptoppOp<CryptoPP::Blowfish>(d, n); }},
              {Peer::tomcrypt, [d](std::size_t n) {
                   // For CFB and OFB this throws NotOffered, and the column shows "-".
                   return tomcryptCipherOp("blowfish", d.mode, d.encrypt, n);
               }}}});
    }
    // A peer left out of the list also prints as "-", because main starts each peer with an empty
    // operation.
    for (Direction d : kDirections) {
        compare::add(
            {"cipher",
             rowName("IDEA", d),
             kMiB,
             {{Peer::tessera, [d](std::size_t n) { return tesseraOp(ALGO_IDEA, d, n); }},
              {Peer::gcrypt, [d](std::size_t n) { return gcryptOp(GCRY_CIPHER_IDEA, d, n); }},
              {Peer::cryptopp, [d](std::size_t n) { return cryptoppOp<CryptoPP::IDEA>(d, n); }}}});
    }
    // The effective key bits alter RC2's key schedule, and so its output. OpenSSL and nettle are
    // given 1024 here, and the libtomcrypt file sets the same; that is the full 128-byte expanded
    // key.
    for (Direction d : kDirections) {
        compare::add(
            {"cipher",
             rowName("RC2", d),
             kMiB,
             {{Peer::tessera, [d](std::size_t n) { return tesseraOp(ALGO_RC2, d, n); }},
              {Peer::openssl, [d](std::size_t n) { return opensslOp("RC2", d, n, 1024); }},
              {Peer::gcrypt,
               [d](std::size_t n) { return gcryptOp(GCRY_CIPHER_RFC2268_128, d, n); }},
              {Peer::nettle,
               [d](std::size_t n) {
                   auto ctx = std::make_shared<arctwo_ctx>();
                   // The plain arctwo_set_key would take the effective bits from the key length, 8
                   // * 16 = 128, hence the variant with an explicit count.
                   arctwo_set_key_ekb(ctx.get(), 16, kKey, 1024);
                   return nettleOp(ctx, reinterpret_cast<nettle_cipher_func*>(arctwo_encrypt),
                                   reinterpret_cast<nettle_cipher_func*>(arctwo_decrypt), d, n);
               }},
              {Peer::cryptopp, [d](std::size_t n) { return cryptoppOp<CryptoPP::RC2>(d, n); }},
              {Peer::tomcrypt,
               [d](std::size_t n) { return tomcryptCipherOp("rc2", d.mode, d.encrypt, n); }}}});
    }
    // RC5's running time grows with its rounds, so the count is passed to Crypto++ here and fixed
    // at the same 12 in the libtomcrypt file.
    for (Direction d : kDirections) {
        compare::add(
            {"cipher",
             rowName("RC5", d),
             kMiB,
             {{Peer::tessera, [d](std::size_t n) { return tesseraOp(ALGO_RC5, d, n); }},
              {Peer::cryptopp, [d](std::size_t n) { return cryptoppOp<CryptoPP::RC5>(d, n, 12); }},
              {Peer::tomcrypt,
               [d](std::size_t n) { return tomcryptCipherOp("rc5", d.mode, d.encrypt, n); }}}});
    }
    // Key setups per second: standard Blowfish against the peers; Blowfish-SK (ten passes) alone.
    compare::add(
        {"cipher",
         "Blowfish key setup",
         0,
         {{Peer::tessera,
           [](std::size_t) {
               // The context is created once in prepare, so the timed part is the key load alone.
               auto h = std::make_shared<int>(0);
               require(cryptCreateContextEx(h.get(), ALGO_BLOWFISH, MODE_ECB, ARG_NO_PARAMETER) ==
                           STATUS_OK,
                       "create failed");
               // Each call loads the key again into the same context. The status is checked every
               // time, so a refused load throws instead of counting as a very fast one.
               return Op([h] { require(cryptLoadContext(*h, kKey, 16) == STATUS_OK, "load"); });
           }},
          {Peer::openssl,
           [](std::size_t) {
               auto k = std::make_shared<BF_KEY>();
               // Every call rebuilds the whole schedule in the same BF_KEY, so no allocation is
               // timed.
               return Op([k] { BF_set_key(k.get(), 16, kKey); });
           }},
          {Peer::nettle, [](std::size_t) {
               auto ctx = std::make_shared<blowfish_ctx>();
               return Op([ctx] { (void)blowfish_set_key(ctx.get(), 16, kKey); });
           }}}});
    compare::add({"cipher",
                  "Blowfish-SK key setup (count 10)",
                  0,
                  {{Peer::tessera, [](std::size_t) {
                        auto h = std::make_shared<int>(0);
                        // The second element matches the count in the row's name; change the two
                        // together.
                        const std::int32_t parameter[2] = {1, 10};
                        require(cryptCreateContextEx(h.get(), ALGO_BLOWFISH, MODE_ECB, parameter) ==
                                    STATUS_OK,
                                "create failed");
                        // Same key and length as in the row above, so the two rates differ by what
                        // the parameter adds. With a row size of 0 they are printed as operations
                        // per second.
                        return Op(
                            [h] { require(cryptLoadContext(*h, kKey, 16) == STATUS_OK, "load"); });
                    }}}});
}
