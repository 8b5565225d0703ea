// tests/openpgp_sig_test.cpp: OpenPGP signatures through the stream handle: every kind made and
// verified with RSA and Ed25519 keys, canonical text, the lookup of the signer's key, and a
// table of hostile signatures and messages, each refused for its own reason.
#include "envelope/openpgp_sig.h"
#include "pkc_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using pgp::Bytes;

// A version-4 fingerprint covers the key's creation time, so the exported key, the fingerprint
// taken from the context and the signing parameters must all be given this one value. Signature
// times are set relative to it: five seconds earlier makes a signature older than its key, which
// must be refused.
constexpr long long KEY_TIME = 1600000000;

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A private key and its OpenPGP public key (key packet, user ID, self-signature).
struct Signer {
    // The handle is owned here and destroyed by the destructor. A copy of a Signer would destroy
    // the same handle twice, so pass it by reference.
    int context = 0;
    Bytes publicKey;
    std::uint8_t fingerprint[20] = {};
    int algorithm = 0;
    // The flags go into the key's self-signature, which is how a test gets a key that may certify
    // but not sign. The checks are EXPECT ones because googletest's ASSERT macros return from the
    // function, which works only where it returns void; sign() and verify() use EXPECT for the
    // same reason.
    explicit Signer(int a, int flags = PGP_KEY_CERTIFY | PGP_KEY_SIGN) : algorithm(a) {
        context = pkctest::createPkc(a);
        EXPECT_EQ(cryptGenerateContextEx(context, a == ALGO_RSA ? 2048 : ARG_DEFAULT), STATUS_OK);
        EXPECT_EQ(
            pgp::certifiedPublicKey(context, KEY_TIME,
                                    a == ALGO_RSA ? "Rsa <rsa@example.org>" : "Ed <ed@example.org>",
                                    &publicKey, flags),
            STATUS_OK);
        EXPECT_EQ(cryptPgpFingerprint(context, KEY_TIME, fingerprint), STATUS_OK);
    }
    ~Signer() { (void)cryptDestroyContext(context); }
};

// The key is generated at the first call and then shared by the tests that ask for it, which saves
// repeated key generation. It is const, so a test that needs a damaged key copies publicKey and
// alters the copy.
const Signer& ed() {
    static const Signer s(ALGO_ED25519);
    return s;
}
const Signer& rsa() {
    static const Signer s(ALGO_RSA);
    return s;
}

// Everything pulled from a handle.
void pullAll(int h, Bytes* out) {
    // The loop starts with copied at 1 to force a first pull and ends at the first pull that gives
    // nothing, so output larger than the 4096-byte buffer is collected over several rounds. A
    // failed ASSERT leaves only this function, not its caller, and what was pulled so far stays in
    // out.
    std::uint8_t buf[4096];
    for (int copied = 1; copied > 0;) {
        ASSERT_EQ(cryptPgpSigPull(h, buf, sizeof buf, &copied), STATUS_OK);
        out->insert(out->end(), buf, buf + copied);
    }
}

// data pushed in pieces of `piece` bytes.
Bytes sign(const Signer& s, int flags, const Bytes& data, int hash = ALGO_SHA256,
           std::size_t piece = 7) {
    int h = 0;
    EXPECT_EQ(cryptPgpSigCreate(&h, PGP_SIG_SIGN | flags), STATUS_OK);
    // The signature is dated 100 seconds after the key, a value the round-trip test reads back
    // from the result.
    const PgpSignParams p = {hash, KEY_TIME + 100, s.fingerprint, "data.txt", KEY_TIME};
    EXPECT_EQ(cryptPgpSigSetSigner(h, s.context, &p), STATUS_OK);
    Bytes out;
    // std::min keeps the last piece inside the data: the 60 bytes of DATA go in as eight pieces of
    // 7 and one of 4. Empty data makes no push at all, only the finish.
    for (std::size_t at = 0; at < data.size(); at += piece) {
        EXPECT_EQ(cryptPgpSigPush(h, data.data() + at,
                                  static_cast<int>(std::min(piece, data.size() - at))),
                  STATUS_OK);
        pullAll(h, &out);
    }
    // Finishing can produce more output, so a second drain must follow it and come before the
    // destroy; without it the end of the message would be lost.
    EXPECT_EQ(cryptPgpSigFinish(h), STATUS_OK);
    pullAll(h, &out);
    EXPECT_EQ(cryptPgpSigDestroy(h), STATUS_OK);
    return out;
}

// status is the first failure among setting the signature, the pushes and the finish, or
// STATUS_OK. results holds one entry per signature the handle reports, and content whatever was
// pulled, even when the outcome is a failure.
struct Verdict {
    int status = 0;
    std::vector<PgpSigResult> results;
    Bytes content;
};

// A detached signature (when given) over data, or a message alone; keys from keyrings.
Verdict verify(const std::vector<Bytes>& keyrings, const Bytes& input,
               const Bytes* detached = nullptr, std::size_t piece = 5) {
    Verdict v;
    int h = 0;
    EXPECT_EQ(cryptPgpSigCreate(&h, PGP_SIG_VERIFY), STATUS_OK);
    // The keyset handles are remembered because this function closes them itself, and does so only
    // after the signature handle is destroyed, so that they stay open for as long as that handle
    // may look up a key.
    std::vector<int> keysets;
    for (const Bytes& k : keyrings) {
        int ks = 0;
        EXPECT_EQ(cryptKeysetOpenMemory(&ks, k.data(), static_cast<int>(k.size()), KEYSET_KEYRING),
                  STATUS_OK);
        EXPECT_EQ(cryptPgpSigAddKeyset(h, ks), STATUS_OK);
        keysets.push_back(ks);
    }
    // The first failure ends the pushes and skips the finish, so a later call cannot replace the
    // reason a test expects. pullAll still runs after a failed push and asserts STATUS_OK, so a
    // pull has to succeed on a handle that has already refused its input.
    int status = STATUS_OK;
    if (detached != nullptr)
        status = cryptPgpSigSetSignature(h, detached->data(), static_cast<int>(detached->size()));
    for (std::size_t at = 0; status == STATUS_OK && at < input.size(); at += piece) {
        status = cryptPgpSigPush(h, input.data() + at,
                                 static_cast<int>(std::min(piece, input.size() - at)));
        pullAll(h, &v.content);
    }
    if (status == STATUS_OK) status = cryptPgpSigFinish(h);
    pullAll(h, &v.content);
    PgpSigResult r;
    // Queries run from index 0 until one is refused, so no count is needed. A handle that failed
    // before it had results leaves the vector empty, and tests must check its size or know the
    // outcome before indexing it.
    for (int i = 0; cryptPgpSigQuery(h, i, &r) == STATUS_OK; ++i) v.results.push_back(r);
    v.status = status;
    EXPECT_EQ(cryptPgpSigDestroy(h), STATUS_OK);
    for (int ks : keysets) (void)cryptKeysetClose(ks);
    return v;
}

// The digest a hand-made signature covers and the signature packet: for the hostile rows.
Bytes handSigned(const Signer& s, int type, int hash, long long created, const Bytes& more,
                 const Bytes& data) {
    // A version-4 signature hashes the data, then the hashed part, then a trailer of 04 FF and the
    // hashed part's length in four bytes. Only the lowest length byte is filled in here, so the
    // hashed part must stay under 256 bytes: it has 35 with nothing in more, and 41 with a
    // six-byte subpacket added.
    const Bytes hashed = pgp::hashedPart(type, s.algorithm, hash, s.fingerprint, created, more);
    Bytes input = data;
    input.insert(input.end(), hashed.begin(), hashed.end());
    input.insert(input.end(), {4, 0xFF, 0, 0, 0, static_cast<std::uint8_t>(hashed.size())});
    // 64 bytes hold the longest digest in use here, SHA-512's; length receives the real size,
    // which signatureBody needs.
    std::uint8_t digest[64];
    int length = 0;
    EXPECT_EQ(cryptHashBuffer(hash, input.data(), static_cast<int>(input.size()), digest, &length),
              STATUS_OK);
    Bytes body, packet;
    EXPECT_EQ(pgp::signatureBody(s.context, s.algorithm, hash, hashed, digest, length, &body),
              STATUS_OK);
    pgp::writePacketHeader(&packet, pgp::TAG_SIGNATURE, body.size());
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// A detached signature by s over data with `unhashed` as its unhashed area, its numbers written
// by `numbers` from the raw signature, and `after` behind them.
Bytes built(const Signer& s, const Bytes& data, const Bytes& unhashed,
            Bytes (*numbers)(const std::uint8_t* value, int length), const Bytes& after = {}) {
    // Unlike handSigned, this writes the body itself instead of calling signatureBody, so that a
    // test can choose the unhashed area, the encoding of the numbers and any bytes behind them.
    // None of those three is covered by the digest, so the signature stays mathematically right
    // whatever they hold.
    const Bytes hashed =
        pgp::hashedPart(0, s.algorithm, ALGO_SHA256, s.fingerprint, KEY_TIME + 5, {});
    Bytes input = data;
    input.insert(input.end(), hashed.begin(), hashed.end());
    input.insert(input.end(), {4, 0xFF, 0, 0, 0, static_cast<std::uint8_t>(hashed.size())});
    std::uint8_t digest[32];
    EXPECT_EQ(
        cryptHashBuffer(ALGO_SHA256, input.data(), static_cast<int>(input.size()), digest, nullptr),
        STATUS_OK);
    std::uint8_t value[512];
    int length = sizeof value;
    // Both algorithms sign the 32-byte digest and not the data itself: RSA pads it as a SHA-256
    // digest, while Ed25519 takes it as its whole message.
    SignatureParams p = {ALGO_SHA256, SIGNATURE_PKCS1, ARG_DEFAULT, 1};
    if (s.algorithm == ALGO_ED25519) p = {ARG_DEFAULT, SIGNATURE_ED25519, ARG_DEFAULT, 0};
    EXPECT_EQ(cryptCreateSignatureRaw(value, &length, s.context, &p, digest, 32), STATUS_OK);
    // The order is fixed by the packet format: hashed part, two-byte length of the unhashed area,
    // the area, the digest's first two bytes, then the numbers. The two-byte length limits the
    // unhashed area to 65,535 bytes.
    Bytes body = hashed;
    body.push_back(static_cast<std::uint8_t>(unhashed.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(unhashed.size()));
    body.insert(body.end(), unhashed.begin(), unhashed.end());
    body.insert(body.end(), digest, digest + 2);
    const Bytes n = numbers(value, length);
    body.insert(body.end(), n.begin(), n.end());
    body.insert(body.end(), after.begin(), after.end());
    Bytes packet;
    pgp::writePacketHeader(&packet, pgp::TAG_SIGNATURE, body.size());
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Bytes issuerArea(const Signer& s) {
    // A subpacket's length counts its type byte, so 9 stands for type 16 (issuer key ID) and eight
    // bytes of ID. A version-4 key ID is the last eight of the fingerprint's 20 bytes, hence the
    // offset of 12.
    Bytes a = {9, 16};
    a.insert(a.end(), s.fingerprint + 12, s.fingerprint + 20);
    return a;
}

// Numbers as the writer puts them: RSA's one, EdDSA's r and s of 32 bytes (no leading zeros).
Bytes plainNumbers(const std::uint8_t* v, int length) {
    Bytes out;
    auto mpi = [&](const std::uint8_t* p, int n) {
        // An OpenPGP number is a two-byte bit count followed by its bytes without leading zeros.
        // For 01 02 the count starts at 16 and drops by seven for the clear bits above the top
        // one, giving 00 09 01 02. A value of only zeros becomes a count of 0 and no bytes, and
        // the n > 0 test keeps the loop from reading past it.
        while (n > 0 && *p == 0) {
            ++p;
            --n;
        }
        int bits = n * 8;
        for (unsigned top = 0x80; n > 0 && (p[0] & top) == 0; top >>= 1) --bits;
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
        out.push_back(static_cast<std::uint8_t>(bits));
        out.insert(out.end(), p, p + n);
    };
    // The length tells the algorithms apart: an Ed25519 signature is 64 bytes, while one from the
    // 2048-bit RSA key used here is 256.
    if (length == 64) {
        mpi(v, 32);
        mpi(v + 32, 32);
    } else {
        mpi(v, length);
    }
    return out;
}

// Each oddity exercises a text rule: a line starting with a dash, trailing blanks and a tab, a
// line starting with From, an empty line, and no line end after the last word. Several tests
// search a message for "last", so that word must occur once only.
const Bytes DATA = bytes("First line\n-dashed line\nblanks after  \t\nFrom the start\n\nlast");

TEST(OpenPgpSig, EveryKindRoundTripsAndAChangedByteIsRefused) {
    struct Kind {
        const char* what;
        int flags;
        bool detached;
    } kinds[] = {
        {"detached", PGP_SIG_DETACHED, true},
        {"detached armored", PGP_SIG_DETACHED | PGP_SIG_ARMOR, true},
        {"detached text", PGP_SIG_DETACHED | PGP_SIG_TEXT, true},
        {"inline", PGP_SIG_INLINE, false},
        {"inline armored", PGP_SIG_INLINE | PGP_SIG_ARMOR, false},
        {"inline text", PGP_SIG_INLINE | PGP_SIG_TEXT, false},
        {"cleartext", PGP_SIG_CLEARTEXT, false},
    };
    // Two keys, four hashes and seven kinds make 56 round trips, each followed by a check that
    // altered input is refused where the data can be found in the output.
    for (const Signer* s : {&ed(), &rsa()}) {
        for (int hash : {ALGO_SHA256, ALGO_SHA512, ALGO_SHA384, ALGO_SHA224}) {
            for (const Kind& k : kinds) {
                const std::string what = std::string(k.what) +
                                         (s == &ed() ? " ed25519 " : " rsa ") +
                                         std::to_string(hash);
                const Bytes out = sign(*s, k.flags, DATA, hash);
                const Verdict v =
                    k.detached ? verify({s->publicKey}, DATA, &out) : verify({s->publicKey}, out);
                ASSERT_EQ(v.status, STATUS_OK) << what;
                ASSERT_EQ(v.results.size(), 1u) << what;
                EXPECT_EQ(std::memcmp(v.results[0].signerFingerprint, s->fingerprint, 20), 0);
                EXPECT_EQ(v.results[0].created, KEY_TIME + 100) << what;
                EXPECT_EQ(v.results[0].hashAlgorithm, hash) << what;
                EXPECT_STREQ(v.results[0].userId,
                             s == &ed() ? "Ed <ed@example.org>" : "Rsa <rsa@example.org>");
                if ((k.flags & PGP_SIG_INLINE) != 0 && (k.flags & PGP_SIG_TEXT) == 0) {
                    EXPECT_EQ(v.content, DATA) << what;
                }
                // The content gains the line end that the cleartext form puts before its
                // signature. The dash escape is gone again and the trailing blanks of the third
                // line are still there, although the signature does not cover them.
                if ((k.flags & PGP_SIG_CLEARTEXT) != 0) {
                    EXPECT_EQ(text(v.content), text(DATA) + "\n") << what;
                }
                // The same with the data's last byte changed.
                Bytes changed = k.detached ? DATA : out;
                // A detached signature is tested against data whose final t has become u.
                // Otherwise the message itself is changed, at the l of "last", which stands
                // readable in inline and cleartext output but not in base64.
                const std::size_t at = k.detached ? changed.size() - 1 : text(out).find("last");
                if (at == std::string::npos) continue; // armored: its checksum's rows
                changed[at] ^= 1;
                const Verdict bad = k.detached ? verify({s->publicKey}, changed, &out)
                                               : verify({s->publicKey}, changed);
                EXPECT_EQ(bad.status, STATUS_BAD_SIGNATURE) << what;
            }
        }
    }
}

TEST(OpenPgpSig, TextIsCanonicalAndCleartextBlanksAreNotSigned) {
    // A text signature covers line ends as CR LF, whichever the file has.
    const Bytes unix = bytes("one\ntwo\n"), dos = bytes("one\r\ntwo\r\n");
    const Bytes textSig = sign(ed(), PGP_SIG_DETACHED | PGP_SIG_TEXT, unix);
    EXPECT_EQ(verify({ed().publicKey}, dos, &textSig).status, STATUS_OK);
    // Without the text flag the bytes are signed as they are, so the same change of line ends that
    // the text signature tolerates breaks this one.
    const Bytes binarySig = sign(ed(), PGP_SIG_DETACHED, unix);
    EXPECT_EQ(verify({ed().publicKey}, dos, &binarySig).status, STATUS_BAD_SIGNATURE);
    // Text signatures keep trailing blanks: they are signed.
    EXPECT_EQ(verify({ed().publicKey}, bytes("one \ntwo\n"), &textSig).status,
              STATUS_BAD_SIGNATURE);
    // A cleartext signature does not cover trailing blanks nor the line end before its armor.
    const std::string clear = text(sign(ed(), PGP_SIG_CLEARTEXT, bytes("a-b\n-c\n\n")));
    EXPECT_NE(clear.find("\n- -c\n"), std::string::npos) << clear; // dash-escaped
    std::string blanks = clear;
    // The blanks go at the end of the first line, where the cleartext rules leave them out of the
    // digest.
    blanks.insert(blanks.find("a-b") + 3, " \t ");
    EXPECT_EQ(verify({ed().publicKey}, bytes(blanks)).status, STATUS_OK);
    std::string crlf;
    // Every line end is converted, those of the armor lines included, as happens when a message
    // passes through a system that uses CR LF.
    for (char c : clear) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(verify({ed().publicKey}, bytes(crlf)).status, STATUS_OK);
    std::string moreText = clear;
    // An added line in the same place does count: the line end that used to stand just before the
    // armor, and so was unsigned, now lies inside the text.
    moreText.insert(moreText.find("-----BEGIN PGP SIGNATURE"), "x\n");
    EXPECT_EQ(verify({ed().publicKey}, bytes(moreText)).status, STATUS_BAD_SIGNATURE);
}

TEST(OpenPgpSig, LargeInlineMessagesStreamInPartialChunks) {
    // The signer is not told the total size, so it has to write the literal data as it arrives.
    // The 200,000 bytes go in as three pieces of 65,000 and one of 5,000, and are verified in
    // pieces of 30,000 so that the boundaries on the two sides differ.
    Bytes data(200000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes out = sign(rsa(), PGP_SIG_INLINE, data, ALGO_SHA256, 65000);
    const Verdict v = verify({rsa().publicKey}, out, nullptr, 30000);
    EXPECT_EQ(v.status, STATUS_OK);
    EXPECT_EQ(v.content, data);
}

TEST(OpenPgpSig, SignersAreFoundByFingerprintOrKeyIdAmongTheKeys) {
    // A keyring is just its packets one after another, so joining two exported keys gives a valid
    // ring with both.
    const Bytes both = [] {
        Bytes b = ed().publicKey;
        b.insert(b.end(), rsa().publicKey.begin(), rsa().publicKey.end());
        return b;
    }();
    const Bytes sig = sign(rsa(), PGP_SIG_DETACHED, DATA);
    EXPECT_EQ(verify({both}, DATA, &sig).status, STATUS_OK);
    EXPECT_EQ(verify({ed().publicKey, rsa().publicKey}, DATA, &sig).status, STATUS_OK);
    EXPECT_EQ(verify({ed().publicKey}, DATA, &sig).status, STATUS_NOT_FOUND);
    // Two signers in one file: each verified; one without its key is not found.
    Bytes two = sig;
    // The second signature uses SHA-512 and the first SHA-256, so the verifier has to compute two
    // digests over data it is given only once.
    const Bytes edSig = sign(ed(), PGP_SIG_DETACHED, DATA, ALGO_SHA512);
    two.insert(two.end(), edSig.begin(), edSig.end());
    const Verdict v = verify({both}, DATA, &two);
    EXPECT_EQ(v.status, STATUS_OK);
    ASSERT_EQ(v.results.size(), 2u);
    // Results keep the order of the packets, so index 1 is the Ed25519 signature, whose key is
    // absent from this ring. It is reported as a result of its own and does not vanish from the
    // list.
    EXPECT_EQ(verify({rsa().publicKey}, DATA, &two).results[1].status, STATUS_NOT_FOUND);
    // A signature naming the key ID alone (as gpg 1.4 writes them).
    const Bytes hashed =
        pgp::hashedPart(0, ALGO_ED25519, ALGO_SHA256, ed().fingerprint, KEY_TIME, {});
    // A hashed part of 12 bytes: version 4, type 0, EdDSA, SHA-256, an area of 6 bytes, and a
    // creation time subpacket with its length 5 and type 2. The four time bytes are copied from
    // the end of the library's own hashed part, which works only while the creation time is the
    // last subpacket there.
    Bytes noFingerprint = {4, 0, 22, 8, 0, 6, 5, 2};
    noFingerprint.insert(noFingerprint.end(), hashed.end() - 4, hashed.end());
    Bytes input = DATA;
    input.insert(input.end(), noFingerprint.begin(), noFingerprint.end());
    input.insert(input.end(), {4, 0xFF, 0, 0, 0, static_cast<std::uint8_t>(noFingerprint.size())});
    std::uint8_t digest[32];
    ASSERT_EQ(
        cryptHashBuffer(ALGO_SHA256, input.data(), static_cast<int>(input.size()), digest, nullptr),
        STATUS_OK);
    std::uint8_t rs[64];
    int rsLength = 64;
    const SignatureParams p = {ARG_DEFAULT, SIGNATURE_ED25519, ARG_DEFAULT, 0};
    ASSERT_EQ(cryptCreateSignatureRaw(rs, &rsLength, ed().context, &p, digest, 32), STATUS_OK);
    Bytes body = noFingerprint;
    // The unhashed area is 10 bytes long and holds only the issuer key ID, so the verifier has
    // nothing else to find the key by.
    body.insert(body.end(), {0, 10, 9, 16});
    body.insert(body.end(), ed().fingerprint + 12, ed().fingerprint + 20);
    // After the digest's first two bytes comes r under a bit count of 0x0100, or 256, and s
    // follows in the same way. Leading zeros are not stripped as plainNumbers does, so the reader
    // has to accept a count larger than the number's real size.
    body.insert(body.end(), {digest[0], digest[1], 1, 0});
    body.insert(body.end(), rs, rs + 32);
    body.insert(body.end(), {1, 0});
    body.insert(body.end(), rs + 32, rs + 64);
    Bytes packet;
    pgp::writePacketHeader(&packet, 2, body.size());
    packet.insert(packet.end(), body.begin(), body.end());
    EXPECT_EQ(verify({both}, DATA, &packet).status, STATUS_OK);
}

TEST(OpenPgpSig, SignaturesTheKeyOrItsFactsDoNotAllowAreRefused) {
    // The signature is sound and its key is present, so the refusal can only come from the key
    // flags in the self-signature.
    const Signer certifyOnly(ALGO_ED25519, PGP_KEY_CERTIFY);
    const Bytes sig = sign(certifyOnly, PGP_SIG_DETACHED, DATA);
    EXPECT_EQ(verify({certifyOnly.publicKey}, DATA, &sig).status, STATUS_NOT_SIGNING_KEY);
    // A key whose self-signature does not verify is not used: the reader's verdict is the answer.
    Bytes unbound = ed().publicKey;
    // The exported key ends with its self-signature, so the last byte belongs to that signature's
    // final number. The key packet is unchanged and the fingerprint still matches.
    unbound.back() ^= 1;
    const Bytes edSig = sign(ed(), PGP_SIG_DETACHED, DATA);
    EXPECT_EQ(verify({unbound}, DATA, &edSig).status, STATUS_KEY_UNBOUND);
    const Signer& s = ed();
    // The added subpackets are a length, a type and a value: {5, 3, 0, 0, 0, 10} is a lifetime of
    // ten seconds, long over by now. The top bit of the type marks a subpacket as critical, so
    // type 99 must be refused with that bit set and ignored without it.
    struct Case {
        const char* what;
        Bytes packet;
        int status;
    } cases[] = {
        {"a good one made by hand", handSigned(s, 0, ALGO_SHA256, KEY_TIME + 5, {}, DATA),
         STATUS_OK},
        {"made before its key", handSigned(s, 0, ALGO_SHA256, KEY_TIME - 5, {}, DATA),
         STATUS_BAD_SIGNATURE},
        {"expired", handSigned(s, 0, ALGO_SHA256, KEY_TIME, {5, 3, 0, 0, 0, 10}, DATA),
         STATUS_SIGNATURE_EXPIRED},
        {"an unknown critical subpacket",
         handSigned(s, 0, ALGO_SHA256, KEY_TIME + 5, {2, 0x80 | 99, 0}, DATA), STATUS_BAD_DATA},
        {"an unknown subpacket, not critical",
         handSigned(s, 0, ALGO_SHA256, KEY_TIME + 5, {2, 99, 0}, DATA), STATUS_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify({s.publicKey}, DATA, &c.packet).status, c.status) << c.what;
    // An RSA signature number longer than the modulus (257 bytes, a leading 1) is no signature.
    Bytes rsaSig = sign(rsa(), PGP_SIG_DETACHED, DATA);
    // 0xC2 is the new-format header of a signature packet. The header is 2 bytes if the first
    // length byte is below 192 and 3 otherwise; an RSA body of about 307 bytes takes the longer
    // form.
    ASSERT_EQ(rsaSig[0], 0xC2);
    rsaSig.erase(rsaSig.begin(), rsaSig.begin() + (rsaSig[1] < 192 ? 2 : 3));
    // Hashed part (6 + 29), unhashed area (2 + 10), the digest's first two bytes, the number.
    const std::size_t mpiAt = 6 + 29 + 12 + 2;
    rsaSig.resize(mpiAt);
    // 0x0801 is 2049 bits, which round up to 257 bytes: the 1 written here and the 256 bytes of
    // 0xAA behind it. The packet is well formed, so the expected status is a bad signature and not
    // bad data.
    rsaSig.insert(rsaSig.end(), {0x08, 0x01, 0x01});
    rsaSig.insert(rsaSig.end(), 256, 0xAA);
    Bytes longer;
    pgp::writePacketHeader(&longer, pgp::TAG_SIGNATURE, rsaSig.size());
    longer.insert(longer.end(), rsaSig.begin(), rsaSig.end());
    EXPECT_EQ(verify({rsa().publicKey}, DATA, &longer).status, STATUS_BAD_SIGNATURE);
    // A certification is no document signature.
    const Bytes cert = handSigned(s, 0x13, ALGO_SHA256, KEY_TIME + 5, {}, DATA);
    // This goes to the handle directly because the refusal must come when the signature is set,
    // before any data; verify() would not show which step refused it.
    int h = 0;
    ASSERT_EQ(cryptPgpSigCreate(&h, PGP_SIG_VERIFY), STATUS_OK);
    EXPECT_EQ(cryptPgpSigSetSignature(h, cert.data(), static_cast<int>(cert.size())),
              STATUS_BAD_DATA);
    EXPECT_EQ(cryptPgpSigDestroy(h), STATUS_OK);
    // SHA-1: verified with the weak flag, never made.
    const Bytes sha1 = handSigned(s, 0, ALGO_SHA, KEY_TIME + 5, {}, DATA);
    const Verdict v = verify({s.publicKey}, DATA, &sha1);
    EXPECT_EQ(v.status, STATUS_OK);
    ASSERT_EQ(v.results.size(), 1u);
    EXPECT_EQ(v.results[0].weakHash, 1);
    ASSERT_EQ(cryptPgpSigCreate(&h, PGP_SIG_SIGN | PGP_SIG_DETACHED), STATUS_OK);
    // The refusal points at the third argument, the parameters, since the hash is named there and
    // the key itself is fine.
    const PgpSignParams p = {ALGO_SHA, 0, s.fingerprint, nullptr, 0};
    EXPECT_EQ(cryptPgpSigSetSigner(h, s.context, &p), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptPgpSigDestroy(h), STATUS_OK);
}

// Replaces the first `from` in b by `to`.
Bytes replaced(const Bytes& b, const std::string& from, const std::string& to) {
    // A missing text is reported and the bytes come back unchanged. Without the second check,
    // replace() at npos would throw and end the whole test instead of failing one row.
    std::string t = text(b);
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return bytes(t);
}

TEST(OpenPgpSig, HostileMessagesAreRefusedForTheirOwnReason) {
    const Signer& s = rsa();
    const Bytes inline_ = sign(s, PGP_SIG_INLINE, DATA);
    const Bytes clear = sign(s, PGP_SIG_CLEARTEXT, DATA);
    const Bytes armored = sign(s, PGP_SIG_INLINE | PGP_SIG_ARMOR, DATA);
    const Bytes sig = sign(s, PGP_SIG_DETACHED, DATA);
    // Inline layout: one-pass packet (2 + 13), literal packet, signature packet.
    const std::size_t literalAt = 15;
    Bytes opsHash = inline_;
    // The one-pass body is version, type, hash, algorithm, an eight-byte key ID and a flag. With
    // the two header bytes in front, the hash is at offset 4 and the flag at offset 14.
    opsHash[2 + 2] = 10; // SHA-512 announced, SHA-256 signed
    Bytes opsNested = inline_;
    opsNested[2 + 12] = 0; // another one-pass packet said to follow
    // The detached packet's size serves to find the signature at the end of the inline message.
    // That holds because RSA PKCS #1 signatures are deterministic: the same key, data, type, hash
    // and time give the same packet. An Ed25519 key with other parameters would need its own
    // measurement.
    Bytes sigFirst(inline_.begin() + static_cast<std::ptrdiff_t>(inline_.size() - sig.size()),
                   inline_.end());
    sigFirst.insert(sigFirst.end(), inline_.begin(),
                    inline_.end() - static_cast<std::ptrdiff_t>(sig.size()));
    Bytes twoLiterals = inline_;
    twoLiterals.insert(twoLiterals.begin() + literalAt,
                       inline_.begin() + static_cast<std::ptrdiff_t>(literalAt),
                       inline_.end() - static_cast<std::ptrdiff_t>(sig.size()));
    Bytes cut(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(literalAt + 10));
    Bytes unknownPacket = inline_;
    unknownPacket[0] = 0xC0 | 60;
    // 0xC8 is the new-format header of a compressed packet, with length 2 and algorithm 3. 0xA3
    // below is the old-format header of the same tag with an indeterminate length.
    Bytes compressed = {0xC8, 0x02, 0x03, 0x00}; // BZip2, not built
    Bytes oldCompressed = {0xA3, 0x03, 0x00};
    Bytes markerToTheEnd = inline_;
    markerToTheEnd.insert(markerToTheEnd.begin(), 0xAB); // a marker running to the end
    Bytes partialSignature = inline_;
    // The byte changed is the first of the signature's length. 0xE9 announces a partial chunk of 1
    // << 9, or 512 bytes, a form the format allows only for data packets.
    partialSignature[inline_.size() - sig.size() + 1] = 0xE9; // a partial length on a signature
    // A signature packet over 64 KiB (a large unhashed subpacket) that would verify.
    pgp::PacketHeader literal;
    bool bad = false;
    // The literal header is parsed to find where that packet ends, so that the signature behind it
    // can be swapped for the oversized one while the rest of the message stays valid.
    ASSERT_TRUE(pgp::readPacketHeader(inline_.data() + literalAt, inline_.size() - literalAt,
                                      &literal, &bad));
    Bytes huge(inline_.begin(),
               inline_.begin() +
                   static_cast<std::ptrdiff_t>(literalAt + literal.headerSize + literal.length));
    Bytes bigArea = issuerArea(s);
    // 0xFF starts a five-byte length, here 0xFFDC or 65,500, which counts the type byte 100 and
    // the 65,499 zeros that follow. With the ten issuer bytes the area is 65,515 bytes, just
    // within its two-byte length, and the other fields take the packet past 64 KiB.
    bigArea.insert(bigArea.end(), {0xFF, 0, 0, 0xFF, 0xDC, 100}); // 65,500 bytes of type 100
    bigArea.insert(bigArea.end(), 65499, 0);
    const Bytes bigSig = built(s, DATA, bigArea, plainNumbers);
    ASSERT_GT(bigSig.size(), 65536u + 6);
    huge.insert(huge.end(), bigSig.begin(), bigSig.end());
    // A cleartext line over 64 KiB, signed.
    Bytes longText = bytes("short\n" + std::string(70000, 'x') + "\nshort\n");
    const Bytes longLine = sign(s, PGP_SIG_CLEARTEXT, longText);
    Bytes crc = armored;
    // The checksum line is the one that starts with an equals sign, and the offset of 2 lands on
    // its first base64 character. Swapping in A or B keeps the armor well formed, so only the
    // checksum's value is wrong.
    const std::size_t crcAt = text(crc).find("\n=") + 2;
    crc[crcAt] = crc[crcAt] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        Bytes message;
        int status;
    } cases[] = {
        {"the one-pass hash differs from the signature's", opsHash, STATUS_BAD_DATA},
        {"a nested one-pass packet missing", opsNested, STATUS_BAD_DATA},
        {"the signature before the data", sigFirst, STATUS_BAD_DATA},
        {"two literal packets", twoLiterals, STATUS_BAD_DATA},
        {"cut in the literal data", cut, STATUS_BAD_DATA},
        {"an unknown packet", unknownPacket, STATUS_BAD_DATA},
        {"compressed", compressed, STATUS_UNSUPPORTED_COMPRESSION},
        {"compressed, old header", oldCompressed, STATUS_UNSUPPORTED_COMPRESSION},
        {"a packet but compressed data without a length", markerToTheEnd, STATUS_BAD_DATA},
        {"a signature in partial lengths", partialSignature, STATUS_BAD_DATA},
        {"a signature packet over 64 KiB", huge, STATUS_BAD_DATA},
        {"a cleartext line over 64 KiB", longLine, STATUS_BAD_DATA},
        {"an armor checksum changed", crc, STATUS_BAD_DATA},
        {"armor of another label",
         replaced(armored, "PGP MESSAGE-----\n\n", "PGP ARMORED FILE-----\n\n"), STATUS_BAD_DATA},
        {"a cleartext hash header not the signature's",
         replaced(clear, "Hash: SHA256", "Hash: SHA512"), STATUS_BAD_DATA},
        {"an unknown hash in the header", replaced(clear, "Hash: SHA256", "Hash: MD9"),
         STATUS_BAD_DATA},
        {"a dash line not escaped", replaced(clear, "- -dashed", "-dashed"), STATUS_BAD_DATA},
        {"a cleartext without its signature",
         bytes(text(clear).substr(0, text(clear).find("-----BEGIN PGP SIGNATURE"))),
         STATUS_BAD_DATA},
        {"nothing", {}, STATUS_BAD_DATA},
        {"text of no armor", bytes("hello\n"), STATUS_BAD_DATA},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify({s.publicKey}, c.message).status, c.status) << c.what;
    // The untouched ones verify.
    for (const Bytes* m : {&inline_, &clear, &armored})
        EXPECT_EQ(verify({s.publicKey}, *m).status, STATUS_OK);
}

// A compressed packet (1 ZIP, 2 ZLIB) around inner: a new-format length, or the old format's
// indeterminate one as gpg 1.4 writes it.
Bytes deflated(int algorithm, const Bytes& inner, bool indeterminate = false) {
    // Negative window bits make zlib write a raw deflate stream, which is what algorithm 1 holds;
    // 15 adds the zlib header and checksum of algorithm 2.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, algorithm == 1 ? -15 : 15, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound gives room enough to finish in a single call, and the extra byte in front is
    // for the algorithm number.
    Bytes body(deflateBound(&z, inner.size()) + 1);
    z.next_in = const_cast<Bytef*>(inner.data());
    z.avail_in = static_cast<uInt>(inner.size());
    z.next_out = body.data() + 1;
    z.avail_out = static_cast<uInt>(body.size() - 1);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    body.resize(z.total_out + 1);
    deflateEnd(&z);
    body[0] = static_cast<std::uint8_t>(algorithm);
    Bytes out;
    if (indeterminate)
        out.push_back(0xA3);
    else
        pgp::writePacketHeader(&out, pgp::TAG_COMPRESSED, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(OpenPgpSig, CompressedMessagesAreReadWithinTheMessagesCaps) {
    const Signer& s = ed();
    const Bytes inline_ = sign(s, PGP_SIG_INLINE, DATA);
    for (int algorithm : {1, 2})
        for (bool indeterminate : {false, true}) {
            const Bytes m = deflated(algorithm, inline_, indeterminate);
            const Verdict v = verify({s.publicKey}, m);
            EXPECT_EQ(v.status, STATUS_OK) << algorithm << indeterminate;
            EXPECT_EQ(v.content, DATA);
            // The word is changed before compression, so the compressed stream is intact and the
            // signature alone can catch it.
            Bytes changed = deflated(algorithm, replaced(inline_, "last", "lasT"), indeterminate);
            EXPECT_EQ(verify({s.publicKey}, changed).status, STATUS_BAD_SIGNATURE);
        }
    // Nesting: three levels are read, a fourth is refused.
    const Bytes three = deflated(2, deflated(1, deflated(2, inline_)));
    EXPECT_EQ(verify({s.publicKey}, three).status, STATUS_OK);
    EXPECT_EQ(verify({s.publicKey}, deflated(1, three)).status, STATUS_BAD_DATA);
    // A bomb: the one-pass packet and 16 MiB of zeros as literal data, compressed twice, is
    // stopped as it inflates past the ratio to the bytes given.
    Bytes zeros(inline_.begin(), inline_.begin() + 15);
    // The literal body is six bytes of fields (format, an empty name, a four-byte date) and then
    // 16,777,216 zeros. No signature follows, so a reader that inflated everything would report
    // bad data; the limit status shows that it stopped earlier.
    pgp::writePacketHeader(&zeros, pgp::TAG_LITERAL, 6 + (16u << 20));
    zeros.insert(zeros.end(), {'b', 0, 0, 0, 0, 0});
    zeros.resize(zeros.size() + (16u << 20));
    const Bytes bomb = deflated(2, deflated(2, zeros));
    ASSERT_LT(bomb.size(), 4096u);
    EXPECT_EQ(verify({s.publicKey}, bomb).status, STATUS_INFLATE_LIMIT);
    // What is not compressed data: cut, garbage, an empty packet, another algorithm.
    Bytes cut = deflated(2, inline_, true);
    // The four bytes removed are the zlib checksum, so all the content can still be inflated and
    // only the stream's end is missing. The indeterminate length matters: with a stated length the
    // packet itself would be short.
    cut.resize(cut.size() - 4);
    Bytes garbage = deflated(2, inline_);
    pgp::PacketHeader h;
    bool bad = false;
    ASSERT_TRUE(pgp::readPacketHeader(garbage.data(), garbage.size(), &h, &bad));
    // The first body byte is the algorithm number, so the offset of 1 past the header reaches the
    // first byte of the zlib stream.
    garbage[h.headerSize + 1] ^= 0xFF; // zlib's own header
    EXPECT_EQ(verify({s.publicKey}, cut).status, STATUS_BAD_DATA);
    EXPECT_EQ(verify({s.publicKey}, garbage).status, STATUS_BAD_DATA);
    EXPECT_EQ(verify({s.publicKey}, Bytes{0xC8, 0x00}).status, STATUS_BAD_DATA);
    EXPECT_EQ(verify({s.publicKey}, Bytes{0xC8, 0x01, 0x02}).status, STATUS_BAD_DATA);
}

TEST(OpenPgpSig, HostileSignaturePacketsAreRefused) {
    const Signer& s = ed();
    const Bytes sig = sign(s, PGP_SIG_DETACHED, DATA);
    // Layout: header (2), version, type, algorithms (3), hashed area (2 + 29), unhashed (2 + 10),
    // left 16 bits, r and s.
    const std::size_t body = 2, unhashedAt = body + 4 + 2 + 29;
    auto with = [&](std::size_t at, std::uint8_t v) {
        Bytes b = sig;
        b[at] = v;
        return b;
    };
    // r of 33 bytes (a leading 1); numbers and a byte after them, otherwise as written.
    const Bytes rLong = built(s, DATA, issuerArea(s), [](const std::uint8_t* v, int) {
        // 0x0101 is 257 bits, which takes 33 bytes: the leading 1 and the 32 real bytes of r. s is
        // written at its proper size, so only r is at fault.
        Bytes out = {0x01, 0x01, 0x01};
        out.insert(out.end(), v, v + 32);
        out.insert(out.end(), {0x01, 0x00});
        out.insert(out.end(), v + 32, v + 64);
        return out;
    });
    Bytes twoIssuers = sig; // the unhashed key ID not the fingerprint's
    // The offset passes the area's length and the subpacket's length and type, and lands on the
    // second byte of the key ID. The area is not signed, so the mismatch with the hashed
    // fingerprint is the only thing to refuse.
    twoIssuers[unhashedAt + 2 + 2 + 1] ^= 1;
    Bytes tooMany;
    // The <= gives one signature more than PGP_SIG_MAX, each of them good by itself.
    for (int i = 0; i <= PGP_SIG_MAX; ++i) tooMany.insert(tooMany.end(), sig.begin(), sig.end());
    const Bytes trailing = built(s, DATA, issuerArea(s), plainNumbers, {0});
    const Bytes untouched = built(s, DATA, issuerArea(s), plainNumbers);
    // The offsets count from the body: 5 is the low byte of the hashed area's length, 6 the first
    // subpacket's length, 9 the fingerprint's first byte. That byte is outside the key ID, so
    // changing it gives a key not found and not two issuers. The creation time subpacket starts at
    // 6 + 23, and its last byte is 5 further on.
    struct Case {
        const char* what;
        Bytes signature;
        int status; // of setting the signature, or of the finish when that took it
    } cases[] = {
        {"version 3", with(body, 3), STATUS_BAD_DATA},
        {"version 5", with(body, 5), STATUS_BAD_DATA},
        {"a hashed area running past the packet", with(body + 5, 0x7F), STATUS_BAD_DATA},
        {"a subpacket running past its area", with(body + 6, 40), STATUS_BAD_DATA},
        {"a zero-length subpacket", with(body + 6, 0), STATUS_BAD_DATA},
        {"an unknown hash", with(body + 3, 99), STATUS_BAD_DATA},
        {"r longer than 32 bytes", rLong, STATUS_BAD_DATA},
        {"two issuers named", twoIssuers, STATUS_BAD_DATA},
        {"more than PGP_SIG_MAX signatures", tooMany, STATUS_BAD_DATA},
        {"bytes after the numbers", trailing, STATUS_BAD_DATA},
        {"the same without them", untouched, STATUS_OK},
        {"another key's fingerprint", with(body + 9, sig[body + 9] ^ 1), STATUS_NOT_FOUND},
        {"a changed signature", with(sig.size() - 1, sig.back() ^ 1), STATUS_BAD_SIGNATURE},
        {"a changed hashed time", with(body + 6 + 23 + 5, sig[body + 6 + 23 + 5] ^ 1),
         STATUS_BAD_SIGNATURE},
    };
    for (const Case& c : cases) {
        // Each row gets a new handle because a failure stays with the handle it happened on.
        int h = 0;
        ASSERT_EQ(cryptPgpSigCreate(&h, PGP_SIG_VERIFY), STATUS_OK);
        int ks = 0;
        ASSERT_EQ(cryptKeysetOpenMemory(&ks, s.publicKey.data(),
                                        static_cast<int>(s.publicKey.size()), KEYSET_KEYRING),
                  STATUS_OK);
        ASSERT_EQ(cryptPgpSigAddKeyset(h, ks), STATUS_OK);
        int status =
            cryptPgpSigSetSignature(h, c.signature.data(), static_cast<int>(c.signature.size()));
        if (status == STATUS_OK)
            status = cryptPgpSigPush(h, DATA.data(), static_cast<int>(DATA.size()));
        if (status == STATUS_OK) status = cryptPgpSigFinish(h);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(cryptPgpSigDestroy(h), STATUS_OK);
        (void)cryptKeysetClose(ks);
    }
}

TEST(OpenPgpSig, TheHandleRefusesCallsOutOfOrder) {
    // The refused flags are, in order: neither signing nor verifying, signing without a kind, two
    // kinds at once, cleartext with the text flag, verifying with armor, both directions at once,
    // and the bit 0x1000.
    int h = 0;
    for (int flags :
         {0, PGP_SIG_SIGN, PGP_SIG_SIGN | PGP_SIG_DETACHED | PGP_SIG_INLINE,
          PGP_SIG_SIGN | PGP_SIG_CLEARTEXT | PGP_SIG_TEXT, PGP_SIG_VERIFY | PGP_SIG_ARMOR,
          PGP_SIG_SIGN | PGP_SIG_VERIFY | PGP_SIG_DETACHED, 0x1000 | PGP_SIG_VERIFY})
        EXPECT_EQ(cryptPgpSigCreate(&h, flags), STATUS_BAD_ARG2) << flags;
    EXPECT_EQ(cryptPgpSigCreate(nullptr, PGP_SIG_VERIFY), STATUS_BAD_ARG1);
    ASSERT_EQ(cryptPgpSigCreate(&h, PGP_SIG_SIGN | PGP_SIG_DETACHED), STATUS_OK);
    // A signing handle takes no data before its signer is set. Setting a signature to check is
    // refused on it as well, since that belongs to verifying.
    EXPECT_EQ(cryptPgpSigPush(h, "x", 1), STATUS_NO_KEY);
    EXPECT_EQ(cryptPgpSigSetSignature(h, "x", 1), STATUS_INITED);
    EXPECT_EQ(cryptPgpSigSetSigner(h, ed().context, nullptr), STATUS_BAD_ARG3);
    int hash = 0;
    ASSERT_EQ(cryptCreateContextEx(&hash, ALGO_SHA256, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
    const PgpSignParams p = {ARG_DEFAULT, 0, ed().fingerprint, nullptr, 0};
    EXPECT_EQ(cryptPgpSigSetSigner(h, hash, &p), STATUS_BAD_ARG2);
    (void)cryptDestroyContext(hash);
    EXPECT_EQ(cryptPgpSigDestroy(h), STATUS_OK);
    // The number of a destroyed handle is no longer accepted, so destroying twice gives an error
    // status.
    EXPECT_EQ(cryptPgpSigDestroy(h), STATUS_BAD_ARG1);
    ASSERT_EQ(cryptPgpSigCreate(&h, PGP_SIG_VERIFY), STATUS_OK);
    PgpSigResult r;
    EXPECT_EQ(cryptPgpSigQuery(h, 0, &r), STATUS_NOT_INITED);
    // One byte, the start of a signature packet's header, is accepted and waits for more. It also
    // counts as the start of a message, so a detached signature can no longer be set, and
    // finishing here means the input ended inside a packet.
    EXPECT_EQ(cryptPgpSigPush(h, "\xC2", 1), STATUS_OK);
    EXPECT_EQ(cryptPgpSigSetSignature(h, "x", 1), STATUS_INITED);
    EXPECT_EQ(cryptPgpSigFinish(h), STATUS_BAD_DATA);
    EXPECT_EQ(cryptPgpSigPush(h, "x", 1), STATUS_BAD_DATA); // the failure stays
    EXPECT_EQ(cryptPgpSigDestroy(h), STATUS_OK);
    // An age handle is no signature handle, nor the reverse.
    int age = 0;
    // The wrong kind of handle is refused as a bad first argument and is left alone: the age
    // handle can still be destroyed by its own call afterwards.
    ASSERT_EQ(cryptAgeCreate(&age, AGE_DECRYPT), STATUS_OK);
    EXPECT_EQ(cryptPgpSigPush(age, "x", 1), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptPgpSigDestroy(age), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptAgeDestroy(age), STATUS_OK);
}

} // namespace
