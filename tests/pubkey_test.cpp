// tests/pubkey_test.cpp: public-key encodings, key identifiers, identified public keys, hash
// records.
#include "core/memory_testing.h"
#include "encoding/encoding.h"
#include "pkc_support.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

namespace {

using namespace pkctest;

// Takes two characters at each step, so digits must come in whole pairs and a space may stand only
// between pairs: "300C 02" gives 30, 0C, 02.
Bytes hex(const char* text) {
    Bytes out;
    for (const char* p = text; *p != 0;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// The 2000-byte buffer is only an upper bound. The stream position after the write gives the real
// length, so it has to be read before the stream is detached.
Bytes encode(int algorithm, const PkcComponents* r) {
    Bytes out(2000);
    ByteStream s;
    EXPECT_EQ(openMemoryWriteStream(&s, out.data(), static_cast<int>(out.size())), STREAM_OK);
    EXPECT_EQ(writePublicKey(&s, algorithm, r), STREAM_OK);
    out.resize(static_cast<std::size_t>(streamPosition(&s)));
    detachStream(&s);
    return out;
}

// A template because the tests ask for identifiers of both PkcComponents and the WideComponents
// that readPublicKey returns. The id buffer is larger than the 28 bytes an identifier takes.
template <class Record> Bytes keyId(int algorithm, const Record* r) {
    std::uint8_t id[80];
    int length = 0;
    EXPECT_EQ(computeKeyId(algorithm, id, &length, r), STATUS_OK);
    return Bytes(id, id + length);
}

// Builds the identifier independently of computeKeyId: a fixed header followed by the SHA-1 of the
// public encoding. The header's length byte 1A is 26: four bytes for 0A0200CB, two for 0414 and
// twenty of hash, which makes 28 bytes in all.
Bytes expectedKeyId(const Bytes& encoding) {
    Bytes id = hex("301A0A0200CB0414");
    std::uint8_t hash[20];
    SHA1(encoding.data(), encoding.size(), hash);
    id.insert(id.end(), hash, hash + 20);
    return id;
}

// Zeroed throughout, so a component that a test leaves alone has bit length 0 and componentsFormat
// stays 0, meaning big-endian.
std::unique_ptr<PkcComponents> emptyRecord() {
    auto r = std::make_unique<PkcComponents>();
    std::memset(r.get(), 0, sizeof *r);
    return r;
}

TEST(PublicKeyEncoding, Rsa1024ExampleAndItsIdentifier) {
    const RsaKey& key = rsaKey(1024);
    auto r = rsaRecord(key, RsaForm::smallFirst);
    const Bytes encoding = encode(ALGO_RSA, r.get());
    // The outer length 88 is 136: three header bytes and 128 value bytes for the modulus, then
    // five bytes for the exponent 65537. A 1024-bit modulus has its top bit set, so strict DER
    // would put a 00 in front and start with 308189 02818100 instead.
    Bytes expected = hex("308188028180");
    const Bytes n = bnBytes(key.n.get());
    expected.insert(expected.end(), n.begin(), n.end());
    const Bytes tail = hex("0203010001");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(encoding, expected) << "no sign byte, exactly the component bytes";
    const Bytes id = keyId(ALGO_RSA, r.get());
    EXPECT_EQ(id, expectedKeyId(encoding));
    // The context carries the same identifier, and so does the little-endian record.
    {
        int handle = createPkc(ALGO_RSA);
        ASSERT_EQ(cryptLoadContext(handle, r.get(), 0), STATUS_OK);
        EXPECT_EQ(keyIdOf(handle), id);
        EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK);
    }
    auto le = rsaRecord(key, RsaForm::littleEndian);
    EXPECT_EQ(encode(ALGO_RSA, le.get()), encoding);
    EXPECT_EQ(keyId(ALGO_RSA, le.get()), id);
    EXPECT_EQ(le->componentsFormat, 1) << "the caller's record is not touched";
    // A sign byte counted into the modulus (as a DER INTEGER carries it) changes the encoding
    // but not the identifier.
    auto padded = rsaRecord(key, RsaForm::publicOnly);
    // Source and target overlap, so this must be memmove. The 128 modulus bytes move up by one to
    // free byte 0 for the zero, and 129 bytes make the 1032 bits set below.
    std::memmove(padded->components[0].value + 1, padded->components[0].value, 128);
    padded->components[0].value[0] = 0;
    padded->components[0].bitLength = 1032;
    // Just one byte is added: the modulus length goes from 80 to 81 and the outer length from 88
    // to 89, and both still fit the same length form.
    EXPECT_EQ(encode(ALGO_RSA, padded.get()).size(), encoding.size() + 1);
    EXPECT_EQ(keyId(ALGO_RSA, padded.get()), id);
    auto paddedLe = rsaRecord(key, RsaForm::littleEndian);
    // In this byte order the most significant byte comes last, so the extra zero goes after 01 00
    // 01. The bit length rises from 17 to 32, and the identifier must ignore that zero as well.
    paddedLe->components[1].value[3] = 0; // e = 65537 in four little-endian bytes
    paddedLe->components[1].bitLength = 32;
    EXPECT_EQ(keyId(ALGO_RSA, paddedLe.get()), id);
}

TEST(PublicKeyEncoding, ComponentSizesAndAlgorithms) {
    auto r = emptyRecord();
    // One bit more than 128 bytes hold, so the size has to round up to 129 bytes. The mark 77 in
    // the last of them shows that none is dropped.
    r->components[0].bitLength = 1025;
    r->components[0].value[0] = 0x01;
    r->components[0].value[128] = 0x77;
    r->components[1].bitLength = 2;
    r->components[1].value[0] = 0x02;
    r->components[2].bitLength = 8; // DSA g: not part of the public encoding
    r->components[2].value[0] = 0x99;
    r->components[3].bitLength = 16;
    r->components[3].value[0] = 0x12;
    r->components[3].value[1] = 0x34;
    const Bytes dh = encode(ALGO_DH, r.get());
    // Outer header 3, modulus header 3, modulus 129, and 3 for the one-byte second component. The
    // outer length byte 87 is 135, which is everything after the first three bytes.
    ASSERT_EQ(dh.size(), 3u + 3 + 129 + 3);
    EXPECT_EQ(Bytes(dh.begin(), dh.begin() + 7), hex("308187 028181 01"));
    EXPECT_EQ(dh[3 + 3 + 128], 0x77);
    const Bytes dsa = encode(ALGO_DSA, r.get());
    // The second and fourth components stand next to each other. If g were written, 020199 would
    // come between them.
    EXPECT_EQ(Bytes(dsa.end() - 7, dsa.end()), hex("020102 02021234"));
    EXPECT_EQ(keyId(ALGO_DSA, r.get()), expectedKeyId(dsa));
    EXPECT_NE(keyId(ALGO_DH, r.get()), keyId(ALGO_RSA, emptyRecord().get()));

    std::uint8_t id[80];
    std::memset(id, 0xEE, sizeof id);
    // The 7 here and the EE fill are marks: they must survive the call, since an algorithm without
    // a public-key form has to fail before either output is written.
    int length = 7;
    EXPECT_EQ(computeKeyId(ALGO_DES, id, &length, r.get()), STATUS_ERROR);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(id[0], 0xEE) << "left untouched";
    ByteStream s;
    std::uint8_t out[16];
    // Sixteen bytes cannot take the 129-byte modulus, so the write must report a full stream.
    ASSERT_EQ(openMemoryWriteStream(&s, out, sizeof out), STREAM_OK);
    EXPECT_EQ(writePublicKey(&s, ALGO_RSA, r.get()), STREAM_FULL);
    detachStream(&s);
}

// Owns the bytes for as long as the stream opened on them. The destructor detaches the stream,
// also when an ASSERT leaves the test early, and copying is deleted so that one stream is never
// detached through two objects.
struct Reader {
    Bytes data;
    ByteStream s;
    explicit Reader(Bytes d) : data(std::move(d)) {
        EXPECT_EQ(openMemoryReadStream(&s, data.data(), static_cast<int>(data.size())), STREAM_OK);
    }
    ~Reader() { detachStream(&s); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
};

// Starts zeroed, so the destructor can also run after a refused read, when components is still
// null, and frees the record of a successful one on every way out of a test.
struct ReadResult {
    PublicKeyReadResult r{};
    ~ReadResult() { destroyPublicKeyReadResult(&r); }
};

Bytes subjectPublicKeyInfo(const RsaKey& key) {
    unsigned char* der = nullptr;
    // With der null on entry, OpenSSL allocates the output itself, which is why the bytes are
    // copied and the buffer then goes back through OPENSSL_free.
    const int length = i2d_PUBKEY(key.pkey.get(), &der);
    EXPECT_GT(length, 0);
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

// Rounds bits up to whole bytes: 17 bits give 3 bytes, and 0 bits give an empty result. The bytes
// come out in the order the record stores them.
template <class Record> Bytes component(const Record* r, int i) {
    const auto& c = r->components[i];
    return Bytes(c.value, c.value + (c.bitLength + 7) / 8);
}

// Certificates carry a NULL after rsaEncryption and a sign byte in front of most moduli; the key
// read from one must be the key read anywhere else: same size, same identifier.
TEST(ReadPublicKey, OpenSslSubjectPublicKeyInfo) {
    // 1023 is the odd one out: its 128-byte modulus has the top bit clear, so DER adds no sign
    // byte, while the other sizes fill their top byte and get one.
    for (int bits : {1024, 1023, 2048, 4096}) {
        SCOPED_TRACE(bits);
        const RsaKey& key = rsaKey(bits);
        Bytes spki = subjectPublicKeyInfo(key);
        spki.push_back(0x5A); // whatever follows stays unread
        Reader in(spki);
        ReadResult result;
        // The result is the number of bytes consumed, so the appended mark is not counted and must
        // be the next byte on the stream.
        ASSERT_EQ(readPublicKey(&in.s, &result.r), static_cast<int>(spki.size() - 1));
        EXPECT_EQ(readByte(&in.s), 0x5A);
        EXPECT_EQ(result.r.algorithm, ALGO_RSA);
        EXPECT_EQ(result.r.componentsSize, static_cast<int>(sizeof(WideComponents)));
        const WideComponents* c = result.r.components;
        EXPECT_EQ(c->componentsFormat, 0);
        EXPECT_NE(c->isPublicKey, 0);
        // The exact bit count shows that the sign byte was removed and not counted as eight more
        // bits.
        EXPECT_EQ(c->components[0].bitLength, bits);
        EXPECT_EQ(c->components[1].bitLength, 17);
        EXPECT_EQ(component(c, 0), bnBytes(key.n.get()));
        auto priv = rsaRecord(key, RsaForm::opensslOrder);
        // One side was read from a public encoding and the other is a full private record, so the
        // identifier may depend on the public components only.
        EXPECT_EQ(keyId(ALGO_RSA, c), keyId(ALGO_RSA, priv.get()));
        int handle = createPkc(ALGO_RSA);
        ASSERT_EQ(loadRsaKey(handle, c), STATUS_OK);
        EXPECT_EQ(record(handle)->keySizeBits, bits);
        EXPECT_EQ(cryptDestroyContext(handle), STATUS_OK);
    }
}

// SEQUENCE { SEQUENCE { identifier }, BIT STRING { 0, key } }, short lengths only.
Bytes identified(const char* identifier, const Bytes& key) {
    const Bytes oid = hex(identifier);
    Bytes out;
    // Two header bytes for the inner SEQUENCE, then the BIT STRING's tag, length and unused-bits
    // byte. An 11-byte identifier and an 8-byte key give 2 + 11 + 3 + 8 = 24. The total must stay
    // below 128 for the single length byte to hold it.
    const std::size_t inner = 2 + oid.size() + 3 + key.size();
    out.push_back(0x30);
    out.push_back(static_cast<std::uint8_t>(inner));
    out.push_back(0x30);
    out.push_back(static_cast<std::uint8_t>(oid.size()));
    for (std::uint8_t b : oid) out.push_back(b);
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(key.size() + 1));
    out.push_back(0x00);
    for (std::uint8_t b : key) out.push_back(b);
    return out;
}

TEST(ReadPublicKey, IdentifiersAndOurOwnForm) {
    auto group = emptyRecord();
    group->components[0].bitLength = 16;
    // The top bit is set and our own encoding adds no sign byte, so the reader must take C307 as a
    // positive number and not as a negative INTEGER.
    group->components[0].value[0] = 0xC3;
    group->components[0].value[1] = 0x07;
    group->components[1].bitLength = 2;
    group->components[1].value[0] = 0x02;
    const Bytes key = encode(ALGO_DH, group.get());
    struct Case {
        const char* identifier;
        int algorithm;
    } cases[] = {{"06092A864886F70D010301", ALGO_DH}, {"06092A864886F70D010101", ALGO_RSA}};
    // Both cases carry the same key bytes, so the identifier alone decides the algorithm.
    for (const Case& c : cases) {
        Reader in(identified(c.identifier, key));
        ReadResult result;
        ASSERT_EQ(readPublicKey(&in.s, &result.r), static_cast<int>(in.data.size()));
        EXPECT_EQ(result.r.algorithm, c.algorithm);
        EXPECT_EQ(component(result.r.components, 0), hex("C307"));
        EXPECT_EQ(component(result.r.components, 1), hex("02"));
    }
    // DSA: p, q, y land in components 1, 2 and 4.
    Reader dsa(identified("06052B0E03020C", hex("300C 020111 020122 020100 020133")));
    ReadResult d;
    ASSERT_GT(readPublicKey(&dsa.s, &d.r), 0);
    EXPECT_EQ(d.r.algorithm, ALGO_DSA);
    // Indexes 0, 1 and 3 are components 1, 2 and 4 counted from one. Index 2 belongs to g, which
    // the key's integer list does not carry.
    EXPECT_EQ(component(d.r.components, 0), hex("11"));
    EXPECT_EQ(component(d.r.components, 1), hex("22"));
    EXPECT_EQ(component(d.r.components, 3), Bytes{}); // a zero keeps no byte at all
    EXPECT_EQ(d.r.components->components[3].bitLength, 0);

    // An unknown identifier (the X9.57 DSA one): skipped whole, nothing allocated.
    Bytes unknown = identified("06072A8648CE380401", key);
    // Marks the first byte after the structure. Reading it below proves that the stream was moved
    // past the whole key even though the algorithm was refused.
    unknown.push_back(0x77);
    Reader u(unknown);
    ReadResult none;
    EXPECT_EQ(readPublicKey(&u.s, &none.r), STATUS_NO_ALGO);
    EXPECT_EQ(none.r.components, nullptr);
    EXPECT_EQ(readByte(&u.s), 0x77);
}

TEST(ReadPublicKey, MalformedInput) {
    const Bytes good = identified("06092A864886F70D010101", hex("3006 020101 020103"));
    std::vector<Bytes> bad = {
        hex("31"),                                           // not a SEQUENCE
        hex("3010 3100"),                                    // inner not a SEQUENCE
        hex("3010 300B 04092A864886F70D010101"),             // identifier tag
        hex("3012 300B 06092A864886F70D010101 0400"),        // not a BIT STRING
        hex("3014 300B 06092A864886F70D010101 030300 3101"), // key not a SEQUENCE
        Bytes(good.begin(), good.end() - 2),                 // truncated
        hex("30847FFFFFFF 300B"),                            // outer length overflows the end
    };
    // Each refusal must leave the result as it was before the call: no record to free and
    // algorithm still 0.
    for (const Bytes& b : bad) {
        Reader in(b);
        ReadResult result;
        EXPECT_EQ(readPublicKey(&in.s, &result.r), STATUS_BAD_DATA);
        EXPECT_EQ(result.r.components, nullptr);
        EXPECT_EQ(result.r.algorithm, 0);
    }
    Reader in(good);
    ReadResult result;
    // Armed only now, with input already known to be well formed, so the failure comes from memory
    // and not from parsing. It is set back to 0 right after the read so that later tests do not
    // inherit it.
    setAllocationFaultCountdown(1);
    EXPECT_EQ(readPublicKey(&in.s, &result.r), STATUS_NO_MEMORY);
    setAllocationFaultCountdown(0);
    EXPECT_EQ(result.r.components, nullptr);
}

// An INTEGER longer than a component holds (8193 bits; or 1024 value bytes behind nine zero
// bytes, more than the reader's scratch takes in) is malformed, never a key cut short.
TEST(ReadPublicKey, OverlongComponentIsRefused) {
    // Builds the key from the inside out, because each length covers everything within it:
    // INTEGERs, SEQUENCE, unused-bits byte, BIT STRING, algorithm, outer SEQUENCE.
    auto spkiWith = [](const Bytes& integer) {
        auto wrap = [](std::uint8_t tag, const Bytes& content) {
            Bytes out(4 + content.size());
            out[0] = tag;
            // Two length bytes follow, so 1024 bytes of content become 82 04 00. Everything
            // wrapped here is longer than 255 bytes, so this is also the shortest form.
            out[1] = 0x82;
            out[2] = static_cast<std::uint8_t>(content.size() >> 8);
            out[3] = static_cast<std::uint8_t>(content.size());
            std::copy(content.begin(), content.end(), out.begin() + 4);
            return out;
        };
        Bytes key = wrap(0x02, integer);
        const Bytes e = hex("020103");
        key.insert(key.end(), e.begin(), e.end());
        Bytes bits = {0x00};
        const Bytes sequence = wrap(0x30, key);
        bits.insert(bits.end(), sequence.begin(), sequence.end());
        Bytes body = hex("300B 06092A864886F70D010101");
        const Bytes bitString = wrap(0x03, bits);
        body.insert(body.end(), bitString.begin(), bitString.end());
        return wrap(0x30, body);
    };
    // The limit from both sides: 1024 bytes starting with 81 are exactly 8192 bits, while 1025
    // bytes starting with 01 are 8193. The padded one holds a value as large as the first but
    // spreads it over 1033 bytes.
    Bytes largest(1024, 0x44), over(1025, 0x44), padded(9 + 1024, 0x44);
    largest[0] = 0x81;
    over[0] = 0x01;
    std::fill(padded.begin(), padded.begin() + 9, 0);
    padded[9] = 0x81;
    const struct {
        Bytes integer;
        bool fits;
    } cases[] = {{largest, true}, {over, false}, {padded, false}};
    for (const auto& [integer, fits] : cases) {
        const Bytes spki = spkiWith(integer);
        Reader in(spki);
        ReadResult result;
        const int r = readPublicKey(&in.s, &result.r);
        if (fits) {
            ASSERT_EQ(r, static_cast<int>(spki.size()));
            EXPECT_EQ(result.r.components->components[0].bitLength, 8192);
            EXPECT_EQ(component(result.r.components, 0), integer);
        } else {
            EXPECT_EQ(r, STATUS_BAD_DATA) << integer.size();
            EXPECT_EQ(result.r.components, nullptr);
        }
    }
}

TEST(HashInfo, WriteSizeAndRead) {
    std::uint8_t digest[20];
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(i);
    HashInfo info;
    initHashInfo(&info, ALGO_SHA, digest, 20);
    // The default tag gives 30. Tag 2 replaces it with A2, context-specific and constructed, and
    // nothing after that byte changes.
    for (int tag : {DEFAULT_TAG, 2}) {
        Bytes out(100);
        ByteStream s;
        ASSERT_EQ(openMemoryWriteStream(&s, out.data(), 100), STREAM_OK);
        ASSERT_EQ(writeHashInfo(&s, &info, tag), STREAM_OK);
        out.resize(static_cast<std::size_t>(streamPosition(&s)));
        detachStream(&s);
        EXPECT_EQ(static_cast<int>(out.size()), sizeofHashInfo(&info));
        Bytes expected = hex(tag == DEFAULT_TAG ? "301A0A0200CB0414" : "A21A0A0200CB0414");
        expected.insert(expected.end(), digest, digest + 20);
        EXPECT_EQ(out, expected);
        // Only the default form is read back, since readHashInfo is given no tag to expect.
        if (tag != DEFAULT_TAG) continue;
        Reader in(out);
        HashInfo back;
        initHashInfo(&back, 0, nullptr, 0);
        // 28 is the whole record: two header bytes and the 26 that the length byte 1A announces.
        ASSERT_EQ(readHashInfo(&in.s, &back, true), 28);
        EXPECT_EQ(back.algorithm, ALGO_SHA);
        EXPECT_EQ(back.hashLength, 20);
        EXPECT_EQ(back.variantFlag, 0);
        EXPECT_EQ(std::memcmp(back.hashValue, digest, 20), 0);
    }
    // The variant group: read for SHA, refused for another algorithm.
    Reader sha0(hex("300D 0A0200CB A003010101 0402AABB"));
    HashInfo v;
    // Returns 15, two header bytes and 13 of content. The two-byte hash is accepted as it stands,
    // so the reader does not tie the length to SHA's twenty bytes.
    ASSERT_EQ(readHashInfo(&sha0.s, &v, true), 15);
    EXPECT_EQ(v.variantFlag, 1);
    EXPECT_EQ(v.hashLength, 2);
    Reader md5(hex("300D 0A0200CA A003010101 0402AABB"));
    EXPECT_EQ(readHashInfo(&md5.s, &v, true), STATUS_NO_ALGO);
    int algorithm = 0;
    // Starts at 9 so that the 0 expected below must have been written by the call when no variant
    // group is present.
    std::uint8_t flag = 9;
    Reader untagged(hex("1A0A0200CB0414"));
    // With false the SEQUENCE tag counts as already read, so the data starts at the length byte.
    // That byte and the four of 0A0200CB make 5, and the hash itself is left unread.
    EXPECT_EQ(readHashAlgorithm(&untagged.s, &algorithm, &flag, false), 5);
    EXPECT_EQ(algorithm, ALGO_SHA);
    EXPECT_EQ(flag, 0);
    Reader wrong(hex("311A0A0200CB0414"));
    EXPECT_EQ(readHashInfo(&wrong.s, &v, true), STATUS_BAD_DATA);
    // The error is kept in the stream too, not just returned.
    EXPECT_EQ(streamStatus(&wrong.s), STREAM_BAD_DATA);
}

} // namespace
