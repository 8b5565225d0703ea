// tests/ecrsa_test.cpp: ECDSA and ECDH contexts, raw signatures and RSA-OAEP against libcrypto in
// both directions (tessera signs or encrypts, OpenSSL checks or decrypts, and the other way
// round), and the checks on outside input: points off the curve, scalars out of range, malformed
// signatures and OAEP blocks.
#include "encoding/signing.h"
#include "pkc_support.h"
#include "support/vec_file.h"

#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

namespace {

using namespace pkctest;

// A curve other than EC_P256 is mapped to secp384r1 without complaint, so a third curve needs its
// own branch here before a test can use it. prime256v1 is OpenSSL's name for P-256.
const char* groupName(int curve) {
    return curve == EC_P256 ? "prime256v1" : "secp384r1";
}

// An id without a case of its own falls through to SHA-512, so a new hash must get a case here, or
// OpenSSL will sign and verify under another digest than tessera. The returned EVP_MD objects are
// OpenSSL's constants and must not be freed.
const EVP_MD* mdOf(int hash) {
    switch (hash) {
    case ALGO_SHA:
        return EVP_sha1();
    case ALGO_SHA256:
        return EVP_sha256();
    case ALGO_SHA384:
        return EVP_sha384();
    default:
        return EVP_sha512();
    }
}

// A failed generation gives a null key inside the wrapper. Nothing is reported here, and the
// failure shows at the caller's first use of the key.
Pkey opensslEcKey(int curve) {
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", groupName(curve)));
}

// An OpenSSL public key from an uncompressed point.
Pkey opensslEcPublic(int curve, const Bytes& point) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The trailing 0 makes OpenSSL measure the group name with strlen. The group has to be pushed
    // along with the point, as the point's bytes mean nothing without a curve.
    EXPECT_EQ(OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, groupName(curve), 0),
              1);
    EXPECT_EQ(
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        1);
    // Until this call the builder holds the name and the point by reference, so both must stay
    // alive up to here. After it, params has its own copy.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // EVP_PKEY_PUBLIC_KEY selects the curve parameters and the public point. If the import is
    // refused, key stays null and the wrapper is returned empty, which is why a caller may assert
    // on it.
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(key);
}

// Reads the point as OpenSSL encodes it, 04 || X || Y for the keys made here. The 200 bytes are
// ample room, as P-384 needs 1 + 2 * 48 = 97, and the reported length then trims the vector.
Bytes publicPoint(EVP_PKEY* key) {
    Bytes point(200);
    std::size_t length = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                              point.size(), &length),
              1);
    point.resize(length);
    return point;
}

// The OpenSSL key in a component record: curve, Qx, Qy and (private) d.
PkcComponents ecRecord(int curve, EVP_PKEY* key, bool withPrivate) {
    PkcComponents r;
    // Zeroing first leaves d empty in a public record and clears the tail of each value buffer, as
    // the copies below fill just the curve's width.
    std::memset(&r, 0, sizeof r);
    r.isPublicKey = withPrivate ? 0 : 1;
    // The curve id travels as a big-endian number in component 0: 256 is 0x0100, so the bytes are
    // 01 00 and the significant bits are nine.
    r.components[0].value[0] = static_cast<std::uint8_t>(curve >> 8);
    r.components[0].value[1] = static_cast<std::uint8_t>(curve);
    r.components[0].bitLength = 9;
    const Bytes point = publicPoint(key);
    const int bytes = ecCurveBytes(curve);
    // The + 1 skips the 04 prefix. On P-256, X is then bytes 1 to 32 of the point and Y bytes 33
    // to 64.
    std::memcpy(r.components[1].value, point.data() + 1, static_cast<std::size_t>(bytes));
    std::memcpy(r.components[2].value, point.data() + 1 + bytes, static_cast<std::size_t>(bytes));
    // The stated length is the full field width, even when a coordinate happens to begin with zero
    // bits. The value is stored from the front of the buffer with its leading zeros kept, so the
    // two agree.
    r.components[1].bitLength = r.components[2].bitLength = 8 * bytes;
    if (withPrivate) {
        Bn d = param(key, OSSL_PKEY_PARAM_PRIV_KEY);
        // Padding d to the curve's width matters for a small d: without it a 31-byte scalar would
        // be stored one byte too far left and read as another number.
        const Bytes db = bnBytes(d.get(), bytes);
        std::memcpy(r.components[3].value, db.data(), db.size());
        r.components[3].bitLength = 8 * bytes;
    }
    return r;
}

// Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void. After a
// failed load the handle is still returned, so the caller destroys it in either case.
int loadedContext(int algorithm, const PkcComponents& record) {
    const int h = createPkc(algorithm);
    EXPECT_EQ(cryptLoadContext(h, &record, -1), STATUS_OK);
    return h;
}

// Asks twice: a null buffer yields the length, and the second call fills a buffer of that size.
// The result is 04 || X || Y, which the callers cut at fixed offsets or hand to OpenSSL.
Bytes tesseraPublic(int h) {
    int length = 0;
    EXPECT_EQ(cryptGetPublicValue(h, nullptr, &length), STATUS_OK);
    Bytes point(static_cast<std::size_t>(length));
    EXPECT_EQ(cryptGetPublicValue(h, point.data(), &length), STATUS_OK);
    return point;
}

// Signs the message itself, with OpenSSL doing the hashing. A padding of 0 leaves the key type's
// defaults alone, which EC keys need because the RSA settings would fail on them. The salt counts
// for PSS alone. pctx belongs to md and goes with it, so it must not be freed separately.
Bytes opensslSign(EVP_PKEY* key, int hash, const Bytes& message, int padding = 0, int salt = -1) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(md, &pctx, mdOf(hash), nullptr, key), 1);
    if (padding != 0) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, padding), 1);
        if (padding == RSA_PKCS1_PSS_PADDING) {
            EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt), 1);
        }
    }
    // The first call reports the largest possible size, the second the size written. For ECDSA
    // these can differ: a P-256 DER signature takes up to 72 bytes but is shorter when r or s
    // needs no sign byte. Without the resize below, stray bytes would trail the DER.
    std::size_t length = 0;
    EXPECT_EQ(EVP_DigestSign(md, nullptr, &length, message.data(), message.size()), 1);
    Bytes signature(length);
    EXPECT_EQ(EVP_DigestSign(md, signature.data(), &length, message.data(), message.size()), 1);
    signature.resize(length);
    EVP_MD_CTX_free(md);
    return signature;
}

bool opensslVerify(EVP_PKEY* key, int hash, const Bytes& message, const Bytes& signature,
                   int padding = 0, int salt = -1) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestVerifyInit(md, &pctx, mdOf(hash), nullptr, key), 1);
    if (padding != 0) {
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, padding), 1);
        if (padding == RSA_PKCS1_PSS_PADDING) {
            EXPECT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt), 1);
        }
    }
    // EVP_DigestVerify gives 1 for a good signature, 0 for a mismatch and may give a negative
    // value for other errors. Comparing with 1 folds both kinds of failure into false, where a
    // plain truth test would take a negative result for success.
    const int r =
        EVP_DigestVerify(md, signature.data(), signature.size(), message.data(), message.size());
    EVP_MD_CTX_free(md);
    return r == 1;
}

// Signs in two steps, length query and then signature, with the same parameters in both. The 0 in
// the last field goes with passing the message itself; the tests that pass a finished digest set
// it to 1. The final resize is needed because a DER signature may come out shorter than the length
// first reported.
Bytes tesseraSign(int h, int hash, int format, const Bytes& message, int salt = ARG_DEFAULT) {
    const SignatureParams p = {hash, format, salt, 0};
    int length = 0;
    EXPECT_EQ(cryptCreateSignatureRaw(nullptr, &length, h, &p, message.data(),
                                      static_cast<int>(message.size())),
              STATUS_OK);
    Bytes signature(static_cast<std::size_t>(length));
    EXPECT_EQ(cryptCreateSignatureRaw(signature.data(), &length, h, &p, message.data(),
                                      static_cast<int>(message.size())),
              STATUS_OK);
    signature.resize(static_cast<std::size_t>(length));
    return signature;
}

// Returns the status instead of asserting on it, so one helper serves both the accepted and the
// refused cases. The parameters are built exactly as in tesseraSign; if the two drift apart, a
// good signature will be checked under other settings than it was made with.
int tesseraVerify(int h, int hash, int format, const Bytes& message, const Bytes& signature,
                  int salt = ARG_DEFAULT) {
    const SignatureParams p = {hash, format, salt, 0};
    return cryptCheckSignatureRaw(signature.data(), static_cast<int>(signature.size()), h, &p,
                                  message.data(), static_cast<int>(message.size()));
}

// DER signature to r || s of the curve's width, through OpenSSL's own parser.
Bytes fixedOf(const Bytes& der, int bytes) {
    // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy and not the vector's own
    // data pointer.
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(sig, nullptr);
    // Each number is padded to the curve's width, so on P-256 the result is 64 bytes even if r has
    // just 31 significant ones. The get0 calls lend pointers owned by sig, so both numbers must be
    // converted before sig is freed.
    Bytes out = bnBytes(ECDSA_SIG_get0_r(sig), bytes);
    const Bytes s = bnBytes(ECDSA_SIG_get0_s(sig), bytes);
    out.insert(out.end(), s.begin(), s.end());
    ECDSA_SIG_free(sig);
    return out;
}

// Curve and hash vary independently, so digests longer and shorter than the group order both
// occur. ECDSA uses the leftmost bits of a long digest: SHA-512 on P-256 contributes its first 32
// of 64 bytes, while SHA-256 on P-384 is used whole against a 48-byte order.
struct EcCase {
    int curve, hash;
};
class EcdsaInterop : public ::testing::TestWithParam<EcCase> {};

TEST_P(EcdsaInterop, TesseraSignsOpensslVerifiesAndBack) {
    const auto [curve, hash] = GetParam();
    // The zero byte in the middle means that code measuring the message as a C string would sign
    // just "abc" and disagree with OpenSSL, which gets all seven bytes.
    const Bytes message = {'a', 'b', 'c', 0, 1, 2, 3};
    // tessera's key, made in the context, checked by OpenSSL.
    const int mine = createPkc(ALGO_ECDSA);
    ASSERT_EQ(cryptGenerateContextEx(mine, curve), STATUS_OK);
    // OpenSSL gets nothing but the public point, so a signature that verifies under it shows that
    // the exported point belongs to the scalar tessera signs with.
    Pkey theirView = opensslEcPublic(curve, tesseraPublic(mine));
    ASSERT_TRUE(theirView);
    const Bytes der = tesseraSign(mine, hash, ARG_DEFAULT, message);
    EXPECT_TRUE(opensslVerify(theirView.get(), hash, message, der));
    EXPECT_EQ(tesseraVerify(mine, hash, ARG_DEFAULT, message, der), STATUS_OK);
    const Bytes fixed = tesseraSign(mine, hash, SIGNATURE_ECDSA_FIXED, message);
    // r || s has a fixed size, 64 bytes on P-256 and 96 on P-384, unlike the DER form, whose
    // length changes with the values.
    ASSERT_EQ(static_cast<int>(fixed.size()), 2 * ecCurveBytes(curve));
    EXPECT_EQ(tesseraVerify(mine, hash, SIGNATURE_ECDSA_FIXED, message, fixed), STATUS_OK);
    // OpenSSL's key and signatures, checked by tessera, in both forms.
    Pkey theirs = opensslEcKey(curve);
    const int checker = loadedContext(ALGO_ECDSA, ecRecord(curve, theirs.get(), false));
    const Bytes theirDer = opensslSign(theirs.get(), hash, message);
    EXPECT_EQ(tesseraVerify(checker, hash, ARG_DEFAULT, message, theirDer), STATUS_OK);
    // The same r and s go in again in the other encoding, so a failure here but not in the line
    // before points at the reading of the fixed form and not at the curve arithmetic.
    EXPECT_EQ(tesseraVerify(checker, hash, SIGNATURE_ECDSA_FIXED, message,
                            fixedOf(theirDer, ecCurveBytes(curve))),
              STATUS_OK);
    Bytes other = message;
    other[0] ^= 1;
    EXPECT_EQ(tesseraVerify(checker, hash, ARG_DEFAULT, other, theirDer), STATUS_BAD_SIGNATURE);
    // The private key loaded from components signs for OpenSSL too.
    const int signer = loadedContext(ALGO_ECDSA, ecRecord(curve, theirs.get(), true));
    EXPECT_TRUE(opensslVerify(theirs.get(), hash, message,
                              tesseraSign(signer, hash, ARG_DEFAULT, message)));
    for (int h : {mine, checker, signer}) cryptDestroyContext(h);
}

INSTANTIATE_TEST_SUITE_P(
    CurvesAndHashes, EcdsaInterop,
    ::testing::Values(EcCase{EC_P256, ALGO_SHA256}, EcCase{EC_P256, ALGO_SHA384},
                      EcCase{EC_P256, ALGO_SHA512}, EcCase{EC_P384, ALGO_SHA256},
                      EcCase{EC_P384, ALGO_SHA384}, EcCase{EC_P384, ALGO_SHA512}));

TEST(Ecdh, AgreesWithOpensslBothWays) {
    for (int curve : {EC_P256, EC_P384}) {
        const int mine = createPkc(ALGO_ECDH);
        ASSERT_EQ(cryptGenerateContextEx(mine, curve), STATUS_OK);
        Pkey theirs = opensslEcKey(curve);
        const Bytes theirPoint = publicPoint(theirs.get());
        // The buffer is larger than either secret, which takes 32 or 48 bytes. length carries the
        // room available into the call and the bytes written out of it, hence the resize
        // afterwards.
        Bytes secret(64);
        int length = static_cast<int>(secret.size());
        ASSERT_EQ(cryptAgreeKey(mine, theirPoint.data(), static_cast<int>(theirPoint.size()),
                                secret.data(), &length),
                  STATUS_OK);
        secret.resize(static_cast<std::size_t>(length));
        Pkey myView = opensslEcPublic(curve, tesseraPublic(mine));
        // The roles are mirrored: OpenSSL combines its private key with tessera's public point.
        // Both sides compute the same shared point, and the secret is its x coordinate.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(theirs.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, myView.get()), 1);
        std::size_t theirLength = 64;
        Bytes theirSecret(theirLength);
        ASSERT_EQ(EVP_PKEY_derive(ctx, theirSecret.data(), &theirLength), 1);
        EVP_PKEY_CTX_free(ctx);
        theirSecret.resize(theirLength);
        // Comparing whole vectors checks the length too. EVP_PKEY_derive keeps leading zero bytes,
        // so a secret with those bytes stripped would fail here on the rare key pair where they
        // occur.
        EXPECT_EQ(secret, theirSecret);
        cryptDestroyContext(mine);
    }
}

// Every point from outside is checked before use: off the curve, a coordinate not below p, the
// point at infinity's all-zero spelling, another size or a compressed form. Nothing is written.
TEST(Ecdh, RefusesPointsOffTheCurveWithoutOutput) {
    const int mine = createPkc(ALGO_ECDH);
    ASSERT_EQ(cryptGenerateContextEx(mine, EC_P256), STATUS_OK);
    const Bytes good = tesseraPublic(mine);
    Bytes offCurve = good;
    // Byte 64 is the last byte of Y, so x stays valid while y changes by one. For a given x the
    // curve equation is met by y and p - y alone.
    offCurve[64] ^= 1;
    Bytes zero(65, 0);
    zero[0] = 4;
    Bytes xAtP = good; // x = p: the same residue as 0, not a field element
    const Bytes p = {0xff, 0xff, 0xff, 0xff, 0,    0,    0,    1,    0,    0,    0,
                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0xff, 0xff,
                     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::copy(p.begin(), p.end(), xAtP.begin() + 1);
    // A point of the curve with a small x, spelt with x + p (which still fits in 32 bytes).
    Bytes xPlusP;
    {
        // This case isolates the range check. A decoder that reduced x + p modulo p would find a
        // genuine curve point and accept it, so the curve equation cannot catch it. It fits in 32
        // bytes because p lies about 2^224 below 2^256 and x is tiny.
        BN_CTX* bn = BN_CTX_new();
        Bn pn = bnFromBytes(p),
           b = bnFromBytes(vecfile::fromHex(
               "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"));
        Bn exponent(BN_dup(pn.get())), x(BN_new()), rhs(BN_new()), y(BN_new()), t(BN_new());
        ASSERT_EQ(BN_add_word(exponent.get(), 1), 1);
        ASSERT_EQ(BN_rshift(exponent.get(), exponent.get(), 2), 1); // (p + 1) / 4: p = 3 mod 4
        // Tries x = 1, 2, 3 and so on until x^3 - 3x + b is a square modulo p. About half of all
        // field elements are squares, so the search ends after a few steps.
        for (unsigned long v = 1;; ++v) {
            ASSERT_EQ(BN_set_word(x.get(), v), 1);
            // t does two jobs in a round: it holds 3x until the subtraction below and later takes
            // y^2 for the comparison. The order of these steps therefore matters.
            ASSERT_EQ(BN_set_word(t.get(), 3 * v), 1);
            ASSERT_EQ(BN_mod_sqr(rhs.get(), x.get(), pn.get(), bn), 1);
            ASSERT_EQ(BN_mod_mul(rhs.get(), rhs.get(), x.get(), pn.get(), bn), 1);
            ASSERT_EQ(BN_mod_sub(rhs.get(), rhs.get(), t.get(), pn.get(), bn), 1);
            ASSERT_EQ(BN_mod_add(rhs.get(), rhs.get(), b.get(), pn.get(), bn), 1);
            // For p = 3 mod 4, raising a square to (p + 1) / 4 gives one of its roots. For a
            // non-square it gives a root of the negated value, so squaring the result and
            // comparing tells the two cases apart.
            ASSERT_EQ(BN_mod_exp(y.get(), rhs.get(), exponent.get(), pn.get(), bn), 1);
            ASSERT_EQ(BN_mod_sqr(t.get(), y.get(), pn.get(), bn), 1);
            if (BN_cmp(t.get(), rhs.get()) == 0) break;
        }
        Bytes onCurve = {4};
        const Bytes xb = bnBytes(x.get(), 32), yb = bnBytes(y.get(), 32);
        onCurve.insert(onCurve.end(), xb.begin(), xb.end());
        onCurve.insert(onCurve.end(), yb.begin(), yb.end());
        Bytes shared(32);
        int length = 32;
        // The point spelt with its ordinary x is accepted, so the later refusal of the same point
        // comes from adding p and nothing else.
        ASSERT_EQ(cryptAgreeKey(mine, onCurve.data(), 65, shared.data(), &length), STATUS_OK);
        // x is overwritten in place, so its plain bytes had to be taken before this. yb is still
        // right, since y does not change.
        ASSERT_EQ(BN_add(x.get(), x.get(), pn.get()), 1);
        xPlusP = {4};
        const Bytes xpb = bnBytes(x.get(), 32);
        xPlusP.insert(xPlusP.end(), xpb.begin(), xpb.end());
        xPlusP.insert(xPlusP.end(), yb.begin(), yb.end());
        BN_CTX_free(bn);
    }
    // The hybrid form (06/07 || X || Y) is not read; compressed points are (tests/ecpoints_test).
    Bytes hybrid = good;
    // The low bit of the prefix repeats the parity of Y, so the hybrid point is well formed: a Y
    // ending in 0x35 gives 07. The form itself is thus the one ground for refusal.
    hybrid[0] = static_cast<std::uint8_t>(6 | (good.back() & 1));
    for (const Bytes& peer :
         {offCurve, zero, xAtP, xPlusP, hybrid, Bytes(good.begin(), good.end() - 1)}) {
        // The 0xAA filling reveals any write. Comparing all 48 bytes afterwards also catches a
        // secret that was computed first and then rejected, or written in part.
        Bytes secret(48, 0xAA);
        int length = 48;
        EXPECT_EQ(
            cryptAgreeKey(mine, peer.data(), static_cast<int>(peer.size()), secret.data(), &length),
            STATUS_BAD_DATA);
        EXPECT_EQ(secret, Bytes(48, 0xAA));
    }
    // The same checks on a public key loaded from components, for ECDSA.
    PkcComponents r;
    // The record is laid out as in ecRecord, but from raw bytes, because OpenSSL would not make a
    // key from a point off the curve. Curve 256 is the bytes 01 00; the second is already zero.
    std::memset(&r, 0, sizeof r);
    r.isPublicKey = 1;
    r.components[0].value[0] = 1;
    r.components[0].bitLength = 9;
    std::memcpy(r.components[1].value, offCurve.data() + 1, 32);
    std::memcpy(r.components[2].value, offCurve.data() + 33, 32);
    r.components[1].bitLength = r.components[2].bitLength = 256;
    const int checker = createPkc(ALGO_ECDSA);
    EXPECT_EQ(cryptLoadContext(checker, &r, -1), STATUS_BAD_DATA);
    r.components[0].value[1] = 0x09; // 265: no such curve
    // The point in the record is still off the curve, so this status shows that the curve id is
    // judged before the coordinates. It also shows that the context can be tried again after a
    // refused load.
    EXPECT_EQ(cryptLoadContext(checker, &r, -1), STATUS_UNSUPPORTED_CURVE);
    cryptDestroyContext(checker);
    cryptDestroyContext(mine);
}

// r and s outside 1 .. n - 1. The key is chosen so that s = 1 gives a good signature (Q = (k - e)
// r^-1 G for R = k G); then s = n + 1, the same number modulo n, must still be refused.
TEST(Ecdsa, RefusesScalarsOutOfRange) {
    BN_CTX* bn = BN_CTX_new();
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    const BIGNUM* n = EC_GROUP_get0_order(group);
    // The digest begins with 0x5A and is therefore below n, whose first byte is 0xFF. It can serve
    // as the number e directly, without a reduction.
    const Bytes hash(32, 0x5A);
    Bn k(BN_new()), e = bnFromBytes(hash), x(BN_new()), r(BN_new()), d(BN_new());
    ASSERT_EQ(BN_set_word(k.get(), 12345), 1);
    EC_POINT* R = EC_POINT_new(group);
    ASSERT_EQ(EC_POINT_mul(group, R, k.get(), nullptr, nullptr, bn), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group, R, x.get(), nullptr, bn), 1);
    // ECDSA's r is the x coordinate of R taken modulo n. The coordinate is a field element and may
    // exceed n, as n is slightly smaller than p on this curve.
    ASSERT_EQ(BN_nnmod(r.get(), x.get(), n, bn), 1);
    Bn kme(BN_new()), rinv(BN_mod_inverse(nullptr, r.get(), n, bn));
    // These two steps give d = (k - e) / r. Signing computes s = (e + r * d) / k, which becomes (e
    // + k - e) / k = 1. In verification the sum is e * G + r * Q = k * G = R, so the pair (r, 1)
    // is valid.
    ASSERT_EQ(BN_mod_sub(kme.get(), k.get(), e.get(), n, bn), 1);
    ASSERT_EQ(BN_mod_mul(d.get(), kme.get(), rinv.get(), n, bn), 1);
    const Bytes db = bnBytes(d.get(), 32);
    std::uint8_t qx[32], qy[32];
    ASSERT_EQ(ecPublicKey(EC_P256, db.data(), qx, qy), STATUS_OK);
    const Bytes rb = bnBytes(r.get(), 32);
    Bytes one(32, 0);
    one[31] = 1;
    // This success carries the rest of the test: it proves that r, s = 1 and the key belong
    // together, so the refusals below can be put down to the one value changed in each call.
    ASSERT_EQ(ecdsaVerify(EC_P256, qx, qy, hash.data(), 32, rb.data(), one.data()), STATUS_OK);
    Bn np1(BN_dup(n));
    ASSERT_EQ(BN_add_word(np1.get(), 1), 1);
    // n + 1 still fits in 32 bytes. Reduced modulo n it is 1, the value just accepted, so nothing
    // but a comparison with n before the arithmetic can reject it.
    const Bytes sBig = bnBytes(np1.get(), 32), nb = bnBytes(n, 32), zero(32, 0);
    EXPECT_EQ(ecdsaVerify(EC_P256, qx, qy, hash.data(), 32, rb.data(), sBig.data()),
              STATUS_BAD_SIGNATURE);
    // 0 and n are both zero modulo n. Such an s has no inverse, and such an r would drop the
    // public key out of the equation.
    for (const Bytes& s : {zero, nb})
        EXPECT_EQ(ecdsaVerify(EC_P256, qx, qy, hash.data(), 32, rb.data(), s.data()),
                  STATUS_BAD_SIGNATURE);
    for (const Bytes& rr : {zero, nb})
        EXPECT_EQ(ecdsaVerify(EC_P256, qx, qy, hash.data(), 32, rr.data(), one.data()),
                  STATUS_BAD_SIGNATURE);
    // Signing refuses a private scalar of 0 or n (no key, so no signature), and a nonce of 0.
    std::uint8_t rs[32], ss[32];
    // Each call has one bad input. The first two pair a bad private scalar with the valid nonce 1;
    // the third pairs the good scalar with a nonce of 0. A refusal is reported as 1.
    EXPECT_EQ(ecdsaSignWithNonce(EC_P256, zero.data(), hash.data(), 32, one.data(), rs, ss), 1);
    EXPECT_EQ(ecdsaSignWithNonce(EC_P256, nb.data(), hash.data(), 32, one.data(), rs, ss), 1);
    EXPECT_EQ(ecdsaSignWithNonce(EC_P256, db.data(), hash.data(), 32, zero.data(), rs, ss), 1);
    EC_POINT_free(R);
    EC_GROUP_free(group);
    BN_CTX_free(bn);
}

// RFC 6979, appendix A.2.5 (P-256, SHA-256, "sample"): the nonce without the hedge is exactly
// the deterministic one.
TEST(Ecdsa, DeterministicNonceOfRfc6979) {
    // The empty initialiser leaves the public coordinates zero. Signing still succeeds, as it
    // works from curve, hasPrivate and d.
    EcKeyState key = {};
    key.curve = EC_P256;
    key.hasPrivate = 1;
    const Bytes d =
        vecfile::fromHex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    std::memcpy(key.d, d.data(), 32);
    std::uint8_t hash[32];
    SHA256(reinterpret_cast<const unsigned char*>("sample"), 6, hash);
    std::uint8_t r[32], s[32];
    // With null and 0 in the hedge's place, the nonce depends on d and the digest alone, which
    // makes r and s repeatable and lets them be compared with fixed values. With a hedge given, no
    // fixed answer could be expected.
    ASSERT_EQ(ecdsaSignHash(&key, ALGO_SHA256, hash, 32, nullptr, 0, r, s), STATUS_OK);
    EXPECT_EQ(Bytes(r, r + 32),
              vecfile::fromHex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"));
    EXPECT_EQ(Bytes(s, s + 32),
              vecfile::fromHex("F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"));
}

// Strict DER: OpenSSL's form is taken, every looser spelling of the same numbers refused.
TEST(Ecdsa, DerSignaturesAreStrict) {
    const int signer = createPkc(ALGO_ECDSA);
    ASSERT_EQ(cryptGenerateContextEx(signer, EC_P256), STATUS_OK);
    const Bytes message = {'m'};
    // The edits below rely on the layout 30 L 02 Lr r 02 Ls s: der[1] is the length of the whole,
    // der[3] the length of r and der[4] its first byte. L is at most 70 for P-256, so it takes one
    // byte.
    const Bytes der = tesseraSign(signer, ALGO_SHA256, ARG_DEFAULT, message);
    ASSERT_EQ(tesseraVerify(signer, ALGO_SHA256, ARG_DEFAULT, message, der), STATUS_OK);
    Bytes trailing = der;
    trailing.push_back(0);
    // Writes the length in two bytes: 30 46 becomes 30 81 46. BER allows this, but DER demands the
    // one-byte form for lengths below 128.
    Bytes longForm = {0x30, 0x81};
    longForm.insert(longForm.end(), der.begin() + 1, der.end());
    // Puts an extra zero before r and raises both enclosing lengths by one, so the structure still
    // parses and r keeps its value. An encoding of 32 bytes becomes 33. DER wants the shortest
    // form of an INTEGER.
    Bytes padded = {0x30, static_cast<std::uint8_t>(der[1] + 1), 0x02,
                    static_cast<std::uint8_t>(der[3] + 1), 0x00};
    padded.insert(padded.end(), der.begin() + 4, der.end());
    Bytes negative = der;
    // The top bit of the first content byte is the sign of a DER INTEGER. Setting it makes r
    // negative, whether the byte was a digit of r or the 00 put there to keep r positive.
    negative[4] = static_cast<std::uint8_t>(negative[4] | 0x80);
    if (der[4] == 0x00) negative[4] = 0x80;
    // Malformed encodings are expected to give the same status as a well-formed signature that
    // does not match, so a caller has one result to handle.
    for (const Bytes& bad :
         {trailing, longForm, padded, negative, Bytes(der.begin(), der.end() - 1)})
        EXPECT_EQ(tesseraVerify(signer, ALGO_SHA256, ARG_DEFAULT, message, bad),
                  STATUS_BAD_SIGNATURE);
    cryptDestroyContext(signer);
}

// The hash runs over four algorithms and the format over the two signature schemes. The test picks
// OpenSSL's padding from the format and runs extra salt checks for PSS.
struct RsaCase {
    int hash;
    int format;
};
class RsaRawInterop : public ::testing::TestWithParam<RsaCase> {};

TEST_P(RsaRawInterop, TesseraSignsOpensslVerifiesAndBack) {
    const auto [hash, format] = GetParam();
    const RsaKey& key = rsaKey(2048);
    const int h = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(h, rsaRecord(key, RsaForm::opensslOrder).get(), -1), STATUS_OK);
    const int padding = format == SIGNATURE_PSS ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
    const Bytes message = {'h', 'e', 'l', 'l', 'o'};
    const Bytes mine = tesseraSign(h, hash, format, message);
    // RSA_PSS_SALTLEN_DIGEST asks for a salt as long as the hash, which is what tessera uses when
    // the salt is ARG_DEFAULT. For PKCS #1 v1.5 the helper ignores the salt argument.
    EXPECT_TRUE(
        opensslVerify(key.pkey.get(), hash, message, mine, padding, RSA_PSS_SALTLEN_DIGEST));
    const Bytes theirs =
        opensslSign(key.pkey.get(), hash, message, padding, RSA_PSS_SALTLEN_DIGEST);
    EXPECT_EQ(tesseraVerify(h, hash, format, message, theirs), STATUS_OK);
    Bytes other = message;
    other[0] ^= 1;
    EXPECT_EQ(tesseraVerify(h, hash, format, other, theirs), STATUS_BAD_SIGNATURE);
    if (format == SIGNATURE_PSS) {
        // OpenSSL's longest salt (its default) is refused at the hash length, taken when any is.
        const Bytes longSalt =
            opensslSign(key.pkey.get(), hash, message, padding, RSA_PSS_SALTLEN_MAX);
        // The longest salt fills the block: with 256 bytes and SHA-256 it is 256 - 32 - 2 = 222
        // bytes, where the default check expects 32. SIGNATURE_SALT_ANY takes the length from the
        // block instead.
        EXPECT_EQ(tesseraVerify(h, hash, format, message, longSalt), STATUS_BAD_SIGNATURE);
        EXPECT_EQ(tesseraVerify(h, hash, format, message, longSalt, SIGNATURE_SALT_ANY), STATUS_OK);
        // A salt of 0 is a real length and not a request for the default. OpenSSL is told to
        // expect exactly 0, so a salt slipped in anyway would fail the check.
        const Bytes noSalt = tesseraSign(h, hash, format, message, 0);
        EXPECT_TRUE(opensslVerify(key.pkey.get(), hash, message, noSalt, padding, 0));
    } else {
        // PKCS #1 v1.5 is deterministic: the same bytes as OpenSSL's.
        EXPECT_EQ(mine, theirs);
    }
    cryptDestroyContext(h);
}

INSTANTIATE_TEST_SUITE_P(
    HashesAndPaddings, RsaRawInterop,
    ::testing::Values(RsaCase{ALGO_SHA, SIGNATURE_PKCS1}, RsaCase{ALGO_SHA256, SIGNATURE_PKCS1},
                      RsaCase{ALGO_SHA384, SIGNATURE_PKCS1}, RsaCase{ALGO_SHA512, SIGNATURE_PKCS1},
                      RsaCase{ALGO_SHA, SIGNATURE_PSS}, RsaCase{ALGO_SHA256, SIGNATURE_PSS},
                      RsaCase{ALGO_SHA384, SIGNATURE_PSS}, RsaCase{ALGO_SHA512, SIGNATURE_PSS}));

// Runs one OAEP operation in OpenSSL in the direction chosen by decrypt. A failed operation
// returns an empty vector, which looks like an empty message; a caller that must tell them apart
// passes ok. The same digest serves the label and MGF1, matching tessera when its second parameter
// is ARG_DEFAULT.
Bytes opensslOaep(const RsaKey& key, const Bytes& in, bool decrypt, const EVP_MD* md,
                  const Bytes& label, bool* ok = nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey.get(), nullptr);
    EXPECT_EQ(decrypt ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md), 1);
    if (!label.empty()) {
        // The set0 call takes ownership of the label and frees it with the context. It must
        // therefore get a copy from OpenSSL's allocator, not a pointer into the caller's vector.
        void* copy = OPENSSL_memdup(label.data(), label.size());
        EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())), 1);
    }
    Bytes out(512);
    std::size_t length = out.size();
    const int r = decrypt ? EVP_PKEY_decrypt(ctx, out.data(), &length, in.data(), in.size())
                          : EVP_PKEY_encrypt(ctx, out.data(), &length, in.data(), in.size());
    if (ok != nullptr) *ok = r == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(r == 1 ? length : 0);
    return out;
}

TEST(RsaOaep, InteroperatesWithOpensslForEveryHashAndLabel) {
    const RsaKey& key = rsaKey(2048);
    const int h = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(h, rsaRecord(key, RsaForm::opensslOrder).get(), -1), STATUS_OK);
    const Bytes message = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // OAEP draws a random seed, so two ciphertexts of one message differ and cannot be compared.
    // Each side decrypts what the other encrypted instead. The longest hash leaves the least room,
    // 256 - 2 * 64 - 2 = 126 bytes, which the nine-byte message fits.
    for (int hash : {ALGO_SHA, ALGO_SHA256, ALGO_SHA384, ALGO_SHA512}) {
        for (const Bytes& label : {Bytes{}, Bytes{'l', 'a', 'b'}}) {
            const OaepParams p = {hash, ARG_DEFAULT, label.empty() ? nullptr : label.data(),
                                  static_cast<int>(label.size())};
            Bytes ct(256);
            int length = 256;
            ASSERT_EQ(cryptEncryptOaep(h, &p, message.data(), 9, ct.data(), &length), STATUS_OK);
            EXPECT_EQ(opensslOaep(key, ct, true, mdOf(hash), label), message);
            const Bytes theirs = opensslOaep(key, message, false, mdOf(hash), label);
            Bytes pt(256, 0xEE);
            // length is both input and output. It is set back to the full buffer size here because
            // the encryption above used the same variable.
            length = 256;
            ASSERT_EQ(cryptDecryptOaep(h, &p, theirs.data(), 256, pt.data(), &length), STATUS_OK);
            EXPECT_EQ(Bytes(pt.begin(), pt.begin() + length), message);
        }
    }
    cryptDestroyContext(h);
}

// One status, nothing written, for every malformed ciphertext: another label, another hash, a
// changed byte, a short one, one not below n, and blocks whose first byte, label hash or
// separator is wrong (made with the raw public operation).
TEST(RsaOaep, EveryFailureIsOneStatusWithoutOutput) {
    const RsaKey& key = rsaKey(2048);
    const int h = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(h, rsaRecord(key, RsaForm::opensslOrder).get(), -1), STATUS_OK);
    const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
    const Bytes ct = opensslOaep(key, message, false, EVP_sha256(), {});
    // Each entry pairs a ciphertext with the parameters to open it under. OaepParams holds a bare
    // pointer to the label, so the label array must outlive the loop that runs the cases.
    std::vector<std::pair<Bytes, OaepParams>> cases;
    const std::uint8_t label[] = {'x'};
    cases.push_back({ct, {ALGO_SHA256, ARG_DEFAULT, label, 1}});
    cases.push_back({ct, {ALGO_SHA, ARG_DEFAULT, nullptr, 0}});
    Bytes flipped = ct;
    flipped[100] ^= 1;
    // The cases under ARG_DEFAULT test their own defect as long as that default is SHA-256, the
    // hash the ciphertext and the blocks below are made with. Under another default they would
    // fail for the wrong hash.
    cases.push_back({flipped, {ARG_DEFAULT, ARG_DEFAULT, nullptr, 0}});
    cases.push_back({Bytes(ct.begin() + 1, ct.end()), {ARG_DEFAULT, ARG_DEFAULT, nullptr, 0}});
    // The modulus has the right size of 256 bytes but is not below itself, so it tests the range
    // check and not the length check.
    cases.push_back({bnBytes(key.n.get()), {ARG_DEFAULT, ARG_DEFAULT, nullptr, 0}});
    // Blocks built by hand and opened with the public key: each spoils one check.
    for (int spoil = 0; spoil < 5; ++spoil) {
        Bytes block(256);
        // The encoded block is 00, then 32 bytes of masked seed, then 223 bytes of masked DB.
        // Unmasked, DB is the 32-byte label hash, 184 zeros, the separator 01 and the six message
        // bytes, which fill the block: 32 + 184 + 1 + 6 = 223.
        ASSERT_EQ(
            oaepEncode(block.data(), 256, ALGO_SHA256, ALGO_SHA256, nullptr, 0, message.data(), 6),
            STATUS_OK);
        // Undo the masks, spoil, redo: seed and DB as the decoder sees them.
        Bytes seed(block.begin() + 1, block.begin() + 33), db(block.begin() + 33, block.end());
        (void)seed;
        // The leading byte lies outside both masks, so it can be changed directly. The block stays
        // below the 2048-bit modulus, which the raw RSA operation requires.
        if (spoil == 0) block[0] = 1; // the leading byte
        Bytes plain = block;
        // Unmask to reach the label hash and separator.
        std::vector<std::uint8_t> mask(223);
        // MGF1 with SHA-256: hashes the seed followed by a four-byte big-endian counter and XORs
        // the stream into out, so a second run with the same seed undoes the first. For 223 bytes
        // it takes seven hashes and uses 31 bytes of the last. The 300-byte buffer holds the
        // longest input, 223 + 4.
        auto mgf = [](const std::uint8_t* s, std::size_t sl, std::uint8_t* out, std::size_t n) {
            for (std::size_t done = 0, c = 0; done < n; done += 32, ++c) {
                std::uint8_t in[300], hb[32];
                std::memcpy(in, s, sl);
                for (int i = 0; i < 4; ++i)
                    in[sl + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
                SHA256(in, sl + 4, hb);
                for (std::size_t i = 0; i < 32 && done + i < n; ++i) out[done + i] ^= hb[i];
            }
        };
        if (spoil > 0) {
            // The order is fixed by how the masks were laid. The seed was masked last, from the
            // masked DB, so it must be uncovered first; the clear seed then gives the mask of DB.
            mgf(plain.data() + 33, 223, plain.data() + 1, 32); // seed
            mgf(plain.data() + 1, 32, plain.data() + 33, 223); // DB
            if (spoil == 1) plain[33] ^= 1;                    // the label hash
            // Index 249 is the separator, one byte before the six-byte message. Index 73 in the
            // next case falls in the zeros, which run from 65 to 248.
            if (spoil == 2) plain[256 - 7] = 0x02;             // the separator
            if (spoil == 3) plain[33 + 40] = 0x07;             // a byte of the zeros
            // Clearing everything after the label hash removes the message as well as the 01. A
            // scan for the separator then reaches the end of the block with nothing found.
            if (spoil == 4)                                    // no separator at all
                std::fill(plain.begin() + 33 + 32, plain.end(), std::uint8_t{0});
            // Masks again in the opposite order, DB from the clear seed and then the seed from the
            // masked DB. Swapping these lines would make the decoder unmask noise, and each case
            // would fail for that reason instead of its own.
            mgf(plain.data() + 1, 32, plain.data() + 33, 223);
            mgf(plain.data() + 33, 223, plain.data() + 1, 32);
            block = plain;
        }
        cases.push_back({opensslRaw(key, block, false), {ARG_DEFAULT, ARG_DEFAULT, nullptr, 0}});
    }
    for (const auto& [c, p] : cases) {
        // The output filling and the length are both checked after the failure, so a caller can
        // get neither part of a plaintext nor its size from a refused block.
        Bytes pt(256, 0xEE);
        int length = 256;
        EXPECT_EQ(cryptDecryptOaep(h, &p, c.data(), static_cast<int>(c.size()), pt.data(), &length),
                  STATUS_WRONG_KEY);
        EXPECT_EQ(pt, Bytes(256, 0xEE));
        EXPECT_EQ(length, 256);
    }
    cryptDestroyContext(h);
}

} // namespace

namespace {

// Returns a hash context that has been finished: the first call feeds the text, and the second,
// with length 0, ends the hash. Without it the value would not be ready for signing or querying.
// cryptEncrypt takes a non-const buffer, hence the cast; the callers pass string literals, which
// must not be written to.
int completedHash(int algorithm, const char* text) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptEncrypt(h, const_cast<char*>(text), static_cast<int>(std::strlen(text))),
              STATUS_OK);
    EXPECT_EQ(cryptEncrypt(h, const_cast<char*>(text), 0), STATUS_OK);
    return h;
}

// Signature objects carry ECDSA as they carry RSA: the key identifier, the algorithm and the
// value (here the DER signature), checked over the hash context's value; the DER inside is the
// one OpenSSL verifies over the same hash.
TEST(EcdsaObjects, SignAndCheckThroughSignatureObjects) {
    for (int curve : {EC_P256, EC_P384}) {
        const int signer = createPkc(ALGO_ECDSA);
        ASSERT_EQ(cryptGenerateContextEx(signer, curve), STATUS_OK);
        const int hash = completedHash(ALGO_SHA384, "signed text");
        int bound = 0;
        // The null buffer asks for an upper bound. The size of an ECDSA signature is not known
        // until r and s are, so the object made next may be shorter and is cut to its real length.
        ASSERT_EQ(cryptCreateSignature(nullptr, &bound, signer, hash), STATUS_OK);
        Bytes object(static_cast<std::size_t>(bound));
        // Here length is purely an output: the call succeeds with 0 going in, unlike
        // cryptAgreeKey, where the tests pass the room available.
        int length = 0;
        ASSERT_EQ(cryptCreateSignature(object.data(), &length, signer, hash), STATUS_OK);
        ASSERT_LE(length, bound);
        object.resize(static_cast<std::size_t>(length));
        ObjectInfo info;
        ASSERT_EQ(cryptQueryObjectBounded(object.data(), length, &info), STATUS_OK);
        EXPECT_EQ(info.objectType, OBJECT_SIGNATURE);
        EXPECT_EQ(info.algorithm, ALGO_ECDSA);
        EXPECT_EQ(cryptCheckSignatureBounded(object.data(), length, signer, hash), STATUS_OK);
        // The public half alone checks it; another hash does not.
        PkcComponents pub;
        std::memset(&pub, 0, sizeof pub);
        pub.isPublicKey = 1;
        pub.components[0].value[0] = static_cast<std::uint8_t>(curve >> 8);
        pub.components[0].value[1] = static_cast<std::uint8_t>(curve);
        pub.components[0].bitLength = 9;
        const Bytes point = tesseraPublic(signer);
        const int bytes = ecCurveBytes(curve);
        std::memcpy(pub.components[1].value, point.data() + 1, static_cast<std::size_t>(bytes));
        std::memcpy(pub.components[2].value, point.data() + 1 + bytes,
                    static_cast<std::size_t>(bytes));
        pub.components[1].bitLength = pub.components[2].bitLength = 8 * bytes;
        const int checker = loadedContext(ALGO_ECDSA, pub);
        EXPECT_EQ(cryptCheckSignatureBounded(object.data(), length, checker, hash), STATUS_OK);
        const int other = completedHash(ALGO_SHA384, "other text");
        EXPECT_EQ(cryptCheckSignatureBounded(object.data(), length, checker, other),
                  STATUS_BAD_SIGNATURE);
        // The value is the object's last element: DER that OpenSSL checks over the same hash.
        // After the BIT STRING's tag, length and unused-bits byte.
        std::size_t at = object.size();
        for (std::size_t i = 3; i + 2 < object.size(); ++i)
            if (object[i - 3] == 0x03 && object[i - 1] == 0 && object[i] == 0x30 &&
                object[i + 1] + 2u + i == object.size())
                at = i;
        // at keeps its starting value when nothing matched, so this assertion stops the test
        // before an empty range is handed to OpenSSL.
        ASSERT_LT(at, object.size());
        const Bytes der(object.begin() + static_cast<long>(at), object.end());
        Pkey view = opensslEcPublic(curve, point);
        QueryInfo q;
        ASSERT_EQ(cryptQueryContext(hash, &q), STATUS_OK);
        EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(view.get(), nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
        // EVP_PKEY_verify takes a finished digest and does no hashing, so it gets the 48 bytes of
        // SHA-384 from the context. On P-256 the algorithm uses the first 32 of them.
        EXPECT_EQ(EVP_PKEY_verify(v, der.data(), der.size(), q.hashValue, 48), 1);
        EVP_PKEY_CTX_free(v);
        // A changed byte of the value and a cut object are refused.
        Bytes changed = object;
        // The changed byte lies near the end of s, so the encoding still parses and the arithmetic
        // must reject it. The cut object fails at the structure instead, which is why the two
        // statuses differ.
        changed[changed.size() - 3] ^= 1;
        EXPECT_EQ(cryptCheckSignatureBounded(changed.data(), length, checker, hash),
                  STATUS_BAD_SIGNATURE);
        EXPECT_EQ(cryptCheckSignatureBounded(object.data(), length - 1, checker, hash),
                  STATUS_BAD_DATA);
        for (int h : {signer, checker, hash, other}) cryptDestroyContext(h);
    }
}

} // namespace

namespace {

// PSS verification is exact: blocks made by hand with the private key, each spoiling one part of
// the encoding (the trailer, the separator, a byte of the zeros before it, the hash), are
// refused though they open cleanly.
TEST(RsaPss, EveryPartOfTheEncodingIsChecked) {
    const RsaKey& key = rsaKey(2048);
    const int h = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(h, rsaRecord(key, RsaForm::opensslOrder).get(), -1), STATUS_OK);
    std::uint8_t digest[32];
    SHA256(reinterpret_cast<const unsigned char*>("pss"), 3, digest);
    const std::uint8_t salt[32] = {7};
    // XORs the MGF1-SHA-256 stream of a 32-byte seed into out. Since it is an XOR, the same call
    // removes the mask and puts it back; that works here because H, the seed, is left unchanged in
    // between.
    auto mgf = [](const std::uint8_t* seed, std::uint8_t* out, std::size_t n) {
        for (std::size_t done = 0, c = 0; done < n; done += 32, ++c) {
            std::uint8_t in[36], hb[32];
            std::memcpy(in, seed, 32);
            for (int i = 0; i < 4; ++i) in[32 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
            SHA256(in, 36, hb);
            for (std::size_t i = 0; i < 32 && done + i < n; ++i) out[done + i] ^= hb[i];
        }
    };
    // The salt length is stated as 32 and the last field is 1, as the data passed to the check is
    // the finished digest and not the message.
    const SignatureParams p = {ALGO_SHA256, SIGNATURE_PSS, 32, 1};
    for (int spoil = 0; spoil < 5; ++spoil) {
        Bytes block(256);
        // The block is 223 bytes of masked DB, the 32 bytes of H and the trailer BC. Unmasked, DB
        // is 190 zeros, the separator 01 at index 190 and the salt at 191 to 222.
        ASSERT_EQ(pssEncodeWithSalt(block.data(), 256, 2048, ALGO_SHA256, digest, 32, salt, 32),
                  STATUS_OK);
        // DB (223 bytes) is masked by MGF1 of H (the 32 bytes before the trailer).
        if (spoil > 0) {
            mgf(block.data() + 223, block.data(), 223);
            if (spoil == 1) block[223 - 33] = 0x02; // the separator
            if (spoil == 2) block[5] = 0x01;        // a byte of the zeros
            // Index 222 is the last salt byte. The padding is still well formed, but the hash
            // computed over the digest and this salt no longer equals H, so this case reaches the
            // final comparison.
            if (spoil == 3) block[223 - 1] ^= 1;    // the salt: another hash than H
            if (spoil == 4) block[0] = 0x01;        // a stray top byte before the zeros
            mgf(block.data() + 223, block.data(), 223);
            // For a 2048-bit modulus the encoding has 2047 bits, so the top bit must be zero. In
            // the last case block[0] was overwritten and masking may have set that bit; left set,
            // it would be the reason for refusal, or make the block too large for RSA.
            block[0] &= 0x7F;
        }
        // The trailer is not covered by the mask, so it can be changed without unmasking.
        if (spoil == 0) block[255] = 0xBD; // the trailer
        const Bytes sig = opensslRaw(key, block, true);
        EXPECT_EQ(cryptCheckSignatureRaw(sig.data(), 256, h, &p, digest, 32), STATUS_BAD_SIGNATURE)
            << "spoil " << spoil;
    }
    // Unspoilt, the same construction verifies.
    Bytes block(256);
    ASSERT_EQ(pssEncodeWithSalt(block.data(), 256, 2048, ALGO_SHA256, digest, 32, salt, 32),
              STATUS_OK);
    const Bytes sig = opensslRaw(key, block, true);
    // This success shows that the hand-made salt, the raw private operation and the parameters fit
    // together, so the refusals above come from the spoilt parts.
    EXPECT_EQ(cryptCheckSignatureRaw(sig.data(), 256, h, &p, digest, 32), STATUS_OK);
    cryptDestroyContext(h);
}

// A signature is a number below n: s + n (when it fits the block) opens to the same block as s,
// and 0 and n open to nothing; each is refused with the one status of a bad signature, in both
// schemes.
TEST(RsaRawSignatures, ValuesOutsideOneToNMinusOneAreRefused) {
    const RsaKey& key = rsaKey(2048);
    const int h = createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(h, rsaRecord(key, RsaForm::opensslOrder).get(), -1), STATUS_OK);
    const SignatureParams schemes[] = {{ALGO_SHA256, SIGNATURE_PKCS1, ARG_DEFAULT, 1},
                                       {ALGO_SHA256, SIGNATURE_PSS, ARG_DEFAULT, 1}};
    Bytes n(256);
    ASSERT_EQ(BN_bn2binpad(key.n.get(), n.data(), 256), 256);
    for (const SignatureParams& p : schemes) {
        SCOPED_TRACE(p.format);
        bool wrapped = false;
        // s + n fits in 256 bytes when s is below 2^2048 - n. If n were three quarters of 2^2048,
        // about one signature in three would qualify, so 64 tries are ample. Each try hashes the
        // counter for a fresh digest, which PKCS #1 v1.5 needs because the same digest gives the
        // same signature again.
        for (int attempt = 0; attempt < 64 && !wrapped; ++attempt) {
            std::uint8_t digest[32];
            SHA256(reinterpret_cast<const unsigned char*>(&attempt), sizeof attempt, digest);
            Bytes sig(256);
            int length = 256;
            ASSERT_EQ(cryptCreateSignatureRaw(sig.data(), &length, h, &p, digest, 32), STATUS_OK);
            ASSERT_EQ(cryptCheckSignatureRaw(sig.data(), 256, h, &p, digest, 32), STATUS_OK);
            Bn sum(BN_bin2bn(sig.data(), 256, nullptr));
            ASSERT_EQ(BN_add(sum.get(), sum.get(), key.n.get()), 1);
            // A sum of 257 bytes cannot be written as a signature of this key's size, so the next
            // digest is tried.
            if (BN_num_bytes(sum.get()) > 256) continue;
            wrapped = true;
            Bytes plusN(256);
            ASSERT_EQ(BN_bn2binpad(sum.get(), plusN.data(), 256), 256);
            // n and 0 are both zero modulo n, and zero stays zero under the public exponent. plusN
            // would open to a valid block if reduced, so its refusal rests on the range check
            // alone.
            for (const Bytes& bad : {plusN, n, Bytes(256, 0)})
                EXPECT_EQ(cryptCheckSignatureRaw(bad.data(), 256, h, &p, digest, 32),
                          STATUS_BAD_SIGNATURE);
        }
        // Without this the test would pass with nothing checked if no attempt had given a sum that
        // fits.
        EXPECT_TRUE(wrapped) << "no signature below 2^2048 - n";
    }
    cryptDestroyContext(h);
}

} // namespace

namespace {

// The value must be exactly "1". Unset, empty or any other text keeps the short run.
bool longTests() {
    const char* v = std::getenv("TESSERA_LONG_TESTS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Differential against libcrypto on random keys and messages: OpenSSL verifies what tessera
// signs and tessera what OpenSSL signs, the public keys derived from the same d agree, and ECDH
// of the two gives one secret. 200 rounds per curve; 10^5 with TESSERA_LONG_TESTS=1.
TEST(EcDifferential, AgainstLibcrypto) {
    const int rounds = longTests() ? 100000 : 200;
    for (int curve : {EC_P256, EC_P384}) {
        const int bytes = ecCurveBytes(curve);
        for (int round = 0; round < rounds; ++round) {
            Pkey theirs = opensslEcKey(curve);
            const PkcComponents rec = ecRecord(curve, theirs.get(), true);
            // The public key tessera derives from OpenSSL's d is OpenSSL's.
            std::uint8_t qx[EC_MAX_BYTES], qy[EC_MAX_BYTES];
            // Component 3 holds d at the curve's full width, as ecRecord pads it, so it can be
            // passed straight on as a fixed-size scalar.
            ASSERT_EQ(ecPublicKey(curve, rec.components[3].value, qx, qy), STATUS_OK);
            // Just the first bytes of qx and qy are compared, as the arrays have room for the
            // largest curve and the rest is not set on P-256.
            ASSERT_EQ(std::memcmp(qx, rec.components[1].value, static_cast<std::size_t>(bytes)), 0);
            ASSERT_EQ(std::memcmp(qy, rec.components[2].value, static_cast<std::size_t>(bytes)), 0);
            // Lengths run from 0 to 96, so round 0 signs an empty message. The guard below skips
            // the random fill then, as an empty vector may have a null data pointer.
            Bytes message(static_cast<std::size_t>(round % 97));
            if (!message.empty()) {
                ASSERT_EQ(RAND_bytes(message.data(), static_cast<int>(message.size())), 1);
            }
            // The hash changes every round and the length repeats after 97. As 3 and 97 share no
            // factor, each pairing of hash and length comes up once in 291 rounds; the short run
            // of 200 covers part of them.
            const int hash = round % 3 == 0   ? ALGO_SHA256
                             : round % 3 == 1 ? ALGO_SHA384
                                              : ALGO_SHA512;
            // The record holds both halves of the key, so this one context signs for OpenSSL and
            // also checks OpenSSL's signature.
            const int signer = loadedContext(ALGO_ECDSA, rec);
            ASSERT_TRUE(opensslVerify(theirs.get(), hash, message,
                                      tesseraSign(signer, hash, ARG_DEFAULT, message)))
                << "round " << round;
            ASSERT_EQ(tesseraVerify(signer, hash, ARG_DEFAULT, message,
                                    opensslSign(theirs.get(), hash, message)),
                      STATUS_OK)
                << "round " << round;
            // ECDH: tessera's fresh key with OpenSSL's.
            const int mine = createPkc(ALGO_ECDH);
            ASSERT_EQ(cryptGenerateContextEx(mine, curve), STATUS_OK);
            const Bytes theirPoint = publicPoint(theirs.get());
            std::uint8_t secret[EC_MAX_BYTES];
            int length = sizeof secret;
            ASSERT_EQ(cryptAgreeKey(mine, theirPoint.data(), static_cast<int>(theirPoint.size()),
                                    secret, &length),
                      STATUS_OK);
            Pkey myView = opensslEcPublic(curve, tesseraPublic(mine));
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(theirs.get(), nullptr);
            ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
            ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, myView.get()), 1);
            std::uint8_t theirSecret[EC_MAX_BYTES];
            std::size_t theirLength = sizeof theirSecret;
            ASSERT_EQ(EVP_PKEY_derive(ctx, theirSecret, &theirLength), 1);
            EVP_PKEY_CTX_free(ctx);
            // Building vectors from the reported lengths compares size and content together, so a
            // secret with a leading zero dropped would differ.
            ASSERT_EQ(Bytes(secret, secret + length), Bytes(theirSecret, theirSecret + theirLength))
                << "round " << round;
            // Both contexts are released in each round. Otherwise the long run would leave 2 *
            // 100000 of them open per curve.
            cryptDestroyContext(signer);
            cryptDestroyContext(mine);
        }
    }
}

} // namespace

namespace {

// An ECDH key agrees and does nothing else: no signature object, no raw signature.
TEST(Ecdh, KeysDoNotSign) {
    const int key = createPkc(ALGO_ECDH);
    ASSERT_EQ(cryptGenerateContextEx(key, EC_P256), STATUS_OK);
    const int hash = completedHash(ALGO_SHA256, "text");
    int length = 0;
    // The refusal already comes at the length query with a null buffer, so a caller learns of it
    // before allocating. The two entry points report it differently: the object call says the
    // operation is not available, the raw call that there is no such algorithm.
    EXPECT_EQ(cryptCreateSignature(nullptr, &length, key, hash), STATUS_NOT_AVAILABLE);
    EXPECT_EQ(cryptCreateSignatureRaw(nullptr, &length, key, nullptr, "m", 1), STATUS_NO_ALGO);
    for (int h : {key, hash}) cryptDestroyContext(h);
}

} // namespace
