// bench/compare_des.cpp: the DES and triple-DES rows: 1 MiB encryption in ECB, CBC, CFB, OFB and
// PCBC, and decryption in ECB, CBC, CFB and PCBC (the directions that take many blocks at once),
// through one keyed tessera context against OpenSSL EVP (DES_pcbc_encrypt for PCBC, the one
// PCBC it has), libgcrypt and nettle; libcrypto's bare DES_ecb_encrypt loop, the one-block DES
// tessera once used; and cryptDeriveKeyEx with its defaults.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "compare.h"
#include "tessera.h"

#include <gcrypt.h>
#include <nettle/des.h>
#include <openssl/des.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using compare::Buffer;
using compare::buffer;
using compare::Op;
using compare::Peer;

using compare::require;

// Three 8-byte DES keys laid end to end, of which a variant uses the first 8, 16 or 24 bytes. Each
// key is the one before it rotated left by one byte, so the three differ and
// encrypt-decrypt-encrypt does not collapse into single DES.
const std::uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                               0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                               0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
const std::uint8_t kIv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};

// Both triple-DES entries share one algorithm id, so keyLength (in bytes, parity bits included) is
// what tells two-key from three-key in the functions below. A gcrypt value of 0 means no libgcrypt
// row: gcryptOp throws NotOffered on it.
struct Variant {
    const char* name;
    int algorithm, keyLength;
    const char* evp; // EVP name prefix
    int gcrypt;
};
const Variant kVariants[] = {{"DES", ALGO_DES, 8, "DES", GCRY_CIPHER_DES},
                             {"3DES-2key", ALGO_3DES, 16, "DES-EDE", 0},
                             {"3DES-3key", ALGO_3DES, 24, "DES-EDE3", GCRY_CIPHER_3DES}};

// The evp suffix is appended to the variant's prefix, so "DES-EDE3" and "-CBC" give
// "DES-EDE3-CBC".
struct Mode {
    const char* name;
    int mode;
    const char* evp; // null: no EVP form
};
const Mode kModes[] = {{"ECB", MODE_ECB, "-ECB"},
                       {"CBC", MODE_CBC, "-CBC"},
                       {"CFB", MODE_CFB, "-CFB"},
                       {"OFB", MODE_OFB, "-OFB"},
                       {"PCBC", MODE_PCBC, nullptr}};

// The run points at kKey and kIv rather than copying them. Both have static storage, so the ops
// built from it can keep those pointers after the run itself is gone.
compare::CipherRun run(const Variant& v, const Mode& m, bool encrypt) {
    return {m.mode, encrypt, kKey, static_cast<std::size_t>(v.keyLength), kIv, 8};
}

// tessera: one context keyed once; the IV modes reload the IV per message.
Op tesseraOp(const Variant& v, const Mode& m, std::size_t size, bool encrypt = true) {
    // The parameter is passed by address. Only the 24-byte variant passes this 1; a 16-byte
    // triple-DES key goes with ARG_NO_PARAMETER, as single DES does.
    static const std::int32_t threeKeys = 1;
    return compare::tesseraCipherOp(v.algorithm, v.keyLength == 24 ? &threeKeys : ARG_NO_PARAMETER,
                                    run(v, m, encrypt), size);
}

// Needs a mode whose evp is not null, since a null pointer cannot be appended to a string; desRows
// sends PCBC to pcbcOp instead.
Op evpOp(const Variant& v, const Mode& m, std::size_t size, bool encrypt = true) {
    return compare::opensslCipherOp(std::string(v.evp) + m.evp, run(v, m, encrypt), size);
}

// Views 8 bytes as libcrypto's block type. The const_cast lets the constant key pass as well, so a
// block made from kKey may only be read; blocks made from a Buffer may be written.
DES_cblock* block(const std::uint8_t* p) {
    return reinterpret_cast<DES_cblock*>(const_cast<std::uint8_t*>(p));
}

struct Schedules {
    DES_key_schedule k1, k2, k3;
};
std::shared_ptr<Schedules> schedules(const Variant& v) {
    auto s = std::make_shared<Schedules>();
    // The unchecked call expands the key without testing parity or weak keys, so there is no
    // result to look at.
    DES_set_key_unchecked(block(kKey), &s->k1);
    DES_set_key_unchecked(block(kKey + 8), &s->k2);
    // Two-key triple DES is three-key with the first key used again: with 16 bytes k3 comes from
    // bytes 0-7, with 24 from bytes 16-23. For single DES k2 and k3 are filled too, but the
    // callers then use k1 alone.
    DES_set_key_unchecked(block(v.keyLength == 24 ? kKey + 16 : kKey), &s->k3);
    return s;
}

// libcrypto's only PCBC: single DES.
Op pcbcOp(const Variant& v, std::size_t size, bool encrypt = true) {
    if (v.algorithm != ALGO_DES) throw compare::NotOffered{};
    auto s = schedules(v);
    Buffer data = buffer(size);
    return [=] {
        // A fresh IV copy makes each run start a new message from kIv, and gives the call a
        // writable block in place of the constant.
        DES_cblock iv;
        std::memcpy(iv, kIv, 8);
        // Works in place and the buffer is not refilled, so each run transforms what the previous
        // run left.
        DES_pcbc_encrypt(data->data(), data->data(), static_cast<long>(data->size()), &s->k1, &iv,
                         encrypt ? DES_ENCRYPT : DES_DECRYPT);
    };
}

// libcrypto's one-block calls in a plain loop, in place.
Op bareBlocksOp(const Variant& v, std::size_t size) {
    auto s = schedules(v);
    Buffer data = buffer(size);
    const bool single = v.algorithm == ALGO_DES;
    return [=] {
        // The size must be a multiple of 8, or the last call would reach past the buffer. For 1
        // MiB the loop makes 131072 calls.
        for (std::size_t off = 0; off < data->size(); off += 8) {
            DES_cblock* b = block(data->data() + off);
            // ECB has no chaining, so separate one-block calls give the same result as one call
            // over the whole buffer. In the triple case both two-key and three-key work, because
            // schedules has already set k3.
            if (single)
                DES_ecb_encrypt(b, b, &s->k1, DES_ENCRYPT);
            else
                DES_ecb3_encrypt(b, b, &s->k1, &s->k2, &s->k3, DES_ENCRYPT);
        }
    };
}

Op gcryptOp(const Variant& v, const Mode& m, std::size_t size, bool encrypt = true) {
    // Only the two-key variant stops here; PCBC is turned away later, by the mode switch in
    // gcryptCipherOp.
    if (v.gcrypt == 0) throw compare::NotOffered{};
    return compare::gcryptCipherOp(v.gcrypt, run(v, m, encrypt), size);
}

// nettle: DES and three-key DES3 in ECB and CBC.
Op nettleOp(const Variant& v, const Mode& m, std::size_t size, bool encrypt = true) {
    if (v.keyLength == 16) throw compare::NotOffered{};
    if (v.algorithm == ALGO_DES) {
        auto ctx = std::make_shared<des_ctx>();
        // nettle returns 0 for a weak key, though the schedule is still set; kKey is expected to
        // pass.
        require(des_set_key(ctx.get(), kKey) == 1, "weak key");
        // The direction is given twice and must agree: the function pointer picks the block
        // operation, and the flag in the run picks cbc_encrypt or cbc_decrypt around it. The cast
        // only replaces the typed context pointer with the void pointer of nettle's generic
        // signature.
        return compare::nettleCipherOp(
            ctx, reinterpret_cast<nettle_cipher_func*>(encrypt ? des_encrypt : des_decrypt),
            run(v, m, encrypt), size);
    }
    auto ctx = std::make_shared<des3_ctx>();
    // Reads all 24 bytes of kKey, and returns 0 if one of the three keys is weak.
    require(des3_set_key(ctx.get(), kKey) == 1, "weak key");
    return compare::nettleCipherOp(
        ctx, reinterpret_cast<nettle_cipher_func*>(encrypt ? des3_encrypt : des3_decrypt),
        run(v, m, encrypt), size);
}

Op deriveOp(std::size_t) {
    // The handle stays 0 until creation succeeds, so the deleter destroys a context only when
    // there is one and frees the int either way.
    auto handle = std::shared_ptr<int>(new int(0), [](int* h) {
        if (*h != 0) (void)cryptDestroyContext(*h);
        delete h;
    });
    require(cryptCreateContextEx(handle.get(), ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER) == STATUS_OK,
            "create failed");
    return [=] {
        // An array, not a pointer, so that sizeof gives the length: 33 bytes less the closing NUL
        // is 32.
        static const char phrase[] = "a pass phrase of moderate length";
        // Each run derives again into the same context, which was created once outside the
        // returned op.
        require(cryptDeriveKeyEx(*handle, phrase, sizeof phrase - 1, -1, -1) == STATUS_OK,
                "derive failed");
    };
}

} // namespace

COMPARE_ROWS(desRows) {
    using compare::kMiB;
    // The lambdas below capture v and m by reference and may run after the loops end. That works
    // because both refer to elements of the namespace-scope arrays, not to loop-local copies.
    for (const Variant& v : kVariants) {
        for (const Mode& m : kModes) {
            std::vector<compare::Impl> impls = {
                {Peer::tessera, [&v, &m](std::size_t n) { return tesseraOp(v, m, n); }}};
            if (m.evp != nullptr)
                impls.push_back(
                    {Peer::openssl, [&v, &m](std::size_t n) { return evpOp(v, m, n); }});
            else
                impls.push_back({Peer::openssl, [&v](std::size_t n) { return pcbcOp(v, n); }});
            impls.push_back({Peer::gcrypt, [&v, &m](std::size_t n) { return gcryptOp(v, m, n); }});
            impls.push_back({Peer::nettle, [&v, &m](std::size_t n) { return nettleOp(v, m, n); }});
            compare::add({"cipher", std::string(v.name) + "-" + m.name + " encrypt", kMiB, impls});
        }
        // The directions that take many blocks at once.
        for (const Mode& m : kModes) {
            // OFB decryption is the same operation as OFB encryption, and each keystream block
            // needs the one before it, so a row here would repeat the encrypt row. In the other
            // four modes the block operations of a decryption do not wait for each other.
            if (m.mode == MODE_OFB) continue;
            compare::Impl openssl = {Peer::openssl, [&v, &m](std::size_t n) {
                                         return m.evp != nullptr ? evpOp(v, m, n, false)
                                                                 : pcbcOp(v, n, false);
                                     }};
            compare::add(
                {"cipher",
                 std::string(v.name) + "-" + m.name + " decrypt",
                 kMiB,
                 {{Peer::tessera, [&v, &m](std::size_t n) { return tesseraOp(v, m, n, false); }},
                  openssl,
                  {Peer::gcrypt, [&v, &m](std::size_t n) { return gcryptOp(v, m, n, false); }},
                  {Peer::nettle, [&v, &m](std::size_t n) { return nettleOp(v, m, n, false); }}}});
        }
        // tessera's ECB against the bare one-block loop (libcrypto's one-block calls).
        const Mode& ecb = kModes[0];
        // Relies on ECB staying the first entry of kModes, since it is picked by index. The
        // OpenSSL side takes no mode because bareBlocksOp can only do ECB encryption.
        compare::add({"cipher",
                      std::string(v.name) + "-ECB bare loop",
                      kMiB,
                      {{Peer::tessera, [&v, &ecb](std::size_t n) { return tesseraOp(v, ecb, n); }},
                       {Peer::openssl, [&v](std::size_t n) { return bareBlocksOp(v, n); }}}});
    }
    // The size is 0 because no message is processed; deriveOp ignores its argument.
    compare::add({"kdf", "cryptDeriveKeyEx defaults", 0, {{Peer::tessera, deriveOp}}});
}
