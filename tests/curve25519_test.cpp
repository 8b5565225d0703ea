// tests/curve25519_test.cpp: the X25519 and Ed25519 rows: published vectors through contexts,
// the checks on outside values, the contexts' key life, and agreement with libsodium and
// libcrypto. The long set (the million-fold iteration, 10^5 differential inputs) runs with
// TESSERA_LONG_TESTS=1.
#include "pkc/curve25519.h"
#include "pkc_support.h"
#include "support/vec_file.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace pkctest;

// Only the exact text "1" switches the long set on. An unset variable, an empty one or a value
// such as "true" leaves it off.
bool longTests() {
    const char* v = std::getenv("TESSERA_LONG_TESTS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Owns one context handle for the length of a scope. The destructor destroys the handle and
// reports a failed destroy as a test failure, and copying is deleted because two owners would
// destroy the same handle twice. rec() gives the record behind the handle for the calls that work
// on a record, such as curvePublicKey and ed25519Sign.
struct Context {
    int handle = 0;
    explicit Context(int algorithm) : handle(createPkc(algorithm)) {}
    ~Context() { EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    const ContextRecord* rec() const { return record(handle); }
};

// Builds the record that cryptLoadContext takes: component 0 is the public value and component 1
// the secret, 32 bytes each, with lengths counted in bits. A null argument leaves its component
// zeroed with a bitLength of 0. isPublicKey depends on the secret alone, so two nulls give a
// public-key record without a public value, which the key record test expects to be refused.
PkcComponents keyRecord(const std::uint8_t* publicKey, const std::uint8_t* secret) {
    PkcComponents r = {};
    r.isPublicKey = secret == nullptr ? 1 : 0;
    if (publicKey != nullptr) {
        std::memcpy(r.components[0].value, publicKey, 32);
        r.components[0].bitLength = 256;
    }
    if (secret != nullptr) {
        std::memcpy(r.components[1].value, secret, 32);
        r.components[1].bitLength = 256;
    }
    return r;
}

// Returns the status instead of asserting on it, so the same helper serves the tests that expect a
// refusal.
int load(const Context& c, const std::uint8_t* publicKey, const std::uint8_t* secret) {
    const PkcComponents r = keyRecord(publicKey, secret);
    return cryptLoadContext(c.handle, &r, ARG_NONE);
}

Bytes hex(const std::string& s) {
    return vecfile::fromHex(s);
}

// ---------------------------------------------------------------------------------------------
// Published vectors: one driver for both files

struct CurveVector {
    std::string name;
    int algorithm = 0;
    // For X25519 these are the scalar, the peer's value and the shared value, with message left
    // empty. For Ed25519 they are the seed, the public key, the message and the 64-byte signature.
    Bytes secret, publicKey, message, expected;
    long iterations = 0; // X25519 iterated cases; 0 otherwise
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in its messages.
// Without it the parameter would be shown as a dump of its raw bytes.
void PrintTo(const CurveVector& v, std::ostream* out) {
    *out << v.name;
}

// Gathers both vector files into one list. The X25519 file is read field by field into v, and the
// Out field completes a case; the Ed25519 file has one case on each line, with fields split by
// colons.
std::vector<CurveVector> loadVectors() {
    std::vector<CurveVector> out;
    std::string section;
    CurveVector v;
    vecfile::read(
        TESSERA_TEST_DATA "/curves", [](const auto&) {}, [&](const std::string& s) { section = s; },
        [&](const std::string& field, const std::string& value, int line) {
            if (field == "Scalar") v.secret = hex(value);
            if (field == "U") v.publicKey = hex(value);
            if (field == "Iterations") v.iterations = std::stol(value);
            // Out has to be the last field of a case, since whatever has been gathered by then is
            // what gets stored.
            if (field == "Out") {
                v.expected = hex(value);
                v.algorithm = ALGO_X25519;
                v.name = "x25519_line" + std::to_string(line);
                out.push_back(v);
                // Starts the next case from empty fields. Otherwise an iteration count would carry
                // over and MatchPublished would run a plain case as an iterated one.
                v = CurveVector{};
            }
        });
    std::ifstream file(TESSERA_TEST_DATA "/curves/ed25519_sign.input");
    std::string line;
    // Counting starts at 1, so the number in a test name is the line number in the vector file.
    for (int n = 1; std::getline(file, line); ++n) {
        std::size_t at[4] = {}, from = 0;
        // Records the positions of the colons that end the fields, each search starting just after
        // the previous hit. If the first colon is at 128, at[0] is 128 and the second field begins
        // at 129.
        for (std::size_t& a : at) from = (a = line.find(':', from)) + 1;
        CurveVector e;
        e.algorithm = ALGO_ED25519;
        e.name = "ed25519_line" + std::to_string(n);
        // 64 hex digits make the 32-byte seed; anything after them in the first field is left out.
        e.secret = hex(line.substr(0, 64));
        e.publicKey = hex(line.substr(at[0] + 1, at[1] - at[0] - 1));
        e.message = hex(line.substr(at[1] + 1, at[2] - at[1] - 1));
        // 128 hex digits make the 64-byte signature; the rest of that field is not compared.
        e.expected = hex(line.substr(at[2] + 1, 128));
        out.push_back(e);
    }
    return out;
}

class CurveVectors : public testing::TestWithParam<CurveVector> {};

// Takes one of three paths. Iterated X25519 cases call x25519 directly, single X25519 cases go
// through a loaded context, and Ed25519 cases derive the public key, sign, verify, and then verify
// a damaged signature.
TEST_P(CurveVectors, MatchPublished) {
    const CurveVector& v = GetParam();
    Context c(v.algorithm);
    if (v.algorithm == ALGO_X25519 && v.iterations > 0) {
        if (v.iterations > 1000 && !longTests()) GTEST_SKIP() << "long set";
        std::uint8_t k[32] = {9}, u[32] = {9}, t[32];
        // Each round computes x25519(k, u), then the old k becomes u and the result becomes k. The
        // result goes to t first because the old k is still needed, and u must be copied before k
        // is overwritten. Both values start as 9.
        for (long i = 0; i < v.iterations; ++i) {
            x25519(t, k, u);
            std::memcpy(u, k, 32);
            std::memcpy(k, t, 32);
        }
        EXPECT_EQ(Bytes(k, k + 32), v.expected);
        return;
    }
    // Only the secret is loaded, so the public key compared further down is one the context has
    // worked out from the seed.
    ASSERT_EQ(load(c, nullptr, v.secret.data()), STATUS_OK);
    if (v.algorithm == ALGO_X25519) {
        // cryptDecrypt works in place: the buffer goes in as the peer's value and comes out as the
        // shared value, hence the copy of the constant parameter.
        Bytes buffer = v.publicKey;
        ASSERT_EQ(cryptDecrypt(c.handle, buffer.data(), -1), STATUS_OK);
        EXPECT_EQ(buffer, v.expected);
        return;
    }
    Bytes publicKey(32), signature(64);
    ASSERT_EQ(curvePublicKey(c.rec(), publicKey.data()), STATUS_OK);
    EXPECT_EQ(publicKey, v.publicKey);
    ASSERT_EQ(ed25519Sign(c.rec(), v.message.data(), v.message.size(), signature.data()),
              STATUS_OK);
    EXPECT_EQ(signature, v.expected);
    // A second context with the public key alone, so the verification cannot draw on the secret
    // held by the first.
    Context verifier(ALGO_ED25519);
    ASSERT_EQ(load(verifier, v.publicKey.data(), nullptr), STATUS_OK);
    EXPECT_EQ(ed25519Verify(verifier.rec(), v.message.data(), v.message.size(), signature.data()),
              STATUS_OK);
    // The damaged byte moves with the message length, so different vectors hit different halves of
    // the signature: an empty message changes byte 0, in R, and a 40-byte message changes byte 40,
    // in S.
    signature[v.message.size() % 64] ^= 0x01;
    EXPECT_EQ(ed25519Verify(verifier.rec(), v.message.data(), v.message.size(), signature.data()),
              STATUS_BAD_SIGNATURE);
}

// The name given to each instance comes from the vector, so a failing test points at its line in
// the file. GoogleTest needs these names to be unique and made of letters, digits and underscores,
// which the "ed25519_line7" form satisfies.
INSTANTIATE_TEST_SUITE_P(Published, CurveVectors, testing::ValuesIn(loadVectors()),
                         [](const auto& p) { return p.param.name; });

// A shortened Ed25519 file would merely produce fewer parameterised tests, and those left could
// all pass. Exact counts turn the loss into a failure, and they must be changed whenever vectors
// are added or removed.
TEST(CurveVectorFiles, AreAllRead) {
    const auto vectors = loadVectors();
    const auto ed = std::count_if(vectors.begin(), vectors.end(),
                                  [](const auto& v) { return v.algorithm == ALGO_ED25519; });
    EXPECT_EQ(ed, 1024);
    EXPECT_EQ(vectors.size() - static_cast<std::size_t>(ed), 5u);
}

// ---------------------------------------------------------------------------------------------
// X25519: outside values

constexpr std::uint8_t fieldPrime[32] = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// A clamped X25519 scalar is a multiple of 8, so multiplying a point whose order divides 8 gives
// zero whatever the secret is. Such a result would not depend on this side's key at all, so the
// call must report it and leave no data behind.
TEST(X25519, SmallOrderPeerValuesAreRefusedAndTheBufferWiped) {
    Context c(ALGO_X25519);
    ASSERT_EQ(cryptGenerateContextEx(c.handle, ARG_DEFAULT), STATUS_OK);
    // 0, 1, a point of order 8, p - 1 (order 2), p (0 again, not reduced by the caller)
    Bytes order8 = hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
    Bytes pMinus1(fieldPrime, fieldPrime + 32);
    // The lowest byte of p is 0xed, so 0xec gives p - 1 without a borrow.
    pMinus1[0] = 0xec;
    Bytes one(32, 0);
    one[0] = 1;
    const Bytes cases[] = {Bytes(32, 0), one, order8, pMinus1, Bytes(fieldPrime, fieldPrime + 32)};
    for (const Bytes& peer : cases) {
        Bytes buffer = peer;
        EXPECT_EQ(cryptDecrypt(c.handle, buffer.data(), -1), STATUS_SMALL_ORDER);
        // The all-zero peer value would look the same if left untouched; the other four start out
        // nonzero and show that the buffer really is cleared.
        EXPECT_EQ(buffer, Bytes(32, 0));
    }
}

// Feeds three encodings of the same coordinate 9 to one context: the plain one, one with bit 255
// set, and p + 9. All must give the same shared value.
TEST(X25519, PeerValuesAreTakenModuloPWithTheTopBitMasked) {
    Context c(ALGO_X25519);
    ASSERT_EQ(cryptGenerateContextEx(c.handle, ARG_DEFAULT), STATUS_OK);
    Bytes nine(32, 0), high, aboveP(fieldPrime, fieldPrime + 32);
    nine[0] = 9;
    high = nine;
    high[31] |= 0x80;
    // 0xed + 9 = 0xf6 fits in the byte, so there is no carry. p + 9 is 2^255 - 10, which leaves
    // the top bit clear, so this case tests the reduction and not the masking.
    aboveP[0] = static_cast<std::uint8_t>(aboveP[0] + 9); // p + 9
    Bytes expected = nine, got;
    ASSERT_EQ(cryptDecrypt(c.handle, expected.data(), -1), STATUS_OK);
    for (const Bytes& peer : {high, aboveP}) {
        got = peer;
        ASSERT_EQ(cryptDecrypt(c.handle, got.data(), -1), STATUS_OK);
        EXPECT_EQ(got, expected);
    }
    // The shared secret with the base point is the context's public value.
    Bytes own(32);
    // On an X25519 context cryptEncrypt produces the context's own public value in the buffer.
    ASSERT_EQ(cryptEncrypt(c.handle, own.data(), -1), STATUS_OK);
    EXPECT_EQ(own, expected);
}

// Covers the agreement from both sides, the refusal when only a public value is loaded, and the
// key ID, which must be the same for a full key and for its public half.
TEST(X25519, TwoContextsAgreeAndAPublicKeyCannotAgree) {
    Context a(ALGO_X25519), b(ALGO_X25519), pub(ALGO_X25519);
    ASSERT_EQ(cryptGenerateContextEx(a.handle, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(b.handle, 32), STATUS_OK);
    // The key size is in bytes: 32 is accepted just as ARG_DEFAULT is, and 31 is refused. b
    // already holds a key here, and the agreement below shows that it still works after the
    // refused call.
    EXPECT_EQ(cryptGenerateContextEx(b.handle, 31), STATUS_BAD_ARG2);
    Bytes va(32), vb(32);
    ASSERT_EQ(cryptEncrypt(a.handle, va.data(), -1), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(b.handle, vb.data(), -1), STATUS_OK);
    EXPECT_NE(va, vb);
    ASSERT_EQ(load(pub, va.data(), nullptr), STATUS_OK);
    // Each side starts from the other's public value, and the call replaces it with the shared
    // secret. Copies keep va and vb intact for later use.
    Bytes sa = vb, sb = va;
    ASSERT_EQ(cryptDecrypt(a.handle, sa.data(), -1), STATUS_OK);
    ASSERT_EQ(cryptDecrypt(b.handle, sb.data(), -1), STATUS_OK);
    EXPECT_EQ(sa, sb);
    Bytes s = vb;
    EXPECT_EQ(cryptDecrypt(pub.handle, s.data(), -1), STATUS_NO_KEY);
    QueryInfo qa, qp;
    ASSERT_EQ(cryptQueryContext(a.handle, &qa), STATUS_OK);
    ASSERT_EQ(cryptQueryContext(pub.handle, &qp), STATUS_OK);
    // Without this check two key IDs of length zero would compare equal and prove nothing.
    ASSERT_GT(qa.keyIdLength, 0);
    EXPECT_EQ(Bytes(qa.keyId, qa.keyId + qa.keyIdLength),
              Bytes(qp.keyId, qp.keyId + qp.keyIdLength));
}

// ---------------------------------------------------------------------------------------------
// Key records

TEST(CurveKeys, RecordsAreCheckedBeforeTheKeyIsTouched) {
    for (int algorithm : {ALGO_X25519, ALGO_ED25519}) {
        Context c(algorithm);
        std::uint8_t seed[32] = {1, 2, 3}, other[32] = {4, 5, 6}, publicKey[32];
        // The context gets a valid key first, so that every refused record below has an existing
        // key it could disturb.
        ASSERT_EQ(load(c, nullptr, seed), STATUS_OK);
        ASSERT_EQ(curvePublicKey(c.rec(), publicKey), STATUS_OK);
        // Loading over an existing key is allowed, and a public value that belongs to the secret
        // is accepted beside it. This is the unchanged form of the record the cases below alter.
        EXPECT_EQ(load(c, publicKey, seed), STATUS_OK);
        struct Case {
            const char* what;
            void (*change)(PkcComponents*);
        };
        // Each case changes one field of a record that loads as it stands, so the refusal can only
        // come from that field. A length must be exactly 256 bits: 255 and 248 are both refused.
        // The last case still has isPublicKey at 0, so it claims a private key but carries none.
        const Case cases[] = {
            {"little-endian", [](PkcComponents* r) { r->componentsFormat = 1; }},
            {"short public", [](PkcComponents* r) { r->components[0].bitLength = 255; }},
            {"short secret", [](PkcComponents* r) { r->components[1].bitLength = 248; }},
            {"no secret", [](PkcComponents* r) { r->components[1].bitLength = 0; }},
        };
        for (const Case& k : cases) {
            PkcComponents r = keyRecord(publicKey, seed);
            k.change(&r);
            EXPECT_EQ(cryptLoadContext(c.handle, &r, ARG_NONE), STATUS_BAD_ARG2) << k.what;
            // Reads the public value back after each refusal; it must still be that of the first
            // key.
            std::uint8_t still[32];
            ASSERT_EQ(curvePublicKey(c.rec(), still), STATUS_OK);
            EXPECT_EQ(std::memcmp(still, publicKey, 32), 0) << k.what;
        }
        PkcComponents publicOnly = keyRecord(nullptr, nullptr);
        EXPECT_EQ(cryptLoadContext(c.handle, &publicOnly, ARG_NONE), STATUS_BAD_ARG2);
        // A public value of another key beside the secret: the halves of two keys.
        std::uint8_t wrong[32];
        // A second context turns the other seed into a well-formed public value that does not
        // match this secret. The record's layout is therefore fine, and the expected status is
        // STATUS_BAD_DATA instead of STATUS_BAD_ARG2.
        Context d(algorithm);
        ASSERT_EQ(load(d, nullptr, other), STATUS_OK);
        ASSERT_EQ(curvePublicKey(d.rec(), wrong), STATUS_OK);
        EXPECT_EQ(load(c, wrong, seed), STATUS_BAD_DATA);
    }
}

// ---------------------------------------------------------------------------------------------
// Ed25519: the checks on signatures and keys, with cases built to pass every other check

constexpr std::uint8_t groupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Adds two 32-byte little-endian numbers byte by byte: 0xed + 0x20 = 0x10d stores 0x0d and carries
// 1. A carry out of the last byte is dropped. None arises here, because S and L are both below
// 2^253 and their sum stays below 2^254.
Bytes add256(const Bytes& a, const std::uint8_t* b) {
    Bytes r(32);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned t = a[i] + b[i] + carry;
        r[i] = static_cast<std::uint8_t>(t);
        carry = t >> 8;
    }
    return r;
}

// k = SHA-512(R || A || M) mod L, as the verifier computes it.
Bytes challenge(const Bytes& r, const Bytes& a, const Bytes& m) {
    Bytes all = r;
    all.insert(all.end(), a.begin(), a.end());
    all.insert(all.end(), m.begin(), m.end());
    std::uint8_t h[64];
    SHA512(all.data(), all.size(), h);
    Bytes k(32);
    // Reads the 64-byte digest as a little-endian number. The reduction is libsodium's, so k does
    // not rely on the code under test.
    crypto_core_ed25519_scalar_reduce(k.data(), h);
    return k;
}

// Calls the verifier on raw bytes, without a context. That lets the tests pass public keys which
// cryptLoadContext refuses to load. The signature must have 64 bytes and the key 32.
bool verifies(const Bytes& signature, const Bytes& publicKey, const Bytes& message) {
    return ed25519VerifyBytes(signature.data(), publicKey.data(), message.data(), message.size());
}

// Since [L]B is the neutral point, S + L satisfies the same equation as S. Without a range check
// on S, anyone could turn one valid signature into a second one for the same message.
TEST(Ed25519, SAtOrAboveTheOrderIsRefused) {
    std::uint8_t seed[32] = {7};
    Ed25519Key key;
    ed25519Expand(&key, seed);
    const Bytes message = {'m'}, publicKey(key.publicKey, key.publicKey + 32);
    Bytes signature(64);
    ed25519SignBytes(signature.data(), &key, message.data(), message.size());
    // The control: the signature is good before S is replaced, so the refusals below come from the
    // new S.
    ASSERT_TRUE(verifies(signature, publicKey, message));
    const Bytes s(signature.begin() + 32, signature.end());
    const Bytes sPlusL = add256(s, groupOrder); // the same scalar mod L
    std::copy(sPlusL.begin(), sPlusL.end(), signature.begin() + 32);
    EXPECT_FALSE(verifies(signature, publicKey, message));
    // S equal to L is the smallest value outside the allowed range 0 to L - 1.
    std::copy(groupOrder, groupOrder + 32, signature.begin() + 32);
    EXPECT_FALSE(verifies(signature, publicKey, message));
}

// With A the neutral point, [S]B = R + [k]A holds for R = [r]B and S = r, whatever the message:
// only the encoding of A decides.
TEST(Ed25519, NonCanonicalPublicKeysAreRefused) {
    Bytes r(32, 0);
    r[0] = 42;
    std::uint8_t rb[32];
    // The variant without clamping multiplies by exactly 42. Clamping would change the scalar, and
    // S = 42 would then no longer match R.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(rb, r.data()), 0);
    Bytes signature(rb, rb + 32);
    signature.insert(signature.end(), r.begin(), r.end());
    const Bytes message = {'x'};
    Bytes neutral(32, 0);
    neutral[0] = 1;
    ASSERT_TRUE(verifies(signature, neutral, message)); // the control: canonical, accepted
    Bytes aboveP(fieldPrime, fieldPrime + 32);
    // 0xed + 1 = 0xee needs no carry, and p + 1 is 1 modulo p, so a decoder that merely reduced y
    // would read the neutral point here.
    aboveP[0] = static_cast<std::uint8_t>(aboveP[0] + 1); // y = p + 1
    Bytes minusZero = neutral;
    minusZero[31] |= 0x80; // x = 0 with the sign bit set
    EXPECT_FALSE(verifies(signature, aboveP, message));
    EXPECT_FALSE(verifies(signature, minusZero, message));
    // The same two encodings are refused when loaded as a key. The canonical one then loads into
    // the same context, which ties the refusals to the encoding and not to the point.
    Context c(ALGO_ED25519);
    EXPECT_EQ(load(c, aboveP.data(), nullptr), STATUS_BAD_DATA);
    EXPECT_EQ(load(c, minusZero.data(), nullptr), STATUS_BAD_DATA);
    EXPECT_EQ(load(c, neutral.data(), nullptr), STATUS_OK);
}

// A = [a]B + T with T of order 4 (x = sqrt(-1), y = 0, encoded as 32 zero bytes). For a message
// whose k is 3 mod 4 and S = k a, [S]B - [k]A = -[k]T = T: R names T and the equation holds.
// T's y = 0 also has the encoding p (non-canonical), which must be refused.
TEST(Ed25519, NonCanonicalREncodingsAreRefused) {
    Bytes a(32, 0), aB(32), A(32);
    a[0] = 5;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(aB.data(), a.data()), 0);
    const Bytes torsion(32, 0);
    ASSERT_EQ(crypto_core_ed25519_add(A.data(), aB.data(), torsion.data()), 0);
    const Bytes canonicalR = torsion, nonCanonicalR(fieldPrime, fieldPrime + 32);
    int checked = 0;
    // The challenge covers the bytes of R, so the two encodings give different k for the same
    // message, and each k is tested separately. The one-byte message n is varied until suitable
    // values turn up.
    for (int n = 0; n < 200 && checked < 2; ++n) {
        const Bytes message = {static_cast<std::uint8_t>(n)};
        for (const Bytes* r : {&canonicalR, &nonCanonicalR}) {
            const Bytes k = challenge(*r, A, message);
            // k is little-endian, so the low two bits of its first byte are k mod 4. For k = 7,
            // [7]T = [3]T = -T, and -[k]T is T as needed. For k = 4, [4]T is the neutral point and
            // the equation would fail for R = T.
            if ((k[0] & 3) != 3) continue;
            Bytes s(32);
            // The product is reduced modulo L, so S passes the range check and cannot be the cause
            // of a refusal.
            crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
            Bytes signature = *r;
            signature.insert(signature.end(), s.begin(), s.end());
            const bool canonical = r == &canonicalR;
            EXPECT_EQ(verifies(signature, A, message), canonical) << "message " << n;
            ++checked;
        }
    }
    // Fails the test if the search found too few suitable messages, when the loop would otherwise
    // end without having checked anything.
    EXPECT_EQ(checked, 2);
}

// ---------------------------------------------------------------------------------------------
// Ed25519 contexts and signature objects

struct Hash {
    int handle = 0;
    // Hashes the text and then calls cryptEncrypt with length 0 to finish the hash, which has to
    // happen before the handle is signed or checked. The cast is needed because the call takes a
    // non-const pointer.
    Hash(int algorithm, const char* text) {
        EXPECT_EQ(cryptCreateContextEx(&handle, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(
            cryptEncrypt(handle, const_cast<char*>(text), static_cast<int>(std::strlen(text))),
            STATUS_OK);
        EXPECT_EQ(cryptEncrypt(handle, const_cast<char*>(text), 0), STATUS_OK);
    }
    ~Hash() { EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK); }
};

// Makes one signature object and then changes one ingredient at a time: the text, the hash
// algorithm, the key, the length and the signature bytes.
TEST(Ed25519, SignatureObjectsNameTheHashAndTheKey) {
    Context signer(ALGO_ED25519), checker(ALGO_ED25519), stranger(ALGO_ED25519);
    ASSERT_EQ(cryptGenerateContextEx(signer.handle, ARG_DEFAULT), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(stranger.handle, ARG_DEFAULT), STATUS_OK);
    std::uint8_t publicKey[32];
    ASSERT_EQ(curvePublicKey(signer.rec(), publicKey), STATUS_OK);
    ASSERT_EQ(load(checker, publicKey, nullptr), STATUS_OK);
    // "massage" gives a different digest under the same algorithm, while sha1 hashes the right
    // text with another algorithm.
    Hash h(ALGO_SHA256, "message"), other(ALGO_SHA256, "massage"), sha1(ALGO_SHA, "message");
    int size = 0;
    // A null buffer asks only for the size. The second call writes the object and must report the
    // same length.
    ASSERT_EQ(cryptCreateSignature(nullptr, &size, signer.handle, h.handle), STATUS_OK);
    Bytes object(static_cast<std::size_t>(size));
    int length = 0;
    ASSERT_EQ(cryptCreateSignature(object.data(), &length, signer.handle, h.handle), STATUS_OK);
    EXPECT_EQ(length, size);
    EXPECT_EQ(cryptCheckSignature(object.data(), checker.handle, h.handle), STATUS_OK);
    EXPECT_EQ(cryptCheckSignatureBounded(object.data(), length, signer.handle, h.handle),
              STATUS_OK);
    EXPECT_EQ(cryptCheckSignature(object.data(), checker.handle, other.handle),
              STATUS_BAD_SIGNATURE);
    EXPECT_EQ(cryptCheckSignature(object.data(), checker.handle, sha1.handle),
              STATUS_BAD_SIGNATURE);
    EXPECT_EQ(cryptCheckSignature(object.data(), stranger.handle, h.handle), STATUS_BAD_SIGNATURE);
    // An object cut by one byte is a format error, not a failed signature, so the status differs
    // from the cases above.
    EXPECT_EQ(cryptCheckSignatureBounded(object.data(), length - 1, checker.handle, h.handle),
              STATUS_BAD_DATA);
    Bytes tampered = object;
    // A bit near the end is flipped so that the object still parses and the failure shows up as a
    // bad signature.
    tampered[tampered.size() - 5] ^= 0x10;
    EXPECT_EQ(cryptCheckSignature(tampered.data(), checker.handle, h.handle), STATUS_BAD_SIGNATURE);
    int unused = 0;
    // checker holds only the public key. The object call blames its third argument, the signing
    // context, while the raw call below reports STATUS_NO_KEY.
    EXPECT_EQ(cryptCreateSignature(object.data(), &unused, checker.handle, h.handle),
              STATUS_BAD_ARG3);
    std::uint8_t raw[64];
    EXPECT_EQ(ed25519Sign(checker.rec(), publicKey, 32, raw), STATUS_NO_KEY);
}

// ---------------------------------------------------------------------------------------------
// Agreement with libsodium and libcrypto

Bytes openSslPublic(int type, const Bytes& secret) {
    // The type selects X25519 or Ed25519; both take a raw 32-byte secret. n passes in the buffer
    // size and receives the length written.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), 32);
    Bytes out(32);
    std::size_t n = 32;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, out.data(), &n), 1);
    EVP_PKEY_free(k);
    return out;
}

// Ed25519 does its own hashing, so the digest argument stays null and the whole message goes
// through the one-shot EVP_DigestSign.
Bytes openSslSign(const Bytes& seed, const Bytes& message) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Bytes sig(64);
    std::size_t n = 64;
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k), 1);
    EXPECT_EQ(EVP_DigestSign(md, sig.data(), &n, message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return sig;
}

// A key that libcrypto will not take and a signature that does not verify both give false, so the
// caller can compare plain verdicts.
bool openSslVerify(const Bytes& publicKey, const Bytes& sig, const Bytes& message) {
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32);
    if (k == nullptr) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool good = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, k) == 1 &&
                      EVP_DigestVerify(md, sig.data(), 64, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    return good;
}

// libcrypto's derive fails on an all-zero shared value, so a small-order peer would trip the last
// check here. Random peers practically never hit one.
Bytes openSslDerive(const Bytes& secret, const Bytes& peer) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
    EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
    Bytes out(32);
    std::size_t n = 32;
    EXPECT_EQ(EVP_PKEY_derive_init(c), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(c, p), 1);
    EXPECT_EQ(EVP_PKEY_derive(c, out.data(), &n), 1);
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(p);
    EVP_PKEY_free(k);
    return out;
}

// Returns void because the ASSERT macros leave the function with a plain return. The first
// mismatch therefore ends the run, and the printed i identifies the input.
void differential(long count) {
    // sodium_init returns 1 when the library is already initialised, so any value from 0 up is a
    // success.
    ASSERT_GE(sodium_init(), 0);
    // The fixed seed gives the same inputs on every run, so a reported i can be reproduced. The
    // long test therefore begins with the 300 inputs of the short one.
    std::mt19937_64 rng(20270104);
    auto random = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    for (long i = 0; i < count; ++i) {
        // Messages are 0 to 199 bytes long, so the empty message is among the possible inputs.
        const Bytes seed = random(32), peer = random(32), message = random(rng() % 200);
        // X25519: ours, libsodium's and libcrypto's, on a random (often non-canonical) peer value.
        Bytes ours(32), sodium(32), base(32), sodiumBase(32);
        x25519(ours.data(), seed.data(), peer.data());
        ASSERT_EQ(crypto_scalarmult(sodium.data(), seed.data(), peer.data()), 0);
        ASSERT_EQ(ours, sodium) << i;
        ASSERT_EQ(ours, openSslDerive(seed, peer)) << i;
        x25519Base(base.data(), seed.data());
        ASSERT_EQ(crypto_scalarmult_base(sodiumBase.data(), seed.data()), 0);
        ASSERT_EQ(base, sodiumBase) << i;
        ASSERT_EQ(base, openSslPublic(EVP_PKEY_X25519, seed)) << i;
        // Ed25519: keys and signatures equal, each verifies the others' signatures.
        Ed25519Key key;
        ed25519Expand(&key, seed.data());
        const Bytes publicKey(key.publicKey, key.publicKey + 32);
        Bytes sig(64), sodiumSig(64), pk(32), sk(64);
        // libsodium's secret key is 64 bytes, the seed followed by the public key, so it needs a
        // buffer of its own beside Ed25519Key.
        ASSERT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
        ASSERT_EQ(publicKey, pk) << i;
        ed25519SignBytes(sig.data(), &key, message.data(), message.size());
        ASSERT_EQ(crypto_sign_detached(sodiumSig.data(), nullptr, message.data(), message.size(),
                                       sk.data()),
                  0);
        // Ed25519 signatures are deterministic, so the bytes themselves must match, not just the
        // verdicts.
        ASSERT_EQ(sig, sodiumSig) << i;
        ASSERT_EQ(sig, openSslSign(seed, message)) << i;
        ASSERT_TRUE(verifies(sig, publicKey, message)) << i;
        ASSERT_TRUE(openSslVerify(publicKey, sig, message)) << i;
        // A corrupted signature, key or message: the three verdicts agree.
        Bytes badSig = sig, badKey = publicKey, badMessage = message;
        // Flips exactly one bit: 1u << 0 to 1u << 7 in a random byte.
        badSig[rng() % 64] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        badKey[rng() % 32] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        badMessage.push_back(static_cast<std::uint8_t>(rng()));
        const std::pair<const Bytes*, const Bytes*> trials[] = {{&badSig, &publicKey},
                                                                {&sig, &badKey}};
        // The trials demand agreement and not a particular verdict. A damaged key may fail to
        // decode or may decode to another point, and the implementations must reach the same
        // answer in either case.
        for (const auto& [s, k] : trials) {
            const bool mine = verifies(*s, *k, message);
            ASSERT_EQ(mine, crypto_sign_verify_detached(s->data(), message.data(), message.size(),
                                                        k->data()) == 0)
                << i;
            ASSERT_EQ(mine, openSslVerify(*k, *s, message)) << i;
        }
        ASSERT_FALSE(verifies(sig, publicKey, badMessage)) << i;
    }
}

TEST(CurveDifferential, AgreesWithLibsodiumAndLibcrypto) {
    differential(300);
}

TEST(CurveDifferential, LongAgreesWithLibsodiumAndLibcrypto) {
    // A skip shows up in the test report, so a run without the long set can be told from one that
    // passed it.
    if (!longTests()) GTEST_SKIP() << "long set";
    differential(100000);
}

} // namespace
