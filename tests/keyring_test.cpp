// tests/keyring_test.cpp: the keyring reader over made fixtures and over real keyrings.
#include "keysets/keysets.h"
#include "support/keyset_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Exercises the keyring reader by asking it for keys and comparing the status, key identifier and
// label that come back with recorded values. Most tests open a Keyring on a file, request a key by
// name, by identifier or by walking, read the context handed back and then destroy it. The pass
// phrase argument also picks the half: ARG_NONE_STRING asks for the public key, while a null
// pointer or a real phrase asks for the private one. A Keyring keeps its place in the file between
// requests, so the order of calls within a test matters. The later part builds armored and binary
// files from the same fixtures, writes them to temporary paths and reads them back.
struct Found {
    std::string keyId;
    std::string label;
};

// Every key a -10/-11 walk yields, then the status that ended it.
std::vector<Found> walk(const Keyring& ring, const char* passPhrase, int* endStatus) {
    // The strings are copied out of each context before it is destroyed, so the result stays valid
    // when no context is left.
    std::vector<Found> keys;
    const char* name = KEYSET_GET_FIRST;
    // The limit of 64 requests keeps a reader that never reports an end from hanging the test.
    // Skipped keys count towards it too. When it is used up the walk reports STATUS_OK, which the
    // callers do not accept as an end.
    for (int i = 0; i < 64; ++i, name = KEYSET_GET_NEXT) {
        int context = 0;
        int status = ring.get(name, passPhrase, &context);
        // The continue still runs the loop's step, so the next request is KEYSET_GET_NEXT and the
        // walk moves past this key instead of asking for the first one again.
        if (status == STATUS_UNSUPPORTED_KEY) continue; // a key listed, not used: not RSA
        if (status != STATUS_OK) {
            // A request that fails must leave no context behind, as nothing here would destroy it.
            EXPECT_EQ(context, 0);
            *endStatus = status;
            return keys;
        }
        keys.push_back({contextKeyId(context), contextLabel(context)});
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    }
    *endStatus = STATUS_OK;
    return keys;
}

const std::string pubring = keysetData("pubring.pgp");
const std::string secring = keysetData("secring.pgp");

// Checks the kind of keyring told from the first few bytes: the packet tag, its length and the
// version byte. Both ends of each length range are tried, one value inside and one outside.
TEST(KeyringExamination, SetsTheFormatFromTheFirstPacket) {
    // The lengths are given to std::string explicitly because several cases hold zero bytes, where
    // a plain literal would stop. In 99 00 40 03 the tag announces two length bytes, 0x0040 is 64
    // and the version is 3, so it just passes; 00 3F is 63 and fails. The version 4 case with
    // 0x33, which is 51, passes because the lower limit of 64 does not apply to it.
    struct Case {
        std::string bytes;
        int format;
    } cases[] = {
        {std::string("\x99\x00\x40\x03", 4), KEYSET_FORMAT_PUBLIC},
        {std::string("\x99\x04\x00\x02", 4), KEYSET_FORMAT_PUBLIC},
        {std::string("\x99\x00\x3F\x03", 4), KEYSET_FORMAT_UNUSABLE}, // shorter than 64
        {std::string("\x99\x04\x01\x03", 4), KEYSET_FORMAT_UNUSABLE}, // longer than 1024
        {std::string("\x99\x00\x40\x04", 4), KEYSET_FORMAT_PUBLIC},
        {std::string("\x98\x33\x04", 3), KEYSET_FORMAT_PUBLIC},       // version 4, one length byte
        {std::string("\xC6\x33\x04", 3), KEYSET_FORMAT_PUBLIC},       // new format
        {std::string("\xC6\xE1\x04", 3), KEYSET_FORMAT_UNUSABLE},     // a partial length
        {std::string("\x98\x0B\x04", 3), KEYSET_FORMAT_UNUSABLE},     // shorter than 12
        {std::string("\x99\x00\x40\x05", 4), KEYSET_FORMAT_UNUSABLE}, // version 5
        {std::string("\x95\x00\xC8\x03", 4), KEYSET_FORMAT_PRIVATE},
        {std::string("\x95\x00\xC7\x03", 4), KEYSET_FORMAT_UNUSABLE}, // shorter than 200
        {std::string("\x95\x10\x01\x03", 4), KEYSET_FORMAT_UNUSABLE}, // longer than 4096
        {"-----BEGIN PGP", KEYSET_FORMAT_UNUSABLE},
        {"", KEYSET_FORMAT_UNUSABLE},
    };
    for (const Case& c : cases) {
        std::FILE* f = std::tmpfile();
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        // C requires a repositioning call between writing to and reading from the same stream.
        std::rewind(f);
        std::fgetc(f); // the examination starts from the beginning whatever the position
        EXPECT_EQ(examineKeyring(f), c.format) << testing::PrintToString(c.bytes);
        // The stream has to be back at the start, so that whoever reads next begins with the first
        // packet and not after the examined bytes.
        EXPECT_EQ(std::ftell(f), 0);
        std::fclose(f);
    }
}

// A name matches as a substring of a user ID, and the label is the user ID that matched, not
// simply the key's first one. Looking for "alice a." therefore gives alice.uid2.
TEST(KeyringLookup, NameMatchesAnyUserIdWithoutRegardToCase) {
    struct Case {
        const char* name;
        const char* key;
        const char* label;
    } cases[] = {
        {"alice@EXAMPLE.org", "alice", "alice.uid1"},
        {"alice a.", "alice", "alice.uid2"}, // only the second user ID holds it
        {"BUILDER", "bob", "bob.uid1"},
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx <long@exa", "long", "long.uid1"}, // its last bytes
    };
    for (const Case& c : cases) {
        // A new Keyring for each case keeps one search from influencing the next through the file
        // position.
        Keyring ring(pubring);
        int context = 0;
        // ASSERT stops the test here on failure, since the lines below need a real context.
        ASSERT_EQ(ring.get(c.name, ARG_NONE_STRING, &context), STATUS_OK) << c.name;
        EXPECT_EQ(contextKeyId(context), expected(std::string(c.key) + ".keyid")) << c.name;
        EXPECT_EQ(contextLabel(context), expected(c.label)) << c.name;
        EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    }
}

TEST(KeyringLookup, LongestUserIdIsKeptWhole) {
    Keyring ring(pubring);
    int context = 0;
    ASSERT_EQ(ring.get("LONG USER xxxxx", ARG_NONE_STRING, &context), STATUS_OK);
    // 255 is the largest size that a single length byte can express, so a buffer one byte too
    // short would show up here as a cut label.
    EXPECT_EQ(contextLabel(context).size(), 255u);
    EXPECT_EQ(contextLabel(context), expected("long.uid1"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

// Keys of other kinds (a DSA packet, a version-4 packet) and new-format packets between the
// keys are passed over by their own lengths.
TEST(KeyringLookup, FirstAndNextVisitTheRsaKeysInOrder) {
    Keyring ring(pubring);
    int end = 0;
    std::vector<Found> keys = walk(ring, ARG_NONE_STRING, &end);
    // Running out of keys is reported as STATUS_NOT_FOUND, the same status as a search that
    // misses.
    EXPECT_EQ(end, STATUS_NOT_FOUND);
    // The size is asserted before indexing, as keys[2] would otherwise read outside a shorter
    // vector.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].keyId, expected("alice.keyid"));
    EXPECT_EQ(keys[0].label, expected("alice.uid1"));
    EXPECT_EQ(keys[1].keyId, expected("long.keyid"));
    EXPECT_EQ(keys[2].keyId, expected("bob.keyid"));
    EXPECT_EQ(keys[2].label, expected("bob.uid1"));
}

// A key of another kind is missed even when the name given is in its user ID. Its user IDs must
// not be credited to a neighbouring RSA key either.
TEST(KeyringLookup, OtherKindsOfKeyAreNeverFound) {
    Keyring ring(pubring);
    int context = 0;
    EXPECT_EQ(ring.get("dsa@example.org", ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
    // The miss above has read to the end of the file, so success here shows that KEYSET_GET_FIRST
    // goes back to the start.
    EXPECT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    EXPECT_EQ(ring.get("v4@example.org", ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
    // Destroying a context does not clear this variable, which still held the old handle. The zero
    // therefore comes from the failed request itself.
    EXPECT_EQ(context, 0);
}

// A search reads the file from its start whatever the requests before it; a walk goes on
// after the previous request, a search's hit included.
TEST(KeyringLookup, SearchesStartAtTheBeginningWalksWhereThePreviousOneStopped) {
    Keyring ring(pubring);
    int context = 0;
    ASSERT_EQ(ring.get("Alice", ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // The same search again: the position is now past Alice's key, so a search that went on from
    // there would miss it.
    ASSERT_EQ(ring.get("Alice", ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("alice.keyid"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // KEYSET_GET_FIRST also starts over, giving Alice again and not the key after her.
    EXPECT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("alice.keyid"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // A miss reads to the end of the file: a walk's next request finds nothing more, a search
    // still finds its key.
    EXPECT_EQ(ring.get("Nobody", ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
    EXPECT_EQ(ring.get(KEYSET_GET_NEXT, ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
    ASSERT_EQ(ring.get("Bob", ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("bob.keyid"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // Alice's key stands before Bob's in the file, so finding her after him needs another return
    // to the start.
    ASSERT_EQ(ring.get("Alice", ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("alice.keyid"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

TEST(KeyringLookup, ByKeyIdFindsTheKeyWithoutAName) {
    Keyring ring(pubring);
    int context = 0;
    // Here the boolean chooses the public half, so the null pass phrase does not turn this into a
    // private request as it would in get().
    ASSERT_EQ(ring.getByKeyId(fromHex(expected("bob.keyid")), true, nullptr, &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("bob.keyid"));
    // With no name to match, the label falls back to the key's first user ID.
    EXPECT_EQ(contextLabel(context), expected("bob.uid1"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    EXPECT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // The DSA packet's numbers never give a match: the key is passed over before its identifier
    // is computed.
    EXPECT_EQ(ring.getByKeyId(fromHex(expected("dsa.keyid")), true, nullptr, &context),
              STATUS_NOT_FOUND);
    EXPECT_EQ(context, 0);
}

// Both forms of private request, without a pass phrase and with one, answer STATUS_NOT_FOUND on a
// public keyring. STATUS_WRONG_KEY would wrongly suggest that a private key is there and that
// another phrase might open it.
TEST(KeyringLookup, PublicKeyringHasNoPrivateKeys) {
    Keyring ring(pubring);
    int context = 0;
    EXPECT_EQ(ring.get("Alice", nullptr, &context), STATUS_NOT_FOUND);
    EXPECT_EQ(ring.get("Alice", "alice pass phrase", &context), STATUS_NOT_FOUND);
    // Those requests read nothing: the first key is still ahead.
    ASSERT_EQ(ring.get("Alice", ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

// Covers encrypted keys and one stored in clear. For the clear key a null pass phrase is enough,
// and a phrase given anyway is ignored rather than refused.
TEST(KeyringSecret, RightPassPhraseLoadsThePrivateKey) {
    struct Case {
        const char* name;
        const char* key;
        const char* passPhrase;
    } cases[] = {
        {"alice@example.org", "alice", "alice pass phrase"},
        {"bob@", "bob", "bob's pass"},           // 63-byte primes: the CFB restarts inside a block
        {"carol@example.org", "carol", nullptr}, // in clear
        {"carol@example.org", "carol", "ignored"},
    };
    for (const Case& c : cases) {
        Keyring secret(secring);
        Keyring pub(pubring);
        int priv = 0, pubContext = 0;
        ASSERT_EQ(secret.get(c.name, c.passPhrase, &priv), STATUS_OK) << c.name;
        EXPECT_EQ(contextKeyId(priv), expected(std::string(c.key) + ".keyid"));
        EXPECT_EQ(contextLabel(priv), expected(std::string(c.key) + ".uid1"));
        // The public half from the secret keyring itself, and a block through both halves.
        Keyring again(secring);
        ASSERT_EQ(again.get(c.name, ARG_NONE_STRING, &pubContext), STATUS_OK);
        // The identifier is the same for both halves, so it would match even if the secret numbers
        // had been decrypted wrongly. The round trip is what shows that they belong to the public
        // key.
        EXPECT_TRUE(rsaRoundTrip(pubContext, priv)) << c.name;
        EXPECT_EQ(cryptDestroyContext(pubContext), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(priv), STATUS_OK);
    }
}

// All requests use one Keyring, so a failed decryption must not spoil the later ones. The first
// phrase differs from the right one by a missing apostrophe.
TEST(KeyringSecret, WrongPassPhraseThenTheRightOne) {
    Keyring ring(secring);
    int context = 0;
    EXPECT_EQ(ring.get("Bob", "bobs pass", &context), STATUS_WRONG_KEY);
    EXPECT_EQ(context, 0);
    // An encrypted key without a pass phrase counts as a wrong key, not as a missing one: the key
    // was found but could not be opened.
    EXPECT_EQ(ring.get("Bob", nullptr, &context), STATUS_WRONG_KEY); // none given
    ASSERT_EQ(ring.get("Bob", "bob's pass", &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("bob.keyid"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

// This keyring holds Carol's key twice, with different user IDs and pass phrases. Both entries
// have the same identifier, so the name "carol again" is what selects the second.
TEST(KeyringSecret, VersionTwoSecretKeyDecrypts) {
    Keyring ring(secring);
    int context = 0;
    ASSERT_EQ(ring.get("carol again", "second carol", &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("carol.keyid"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

// A secret number over 4096 bits makes its key unusable for private requests; its public half
// is still read (the secret part is passed over).
TEST(KeyringSecret, OversizeSecretNumberSkipsTheKey) {
    Keyring ring(secring);
    int context = 0;
    // The answer is STATUS_NOT_FOUND and not an error: the search passes over the unusable key and
    // reaches the end of the file.
    EXPECT_EQ(ring.get("Dave", nullptr, &context), STATUS_NOT_FOUND);
    EXPECT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // The same name succeeds once the public half is asked for, as the oversize number lies in the
    // secret part.
    ASSERT_EQ(ring.get("Dave", ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(contextKeyId(context), expected("dave.keyid"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

// A secret keyring serves public requests without any pass phrase. Dave's key is listed although
// its secret part is unusable, and Carol's appears twice because entries with equal identifiers
// are not merged.
TEST(KeyringSecret, PublicWalkOverASecretKeyring) {
    Keyring ring(secring);
    int end = 0;
    std::vector<Found> keys = walk(ring, ARG_NONE_STRING, &end);
    EXPECT_EQ(end, STATUS_NOT_FOUND);
    ASSERT_EQ(keys.size(), 5u);
    const char* order[] = {"alice", "bob", "carol", "dave", "carol"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(keys[i].keyId, expected(std::string(order[i]) + ".keyid")) << i;
    EXPECT_EQ(keys[4].label, "Carol Again <carol2@example.org>");
}

// The false argument asks for the private half, so the pass phrase is needed just as in a search
// by name.
TEST(KeyringSecret, PrivateKeyByKeyId) {
    Keyring ring(secring);
    int context = 0;
    ASSERT_EQ(ring.getByKeyId(fromHex(expected("bob.keyid")), false, "bob's pass", &context),
              STATUS_OK);
    EXPECT_EQ(contextLabel(context), expected("bob.uid1"));
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

// A file that is no keyring gives STATUS_BAD_DATA to walks and searches alike, whether public or
// private, instead of looking like an empty keyring with STATUS_NOT_FOUND.
TEST(KeyringFile, UnusableFilesAnswerEveryRequestTheSameWay) {
    std::string bogus = keysetData("expected.txt"); // text, not a keyring
    int context = 0;
    for (const std::string& path : {bogus}) {
        if (path.empty()) continue;
        Keyring ring(path);
        EXPECT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_BAD_DATA);
        EXPECT_EQ(ring.get("anyone", nullptr, &context), STATUS_BAD_DATA);
    }
    // The file is the good public keyring used above, so the STATUS_ERROR comes from the
    // KEYSET_RESERVED option and not from the contents.
    Keyring reserved(pubring, KEYSET_RESERVED);
    EXPECT_EQ(reserved.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_ERROR);
    EXPECT_EQ(reserved.get("Alice", nullptr, &context), STATUS_ERROR);
    EXPECT_EQ(context, 0);
}

TEST(KeyringFile, ArgumentsAreCheckedInOrder) {
    Keyring ring(pubring);
    // A value that is neither zero nor set by an earlier request, to tell an untouched output from
    // a cleared one.
    int context = 7;
    EXPECT_EQ(cryptGetKeyEx(0, &context, "a", nullptr), STATUS_BAD_ARG1);
    // With several bad arguments the lowest-numbered one is reported: the null context and the
    // null name are also wrong here, yet the handle decides.
    EXPECT_EQ(cryptGetKeyEx(2, nullptr, nullptr, nullptr), STATUS_BAD_ARG1);
    EXPECT_EQ(cryptGetKeyEx(ring.handle, nullptr, "a", nullptr), STATUS_BAD_ARG2);
    EXPECT_EQ(cryptGetKeyEx(ring.handle, &context, nullptr, nullptr), STATUS_BAD_ARG3);
    EXPECT_EQ(context, 7); // untouched until the arguments pass
    EXPECT_EQ(ring.get("nobody at all", ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
    // Once the arguments pass, the output is cleared even though no key is found, so the 7 is
    // gone.
    EXPECT_EQ(context, 0);
}

TEST(KeyringFile, DatabaseKeysetHoldsOnlyPublicKeys) {
    // Without a connection a public-key request fails; a private key is never looked for.
    KeysetRecord record = {};
    record.keysetType = KEYSET_DATABASE;
    KeyRequest request = {};
    request.name = "x";
    request.nameLength = 1;
    request.publicOnly = 1;
    int context = 0;
    EXPECT_EQ(lookupKey(&record, &request, &context), STATUS_ERROR);
    request.publicOnly = 0;
    // The record still has no connection, but the status is now STATUS_NOT_FOUND. A private
    // request is thus answered before the missing connection can matter.
    EXPECT_EQ(lookupKey(&record, &request, &context), STATUS_NOT_FOUND);
    EXPECT_EQ(context, 0);
}

// Truncating a keyring anywhere never makes the reader read past what is there.
TEST(KeyringFile, TruncatedKeyringsEndCleanly) {
    std::FILE* in = std::fopen(secring.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string bytes;
    // The character is kept in an int so that a 0xFF byte in the keyring is not mistaken for EOF.
    for (int c; (c = std::fgetc(in)) != EOF;) bytes += static_cast<char>(c);
    std::fclose(in);
    // The process number keeps test programs running at the same time from overwriting each
    // other's file.
    std::string path = "/tmp/tessera-keyring-cut-" + std::to_string(getpid());
    // Tries the lengths 1, 38, 75 and so on, each shorter than the whole file, so the cuts fall at
    // varying places within the packets.
    for (std::size_t cut = 1; cut < bytes.size(); cut += 37) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, cut, out);
        // Closing flushes the bytes to disk. Without it the Keyring opened next could see a
        // shorter file than intended.
        std::fclose(out);
        Keyring ring(path);
        // The public pass goes over the secret parts and the private pass decrypts them, so both
        // ways of reading meet the cut. The second walk can share the Keyring because it begins
        // with KEYSET_GET_FIRST.
        for (const char* passPhrase : {ARG_NONE_STRING, "alice pass phrase"}) {
            int end = 0;
            std::vector<Found> keys = walk(ring, passPhrase, &end);
            // STATUS_WRONG_KEY is a proper end as well: when the cut leaves Bob's key in place,
            // Alice's pass phrase does not open it and the walk stops there. STATUS_OK is left
            // out, as it would mean that the walk used up its limit.
            EXPECT_TRUE(end == STATUS_NOT_FOUND || end == STATUS_BAD_DATA ||
                        end == STATUS_WRONG_KEY)
                << cut << " " << end;
        }
    }
    std::remove(path.c_str());
}

// ----------------------------------------------------------------------------------------------
// Real keyrings written by the format's own program and by GnuPG.

#define REAL_KEYRING(var, name) const std::string var = realKeyring(name)

// Checks real secret keyrings against the public keyrings that go with them: a wrong phrase is
// refused, the right one works on the same Keyring, and both halves have the recorded identifier.
TEST(RealKeyrings, SecretKeyWithItsPassPhrase) {
    struct Case {
        const char* file;
        const char* pubFile;
        // Each name has to pick out one key. The second and third cases share a file whose two
        // addresses look alike: the second name carries the host directly after the @ and the
        // third an extra leading letter, so neither fits the other's key.
        const char* name;
        const char* passPhrase;
        // Compared as text with contextKeyId(), so it is the whole identifier in upper-case hex,
        // including the leading bytes that the identifiers listed in these tests have in common.
        const char* keyId;
    } cases[] = {
        {"rnp-pgp263i/secring.pgp", "rnp-pgp263i/pubring.pgp", "RSAV3@ribose", "password",
         "301A0A0200CB0414BF0376ED3BB81ECB9575A28F1E19DD2D193A77AA"},
        {"mibench-pgp263i/secring.pgp", "mibench-pgp263i/pubring.pgp", "austin@umich",
         "this is a test", "301A0A0200CB0414EDB2C459D09AD2A1712D0893AA6ADE6D16F6C977"},
        {"mibench-pgp263i/secring.pgp", "mibench-pgp263i/pubring.pgp", "taustin", "this is a test",
         "301A0A0200CB0414E165B77B6832B4E7312B3242FB63E8ABD18A2AF2"},
    };
    for (const Case& c : cases) {
        REAL_KEYRING(path, c.file);
        REAL_KEYRING(pubPath, c.pubFile);
        Keyring secret(path);
        Keyring pub(pubPath);
        int priv = 0, pubContext = 0;
        EXPECT_EQ(secret.get(c.name, "not the pass phrase", &priv), STATUS_WRONG_KEY);
        ASSERT_EQ(secret.get(c.name, c.passPhrase, &priv), STATUS_OK) << c.name;
        EXPECT_EQ(contextKeyId(priv), c.keyId);
        ASSERT_EQ(pub.get(c.name, ARG_NONE_STRING, &pubContext), STATUS_OK);
        EXPECT_EQ(contextKeyId(pubContext), c.keyId);
        EXPECT_TRUE(rsaRoundTrip(pubContext, priv)) << c.name;
        EXPECT_EQ(cryptDestroyContext(pubContext), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(priv), STATUS_OK);
    }
}

// Checks that a larger keyring is walked in the order of the file, then that a search by name and
// one by identifier choose the label differently.
TEST(RealKeyrings, DistributionKeysInFileOrder) {
    REAL_KEYRING(path, "pgp263i-keys-asc/keys-subset.pgp");
    const char* keyIds[] = {
        "301A0A0200CB041402DF451A44D0E02B430651CBA64F0FB9B529D9EC",
        "301A0A0200CB0414AB92101C1A2687D8256363D2773744B7A2A8C0CC",
        "301A0A0200CB04147A8EC2518217BB1CAF529DE851F33DBDEA73056B",
        "301A0A0200CB0414F180E513CF817B7F355986AE68D6608691B85A37",
        "301A0A0200CB0414BD0237561B311E24C86EA0A5B3C2D44F61C58DDA",
        "301A0A0200CB04143539020B27638D45874935BECAF67D61BD81CBF7",
        "301A0A0200CB04142309256A4CA2BF2025EC77840D49E8A4246FD3EE",
        "301A0A0200CB041474A65609989A7D5D56A51024AC895B829495CA28",
        "301A0A0200CB0414F9D2D8C53873AC6CE70A6E1BC38DF104A7B9455F",
        "301A0A0200CB041461701CAF723762660E3C8A5F3D56BFEB5AD06A32",
        "301A0A0200CB0414802089CA6E4E1F66962F59F5FE4B89927493A7D8",
        "301A0A0200CB04149517ED1EC2E0A03DBBFCF405D189C2F479434FA5",
        "301A0A0200CB0414FA27CBC984838CAB93AD1F3A7FDD2FF1799B2725",
        "301A0A0200CB0414A4D68B804A507A53B91F2FE4FF7AD3563E5C3BE2",
        "301A0A0200CB041410B0E51827D4D15B3C2583E1B5015812E2529173",
        "301A0A0200CB0414EBCB4D4CBCEA26820DBB873D8B1AD4CD404BCB2E",
        "301A0A0200CB0414FFB3AEF07DF87BF3DAF4C0ECCB86AB12FDBDAE7E",
        "301A0A0200CB041452F72ABEA2BC61179429DF17585F265D1AE50B9B",
        "301A0A0200CB041449E1BC3BF0B9C8B0E9384076D66B1610EEAB3A01",
    };
    Keyring ring(path);
    int end = 0;
    std::vector<Found> keys = walk(ring, ARG_NONE_STRING, &end);
    EXPECT_EQ(end, STATUS_NOT_FOUND);
    // Equal sizes are asserted first because the loop below indexes keyIds with the positions of
    // keys. The list is also well under the 64 requests that walk() makes at most.
    ASSERT_EQ(keys.size(), std::size(keyIds));
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].keyId, keyIds[i]) << i;
    EXPECT_EQ(keys[5].label, "Armando Ramos <100010.334@compuserve.com>"); // the first user ID
    // By name the second user ID of a key matches too, and that one becomes the label.
    int context = 0;
    ASSERT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    ASSERT_EQ(ring.get("ARMANDO@clerval", ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(contextLabel(context), "Armando Ramos <armando@clerval.org>");
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // By key identifier, with no name: the label is the first user ID after the key packet.
    ASSERT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    // Index 8 is the ninth key, so the search has to go past eight others after the walk request
    // left the position at the first.
    ASSERT_EQ(ring.getByKeyId(fromHex(keyIds[8]), true, nullptr, &context), STATUS_OK);
    EXPECT_EQ(contextLabel(context), "Philip R. Zimmermann <prz@acm.org>");
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
}

// The version-4 DSA key in the middle of a GnuPG export is passed over by its packets' own
// lengths, so the keys after it are still found.
TEST(RealKeyrings, MixedExportKeepsTheKeysAfterAVersionFourKey) {
    REAL_KEYRING(path, "mixed-gnupg1/mixed-export.pgp");
    Keyring ring(path);
    int end = 0;
    std::vector<Found> keys = walk(ring, ARG_NONE_STRING, &end);
    EXPECT_EQ(end, STATUS_NOT_FOUND);
    // The version-4 key takes no place in the result, whether the reader passes over it silently
    // or reports it as unsupported, because walk() drops the latter.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].label, "rsav3@ribose.com");
    EXPECT_EQ(keys[1].label, "austin@umich.edu");
    EXPECT_EQ(keys[2].label, "taustin@eecs.umich.edu");
    EXPECT_EQ(keys[2].keyId, "301A0A0200CB0414E165B77B6832B4E7312B3242FB63E8ABD18A2AF2");
    int context = 0;
    EXPECT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(context), STATUS_OK);
    EXPECT_EQ(ring.get("dsa@example.org", ARG_NONE_STRING, &context), STATUS_NOT_FOUND);
}

TEST(RealKeyrings, PublicKeyringWithTrustPackets) {
    REAL_KEYRING(path, "mibench-pgp263i/pubring.pgp");
    Keyring ring(path);
    int end = 0;
    std::vector<Found> keys = walk(ring, ARG_NONE_STRING, &end);
    EXPECT_EQ(end, STATUS_NOT_FOUND);
    // Packets that are neither keys nor user IDs must not end the walk, count as keys or change a
    // label.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1].label, "taustin@eecs.umich.edu");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Armored keyrings

namespace {

// Binary mode and the stream buffer iterators keep each byte, white space included. A file that
// cannot be opened gives an empty string and no error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// RFC 4880's CRC-24, written out plainly as the oracle for the reader's masked form.
std::uint32_t crc24(const std::string& data) {
    std::uint32_t crc = 0xB704CE;
    // The unsigned type matters: a byte of 0x80 or more in a signed char would be extended with
    // ones and disturb the upper bits of the sum.
    for (unsigned char c : data) {
        crc ^= static_cast<std::uint32_t>(c) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            // Bit 24 is the one just shifted out of the 24-bit sum. The polynomial has that bit
            // set too, so the XOR also clears it and the sum stays within 24 bits for the next
            // round.
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

std::string radix64(const std::string& data) {
    // Each started group of three bytes becomes four digits, and EVP_EncodeBlock adds a
    // terminating zero that needs one byte more. For 4 bytes of data that is 4 * 2 + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    // The returned count leaves out the terminating zero, so this cuts it off. Empty data gives a
    // count of 0 and an empty string.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Wraps packets in an armored block with the given label. The result can go without its checksum
// line, so that tests can see what the decoding alone detects.
std::string armor(const std::string& packets, const char* label, bool withChecksum = true) {
    const std::string body = radix64(packets);
    std::string text;
    text.append("-----BEGIN ").append(label).append("-----\n");
    // The empty line ends the headers. The damage tests look for it to find where the body starts.
    text.append("Version: test\nComment: made by the test\n\n");
    // append() takes what is left when fewer than 64 digits remain, so a body of 100 digits gives
    // lines of 64 and 36.
    for (std::size_t i = 0; i < body.size(); i += 64) text.append(body, i, 64).append("\n");
    if (withChecksum) {
        // The checksum covers the packets before encoding, not the digits of the text.
        const std::uint32_t crc = crc24(packets);
        std::string c(3, '\0');
        // The sum goes out with its highest byte first. Three bytes make exactly one group of four
        // digits, so the checksum line has no padding.
        c[0] = static_cast<char>(crc >> 16);
        c[1] = static_cast<char>(crc >> 8);
        c[2] = static_cast<char>(crc);
        text.append("=").append(radix64(c)).append("\n");
    }
    return text.append("-----END ").append(label).append("-----\n");
}

// text with length bytes at position replaced
std::string replaced(std::string text, std::size_t at, std::size_t length, const char* with) {
    // The text is a copy, so the caller's string stays good for the next case. A length of 0
    // inserts and npos replaces up to the end, while a position beyond the text throws
    // std::out_of_range.
    return text.replace(at, length, with);
}

// Gives each call its own path, from the process number and a counter, and leaves removing the
// file to the caller.
std::string writeTemp(const std::string& text) {
    static int serial = 0;
    std::string path =
        "/tmp/tessera-armor-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // written and closed before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Opens the file itself and collects just the identifiers, for comparing whole files. Passing a
// path instead of a Keyring selects this overload. It goes on until a request fails, with no limit
// on their number, and leaves that status in last.
std::vector<std::string> walk(const std::string& path, const char* passPhrase, int* last) {
    Keyring ring(path);
    std::vector<std::string> ids;
    for (const char* request = KEYSET_GET_FIRST;; request = KEYSET_GET_NEXT) {
        int context = 0;
        *last = ring.get(request, passPhrase, &context);
        if (*last == STATUS_UNSUPPORTED_KEY) continue; // listed, not RSA
        if (*last != STATUS_OK) break;
        ids.push_back(contextKeyId(context));
        cryptDestroyContext(context);
    }
    return ids;
}

} // namespace

// The first key of the public keyring with other user IDs after it: the entry keeps at most
// its limit of user IDs, and a user ID in partial chunks is none: the key is passed over and
// the chunks after it are no packets.
TEST(KeyringFile, UserIdsOfAMadeKey) {
    const std::string ring = readAll(pubring);
    // The arithmetic below holds only for a packet whose tag is followed by two length bytes,
    // which 0x99 announces.
    ASSERT_EQ(static_cast<unsigned char>(ring[0]), 0x99);
    // The key packet is one tag byte, two length bytes with the high one first, and the contents.
    // Length bytes 00 8D, for example, would give 3 + 141 = 144.
    const std::size_t keyLength =
        3 + (static_cast<unsigned char>(ring[1]) << 8 | static_cast<unsigned char>(ring[2]));
    const std::string key = ring.substr(0, keyLength);
    auto userId = [](const std::string& text) { // old format, one length byte
        // One length byte limits the text to 255 bytes, which is why the 300-byte user ID is put
        // together by hand with another tag.
        return std::string(1, '\xB4') + static_cast<char>(text.size()) + text;
    };
    std::string many = key;
    // Eight more than the limit: the surplus must neither raise the count nor replace the label,
    // which stays "user 0".
    for (int i = 0; i < MAX_ENTRY_USER_IDS + 8; ++i) many += userId("user " + std::to_string(i));
    const std::string longId(300, 'x'); // two length bytes; the label keeps 256
    struct Case {
        const char* what;
        std::string bytes;
        int status, userIds;
        std::string label;
    };
    // The 300-byte case has the length bytes 01 2C, 256 + 44. In the partial one E1 announces a
    // chunk of 2 bytes, "ab", and 01 a last chunk of one, "c", six bytes in all with the tag. That
    // literal is split because a, b and c are hex digits and would be taken into the escapes
    // before them.
    const Case cases[] = {
        {"one user ID", key + userId("one"), STATUS_OK, 1, "one"},
        {"more user IDs than an entry keeps", many, STATUS_OK, MAX_ENTRY_USER_IDS, "user 0"},
        {"a user ID of 300 bytes", key + std::string("\xB5\x01\x2C", 3) + longId, STATUS_OK, 1,
         longId.substr(0, 256)},
        {"a user ID in partial chunks",
         key + std::string("\xCD\xE1"
                           "ab\x01"
                           "c",
                           6),
         STATUS_BAD_DATA, 0, ""},
    };
    for (const Case& c : cases) {
        const std::string path = writeTemp(c.bytes);
        {
            // The inner block ends the Keyring's life before the file under it is removed.
            Keyring k(path);
            int context = 0;
            EXPECT_EQ(k.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), c.status) << c.what;
            // The partial-chunk case yields no context, so its count and label in the table are
            // not compared.
            if (context != 0) {
                KeysetEntry entry;
                // The query describes the entry that the last request on this handle found, so it
                // has to follow the get() directly.
                ASSERT_EQ(cryptQueryKeysetEntry(k.handle, &entry), STATUS_OK);
                EXPECT_EQ(entry.userIdCount, c.userIds) << c.what;
                EXPECT_EQ(contextLabel(context), c.label) << c.what;
                cryptDestroyContext(context);
            }
        }
        std::remove(path.c_str());
    }
}

TEST(KeyringArmor, ArmoredFilesGiveTheKeysOfTheirBinaryForms) {
    REAL_KEYRING(asc, "rnp-pgp263i/rsav3-p.asc");
    REAL_KEYRING(secretAsc, "rnp-pgp263i/rsav3-s.asc");
    REAL_KEYRING(bin, "rnp-pgp263i/pubring.pgp");
    int last = 0;
    // The binary public keyring is the reference. The armored secret file must give the same list
    // too, since both halves of a key share one identifier.
    const std::vector<std::string> binary = walk(bin, ARG_NONE_STRING, &last);
    EXPECT_EQ(walk(asc, ARG_NONE_STRING, &last), binary);
    EXPECT_EQ(last, STATUS_NOT_FOUND);
    EXPECT_EQ(walk(secretAsc, "password", &last), binary);
    EXPECT_EQ(last, STATUS_NOT_FOUND);
    Keyring secret(secretAsc);
    int context = 0;
    EXPECT_EQ(secret.get("rsav3", "not it", &context), STATUS_WRONG_KEY);
    ASSERT_EQ(secret.get("rsav3", "password", &context), STATUS_OK);
    KeysetEntry entry;
    // Asked after the successful request, so the entry is that of the key just opened and not of
    // the refused attempt.
    ASSERT_EQ(cryptQueryKeysetEntry(secret.handle, &entry), STATUS_OK);
    EXPECT_EQ(entry.entryType, KEY_ENTRY_PGP_SECRET);
    const unsigned char pgpId[8] = {0x7D, 0x0B, 0xC1, 0x0E, 0x93, 0x34, 0x04, 0xC9};
    // This is the key's eight-byte PGP identifier in raw bytes, separate from the longer one that
    // contextKeyId() gives as hex.
    EXPECT_EQ(std::memcmp(entry.pgpKeyId, pgpId, 8), 0);
    EXPECT_EQ(entry.creationTime, 1508199968); // 2017-10-17 00:26:08 UTC
    cryptDestroyContext(context);
}

// Several blocks in one file, with text around them, are one keyring in block order.
TEST(KeyringArmor, SeveralBlocksFormOneKeyring) {
    REAL_KEYRING(mibench, "mibench-pgp263i/pubring.pgp");
    int last = 0;
    std::vector<std::string> both = walk(pubring, ARG_NONE_STRING, &last);
    const std::vector<std::string> second = walk(mibench, ARG_NONE_STRING, &last);
    // The expected list is the first file's keys followed by the second's, with nothing sorted or
    // merged.
    both.insert(both.end(), second.begin(), second.end());
    std::string text = "Keys of two people.\n\n";
    text.append(armor(readAll(pubring), "PGP PUBLIC KEY BLOCK")).append("\n");
    // The second block has no checksum line, so the file also shows that the checksum is optional
    // and may differ from block to block.
    text.append(armor(readAll(mibench), "PGP PUBLIC KEY BLOCK", false));
    const std::string path = writeTemp(text);
    EXPECT_EQ(walk(path, ARG_NONE_STRING, &last), both);
    EXPECT_EQ(last, STATUS_NOT_FOUND);
    std::remove(path.c_str());
}

// A damaged block makes the whole file unusable: nothing of it is taken on trust.
TEST(KeyringArmor, DamagedArmorIsRefused) {
    const std::string good = armor(readAll(pubring), "PGP PUBLIC KEY BLOCK");
    // Adding 1 steps over the line break to the = of the checksum line. No body line can start
    // with =, because lines break after 64 digits, between whole groups, and padding comes at the
    // end of a group.
    const std::size_t crcLine = good.find("\n=") + 1, bodyStart = good.find("\n\n") + 2;
    const std::string bare = armor(readAll(pubring), "PGP PUBLIC KEY BLOCK", false);
    // Two bytes more make whole groups: no padding at the end.
    const std::string whole =
        armor(readAll(pubring) + std::string(2, '\0'), "PGP PUBLIC KEY BLOCK", false);
    // Without a / in the body, find() would return npos and building the case below would throw
    // instead of failing with a clear message.
    ASSERT_NE(bare.find('/', bodyStart), std::string::npos);
    // The undamaged texts without a checksum must be readable first. Otherwise the cases made from
    // them could be refused for the missing checksum and prove nothing about the damage.
    for (const std::string* readable : {&bare, &whole}) {
        const std::string path = writeTemp(*readable);
        Keyring ring(path);
        int context = 0;
        EXPECT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_OK);
        if (context != 0) cryptDestroyContext(context);
        std::remove(path.c_str());
    }
    // The replacements depend on the present digit, so the text really changes. The body normally
    // starts with m: the first byte 0x99 begins with the bits 100110, which is 38, and the digit
    // for 38 is m. The change to n keeps it a valid digit, so the damage is in the value and not
    // in the alphabet.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"checksum changed", replaced(good, crcLine + 1, 1, good[crcLine + 1] == 'A' ? "B" : "A")},
        {"body changed", replaced(good, bodyStart, 1, good[bodyStart] == 'm' ? "n" : "m")},
        {"no radix-64 digit", replaced(good, bodyStart, 1, "*")},
        {"no end line", good.substr(0, good.find("-----END"))},
        {"another end label", replaced(good, good.find("-----END"), std::string::npos,
                                       "-----END PGP PRIVATE KEY BLOCK-----\n")},
        {"padding inside", replaced(good, bodyStart + 4, 4, "====")},
        // Without a checksum line only the decoding can tell: each of these would otherwise
        // give the keyring's own bytes, or those bytes and a few more.
        {"no checksum, '*' for a '/'", replaced(bare, bare.find('/', bodyStart), 1, "*")},
        {"no checksum, digits after the padding",
         replaced(bare, bare.find("-----END"), 0, "AAAA\n")},
        {"no checksum, a partial group", replaced(whole, whole.find("-----END"), 0, "AB\n")},
        {"an empty block before a good one",
         "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n-----END PGP PUBLIC KEY BLOCK-----\n" + good},
    };
    for (const Case& c : cases) {
        const std::string path = writeTemp(c.text);
        Keyring ring(path);
        int context = 0;
        // Even the first key is withheld when the damage comes at the end of the body or when a
        // good block follows a bad one, so the armor has to be checked in full before any key is
        // given out.
        EXPECT_EQ(ring.get(KEYSET_GET_FIRST, ARG_NONE_STRING, &context), STATUS_BAD_DATA) << c.what;
        EXPECT_EQ(context, 0);
        std::remove(path.c_str());
    }
}
