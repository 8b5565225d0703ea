// tests/age_test.cpp: age files through the stream handle: the format pieces, round trips of
// every size class, files made by the age binary, and each refusal the format demands.
#include "envelope/envelope.h"
#include "hashes/hashes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The pair of tests/data/age/identity.txt (made by age-keygen).
constexpr const char* identity =
    "AGE-SECRET-KEY-10MZMF8K2JVLWUXN78MER45RRMN44K22SJCN2XADQ3WX4W9PSY2WS0KUZV5";
// The public half of `identity`; Bech32AndBase64 derives it again from the secret, so the two
// constants must be replaced together.
constexpr const char* recipient = "age1a4h6lyd38t2t5xjclafwzkj8fg0tgdwwvnyk7sqftfeppkrcr9xqngknaa";

// Binary mode keeps the bytes as they are, which matters for ciphertext. A file that can't be
// opened gives an empty vector rather than an error, so a wrong name shows up later as a failed
// comparison or status.
Bytes readData(const char* name) {
    std::ifstream f(std::string(TESSERA_TEST_DATA "/age/") + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Pushes input in pieces of `piece` bytes, pulls after each call; the status of the first
// failure, else of the finish.
int run(int h, const Bytes& input, Bytes* output, std::size_t piece = 1000) {
    // Pulls until a call succeeds with zero bytes, since the output waiting may exceed the
    // 4096-byte buffer. Bytes are appended to `output`, so a caller that reuses a vector has to
    // clear it first.
    auto drain = [&] {
        std::uint8_t buf[4096];
        int got = 0;
        do {
            if (cryptAgePull(h, buf, sizeof buf, &got) != STATUS_OK) return false;
            output->insert(output->end(), buf, buf + got);
        } while (got > 0);
        return true;
    };
    // Empty input skips the loop altogether; an empty plaintext goes through the finish alone.
    for (std::size_t i = 0; i < input.size(); i += piece) {
        int status =
            cryptAgePush(h, input.data() + i, static_cast<int>(std::min(piece, input.size() - i)));
        // Drains before looking at the push status, so that whatever was released ahead of a
        // failure lands in `output`, where the tests bound its size. It also requires pull to keep
        // succeeding after a failed push: otherwise STATUS_ERROR hides the status the test
        // expects.
        if (!drain()) return STATUS_ERROR;
        if (status < 0) return status;
    }
    // Finishing can release the last chunk, so it needs its own drain before the status is
    // returned.
    int status = cryptAgeFinish(h);
    if (!drain()) return STATUS_ERROR;
    return status;
}

// Failures here are test failures and not a return value, so callers get the bytes only. The
// 7000-byte pieces do not divide age's 64 KiB chunk, so chunk ends fall inside a push.
Bytes encrypt(const Bytes& plain, int flags = 0, const char* to = recipient) {
    int h = 0;
    EXPECT_EQ(cryptAgeCreate(&h, AGE_ENCRYPT | flags), STATUS_OK);
    EXPECT_EQ(cryptAgeAddRecipient(h, to), STATUS_OK);
    Bytes out;
    EXPECT_EQ(run(h, plain, &out, 7000), STATUS_OK);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
    return out;
}

// Returns the status of the run unchecked, because the refusal tests expect particular failures.
// Setup and destroy must succeed even then. `plain` is appended to, and after a failure holds what
// came out before it.
int decrypt(const Bytes& file, Bytes* plain, const char* with = identity, std::size_t piece = 999) {
    int h = 0;
    EXPECT_EQ(cryptAgeCreate(&h, AGE_DECRYPT), STATUS_OK);
    EXPECT_EQ(cryptAgeAddIdentity(h, with), STATUS_OK);
    int status = run(h, file, plain, piece);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
    return status;
}

// The generator is seeded explicitly, so a failing case has the same bytes on the next run. Each
// byte is the low eight bits of one draw.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(g());
    return b;
}

TEST(AgeFormat, Bech32AndBase64) {
    std::string hrp;
    Bytes data;
    ASSERT_TRUE(age::bech32Decode(recipient, &hrp, &data));
    EXPECT_EQ(hrp, "age");
    ASSERT_EQ(data.size(), 32u);
    // Encoding the decoded bytes must give the very same string, so the decoder cannot have
    // dropped or altered anything.
    EXPECT_EQ(age::bech32Encode("age", data.data(), 32), recipient);
    char derived[AGE_RECIPIENT_SIZE];
    ASSERT_EQ(cryptAgeRecipientOf(identity, derived, sizeof derived), STATUS_OK);
    EXPECT_STREQ(derived, recipient);
    std::string bad = recipient;
    // Swaps in 'q', or 'p' if a 'q' already stands there, so the character is sure to change.
    // Bech32's checksum detects every single substitution.
    bad[10] = bad[10] == 'q' ? 'p' : 'q'; // the checksum
    EXPECT_FALSE(age::bech32Decode(bad, &hrp, &data));
    std::string outside = recipient; // 'b' is not a Bech32 character ('q' has its value 0)
    // The search starts at 4 to skip the "age1" prefix. Putting 'b' where a 'q' stood means a
    // decoder that reads unknown characters as 0 would still find the checksum correct, so only a
    // check of the alphabet refuses this string.
    outside[outside.find('q', 4)] = 'b';
    EXPECT_FALSE(age::bech32Decode(outside, &hrp, &data));
    std::string mixed = recipient;
    // Upper and lower case have the same value in Bech32, but one string may not mix them; the
    // checksum alone would not notice.
    mixed[4] = static_cast<char>(std::toupper(mixed[4]));
    EXPECT_FALSE(age::bech32Decode(mixed, &hrp, &data));
    int h = 0;
    ASSERT_EQ(cryptAgeCreate(&h, AGE_ENCRYPT), STATUS_OK);
    EXPECT_EQ(cryptAgeAddRecipient(h, identity), STATUS_BAD_ARG2); // the wrong kind of key
    EXPECT_EQ(cryptAgeAddRecipient(h, bad.c_str()), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);

    Bytes out;
    // Three characters carry 18 bits, two bytes and two bits over. 'E' is 000100, so the spare
    // bits are zero and the result is 00 01; 'F' is 000101 and leaves one set.
    EXPECT_TRUE(age::base64DecodeRaw("AAE", &out));
    out.clear();
    EXPECT_FALSE(age::base64DecodeRaw("AAF", &out)); // unused bits set: not canonical
    EXPECT_FALSE(age::base64DecodeRaw("AA=", &out));
    // A lone character carries six bits, too few for a byte.
    EXPECT_FALSE(age::base64DecodeRaw("A", &out));
}

// The sizes sit on both sides of a chunk boundary, where the choice of the last chunk can go
// wrong, and include the empty file.
TEST(AgeFormat, RoundTrips) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, age::CHUNK - 1, age::CHUNK,
                          age::CHUNK + 1, 3 * age::CHUNK, 3 * age::CHUNK + 5}) {
        for (int flags : {0, AGE_ARMOR}) {
            SCOPED_TRACE(std::to_string(n) + (flags ? " armored" : ""));
            Bytes plain = randomBytes(n, static_cast<unsigned>(n)), back;
            Bytes file = encrypt(plain, flags);
            // Rounds up, except that an empty file still has one chunk. An exact multiple gets no
            // empty chunk at its end: CHUNK bytes give 1, CHUNK + 1 give 2, and 3 * CHUNK + 5 give
            // 4.
            std::size_t chunks = n == 0 ? 1 : (n + age::CHUNK - 1) / age::CHUNK;
            // Only the binary form is measured; armor adds marker lines, line breaks and the
            // growth of Base64.
            if (flags == 0) {
                age::Header h;
                ASSERT_EQ(age::parseHeader(file.data(), file.size(), &h), STATUS_OK);
                // After the header come the 16-byte payload nonce, then the data with a 16-byte
                // tag for each chunk. With n = 0 that is h.length + 32.
                EXPECT_EQ(file.size(), h.length + 16 + n + 16 * chunks);
            }
            // A piece of 1 MiB hands over each of these files in a single push; 4097 makes the
            // pushes drift against the chunk boundaries.
            for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4097}}) {
                back.clear();
                ASSERT_EQ(decrypt(file, &back, identity, piece), STATUS_OK);
                EXPECT_EQ(back, plain);
            }
        }
    }
}

// Compatibility in the reading direction. Feeding one byte per push puts a call boundary at every
// position of the header, the armor lines and the chunks, so the reader has to keep its state
// across all of them.
TEST(AgeFormat, FilesOfTheAgeBinary) {
    Bytes expected = readData("hello.txt");
    for (const char* name : {"hello.age", "hello.age.asc"}) {
        Bytes back;
        EXPECT_EQ(decrypt(readData(name), &back, identity, 1), STATUS_OK) << name;
        EXPECT_EQ(back, expected) << name;
    }
}

TEST(AgeFormat, PassPhrase) {
    Bytes plain = randomBytes(100, 1), file, back;
    int h = 0;
    ASSERT_EQ(cryptAgeCreate(&h, AGE_ENCRYPT), STATUS_OK);
    // A work factor of 10 means 2^10 = 1024 scrypt rounds, which keeps the test quick.
    ASSERT_EQ(cryptAgeAddPassPhrase(h, "secret", 6, 10), STATUS_OK);
    // The refusal must leave the handle usable, since the run below still has to succeed with the
    // pass phrase.
    EXPECT_EQ(cryptAgeAddRecipient(h, recipient), STATUS_INITED); // scrypt stands alone
    ASSERT_EQ(run(h, plain, &file), STATUS_OK);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
    for (const char* phrase : {"secret", "Secret"}) {
        ASSERT_EQ(cryptAgeCreate(&h, AGE_DECRYPT), STATUS_OK);
        ASSERT_EQ(cryptAgeAddPassPhrase(h, phrase, 6, ARG_DEFAULT), STATUS_OK);
        // Cleared for each phrase, so that the check after the loop sees the output of the wrong
        // phrase only, which must be empty.
        back.clear();
        EXPECT_EQ(run(h, file, &back), phrase[0] == 's' ? STATUS_OK : STATUS_WRONG_KEY);
        EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
    }
    EXPECT_EQ(back, Bytes());
}

// A pass-phrase file built here from the format's rules, with chunks as given (data, last
// flag): a second writer, and the way to make files the library's writer never would.
Bytes craft(const std::vector<std::pair<Bytes, bool>>& chunks) {
    const std::uint8_t fileKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::uint8_t salt[16] = {0x55};
    // The scrypt salt is the 28-character label followed by the 16 salt bytes; only those 16 are
    // written in the stanza.
    Bytes fullSalt(28 + 16);
    std::memcpy(fullSalt.data(), "age-encryption.org/v1/scrypt", 28);
    std::memcpy(fullSalt.data() + 28, salt, 16);
    std::uint8_t kek[32], wrapped[32], nonce12[12] = {};
    // The cost 2 here and the " 1" in the stanza line below belong together: the header holds the
    // base-2 logarithm, 2^1 = 2. Changing one without the other gives the reader a different
    // wrapping key.
    EXPECT_EQ(
        cryptScrypt(kek, 32, "pw", 2, fullSalt.data(), static_cast<int>(fullSalt.size()), 2, 8, 1),
        STATUS_OK);
    // Seals with ChaCha20-Poly1305 and no associated data, the 16-byte tag placed straight after
    // the ciphertext. Empty input therefore gives just the tag, which is how an empty chunk looks
    // in the file.
    auto seal = [](const std::uint8_t* key, const std::uint8_t* nonce, const Bytes& in) {
        int ctx = 0;
        EXPECT_EQ(cryptCreateContextEx(&ctx, ALGO_CHACHA20_POLY1305, MODE_AEAD, ARG_NO_PARAMETER),
                  STATUS_OK);
        EXPECT_EQ(cryptLoadContext(ctx, key, 32), STATUS_OK);
        AeadParameters p = {nonce, 12, nullptr, 0};
        Bytes out(in.size() + 16);
        EXPECT_EQ(cryptAeadSeal(ctx, &p, in.data(), out.data(), static_cast<int>(in.size()),
                                out.data() + in.size()),
                  STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(ctx), STATUS_OK);
        return out;
    };
    // The 16-byte file key and its tag fill exactly the 32 bytes of `wrapped`. In Base64 these are
    // 43 characters, so the stanza body fits on one line shorter than 64 columns, which also ends
    // the stanza.
    Bytes w = seal(kek, nonce12, Bytes(fileKey, fileKey + 16));
    std::memcpy(wrapped, w.data(), 32);
    std::string header = "age-encryption.org/v1\n-> scrypt ";
    header += age::base64Encode(salt, 16, false);
    header += " 1\n";
    header += age::base64Encode(wrapped, 32, false);
    // The MAC covers the header up to and including these three dashes. The space, the MAC and the
    // newline are therefore added only after it has been computed.
    header += "\n---";
    std::uint8_t macKey[32], mac[32];
    // The MAC key comes from the file key with an empty salt and the label "header"; the payload
    // key below takes the payload nonce as salt and the label "payload", so the two keys differ.
    EXPECT_EQ(cryptHkdf(macKey, 32, fileKey, 16, nullptr, 0, "header", 6, ALGO_HMAC_SHA256),
              STATUS_OK);
    HmacState h;
    EXPECT_EQ(hmacStart(&h, ALGO_SHA256, macKey, 32), STATUS_OK);
    hmacAdd(&h, header.data(), static_cast<int>(header.size()));
    hmacEnd(&h, mac);
    header += ' ';
    header += age::base64Encode(mac, 32, false);
    header += '\n';
    const std::uint8_t nonce[16] = {9};
    std::uint8_t payloadKey[32];
    EXPECT_EQ(cryptHkdf(payloadKey, 32, fileKey, 16, nonce, 16, "payload", 7, ALGO_HMAC_SHA256),
              STATUS_OK);
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), nonce, nonce + 16);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // A chunk nonce is an 11-byte big-endian counter and then the last-chunk flag. The second
        // chunk, when last, ends in 01 01. Only the lowest counter byte is set here, which limits
        // a crafted file to 256 chunks.
        std::uint8_t n[12] = {};
        n[10] = static_cast<std::uint8_t>(i);
        n[11] = chunks[i].second ? 1 : 0;
        Bytes sealed = seal(payloadKey, n, chunks[i].first);
        file.insert(file.end(), sealed.begin(), sealed.end());
    }
    return file;
}

// The phrase must match the one `craft` uses; the work factor is read from the file.
int decryptPass(const Bytes& file, Bytes* plain) {
    int h = 0;
    EXPECT_EQ(cryptAgeCreate(&h, AGE_DECRYPT), STATUS_OK);
    EXPECT_EQ(cryptAgeAddPassPhrase(h, "pw", 2, ARG_DEFAULT), STATUS_OK);
    int status = run(h, file, plain, 5000);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
    return status;
}

TEST(AgeFormat, ChunkRules) {
    const Bytes full(age::CHUNK, 1), part(10, 2);
    // A lone empty chunk is how an empty file looks, but after other data an empty last chunk is
    // refused although its tag holds. The two short chunks make 26 + 26 bytes, less than one full
    // sealed chunk, so the reader takes them for one and the tag fails. A full chunk flagged last
    // but followed by more data is opened as not last, and fails as well.
    struct Case {
        const char* what;
        std::vector<std::pair<Bytes, bool>> chunks;
        int status;
    } cases[] = {
        {"one empty last chunk", {{Bytes(), true}}, STATUS_OK},
        {"full, then short last", {{full, false}, {part, true}}, STATUS_OK},
        {"full, then an empty last chunk", {{full, false}, {Bytes(), true}}, STATUS_BAD_DATA},
        {"a short chunk that is not the last", {{part, false}, {part, true}}, STATUS_BAD_SIGNATURE},
        {"no last chunk", {{full, false}}, STATUS_TRUNCATED},
        {"two last chunks", {{full, true}, {part, true}}, STATUS_BAD_SIGNATURE},
    };
    for (const Case& c : cases) {
        Bytes back;
        EXPECT_EQ(decryptPass(craft(c.chunks), &back), c.status) << c.what;
        // A first full chunk that authenticated may already have come out before the failure, but
        // nothing after it.
        if (c.status != STATUS_OK) {
            EXPECT_LE(back.size(), age::CHUNK) << c.what;
        }
    }
}

// A header from its text, MAC and all left as written: refusals come before the MAC.
int decryptText(const std::string& text, const char* with = identity) {
    // The plaintext is dropped; these tests look at the status alone.
    Bytes back;
    return decrypt(Bytes(text.begin(), text.end()), &back, with);
}

TEST(AgeFormat, HeaderRefusals) {
    Bytes file = encrypt(Bytes(10, 1));
    std::string text(file.begin(), file.end());
    // Cuts the file so that the cases can swap one part and keep the rest: `line2` starts the
    // stanza line, `body` the line with the wrapped key. "-> X25519 " is 10 characters long and a
    // 32-byte share takes 43. `tail` runs from the body through the MAC line to the end of the
    // payload.
    std::size_t line2 = text.find('\n') + 1;
    std::size_t body = text.find('\n', line2) + 1;
    std::string share = text.substr(line2 + 10, 43);
    std::string tail = text.substr(body);
    // The first "---" in the text is the MAC line, and 48 skips it whole: "--- ", 43 characters
    // and the newline. A share of 43 characters has 258 bits for 256, so a final 'B' sets a spare
    // bit. One of 42 'A' leaves its spare bits zero, so only its length can be at fault. The
    // unknown stanza with a body line of 64 columns needs the empty line after it, because a full
    // line does not end a body.
    struct Case {
        std::string text;
        int status;
    } cases[] = {
        {"age-encryption.org/v2\n" + text.substr(line2), STATUS_BAD_DATA},
        {text.substr(0, line2) + "-> X25519 " + share + " extra\n" + tail, STATUS_BAD_DATA},
        {text.substr(0, line2) + "-> X25519 " + share.substr(0, 42) + "B\n" + tail,
         STATUS_BAD_DATA},
        {text.substr(0, line2) + "->  X25519 " + share + "\n" + tail, STATUS_BAD_DATA},
        {text.substr(0, line2) + "-> X25519 " + std::string(43, 'A') + "\n" + tail,
         STATUS_BAD_DATA}, // a low-order share
        {text.substr(0, line2) + "-> X25519 " + share + "\n" + tail.substr(0, 43) + "B\n" +
             tail.substr(44),
         STATUS_BAD_DATA}, // the body's unused bits set
        {text.substr(0, line2) + "-> X25519 " + std::string(42, 'A') + "\n" + tail,
         STATUS_BAD_DATA}, // a share of 31 bytes
        {text.substr(0, line2) + "-> X25519 " + share + "\n" + std::string(42, 'A') +
             tail.substr(43),
         STATUS_BAD_DATA}, // a body of 31 bytes
        {text.substr(0, line2) + "-> X25519\x01 " + share + "\n" + tail, STATUS_BAD_DATA},
        {text.substr(0, line2) + "-> scrypt AAAAAAAAAAAAAAAAAAAAAA 10\n" + std::string(43, 'A') +
             "\n" + text.substr(line2),
         STATUS_BAD_DATA}, // scrypt beside another stanza
        {text.substr(0, line2) + "-> scrypt AAAAAAAAAAAAAAAAAAAAAA 21\n" + std::string(43, 'A') +
             "\n" + text.substr(text.find("---")),
         STATUS_BAD_DATA}, // over the work factor's cap
        {text.substr(0, line2) + "-> unknown kind\n" + std::string(64, 'A') + "\n\n" +
             text.substr(line2),
         STATUS_BAD_SIGNATURE}, // skipped, so the MAC no longer holds
        {text.substr(0, line2) + "-> unknown\n" + std::string(68, 'A') + "\n\n" +
             text.substr(line2),
         STATUS_BAD_DATA}, // a body line over 64 columns
        {text.substr(0, text.find("---")) + "---\n" + text.substr(text.find("---") + 48),
         STATUS_BAD_DATA},
        {text.substr(0, line2) + std::string(AGE_HEADER_MAX + 10, 'x'), STATUS_BAD_DATA},
        {text.substr(0, line2) + "-> a\n" + std::string(AGE_HEADER_MAX, 'A'), STATUS_BAD_DATA},
    };
    for (const Case& c : cases) EXPECT_EQ(decryptText(c.text), c.status) << c.text.substr(0, 200);
    // The unchanged text must still open, which shows that the refusals above come from the edits.
    EXPECT_EQ(decryptText(text), STATUS_OK);
    char other[AGE_IDENTITY_SIZE], otherRecipient[AGE_RECIPIENT_SIZE];
    ASSERT_EQ(cryptAgeGenerateIdentity(other, sizeof other, otherRecipient, sizeof otherRecipient),
              STATUS_OK);
    // An identity that fits no stanza is reported apart from damage: the header itself is well
    // formed.
    EXPECT_EQ(decryptText(text, other), STATUS_WRONG_KEY);
}

TEST(AgeFormat, PayloadRefusals) {
    // Two full chunks, so the last one is full too and the reader can't tell it from its length.
    Bytes plain = randomBytes(2 * age::CHUNK, 2), back;
    Bytes file = encrypt(plain);
    age::Header h;
    ASSERT_EQ(age::parseHeader(file.data(), file.size(), &h), STATUS_OK);
    // Start of the first sealed chunk, past the header and the 16-byte nonce.
    std::size_t payload = h.length + 16;
    // Every changed region: the header, its MAC, the nonce, each chunk and its tag.
    for (std::size_t at : {std::size_t{30}, h.length - 5, h.length + 3, payload + 5,
                           payload + age::CHUNK + 3, file.size() - 1}) {
        Bytes changed = file;
        // Flipping 0x20 changes the case of a letter but turns a digit into a control character:
        // at offset 30 the '9' of X25519 becomes 0x19. A changed header may thus be malformed or
        // merely fail its MAC, which is why either status is accepted.
        changed[at] ^= 0x20;
        back.clear();
        int status = decrypt(changed, &back);
        EXPECT_TRUE(status == STATUS_BAD_SIGNATURE || status == STATUS_BAD_DATA) << at;
        // Nothing of a chunk that failed comes out.
        EXPECT_LE(back.size(), at > payload ? (at - payload) / (age::CHUNK + 16) * age::CHUNK : 0)
            << at;
    }
    // What is left after the cut decides the status. Ten payload bytes are fewer than a tag, so
    // the file is truncated. Without its final byte the second chunk is still long enough to be
    // tried as a short last chunk, and its tag fails. A cut at the chunk boundary leaves a valid
    // chunk that is not the last.
    struct Cut {
        std::size_t length;
        int status;
    } cuts[] = {
        {h.length - 1, STATUS_TRUNCATED},
        {h.length + 15, STATUS_TRUNCATED},
        {h.length + 16, STATUS_TRUNCATED},
        {payload + 10, STATUS_TRUNCATED},
        {payload + age::CHUNK + 16, STATUS_TRUNCATED}, // at a chunk boundary
        {file.size() - 1, STATUS_BAD_SIGNATURE},
    };
    for (const Cut& c : cuts) {
        back.clear();
        EXPECT_EQ(decrypt(Bytes(file.begin(), file.begin() + c.length), &back), c.status)
            << c.length;
        EXPECT_LE(back.size(), age::CHUNK);
    }
    // One byte more means the second full chunk can no longer be the last, so it is opened with
    // the flag clear and fails. The first chunk has come out by then, hence the exact size below.
    Bytes appended = file;
    appended.push_back(0);
    back.clear();
    EXPECT_EQ(decrypt(appended, &back), STATUS_BAD_SIGNATURE);
    EXPECT_EQ(back.size(), age::CHUNK);
}

TEST(AgeFormat, ArmorRefusals) {
    Bytes file = encrypt(Bytes(200, 3), AGE_ARMOR);
    std::string text(file.begin(), file.end());
    // Start of the first Base64 line, just after the BEGIN marker.
    std::size_t first = text.find('\n') + 1;
    std::string endLine = std::string(age::ARMOR_END) + "\n";
    struct Case {
        std::string text;
        int status;
    } cases[] = {
        {"  \n" + text + "\n \n", STATUS_OK},
        {text.substr(0, text.size() - endLine.size()), STATUS_TRUNCATED},
        {text + "x", STATUS_BAD_DATA},
        {text.substr(0, first) + text.substr(first + 1), STATUS_BAD_DATA}, // a 63-column line
        {text.substr(0, first) + "A" + text.substr(first), STATUS_BAD_DATA},
        {"-----BEGIN AGE FILE-----\n" + text.substr(first), STATUS_BAD_DATA},
        {std::string(1100, ' ') + text, STATUS_BAD_DATA},
    };
    for (const Case& c : cases) EXPECT_EQ(decryptText(c.text), c.status) << c.text.substr(0, 120);
    // Lines of 64 columns but the last: a longer one is refused even when it decodes.
    for (std::size_t columns : {std::size_t{64}, std::size_t{68}}) {
        // 68 is a multiple of four, so that line is valid Base64 and only its length can be the
        // reason to refuse it. "AAAA" follows as the shorter last line.
        std::string lines = std::string(age::ARMOR_BEGIN) + "\n" + std::string(columns, 'A') +
                            "\nAAAA\n" + std::string(age::ARMOR_END) + "\n";
        // The armor reader is fed directly because the decoded bytes are zeros, not an age file;
        // through the handle both widths would fail.
        age::ArmorReader reader;
        Bytes decoded;
        const int status = reader.feed(reinterpret_cast<const std::uint8_t*>(lines.data()),
                                       lines.size(), &decoded);
        EXPECT_EQ(status, columns == 64 ? STATUS_OK : STATUS_BAD_DATA) << columns;
    }
    // Padding that leaves bits set is another encoding of the same bytes: refused.
    std::size_t endAt = text.size() - endLine.size() - 1, pad = text.rfind('=', endAt);
    ASSERT_NE(pad, std::string::npos);
    std::string loose = text;
    std::size_t last = text.find_last_not_of('=', endAt);
    loose[last] = static_cast<char>(loose[last] + 1);
    EXPECT_NE(decryptText(loose), STATUS_OK);
}

Bytes readSsh(const std::string& name) {
    std::ifstream f(std::string(TESSERA_TEST_DATA "/openssh/") + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// ssh-ed25519 and ssh-rsa stanzas with the OpenSSH keys of tests/data/openssh: round trips,
// encrypted keys, and the stanza's refusals.
TEST(AgeFormat, SshStanzas) {
    for (const char* type : {"ed25519", "rsa"}) {
        SCOPED_TRACE(type);
        const std::string base = type;
        Bytes pub = readSsh(base + "-nopsw.key.pub");
        std::string line(pub.begin(), pub.end());
        while (!line.empty() && line.back() == '\n') line.pop_back();
        const Bytes plain = randomBytes(age::CHUNK + 3, 4);
        Bytes file = encrypt(plain, 0, line.c_str());
        for (const char* keyName : {"-nopsw.key", "-psw.key"}) {
            Bytes key = readSsh(base + keyName), back;
            int h = 0;
            ASSERT_EQ(cryptAgeCreate(&h, AGE_DECRYPT), STATUS_OK);
            // Both key files are tried on a file made for the public key of the unencrypted one.
            const bool encrypted = std::strcmp(keyName, "-psw.key") == 0;
            if (encrypted) {
                // Without its pass phrase an encrypted key is refused, but the handle stays
                // usable: the same key is added to it again just below.
                EXPECT_EQ(
                    cryptAgeAddSshIdentity(h, key.data(), static_cast<int>(key.size()), nullptr, 0),
                    STATUS_WRONG_KEY);
            }
            ASSERT_EQ(cryptAgeAddSshIdentity(h, key.data(), static_cast<int>(key.size()),
                                             encrypted ? "password" : nullptr, encrypted ? 8 : 0),
                      STATUS_OK);
            int status = run(h, file, &back);
            EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
            // The nopsw and psw keys are different keys: only the first opens the file.
            EXPECT_EQ(status, encrypted ? STATUS_WRONG_KEY : STATUS_OK) << keyName;
            if (!encrypted) {
                EXPECT_EQ(back, plain);
            }
        }
    }
    Bytes ed = readSsh("ed25519-nopsw.key");
    Bytes pub = readSsh("ed25519-nopsw.key.pub");
    std::string line(pub.begin(), pub.end());
    line.resize(line.find_last_not_of('\n') + 1);
    Bytes file = encrypt(Bytes(5, 5), 0, line.c_str());
    std::string text(file.begin(), file.end());
    std::size_t line2 = text.find('\n') + 1, body = text.find('\n', line2) + 1;
    std::string stanza = text.substr(line2, body - line2 - 1), tail = text.substr(body);
    // "-> ssh-ed25519 " takes 15 characters, the tag 6 (four bytes in Base64), and after one space
    // the share starts at 22.
    std::string tag = stanza.substr(15, 6), share = stanza.substr(22);
    // Decrypts on a new handle each time, since a failed one could not take the next case; the key
    // is the one the file was made for, so a failure comes from the edited header.
    auto with = [&](const std::string& header) {
        int h = 0;
        EXPECT_EQ(cryptAgeCreate(&h, AGE_DECRYPT), STATUS_OK);
        EXPECT_EQ(cryptAgeAddSshIdentity(h, ed.data(), static_cast<int>(ed.size()), nullptr, 0),
                  STATUS_OK);
        Bytes back, in(header.begin(), header.end());
        int status = run(h, in, &back);
        EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
        return status;
    };
    const std::string head = text.substr(0, line2);
    EXPECT_EQ(with(text), STATUS_OK);
    EXPECT_EQ(with(head + "-> ssh-ed25519 " + tag + "\n" + tail), STATUS_BAD_DATA);
    EXPECT_EQ(with(head + "-> ssh-ed25519 " + tag + " " + std::string(43, 'A') + "\n" + tail),
              STATUS_BAD_DATA); // a low-order share
    // 42 characters hold 31 bytes and four spare bits. 'Q' is 010000, which leaves those bits
    // zero, so the encoding is canonical and the length alone is wrong.
    EXPECT_EQ(with(head + "-> ssh-ed25519 " + tag + " " + std::string(41, 'A') + "Q\n" + tail),
              STATUS_BAD_DATA); // a share of 31 bytes
    EXPECT_EQ(with(head + "-> ssh-ed25519 " + tag + " " + share + " extra\n" + tail),
              STATUS_BAD_DATA);
    // A tag that doesn't match makes the stanza someone else's and not malformed, so the result is
    // the missing key.
    EXPECT_EQ(with(head + "-> ssh-ed25519 AAAAAA " + share + "\n" + tail),
              STATUS_WRONG_KEY); // another key's tag
    // A malformed ssh-rsa stanza is refused even though the only identity here is an Ed25519 one.
    EXPECT_EQ(with(head + "-> ssh-rsa " + tag + " x\n" + tail), STATUS_BAD_DATA);
    // Keys age refuses: RSA under 2048 bits; key types without a stanza.
    int h = 0;
    ASSERT_EQ(cryptAgeCreate(&h, AGE_DECRYPT), STATUS_OK);
    Bytes ecdsa = readSsh("ecdsa-nopsw.key");
    // A readable key of a type age has no stanza for is told apart from bytes that are no key at
    // all, as in the next check.
    EXPECT_EQ(cryptAgeAddSshIdentity(h, ecdsa.data(), static_cast<int>(ecdsa.size()), nullptr, 0),
              STATUS_UNSUPPORTED_KEY);
    EXPECT_EQ(cryptAgeAddSshIdentity(h, "junk", 4, nullptr, 0), STATUS_BAD_DATA);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
}

// Calls on one handle from several threads take turns; a destroy meanwhile waits for the calls
// in progress, and every later call sees a dead handle.
TEST(AgeFormat, ThreadsAndDestroy) {
    for (int round = 0; round < 20; ++round) {
        int h = 0;
        ASSERT_EQ(cryptAgeCreate(&h, AGE_ENCRYPT), STATUS_OK);
        ASSERT_EQ(cryptAgeAddRecipient(h, recipient), STATUS_OK);
        std::atomic<bool> bad{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Even threads push and odd ones pull on the same handle. Two pushers of 200 calls
                // at 1000 bytes send up to 400,000 bytes, enough to complete several chunks while
                // others pull.
                std::uint8_t buf[1000] = {};
                for (int i = 0; i < 200; ++i) {
                    int got = 0;
                    int status = t % 2 == 0 ? cryptAgePush(h, buf, sizeof buf)
                                            : cryptAgePull(h, buf, sizeof buf, &got);
                    // Has to come before the check below, or the expected end by destroy would
                    // count as a failure.
                    if (status == STATUS_BAD_ARG1) break; // destroyed
                    if (status != STATUS_OK) bad = true;
                }
            });
        // The wait grows from 0 to 3800 microseconds over the rounds, so the destroy lands at
        // different points of the threads' work.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
        // The threads hold references to `h` and `bad`, so they must end before the round does.
        for (auto& t : threads) t.join();
        EXPECT_FALSE(bad);
        EXPECT_EQ(cryptAgePush(h, "x", 1), STATUS_BAD_ARG1);
    }
}

// The number in a STATUS_BAD_ARG status is the position of the argument at fault, the handle being
// the first.
TEST(AgeFormat, Arguments) {
    int h = 0;
    EXPECT_EQ(cryptAgeCreate(nullptr, AGE_ENCRYPT), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptAgeCreate(&h, 0), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptAgeCreate(&h, AGE_ENCRYPT | AGE_DECRYPT), STATUS_BAD_ARG2);
    // Armor is a choice for writing only; the reader recognises it by itself, as the armored files
    // decrypted above without the flag show.
    EXPECT_EQ(cryptAgeCreate(&h, AGE_DECRYPT | AGE_ARMOR), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptAgePush(h, "x", 1), STATUS_BAD_ARG1);
    ASSERT_EQ(cryptAgeCreate(&h, AGE_ENCRYPT), STATUS_OK);
    // Data before any recipient or pass phrase is refused, as there is nobody to encrypt the file
    // key for.
    EXPECT_EQ(cryptAgePush(h, "x", 1), STATUS_NO_KEY);
    EXPECT_EQ(cryptAgeFinish(h), STATUS_NO_KEY); // sticky
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_BAD_ARG1);
    ASSERT_EQ(cryptAgeCreate(&h, AGE_DECRYPT), STATUS_OK);
    // Recipients belong to encryption, so a handle made for decryption refuses even a valid one.
    EXPECT_EQ(cryptAgeAddRecipient(h, recipient), STATUS_INITED);
    EXPECT_EQ(cryptAgeAddPassPhrase(h, nullptr, 3, ARG_DEFAULT), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptAgeAddIdentity(h, nullptr), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptAgePush(h, nullptr, 1), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptAgePush(h, "x", -1), STATUS_BAD_ARG3);
    int got = 0;
    char buf[4];
    EXPECT_EQ(cryptAgePull(h, nullptr, 4, &got), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptAgePull(h, buf, -1, &got), STATUS_BAD_ARG3);
    EXPECT_EQ(cryptAgePull(h, buf, 4, nullptr), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
    ASSERT_EQ(cryptAgeCreate(&h, AGE_ENCRYPT), STATUS_OK);
    // One above the cap and one below the lowest factor, so both ends of the range are held.
    EXPECT_EQ(cryptAgeAddPassPhrase(h, "p", 1, AGE_SCRYPT_MAX_WORK_FACTOR + 1), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptAgeAddPassPhrase(h, "p", 1, 0), STATUS_BAD_ARG4);
    EXPECT_EQ(cryptAgeDestroy(h), STATUS_OK);
}

} // namespace
