// tests/pgp_message_test.cpp: OpenPGP messages through the stream handle: round trips of every
// key kind, size, armor and compression; messages gpg 2.2 and 1.4 made; each refusal of a
// changed, cut or hostile message, made here packet by packet.
#include "envelope/openpgp_sig.h"
#include "envelope/pgp.h"
#include "pkc_support.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, so the callers that depend on
// the content check its size first. Binary mode keeps the packet bytes as they are on disk.
Bytes readData(const std::string& name) {
    std::ifstream f(std::string(TESSERA_TEST_DATA "/openpgp/messages/") + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Owns one message handle, 0 meaning none. The destructor lets a test leave early through a failed
// ASSERT without leaking it. It must not be copied, since both copies would destroy the same
// handle.
struct Handle {
    int h = 0;
    ~Handle() {
        if (h != 0) (void)cryptPgpDestroy(h);
    }
};
// The same ownership for a cipher, hash or key context: 0 is empty, and a copy would destroy the
// context twice.
struct Ctx {
    int h = 0;
    ~Ctx() {
        if (h != 0) (void)cryptDestroyContext(h);
    }
};

// Pushes input in pieces, pulls after each call; the first failure, else the finish's status.
int run(int h, const Bytes& input, Bytes* output, std::size_t piece = 777) {
    // Empties the handle's output queue, appending to output until a pull yields 0 bytes. A
    // failing pull just ends the loop; the status a test sees comes from the push or the finish.
    auto drain = [&] {
        std::uint8_t buf[5000];
        int got = 0;
        do {
            if (cryptPgpPull(h, buf, sizeof buf, &got) != STATUS_OK) return;
            output->insert(output->end(), buf, buf + got);
        } while (got > 0);
    };
    // Empty input makes no push at all and goes straight to the finish.
    for (std::size_t at = 0; at < input.size(); at += piece) {
        // The last piece is whatever remains: 2000 bytes at 777 are pushed as 777, 777 and 446.
        const std::size_t n = std::min(piece, input.size() - at);
        // A refused push returns before draining, so output then holds just what earlier pushes
        // released.
        if (int s = cryptPgpPush(h, input.data() + at, static_cast<int>(n)); s != STATUS_OK)
            return s;
        drain();
    }
    // The finish is drained even when it fails. Held output comes out here on success, and on
    // failure this pull is what lets a test see that nothing was released late.
    const int s = cryptPgpFinish(h);
    drain();
    return s;
}

// The keys of tests/data/openpgp/messages/secret.pgp, as contexts: the RSA encryption subkey
// and the cv25519 one, read from their unprotected secret packets.
struct FixtureKeys {
    // Both contexts are destroyed with the struct, so it has to outlive each handle that a test
    // gives these keys to.
    Ctx rsa, x25519;
    std::uint8_t rsaFingerprint[20], x25519Fingerprint[20];
};

// Reads exactly 40 hex digits, two for each of the 20 fingerprint bytes: "7C2F" becomes 0x7C,
// 0x2F.
void hexTo(const char* hex, std::uint8_t* out) {
    for (int i = 0; i < 20; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
}

// Walks the packets of the secret key file and loads the two subkeys it can use into contexts. The
// lengths are taken from the file as they stand, so the fixture must be well formed. A failed
// ASSERT leaves this function but not its caller.
void loadFixtureKeys(FixtureKeys* k) {
    const Bytes s = readData("secret.pgp");
    ASSERT_FALSE(s.empty());
    hexTo("7C2FD804CD9E7FC4CB644E833C16DEB3323FD9BE", k->rsaFingerprint);
    hexTo("402AA2739F36C7D9159FA7F043B596F1279DBB98", k->x25519Fingerprint);
    std::size_t at = 0;
    // Reads one multiprecision integer at *p: a two-byte big-endian bit count, then the value in
    // as many bytes as the bits need, so 9 bits take 2 bytes. It moves *p past both; a null c
    // skips the number without storing it.
    auto mpi = [&](const Bytes& b, std::size_t* p, PkcComponent* c) {
        const std::size_t bits = (std::size_t{b[*p]} << 8) | b[*p + 1];
        const std::size_t n = (bits + 7) / 8;
        if (c != nullptr) {
            std::memcpy(c->value, b.data() + *p + 2, n);
            c->bitLength = static_cast<int>(bits);
        }
        *p += 2 + n;
    };
    while (at < s.size()) {
        const unsigned ctb = s[at];
        std::size_t length = 0, head = 0;
        // Bit 0x40 marks the new packet format, with the tag in the low six bits. The old format
        // keeps the tag in bits 2 to 5 and a length type in bits 0 and 1: 0x9D is tag 7 with
        // length type 1.
        const int tag = (ctb & 0x40) ? (ctb & 0x3F) : ((ctb >> 2) & 0x0F);
        if (ctb & 0x40) {
            // The first length octet picks the form. Below 192 it is the length itself; from 192
            // to 223 it joins the next one, so 193, 8 gives (1 << 8) + 8 + 192 = 456; otherwise
            // four big-endian octets follow. Partial lengths are not told apart here, so the
            // fixture must have none.
            if (s[at + 1] < 192)
                length = s[at + 1], head = 2;
            else if (s[at + 1] < 224)
                length = ((s[at + 1] - 192u) << 8) + s[at + 2] + 192, head = 3;
            else
                length = (std::size_t{s[at + 2]} << 24) | (std::size_t{s[at + 3]} << 16) |
                         (std::size_t{s[at + 4]} << 8) | s[at + 5],
                head = 6;
        } else {
            const int lt = ctb & 3;
            // Length types 0, 1 and 2 mean 1, 2 and 4 length octets, so the header takes 2, 3 or 5
            // bytes with the tag octet.
            head = 1 + (1u << lt);
            for (std::size_t i = 1; i < head; ++i) length = (length << 8) | s[at + i];
        }
        Bytes body(s.begin() + static_cast<std::ptrdiff_t>(at + head),
                   s.begin() + static_cast<std::ptrdiff_t>(at + head + length));
        // Advanced before the tag is tested, so that the continue below moves on to the next
        // packet instead of looping on this one.
        at += head + length;
        // Tag 7 is a secret subkey. The primary key, tag 5, is passed over because the messages
        // are encrypted to the subkeys.
        if (tag != 7) continue;
        std::size_t p = 6; // version, creation, algorithm
        // Offset 5 is the algorithm octet, and 1 is RSA. The packet holds n and e, the protection
        // octet, then d, p, q and u, and they go to components 0 to 5 in that order.
        if (body[5] == 1) {
            PkcComponents c{};
            for (int i = 0; i < 2; ++i) mpi(body, &p, &c.components[i]);
            ASSERT_EQ(body[p++], 0); // not protected
            mpi(body, &p, &c.components[2]);
            mpi(body, &p, &c.components[3]);
            mpi(body, &p, &c.components[4]);
            mpi(body, &p, &c.components[5]);
            // d mod p-1 and d mod q-1, which the packet leaves out
            BN_CTX* bn = BN_CTX_new();
            // The stored bit length is turned back into a byte count, because the value is
            // left-aligned in its buffer and the bytes after it are not part of the number.
            BIGNUM *d = BN_bin2bn(c.components[2].value, (c.components[2].bitLength + 7) / 8,
                                  nullptr),
                   *pp = BN_bin2bn(c.components[3].value, (c.components[3].bitLength + 7) / 8,
                                   nullptr),
                   *q = BN_bin2bn(c.components[4].value, (c.components[4].bitLength + 7) / 8,
                                  nullptr),
                   *r = BN_new();
            // The first pass reduces d modulo p-1 into component 6, the second modulo q-1 into
            // component 7. r is overwritten on each pass, so it must be exported before the next
            // one.
            for (int i = 0; i < 2; ++i) {
                BIGNUM* m = BN_dup(i == 0 ? pp : q);
                BN_sub_word(m, 1);
                BN_mod(r, d, m, bn);
                c.components[6 + i].bitLength = BN_num_bits(r);
                // BN_bn2bin writes no leading zeros, which agrees with the bit length taken from
                // the same number just before.
                BN_bn2bin(r, c.components[6 + i].value);
                BN_free(m);
            }
            BN_free(d), BN_free(pp), BN_free(q), BN_free(r), BN_CTX_free(bn);
            ASSERT_EQ(cryptCreateContextEx(&k->rsa.h, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER),
                      STATUS_OK);
            ASSERT_EQ(cryptLoadContext(k->rsa.h, &c, 0), STATUS_OK);
        } else if (body[5] == 18) {
            p += 1 + body[p];       // the curve
            mpi(body, &p, nullptr); // the point
            p += 1 + body[p];       // the KDF parameters
            // The protection octet must be 0: otherwise what follows would be encrypted, and
            // reading it as an integer would give a meaningless key.
            ASSERT_EQ(body[p++], 0);
            PkcComponent scalar{};
            mpi(body, &p, &scalar);
            PkcComponents c{};
            // OpenPGP stores the scalar big-endian, X25519 takes it little-endian, so the bytes
            // are reversed. This needs a 32-byte integer, which a clamped scalar gives: its
            // highest set bit is bit 254, and 255 bits round up to 32 bytes.
            for (int i = 0; i < 32; ++i) c.components[1].value[i] = scalar.value[31 - i];
            c.components[1].bitLength = 256;
            ASSERT_EQ(cryptCreateContextEx(&k->x25519.h, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER),
                      STATUS_OK);
            ASSERT_EQ(cryptLoadContext(k->x25519.h, &c, 0), STATUS_OK);
        }
    }
    // Catches a fixture that parsed without error but lacked one of the two subkeys; a handle
    // still 0 was not loaded.
    ASSERT_NE(k->rsa.h, 0);
    ASSERT_NE(k->x25519.h, 0);
}

constexpr const char* kPass = "secret";

// Decrypts a whole message with the chosen secrets and returns the status that run gives. Null
// keys or a false pass leave that kind of secret out, which is how tests ask for a refusal. Output
// is appended to out, so a caller reusing the vector has to clear it.
int decryptWith(const Bytes& message, Bytes* out, const FixtureKeys* keys, bool pass, int flags = 0,
                std::size_t piece = 777) {
    Handle h;
    if (int s = cryptPgpCreate(&h.h, PGP_DECRYPT | flags); s != STATUS_OK) return s;
    if (keys != nullptr) {
        // Both keys are offered at once and before any input, so the handle has to pick the one
        // the message names by its fingerprint.
        EXPECT_EQ(cryptPgpAddKey(h.h, keys->rsa.h, keys->rsaFingerprint, 20), STATUS_OK);
        EXPECT_EQ(cryptPgpAddKey(h.h, keys->x25519.h, keys->x25519Fingerprint, 20), STATUS_OK);
    }
    if (pass) {
        EXPECT_EQ(cryptPgpAddPassPhrase(h.h, kPass, 6), STATUS_OK);
    }
    return run(h.h, message, out, piece);
}

// Loads the keys once for the whole suite, since parsing them for each test would only repeat
// work. The contexts are shared, so a test must not reload or destroy them.
class PgpMessage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys = new FixtureKeys;
        loadFixtureKeys(keys);
    }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }
    static FixtureKeys* keys;
};
FixtureKeys* PgpMessage::keys = nullptr;

// Encrypts plain and returns the message. which is a bit mask of recipients: 1 the RSA key, 2 the
// X25519 key, 4 the pass phrase, so 7 makes a message with three ways in.
Bytes encryptTo(const Bytes& plain, const FixtureKeys* keys, int which, int flags) {
    Handle h;
    EXPECT_EQ(cryptPgpCreate(&h.h, PGP_ENCRYPT | flags), STATUS_OK);
    if (which & 1) {
        EXPECT_EQ(cryptPgpAddKey(h.h, keys->rsa.h, keys->rsaFingerprint, 20), STATUS_OK);
    }
    if (which & 2) {
        EXPECT_EQ(cryptPgpAddKey(h.h, keys->x25519.h, keys->x25519Fingerprint, 20), STATUS_OK);
    }
    if (which & 4) {
        EXPECT_EQ(cryptPgpAddPassPhrase(h.h, kPass, 6), STATUS_OK);
    }
    // The name and date go into the literal packet's header, so they are set before the first
    // push.
    EXPECT_EQ(cryptPgpSetLiteral(h.h, "name.txt", 1700000000), STATUS_OK);
    Bytes out;
    // The piece size is deliberately no power of two, so pushes do not line up with block or chunk
    // boundaries: 200001 bytes go in as three pushes of 65539 and one of 3384.
    EXPECT_EQ(run(h.h, plain, &out, 65536 + 3), STATUS_OK);
    return out;
}

TEST_F(PgpMessage, RoundTripsOfEveryKindSizeArmorAndCompression) {
    // A fixed seed gives the same plaintext on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300}, std::size_t{65536},
                             std::size_t{200001}}) {
        Bytes plain(size);
        for (auto& b : plain) b = static_cast<std::uint8_t>(rng() % 7); // compressible
        for (int which : {1, 2, 4, 7})
            for (int flags : {0, PGP_ARMOR, PGP_COMPRESS_ZIP, PGP_ARMOR | PGP_COMPRESS_ZLIB}) {
                SCOPED_TRACE("size " + std::to_string(size) + " keys " + std::to_string(which) +
                             " flags " + std::to_string(flags));
                const Bytes message = encryptTo(plain, keys, which, flags);
                Bytes out;
                // Only the key of each kind: the message names it, and the other is not tried.
                Handle h;
                // The decrypting handle gets none of the flags used to encrypt, so armor and
                // compression have to be recognised from the input itself.
                ASSERT_EQ(cryptPgpCreate(&h.h, PGP_DECRYPT), STATUS_OK);
                int added = STATUS_OK;
                // Tested in this order, a message to all three recipients (which = 7) is opened
                // with the RSA key alone.
                if (which & 1)
                    added = cryptPgpAddKey(h.h, keys->rsa.h, keys->rsaFingerprint, 20);
                else if (which & 2)
                    added = cryptPgpAddKey(h.h, keys->x25519.h, keys->x25519Fingerprint, 20);
                else
                    added = cryptPgpAddPassPhrase(h.h, kPass, 6);
                ASSERT_EQ(added, STATUS_OK);
                // The piece size follows the message size: 0 gives 1 byte, 300 gives 301, 65536
                // gives 537 and 200001 gives 2. The largest message therefore arrives two bytes at
                // a time, with packet headers split between pushes.
                ASSERT_EQ(run(h.h, message, &out, 1 + size % 5000), STATUS_OK);
                EXPECT_EQ(out, plain);
            }
    }
}

// Pieces large enough for the code's hash to run on its own thread, both ways; a changed byte
// in the middle is still caught.
TEST_F(PgpMessage, LargePiecesHashBesideTheCipher) {
    // The extra 17 bytes leave a short last piece: four pushes of 716800 bytes, then one of
    // 278545.
    Bytes plain(3 * 1024 * 1024 + 17);
    std::mt19937 rng(11);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    Handle e;
    ASSERT_EQ(cryptPgpCreate(&e.h, PGP_ENCRYPT), STATUS_OK);
    ASSERT_EQ(cryptPgpAddKey(e.h, keys->x25519.h, keys->x25519Fingerprint, 20), STATUS_OK);
    Bytes message;
    ASSERT_EQ(run(e.h, plain, &message, 700 * 1024), STATUS_OK);
    for (bool change : {false, true}) {
        Bytes input = message, out;
        if (change) input[input.size() / 2] ^= 1;
        Handle d;
        ASSERT_EQ(cryptPgpCreate(&d.h, PGP_DECRYPT), STATUS_OK);
        ASSERT_EQ(cryptPgpAddKey(d.h, keys->x25519.h, keys->x25519Fingerprint, 20), STATUS_OK);
        // The integrity code can only be compared at the end, after earlier pieces have streamed
        // out. That is why out is compared only for the unchanged message.
        EXPECT_EQ(run(d.h, input, &out, 900 * 1024), change ? STATUS_BAD_SIGNATURE : STATUS_OK);
        if (!change) {
            EXPECT_EQ(out, plain);
        }
    }
}

TEST_F(PgpMessage, OpensWhatGpgWrote) {
    const Bytes plain = readData("plain.txt");
    // Guards the comparisons below: if plain.txt could not be read, an empty plain would match an
    // empty output.
    ASSERT_EQ(plain.size(), 24u);
    // gpg2-rsa-pass.gpg appears twice because it has two ways in, and each is tried without the
    // other.
    const struct {
        const char* file;
        bool keys, pass;
    } cases[] = {
        {"gpg2-rsa.gpg", true, false},      {"gpg2-cv25519.asc", true, false},
        {"gpg2-both.gpg", true, false},     {"gpg2-rsa-pass.gpg", false, true},
        {"gpg2-rsa-pass.gpg", true, false}, {"gpg1-rsa.gpg", true, false},
        {"gpg1-pass.gpg", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // One-byte pieces put a push boundary inside each header and length field; the large piece
        // hands over up to 100000 bytes in a single push.
        for (std::size_t piece : {std::size_t{1}, std::size_t{100000}}) {
            Bytes out;
            EXPECT_EQ(
                decryptWith(readData(c.file), &out, c.keys ? keys : nullptr, c.pass, 0, piece),
                STATUS_OK);
            EXPECT_EQ(out, plain);
        }
    }
    // A wrong pass phrase, or no key of the message's.
    Handle h;
    ASSERT_EQ(cryptPgpCreate(&h.h, PGP_DECRYPT), STATUS_OK);
    ASSERT_EQ(cryptPgpAddPassPhrase(h.h, "wrong", 5), STATUS_OK);
    Bytes out;
    EXPECT_EQ(run(h.h, readData("gpg1-pass.gpg"), &out), STATUS_WRONG_KEY);
    EXPECT_TRUE(out.empty());
    // The pass phrase is right for other messages, but this one has no use for it, so the result
    // is the same as for a wrong one.
    EXPECT_EQ(decryptWith(readData("gpg2-rsa.gpg"), &out, nullptr, true), STATUS_WRONG_KEY);
    // No integrity protection: refused unless allowed; BZip2 is not built.
    EXPECT_EQ(decryptWith(readData("gpg1-nomdc.gpg"), &out, nullptr, true), STATUS_UNAUTHENTICATED);
    // out has been through the refusal above as well as this one without being cleared, so being
    // empty shows that neither released anything.
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(
        decryptWith(readData("gpg1-nomdc.gpg"), &out, nullptr, true, PGP_ALLOW_UNAUTHENTICATED),
        STATUS_OK);
    EXPECT_EQ(out, plain);
    // run appends, so the plaintext of the accepted case must go before out is used again.
    out.clear();
    EXPECT_EQ(decryptWith(readData("gpg1-bzip2.gpg"), &out, nullptr, true), STATUS_NO_ALGO);
}

// A changed byte anywhere is refused: in a session key packet, the prefix, the data, the code.
TEST_F(PgpMessage, EveryChangedByteIsRefused) {
    Bytes plain(1500, 'x');
    for (int which : {1, 2, 4}) {
        const Bytes message = encryptTo(plain, keys, which, 0);
        // Every byte of the session key packets, the packet header and the prefix, and of the
        // end; the data sampled (each pass-phrase attempt runs the S2K's full count).
        const std::size_t head = message.size() - plain.size() - 40;
        for (std::size_t at = 0; at < message.size();
             at += (at < head || at + 40 > message.size()) ? 1 : 211) {
            Bytes changed = message;
            // One flipped bit is enough, and it leaves the message length unchanged, so no refusal
            // here comes from missing input.
            changed[at] ^= 0x04;
            Bytes out;
            // PGP_VERIFIED_ONLY makes the empty-output check below possible: a change found only
            // when the code is compared would otherwise come after data had streamed. The
            // pass-phrase message is tried without keys and the others without the pass phrase.
            const int s = decryptWith(changed, &out, which == 4 ? nullptr : keys, which == 4,
                                      PGP_VERIFIED_ONLY);
            // Only success is ruled out, because the status depends on the field the byte falls
            // in: a packet header, a session key or the data.
            EXPECT_NE(s, STATUS_OK) << "key kind " << which << " byte " << at;
            EXPECT_TRUE(out.empty()) << "key kind " << which << " byte " << at;
        }
    }
}

// Packets built here: a pass-phrase key (simple S2K over SHA-256, AES-256) and integrity-
// protected data around the inner packets given, or the unprotected packet.
void putLength(Bytes* o, std::size_t n) {
    if (n < 192)
        o->push_back(static_cast<std::uint8_t>(n));
    else if (n < 8384) {
        // Two octets cover 192 to 8383. For 1000, 808 remains after subtracting 192, giving 3 +
        // 192 = 195 and 40; the cast keeps just the low byte. At 8383 the first octet reaches 223,
        // the last value before partial lengths begin.
        o->push_back(static_cast<std::uint8_t>(((n - 192) >> 8) + 192));
        o->push_back(static_cast<std::uint8_t>(n - 192));
    } else {
        // 255 announces a four-byte big-endian length, used from 8384 up.
        o->push_back(255);
        for (int i = 3; i >= 0; --i) o->push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
}
Bytes packet(int tag, const Bytes& body) {
    // 0xC0 marks a new-format header, leaving six bits for the tag: tag 11 becomes 0xCB.
    Bytes o = {static_cast<std::uint8_t>(0xC0 | tag)};
    putLength(&o, body.size());
    o.insert(o.end(), body.begin(), body.end());
    return o;
}
Bytes literal(const Bytes& data) {
    // Binary format, an empty file name and a zero date: six bytes before the data. "hello" thus
    // makes a body of 11 bytes and a packet of 13.
    Bytes body = {'b', 0, 0, 0, 0, 0};
    body.insert(body.end(), data.begin(), data.end());
    return packet(11, body);
}
Bytes compressed(int algorithm, const Bytes& inner) {
    z_stream z{};
    // Algorithm 1 is raw deflate, which zlib selects with negative window bits; algorithm 2 keeps
    // the zlib header and checksum.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, algorithm == 1 ? -15 : 15, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound is the worst case for this input, so the single Z_FINISH call below can end the
    // stream without a second buffer.
    Bytes out(deflateBound(&z, inner.size()) + 16);
    z.next_in = const_cast<Bytef*>(inner.data());
    z.avail_in = static_cast<uInt>(inner.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    // The algorithm octet precedes the stream and is not compressed. It goes in last so that zlib
    // could write from the start of the buffer.
    out.insert(out.begin(), static_cast<std::uint8_t>(algorithm));
    return packet(8, out);
}
// Declared ahead because both callers below come before its body. key must point to at least 32
// bytes.
Bytes sealWith(const std::uint8_t* key, const Bytes& inner, bool mdc, bool changeCode);
// The data under a session key of AES-256, with no session key packet.
Bytes sealUnder(const std::uint8_t key[32], const Bytes& inner) {
    return sealWith(key, inner, true, false);
}
Bytes seal(const Bytes& inner, bool mdc = true, bool changeCode = false) {
    // Version 4, cipher 9 (AES-256), then S2K type 0 with hash 8 (SHA-256). No encrypted session
    // key follows, which means the hash of the pass phrase is itself the session key.
    Bytes message = packet(3, {4, 9, 0, 8});
    // Larger than needed: SHA-256 fills 32 bytes, and sealWith loads just those.
    std::uint8_t key[64];
    EXPECT_EQ(cryptHashBuffer(ALGO_SHA256, kPass, 6, key, nullptr), STATUS_OK);
    const Bytes data = sealWith(key, inner, mdc, changeCode);
    message.insert(message.end(), data.begin(), data.end());
    return message;
}
// Builds the encrypted data packet. With mdc it is tag 18 with the SHA-1 code at its end; without,
// tag 9 and its older CFB variant. changeCode spoils the code before encryption, so the cipher
// layer stays correct, and has no effect when mdc is false.
Bytes sealWith(const std::uint8_t* key, const Bytes& inner, bool mdc, bool changeCode) {
    Bytes message;
    Ctx aes, sha;
    EXPECT_EQ(cryptCreateContextEx(&aes.h, ALGO_AES, MODE_CFB, ARG_NO_PARAMETER), STATUS_OK);
    EXPECT_EQ(cryptLoadContext(aes.h, key, 32), STATUS_OK);
    std::uint8_t iv[16] = {};
    EXPECT_EQ(cryptLoadIV(aes.h, iv, 16), STATUS_OK);
    Bytes plain;
    plain.reserve(18 + inner.size() + 22);
    // The prefix is one AES block plus a repeat of its last two bytes. Filling all 18 with one
    // value makes bytes 17 and 18 match 15 and 16 without further work.
    plain.insert(plain.end(), 18, 0x5A);
    plain.insert(plain.end(), inner.begin(), inner.end());
    if (mdc) {
        // The header of the code packet, tag 19 with length 20. It is added before hashing because
        // the code covers the prefix, the inner packets and these two bytes.
        plain.push_back(0xD3);
        plain.push_back(0x14);
        QueryInfo q{};
        EXPECT_EQ(cryptCreateContextEx(&sha.h, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        EXPECT_EQ(cryptEncrypt(sha.h, plain.data(), static_cast<int>(plain.size())), STATUS_OK);
        // A zero-length call ends the hash; the digest is read by the query after it.
        EXPECT_EQ(cryptEncrypt(sha.h, plain.data(), 0), STATUS_OK);
        EXPECT_EQ(cryptQueryContext(sha.h, &q), STATUS_OK);
        if (changeCode) q.hashValue[7] ^= 1;
        plain.insert(plain.end(), q.hashValue, q.hashValue + 20);
        EXPECT_EQ(cryptEncrypt(aes.h, plain.data(), static_cast<int>(plain.size())), STATUS_OK);
        // The version octet stands in clear before the ciphertext, so it is inserted only after
        // the encryption.
        plain.insert(plain.begin(), 1);
        const Bytes p = packet(18, plain);
        message.insert(message.end(), p.begin(), p.end());
    } else {
        // The buffer is encrypted in place, so after this call its first 18 bytes are ciphertext.
        // The next step relies on that: it takes ciphertext bytes 2 to 17 as the new IV.
        EXPECT_EQ(cryptEncrypt(aes.h, plain.data(), 18), STATUS_OK);
        EXPECT_EQ(cryptLoadIV(aes.h, plain.data() + 2, 16), STATUS_OK); // the resynchronisation
        EXPECT_EQ(cryptEncrypt(aes.h, plain.data() + 18, static_cast<int>(plain.size() - 18)),
                  STATUS_OK);
        const Bytes p = packet(9, plain);
        message.insert(message.end(), p.begin(), p.end());
    }
    return message;
}

// RSA session key blocks made here, each wrong in one part of EME-PKCS1-v1_5 or of the record
// inside it: all are the same STATUS_WRONG_KEY, and the right one opens the data.
TEST_F(PgpMessage, EveryPartOfTheRsaBlockIsChecked) {
    std::uint8_t session[32];
    // Were there a zero in the key, it could pass for the separator in the case that has none. The
    // sum of 1 to 32 is 528, bytes 2 and 16, so the whole record is free of zeros.
    for (int i = 0; i < 32; ++i) session[i] = static_cast<std::uint8_t>(i + 1); // no zero byte
    const Bytes hello = {'h', 'i'};
    int bits = 0;
    ASSERT_EQ(cryptQueryKeyDetails(keys->rsa.h, &bits, nullptr, 0), STATUS_OK);
    const std::size_t k = static_cast<std::size_t>(bits + 7) / 8;
    // 00 02, nonzero padding, 00, then the cipher, the key and its sum; `part` spoils one.
    auto block = [&](int part) {
        Bytes record = {9};
        record.insert(record.end(), session, session + 32);
        unsigned sum = 0;
        for (std::uint8_t b : record) sum += b;
        // The loop summed the whole record, but the checksum covers the key alone, so the cipher
        // octet 9 is taken off again.
        sum -= 9;
        if (part == 6) ++sum; // a wrong sum
        record.push_back(static_cast<std::uint8_t>(sum >> 8));
        record.push_back(static_cast<std::uint8_t>(sum));
        if (part == 7) record[0] = 3;     // CAST5: not built
        if (part == 8) record.pop_back(); // a length of no cipher's key
        // Computed after the record is spoiled, so the block stays k bytes long even when part 8
        // drops a byte. With k = 256 the padding is 218 bytes, or 219 for part 8.
        const std::size_t padding = k - 3 - record.size();
        Bytes out = {0, 2};
        out.insert(out.end(), padding, 0x5C);
        out.push_back(0);
        out.insert(out.end(), record.begin(), record.end());
        // The block starts with 1 here, still below the modulus, whose top byte has its high bit
        // set, so the RSA operation accepts it.
        if (part == 1) out[0] = 1;
        if (part == 2) out[1] = 1;
        if (part == 3) out[2 + padding] = 0x5C; // no separator
        // Five bytes of padding are fewer than the eight that PKCS #1 requires, though the block
        // has a separator.
        if (part == 4) out[2 + 5] = 0;          // a separator after 5 bytes of padding
        return out;
    };
    // Part 0 is the correct block. 5 is left out because block has no change under that number and
    // would return a correct one.
    for (int part : {0, 1, 2, 3, 4, 6, 7, 8}) {
        SCOPED_TRACE("part " + std::to_string(part));
        Bytes m = block(part);
        ASSERT_EQ(m.size(), k);
        ASSERT_EQ(cryptEncrypt(keys->rsa.h, m.data(), -1), STATUS_OK);
        Bytes body = {3};
        // The packet names its key by the last 8 bytes of the 20-byte fingerprint.
        body.insert(body.end(), keys->rsaFingerprint + 12, keys->rsaFingerprint + 20);
        body.push_back(1);
        body.push_back(static_cast<std::uint8_t>(bits >> 8));
        body.push_back(static_cast<std::uint8_t>(bits));
        // The ciphertext may begin with zero bytes, which an OpenPGP integer must not keep, so its
        // bit count is worked out from the first nonzero byte. For 256 bytes starting 00 1F, skip
        // is 1 and top is 5, giving 254 * 8 + 5 = 2037.
        std::size_t skip = 0;
        while (m[skip] == 0) ++skip;
        int top = 0;
        for (int v = m[skip]; v != 0; v >>= 1) ++top;
        const std::size_t mpiBits = (m.size() - skip - 1) * 8 + static_cast<std::size_t>(top);
        // Replaces the two length bytes pushed above, which held the key's size rather than this
        // number's.
        body[body.size() - 2] = static_cast<std::uint8_t>(mpiBits >> 8);
        body[body.size() - 1] = static_cast<std::uint8_t>(mpiBits);
        body.insert(body.end(), m.begin() + static_cast<std::ptrdiff_t>(skip), m.end());
        // The data is sealed correctly in each case, so a refusal can come only from the RSA
        // block.
        Bytes message = sealUnder(session, literal(hello));
        const Bytes pkesk = packet(1, body);
        message.insert(message.begin(), pkesk.begin(), pkesk.end());
        Bytes out;
        EXPECT_EQ(decryptWith(message, &out, keys, false),
                  part == 0 ? STATUS_OK : STATUS_WRONG_KEY);
        EXPECT_EQ(out, part == 0 ? hello : Bytes{});
    }
}

TEST_F(PgpMessage, HostileMessagesAreRefused) {
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    Bytes zeros(64 << 20, 0);
    // 64 MiB of zeros shrink to very little in the first layer, and the second compresses that
    // again, so a tiny message would expand enormously.
    const Bytes bomb = compressed(2, compressed(2, literal(zeros)));
    zeros.clear();
    Bytes deep = literal(hello);
    // The <= adds one layer more than MAX_NESTING; nested below has exactly that many. Together
    // they fix the limit from both sides.
    for (int i = 0; i <= pgpmsg::MAX_NESTING; ++i) deep = compressed(1, deep);
    Bytes nested = literal(hello);
    for (int i = 0; i < pgpmsg::MAX_NESTING; ++i) nested = compressed(1, nested);
    Bytes twoLiterals = literal(hello),
          bigSignature = packet(2, Bytes(pgpmsg::MAX_HEADER_PACKET + 1, 0));
    const Bytes helloPacket = literal(hello);
    // A valid literal packet follows the oversized one, so a reader that skipped the signature
    // would succeed and the test would notice.
    bigSignature.insert(bigSignature.end(), helloPacket.begin(), helloPacket.end());
    const Bytes second = literal(hello);
    twoLiterals.insert(twoLiterals.end(), second.begin(), second.end());
    Bytes cutLiteral = literal(hello);
    // The length octet goes from 11 to 14 while 11 bytes follow, so the data ends inside the
    // packet.
    cutLiteral[1] += 3;
    Bytes skipped = packet(4, Bytes(13, 0));
    skipped.insert(skipped.end(), hello.begin(), hello.end());
    skipped = packet(10, {'P', 'G', 'P'});
    const Bytes marked = [&] {
        Bytes m = packet(10, {'P', 'G', 'P'});
        const Bytes l = literal(hello);
        m.insert(m.end(), l.begin(), l.end());
        return m;
    }();
    Bytes trailing = seal(literal(hello));
    // 0xC2 alone is the start of another packet, placed outside the encrypted data.
    trailing.push_back(0xC2);
    Bytes partialKey = seal(literal(hello));
    // Replaces the length 4. Octets 224 to 254 announce a partial part of a power of two, and 0xE1
    // means 2 bytes.
    partialKey[1] = 0xE1; // the session key packet in partial parts
    // One byte over the limit and followed by a message that opens on its own, so the size is what
    // gets it refused.
    Bytes bigKey = packet(1, Bytes(pgpmsg::MAX_HEADER_PACKET + 1, 3));
    const Bytes sealedHello = seal(literal(hello));
    bigKey.insert(bigKey.end(), sealedHello.begin(), sealedHello.end());
    const struct {
        const char* what;
        Bytes message;
        int status;
    } cases[] = {
        {"a plain message", seal(literal(hello)), STATUS_OK},
        {"compressed as deep as allowed", seal(nested), STATUS_OK},
        {"a marker packet inside", seal(marked), STATUS_OK},
        {"compression nested too deep", seal(deep), STATUS_BAD_DATA},
        {"a compression bomb", seal(bomb), STATUS_INFLATE_LIMIT},
        {"two literal packets", seal(twoLiterals), STATUS_BAD_DATA},
        {"no literal packet", seal(packet(10, {'P', 'G', 'P'})), STATUS_BAD_DATA},
        {"an unknown packet inside", seal(packet(60, hello)), STATUS_BAD_DATA},
        {"an oversized signature packet", seal(bigSignature), STATUS_BAD_DATA},
        {"a literal packet cut short", seal(cutLiteral), STATUS_TRUNCATED},
        {"a literal packet shorter than its header", seal(packet(11, {'b', 5, 'a'})),
         STATUS_BAD_DATA},
        {"a changed modification code", seal(literal(hello), true, true), STATUS_BAD_SIGNATURE},
        {"the unprotected packet", seal(literal(hello), false), STATUS_UNAUTHENTICATED},
        {"bytes after the message", trailing, STATUS_BAD_DATA},
        {"a key packet in partial parts", partialKey, STATUS_BAD_DATA},
        {"an oversized key packet", bigKey, STATUS_BAD_DATA},
        {"no encrypted data", packet(3, {4, 9, 0, 8}), STATUS_TRUNCATED},
        {"not a packet", Bytes{0x12, 0x34}, STATUS_BAD_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        EXPECT_EQ(decryptWith(c.message, &out, nullptr, true, 0, 65536), c.status);
        if (c.status == STATUS_OK) {
            EXPECT_EQ(out, hello);
        } else {
            EXPECT_TRUE(out.size() <= hello.size()); // streamed, never more than the data
        }
    }
    // The unprotected packet with its flag; the absolute inflate limit.
    Bytes out;
    EXPECT_EQ(
        decryptWith(seal(literal(hello), false), &out, nullptr, true, PGP_ALLOW_UNAUTHENTICATED),
        STATUS_OK);
    EXPECT_EQ(out, hello);
    Handle h;
    ASSERT_EQ(cryptPgpCreate(&h.h, PGP_DECRYPT), STATUS_OK);
    ASSERT_EQ(cryptPgpAddPassPhrase(h.h, kPass, 6), STATUS_OK);
    // The literal packet around 1001 bytes inflates to 1010, just past the limit of 1000. The
    // limit is set before any input.
    ASSERT_EQ(cryptPgpSetInflateLimit(h.h, 1000), STATUS_OK);
    out.clear();
    EXPECT_EQ(run(h.h, seal(compressed(1, literal(Bytes(1001, 'a')))), &out), STATUS_INFLATE_LIMIT);
}

// With PGP_VERIFIED_ONLY nothing is pulled before the finish has checked the code; without it
// the data streams and a failure at the finish withdraws what was not pulled.
TEST_F(PgpMessage, VerifiedOnlyHoldsOutput) {
    Bytes plain(100000, 'v');
    Bytes message = encryptTo(plain, keys, 4, 0);
    for (bool hold : {true, false}) {
        Handle h;
        ASSERT_EQ(cryptPgpCreate(&h.h, PGP_DECRYPT | (hold ? PGP_VERIFIED_ONLY : 0)), STATUS_OK);
        ASSERT_EQ(cryptPgpAddPassPhrase(h.h, kPass, 6), STATUS_OK);
        // The last byte is withheld so that the finish must fail, though nearly all the data has
        // been decrypted by then.
        ASSERT_EQ(cryptPgpPush(h.h, message.data(), static_cast<int>(message.size()) - 1),
                  STATUS_OK);
        std::uint8_t buf[256];
        // Starts at -1 so that a pull which left it alone could not pass for the zero bytes
        // expected while output is held.
        int got = -1;
        ASSERT_EQ(cryptPgpPull(h.h, buf, sizeof buf, &got), STATUS_OK);
        EXPECT_EQ(got == 0, hold);
        EXPECT_EQ(cryptPgpFinish(h.h), STATUS_TRUNCATED);
        // At most 256 of the 100000 bytes were pulled above, so without the withdrawal this pull
        // would still find data.
        ASSERT_EQ(cryptPgpPull(h.h, buf, sizeof buf, &got), STATUS_OK);
        EXPECT_EQ(got, 0);
    }
}

TEST(PgpArmor, ChecksumLinesAndCuts) {
    pgpmsg::ArmorWriter w;
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    Bytes text;
    // 500 is not a multiple of 3, so the writer has to carry two bytes over to the second call.
    // Only that call passes true, which writes the checksum and the end line.
    w.write(data.data(), 500, false, &text);
    w.write(data.data() + 500, 500, true, &text);
    const std::string armored(text.begin(), text.end());
    {
        pgpmsg::ArmorReader r;
        Bytes out;
        const Bytes withHeaders = [&] {
            std::string t = armored;
            // The first line is 27 characters and a newline, so index 28 puts the headers directly
            // beneath it.
            t.insert(28, "Version: x\nComment: y\n");
            return Bytes(t.begin(), t.end());
        }();
        ASSERT_EQ(r.feed(withHeaders.data(), withHeaders.size(), &out), STATUS_OK);
        EXPECT_EQ(r.finish(), STATUS_OK);
        EXPECT_EQ(out, data);
    }
    // An = at the start of a line marks the checksum, whereas padding comes after data characters.
    // Adding 2 gives the first character of the checksum.
    const std::size_t sum = armored.find("\n=") + 2;
    // finish is looked at only when feed succeeds; the STATUS_OK beside a failing feed is a
    // filler. The replacements choose between A and B so that the character really changes.
    const struct {
        const char* what;
        std::string text;
        int feed, finish;
    } cases[] = {
        {"a changed checksum",
         std::string(armored).replace(sum, 1, armored[sum] == 'A' ? "B" : "A"),
         STATUS_BAD_SIGNATURE, STATUS_OK},
        {"a changed data character",
         std::string(armored).replace(40, 1, armored[40] == 'A' ? "B" : "A"), STATUS_BAD_SIGNATURE,
         STATUS_OK},
        {"no end line", armored.substr(0, armored.find("-----END")), STATUS_OK, STATUS_TRUNCATED},
        {"a character outside the alphabet", std::string(armored).replace(40, 1, "*"),
         STATUS_BAD_DATA, STATUS_OK},
        {"a long line", std::string(armored).insert(30, std::string(pgpmsg::ARMOR_LINE_MAX, 'A')),
         STATUS_BAD_DATA, STATUS_OK},
        {"another end line",
         std::string(armored).replace(armored.find("-----END"), 9, "-----END X"), STATUS_BAD_DATA,
         STATUS_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pgpmsg::ArmorReader r;
        Bytes out;
        const int s =
            r.feed(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size(), &out);
        EXPECT_EQ(s, c.feed);
        if (s == STATUS_OK) {
            EXPECT_EQ(r.finish(), c.finish);
        }
    }
}

// The building blocks against published values: AES key wrap (RFC 3394's first vector), the
// iterated S2K's count code, CRC-24 of the empty input.
TEST(PgpPieces, KeyWrapS2kAndCrc) {
    const std::uint8_t kek[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const std::uint8_t expected[24] = {0x1F, 0xA6, 0x8B, 0x0A, 0x81, 0x12, 0xB4, 0x47,
                                       0xAE, 0xF3, 0x4B, 0xD8, 0xFB, 0x5A, 0x7B, 0x82,
                                       0x9D, 0x3E, 0x86, 0x23, 0x71, 0xD2, 0xCF, 0xE5};
    std::uint8_t wrapped[24], unwrapped[16];
    ASSERT_EQ(pgpmsg::aesWrap(kek, 16, key, 16, wrapped), STATUS_OK);
    EXPECT_EQ(0, std::memcmp(wrapped, expected, 24));
    ASSERT_EQ(pgpmsg::aesUnwrap(kek, 16, wrapped, 24, unwrapped), STATUS_OK);
    EXPECT_EQ(0, std::memcmp(unwrapped, key, 16));
    // The unwrapped key has its own integrity check, so one changed bit is reported as a wrong key
    // instead of returning a wrong value.
    wrapped[23] ^= 1;
    EXPECT_EQ(pgpmsg::aesUnwrap(kek, 16, wrapped, 24, unwrapped), STATUS_WRONG_KEY);
    pgpmsg::S2k s2k;
    // Type 3, hash 8, eight salt bytes and the count octet, 11 bytes in all, which is what
    // parseS2k returns. 0xFF decodes to (16 + 15) << (15 + 6) = 65011712, the largest count the
    // octet can express.
    const std::uint8_t iterated[] = {3, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
    EXPECT_EQ(pgpmsg::parseS2k(iterated, sizeof iterated, &s2k), 11);
    EXPECT_EQ(s2k.count, pgpmsg::S2K_COUNT_MAX);
    const std::uint8_t unknownHash[] = {3, 99, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
    EXPECT_EQ(pgpmsg::parseS2k(unknownHash, sizeof unknownHash, &s2k), STATUS_NO_ALGO);
    // With no bytes to process the initial value comes back unchanged.
    EXPECT_EQ(pgpmsg::crc24(pgpmsg::CRC24_INIT, nullptr, 0), 0xB704CEu);
}

} // namespace

// Signed, then encrypted: the signatures inside checked by a verifying handle given to the
// message's, its verdict after the modification detection code's.
TEST(PgpSignedMessage, SignaturesInsideAreCheckedWhenAVerifierIsGiven) {
    const long long created = 1600000000;
    Ctx key;
    key.h = pkctest::createPkc(ALGO_ED25519);
    ASSERT_EQ(cryptGenerateContextEx(key.h, ARG_DEFAULT), STATUS_OK);
    Bytes publicKey;
    // The creation time is part of what an OpenPGP fingerprint covers, so the public key, the
    // fingerprint and the signing parameters must share this value, or the verifier would look for
    // another key.
    ASSERT_EQ(pgp::certifiedPublicKey(key.h, created, "Sig <sig@example.org>", &publicKey),
              STATUS_OK);
    unsigned char fingerprint[20];
    ASSERT_EQ(cryptPgpFingerprint(key.h, created, fingerprint), STATUS_OK);
    const Bytes data(3000, 'd');
    Bytes signedPackets;
    {
        int s = 0;
        ASSERT_EQ(cryptPgpSigCreate(&s, PGP_SIG_SIGN | PGP_SIG_INLINE), STATUS_OK);
        const PgpSignParams p = {ALGO_SHA256, created + 10, fingerprint, "m.txt", created};
        EXPECT_EQ(cryptPgpSigSetSigner(s, key.h, &p), STATUS_OK);
        EXPECT_EQ(cryptPgpSigPush(s, data.data(), static_cast<int>(data.size())), STATUS_OK);
        EXPECT_EQ(cryptPgpSigFinish(s), STATUS_OK);
        std::uint8_t buf[8192];
        int got = 0;
        // One pull takes the whole result, so the buffer has to stay larger than the 3000 data
        // bytes and the packets around them.
        EXPECT_EQ(cryptPgpSigPull(s, buf, sizeof buf, &got), STATUS_OK);
        signedPackets.assign(buf, buf + got);
        (void)cryptPgpSigDestroy(s);
    }
    Bytes changed = signedPackets;
    changed[changed.size() / 2] ^= 1; // in the literal data
    // The message decrypted with a verifier: the status, the data and the first signer's result.
    auto open = [&](const Bytes& message, Bytes* out, PgpSigResult* result) {
        Handle h;
        int verifier = 0, keyset = 0;
        // The order matters: the verifier gets its keyset first and is then attached to the
        // decrypting handle before any input. It is queried after the run, because the result
        // exists only once the message has been read, and destroyed after that.
        EXPECT_EQ(cryptKeysetOpenMemory(&keyset, publicKey.data(),
                                        static_cast<int>(publicKey.size()), KEYSET_KEYRING),
                  STATUS_OK);
        EXPECT_EQ(cryptPgpSigCreate(&verifier, PGP_SIG_VERIFY), STATUS_OK);
        EXPECT_EQ(cryptPgpSigAddKeyset(verifier, keyset), STATUS_OK);
        EXPECT_EQ(cryptPgpCreate(&h.h, PGP_DECRYPT), STATUS_OK);
        EXPECT_EQ(cryptPgpAddPassPhrase(h.h, kPass, 6), STATUS_OK);
        EXPECT_EQ(cryptPgpSetVerifier(h.h, verifier), STATUS_OK);
        const int status = run(h.h, message, out, 100);
        *result = PgpSigResult{};
        (void)cryptPgpSigQuery(verifier, 0, result);
        (void)cryptPgpSigDestroy(verifier);
        (void)cryptKeysetClose(keyset);
        return status;
    };
    // seal computes the modification code over the packets it is given, so the changed data passes
    // that check and is refused by its signature alone. The last case is the reverse, good
    // signatures under a bad code. With a verifier attached, an unsigned message is refused too.
    const struct {
        const char* what;
        Bytes message;
        int status;
    } cases[] = {
        {"signed", seal(signedPackets), STATUS_OK},
        {"signed, compressed", seal(compressed(2, signedPackets)), STATUS_OK},
        {"the signed data changed", seal(changed), STATUS_BAD_SIGNATURE},
        {"not signed", seal(literal(data)), STATUS_BAD_DATA},
        {"signed, the modification code changed", seal(signedPackets, true, true),
         STATUS_BAD_SIGNATURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        PgpSigResult result;
        EXPECT_EQ(open(c.message, &out, &result), c.status);
        if (c.status == STATUS_OK) {
            EXPECT_EQ(out, data);
            EXPECT_EQ(result.status, STATUS_OK);
            EXPECT_EQ(0, std::memcmp(result.signerFingerprint, fingerprint, 20));
            EXPECT_STREQ(result.userId, "Sig <sig@example.org>");
        }
    }
    // Without a verifier the signatures are passed over as before.
    Bytes out;
    // The same changed packets open here, since their modification code is valid and nothing
    // checks the signature.
    EXPECT_EQ(decryptWith(seal(changed), &out, nullptr, true), STATUS_OK);
    // Only a verifying handle not yet used, only on a decrypting handle before its input.
    Handle dec, enc;
    ASSERT_EQ(cryptPgpCreate(&dec.h, PGP_DECRYPT), STATUS_OK);
    ASSERT_EQ(cryptPgpCreate(&enc.h, PGP_ENCRYPT), STATUS_OK);
    int signer = 0, used = 0;
    ASSERT_EQ(cryptPgpSigCreate(&signer, PGP_SIG_SIGN | PGP_SIG_INLINE), STATUS_OK);
    ASSERT_EQ(cryptPgpSigCreate(&used, PGP_SIG_VERIFY), STATUS_OK);
    (void)cryptPgpSigPush(used, "\n", 1); // used already
    // Three unfit second arguments on a handle that would accept a verifier: one made for signing,
    // one that already has input, and no handle.
    EXPECT_EQ(cryptPgpSetVerifier(dec.h, signer), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptPgpSetVerifier(dec.h, used), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptPgpSetVerifier(dec.h, 0), STATUS_BAD_ARG2);
    int inline_ = 0;
    ASSERT_EQ(cryptPgpSigCreate(&inline_, PGP_SIG_VERIFY), STATUS_OK);
    // Here the verifier is fit and the message handle is not, because it encrypts, so the status
    // differs from those above.
    EXPECT_EQ(cryptPgpSetVerifier(enc.h, inline_), STATUS_INITED);
    // None of these was accepted by a message handle, so the test still owns them; dec and enc
    // clean up after themselves.
    for (int h : {signer, used, inline_}) (void)cryptPgpSigDestroy(h);
}
