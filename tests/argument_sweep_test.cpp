// tests/argument_sweep_test.cpp: every export of the public header, called with each of its bad
// arguments, against the status code documented for it. The rows are checked against the header:
// an export without a row fails the sweep, so a new export must come with its bad arguments.
#include "pkc_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pkctest::Bytes;

// The value must lie outside both 0..255 and the status codes a row can expect, because the table
// holds one int per row. When the test loop meets it, it drops the equality check and asks only
// that the result lies between 0 and 255, since a random byte cannot be written down in advance.
constexpr int kAnyByte = 1000; // expectation of getRandomByte: a byte 0..255

// Live records of every kind and state the rows need, made once.
// A fresh X25519 or Ed25519 context for one row.
template <class F> int withCurve(int algorithm, F f) {
    // The context is made when the row runs, not when the table is built, so it is not part of the
    // context count taken before the loop. It starts without a key each time, so a row that wants
    // a private key must generate one inside f.
    const int c = pkctest::createPkc(algorithm);
    // The status of f is held while the context is destroyed, so the row is judged by the call
    // under test and not by the clean-up. Destroying the context before returning also brings the
    // context count back to the baseline that the loop compares after each row.
    const int status = f(c);
    (void)cryptDestroyContext(c);
    return status;
}

// The first key of a file in tests/data, asked for with a pass phrase; the context is dropped.
int firstKeyOf(const char* name, const char* passPhrase) {
    // Both start at 0, which is not a valid handle. A context still 0 after the key call means
    // that nothing was made and there is nothing to destroy.
    int keyset = 0, context = 0;
    // The data directory carries no trailing slash here, so name has to begin with one:
    // "/openssh/rsa-psw.key" is appended directly to the directory.
    const std::string path = std::string(TESSERA_TEST_DATA) + name;
    // A failed open returns its own status at once. Going on would ask keyset 0 for a key, and the
    // row would then report a bad handle where the real trouble is a missing or unreadable test
    // file.
    if (int status = cryptExtKeysetOpen(&keyset, path.c_str(), KEYSET_CERTIFICATE); status < 0)
        return status;
    // The pass phrase goes through unchanged, so nullptr asks for a protected key without giving
    // one. The rows use this for an expected wrong-key status, and with a wrong phrase for the
    // same status by the other route.
    const int status = cryptGetKeyEx(keyset, &context, KEYSET_GET_FIRST, passPhrase);
    // The rows expect no key, but if one does come back its context is destroyed here. The row
    // then fails on its status alone, and the context count stays right for the rows after it.
    if (context != 0) (void)cryptDestroyContext(context);
    (void)cryptKeysetClose(keyset);
    // Returned only after the context and the keyset are released, so a row leaves no open keyset
    // behind whichever status it got.
    return status;
}

// A key of an OpenPGP keyring in tests/data by name, asked for with a pass phrase.
int keyringKeyOf(const char* name, const char* user, const char* passPhrase) {
    // The same zero start as in firstKeyOf: a context that the key call did not write stays 0 and
    // is not destroyed below.
    int keyset = 0, context = 0;
    // As in firstKeyOf, name brings its own leading slash.
    const std::string path = std::string(TESSERA_TEST_DATA) + name;
    // The keyring type is what sets this helper apart from firstKeyOf, which opens its files as
    // certificates or key files. A file that cannot be opened returns the open status, so it
    // cannot pass for a refused pass phrase.
    if (int status = cryptExtKeysetOpen(&keyset, path.c_str(), KEYSET_KEYRING); status < 0)
        return status;
    // The user argument may be a name to search for or the KEYSET_GET_FIRST marker. The stub row
    // passes the marker, because it wants the walk itself to arrive at the stub; the other rows
    // name the key.
    const int status = cryptGetKeyEx(keyset, &context, user, passPhrase);
    // Should a key be handed out against expectation, its context is dropped here so that only
    // this row fails and not the count checks of later ones.
    if (context != 0) (void)cryptDestroyContext(context);
    (void)cryptKeysetClose(keyset);
    // The key call's status, kept across both clean-up calls, is the row's result.
    return status;
}

// The state shared by the row tables. makeHandles fills it once, the tables read it through
// handles(), and the test destroys the live contexts, keyset and certificate at the end. Rows are
// run one after another on these same objects, so a row must leave them in the state named beside
// each field: a key loaded into an unkeyed context, for example, would change the status that
// later rows expect.
struct Handles {
    int desCbc = 0;     // keyed DES-CBC, IV set
    // Rows try to load an IV of a wrong length or from a null pointer here. Those loads must keep
    // failing, since later rows expect this same context to answer that it has no IV.
    int desCbcNoIv = 0; // keyed DES-CBC, no IV yet
    int desEcb = 0;     // keyed DES-ECB
    // The target of the refused key loads, derivations and generations, as well as of the no-key
    // rows. It can serve both because none of those attempts may succeed.
    int unkeyed = 0;    // DES-CBC without a key
    // Has to stay open through the whole sweep. The signature rows pass it as a hash that is not
    // completed, and the batch rows pair it with a faulty second element.
    int sha = 0;        // hash, not completed
    // Serves two opposite purposes: more data for it is refused as complete, while a signature
    // needs exactly such a finished hash. In the signature rows it is therefore the valid argument
    // next to the bad one.
    int shaDone = 0;    // completed hash
    int hmac = 0;       // HMAC-SHA-256 without a key
    int rsa = 0;        // RSA private key
    // Holds the same modulus as rsa but no private part, so signing, decrypting and private export
    // can be refused for lack of the private key while the context itself is keyed.
    int rsaPublic = 0;  // RSA public key only
    // RSA without a key. Bad records and bad key sizes are tried on it, and since each is refused
    // it can still answer the no-key rows.
    int rsaUnkeyed = 0;
    int dh = 0;         // Diffie-Hellman with the built-in 1024-bit group
    int ecdh = 0;       // ECDH P-256 private key
    int aesCbc = 0;     // keyed AES-256-CBC, IV set
    // Receives keys of 15, 20 and 33 bytes, none of them an AES key size (16, 24 or 32), and is
    // also the session without a key for the EC export.
    int aesUnkeyed = 0; // AES-CBC without a key
    int keyset = 0;
    int cert = 0;
    // Each was a live handle and has been destroyed or closed. Such a value still has the form of
    // a handle, so it gets past the checks that stop 0 and even numbers and fails only when it is
    // looked up.
    int staleContext = 0, staleKeyset = 0, staleCert = 0;
    // Exported during set-up, so that a row which faults another argument can pass a well-formed
    // object, and a row about truncation can state one byte less than the true length.
    Bytes keyObject;    // a conventional key object made under desCbc
    // Well formed but tied to the RSA key, so it also serves as the wrong kind of object for
    // conventional, EC and Diffie-Hellman contexts.
    Bytes pkcObject;    // a key exchange object made under rsa
    Bytes signature;    // a signature by rsa over shaDone
    // Needs no context to read, so the rows can fault the output pointers one at a time, or supply
    // a context that this type does not take.
    Bytes dataObject;   // a type-8 header
    Bytes cryptObject;  // a type-4 header made with desCbc
    Bytes signedObject; // a type-6 header made with shaDone
    // 64 bytes of 0xA5 stand for data that is no object of any kind. They lack the RAW0 tag, and
    // as padding they fail too: the last byte says 165, more than the block size of 16. The
    // parenthesised vector constructor is needed, since braces would give a vector of two
    // elements, 64 and 0xA5.
    std::vector<std::uint8_t> junk = std::vector<std::uint8_t>(64, 0xA5);
    // The empty braces zero every component and bit length, which is what makes this the record
    // with modulus and exponent 0.
    PkcComponents zeroRsa{}; // n = e = 0
    // Copied from dhGroup in makeHandles and then changed in that one field, so the status it
    // draws can only come from the mark.
    PkcComponents badDh{};   // isPublicKey other than -2
    PkcComponents dhGroup{}; // the 1024-bit built-in group
    // The literals join at compile time, so TESSERA_TEST_DATA has to be a string literal. The
    // string lives as long as the static Handles object, and rows() hands its c_str to lambdas, so
    // it must not be changed once the table is built.
    std::string pubring = TESSERA_TEST_DATA "/keysets/pubring.pgp";
};

// A function-local static is built on first use and stays for the rest of the program. That
// lifetime matters: the lambdas in the tables hold a reference to this object and run long after
// the function that made them has returned.
Handles& handles() {
    static Handles h;
    return h;
}

// Returns a value, so it cannot use the ASSERT macros, which need a void function. A failure is
// recorded and the handle is returned all the same; in makeHandles the key load that follows most
// of these calls is an ASSERT and stops the set-up.
int create(int algorithm, int mode) {
    int h = 0;
    // ARG_NO_PARAMETER says that there is no parameter. It cannot be replaced by nullptr, which is
    // a bad fourth argument, as a row of the table checks.
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
    return h;
}

// Runs an export in two passes. The first, with a null buffer, asks for the size; the second
// writes into a buffer of that size. The caller wraps any export in a lambda taking the buffer and
// the length pointer, so key exchange objects, signatures and data headers all go through here.
Bytes objectOf(const std::function<int(void*, int*)>& write) {
    int size = 0;
    // With no buffer the call only reports a length. It is an EXPECT because this function returns
    // a value, so after a failure size may still be 0 and the result is then an empty object.
    EXPECT_EQ(write(nullptr, &size), STATUS_OK);
    Bytes out(static_cast<std::size_t>(size));
    // size goes in as the room available, from the first pass, and comes back as the number of
    // bytes written.
    EXPECT_EQ(write(out.data(), &size), STATUS_OK);
    // The second pass may write fewer bytes than the first announced, and the slack is cut off
    // here. If 70 were announced and 68 written, the object must be 68 long: the truncation rows
    // pass its length minus one, and with slack left on the end that would still cover the whole
    // object.
    out.resize(static_cast<std::size_t>(size));
    return out;
}

// Builds the shared state in dependency order: randomness, then contexts, then the keyset and
// certificate, then the objects exported with those contexts. It returns void so that ASSERT can
// leave at the first failure. That ends only this function, so the test asks HasFatalFailure
// afterwards before it runs a row on half-built handles.
void makeHandles() {
    Handles& h = handles();
    // A null buffer with length -2 is a request, not an error, whereas null with 0 or -3 is
    // refused in the table. Seeding comes first because the key generation and the exports further
    // down need random numbers.
    ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
    // Runs before any key is made, and the table later relies on it too: its getRandomByte row
    // expects a byte from a seeded pool.
    ASSERT_EQ(randomFlush(), STATUS_OK);
    // One key serves the DES contexts here, the session and the key-encrypting context included.
    // That keeps the objects made at the end readable under desCbc, though a separate context
    // exported them.
    const std::uint8_t key[8] = {1, 35, 69, 103, 137, 171, 205, 239},
                       iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Keyed first and given its IV second, which leaves it ready for use. The rows need such a
    // complete context so that a refusal comes from the argument under test and not from missing
    // state.
    h.desCbc = create(ALGO_DES, MODE_CBC);
    ASSERT_EQ(cryptLoadContext(h.desCbc, key, 8), STATUS_OK);
    ASSERT_EQ(cryptLoadIV(h.desCbc, iv, 8), STATUS_OK);
    // Stops after the key. Leaving out the IV is the point: decrypting with it and asking for its
    // IV must both report that there is none.
    h.desCbcNoIv = create(ALGO_DES, MODE_CBC);
    ASSERT_EQ(cryptLoadContext(h.desCbcNoIv, key, 8), STATUS_OK);
    // AES gives the rows a 16-byte block next to the 8-byte block of DES. A length of 24, three
    // whole DES blocks, is one and a half AES blocks and so is refused here.
    h.aesCbc = create(ALGO_AES, MODE_CBC);
    const std::uint8_t aesKey[32] = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2,
                                     3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};
    ASSERT_EQ(cryptLoadContext(h.aesCbc, aesKey, 32), STATUS_OK);
    // The first 16 bytes of the key array double as the IV. The rows look at lengths and status
    // codes, not at ciphertext, so any 16 bytes would do.
    ASSERT_EQ(cryptLoadIV(h.aesCbc, aesKey, 16), STATUS_OK);
    h.aesUnkeyed = create(ALGO_AES, MODE_CBC);
    // ECB takes no IV, so this context answers the IV rows with not available. It also shows an
    // order of checks: an IV of 1 byte fails on its length before the mode is considered, while
    // length 0 reaches the mode check.
    h.desEcb = create(ALGO_DES, MODE_ECB);
    ASSERT_EQ(cryptLoadContext(h.desEcb, key, 8), STATUS_OK);
    // Left without a key on purpose; no load follows.
    h.unkeyed = create(ALGO_DES, MODE_CBC);
    // No data and no completing call, so it stays open.
    h.sha = create(ALGO_SHA, MODE_NONE);
    h.shaDone = create(ALGO_SHA, MODE_NONE);
    // A keyed hash whose key is not loaded. Lengths 0 and 257 are tried on it as keys and refused,
    // so it still has none when the rows ask for the no-key status.
    h.hmac = create(ALGO_HMAC_SHA256, MODE_NONE);
    char text[] = "abc";
    // Hashing goes through cryptEncrypt: this call feeds the three letters without the terminating
    // zero.
    ASSERT_EQ(cryptEncrypt(h.shaDone, text, 3), STATUS_OK);
    // A call with length 0 feeds nothing and completes the hash. Without it shaDone would be as
    // open as sha, and the signature made further down would be refused for its hash argument.
    ASSERT_EQ(cryptEncrypt(h.shaDone, text, 0), STATUS_OK);

    // The same 1024-bit key is loaded twice, once whole and once as its public part, so rsa and
    // rsaPublic differ only in having the private key. Its 1024 bits make ciphertexts 128 bytes
    // long, which the OAEP length row depends on.
    const pkctest::RsaKey& k = pkctest::rsaKey(1024);
    h.rsa = pkctest::createPkc(ALGO_RSA);
    // The record is a temporary owned by the pointer that rsaRecord returns. It lives until this
    // whole expression ends, so the pointer from get is valid during the load and must not be
    // kept. The length is 0 because a public-key record is not measured in key bytes.
    ASSERT_EQ(
        cryptLoadContext(h.rsa, pkctest::rsaRecord(k, pkctest::RsaForm::opensslOrder).get(), 0),
        STATUS_OK);
    h.rsaPublic = pkctest::createPkc(ALGO_RSA);
    ASSERT_EQ(
        cryptLoadContext(h.rsaPublic, pkctest::rsaRecord(k, pkctest::RsaForm::publicOnly).get(), 0),
        STATUS_OK);
    // No load follows; the bad RSA records in the table are aimed at this context.
    h.rsaUnkeyed = pkctest::createPkc(ALGO_RSA);
    // The record names its group by size and carries no components of its own: 1024 in this field,
    // together with the -2 below, asks for the built-in group.
    h.dhGroup.componentsFormat = 1024;
    h.dhGroup.isPublicKey = -2;
    // The copy is taken after both fields are set, so badDh matches a working record except for
    // the mark cleared on the next line. Copying earlier would leave it with a second defect and
    // blur what its row proves.
    h.badDh = h.dhGroup;
    h.badDh.isPublicKey = 0;
    h.dh = pkctest::createPkc(ALGO_DH);
    // The load of the good record also backs up the badDh row: the same record with the mark in
    // place is accepted here.
    ASSERT_EQ(cryptLoadContext(h.dh, &h.dhGroup, 0), STATUS_OK);
    h.ecdh = pkctest::createPkc(ALGO_ECDH);
    // The size is in bits and selects P-256, so shared secrets are 32 bytes and peer points 33 or
    // 65. Those numbers are used by the key agreement rows.
    ASSERT_EQ(cryptGenerateContextEx(h.ecdh, 256), STATUS_OK);

    // An OpenPGP keyring in a file. Besides its own rows it provides the handle of the wrong kind
    // where a context or a certificate is expected.
    ASSERT_EQ(cryptExtKeysetOpen(&h.keyset, h.pubring.c_str(), KEYSET_KEYRING), STATUS_OK);
    // The smallest container the import takes: the four-byte tag followed by a two-byte length of
    // 0, and no content. The table holds the failing counterpart, with a stated length greater
    // than the bytes that follow.
    const std::uint8_t box[6] = {'R', 'A', 'W', '0', 0, 0};
    ASSERT_EQ(cryptImportCert(box, &h.cert), STATUS_OK);
    // The stale handles are made real and then released. session and kek below are created after
    // this one is destroyed, and the rows still expect it not to resolve, so a released value must
    // not come back to life for a newer context.
    h.staleContext = create(ALGO_DES, MODE_ECB);
    ASSERT_EQ(cryptDestroyContext(h.staleContext), STATUS_OK);
    // A second opening of the same file, so that closing it leaves h.keyset usable.
    ASSERT_EQ(cryptExtKeysetOpen(&h.staleKeyset, h.pubring.c_str(), KEYSET_KEYRING), STATUS_OK);
    ASSERT_EQ(cryptKeysetClose(h.staleKeyset), STATUS_OK);
    // Again a second object from the same bytes, destroyed on the next line, while h.cert stays
    // live for the rows that need a good certificate.
    ASSERT_EQ(cryptImportCert(box, &h.staleCert), STATUS_OK);
    ASSERT_EQ(cryptDestroyCert(h.staleCert), STATUS_OK);

    // The key that gets exported. Neither this context nor kek is needed after the objects exist,
    // so both are locals and are destroyed at the end of this function.
    const int session = create(ALGO_DES, MODE_CBC);
    ASSERT_EQ(cryptLoadContext(session, key, 8), STATUS_OK);
    // Carries the same key and mode as desCbc. Exporting under this one leaves desCbc and its IV
    // untouched, and the resulting object still matches desCbc in algorithm, mode and key when
    // rows import it.
    const int kek = create(ALGO_DES, MODE_CBC);
    ASSERT_EQ(cryptLoadContext(kek, key, 8), STATUS_OK);
    // The third argument is the context that protects the key and the fourth the key that is
    // exported. The lambda runs twice within objectOf, so the contexts it captures by reference
    // are still alive.
    h.keyObject = objectOf([&](void* o, int* n) { return cryptExportKey(o, n, kek, session); });
    // The same session key under RSA. The rows use this object where the kind of recipient
    // matters, as with a public-only key or a conventional context.
    h.pkcObject = objectOf([&](void* o, int* n) { return cryptExportKey(o, n, h.rsa, session); });
    // Needs both conditions that rows later break one at a time: a signer with its private key and
    // a hash that is completed.
    h.signature =
        objectOf([&](void* o, int* n) { return cryptCreateSignature(o, n, h.rsa, h.shaDone); });
    // A plain data header for a payload of 16 bytes. This type takes no context, hence ARG_NONE;
    // giving one is an error of its own in the table.
    h.dataObject = objectOf(
        [&](void* o, int* n) { return cryptExportObjectEx(o, n, OBJECT_DATA, 16, ARG_NONE); });
    // Type 4 records how the payload is encrypted, so it needs a cipher context. Reading it back
    // needs a context as well, which the rows withhold, or replace with a stale one or a hash.
    h.cryptObject = objectOf(
        [&](void* o, int* n) { return cryptExportObjectEx(o, n, OBJECT_ENCRYPTED_DATA, 16, kek); });
    // The hash given here is sha, the open one, and it has to remain open afterwards: the rows
    // that want a hash not completed use the same context.
    h.signedObject = objectOf(
        [&](void* o, int* n) { return cryptExportObjectEx(o, n, OBJECT_SIGNED_DATA, 16, h.sha); });
    // Released before the test takes its count of contexts, so the baseline holds only what the
    // fixtures keep.
    ASSERT_EQ(cryptDestroyContext(session), STATUS_OK);
    ASSERT_EQ(cryptDestroyContext(kek), STATUS_OK);
}

// One call with one bad argument, or one of the few calls that must succeed. Listing them as data
// lets a single loop apply the same checks to each row, and lets the test compare the names with
// the header in both directions.
struct Row {
    // Must match the spelling in the header exactly: the name is looked up among the exports and
    // counted as covered, so a slip fails twice, as an unknown name and as an export without a
    // row.
    const char* function;
    // Appears only in failure messages, where it tells apart the several rows of one function.
    const char* what;
    // Deferred on purpose. Building the table runs none of the calls, so the context count can be
    // taken between building and running, and each call sees the fixtures as the rows before it
    // left them.
    std::function<int()> call;
    // Compared for equality, so the row fixes which argument is blamed and not merely that the
    // call fails. Where two things are wrong at once, the code also records which check comes
    // first.
    int expected;
};

// Where the rows' calls write; an accepted call must not make it past a row unnoticed.
std::uint8_t buffer[4096];
// These records are at namespace scope, so lambdas can take their address without a capture and
// the pointers stay valid when the table runs. Rows overwrite them freely, and no row reads what
// another one left there.
QueryInfo query;
ObjectInfo objectInfo;
// The loop resets out before each row. start and length are pure outputs of the object readers and
// are not reset.
int out, start, length;
// Its size matches the 32 that the rows pass along with it; changing one means changing the other.
char label[32];
KeysetEntry entry;
// The object readers take the address of a context handle, not its value, so a stale handle or a
// hash must sit in a variable that outlives the table's construction. rows() fills the last two;
// the first is set by the row that uses it.
int handleHolder, staleHolder, shaHolder; // what a context argument points at
// A marker that says no context is given. It differs from nullptr, which the readers refuse as a
// bad argument, so a row about a bad start or length pointer passes this for the context.
int* const kNone = static_cast<int*>(ARG_NONE_POINTER);

// The library takes lengths as int while a vector reports size_t. The objects passed here are
// small exported headers, keys and signatures, so the narrowing loses nothing.
int len(const Bytes& b) {
    return static_cast<int>(b.size());
}

// The rows. Handles given where another kind is expected: keyset and certificate handles as
// contexts and contexts as keysets and certificates; tables are per kind, so none may resolve.
std::vector<Row> rows() {
    // A reference to the static object, so the lambdas may capture it with &h and still use it
    // after this function returns. The same would not hold for an ordinary local such as b.
    Handles& h = handles();
    // Copied from the fixtures, so makeHandles must have run before rows(). If the order were
    // reversed the holder would contain 0, and the rows would test a zero handle instead of a
    // stale one.
    staleHolder = h.staleContext;
    shaHolder = h.sha;
    // A local pointer, which the lambdas must capture by value. Captured by reference it would
    // dangle as soon as the table is returned; the buffer it points to is static.
    std::uint8_t* b = buffer;
    // Also captured by value. The characters belong to the static fixtures, so the pointer
    // outlives this function.
    const char* ring = h.pubring.c_str();
    // The table is built from an initializer list, which copies each Row with its std::function,
    // so captures have to be copyable. The order of the rows is the order of the calls.
    return {
        // Library
        {"cryptInit", "a second call", [] { return cryptInit(); }, STATUS_INITED},
        {"cryptEnd", "called by the host: no effect", [] { return cryptEnd(); }, STATUS_OK},
        {"cryptIoctl", "command 7", [] { return cryptIoctl(7, &out, 0); }, STATUS_BAD_ARG1},
        {"cryptIoctl", "command -1", [] { return cryptIoctl(-1, &out, 0); }, STATUS_BAD_ARG1},
        {"cryptIoctl", "null value", [] { return cryptIoctl(IOCTL_CHECK_VALUE, nullptr, 0); },
         STATUS_BAD_ARG2},
        {"cryptIoctl", "lock policy 3",
         [] {
             // The value is passed by address, and it is the value behind the pointer that is out
             // of range. It is blamed on argument 2, the same code as a null pointer.
             int three = 3;
             return cryptIoctl(IOCTL_MEMORY_LOCK, &three, 0);
         },
         STATUS_BAD_ARG2},
        {"cryptIoctl", "command 1 with a handle",
         [&h] {
             // 1 is an acceptable value for the lock policy, so the fault that remains is the
             // handle: this setting belongs to the library and takes no context.
             int one = 1;
             return cryptIoctl(IOCTL_MEMORY_LOCK, &one, h.desCbc);
         },
         STATUS_BAD_ARG3},
        {"cryptIoctl", "even handle",
         [&h] {
             // A live handle plus one is even, and even numbers are not handles. The status blames
             // the argument, unlike the stale handle further down, which has the right form and
             // fails on lookup.
             int one = 1;
             return cryptIoctl(IOCTL_CHECK_VALUE, &one, h.desCbc + 1);
         },
         STATUS_BAD_ARG3},
        {"cryptIoctl", "command 6", [] { return cryptIoctl(IOCTL_UNSUPPORTED, &out, 0); },
         STATUS_ERROR},
        // A context setting is written only through a handle that resolves.
        {"cryptIoctl", "stale context",
         [&h] {
             // Odd and nonzero, so it passes the test of form that the even handle fails. The
             // status therefore changes from a bad argument to not initialised.
             int one = 1;
             return cryptIoctl(IOCTL_CHECK_VALUE, &one, h.staleContext);
         },
         STATUS_NOT_INITED},
        {"cryptIoctl", "keyset handle as context",
         [&h] {
             // The keyset is open, but its handle belongs to another table. To a function that
             // wants a context it looks just like a stale handle, and it draws the same status.
             int one = 1;
             return cryptIoctl(IOCTL_DATA_OBJECT_VALUE, &one, h.keyset);
         },
         STATUS_NOT_INITED},
        {"cryptModeAvailable", "algorithm 309", [] { return cryptModeAvailable(ALGO_LAST + 1, 0); },
         STATUS_BAD_ARG1},
        {"cryptModeAvailable", "algorithm -1", [] { return cryptModeAvailable(-1, 0); },
         STATUS_BAD_ARG1},
        {"cryptModeAvailable", "mode 101", [] { return cryptModeAvailable(ALGO_DES, 101); },
         STATUS_BAD_ARG2},
        {"cryptModeAvailable", "mode -1", [] { return cryptModeAvailable(ALGO_DES, -1); },
         STATUS_BAD_ARG2},
        {"cryptModeAvailable", "algorithm 150: no row", [] { return cryptModeAvailable(150, 0); },
         STATUS_NO_ALGO},
        {"cryptModeAvailable", "mode 50: no row", [] { return cryptModeAvailable(ALGO_DES, 50); },
         STATUS_NO_MODE},
        {"cryptAlgoAvailable", "algorithm -5", [] { return cryptAlgoAvailable(-5); },
         STATUS_BAD_ARG1},
        {"cryptAlgoAvailable", "algorithm 309", [] { return cryptAlgoAvailable(ALGO_LAST + 1); },
         STATUS_BAD_ARG1},
        {"cryptAlgoAvailable", "algorithm 150: no row", [] { return cryptAlgoAvailable(150); },
         STATUS_NO_ALGO},
        {"cryptQueryAlgoMode", "algorithm 309",
         [] { return cryptQueryAlgoMode(ALGO_LAST + 1, 0, &query); }, STATUS_BAD_ARG1},
        {"cryptQueryAlgoMode", "mode 101", [] { return cryptQueryAlgoMode(ALGO_DES, 101, &query); },
         STATUS_BAD_ARG2},
        {"cryptQueryAlgoMode", "null record",
         [] { return cryptQueryAlgoMode(ALGO_DES, 0, nullptr); }, STATUS_BAD_ARG3},
        {"cryptQueryAlgoMode", "algorithm 150", [] { return cryptQueryAlgoMode(150, 0, &query); },
         STATUS_NO_ALGO},

        // Contexts
        {"cryptCreateContextEx", "null out",
         [] { return cryptCreateContextEx(nullptr, ALGO_DES, MODE_ECB, ARG_NO_PARAMETER); },
         STATUS_BAD_ARG1},
        {"cryptCreateContextEx", "algorithm 309",
         [] { return cryptCreateContextEx(&out, ALGO_LAST + 1, MODE_ECB, ARG_NO_PARAMETER); },
         STATUS_BAD_ARG2},
        {"cryptCreateContextEx", "algorithm -2",
         [] { return cryptCreateContextEx(&out, -2, MODE_ECB, ARG_NO_PARAMETER); },
         STATUS_BAD_ARG2},
        {"cryptCreateContextEx", "mode 101",
         [] { return cryptCreateContextEx(&out, ALGO_DES, 101, ARG_NO_PARAMETER); },
         STATUS_BAD_ARG3},
        {"cryptCreateContextEx", "default mode of a hash",
         [] { return cryptCreateContextEx(&out, ALGO_SHA, -1, ARG_NO_PARAMETER); },
         STATUS_BAD_ARG3},
        {"cryptCreateContextEx", "null parameter",
         [] { return cryptCreateContextEx(&out, ALGO_DES, MODE_ECB, nullptr); }, STATUS_BAD_ARG4},
        {"cryptCreateContextEx", "parameter for a row without one",
         [] { return cryptCreateContextEx(&out, ALGO_SHA, MODE_NONE, &query); }, STATUS_BAD_ARG2},
        {"cryptCreateContextEx", "algorithm 150: no row",
         [] { return cryptCreateContextEx(&out, 150, MODE_ECB, ARG_NO_PARAMETER); },
         STATUS_NO_ALGO},
        {"cryptCreateContextEx", "mode 50: no row",
         [] { return cryptCreateContextEx(&out, ALGO_DES, 50, ARG_NO_PARAMETER); }, STATUS_NO_MODE},
        {"cryptDestroyContext", "handle 0", [] { return cryptDestroyContext(0); }, STATUS_BAD_ARG1},
        {"cryptDestroyContext", "even handle", [&h] { return cryptDestroyContext(h.desEcb + 1); },
         STATUS_BAD_ARG1},
        {"cryptDestroyContext", "stale handle",
         [&h] { return cryptDestroyContext(h.staleContext); }, STATUS_NOT_INITED},
        {"cryptDestroyContext", "keyset handle", [&h] { return cryptDestroyContext(h.keyset); },
         STATUS_NOT_INITED},
        {"cryptDestroyContext", "certificate handle", [&h] { return cryptDestroyContext(h.cert); },
         STATUS_NOT_INITED},
        {"cryptLoadIV", "handle 0", [b] { return cryptLoadIV(0, b, 8); }, STATUS_BAD_ARG1},
        {"cryptLoadIV", "stale handle", [&h, b] { return cryptLoadIV(h.staleContext, b, 8); },
         STATUS_NOT_INITED},
        {"cryptLoadIV", "keyset handle", [&h, b] { return cryptLoadIV(h.keyset, b, 8); },
         STATUS_NOT_INITED},
        {"cryptLoadIV", "null iv", [&h] { return cryptLoadIV(h.desCbcNoIv, nullptr, 8); },
         STATUS_BAD_ARG2},
        {"cryptLoadIV", "AES, 8 bytes", [&h, b] { return cryptLoadIV(h.aesCbc, b, 8); },
         STATUS_BAD_ARG3},
        {"cryptLoadIV", "AES, 17 bytes", [&h, b] { return cryptLoadIV(h.aesCbc, b, 17); },
         STATUS_BAD_ARG3},
        {"cryptLoadIV", "9 bytes", [&h, b] { return cryptLoadIV(h.desCbcNoIv, b, 9); },
         STATUS_BAD_ARG3},
        {"cryptLoadIV", "ECB: 1 byte (the range check first)",
         [&h, b] { return cryptLoadIV(h.desEcb, b, 1); }, STATUS_BAD_ARG3},
        {"cryptLoadIV", "ECB context", [&h, b] { return cryptLoadIV(h.desEcb, b, 0); },
         STATUS_NOT_AVAILABLE},
        {"cryptLoadIV", "hash context", [&h, b] { return cryptLoadIV(h.sha, b, 0); },
         STATUS_NOT_AVAILABLE},
        {"cryptLoadIV", "public-key context", [&h, b] { return cryptLoadIV(h.rsa, b, 0); },
         STATUS_NOT_AVAILABLE},
        {"cryptRetrieveIV", "handle 0", [b] { return cryptRetrieveIV(0, b); }, STATUS_BAD_ARG1},
        {"cryptRetrieveIV", "null out before the handle",
         [&h] { return cryptRetrieveIV(h.staleContext, nullptr); }, STATUS_BAD_ARG2},
        {"cryptRetrieveIV", "stale handle", [&h, b] { return cryptRetrieveIV(h.staleContext, b); },
         STATUS_NOT_INITED},
        {"cryptRetrieveIV", "certificate handle", [&h, b] { return cryptRetrieveIV(h.cert, b); },
         STATUS_NOT_INITED},
        {"cryptRetrieveIV", "ECB context", [&h, b] { return cryptRetrieveIV(h.desEcb, b); },
         STATUS_NOT_AVAILABLE},
        {"cryptRetrieveIV", "public-key context", [&h, b] { return cryptRetrieveIV(h.rsa, b); },
         STATUS_NOT_AVAILABLE},
        {"cryptRetrieveIV", "no IV yet", [&h, b] { return cryptRetrieveIV(h.desCbcNoIv, b); },
         STATUS_NO_IV},
        {"cryptEncrypt", "keyed hash without a key", [&h, b] { return cryptEncrypt(h.hmac, b, 8); },
         STATUS_NO_KEY},
        {"cryptEncrypt", "handle 0", [b] { return cryptEncrypt(0, b, 8); }, STATUS_BAD_ARG1},
        {"cryptEncrypt", "AES-CBC, 24 bytes: not whole blocks",
         [&h, b] { return cryptEncrypt(h.aesCbc, b, 24); }, STATUS_BAD_ARG3},
        {"cryptDecrypt", "AES-CBC, 8 bytes: not a whole block",
         [&h, b] { return cryptDecrypt(h.aesCbc, b, 8); }, STATUS_BAD_ARG3},
        {"cryptEncrypt", "even handle", [&h, b] { return cryptEncrypt(h.desEcb + 1, b, 8); },
         STATUS_BAD_ARG1},
        {"cryptEncrypt", "null data before the handle",
         [&h] { return cryptEncrypt(h.staleContext, nullptr, 8); }, STATUS_BAD_ARG2},
        {"cryptEncrypt", "stale handle", [&h, b] { return cryptEncrypt(h.staleContext, b, 8); },
         STATUS_NOT_INITED},
        {"cryptEncrypt", "keyset handle", [&h, b] { return cryptEncrypt(h.keyset, b, 8); },
         STATUS_NOT_INITED},
        {"cryptEncrypt", "length -1, conventional",
         [&h, b] { return cryptEncrypt(h.desEcb, b, -1); }, STATUS_BAD_ARG3},
        {"cryptEncrypt", "ECB, 12 bytes", [&h, b] { return cryptEncrypt(h.desEcb, b, 12); },
         STATUS_BAD_ARG3},
        {"cryptEncrypt", "RSA, a length", [&h, b] { return cryptEncrypt(h.rsa, b, 128); },
         STATUS_BAD_ARG3},
        {"cryptEncrypt", "no key", [&h, b] { return cryptEncrypt(h.unkeyed, b, 8); },
         STATUS_NO_KEY},
        {"cryptEncrypt", "RSA without a key", [&h, b] { return cryptEncrypt(h.rsaUnkeyed, b, -1); },
         STATUS_NO_KEY},
        {"cryptEncrypt", "completed hash", [&h, b] { return cryptEncrypt(h.shaDone, b, 8); },
         STATUS_COMPLETE},
        {"cryptHashBuffer", "a cipher", [b] { return cryptHashBuffer(ALGO_DES, b, 8, b, nullptr); },
         STATUS_BAD_ARG1},
        {"cryptHashBuffer", "null data",
         [b] { return cryptHashBuffer(ALGO_SHA256, nullptr, 8, b, nullptr); }, STATUS_BAD_ARG2},
        {"cryptHashBuffer", "length -1",
         [b] { return cryptHashBuffer(ALGO_SHA256, b, -1, b, nullptr); }, STATUS_BAD_ARG3},
        {"cryptHashBuffer", "null digest",
         [b] { return cryptHashBuffer(ALGO_SHA256, b, 8, nullptr, nullptr); }, STATUS_BAD_ARG4},
        {"cryptMacBuffer", "a hash", [b] { return cryptMacBuffer(ALGO_SHA256, b, 16, b, 8, b); },
         STATUS_BAD_ARG1},
        {"cryptMacBuffer", "null key",
         [b] { return cryptMacBuffer(ALGO_HMAC_SHA256, nullptr, 16, b, 8, b); }, STATUS_BAD_ARG2},
        {"cryptMacBuffer", "key length 0",
         [b] { return cryptMacBuffer(ALGO_HMAC_SHA256, b, 0, b, 8, b); }, STATUS_BAD_ARG3},
        {"cryptMacBuffer", "null data",
         [b] { return cryptMacBuffer(ALGO_HMAC_SHA256, b, 16, nullptr, 8, b); }, STATUS_BAD_ARG4},
        {"cryptMacBuffer", "length -1",
         [b] { return cryptMacBuffer(ALGO_HMAC_SHA256, b, 16, b, -1, b); }, STATUS_BAD_ARG5},
        {"cryptMacBuffer", "null tag",
         [b] { return cryptMacBuffer(ALGO_HMAC_SHA256, b, 16, b, 8, nullptr); }, STATUS_BAD_ARG6},
        {"cryptMacBufferKeyed", "handle 0", [b] { return cryptMacBufferKeyed(0, b, 8, b); },
         STATUS_BAD_ARG1},
        {"cryptMacBufferKeyed", "stale handle",
         [&h, b] { return cryptMacBufferKeyed(h.staleContext, b, 8, b); }, STATUS_NOT_INITED},
        {"cryptMacBufferKeyed", "a plain hash",
         [&h, b] { return cryptMacBufferKeyed(h.sha, b, 8, b); }, STATUS_BAD_ARG1},
        {"cryptMacBufferKeyed", "no key", [&h, b] { return cryptMacBufferKeyed(h.hmac, b, 8, b); },
         STATUS_NO_KEY},
        {"cryptHashBatch", "null contexts",
         [&h, b] {
             // A valid one-element array, so the null list of contexts is the one defect. The
             // array may be local because the call ends before the lambda does.
             const void* data[] = {b};
             return cryptHashBatch(nullptr, data, 8, 1);
         },
         STATUS_BAD_ARG1},
        {"cryptHashBatch", "null data", [&h] { return cryptHashBatch(&h.sha, nullptr, 8, 1); },
         STATUS_BAD_ARG2},
        {"cryptHashBatch", "a null element of data",
         [&h, b] {
             // The first element of data is good and the second null, so the check has to go
             // through the whole array and not stop at the array pointer or its first entry. The
             // failure is reported as argument 2 all the same; the codes name arguments, not
             // elements.
             const int contexts[] = {h.sha, h.sha};
             const void* data[] = {b, nullptr};
             return cryptHashBatch(contexts, data, 8, 2);
         },
         STATUS_BAD_ARG2},
        {"cryptHashBatch", "length -1",
         [&h, b] {
             // The length is shared by the whole batch, so there is one length argument and one
             // code for it.
             const void* data[] = {b};
             return cryptHashBatch(&h.sha, data, -1, 1);
         },
         STATUS_BAD_ARG3},
        {"cryptHashBatch", "count 0",
         [&h, b] {
             // An empty batch is an error here and not a call that does nothing.
             const void* data[] = {b};
             return cryptHashBatch(&h.sha, data, 8, 0);
         },
         STATUS_BAD_ARG4},
        {"cryptHashBatch", "count over HASH_BATCH_MAX",
         [&h, b] {
             // Both arrays really hold HASH_BATCH_MAX + 1 entries, so the count tells the truth
             // and is refused only for exceeding the limit. With shorter arrays a call that
             // reached the elements would read past their end.
             std::vector<int> contexts(HASH_BATCH_MAX + 1, h.sha);
             std::vector<const void*> data(HASH_BATCH_MAX + 1, b);
             return cryptHashBatch(contexts.data(), data.data(), 8, HASH_BATCH_MAX + 1);
         },
         STATUS_BAD_ARG4},
        {"cryptHashBatch", "an element 0",
         [&h, b] {
             // A good context comes first, which forces the check past element 0. The zero handle
             // is blamed on argument 1, the list that contains it.
             const int contexts[] = {h.sha, 0};
             const void* data[] = {b, b};
             return cryptHashBatch(contexts, data, 8, 2);
         },
         STATUS_BAD_ARG1},
        {"cryptHashBatch", "a stale element",
         [&h, b] {
             // The address of a single handle serves as an array of one. A stale element gets the
             // same status as a stale handle passed on its own.
             const void* data[] = {b};
             return cryptHashBatch(&h.staleContext, data, 8, 1);
         },
         STATUS_NOT_INITED},
        {"cryptHashBatch", "a cipher context",
         [&h, b] {
             // The second context exists and is keyed but is no hash, so it is found and then
             // refused as not available. That tells it apart from the zero and stale elements,
             // which fail before the kind of context is looked at.
             const int contexts[] = {h.sha, h.desEcb};
             const void* data[] = {b, b};
             return cryptHashBatch(contexts, data, 8, 2);
         },
         STATUS_NOT_AVAILABLE},
        {"cryptHashBatch", "keyed hash without a key",
         [&h, b] {
             // A batch needs a keyed hash to have its key already, the same rule as for
             // cryptEncrypt on this context.
             const void* data[] = {b};
             return cryptHashBatch(&h.hmac, data, 8, 1);
         },
         STATUS_NO_KEY},
        {"cryptHashBatch", "completed hash",
         [&h, b] {
             // One open and one completed hash. The completed one decides the result for the
             // batch, and sha must still be open afterwards, because later rows use it as the hash
             // that is not completed.
             const int contexts[] = {h.sha, h.shaDone};
             const void* data[] = {b, b};
             return cryptHashBatch(contexts, data, 8, 2);
         },
         STATUS_COMPLETE},
        {"cryptDecrypt", "handle 0", [b] { return cryptDecrypt(0, b, 8); }, STATUS_BAD_ARG1},
        {"cryptDecrypt", "null data before the handle",
         [&h] { return cryptDecrypt(h.staleContext, nullptr, 8); }, STATUS_BAD_ARG2},
        {"cryptDecrypt", "stale handle", [&h, b] { return cryptDecrypt(h.staleContext, b, 8); },
         STATUS_NOT_INITED},
        {"cryptDecrypt", "certificate handle", [&h, b] { return cryptDecrypt(h.cert, b, 8); },
         STATUS_NOT_INITED},
        {"cryptDecrypt", "length -5", [&h, b] { return cryptDecrypt(h.desEcb, b, -5); },
         STATUS_BAD_ARG3},
        {"cryptDecrypt", "RSA, a length", [&h, b] { return cryptDecrypt(h.rsa, b, 0); },
         STATUS_BAD_ARG3},
        {"cryptDecrypt", "no key", [&h, b] { return cryptDecrypt(h.unkeyed, b, 8); },
         STATUS_NO_KEY},
        {"cryptDecrypt", "no IV", [&h, b] { return cryptDecrypt(h.desCbcNoIv, b, 8); },
         STATUS_NO_IV},
        {"cryptQueryContext", "handle 0", [] { return cryptQueryContext(0, &query); },
         STATUS_BAD_ARG1},
        {"cryptQueryContext", "stale handle",
         [&h] { return cryptQueryContext(h.staleContext, &query); }, STATUS_NOT_INITED},
        {"cryptQueryContext", "keyset handle", [&h] { return cryptQueryContext(h.keyset, &query); },
         STATUS_NOT_INITED},
        // Documented as the code of the query it makes, whose record is its third argument.
        {"cryptQueryContext", "null record", [&h] { return cryptQueryContext(h.desEcb, nullptr); },
         STATUS_BAD_ARG3},
        {"cryptQueryContext", "hash not completed",
         [&h] { return cryptQueryContext(h.sha, &query); }, STATUS_INCOMPLETE},
        {"cryptGetVersion", "null major", [] { return cryptGetVersion(nullptr, &out, &out); },
         STATUS_BAD_ARG1},
        {"cryptGetVersion", "null minor", [] { return cryptGetVersion(&out, nullptr, &out); },
         STATUS_BAD_ARG2},
        {"cryptGetVersion", "null patch", [] { return cryptGetVersion(&out, &out, nullptr); },
         STATUS_BAD_ARG3},
        {"cryptQueryKeyDetails", "handle 0",
         [] { return cryptQueryKeyDetails(0, &out, label, 32); }, STATUS_BAD_ARG1},
        {"cryptQueryKeyDetails", "stale handle",
         [&h] { return cryptQueryKeyDetails(h.staleContext, &out, label, 32); }, STATUS_NOT_INITED},
        {"cryptQueryKeyDetails", "keyset handle",
         [&h] { return cryptQueryKeyDetails(h.keyset, &out, label, 32); }, STATUS_NOT_INITED},
        {"cryptQueryKeyDetails", "null bits",
         [&h] { return cryptQueryKeyDetails(h.rsa, nullptr, label, 32); }, STATUS_BAD_ARG2},
        {"cryptQueryKeyDetails", "null label with a size",
         [&h] { return cryptQueryKeyDetails(h.rsa, &out, nullptr, 32); }, STATUS_BAD_ARG3},
        {"cryptQueryKeyDetails", "negative size",
         [&h] { return cryptQueryKeyDetails(h.rsa, &out, label, -1); }, STATUS_BAD_ARG4},
        {"cryptLoadContext", "handle 0", [b] { return cryptLoadContext(0, b, 8); },
         STATUS_BAD_ARG1},
        {"cryptLoadContext", "even handle",
         [&h, b] { return cryptLoadContext(h.unkeyed + 1, b, 8); }, STATUS_BAD_ARG1},
        {"cryptLoadContext", "null key", [&h] { return cryptLoadContext(h.unkeyed, nullptr, 8); },
         STATUS_BAD_ARG2},
        {"cryptLoadContext", "RSA record stating more bits than a component carries",
         [&h] {
             // Starts from a complete and valid record, so that a single changed field explains
             // the refusal. The record is freshly made for this row and released with r.
             auto r = pkctest::rsaRecord(pkctest::rsaKey(1024), pkctest::RsaForm::opensslOrder);
             // One bit more than a component has room for. If the stated length were believed, a
             // reader would run past the component's storage, so the limit has to be tested before
             // the value is read.
             r->components[0].bitLength = 4097;
             // The target has no key and has to stay so, because other rows need rsaUnkeyed to
             // report the missing key. The length argument is 0, as in the loads that succeed
             // during set-up.
             return cryptLoadContext(h.rsaUnkeyed, r.get(), 0);
         },
         STATUS_BAD_ARG2},
        {"cryptLoadContext", "DH group record stating more bits than a component carries",
         [] {
             // Unlike dhGroup, which names a built-in group by size, this record keeps the mark -2
             // and describes its group through components. That route reads the stated bit
             // lengths, which is where the excess must be caught.
             PkcComponents group{};
             group.isPublicKey = -2;
             group.components[0].bitLength = 4097;
             // The second component is kept valid: the value 2 is binary 10, which is 2 bits. Only
             // the first component's length is then out of range.
             group.components[1].bitLength = 2;
             group.components[1].value[0] = 2;
             // A new context, because h.dh already holds its group and the later rows want it
             // unchanged.
             const int dh = pkctest::createPkc(ALGO_DH);
             const int status = cryptLoadContext(dh, &group, 0);
             (void)cryptDestroyContext(dh);
             // Returned after the context is gone, so the count of contexts matches the baseline
             // when the loop checks it.
             return status;
         },
         STATUS_BAD_ARG2},
        {"cryptLoadContext", "Ed25519 record with a 255-bit public value",
         [] {
             // The curve rows share withCurve, which supplies an empty context and destroys it
             // whatever the inner lambda returns.
             return withCurve(ALGO_ED25519, [](int c) {
                 PkcComponents r{};
                 r.isPublicKey = 1;
                 // A public value is 32 bytes, so 256 is the one length taken, even though the
                 // curve's field has 255 bits. The row below about a value off the curve states
                 // 256 and gets past this check.
                 r.components[0].bitLength = 255;
                 return cryptLoadContext(c, &r, 0);
             });
         },
         STATUS_BAD_ARG2},
        {"cryptLoadContext", "X25519 record in little-endian form",
         [] {
             return withCurve(ALGO_X25519, [](int c) {
                 PkcComponents r{};
                 // Marks the record as little-endian. The length below is a correct 256 bits, so
                 // the refusal is due to the form alone.
                 r.componentsFormat = 1;
                 r.components[1].bitLength = 256;
                 return cryptLoadContext(c, &r, 0);
             });
         },
         STATUS_BAD_ARG2},
        {"cryptLoadContext", "Ed25519 public value off the curve",
         [] {
             return withCurve(ALGO_ED25519, [](int c) {
                 PkcComponents r{};
                 r.isPublicKey = 1;
                 // With the right length and the default form the record itself is in order. The
                 // load goes on to the value, and the status is bad data where the malformed
                 // records gave a bad argument.
                 r.components[0].bitLength = 256;
                 r.components[0].value[0] = 2; // y = 2 has no x
                 return cryptLoadContext(c, &r, 0);
             });
         },
         STATUS_BAD_DATA},
        {"cryptDecrypt", "X25519 peer value of small order",
         [] {
             return withCurve(ALGO_X25519, [](int c) {
                 // The remaining 31 bytes are zero, so the peer value is 1 in little-endian order.
                 // That point has small order: the agreement gives an all-zero secret whatever the
                 // private key is, which is why it gets its own status.
                 std::uint8_t peer[32] = {1};
                 // The key comes first because without one the call would stop at the missing key,
                 // as the next row shows, and would not look at the peer value.
                 const int generated = cryptGenerateContextEx(c, -1);
                 // If generation fails, its status is returned, and the row reports that failure
                 // where the decryption would have hidden it. A length of -1 is what the
                 // public-key calls take here, as with RSA.
                 return generated < 0 ? generated : cryptDecrypt(c, peer, -1);
             });
         },
         STATUS_SMALL_ORDER},
        {"cryptDecrypt", "X25519 without a private key",
         [] {
             return withCurve(ALGO_X25519, [](int c) {
                 // 9 is the u-coordinate of the curve's base point and thus a good peer value. The
                 // missing private key is the only thing left to refuse.
                 std::uint8_t peer[32] = {9};
                 return cryptDecrypt(c, peer, -1);
             });
         },
         STATUS_NO_KEY},
        {"cryptExportKey", "X25519 recipient of an 8-byte DES key (no key wrap takes it)",
         [&h] {
             return withCurve(ALGO_X25519, [&h](int c) {
                 // The recipient is fully usable, so the status is about the session key. Wrapping
                 // needs at least 16 bytes, in multiples of 8, and a DES key has 8.
                 const int generated = cryptGenerateContextEx(c, -1);
                 // With a null buffer this only asks for the size, and the refusal is already
                 // given at that stage. A caller learns that the pair of keys cannot work before
                 // allocating anything.
                 return generated < 0 ? generated : cryptExportKey(nullptr, &out, c, h.desCbc);
             });
         },
         STATUS_NOT_AVAILABLE},
        {"cryptImportKey", "Ed25519 context as the unwrapping key",
         [&h] {
             return withCurve(ALGO_ED25519, [&h](int c) {
                 const int generated = cryptGenerateContextEx(c, -1);
                 // The object is junk, yet the status is not bad data: the context is judged
                 // first, and a signature key cannot unwrap. Parsing the object first would give
                 // another code.
                 return generated < 0 ? generated : cryptImportKey(h.junk.data(), c, &out);
             });
         },
         STATUS_NOT_AVAILABLE},
        {"cryptCreateSignature", "X25519 context as the signer",
         [&h] {
             return withCurve(ALGO_X25519, [&h](int c) {
                 const int generated = cryptGenerateContextEx(c, -1);
                 // The hash is the open one, which an RSA signer would refuse as argument 4. Here
                 // the status is not available, so the signer's algorithm is settled before the
                 // state of the hash.
                 return generated < 0 ? generated : cryptCreateSignature(nullptr, &out, c, h.sha);
             });
         },
         STATUS_NOT_AVAILABLE},
        {"cryptGenerateContextEx", "Ed25519 key of 31 bytes",
         [] {
             // The size for this algorithm is counted in bytes, and 31 is one short of the 32 of
             // an Ed25519 key. Sizes for RSA in the rows below are counted in bits.
             return withCurve(ALGO_ED25519, [](int c) { return cryptGenerateContextEx(c, 31); });
         },
         STATUS_BAD_ARG2},
        {"cryptLoadContext", "stale handle",
         [&h, b] { return cryptLoadContext(h.staleContext, b, 8); }, STATUS_NOT_INITED},
        {"cryptLoadContext", "certificate handle",
         [&h, b] { return cryptLoadContext(h.cert, b, 8); }, STATUS_NOT_INITED},
        {"cryptLoadContext", "HMAC, 0 bytes", [&h, b] { return cryptLoadContext(h.hmac, b, 0); },
         STATUS_BAD_ARG3},
        {"cryptLoadContext", "HMAC, 257 bytes",
         [&h, b] { return cryptLoadContext(h.hmac, b, 257); }, STATUS_BAD_ARG3},
        {"cryptLoadContext", "AES, 15 bytes",
         [&h, b] { return cryptLoadContext(h.aesUnkeyed, b, 15); }, STATUS_BAD_ARG3},
        {"cryptLoadContext", "AES, 20 bytes: between the sizes",
         [&h, b] { return cryptLoadContext(h.aesUnkeyed, b, 20); }, STATUS_BAD_ARG3},
        {"cryptLoadContext", "AES, 33 bytes",
         [&h, b] { return cryptLoadContext(h.aesUnkeyed, b, 33); }, STATUS_BAD_ARG3},
        {"cryptLoadContext", "DES, 4 bytes", [&h, b] { return cryptLoadContext(h.unkeyed, b, 4); },
         STATUS_BAD_ARG3},
        {"cryptLoadContext", "DES, 9 bytes", [&h, b] { return cryptLoadContext(h.unkeyed, b, 9); },
         STATUS_BAD_ARG3},
        {"cryptLoadContext", "DES, length -1",
         [&h, b] { return cryptLoadContext(h.unkeyed, b, -1); }, STATUS_BAD_ARG3},
        {"cryptLoadContext", "hash, 1 byte", [&h, b] { return cryptLoadContext(h.sha, b, 1); },
         STATUS_BAD_ARG3},
        {"cryptLoadContext", "hash, no bytes", [&h, b] { return cryptLoadContext(h.sha, b, 0); },
         STATUS_NO_ALGO},
        {"cryptLoadContext", "RSA with n = e = 0",
         [&h] { return cryptLoadContext(h.rsaUnkeyed, &h.zeroRsa, 0); }, STATUS_BAD_ARG2},
        {"cryptLoadContext", "Diffie-Hellman record not marked -2",
         [&h] {
             // A fresh context, since h.dh has been loaded with the good record. The difference
             // between the two records is the mark alone.
             const int dh = pkctest::createPkc(ALGO_DH);
             const int status = cryptLoadContext(dh, &h.badDh, 0);
             // Checked with EXPECT, so a refused load must leave a context that can still be
             // destroyed.
             EXPECT_EQ(cryptDestroyContext(dh), STATUS_OK);
             return status;
         },
         STATUS_BAD_ARG3},
        {"cryptDeriveKeyEx", "handle 0", [] { return cryptDeriveKeyEx(0, "pw", 2, -1, -1); },
         STATUS_BAD_ARG1},
        {"cryptDeriveKeyEx", "stale handle",
         [&h] { return cryptDeriveKeyEx(h.staleContext, "pw", 2, -1, -1); }, STATUS_NOT_INITED},
        {"cryptDeriveKeyEx", "keyset handle",
         [&h] { return cryptDeriveKeyEx(h.keyset, "pw", 2, -1, -1); }, STATUS_NOT_INITED},
        {"cryptDeriveKeyEx", "null pass phrase",
         [&h] { return cryptDeriveKeyEx(h.unkeyed, nullptr, 2, -1, -1); }, STATUS_BAD_ARG2},
        {"cryptDeriveKeyEx", "length 0",
         [&h] { return cryptDeriveKeyEx(h.unkeyed, "pw", 0, -1, -1); }, STATUS_BAD_ARG3},
        {"cryptDeriveKeyEx", "hash 50: no row",
         [&h] { return cryptDeriveKeyEx(h.unkeyed, "pw", 2, 50, -1); }, STATUS_BAD_ARG4},
        {"cryptDeriveKeyEx", "hash 299: no row",
         [&h] { return cryptDeriveKeyEx(h.unkeyed, "pw", 2, 299, -1); }, STATUS_BAD_ARG4},
        {"cryptDeriveKeyEx", "iterations 0",
         [&h] { return cryptDeriveKeyEx(h.unkeyed, "pw", 2, -1, 0); }, STATUS_BAD_ARG5},
        {"cryptDeriveKeyEx", "iterations 20001",
         [&h] { return cryptDeriveKeyEx(h.unkeyed, "pw", 2, -1, 20001); }, STATUS_BAD_ARG5},
        {"cryptDeriveKeyEx", "hash context",
         [&h] { return cryptDeriveKeyEx(h.sha, "pw", 2, -1, -1); }, STATUS_NOT_AVAILABLE},
        {"cryptDeriveKeyEx", "public-key context",
         [&h] { return cryptDeriveKeyEx(h.rsaUnkeyed, "pw", 2, -1, -1); }, STATUS_NOT_AVAILABLE},
        {"cryptDeriveKeyEx", "a cipher as the hash",
         [&h] { return cryptDeriveKeyEx(h.unkeyed, "pw", 2, ALGO_DES, -1); }, STATUS_ERROR},
        {"cryptGenerateContextEx", "handle 0", [] { return cryptGenerateContextEx(0, -1); },
         STATUS_BAD_ARG1},
        {"cryptGenerateContextEx", "even handle",
         [&h] { return cryptGenerateContextEx(h.unkeyed + 1, -1); }, STATUS_BAD_ARG1},
        {"cryptGenerateContextEx", "stale handle",
         [&h] { return cryptGenerateContextEx(h.staleContext, -1); }, STATUS_NOT_INITED},
        {"cryptGenerateContextEx", "keyset handle",
         [&h] { return cryptGenerateContextEx(h.keyset, -1); }, STATUS_NOT_INITED},
        {"cryptGenerateContextEx", "hash context",
         [&h] { return cryptGenerateContextEx(h.sha, -1); }, STATUS_NOT_AVAILABLE},
        {"cryptGenerateContextEx", "Diffie-Hellman context",
         [&h] { return cryptGenerateContextEx(h.dh, -1); }, STATUS_NOT_AVAILABLE},
        {"cryptGenerateContextEx", "RSA, too small a key",
         [&h] { return cryptGenerateContextEx(h.rsaUnkeyed, 1023); }, STATUS_BAD_ARG2},
        {"cryptGenerateContextEx", "RSA, too large a key",
         [&h] { return cryptGenerateContextEx(h.rsaUnkeyed, 8193); }, STATUS_BAD_ARG2},
        {"cryptGenerateContextEx", "DES, 3 bytes (the load's code)",
         [&h] { return cryptGenerateContextEx(h.unkeyed, 3); }, STATUS_BAD_ARG3},

        // Constant-time comparison
        {"cryptCompareConstantTime", "null first",
         [b] { return cryptCompareConstantTime(nullptr, b, 4); }, STATUS_BAD_ARG1},
        {"cryptCompareConstantTime", "null second",
         [b] { return cryptCompareConstantTime(b, nullptr, 4); }, STATUS_BAD_ARG2},
        {"cryptCompareConstantTime", "length -1",
         [b] { return cryptCompareConstantTime(b, b, -1); }, STATUS_BAD_ARG3},
        {"cryptCompareConstantTime", "equal", [b] { return cryptCompareConstantTime(b, b, 16); },
         STATUS_OK},
        {"cryptCompareConstantTime", "different",
         [&h] {
             // Every byte differs from junk, 0 against 0xA5. Inequality comes back as the
             // bad-signature status, a negative result the caller has to test for, while the row
             // above shows equality as OK.
             static const std::uint8_t zeros[16] = {};
             return cryptCompareConstantTime(zeros, h.junk.data(), 16);
         },
         STATUS_BAD_SIGNATURE},

        // Key derivations: each bad argument in order, each cap one over.
        {"cryptHkdf", "null key",
         [b] { return cryptHkdf(nullptr, 32, b, 8, b, 8, b, 8, ALGO_HMAC_SHA256); },
         STATUS_BAD_ARG1},
        {"cryptHkdf", "length 0", [b] { return cryptHkdf(b, 0, b, 8, b, 8, b, 8, 306); },
         STATUS_BAD_ARG2},
        {"cryptHkdf", "null secret, length 8",
         [b] { return cryptHkdf(b, 32, nullptr, 8, b, 8, b, 8, 306); }, STATUS_BAD_ARG3},
        {"cryptHkdf", "secret length -1", [b] { return cryptHkdf(b, 32, b, -1, b, 8, b, 8, 306); },
         STATUS_BAD_ARG4},
        {"cryptHkdf", "null salt, length 8",
         [b] { return cryptHkdf(b, 32, b, 8, nullptr, 8, b, 8, 306); }, STATUS_BAD_ARG5},
        {"cryptHkdf", "salt length -1", [b] { return cryptHkdf(b, 32, b, 8, b, -1, b, 8, 306); },
         STATUS_BAD_ARG6},
        {"cryptHkdf", "null info, length 8",
         [b] { return cryptHkdf(b, 32, b, 8, b, 8, nullptr, 8, 306); }, STATUS_BAD_ARG7},
        {"cryptHkdf", "info length -1", [b] { return cryptHkdf(b, 32, b, 8, b, 8, b, -1, 306); },
         STATUS_BAD_ARG8},
        {"cryptHkdf", "a hash, not a keyed hash",
         [b] { return cryptHkdf(b, 32, b, 8, b, 8, b, 8, ALGO_SHA256); }, STATUS_BAD_ARG9},
        {"cryptHkdf", "algorithm 309", [b] { return cryptHkdf(b, 32, b, 8, b, 8, b, 8, 309); },
         STATUS_BAD_ARG9},
        {"cryptHkdf", "255 SHA-256 tags and a byte",
         [b] { return cryptHkdf(b, 255 * 32 + 1, b, 8, b, 8, b, 8, 306); }, STATUS_BAD_ARG2},
        {"cryptHkdf", "empty inputs",
         [b] { return cryptHkdf(b, 32, nullptr, 0, nullptr, 0, nullptr, 0, ALGO_HMAC_SHA); },
         STATUS_OK},
        {"cryptHkdfExtract", "null prk",
         [b] { return cryptHkdfExtract(nullptr, 32, b, 8, b, 8, 306); }, STATUS_BAD_ARG1},
        {"cryptHkdfExtract", "length 0", [b] { return cryptHkdfExtract(b, 0, b, 8, b, 8, 306); },
         STATUS_BAD_ARG2},
        {"cryptHkdfExtract", "null secret",
         [b] { return cryptHkdfExtract(b, 32, nullptr, 8, b, 8, 306); }, STATUS_BAD_ARG3},
        {"cryptHkdfExtract", "secret length -1",
         [b] { return cryptHkdfExtract(b, 32, b, -1, b, 8, 306); }, STATUS_BAD_ARG4},
        {"cryptHkdfExtract", "null salt",
         [b] { return cryptHkdfExtract(b, 32, b, 8, nullptr, 8, 306); }, STATUS_BAD_ARG5},
        {"cryptHkdfExtract", "salt length -1",
         [b] { return cryptHkdfExtract(b, 32, b, 8, b, -1, 306); }, STATUS_BAD_ARG6},
        {"cryptHkdfExtract", "algorithm 299",
         [b] { return cryptHkdfExtract(b, 32, b, 8, b, 8, 299); }, STATUS_BAD_ARG7},
        {"cryptHkdfExtract", "not the tag size",
         [b] { return cryptHkdfExtract(b, 20, b, 8, b, 8, 306); }, STATUS_BAD_ARG2},
        {"cryptHkdfExpand", "null key",
         [b] { return cryptHkdfExpand(nullptr, 32, b, 32, b, 8, 306); }, STATUS_BAD_ARG1},
        {"cryptHkdfExpand", "length -1", [b] { return cryptHkdfExpand(b, -1, b, 32, b, 8, 306); },
         STATUS_BAD_ARG2},
        {"cryptHkdfExpand", "null prk",
         [b] { return cryptHkdfExpand(b, 32, nullptr, 32, b, 8, 306); }, STATUS_BAD_ARG3},
        {"cryptHkdfExpand", "prk length 0", [b] { return cryptHkdfExpand(b, 32, b, 0, b, 8, 306); },
         STATUS_BAD_ARG4},
        {"cryptHkdfExpand", "null info",
         [b] { return cryptHkdfExpand(b, 32, b, 32, nullptr, 8, 306); }, STATUS_BAD_ARG5},
        {"cryptHkdfExpand", "info length -1",
         [b] { return cryptHkdfExpand(b, 32, b, 32, b, -1, 306); }, STATUS_BAD_ARG6},
        {"cryptHkdfExpand", "algorithm 0", [b] { return cryptHkdfExpand(b, 32, b, 32, b, 8, 0); },
         STATUS_BAD_ARG7},
        {"cryptHkdfExpand", "prk shorter than the tag",
         [b] { return cryptHkdfExpand(b, 32, b, 31, b, 8, 306); }, STATUS_BAD_ARG4},
        {"cryptHkdfExpand", "255 SHA-512 tags and a byte",
         [b] { return cryptHkdfExpand(b, 255 * 64 + 1, b, 64, b, 8, 308); }, STATUS_BAD_ARG2},
        {"cryptPbkdf2", "null key",
         [b] { return cryptPbkdf2(nullptr, 32, b, 8, b, 8, ARG_DEFAULT, 1); }, STATUS_BAD_ARG1},
        {"cryptPbkdf2", "length 0", [b] { return cryptPbkdf2(b, 0, b, 8, b, 8, -1, 1); },
         STATUS_BAD_ARG2},
        {"cryptPbkdf2", "over the output cap",
         [b] { return cryptPbkdf2(b, KDF_MAX_KEY_LENGTH + 1, b, 8, b, 8, -1, 1); },
         STATUS_BAD_ARG2},
        {"cryptPbkdf2", "null pass phrase",
         [b] { return cryptPbkdf2(b, 32, nullptr, 8, b, 8, -1, 1); }, STATUS_BAD_ARG3},
        {"cryptPbkdf2", "pass phrase length -1",
         [b] { return cryptPbkdf2(b, 32, b, -1, b, 8, -1, 1); }, STATUS_BAD_ARG4},
        {"cryptPbkdf2", "null salt", [b] { return cryptPbkdf2(b, 32, b, 8, nullptr, 8, -1, 1); },
         STATUS_BAD_ARG5},
        {"cryptPbkdf2", "salt length -1", [b] { return cryptPbkdf2(b, 32, b, 8, b, -1, -1, 1); },
         STATUS_BAD_ARG6},
        {"cryptPbkdf2", "HMAC-SHA-384", [b] { return cryptPbkdf2(b, 32, b, 8, b, 8, 307, 1); },
         STATUS_BAD_ARG7},
        {"cryptPbkdf2", "iterations 0", [b] { return cryptPbkdf2(b, 32, b, 8, b, 8, -1, 0); },
         STATUS_BAD_ARG8},
        {"cryptPbkdf2", "one iteration over the cap",
         [b] { return cryptPbkdf2(b, 32, b, 8, b, 8, -1, KDF_PBKDF2_MAX_ITERATIONS + 1); },
         STATUS_BAD_ARG8},
        {"cryptScrypt", "null key", [b] { return cryptScrypt(nullptr, 32, b, 8, b, 8, 16, 1, 1); },
         STATUS_BAD_ARG1},
        {"cryptScrypt", "over the output cap",
         [b] { return cryptScrypt(b, KDF_MAX_KEY_LENGTH + 1, b, 8, b, 8, 16, 1, 1); },
         STATUS_BAD_ARG2},
        {"cryptScrypt", "null pass phrase",
         [b] { return cryptScrypt(b, 32, nullptr, 8, b, 8, 16, 1, 1); }, STATUS_BAD_ARG3},
        {"cryptScrypt", "pass phrase length -1",
         [b] { return cryptScrypt(b, 32, b, -1, b, 8, 16, 1, 1); }, STATUS_BAD_ARG4},
        {"cryptScrypt", "null salt", [b] { return cryptScrypt(b, 32, b, 8, nullptr, 8, 16, 1, 1); },
         STATUS_BAD_ARG5},
        {"cryptScrypt", "salt length -1", [b] { return cryptScrypt(b, 32, b, 8, b, -1, 16, 1, 1); },
         STATUS_BAD_ARG6},
        {"cryptScrypt", "N 24", [b] { return cryptScrypt(b, 32, b, 8, b, 8, 24, 1, 1); },
         STATUS_BAD_ARG7},
        {"cryptScrypt", "N -2^31", [b] { return cryptScrypt(b, 32, b, 8, b, 8, INT32_MIN, 1, 1); },
         STATUS_BAD_ARG7},
        {"cryptScrypt", "r 0", [b] { return cryptScrypt(b, 32, b, 8, b, 8, 16, 0, 1); },
         STATUS_BAD_ARG8},
        {"cryptScrypt", "2 GiB of work area",
         [b] { return cryptScrypt(b, 32, b, 8, b, 8, 1 << 21, 8, 1); }, STATUS_BAD_ARG8},
        {"cryptScrypt", "p 0", [b] { return cryptScrypt(b, 32, b, 8, b, 8, 16, 1, 0); },
         STATUS_BAD_ARG9},
        {"cryptScrypt", "N r p over the work cap",
         [b] { return cryptScrypt(b, 32, b, 8, b, 8, 1 << 16, 8, 33); }, STATUS_BAD_ARG9},
        {"cryptArgon2id", "null key",
         [b] { return cryptArgon2id(nullptr, 32, b, 8, b, 16, nullptr); }, STATUS_BAD_ARG1},
        {"cryptArgon2id", "length 3", [b] { return cryptArgon2id(b, 3, b, 8, b, 16, nullptr); },
         STATUS_BAD_ARG2},
        {"cryptArgon2id", "null pass phrase",
         [b] { return cryptArgon2id(b, 32, nullptr, 8, b, 16, nullptr); }, STATUS_BAD_ARG3},
        {"cryptArgon2id", "pass phrase length -1",
         [b] { return cryptArgon2id(b, 32, b, -1, b, 16, nullptr); }, STATUS_BAD_ARG4},
        {"cryptArgon2id", "null salt",
         [b] { return cryptArgon2id(b, 32, b, 8, nullptr, 16, nullptr); }, STATUS_BAD_ARG5},
        {"cryptArgon2id", "salt of 7 bytes",
         [b] { return cryptArgon2id(b, 32, b, 8, b, 7, nullptr); }, STATUS_BAD_ARG6},
        {"cryptArgon2id", "passes 0",
         [b] {
             // The first field, the number of passes, is 0 and the others are acceptable. Defects
             // within the record all draw the code of argument 7, the pointer to the record,
             // whichever field is at fault.
             const Argon2Parameters a{0, 64, 1, 0, nullptr, nullptr, 0};
             return cryptArgon2id(b, 32, b, 8, b, 16, &a);
         },
         STATUS_BAD_ARG7},
        {"cryptArgon2id", "memory over the cap",
         [b] {
             // One unit over the cap on memory. The limit has to be tested before the work area is
             // requested, or this row would first try to allocate more than the cap allows.
             const Argon2Parameters a{1, KDF_ARGON2_MAX_MEMORY + 1, 1, 0, nullptr, nullptr, 0};
             return cryptArgon2id(b, 32, b, 8, b, 16, &a);
         },
         STATUS_BAD_ARG7},
        {"cryptArgon2id", "null secret with a length",
         [b] {
             // A secret length of 8 with no secret. A null pointer is accepted together with
             // length 0, as the neighbouring records do, so it is the combination that is refused.
             const Argon2Parameters a{1, 64, 1, 8, nullptr, nullptr, 0};
             return cryptArgon2id(b, 32, b, 8, b, 16, &a);
         },
         STATUS_BAD_ARG7},
        {"cryptArgon2id", "associated data length -1",
         [b] {
             // The pointer is good and the length negative, the reverse of the row above. The
             // secret is absent in the accepted way, null with length 0.
             const Argon2Parameters a{1, 64, 1, 0, nullptr, b, -1};
             return cryptArgon2id(b, 32, b, 8, b, 16, &a);
         },
         STATUS_BAD_ARG7},

        // Randomness
        {"cryptAddRandom", "null buffer, length 0", [] { return cryptAddRandom(nullptr, 0); },
         STATUS_BAD_ARG1},
        {"cryptAddRandom", "null buffer, length -3", [] { return cryptAddRandom(nullptr, -3); },
         STATUS_BAD_ARG1},
        {"cryptAddRandom", "length 0", [b] { return cryptAddRandom(b, 0); }, STATUS_BAD_ARG2},
        {"cryptAddRandom", "length -1 with a buffer", [b] { return cryptAddRandom(b, -1); },
         STATUS_BAD_ARG2},
        {"getRandomByte", "seeded pool: a byte", [] { return getRandomByte(); }, kAnyByte},
        {"randomFlush", "no poll running", [] { return randomFlush(); }, STATUS_OK},

        // Key exchange
        {"cryptExportKey", "null length",
         [&h, b] { return cryptExportKey(b, nullptr, h.desCbc, h.desEcb); }, STATUS_BAD_ARG2},
        {"cryptExportKey", "export handle 0",
         [&h, b] { return cryptExportKey(b, &out, 0, h.desEcb); }, STATUS_BAD_ARG3},
        {"cryptExportKey", "stale export handle",
         [&h, b] { return cryptExportKey(b, &out, h.staleContext, h.desEcb); }, STATUS_BAD_ARG3},
        {"cryptExportKey", "keyset as export context",
         [&h, b] { return cryptExportKey(b, &out, h.keyset, h.desEcb); }, STATUS_BAD_ARG3},
        {"cryptExportKey", "hash as export context",
         [&h, b] { return cryptExportKey(b, &out, h.shaDone, h.desEcb); }, STATUS_BAD_ARG3},
        {"cryptExportKey", "keyed hash as export context",
         [&h, b] { return cryptExportKey(b, &out, h.hmac, h.desEcb); }, STATUS_BAD_ARG3},
        {"cryptExportKey", "session handle 0",
         [&h, b] { return cryptExportKey(b, &out, h.desCbc, 0); }, STATUS_BAD_ARG4},
        {"cryptExportKey", "stale session",
         [&h, b] { return cryptExportKey(b, &out, h.desCbc, h.staleContext); }, STATUS_BAD_ARG4},
        {"cryptExportKey", "certificate as session",
         [&h, b] { return cryptExportKey(b, &out, h.desCbc, h.cert); }, STATUS_BAD_ARG4},
        {"cryptExportKey", "public-key session",
         [&h, b] { return cryptExportKey(b, &out, h.desCbc, h.rsa); }, STATUS_BAD_ARG4},
        {"cryptExportKey", "hash session",
         [&h, b] { return cryptExportKey(b, &out, h.desCbc, h.sha); }, STATUS_BAD_ARG4},
        {"cryptExportKey", "export context without key",
         [&h, b] { return cryptExportKey(b, &out, h.unkeyed, h.desEcb); }, STATUS_NO_KEY},
        {"cryptExportKey", "session without key",
         [&h, b] { return cryptExportKey(b, &out, h.desCbc, h.unkeyed); }, STATUS_NO_KEY},
        {"cryptExportKey", "RSA without key",
         [&h, b] { return cryptExportKey(b, &out, h.rsaUnkeyed, h.desEcb); }, STATUS_NO_KEY},
        {"cryptImportKey", "null object", [&h] { return cryptImportKey(nullptr, h.desCbc, &out); },
         STATUS_BAD_ARG1},
        {"cryptImportKey", "import handle 0",
         [&h] { return cryptImportKey(h.keyObject.data(), 0, &out); }, STATUS_BAD_ARG2},
        {"cryptImportKey", "stale import context",
         [&h] { return cryptImportKey(h.keyObject.data(), h.staleContext, &out); },
         STATUS_BAD_ARG2},
        {"cryptImportKey", "keyset as import context",
         [&h] { return cryptImportKey(h.keyObject.data(), h.keyset, &out); }, STATUS_BAD_ARG2},
        {"cryptImportKey", "null session",
         [&h] { return cryptImportKey(h.keyObject.data(), h.desCbc, nullptr); }, STATUS_BAD_ARG3},
        {"cryptImportKey", "import context without key",
         [&h] { return cryptImportKey(h.keyObject.data(), h.unkeyed, &out); }, STATUS_NO_KEY},
        {"cryptImportKey", "public-only RSA",
         [&h] { return cryptImportKey(h.pkcObject.data(), h.rsaPublic, &out); }, STATUS_BAD_ARG2},
        {"cryptImportKey", "other algorithm or mode",
         [&h] { return cryptImportKey(h.keyObject.data(), h.desEcb, &out); }, STATUS_BAD_ARG2},
        {"cryptImportKey", "public-key object, conventional context",
         [&h] { return cryptImportKey(h.pkcObject.data(), h.desCbc, &out); }, STATUS_BAD_DATA},
        {"cryptImportKey", "junk", [&h] { return cryptImportKey(h.junk.data(), h.desCbc, &out); },
         STATUS_BAD_DATA},
        {"cryptImportKeyEx", "null object",
         [&h] { return cryptImportKeyEx(nullptr, h.desCbc, &out, -1); }, STATUS_BAD_ARG1},
        {"cryptImportKeyEx", "stale import context",
         [&h] { return cryptImportKeyEx(h.keyObject.data(), h.staleContext, &out, -1); },
         STATUS_BAD_ARG2},
        {"cryptImportKeyEx", "certificate as import context",
         [&h] { return cryptImportKeyEx(h.keyObject.data(), h.cert, &out, -1); }, STATUS_BAD_ARG2},
        {"cryptImportKeyEx", "null session",
         [&h] { return cryptImportKeyEx(h.keyObject.data(), h.desCbc, nullptr, -1); },
         STATUS_BAD_ARG3},
        {"cryptImportKeyEx", "Diffie-Hellman, 0 key bits",
         [&h] { return cryptImportKeyEx(h.pkcObject.data(), h.dh, &out, 0); }, STATUS_BAD_ARG4},
        {"cryptImportKeyEx", "Diffie-Hellman, too many key bits",
         [&h] { return cryptImportKeyEx(h.pkcObject.data(), h.dh, &out, 8 * 128 + 1); },
         STATUS_BAD_ARG4},

        // Signatures
        {"cryptCreateSignature", "null length",
         [&h, b] { return cryptCreateSignature(b, nullptr, h.rsa, h.shaDone); }, STATUS_BAD_ARG2},
        {"cryptCreateSignature", "signer handle 0",
         [&h, b] { return cryptCreateSignature(b, &out, 0, h.shaDone); }, STATUS_BAD_ARG3},
        {"cryptCreateSignature", "stale signer",
         [&h, b] { return cryptCreateSignature(b, &out, h.staleContext, h.shaDone); },
         STATUS_BAD_ARG3},
        {"cryptCreateSignature", "keyset as signer",
         [&h, b] { return cryptCreateSignature(b, &out, h.keyset, h.shaDone); }, STATUS_BAD_ARG3},
        {"cryptCreateSignature", "conventional signer",
         [&h, b] { return cryptCreateSignature(b, &out, h.desCbc, h.shaDone); }, STATUS_BAD_ARG3},
        {"cryptCreateSignature", "public-only signer",
         [&h, b] { return cryptCreateSignature(b, &out, h.rsaPublic, h.shaDone); },
         STATUS_BAD_ARG3},
        {"cryptCreateSignature", "hash handle 0",
         [&h, b] { return cryptCreateSignature(b, &out, h.rsa, 0); }, STATUS_BAD_ARG4},
        {"cryptCreateSignature", "stale hash",
         [&h, b] { return cryptCreateSignature(b, &out, h.rsa, h.staleContext); }, STATUS_BAD_ARG4},
        {"cryptCreateSignature", "cipher as hash",
         [&h, b] { return cryptCreateSignature(b, &out, h.rsa, h.desCbc); }, STATUS_BAD_ARG4},
        {"cryptCreateSignature", "hash not completed",
         [&h, b] { return cryptCreateSignature(b, &out, h.rsa, h.sha); }, STATUS_BAD_ARG4},
        {"cryptCreateSignature", "signer without key",
         [&h, b] { return cryptCreateSignature(b, &out, h.rsaUnkeyed, h.shaDone); }, STATUS_NO_KEY},
        {"cryptCheckSignature", "null signature",
         [&h] { return cryptCheckSignature(nullptr, h.rsa, h.shaDone); }, STATUS_BAD_ARG1},
        {"cryptCheckSignature", "checker handle 0",
         [&h] { return cryptCheckSignature(h.signature.data(), 0, h.shaDone); }, STATUS_BAD_ARG2},
        {"cryptCheckSignature", "stale checker",
         [&h] { return cryptCheckSignature(h.signature.data(), h.staleContext, h.shaDone); },
         STATUS_BAD_ARG2},
        {"cryptCheckSignature", "keyset as checker",
         [&h] { return cryptCheckSignature(h.signature.data(), h.keyset, h.shaDone); },
         STATUS_BAD_ARG2},
        {"cryptCheckSignature", "conventional checker",
         [&h] { return cryptCheckSignature(h.signature.data(), h.desCbc, h.shaDone); },
         STATUS_BAD_ARG2},
        {"cryptCheckSignature", "hash handle 0",
         [&h] { return cryptCheckSignature(h.signature.data(), h.rsa, 0); }, STATUS_BAD_ARG3},
        {"cryptCheckSignature", "cipher as hash",
         [&h] { return cryptCheckSignature(h.signature.data(), h.rsa, h.desCbc); },
         STATUS_BAD_ARG3},
        {"cryptCheckSignature", "hash not completed",
         [&h] { return cryptCheckSignature(h.signature.data(), h.rsa, h.sha); }, STATUS_BAD_ARG3},
        {"cryptCheckSignature", "checker without key",
         [&h] { return cryptCheckSignature(h.signature.data(), h.rsaUnkeyed, h.shaDone); },
         STATUS_NO_KEY},
        {"cryptCheckSignature", "junk",
         [&h] { return cryptCheckSignature(h.junk.data(), h.rsa, h.shaDone); }, STATUS_BAD_DATA},

        // Data objects and queries
        {"cryptQueryObject", "null object", [] { return cryptQueryObject(nullptr, &objectInfo); },
         STATUS_BAD_ARG1},
        {"cryptQueryObject", "null record",
         [&h] { return cryptQueryObject(h.dataObject.data(), nullptr); }, STATUS_BAD_ARG2},
        {"cryptQueryObject", "junk", [&h] { return cryptQueryObject(h.junk.data(), &objectInfo); },
         STATUS_BAD_DATA},
        {"cryptExportObjectEx", "type 3",
         [b] { return cryptExportObjectEx(b, &out, OBJECT_SIGNATURE, 0, ARG_NONE); },
         STATUS_BAD_ARG1},
        {"cryptExportObjectEx", "type 9",
         [b] { return cryptExportObjectEx(b, &out, 9, 0, ARG_NONE); }, STATUS_BAD_ARG1},
        {"cryptExportObjectEx", "type 5",
         [b] { return cryptExportObjectEx(b, &out, 5, 0, ARG_NONE); }, STATUS_BAD_ARG1},
        {"cryptExportObjectEx", "null length",
         [b] { return cryptExportObjectEx(b, nullptr, OBJECT_DATA, 0, ARG_NONE); },
         STATUS_BAD_ARG2},
        {"cryptExportObjectEx", "type 4, handle 0",
         [b] { return cryptExportObjectEx(b, &out, OBJECT_ENCRYPTED_DATA, 0, 0); },
         STATUS_BAD_ARG3},
        {"cryptExportObjectEx", "type 4, stale context",
         [&h, b] { return cryptExportObjectEx(b, &out, OBJECT_ENCRYPTED_DATA, 0, h.staleContext); },
         STATUS_BAD_ARG3},
        {"cryptExportObjectEx", "type 4, keyset handle",
         [&h, b] { return cryptExportObjectEx(b, &out, OBJECT_ENCRYPTED_DATA, 0, h.keyset); },
         STATUS_BAD_ARG3},
        {"cryptExportObjectEx", "type 4, public-key context",
         [&h, b] { return cryptExportObjectEx(b, &out, OBJECT_ENCRYPTED_DATA, 0, h.rsa); },
         STATUS_BAD_ARG3},
        {"cryptExportObjectEx", "type 4, hash context",
         [&h, b] { return cryptExportObjectEx(b, &out, OBJECT_ENCRYPTED_DATA, 0, h.sha); },
         STATUS_BAD_ARG3},
        {"cryptExportObjectEx", "type 6, cipher context",
         [&h, b] { return cryptExportObjectEx(b, &out, OBJECT_SIGNED_DATA, 0, h.desCbc); },
         STATUS_BAD_ARG3},
        {"cryptExportObjectEx", "type 8 with a context",
         [&h, b] { return cryptExportObjectEx(b, &out, OBJECT_DATA, 0, h.desCbc); },
         STATUS_BAD_ARG5},
        {"cryptExportObjectEx", "negative payload",
         [b] { return cryptExportObjectEx(b, &out, OBJECT_DATA, -1, ARG_NONE); }, STATUS_BAD_ARG4},
        {"cryptImportObjectEx", "null object",
         [] { return cryptImportObjectEx(nullptr, &start, &length, kNone); }, STATUS_BAD_ARG1},
        {"cryptImportObjectEx", "null start",
         [&h] { return cryptImportObjectEx(h.dataObject.data(), nullptr, &length, kNone); },
         STATUS_BAD_ARG2},
        {"cryptImportObjectEx", "null length",
         [&h] { return cryptImportObjectEx(h.dataObject.data(), &start, nullptr, kNone); },
         STATUS_BAD_ARG3},
        {"cryptImportObjectEx", "null context",
         [&h] { return cryptImportObjectEx(h.dataObject.data(), &start, &length, nullptr); },
         STATUS_BAD_ARG4},
        {"cryptImportObjectEx", "type 8 with a context",
         [&h] {
             // Set inside the row and not in rows(), so the value is right whenever the row runs,
             // even if a call that takes the holder's address were to write to it. The handle
             // itself is good; what is wrong is giving one to a type that takes none.
             handleHolder = h.desCbc;
             return cryptImportObjectEx(h.dataObject.data(), &start, &length, &handleHolder);
         },
         STATUS_BAD_ARG4},
        {"cryptImportObjectEx", "type 4 without a context",
         [&h] { return cryptImportObjectEx(h.cryptObject.data(), &start, &length, kNone); },
         STATUS_BAD_ARG4},
        {"cryptImportObjectEx", "type 4, stale context",
         [&h] { return cryptImportObjectEx(h.cryptObject.data(), &start, &length, &staleHolder); },
         STATUS_BAD_ARG4},
        {"cryptImportObjectEx", "type 4, hash context",
         [&h] { return cryptImportObjectEx(h.cryptObject.data(), &start, &length, &shaHolder); },
         STATUS_BAD_ARG2},
        {"cryptImportObjectEx", "type 6 without a place for the context",
         [&h] { return cryptImportObjectEx(h.signedObject.data(), &start, &length, kNone); },
         STATUS_BAD_ARG4},
        {"cryptImportObjectEx", "junk",
         [&h] { return cryptImportObjectEx(h.junk.data(), &start, &length, kNone); },
         STATUS_BAD_DATA},

        // Bounded readers: the length is argument 2, later codes one higher
        {"cryptQueryObjectBounded", "null object",
         [] { return cryptQueryObjectBounded(nullptr, 8, &objectInfo); }, STATUS_BAD_ARG1},
        {"cryptQueryObjectBounded", "negative length",
         [&h] { return cryptQueryObjectBounded(h.dataObject.data(), -1, &objectInfo); },
         STATUS_BAD_ARG2},
        {"cryptQueryObjectBounded", "null record",
         [&h] { return cryptQueryObjectBounded(h.dataObject.data(), len(h.dataObject), nullptr); },
         STATUS_BAD_ARG3},
        {"cryptQueryObjectBounded", "buffer short of the header",
         [&h] { return cryptQueryObjectBounded(h.dataObject.data(), 1, &objectInfo); },
         STATUS_BAD_DATA},
        {"cryptImportKeyBounded", "null object",
         [&h] { return cryptImportKeyBounded(nullptr, 8, h.desCbc, &out); }, STATUS_BAD_ARG1},
        {"cryptImportKeyBounded", "negative length",
         [&h] { return cryptImportKeyBounded(h.keyObject.data(), -1, h.desCbc, &out); },
         STATUS_BAD_ARG2},
        {"cryptImportKeyBounded", "stale import context",
         [&h] {
             // The true length of the object is passed, so the stale context is the only defect.
             // The context is argument 3 here, where cryptImportKey has it as argument 2.
             return cryptImportKeyBounded(h.keyObject.data(), len(h.keyObject), h.staleContext,
                                          &out);
         },
         STATUS_BAD_ARG3},
        {"cryptImportKeyBounded", "keyset as import context",
         [&h] {
             // An open keyset is blamed on argument 3 just as the stale context is. The import
             // calls report such handles as a bad argument, not with the status for a handle that
             // does not resolve.
             return cryptImportKeyBounded(h.keyObject.data(), len(h.keyObject), h.keyset, &out);
         },
         STATUS_BAD_ARG3},
        {"cryptImportKeyBounded", "null session",
         [&h] {
             // Object, length and context are all valid, which leaves the null place for the new
             // handle.
             return cryptImportKeyBounded(h.keyObject.data(), len(h.keyObject), h.desCbc, nullptr);
         },
         STATUS_BAD_ARG4},
        {"cryptImportKeyBounded", "object longer than the buffer",
         [&h] {
             // One byte is withheld, so the object announces more than the buffer holds. This
             // depends on objectOf trimming the object to its written size. The result is bad data
             // and not a bad length, because the stated length is a legal number.
             return cryptImportKeyBounded(h.keyObject.data(), len(h.keyObject) - 1, h.desCbc, &out);
         },
         STATUS_BAD_DATA},
        {"cryptImportKeyExBounded", "null object",
         [&h] { return cryptImportKeyExBounded(nullptr, 8, h.desCbc, &out, -1); }, STATUS_BAD_ARG1},
        {"cryptImportKeyExBounded", "negative length",
         [&h] { return cryptImportKeyExBounded(h.keyObject.data(), -1, h.desCbc, &out, -1); },
         STATUS_BAD_ARG2},
        {"cryptImportKeyExBounded", "import handle 0",
         [&h] {
             // With a good object and its exact length, only the zero handle is wrong. The last
             // argument is -1, as for the imports that are not Diffie-Hellman.
             return cryptImportKeyExBounded(h.keyObject.data(), len(h.keyObject), 0, &out, -1);
         },
         STATUS_BAD_ARG3},
        {"cryptImportKeyExBounded", "null session",
         [&h] {
             // The same fault as in cryptImportKeyEx, where it is argument 3. The inserted length
             // moves it to 4.
             return cryptImportKeyExBounded(h.keyObject.data(), len(h.keyObject), h.desCbc, nullptr,
                                            -1);
         },
         STATUS_BAD_ARG4},
        {"cryptImportKeyExBounded", "Diffie-Hellman, 0 key bits",
         [&h] {
             // The object was made for RSA and cannot belong to h.dh, yet the code is that of the
             // key bits. The number of bits is therefore checked before the object is matched with
             // the context.
             return cryptImportKeyExBounded(h.pkcObject.data(), len(h.pkcObject), h.dh, &out, 0);
         },
         STATUS_BAD_ARG5},
        {"cryptImportKeyExBounded", "object longer than the buffer",
         [&h] { return cryptImportKeyExBounded(h.keyObject.data(), 3, h.desCbc, &out, -1); },
         STATUS_BAD_DATA},
        {"cryptCheckSignatureBounded", "null signature",
         [&h] { return cryptCheckSignatureBounded(nullptr, 8, h.rsa, h.shaDone); },
         STATUS_BAD_ARG1},
        {"cryptCheckSignatureBounded", "negative length",
         [&h] { return cryptCheckSignatureBounded(h.signature.data(), -1, h.rsa, h.shaDone); },
         STATUS_BAD_ARG2},
        {"cryptCheckSignatureBounded", "stale checker",
         [&h] {
             // A real signature with its full length, so the checker is what fails. The status
             // blames the argument, in line with the unbounded call.
             return cryptCheckSignatureBounded(h.signature.data(), len(h.signature), h.staleContext,
                                               h.shaDone);
         },
         STATUS_BAD_ARG3},
        {"cryptCheckSignatureBounded", "cipher as hash",
         [&h] {
             // The DES context is valid as a context but not as a hash. It is argument 4 here and
             // argument 3 in cryptCheckSignature.
             return cryptCheckSignatureBounded(h.signature.data(), len(h.signature), h.rsa,
                                               h.desCbc);
         },
         STATUS_BAD_ARG4},
        {"cryptCheckSignatureBounded", "object longer than the buffer",
         [&h] {
             // Everything else would verify: same key, same hash, same signature. Cutting the last
             // byte must stop the reader at the end of the buffer with bad data, before any
             // verdict on the signature is reached.
             return cryptCheckSignatureBounded(h.signature.data(), len(h.signature) - 1, h.rsa,
                                               h.shaDone);
         },
         STATUS_BAD_DATA},
        {"cryptCreateSignatureRaw", "null length",
         [&h] { return cryptCreateSignatureRaw(nullptr, nullptr, h.rsa, nullptr, "m", 1); },
         STATUS_BAD_ARG2},
        {"cryptCreateSignatureRaw", "stale signer",
         [&h] { return cryptCreateSignatureRaw(nullptr, &out, h.staleContext, nullptr, "m", 1); },
         STATUS_BAD_ARG3},
        {"cryptCreateSignatureRaw", "public key only",
         [&h] { return cryptCreateSignatureRaw(nullptr, &out, h.rsaPublic, nullptr, "m", 1); },
         STATUS_BAD_ARG3},
        {"cryptCreateSignatureRaw", "cipher as signer",
         [&h] { return cryptCreateSignatureRaw(nullptr, &out, h.desCbc, nullptr, "m", 1); },
         STATUS_BAD_ARG3},
        {"cryptCreateSignatureRaw", "no raw scheme (Diffie-Hellman)",
         [&h] { return cryptCreateSignatureRaw(nullptr, &out, h.dh, nullptr, "m", 1); },
         STATUS_NO_ALGO},
        {"cryptCreateSignatureRaw", "ECDSA format for RSA",
         [&h] {
             // The fields are the hash, the signature format, the salt length and a flag for data
             // that is already a hash value. Only the format is set, and it belongs to ECDSA while
             // the key is RSA.
             const SignatureParams p = {ARG_DEFAULT, SIGNATURE_ECDSA_DER, ARG_DEFAULT, 0};
             return cryptCreateSignatureRaw(nullptr, &out, h.rsa, &p, "m", 1);
         },
         STATUS_BAD_ARG4},
        {"cryptCreateSignatureRaw", "null data with a length",
         [&h] { return cryptCreateSignatureRaw(nullptr, &out, h.rsa, nullptr, nullptr, 1); },
         STATUS_BAD_ARG5},
        {"cryptCreateSignatureRaw", "negative length",
         [&h] { return cryptCreateSignatureRaw(nullptr, &out, h.rsa, nullptr, "m", -1); },
         STATUS_BAD_ARG6},
        {"cryptCreateSignatureRaw", "hash value of the wrong length",
         [&h] {
             // The flag in the last field says that the data is the hash value itself. One byte is
             // then offered where SHA-256 has 32, and the blame falls on the data length, argument
             // 6, and not on the parameters.
             const SignatureParams p = {ALGO_SHA256, ARG_DEFAULT, ARG_DEFAULT, 1};
             return cryptCreateSignatureRaw(nullptr, &out, h.rsa, &p, "m", 1);
         },
         STATUS_BAD_ARG6},
        {"cryptCheckSignatureRaw", "null signature",
         [&h] { return cryptCheckSignatureRaw(nullptr, 8, h.rsa, nullptr, "m", 1); },
         STATUS_BAD_ARG1},
        {"cryptCheckSignatureRaw", "negative length",
         [&h] { return cryptCheckSignatureRaw(h.junk.data(), -1, h.rsa, nullptr, "m", 1); },
         STATUS_BAD_ARG2},
        {"cryptCheckSignatureRaw", "stale checker",
         [&h] {
             // The signature is junk, but the checker is resolved first, so the status concerns
             // argument 3. With the good key, in the last row for this function, the same bytes
             // give a bad signature.
             return cryptCheckSignatureRaw(h.junk.data(), 64, h.staleContext, nullptr, "m", 1);
         },
         STATUS_BAD_ARG3},
        {"cryptCheckSignatureRaw", "negative salt length",
         [&h] {
             // PSS is the format that uses a salt, so the negative length is actually considered.
             // It is -7 and not -1, because small negative numbers such as ARG_DEFAULT have
             // meanings of their own in these fields.
             const SignatureParams p = {ARG_DEFAULT, SIGNATURE_PSS, -7, 0};
             return cryptCheckSignatureRaw(h.junk.data(), 64, h.rsa, &p, "m", 1);
         },
         STATUS_BAD_ARG4},
        {"cryptCheckSignatureRaw", "null data with a length",
         [&h] { return cryptCheckSignatureRaw(h.junk.data(), 64, h.rsa, nullptr, nullptr, 1); },
         STATUS_BAD_ARG5},
        {"cryptCheckSignatureRaw", "negative data length",
         [&h] { return cryptCheckSignatureRaw(h.junk.data(), 64, h.rsa, nullptr, "m", -1); },
         STATUS_BAD_ARG6},
        {"cryptCheckSignatureRaw", "junk",
         [&h] { return cryptCheckSignatureRaw(h.junk.data(), 64, h.rsa, nullptr, "m", 1); },
         STATUS_BAD_SIGNATURE},
        {"cryptEncryptOaep", "stale context",
         [&h] { return cryptEncryptOaep(h.staleContext, nullptr, "m", 1, nullptr, &out); },
         STATUS_BAD_ARG1},
        {"cryptEncryptOaep", "Diffie-Hellman context",
         [&h] { return cryptEncryptOaep(h.dh, nullptr, "m", 1, nullptr, &out); }, STATUS_BAD_ARG1},
        {"cryptEncryptOaep", "no such hash",
         [&h] {
             // DES is a known algorithm but no hash, so the parameter record is refused as
             // argument 2. The null in the third field goes with a length of 0 and is acceptable.
             const OaepParams p = {ALGO_DES, ARG_DEFAULT, nullptr, 0};
             return cryptEncryptOaep(h.rsa, &p, "m", 1, nullptr, &out);
         },
         STATUS_BAD_ARG2},
        {"cryptEncryptOaep", "null input with a length",
         [&h] { return cryptEncryptOaep(h.rsa, nullptr, nullptr, 1, nullptr, &out); },
         STATUS_BAD_ARG3},
        {"cryptEncryptOaep", "negative length",
         [&h] { return cryptEncryptOaep(h.rsa, nullptr, "m", -1, nullptr, &out); },
         STATUS_BAD_ARG4},
        {"cryptEncryptOaep", "null output length",
         [&h] { return cryptEncryptOaep(h.rsa, nullptr, "m", 1, nullptr, nullptr); },
         STATUS_BAD_ARG6},
        {"cryptDecryptOaep", "public key only",
         [&h] { return cryptDecryptOaep(h.rsaPublic, nullptr, "m", 1, nullptr, &out); },
         STATUS_BAD_ARG1},
        {"cryptDecryptOaep", "null input",
         [&h] { return cryptDecryptOaep(h.rsa, nullptr, nullptr, 1, nullptr, &out); },
         STATUS_BAD_ARG3},
        {"cryptDecryptOaep", "negative length",
         [&h] { return cryptDecryptOaep(h.rsa, nullptr, "m", -1, nullptr, &out); },
         STATUS_BAD_ARG4},
        {"cryptDecryptOaep", "null output length",
         [&h] { return cryptDecryptOaep(h.rsa, nullptr, "m", 1, nullptr, nullptr); },
         STATUS_BAD_ARG6},
        {"cryptDecryptOaep", "ciphertext of another length",
         [&h] {
             // Far more room than a 1024-bit key can yield, since its output is under 128 bytes.
             // The output buffer is thereby ruled out as a cause.
             std::uint8_t room[512];
             // Room on entry and the length on return, which is why it is a variable passed by
             // address. It has to agree with the array above.
             int room512 = 512;
             // A ciphertext under this key is 1024 / 8 = 128 bytes, and 64 are given. The status
             // is that of a wrong key and not a bad length argument: to the library this is a
             // ciphertext which this key cannot open.
             return cryptDecryptOaep(h.rsa, nullptr, h.junk.data(), 64, room, &room512);
         },
         STATUS_WRONG_KEY},
        {"cryptGetPublicValue", "RSA context",
         [&h] { return cryptGetPublicValue(h.rsa, nullptr, &out); }, STATUS_BAD_ARG1},
        {"cryptGetPublicValue", "stale context",
         [&h] { return cryptGetPublicValue(h.staleContext, nullptr, &out); }, STATUS_NOT_INITED},
        {"cryptGetPublicValue", "null length",
         [&h] { return cryptGetPublicValue(h.ecdh, nullptr, nullptr); }, STATUS_BAD_ARG3},
        {"cryptAgreeKey", "RSA context",
         [&h] { return cryptAgreeKey(h.rsa, h.junk.data(), 65, nullptr, &out); }, STATUS_BAD_ARG1},
        {"cryptAgreeKey", "null peer",
         [&h] { return cryptAgreeKey(h.ecdh, nullptr, 65, nullptr, &out); }, STATUS_BAD_ARG2},
        {"cryptAgreeKey", "negative peer length",
         [&h] { return cryptAgreeKey(h.ecdh, h.junk.data(), -1, nullptr, &out); }, STATUS_BAD_ARG3},
        {"cryptAgreeKey", "null secret length",
         [&h] { return cryptAgreeKey(h.ecdh, h.junk.data(), 65, nullptr, nullptr); },
         STATUS_BAD_ARG5},
        {"cryptAgreeKey", "junk peer",
         [&h] {
             // P-256 secrets are 32 bytes, so the buffer is exactly large enough and cannot be
             // what the call refuses.
             std::uint8_t secret[32];
             int room32 = 32;
             // 64 bytes fit neither point format of this curve: compressed is 1 + 32 = 33 and
             // uncompressed 1 + 32 + 32 = 65. The pointer and the length are legal arguments, so
             // the peer is refused as data.
             return cryptAgreeKey(h.ecdh, h.junk.data(), 64, secret, &room32);
         },
         STATUS_BAD_DATA},
        {"cryptExportKey", "EC recipient, session without a key",
         [&h] { return cryptExportKey(nullptr, &out, h.ecdh, h.aesUnkeyed); }, STATUS_NO_KEY},
        {"cryptExportKey", "EC recipient, session of an 8-byte key",
         [&h] { return cryptExportKey(nullptr, &out, h.ecdh, h.desCbc); }, STATUS_NOT_AVAILABLE},
        {"cryptImportKey", "EC key, an RSA object",
         [&h] { return cryptImportKey(h.pkcObject.data(), h.ecdh, &out); }, STATUS_NOT_AVAILABLE},
        {"cryptImportKey", "EC key, a conventional object",
         [&h] { return cryptImportKey(h.keyObject.data(), h.ecdh, &out); }, STATUS_BAD_DATA},
        {"cryptImportKeyEx", "EC key, keyBits above the curve's",
         [&h] { return cryptImportKeyEx(h.pkcObject.data(), h.ecdh, &out, 257); }, STATUS_BAD_ARG4},
        {"cryptAgreeKey", "compressed peer with no point (x = 1)",
         [&h] {
             // A compressed point starts with 0x02 or 0x03 for the parity of y, followed by x in
             // 32 bytes, 33 in all. The rest of the array is zero until the next line.
             std::uint8_t peer[33] = {0x02}, secret[32];
             // x is big-endian, so its lowest byte is the last one and this makes x = 1. Format
             // and length are now right, and the refusal has to come from looking for a y that
             // does not exist.
             peer[32] = 1;
             int room32 = 32;
             return cryptAgreeKey(h.ecdh, peer, 33, secret, &room32);
         },
         STATUS_BAD_DATA},
        {"cryptImportObjectBounded", "null object",
         [] { return cryptImportObjectBounded(nullptr, 8, &start, &length, kNone); },
         STATUS_BAD_ARG1},
        {"cryptImportObjectBounded", "negative length",
         [&h] { return cryptImportObjectBounded(h.dataObject.data(), -1, &start, &length, kNone); },
         STATUS_BAD_ARG2},
        {"cryptImportObjectBounded", "null start",
         [&h] {
             // The marker for no context is correct for a type-8 object, so the null start pointer
             // stands alone as the defect.
             return cryptImportObjectBounded(h.dataObject.data(), len(h.dataObject), nullptr,
                                             &length, kNone);
         },
         STATUS_BAD_ARG3},
        {"cryptImportObjectBounded", "null length",
         [&h] {
             // The output length is argument 4 and the buffer length argument 2. The row keeps the
             // two apart, since both are lengths of the same call.
             return cryptImportObjectBounded(h.dataObject.data(), len(h.dataObject), &start,
                                             nullptr, kNone);
         },
         STATUS_BAD_ARG4},
        {"cryptImportObjectBounded", "null context",
         [&h] {
             // Null is refused even for a type that needs no context. A caller who has none must
             // say so with the marker.
             return cryptImportObjectBounded(h.dataObject.data(), len(h.dataObject), &start,
                                             &length, nullptr);
         },
         STATUS_BAD_ARG5},
        {"cryptImportObjectBounded", "type 4, stale context",
         [&h] {
             // The type-4 object is complete, so the reader gets as far as the context and finds
             // it stale.
             return cryptImportObjectBounded(h.cryptObject.data(), len(h.cryptObject), &start,
                                             &length, &staleHolder);
         },
         STATUS_BAD_ARG5},
        {"cryptImportObjectBounded", "buffer short of the header",
         [&h] {
             // The context is the same stale one as in the row above, but only 4 bytes of the
             // object are offered. Bad data wins over argument 5, so the header is bounded and
             // read before the context it calls for is examined.
             return cryptImportObjectBounded(h.cryptObject.data(), 4, &start, &length,
                                             &staleHolder);
         },
         STATUS_BAD_DATA},

        // Keysets: every defect of a keyset handle is argument 1
        {"cryptKeysetOpenEx", "null out",
         [] { return cryptKeysetOpenEx(nullptr, "src", 0, ARG_NONE_STRING, ARG_NONE_STRING); },
         STATUS_BAD_ARG1},
        {"cryptKeysetOpenEx", "null data source",
         [] { return cryptKeysetOpenEx(&out, nullptr, 0, ARG_NONE_STRING, ARG_NONE_STRING); },
         STATUS_BAD_ARG2},
        {"cryptKeysetOpenEx", "options 8",
         [] { return cryptKeysetOpenEx(&out, "src", 8, ARG_NONE_STRING, ARG_NONE_STRING); },
         STATUS_BAD_ARG3},
        {"cryptKeysetOpenEx", "options -1",
         [] { return cryptKeysetOpenEx(&out, "src", -1, ARG_NONE_STRING, ARG_NONE_STRING); },
         STATUS_BAD_ARG3},
        {"cryptKeysetOpenEx", "null user name",
         [] { return cryptKeysetOpenEx(&out, "src", 0, nullptr, ARG_NONE_STRING); },
         STATUS_BAD_ARG4},
        {"cryptKeysetOpenEx", "null password",
         [] { return cryptKeysetOpenEx(&out, "src", 0, ARG_NONE_STRING, nullptr); },
         STATUS_BAD_ARG5},
        {"cryptKeysetOpenDatabase", "null out",
         [] {
             // The settings pointer may be null, so the null place for the handle is the one
             // fault. Up to argument 5 the codes are the same as for cryptKeysetOpenEx.
             return cryptKeysetOpenDatabase(nullptr, "src", 0, ARG_NONE_STRING, ARG_NONE_STRING,
                                            nullptr);
         },
         STATUS_BAD_ARG1},
        {"cryptKeysetOpenDatabase", "over-long data source",
         [] {
             // One character over the limit, not counting the terminator. The string is a named
             // local because the pointer from c_str has to stay valid during the call.
             const std::string source(KEYSET_STRING_MAX + 1, 's');
             return cryptKeysetOpenDatabase(&out, source.c_str(), 0, ARG_NONE_STRING,
                                            ARG_NONE_STRING, nullptr);
         },
         STATUS_BAD_ARG2},
        {"cryptKeysetOpenDatabase", "options 8",
         [] {
             // The first value beyond the three option bits, as 1 + 2 + 4 = 7. The bad options are
             // found before any connection to the data source is tried, so the row needs no
             // database.
             return cryptKeysetOpenDatabase(&out, "src", 8, ARG_NONE_STRING, ARG_NONE_STRING,
                                            nullptr);
         },
         STATUS_BAD_ARG3},
        {"cryptKeysetOpenDatabase", "null user name",
         [] { return cryptKeysetOpenDatabase(&out, "src", 0, nullptr, ARG_NONE_STRING, nullptr); },
         STATUS_BAD_ARG4},
        {"cryptKeysetOpenDatabase", "null password",
         [] { return cryptKeysetOpenDatabase(&out, "src", 0, ARG_NONE_STRING, nullptr, nullptr); },
         STATUS_BAD_ARG5},
        {"cryptKeysetOpenDatabase", "table name with SQL in it",
         [] {
             // A table name cannot be passed to SQL as a bound value and becomes part of the
             // statement text. The name is therefore restricted when the keyset is opened, and one
             // with a semicolon and spaces is refused as argument 6.
             const KeysetDatabaseSettings settings = {"keys; DROP TABLE keys", -1, -1};
             return cryptKeysetOpenDatabase(&out, "src", 0, ARG_NONE_STRING, ARG_NONE_STRING,
                                            &settings);
         },
         STATUS_BAD_ARG6},
        {"cryptKeysetOpenDatabase", "timeout -2",
         [] {
             // The table name is left null and the last number at -1, as in the record above, so
             // the timeout of -2 is the new element. It shows that -1 is a special value and not
             // the start of a range of ignored negatives.
             const KeysetDatabaseSettings settings = {nullptr, -2, -1};
             return cryptKeysetOpenDatabase(&out, "src", 0, ARG_NONE_STRING, ARG_NONE_STRING,
                                            &settings);
         },
         STATUS_BAD_ARG6},
        {"cryptKeysetCreateTable", "handle 0", [] { return cryptKeysetCreateTable(0); },
         STATUS_BAD_ARG1},
        {"cryptKeysetCreateTable", "file keyset", [&h] { return cryptKeysetCreateTable(h.keyset); },
         STATUS_BAD_ARG1},
        {"cryptKeysetCreateTable", "closed keyset",
         [&h] { return cryptKeysetCreateTable(h.staleKeyset); }, STATUS_BAD_ARG1},
        {"cryptKeysetAddPublicKey", "even handle",
         [&h] { return cryptKeysetAddPublicKey(h.keyset + 1, h.rsa, "x"); }, STATUS_BAD_ARG1},
        {"cryptKeysetAddPublicKey", "file keyset",
         [&h] { return cryptKeysetAddPublicKey(h.keyset, h.rsa, "x"); }, STATUS_BAD_ARG1},
        {"cryptKeysetAddCertificate", "context handle",
         [&h] { return cryptKeysetAddCertificate(h.desCbc, h.cert, "x"); }, STATUS_BAD_ARG1},
        {"cryptKeysetAddCertificate", "file keyset",
         [&h] { return cryptKeysetAddCertificate(h.keyset, h.cert, "x"); }, STATUS_BAD_ARG1},
        {"cryptKeysetDeleteKey", "handle 0",
         [&h] { return cryptKeysetDeleteKey(0, h.junk.data(), 28); }, STATUS_BAD_ARG1},
        {"cryptKeysetDeleteKey", "file keyset",
         [&h] { return cryptKeysetDeleteKey(h.keyset, h.junk.data(), 28); }, STATUS_BAD_ARG1},
        {"cryptKeysetDeleteLabel", "certificate handle",
         [&h] { return cryptKeysetDeleteLabel(h.cert, "x"); }, STATUS_BAD_ARG1},
        {"cryptKeysetDeleteLabel", "file keyset",
         [&h] { return cryptKeysetDeleteLabel(h.keyset, "x"); }, STATUS_BAD_ARG1},
        {"cryptExtKeysetOpen", "null out",
         [ring] { return cryptExtKeysetOpen(nullptr, ring, KEYSET_KEYRING); }, STATUS_BAD_ARG1},
        {"cryptExtKeysetOpen", "null path",
         [] { return cryptExtKeysetOpen(&out, nullptr, KEYSET_KEYRING); }, STATUS_BAD_ARG2},
        {"cryptExtKeysetOpen", "type 0", [ring] { return cryptExtKeysetOpen(&out, ring, 0); },
         STATUS_BAD_ARG3},
        {"cryptExtKeysetOpen", "type 4", [ring] { return cryptExtKeysetOpen(&out, ring, 4); },
         STATUS_BAD_ARG3},
        {"cryptExtKeysetOpen", "missing file",
         [] { return cryptExtKeysetOpen(&out, "/nonexistent/keyring", KEYSET_KEYRING); },
         STATUS_KEYSET_OPEN},
        {"cryptKeysetOpenMemory", "null out",
         [&h] { return cryptKeysetOpenMemory(nullptr, h.junk.data(), 64, KEYSET_KEYRING); },
         STATUS_BAD_ARG1},
        {"cryptKeysetOpenMemory", "null data",
         [] { return cryptKeysetOpenMemory(&out, nullptr, 64, KEYSET_KEYRING); }, STATUS_BAD_ARG2},
        {"cryptKeysetOpenMemory", "length 0",
         [&h] { return cryptKeysetOpenMemory(&out, h.junk.data(), 0, KEYSET_KEYRING); },
         STATUS_BAD_ARG3},
        {"cryptKeysetOpenMemory", "length over the cap",
         [&h] {
             // The length claims far more than the 64 bytes that junk holds. The cap must
             // therefore be checked before the data is copied or scanned, otherwise this row would
             // read beyond the vector.
             return cryptKeysetOpenMemory(&out, h.junk.data(), KEYSET_MEMORY_MAX + 1,
                                          KEYSET_KEYRING);
         },
         STATUS_BAD_ARG3},
        {"cryptKeysetOpenMemory", "database type",
         [&h] { return cryptKeysetOpenMemory(&out, h.junk.data(), 64, KEYSET_DATABASE); },
         STATUS_BAD_ARG4},
        {"cryptKeysetOpenMemory", "reserved type",
         [&h] { return cryptKeysetOpenMemory(&out, h.junk.data(), 64, KEYSET_RESERVED); },
         STATUS_BAD_ARG4},
        {"cryptPadPkcs7", "negative data length",
         [b] { return cryptPadPkcs7(b, -1, 64, 16, &out); }, STATUS_BAD_ARG2},
        {"cryptPadPkcs7", "data length that overflows",
         [] { return cryptPadPkcs7(nullptr, 0x7FFFFFFF, 0, 16, &out); }, STATUS_BAD_ARG2},
        {"cryptPadPkcs7", "negative buffer size", [b] { return cryptPadPkcs7(b, 0, -1, 16, &out); },
         STATUS_BAD_ARG3},
        {"cryptPadPkcs7", "buffer too small", [b] { return cryptPadPkcs7(b, 16, 31, 16, &out); },
         STATUS_BAD_ARG3},
        {"cryptPadPkcs7", "block size 0", [b] { return cryptPadPkcs7(b, 0, 64, 0, &out); },
         STATUS_BAD_ARG4},
        {"cryptPadPkcs7", "block size 256", [b] { return cryptPadPkcs7(b, 0, 512, 256, &out); },
         STATUS_BAD_ARG4},
        {"cryptPadPkcs7", "null length", [b] { return cryptPadPkcs7(b, 0, 64, 16, nullptr); },
         STATUS_BAD_ARG5},
        {"cryptUnpadPkcs7", "null buffer", [] { return cryptUnpadPkcs7(nullptr, 16, 16, &out); },
         STATUS_BAD_ARG1},
        {"cryptUnpadPkcs7", "partial block",
         [&h] { return cryptUnpadPkcs7(h.junk.data(), 15, 16, &out); }, STATUS_BAD_ARG2},
        {"cryptUnpadPkcs7", "length 0",
         [&h] { return cryptUnpadPkcs7(h.junk.data(), 0, 16, &out); }, STATUS_BAD_ARG2},
        {"cryptUnpadPkcs7", "block size 0",
         [&h] { return cryptUnpadPkcs7(h.junk.data(), 16, 0, &out); }, STATUS_BAD_ARG3},
        {"cryptUnpadPkcs7", "null length",
         [&h] { return cryptUnpadPkcs7(h.junk.data(), 16, 16, nullptr); }, STATUS_BAD_ARG4},
        {"cryptUnpadPkcs7", "bad padding",
         [&h] { return cryptUnpadPkcs7(h.junk.data(), 16, 16, &out); }, STATUS_BAD_DATA},
        {"cryptKeysetClose", "handle 0", [] { return cryptKeysetClose(0); }, STATUS_BAD_ARG1},
        {"cryptKeysetClose", "even handle", [&h] { return cryptKeysetClose(h.keyset + 1); },
         STATUS_BAD_ARG1},
        {"cryptKeysetClose", "closed keyset", [&h] { return cryptKeysetClose(h.staleKeyset); },
         STATUS_BAD_ARG1},
        {"cryptKeysetClose", "context handle", [&h] { return cryptKeysetClose(h.desCbc); },
         STATUS_BAD_ARG1},
        {"cryptKeysetClose", "certificate handle", [&h] { return cryptKeysetClose(h.cert); },
         STATUS_BAD_ARG1},
        {"cryptGetKeyEx", "handle 0",
         [] { return cryptGetKeyEx(0, &out, KEYSET_GET_FIRST, ARG_NONE_STRING); }, STATUS_BAD_ARG1},
        {"cryptGetKeyEx", "closed keyset",
         [&h] { return cryptGetKeyEx(h.staleKeyset, &out, KEYSET_GET_FIRST, ARG_NONE_STRING); },
         STATUS_BAD_ARG1},
        {"cryptGetKeyEx", "context handle",
         [&h] { return cryptGetKeyEx(h.desCbc, &out, KEYSET_GET_FIRST, ARG_NONE_STRING); },
         STATUS_BAD_ARG1},
        {"cryptGetKeyEx", "null out",
         [&h] { return cryptGetKeyEx(h.keyset, nullptr, KEYSET_GET_FIRST, ARG_NONE_STRING); },
         STATUS_BAD_ARG2},
        {"cryptGetKeyEx", "null name",
         [&h] { return cryptGetKeyEx(h.keyset, &out, nullptr, ARG_NONE_STRING); }, STATUS_BAD_ARG3},
        {"cryptGetKeyEx", "no such name",
         [&h] { return cryptGetKeyEx(h.keyset, &out, "nobody@nowhere", ARG_NONE_STRING); },
         STATUS_NOT_FOUND},
        {"cryptGetKeyEx", "OpenSSH key without its pass phrase",
         [] { return firstKeyOf("/openssh/ed25519-psw.key", nullptr); }, STATUS_WRONG_KEY},
        {"cryptGetKeyEx", "OpenSSH key under a wrong pass phrase",
         [] { return firstKeyOf("/openssh/rsa-psw.key", "passwore"); }, STATUS_WRONG_KEY},
        {"cryptGetKeyEx", "OpenSSH key of a type not read",
         [] { return firstKeyOf("/openssh/dsa-nopsw.key", nullptr); }, STATUS_UNSUPPORTED_KEY},
        {"cryptGetKeyEx", "X25519 PKCS #8 key under a wrong pass phrase",
         [] { return firstKeyOf("/curves/x25519-pkcs8-enc.der", "passwore"); }, STATUS_WRONG_KEY},
        {"cryptGetKeyEx", "OpenPGP secret key without its pass phrase",
         [] { return keyringKeyOf("/openpgp/secret-cast5.pgp", "cast5@", nullptr); },
         STATUS_WRONG_KEY},
        {"cryptGetKeyEx", "OpenPGP secret key under a wrong pass phrase",
         [] { return keyringKeyOf("/openpgp/secret-ed25519.asc", "ed@", "test pasS"); },
         STATUS_WRONG_KEY},
        {"cryptGetKeyEx", "OpenPGP private key asked of a public keyring",
         [] { return keyringKeyOf("/openpgp/secret-cast5.pub.pgp", "cast5@", "test pass"); },
         STATUS_NOT_FOUND},
        {"cryptGetKeyEx", "OpenPGP stub walked to",
         [] {
             // The pass phrase is supplied, so its absence cannot be the reason. A stub stands in
             // for a secret key that is not in the file, and the walk reports it with its own
             // status and does not treat it as not found.
             return keyringKeyOf("/openpgp/secret-ed25519-stub.pgp", KEYSET_GET_FIRST, "test pass");
         },
         STATUS_KEY_STUB},
        {"cryptGetKeyEx", "private Ed25519 key asked of a public key file",
         [] { return firstKeyOf("/curves/ed25519-pub.pem", nullptr); }, STATUS_NOT_FOUND},
        {"cryptGetKeyFromObjectEx", "handle 0",
         [&h] { return cryptGetKeyFromObjectEx(0, &out, h.signature.data(), ARG_NONE_STRING); },
         STATUS_BAD_ARG1},
        {"cryptGetKeyFromObjectEx", "certificate handle",
         [&h] {
             // A live certificate handle where a keyset belongs. Keyset calls count every defect
             // of their handle as argument 1, so there is no separate status for the wrong kind.
             return cryptGetKeyFromObjectEx(h.cert, &out, h.signature.data(), ARG_NONE_STRING);
         },
         STATUS_BAD_ARG1},
        {"cryptGetKeyFromObjectEx", "null out",
         [&h] {
             // The keyset is open and the signature is genuine, which leaves only the missing
             // place for the handle.
             return cryptGetKeyFromObjectEx(h.keyset, nullptr, h.signature.data(), ARG_NONE_STRING);
         },
         STATUS_BAD_ARG2},
        {"cryptGetKeyFromObjectEx", "null object",
         [&h] { return cryptGetKeyFromObjectEx(h.keyset, &out, nullptr, ARG_NONE_STRING); },
         STATUS_BAD_ARG3},
        {"cryptGetKeyFromObjectEx", "data object",
         [&h] {
             // A data header is a valid object, but it names no key that could be looked up. For
             // this function it is a bad argument, whereas the object readers accept it.
             return cryptGetKeyFromObjectEx(h.keyset, &out, h.dataObject.data(), ARG_NONE_STRING);
         },
         STATUS_BAD_ARG3},
        {"cryptGetKeyFromObjectEx", "key exchange object asking for the public key",
         [&h] {
             // ARG_NONE_STRING gives no pass phrase and so asks for a public key. Opening a key
             // exchange object takes the private key, so the request contradicts the object, which
             // gets the blame.
             return cryptGetKeyFromObjectEx(h.keyset, &out, h.pkcObject.data(), ARG_NONE_STRING);
         },
         STATUS_BAD_ARG3},
        {"cryptGetKeyFromObjectEx", "junk",
         [&h] { return cryptGetKeyFromObjectEx(h.keyset, &out, h.junk.data(), ARG_NONE_STRING); },
         STATUS_BAD_ARG3},
        {"cryptGetKeyFromObjectBounded", "closed keyset",
         [&h] {
             // The signature and its exact length are passed, so the closed keyset decides. Here
             // the length is argument 4, after the object, where the bounded import calls have it
             // second.
             return cryptGetKeyFromObjectBounded(h.staleKeyset, &out, h.signature.data(),
                                                 len(h.signature), ARG_NONE_STRING);
         },
         STATUS_BAD_ARG1},
        {"cryptGetKeyFromObjectBounded", "null out",
         [&h] {
             // Same valid object and length, now with an open keyset and a null place for the
             // result.
             return cryptGetKeyFromObjectBounded(h.keyset, nullptr, h.signature.data(),
                                                 len(h.signature), ARG_NONE_STRING);
         },
         STATUS_BAD_ARG2},
        {"cryptGetKeyFromObjectBounded", "null object",
         [&h] { return cryptGetKeyFromObjectBounded(h.keyset, &out, nullptr, 8, ARG_NONE_STRING); },
         STATUS_BAD_ARG3},
        {"cryptGetKeyFromObjectBounded", "negative length",
         [&h] {
             // The negative length has a code of its own, 4, while an object that is too short for
             // its content is blamed on the object, as the next row shows.
             return cryptGetKeyFromObjectBounded(h.keyset, &out, h.signature.data(), -1,
                                                 ARG_NONE_STRING);
         },
         STATUS_BAD_ARG4},
        {"cryptGetKeyFromObjectBounded", "object longer than the buffer",
         [&h] {
             // One byte short again, but the status is argument 3 and not the bad data of the
             // bounded readers. This function reports whatever is wrong with the object as a fault
             // of that argument, junk included.
             return cryptGetKeyFromObjectBounded(h.keyset, &out, h.signature.data(),
                                                 len(h.signature) - 1, ARG_NONE_STRING);
         },
         STATUS_BAD_ARG3},

        // Certificates
        {"cryptCreateCert", "null out", [&h] { return cryptCreateCert(nullptr, h.rsa); },
         STATUS_BAD_ARG1},
        {"cryptCreateCert", "context handle 0", [] { return cryptCreateCert(&out, 0); },
         STATUS_BAD_ARG2},
        {"cryptCreateCert", "even handle", [&h] { return cryptCreateCert(&out, h.rsa + 1); },
         STATUS_BAD_ARG2},
        {"cryptCreateCert", "stale context", [&h] { return cryptCreateCert(&out, h.staleContext); },
         STATUS_BAD_ARG2},
        {"cryptCreateCert", "keyset handle", [&h] { return cryptCreateCert(&out, h.keyset); },
         STATUS_BAD_ARG2},
        {"cryptCreateCert", "certificate handle", [&h] { return cryptCreateCert(&out, h.cert); },
         STATUS_BAD_ARG2},
        {"cryptCreateCert", "conventional context",
         [&h] { return cryptCreateCert(&out, h.desCbc); }, STATUS_BAD_ARG2},
        {"cryptCreateCert", "hash context", [&h] { return cryptCreateCert(&out, h.shaDone); },
         STATUS_BAD_ARG2},
        {"cryptCreateCert", "RSA without key", [&h] { return cryptCreateCert(&out, h.rsaUnkeyed); },
         STATUS_BAD_ARG2},
        {"cryptImportCert", "null container", [] { return cryptImportCert(nullptr, &out); },
         STATUS_BAD_ARG1},
        {"cryptImportCert", "null out", [&h] { return cryptImportCert(h.junk.data(), nullptr); },
         STATUS_BAD_ARG2},
        {"cryptImportCert", "no RAW0 tag", [&h] { return cryptImportCert(h.junk.data(), &out); },
         STATUS_BAD_DATA},
        {"cryptQueryKeysetEntry", "handle 0", [] { return cryptQueryKeysetEntry(0, &entry); },
         STATUS_BAD_ARG1},
        {"cryptQueryKeysetEntry", "context handle",
         [&h] { return cryptQueryKeysetEntry(h.desCbc, &entry); }, STATUS_BAD_ARG1},
        {"cryptQueryKeysetEntry", "closed keyset",
         [&h] { return cryptQueryKeysetEntry(h.staleKeyset, &entry); }, STATUS_BAD_ARG1},
        {"cryptQueryKeysetEntry", "null entry",
         [&h] { return cryptQueryKeysetEntry(h.keyset, nullptr); }, STATUS_BAD_ARG2},
        {"cryptQueryKeysetUserId", "handle 0",
         [] { return cryptQueryKeysetUserId(0, 0, label, 32); }, STATUS_BAD_ARG1},
        {"cryptQueryKeysetUserId", "closed keyset",
         [&h] { return cryptQueryKeysetUserId(h.staleKeyset, 0, label, 32); }, STATUS_BAD_ARG1},
        {"cryptQueryKeysetUserId", "negative index",
         [&h] { return cryptQueryKeysetUserId(h.keyset, -1, label, 32); }, STATUS_BAD_ARG2},
        {"cryptQueryKeysetUserId", "null buffer",
         [&h] { return cryptQueryKeysetUserId(h.keyset, 0, nullptr, 32); }, STATUS_BAD_ARG3},
        {"cryptQueryKeysetUserId", "size 0",
         [&h] { return cryptQueryKeysetUserId(h.keyset, 0, label, 0); }, STATUS_BAD_ARG4},
        {"cryptQueryKeysetUserId", "past the last",
         [&h] { return cryptQueryKeysetUserId(h.keyset, 40, label, 32); }, STATUS_NOT_FOUND},
        {"cryptQueryKeysetPgpKey", "handle 0",
         [] {
             // Left uninitialised, since it is purely an output and the call must fail on the
             // handle before the record matters.
             PgpKeyDetails d;
             return cryptQueryKeysetPgpKey(0, &d);
         },
         STATUS_BAD_ARG1},
        {"cryptQueryKeysetPgpKey", "closed keyset",
         [&h] {
             // Each of these rows has its own record on the stack. The closed keyset is reported
             // as argument 1, as elsewhere for keysets.
             PgpKeyDetails d;
             return cryptQueryKeysetPgpKey(h.staleKeyset, &d);
         },
         STATUS_BAD_ARG1},
        {"cryptQueryKeysetPgpKey", "null details",
         [&h] { return cryptQueryKeysetPgpKey(h.keyset, nullptr); }, STATUS_BAD_ARG2},
        {"cryptExportPgpPublicKey", "null length",
         [&h] { return cryptExportPgpPublicKey(nullptr, nullptr, h.rsa, 0, "a", 1); },
         STATUS_BAD_ARG2},
        {"cryptExportPgpPublicKey", "handle 0",
         [] { return cryptExportPgpPublicKey(nullptr, &out, 0, 0, "a", 1); }, STATUS_BAD_ARG3},
        {"cryptExportPgpPublicKey", "stale primary",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.staleContext, 0, "a", 1); },
         STATUS_NOT_INITED},
        {"cryptExportPgpPublicKey", "a public key to sign",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.rsaPublic, 0, "a", 1); },
         STATUS_NOT_AVAILABLE},
        {"cryptExportPgpPublicKey", "an ECDH primary",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.ecdh, 0, "a", 1); },
         STATUS_NOT_AVAILABLE},
        {"cryptExportPgpPublicKey", "unkeyed primary",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.rsaUnkeyed, 0, "a", 1); },
         STATUS_NO_KEY},
        {"cryptExportPgpPublicKey", "conventional subkey",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.rsa, h.desCbc, "a", 1); },
         STATUS_BAD_ARG4},
        {"cryptExportPgpPublicKey", "an ECDH subkey",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.rsa, h.ecdh, "a", 1); },
         STATUS_NOT_AVAILABLE},
        {"cryptExportPgpPublicKey", "null user ID",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.rsa, 0, nullptr, 1); },
         STATUS_BAD_ARG5},
        {"cryptExportPgpPublicKey", "empty user ID",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.rsa, 0, "", 1); }, STATUS_BAD_ARG5},
        {"cryptExportPgpPublicKey", "negative time",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.rsa, 0, "a", -5); },
         STATUS_BAD_ARG6},
        {"cryptExportPgpPublicKey", "time past 32 bits",
         [&h] { return cryptExportPgpPublicKey(nullptr, &out, h.rsa, 0, "a", 1LL << 32); },
         STATUS_BAD_ARG6},
        {"cryptExportPgpPublicKey", "short buffer",
         [&h] {
             // Too little for any exported RSA key: the modulus of 1024 bits alone takes 128
             // bytes. The other arguments are good, so the call gets as far as comparing sizes.
             unsigned char small[16];
             // The length argument states the room on entry. Passing out here would state 0, since
             // the loop clears it, and would test a different case.
             int room = sizeof small;
             return cryptExportPgpPublicKey(small, &room, h.rsa, 0, "a", 1);
         },
         STATUS_OVERFLOW},
        {"cryptExportPgpPrivateKey", "null length",
         [&h] { return cryptExportPgpPrivateKey(nullptr, nullptr, h.rsa, 0, "a", 1, "p", 1); },
         STATUS_BAD_ARG2},
        {"cryptExportPgpPrivateKey", "a public key to sign",
         [&h] { return cryptExportPgpPrivateKey(nullptr, &out, h.rsaPublic, 0, "a", 1, "p", 1); },
         STATUS_NOT_AVAILABLE},
        {"cryptExportPgpPrivateKey", "a public subkey",
         [&h] {
             // The primary key can sign, and the subkey is of a kind that would be taken if it had
             // its private part. The refusal is not available and not argument 4, which is kept
             // for a context of the wrong kind.
             return cryptExportPgpPrivateKey(nullptr, &out, h.rsa, h.rsaPublic, "a", 1, "p", 1);
         },
         STATUS_NOT_AVAILABLE},
        {"cryptExportPgpPrivateKey", "null user ID",
         [&h] { return cryptExportPgpPrivateKey(nullptr, &out, h.rsa, 0, nullptr, 1, "p", 1); },
         STATUS_BAD_ARG5},
        {"cryptExportPgpPrivateKey", "negative time",
         [&h] { return cryptExportPgpPrivateKey(nullptr, &out, h.rsa, 0, "a", -7, "p", 1); },
         STATUS_BAD_ARG6},
        {"cryptExportPgpPrivateKey", "null pass phrase",
         [&h] { return cryptExportPgpPrivateKey(nullptr, &out, h.rsa, 0, "a", 1, nullptr, 1); },
         STATUS_BAD_ARG7},
        {"cryptExportPgpPrivateKey", "empty pass phrase",
         [&h] { return cryptExportPgpPrivateKey(nullptr, &out, h.rsa, 0, "a", 1, "p", 0); },
         STATUS_BAD_ARG8},
        {"cryptExportPgpPrivateKey", "short buffer",
         [&h] {
             // The same 16 bytes as for the public export. A private export is larger still, so it
             // overflows as well.
             unsigned char small[16];
             int room = sizeof small;
             // The pass phrase is one byte and not empty, because an empty one is refused earlier
             // as argument 8 and the size would not be reached.
             return cryptExportPgpPrivateKey(small, &room, h.rsa, 0, "a", 1, "p", 1);
         },
         STATUS_OVERFLOW},
        {"cryptExportPublicKey", "null length",
         [&h] { return cryptExportPublicKey(nullptr, nullptr, h.rsa); }, STATUS_BAD_ARG2},
        {"cryptExportPublicKey", "handle 0", [] { return cryptExportPublicKey(nullptr, &out, 0); },
         STATUS_BAD_ARG3},
        {"cryptExportPublicKey", "stale handle",
         [&h] { return cryptExportPublicKey(nullptr, &out, h.staleContext); }, STATUS_NOT_INITED},
        {"cryptExportPublicKey", "conventional context",
         [&h] { return cryptExportPublicKey(nullptr, &out, h.desCbc); }, STATUS_NOT_AVAILABLE},
        {"cryptExportPublicKey", "Diffie-Hellman context",
         [&h] { return cryptExportPublicKey(nullptr, &out, h.dh); }, STATUS_NOT_AVAILABLE},
        {"cryptExportPublicKey", "RSA without a key",
         [&h] { return cryptExportPublicKey(nullptr, &out, h.rsaUnkeyed); }, STATUS_NO_KEY},
        {"cryptExportPrivateKey", "null length",
         [&h] { return cryptExportPrivateKey(nullptr, nullptr, h.rsa, "pw", 2); }, STATUS_BAD_ARG2},
        {"cryptExportPrivateKey", "handle 0",
         [] { return cryptExportPrivateKey(nullptr, &out, 0, "pw", 2); }, STATUS_BAD_ARG3},
        {"cryptExportPrivateKey", "keyset handle",
         [&h] { return cryptExportPrivateKey(nullptr, &out, h.keyset, "pw", 2); },
         STATUS_NOT_INITED},
        {"cryptExportPrivateKey", "null pass phrase",
         [&h] { return cryptExportPrivateKey(nullptr, &out, h.rsa, nullptr, 2); }, STATUS_BAD_ARG4},
        {"cryptExportPrivateKey", "empty pass phrase",
         [&h] { return cryptExportPrivateKey(nullptr, &out, h.rsa, "pw", 0); }, STATUS_BAD_ARG5},
        {"cryptExportPrivateKey", "public key only",
         [&h] { return cryptExportPrivateKey(nullptr, &out, h.rsaPublic, "pw", 2); },
         STATUS_NOT_AVAILABLE},
        {"cryptExportPrivateKey", "conventional context",
         [&h] { return cryptExportPrivateKey(nullptr, &out, h.desCbc, "pw", 2); },
         STATUS_NOT_AVAILABLE},
        {"cryptExportSshPublicKey", "null length",
         [&h] { return cryptExportSshPublicKey(nullptr, nullptr, h.rsa, ""); }, STATUS_BAD_ARG2},
        {"cryptExportSshPublicKey", "handle 0",
         [] { return cryptExportSshPublicKey(nullptr, &out, 0, ""); }, STATUS_BAD_ARG3},
        {"cryptExportSshPublicKey", "stale handle",
         [&h] { return cryptExportSshPublicKey(nullptr, &out, h.staleContext, ""); },
         STATUS_NOT_INITED},
        {"cryptExportSshPublicKey", "null comment",
         [&h] { return cryptExportSshPublicKey(nullptr, &out, h.rsa, nullptr); }, STATUS_BAD_ARG4},
        {"cryptExportSshPublicKey", "comment of two lines",
         [&h] { return cryptExportSshPublicKey(nullptr, &out, h.rsa, "a\nb"); }, STATUS_BAD_ARG4},
        {"cryptExportSshPublicKey", "Diffie-Hellman context",
         [&h] { return cryptExportSshPublicKey(nullptr, &out, h.dh, ""); }, STATUS_NOT_AVAILABLE},
        {"cryptExportSshPublicKey", "RSA without a key",
         [&h] { return cryptExportSshPublicKey(nullptr, &out, h.rsaUnkeyed, ""); }, STATUS_NO_KEY},
        {"cryptExportSshPrivateKey", "null length",
         [&h] { return cryptExportSshPrivateKey(nullptr, nullptr, h.rsa, "pw", 2, ""); },
         STATUS_BAD_ARG2},
        {"cryptExportSshPrivateKey", "handle 0",
         [] { return cryptExportSshPrivateKey(nullptr, &out, 0, "pw", 2, ""); }, STATUS_BAD_ARG3},
        {"cryptExportSshPrivateKey", "null pass phrase with a length",
         [&h] { return cryptExportSshPrivateKey(nullptr, &out, h.rsa, nullptr, 2, ""); },
         STATUS_BAD_ARG4},
        {"cryptExportSshPrivateKey", "negative length",
         [&h] { return cryptExportSshPrivateKey(nullptr, &out, h.rsa, "pw", -1, ""); },
         STATUS_BAD_ARG5},
        {"cryptExportSshPrivateKey", "null comment",
         [&h] { return cryptExportSshPrivateKey(nullptr, &out, h.rsa, "pw", 2, nullptr); },
         STATUS_BAD_ARG6},
        {"cryptExportSshPrivateKey", "public key only",
         [&h] { return cryptExportSshPrivateKey(nullptr, &out, h.rsaPublic, "pw", 2, ""); },
         STATUS_NOT_AVAILABLE},
        {"cryptExportSshPrivateKey", "conventional context",
         [&h] { return cryptExportSshPrivateKey(nullptr, &out, h.desCbc, "pw", 2, ""); },
         STATUS_NOT_AVAILABLE},
        {"cryptExportSshPrivateKeyEx", "null length",
         [&h] { return cryptExportSshPrivateKeyEx(nullptr, nullptr, h.rsa, "pw", 2, "", nullptr); },
         STATUS_BAD_ARG2},
        {"cryptExportSshPrivateKeyEx", "handle 0",
         [] { return cryptExportSshPrivateKeyEx(nullptr, &out, 0, "pw", 2, "", nullptr); },
         STATUS_BAD_ARG3},
        {"cryptExportSshPrivateKeyEx", "null comment",
         [&h] {
             // The cipher name is one that the last row for this function uses too, with another
             // fault. The null comment is then the only thing wrong.
             return cryptExportSshPrivateKeyEx(nullptr, &out, h.rsa, "pw", 2, nullptr,
                                               "aes256-gcm@openssh.com");
         },
         STATUS_BAD_ARG6},
        {"cryptExportSshPrivateKeyEx", "unknown cipher",
         [&h] {
             // A plausible name that this call does not offer. It is a bad argument, code 7, and
             // not a fallback to some default cipher; the default is asked for with nullptr, as in
             // the first two rows.
             return cryptExportSshPrivateKeyEx(nullptr, &out, h.rsa, "pw", 2, "", "aes128-cbc");
         },
         STATUS_BAD_ARG7},
        {"cryptExportSshPrivateKeyEx", "conventional context",
         [&h] {
             // Comment, cipher and pass phrase are in order, so the answer concerns the context: a
             // DES key has no SSH form. The status is not available, the same as in the call
             // without the cipher argument.
             return cryptExportSshPrivateKeyEx(nullptr, &out, h.desCbc, "pw", 2, "",
                                               "aes256-gcm@openssh.com");
         },
         STATUS_NOT_AVAILABLE},
        {"cryptImportCertBounded", "null container",
         [] { return cryptImportCertBounded(nullptr, 6, &out); }, STATUS_BAD_ARG1},
        {"cryptImportCertBounded", "negative length",
         [&h] { return cryptImportCertBounded(h.junk.data(), -1, &out); }, STATUS_BAD_ARG2},
        {"cryptImportCertBounded", "null out",
         [&h] { return cryptImportCertBounded(h.junk.data(), 6, nullptr); }, STATUS_BAD_ARG3},
        {"cryptImportCertBounded", "shorter than the tag",
         [] { return cryptImportCertBounded("RAW0", 4, &out); }, STATUS_BAD_DATA},
        {"cryptImportCertBounded", "shorter than stated",
         [] { return cryptImportCertBounded("RAW0\0\10abc", 9, &out); }, STATUS_BAD_DATA},
        {"cryptExportCert", "null container",
         [&h] { return cryptExportCert(nullptr, &out, h.cert); }, STATUS_BAD_ARG1},
        {"cryptExportCert", "null length", [&h, b] { return cryptExportCert(b, nullptr, h.cert); },
         STATUS_BAD_ARG2},
        {"cryptExportCert", "handle 0", [b] { return cryptExportCert(b, &out, 0); },
         STATUS_BAD_ARG3},
        {"cryptExportCert", "even handle", [&h, b] { return cryptExportCert(b, &out, h.cert + 1); },
         STATUS_BAD_ARG3},
        {"cryptExportCert", "destroyed certificate",
         [&h, b] { return cryptExportCert(b, &out, h.staleCert); }, STATUS_BAD_ARG3},
        {"cryptExportCert", "context handle", [&h, b] { return cryptExportCert(b, &out, h.rsa); },
         STATUS_BAD_ARG3},
        {"cryptExportCert", "keyset handle", [&h, b] { return cryptExportCert(b, &out, h.keyset); },
         STATUS_BAD_ARG3},
        {"cryptDestroyCert", "handle 0", [] { return cryptDestroyCert(0); }, STATUS_BAD_ARG1},
        {"cryptDestroyCert", "even handle", [&h] { return cryptDestroyCert(h.cert + 1); },
         STATUS_BAD_ARG1},
        {"cryptDestroyCert", "destroyed certificate",
         [&h] { return cryptDestroyCert(h.staleCert); }, STATUS_NOT_INITED},
        {"cryptDestroyCert", "context handle", [&h] { return cryptDestroyCert(h.rsa); },
         STATUS_NOT_INITED},
        {"cryptDestroyCert", "keyset handle", [&h] { return cryptDestroyCert(h.keyset); },
         STATUS_NOT_INITED},
    };
}

// AEAD contexts for their rows: keyed AES-GCM and XChaCha20-Poly1305, unkeyed AES-GCM.
struct AeadHandles {
    // Kept apart from Handles because only aeadRows uses them. XChaCha20 is there for its 24-byte
    // nonce: a length that suits GCM is wrong for it, and the rows check both ways.
    int gcm = 0, xchacha = 0, unkeyed = 0;
};
// Static for the same reason as handles(): the rows keep a reference and run later.
AeadHandles& aeadHandles() {
    static AeadHandles h;
    return h;
}
// Separate from makeHandles, with its own check for a fatal failure in the test. Both must run
// before the context count is taken, since these contexts are part of the baseline.
void makeAeadHandles() {
    AeadHandles& a = aeadHandles();
    // The remaining bytes are zero. One array serves both ciphers, with its first 16 bytes for
    // AES-GCM and all 32 for XChaCha20-Poly1305.
    const std::uint8_t key[32] = {1, 2, 3};
    a.gcm = create(ALGO_AES_GCM, MODE_AEAD);
    ASSERT_EQ(cryptLoadContext(a.gcm, key, 16), STATUS_OK);
    a.xchacha = create(ALGO_XCHACHA20_POLY1305, MODE_AEAD);
    ASSERT_EQ(cryptLoadContext(a.xchacha, key, 32), STATUS_OK);
    // Left without a key. The rows expect the no-key status from it even for calls that would also
    // lack a begun message, so the key is checked first.
    a.unkeyed = create(ALGO_AES_GCM, MODE_AEAD);
}

// Rows for the one-shot calls and for the stepwise ones. The attempts to begin a message are all
// refused, so gcm has no message in progress when the later rows ask for the order status. A row
// that began one successfully would break them.
std::vector<Row> aeadRows() {
    Handles& h = handles();
    AeadHandles& a = aeadHandles();
    std::uint8_t* b = buffer;
    // 24 bytes cover the longest nonce passed from this array, and the shorter ones use its start.
    // It is static, so the lambdas can name it without a capture and its address stays valid when
    // they run.
    static const std::uint8_t nonce[24] = {};
    // Static because the rows pass its address after this function has returned. It holds good
    // parameters for GCM, and the rows that fault something else share it.
    static AeadParameters p;
    // Assigned separately from the declaration, so it is set anew on each call of aeadRows. The
    // 12-byte nonce is right for GCM and is itself the fault in the XChaCha20 row.
    p = {nonce, 12, nullptr, 0};
    // Builds the parameter record for a row that needs a faulty one. It captures nothing, so the
    // rows can carry their own copy of it.
    auto with = [](const void* n, int nl, const void* d, int dl) {
        // One record is shared by the rows that use this helper. The pointer is good only until
        // the next call, which is enough because each row passes it straight on. Two calls of the
        // helper within one row would both point to the last values.
        static AeadParameters q;
        q = {n, nl, d, dl};
        return &q;
    };
    return {
        {"cryptAeadSeal", "handle 0", [b] { return cryptAeadSeal(0, &p, b, b, 16, b + 64); },
         STATUS_BAD_ARG1},
        {"cryptAeadSeal", "even handle",
         [&a, b] { return cryptAeadSeal(a.gcm + 1, &p, b, b, 16, b + 64); }, STATUS_BAD_ARG1},
        {"cryptAeadSeal", "destroyed context",
         [&h, b] { return cryptAeadSeal(h.staleContext, &p, b, b, 16, b + 64); },
         STATUS_NOT_INITED},
        {"cryptAeadSeal", "a DES context",
         [&h, b] { return cryptAeadSeal(h.desCbc, &p, b, b, 16, b + 64); }, STATUS_NOT_AVAILABLE},
        {"cryptAeadSeal", "no key",
         [&a, b] { return cryptAeadSeal(a.unkeyed, &p, b, b, 16, b + 64); }, STATUS_NO_KEY},
        {"cryptAeadSeal", "null parameters",
         [&a, b] { return cryptAeadSeal(a.gcm, nullptr, b, b, 16, b + 64); }, STATUS_BAD_ARG2},
        {"cryptAeadSeal", "null nonce",
         [&a, b, with] {
             // A null nonce with the correct length of 12. The record itself is present, so this
             // differs from the null-parameters row although both are blamed on argument 2.
             return cryptAeadSeal(a.gcm, with(nullptr, 12, nullptr, 0), b, b, 16, b + 64);
         },
         STATUS_BAD_ARG2},
        {"cryptAeadSeal", "nonce length 0",
         [&a, b, with] {
             // The nonce pointer is valid and its length is 0. In the stepwise call the same fault
             // is argument 3, because there the length is an argument and not a field.
             return cryptAeadSeal(a.gcm, with(nonce, 0, nullptr, 0), b, b, 16, b + 64);
         },
         STATUS_BAD_ARG2},
        {"cryptAeadSeal", "nonce length 129",
         [&a, b, with] { return cryptAeadSeal(a.gcm, with(b, 129, nullptr, 0), b, b, 16, b + 64); },
         STATUS_BAD_ARG2},
        {"cryptAeadSeal", "12-byte nonce for XChaCha20",
         [&a, b] { return cryptAeadSeal(a.xchacha, &p, b, b, 16, b + 64); }, STATUS_BAD_ARG2},
        {"cryptAeadSeal", "associated data length -1",
         [&a, b, with] { return cryptAeadSeal(a.gcm, with(nonce, 12, b, -1), b, b, 16, b + 64); },
         STATUS_BAD_ARG2},
        {"cryptAeadSeal", "null associated data of 4 bytes",
         [&a, b, with] {
             // Associated data may be null when its length is 0, as in p. With 4 bytes announced
             // the null pointer is an error.
             return cryptAeadSeal(a.gcm, with(nonce, 12, nullptr, 4), b, b, 16, b + 64);
         },
         STATUS_BAD_ARG2},
        {"cryptAeadSeal", "null in",
         [&a, b] { return cryptAeadSeal(a.gcm, &p, nullptr, b, 16, b + 64); }, STATUS_BAD_ARG3},
        {"cryptAeadSeal", "null out",
         [&a, b] { return cryptAeadSeal(a.gcm, &p, b, nullptr, 16, b + 64); }, STATUS_BAD_ARG4},
        {"cryptAeadSeal", "out overlapping in by one byte",
         [&a, b] { return cryptAeadSeal(a.gcm, &p, b, b + 1, 16, b + 64); }, STATUS_BAD_ARG4},
        {"cryptAeadSeal", "length -1",
         [&a, b] { return cryptAeadSeal(a.gcm, &p, b, b, -1, b + 64); }, STATUS_BAD_ARG5},
        {"cryptAeadSeal", "null tag",
         [&a, b] { return cryptAeadSeal(a.gcm, &p, b, b, 16, nullptr); }, STATUS_BAD_ARG6},
        {"cryptAeadOpen", "handle 0", [b] { return cryptAeadOpen(0, &p, b, b, 16, b + 64); },
         STATUS_BAD_ARG1},
        {"cryptAeadOpen", "a hash context",
         [&h, b] { return cryptAeadOpen(h.sha, &p, b, b, 16, b + 64); }, STATUS_NOT_AVAILABLE},
        {"cryptAeadOpen", "no key",
         [&a, b] { return cryptAeadOpen(a.unkeyed, &p, b, b, 16, b + 64); }, STATUS_NO_KEY},
        {"cryptAeadOpen", "null parameters",
         [&a, b] { return cryptAeadOpen(a.gcm, nullptr, b, b, 16, b + 64); }, STATUS_BAD_ARG2},
        {"cryptAeadOpen", "null in",
         [&a, b] { return cryptAeadOpen(a.gcm, &p, nullptr, b, 16, b + 64); }, STATUS_BAD_ARG3},
        {"cryptAeadOpen", "out overlapping in",
         [&a, b] { return cryptAeadOpen(a.gcm, &p, b + 8, b, 16, b + 64); }, STATUS_BAD_ARG4},
        {"cryptAeadOpen", "length -5",
         [&a, b] { return cryptAeadOpen(a.gcm, &p, b, b, -5, b + 64); }, STATUS_BAD_ARG5},
        {"cryptAeadOpen", "null tag",
         [&a, b] { return cryptAeadOpen(a.gcm, &p, b, b, 16, nullptr); }, STATUS_BAD_ARG6},
        {"cryptAeadOpen", "a wrong tag",
         [&a, b] {
             // Earlier rows may have written to the shared buffer, so the tag is set here. The 16
             // bytes start at offset 64, clear of the 16 bytes of data at the front.
             std::memset(b + 64, 0, 16);
             // The arguments are all valid and the data is opened in place, so the call runs to
             // the comparison of tags. The result is the bad-signature status, the same code an
             // unequal comparison gives.
             return cryptAeadOpen(a.gcm, &p, b, b, 16, b + 64);
         },
         STATUS_BAD_SIGNATURE},
        {"cryptAeadBegin", "handle 0", [] { return cryptAeadBegin(0, nonce, 12, AEAD_SEAL); },
         STATUS_BAD_ARG1},
        {"cryptAeadBegin", "a DES context",
         [&h] { return cryptAeadBegin(h.desEcb, nonce, 12, AEAD_SEAL); }, STATUS_NOT_AVAILABLE},
        {"cryptAeadBegin", "no key",
         [&a] { return cryptAeadBegin(a.unkeyed, nonce, 12, AEAD_SEAL); }, STATUS_NO_KEY},
        {"cryptAeadBegin", "null nonce",
         [&a] { return cryptAeadBegin(a.gcm, nullptr, 12, AEAD_SEAL); }, STATUS_BAD_ARG2},
        {"cryptAeadBegin", "nonce length 0",
         [&a] { return cryptAeadBegin(a.gcm, nonce, 0, AEAD_SEAL); }, STATUS_BAD_ARG3},
        {"cryptAeadBegin", "nonce length 12 for XChaCha20",
         [&a] { return cryptAeadBegin(a.xchacha, nonce, 12, AEAD_OPEN); }, STATUS_BAD_ARG3},
        {"cryptAeadBegin", "direction 0", [&a] { return cryptAeadBegin(a.gcm, nonce, 12, 0); },
         STATUS_BAD_ARG4},
        {"cryptAeadBegin", "direction 3", [&a] { return cryptAeadBegin(a.gcm, nonce, 12, 3); },
         STATUS_BAD_ARG4},
        {"cryptAeadAddAad", "handle 0", [b] { return cryptAeadAddAad(0, b, 4); }, STATUS_BAD_ARG1},
        {"cryptAeadAddAad", "no key", [&a, b] { return cryptAeadAddAad(a.unkeyed, b, 4); },
         STATUS_NO_KEY},
        {"cryptAeadAddAad", "null data of 4 bytes",
         [&a] { return cryptAeadAddAad(a.gcm, nullptr, 4); }, STATUS_BAD_ARG2},
        {"cryptAeadAddAad", "length -1", [&a, b] { return cryptAeadAddAad(a.gcm, b, -1); },
         STATUS_BAD_ARG3},
        {"cryptAeadAddAad", "no message begun", [&a, b] { return cryptAeadAddAad(a.gcm, b, 4); },
         STATUS_AEAD_ORDER},
        {"cryptAeadUpdate", "handle 0", [b] { return cryptAeadUpdate(0, b, b, 4); },
         STATUS_BAD_ARG1},
        {"cryptAeadUpdate", "a hash context", [&h, b] { return cryptAeadUpdate(h.sha, b, b, 4); },
         STATUS_NOT_AVAILABLE},
        {"cryptAeadUpdate", "null in", [&a, b] { return cryptAeadUpdate(a.gcm, nullptr, b, 4); },
         STATUS_BAD_ARG2},
        {"cryptAeadUpdate", "null out", [&a, b] { return cryptAeadUpdate(a.gcm, b, nullptr, 4); },
         STATUS_BAD_ARG3},
        {"cryptAeadUpdate", "out overlapping in",
         [&a, b] { return cryptAeadUpdate(a.gcm, b, b + 2, 4); }, STATUS_BAD_ARG3},
        {"cryptAeadUpdate", "length -1", [&a, b] { return cryptAeadUpdate(a.gcm, b, b, -1); },
         STATUS_BAD_ARG4},
        {"cryptAeadUpdate", "no message begun", [&a, b] { return cryptAeadUpdate(a.gcm, b, b, 4); },
         STATUS_AEAD_ORDER},
        {"cryptAeadSealFinal", "null tag", [&a] { return cryptAeadSealFinal(a.gcm, nullptr); },
         STATUS_BAD_ARG2},
        {"cryptAeadSealFinal", "handle 0", [b] { return cryptAeadSealFinal(0, b); },
         STATUS_BAD_ARG1},
        {"cryptAeadSealFinal", "no key", [&a, b] { return cryptAeadSealFinal(a.unkeyed, b); },
         STATUS_NO_KEY},
        {"cryptAeadSealFinal", "no message begun", [&a, b] { return cryptAeadSealFinal(a.gcm, b); },
         STATUS_AEAD_ORDER},
        {"cryptAeadOpenFinal", "null tag", [&a] { return cryptAeadOpenFinal(a.gcm, nullptr); },
         STATUS_BAD_ARG2},
        {"cryptAeadOpenFinal", "even handle", [&a, b] { return cryptAeadOpenFinal(a.gcm + 1, b); },
         STATUS_BAD_ARG1},
        {"cryptAeadOpenFinal", "a DES context", [&h, b] { return cryptAeadOpenFinal(h.desCbc, b); },
         STATUS_NOT_AVAILABLE},
        {"cryptAeadOpenFinal", "no message begun", [&a, b] { return cryptAeadOpenFinal(a.gcm, b); },
         STATUS_AEAD_ORDER},
        {"cryptAeadNonce", "handle 0", [b] { return cryptAeadNonce(0, b, 12); }, STATUS_BAD_ARG1},
        {"cryptAeadNonce", "a DES context", [&h, b] { return cryptAeadNonce(h.desCbc, b, 12); },
         STATUS_NOT_AVAILABLE},
        {"cryptAeadNonce", "no key", [&a, b] { return cryptAeadNonce(a.unkeyed, b, 12); },
         STATUS_NO_KEY},
        {"cryptAeadNonce", "null nonce", [&a] { return cryptAeadNonce(a.gcm, nullptr, 12); },
         STATUS_BAD_ARG2},
        {"cryptAeadNonce", "length 16 for GCM", [&a, b] { return cryptAeadNonce(a.gcm, b, 16); },
         STATUS_BAD_ARG3},
        {"cryptAeadNonce", "length 12 for XChaCha20",
         [&a, b] { return cryptAeadNonce(a.xchacha, b, 12); }, STATUS_BAD_ARG3},
        {"cryptAeadSizes", "handle 0", [] { return cryptAeadSizes(0, &out, &start); },
         STATUS_BAD_ARG1},
        {"cryptAeadSizes", "a hash context", [&h] { return cryptAeadSizes(h.sha, &out, &start); },
         STATUS_NOT_AVAILABLE},
        {"cryptAeadSizes", "null nonce length",
         [&a] { return cryptAeadSizes(a.gcm, nullptr, &start); }, STATUS_BAD_ARG2},
        {"cryptAeadSizes", "null tag length", [&a] { return cryptAeadSizes(a.gcm, &out, nullptr); },
         STATUS_BAD_ARG3},
        {"cryptCreateContextEx", "AES-GCM tag length 11",
         [] {
             // The tag length is passed as the parameter of the algorithm, by address. GCM tags
             // have 12 to 16 bytes in general use, so 11 is just under the range.
             static const int eleven = 11;
             return cryptCreateContextEx(&out, ALGO_AES_GCM, MODE_AEAD, &eleven);
         },
         STATUS_BAD_ARG4},
        {"cryptCreateContextEx", "ChaCha20-Poly1305 tag length 12",
         [] {
             // 12 would be a legal tag length for GCM, but ChaCha20-Poly1305 has a fixed tag of 16
             // bytes. The limits therefore depend on the algorithm and not on the mode.
             static const int twelve = 12;
             return cryptCreateContextEx(&out, ALGO_CHACHA20_POLY1305, MODE_AEAD, &twelve);
         },
         STATUS_BAD_ARG4},
    };
}

// Collects the names of the exported functions by scanning the header's text. The test uses the
// set twice: a row must name something in it, and each name in it must have a row. Only
// declarations written with the marker below are found, so the form of the declarations in the
// header matters.
std::set<std::string> headerExports() {
    // The path leads from the test data to the header in the source tree. If the file cannot be
    // opened the text stays empty and so does the set, and the test stops on its check of the
    // size.
    std::ifstream in(TESSERA_TEST_DATA "/../../include/tessera.h");
    std::stringstream text;
    text << in.rdbuf();
    std::string header = text.str();
    std::replace(header.begin(), header.end(), '\n', ' '); // a declaration may wrap its lines
    std::set<std::string> names;
    // The trailing space is part of the marker, so the name begins directly after it. A line break
    // after int has already become a space and matches as well.
    const std::string marker = "TESSERA_API int ";
    // Each search starts one character after the last hit, so the same declaration is not found
    // twice and the loop ends when find returns npos.
    for (std::size_t at = header.find(marker); at != std::string::npos;
         at = header.find(marker, at + 1)) {
        // Example: with the marker at 100 and its 16 characters, the name starts at 116. For
        // cryptEnd the bracket is found at 124, and the 8 characters between are taken.
        const std::size_t first = at + marker.size();
        const std::size_t end = header.find('(', first);
        // Without a bracket after the marker there is no name to cut out. Subtracting from npos
        // would give a huge length and take the rest of the header as a name.
        if (end != std::string::npos) names.insert(header.substr(first, end - first));
    }
    // A set, so a name declared twice counts once, and the lookups in the test need no order.
    return names;
}

// age streams: one live handle of each direction, made once.
std::vector<Row> ageRows() {
    // Static, so the lambdas can use the handles without capturing them and read their values when
    // they run, not when the table is built.
    static int enc = 0, dec = 0;
    // Creates the pair on the first call only. Calling the function again reuses the handles and
    // does not leave an extra pair behind.
    if (enc == 0) {
        EXPECT_EQ(cryptAgeCreate(&enc, AGE_ENCRYPT), STATUS_OK);
        EXPECT_EQ(cryptAgeCreate(&dec, AGE_DECRYPT), STATUS_OK);
    }
    // Takes the place of both output buffers in the rows about identities. The same memory can
    // serve for two outputs because those calls are refused for a null pointer, a size or the
    // text.
    static char text[AGE_IDENTITY_SIZE];
    std::uint8_t* b = buffer;
    // Passed only with handle 0, where a plausible text makes sure that the handle is what gets
    // blamed. It points to a literal, so capturing the pointer by value is enough.
    const char* rec = "age1a4h6lyd38t2t5xjclafwzkj8fg0tgdwwvnyk7sqftfeppkrcr9xqngknaa";
    return {
        {"cryptAgeCreate", "null handle", [] { return cryptAgeCreate(nullptr, AGE_ENCRYPT); },
         STATUS_BAD_ARG1},
        {"cryptAgeCreate", "no direction", [] { return cryptAgeCreate(&out, 0); }, STATUS_BAD_ARG2},
        {"cryptAgeCreate", "unknown flag", [] { return cryptAgeCreate(&out, AGE_ENCRYPT | 64); },
         STATUS_BAD_ARG2},
        {"cryptAgeDestroy", "handle 0", [] { return cryptAgeDestroy(0); }, STATUS_BAD_ARG1},
        {"cryptAgeDestroy", "even handle", [] { return cryptAgeDestroy(enc + 1); },
         STATUS_BAD_ARG1},
        {"cryptAgeAddRecipient", "handle 0", [rec] { return cryptAgeAddRecipient(0, rec); },
         STATUS_BAD_ARG1},
        {"cryptAgeAddRecipient", "null text", [] { return cryptAgeAddRecipient(enc, nullptr); },
         STATUS_BAD_ARG2},
        {"cryptAgeAddIdentity", "a context handle",
         [] { return cryptAgeAddIdentity(handles().sha, "x"); }, STATUS_BAD_ARG1},
        {"cryptAgeAddIdentity", "not an identity", [] { return cryptAgeAddIdentity(dec, "x"); },
         STATUS_BAD_ARG2},
        {"cryptAgeAddSshIdentity", "handle 0",
         [b] { return cryptAgeAddSshIdentity(0, b, 10, nullptr, 0); }, STATUS_BAD_ARG1},
        {"cryptAgeAddSshIdentity", "null key",
         [] { return cryptAgeAddSshIdentity(dec, nullptr, 10, nullptr, 0); }, STATUS_BAD_ARG2},
        {"cryptAgeAddSshIdentity", "length 0",
         [b] { return cryptAgeAddSshIdentity(dec, b, 0, nullptr, 0); }, STATUS_BAD_ARG3},
        {"cryptAgeAddSshIdentity", "null pass phrase with a length",
         [b] { return cryptAgeAddSshIdentity(dec, b, 10, nullptr, 3); }, STATUS_BAD_ARG4},
        {"cryptAgeAddSshIdentity", "negative pass phrase length",
         [b] { return cryptAgeAddSshIdentity(dec, b, 10, b, -1); }, STATUS_BAD_ARG5},
        {"cryptAgeAddPassPhrase", "handle 0", [] { return cryptAgeAddPassPhrase(0, "p", 1, 10); },
         STATUS_BAD_ARG1},
        {"cryptAgeAddPassPhrase", "null phrase",
         [] { return cryptAgeAddPassPhrase(enc, nullptr, 1, 10); }, STATUS_BAD_ARG2},
        {"cryptAgeAddPassPhrase", "work factor over the cap",
         [] { return cryptAgeAddPassPhrase(enc, "p", 1, AGE_SCRYPT_MAX_WORK_FACTOR + 1); },
         STATUS_BAD_ARG4},
        {"cryptAgePush", "handle 0", [b] { return cryptAgePush(0, b, 1); }, STATUS_BAD_ARG1},
        {"cryptAgePush", "null data", [] { return cryptAgePush(dec, nullptr, 1); },
         STATUS_BAD_ARG2},
        {"cryptAgePush", "negative length", [b] { return cryptAgePush(dec, b, -1); },
         STATUS_BAD_ARG3},
        {"cryptAgeFinish", "handle 0", [] { return cryptAgeFinish(0); }, STATUS_BAD_ARG1},
        {"cryptAgePull", "handle 0", [b] { return cryptAgePull(0, b, 1, &out); }, STATUS_BAD_ARG1},
        {"cryptAgePull", "null buffer", [] { return cryptAgePull(dec, nullptr, 1, &out); },
         STATUS_BAD_ARG2},
        {"cryptAgePull", "negative length", [b] { return cryptAgePull(dec, b, -1, &out); },
         STATUS_BAD_ARG3},
        {"cryptAgePull", "null count", [b] { return cryptAgePull(dec, b, 1, nullptr); },
         STATUS_BAD_ARG4},
        {"cryptAgeGenerateIdentity", "null identity",
         [] {
             // Both sizes are the full ones, and the recipient buffer is present, which leaves the
             // null identity as the fault.
             return cryptAgeGenerateIdentity(nullptr, AGE_IDENTITY_SIZE, text, AGE_RECIPIENT_SIZE);
         },
         STATUS_BAD_ARG1},
        {"cryptAgeGenerateIdentity", "short identity buffer",
         [] {
             // The size is one short, yet the code is 1, the buffer, and not 2, the size. A buffer
             // and its size are judged as a pair and reported under the buffer.
             return cryptAgeGenerateIdentity(text, AGE_IDENTITY_SIZE - 1, text, AGE_RECIPIENT_SIZE);
         },
         STATUS_BAD_ARG1},
        {"cryptAgeGenerateIdentity", "short recipient buffer",
         [] {
             // The same rule for the second pair: the size is argument 4, and the shortage is
             // reported as argument 3.
             return cryptAgeGenerateIdentity(text, AGE_IDENTITY_SIZE, text, AGE_RECIPIENT_SIZE - 1);
         },
         STATUS_BAD_ARG3},
        {"cryptAgeRecipientOf", "not an identity",
         [] { return cryptAgeRecipientOf("AGE-SECRET-KEY-1", text, AGE_RECIPIENT_SIZE); },
         STATUS_BAD_ARG1},
        {"cryptAgeRecipientOf", "null buffer",
         [] { return cryptAgeRecipientOf("x", nullptr, AGE_RECIPIENT_SIZE); }, STATUS_BAD_ARG2},
    };
}

// OpenPGP message streams: one live handle of each direction, made once.
std::vector<Row> pgpRows() {
    // Both directions are needed because many faults depend on the direction: a literal name is
    // refused on a decrypting handle, and a verifier on an encrypting one. In both cases the
    // status says the handle is already committed, not that an argument is bad.
    static int enc = 0, dec = 0;
    if (enc == 0) {
        // Made with the direction flag alone, which is a valid combination. The rows then try the
        // combinations that are not, such as two compressions or armor on decryption.
        EXPECT_EQ(cryptPgpCreate(&enc, PGP_ENCRYPT), STATUS_OK);
        // Given no key and no data by the rows that follow, since each of their calls is refused.
        // The handle therefore stays at its starting state for the next one.
        EXPECT_EQ(cryptPgpCreate(&dec, PGP_DECRYPT), STATUS_OK);
    }
    // Stands in for fingerprints as well as for data. Its content does not matter to the rows: a
    // fingerprint is refused for being absent or 19 bytes long, one less than the 20 passed
    // elsewhere.
    std::uint8_t* b = buffer;
    return {
        {"cryptPgpCreate", "null handle", [] { return cryptPgpCreate(nullptr, PGP_ENCRYPT); },
         STATUS_BAD_ARG1},
        {"cryptPgpCreate", "no direction", [] { return cryptPgpCreate(&out, 0); }, STATUS_BAD_ARG2},
        {"cryptPgpCreate", "armor to decrypt",
         [] { return cryptPgpCreate(&out, PGP_DECRYPT | PGP_ARMOR); }, STATUS_BAD_ARG2},
        {"cryptPgpCreate", "two compressions",
         [] { return cryptPgpCreate(&out, PGP_ENCRYPT | PGP_COMPRESS_ZIP | PGP_COMPRESS_ZLIB); },
         STATUS_BAD_ARG2},
        {"cryptPgpDestroy", "handle 0", [] { return cryptPgpDestroy(0); }, STATUS_BAD_ARG1},
        {"cryptPgpDestroy", "even handle", [] { return cryptPgpDestroy(enc + 1); },
         STATUS_BAD_ARG1},
        {"cryptPgpAddKey", "handle 0",
         [b] { return cryptPgpAddKey(0, handles().rsaPublic, b, 20); }, STATUS_BAD_ARG1},
        {"cryptPgpAddKey", "a hash context",
         [b] { return cryptPgpAddKey(enc, handles().sha, b, 20); }, STATUS_BAD_ARG2},
        {"cryptPgpAddKey", "no fingerprint to encrypt",
         [] { return cryptPgpAddKey(enc, handles().rsaPublic, nullptr, 0); }, STATUS_BAD_ARG3},
        {"cryptPgpAddKey", "a short fingerprint",
         [b] { return cryptPgpAddKey(enc, handles().rsaPublic, b, 19); }, STATUS_BAD_ARG4},
        {"cryptPgpAddKey", "an unkeyed context",
         [b] { return cryptPgpAddKey(enc, handles().rsaUnkeyed, b, 20); }, STATUS_NO_KEY},
        {"cryptPgpAddPassPhrase", "handle 0", [] { return cryptPgpAddPassPhrase(0, "p", 1); },
         STATUS_BAD_ARG1},
        {"cryptPgpAddPassPhrase", "null phrase",
         [] { return cryptPgpAddPassPhrase(enc, nullptr, 1); }, STATUS_BAD_ARG2},
        {"cryptPgpAddPassPhrase", "empty phrase", [] { return cryptPgpAddPassPhrase(enc, "p", 0); },
         STATUS_BAD_ARG2},
        {"cryptPgpSetLiteral", "handle 0", [] { return cryptPgpSetLiteral(0, "n", 0); },
         STATUS_BAD_ARG1},
        {"cryptPgpSetLiteral", "a long name",
         [] { return cryptPgpSetLiteral(enc, std::string(256, 'n').c_str(), 0); }, STATUS_BAD_ARG2},
        {"cryptPgpSetLiteral", "a date past 32 bits",
         [] { return cryptPgpSetLiteral(enc, "n", 1LL << 32); }, STATUS_BAD_ARG3},
        {"cryptPgpSetLiteral", "on a decrypting handle",
         [] { return cryptPgpSetLiteral(dec, "n", 0); }, STATUS_INITED},
        {"cryptPgpSetInflateLimit", "handle 0", [] { return cryptPgpSetInflateLimit(0, 1); },
         STATUS_BAD_ARG1},
        {"cryptPgpSetInflateLimit", "negative", [] { return cryptPgpSetInflateLimit(dec, -5); },
         STATUS_BAD_ARG2},
        {"cryptPgpSetVerifier", "handle 0", [] { return cryptPgpSetVerifier(0, 1); },
         STATUS_BAD_ARG1},
        {"cryptPgpSetVerifier", "verifier 0", [] { return cryptPgpSetVerifier(dec, 0); },
         STATUS_BAD_ARG2},
        {"cryptPgpSetVerifier", "the message handle as its verifier",
         [] { return cryptPgpSetVerifier(dec, dec); }, STATUS_BAD_ARG2},
        {"cryptPgpSetVerifier", "on an encrypting handle",
         [] { return cryptPgpSetVerifier(enc, 0); }, STATUS_INITED},
        {"cryptPgpPush", "handle 0", [b] { return cryptPgpPush(0, b, 1); }, STATUS_BAD_ARG1},
        {"cryptPgpPush", "null data", [] { return cryptPgpPush(dec, nullptr, 1); },
         STATUS_BAD_ARG2},
        {"cryptPgpPush", "negative length", [b] { return cryptPgpPush(dec, b, -1); },
         STATUS_BAD_ARG3},
        {"cryptPgpFinish", "handle 0", [] { return cryptPgpFinish(0); }, STATUS_BAD_ARG1},
        {"cryptPgpPull", "handle 0", [b] { return cryptPgpPull(0, b, 1, &out); }, STATUS_BAD_ARG1},
        {"cryptPgpPull", "null buffer", [] { return cryptPgpPull(dec, nullptr, 1, &out); },
         STATUS_BAD_ARG2},
        {"cryptPgpPull", "negative length", [b] { return cryptPgpPull(dec, b, -1, &out); },
         STATUS_BAD_ARG3},
        {"cryptPgpPull", "null count", [b] { return cryptPgpPull(dec, b, 1, nullptr); },
         STATUS_BAD_ARG4},
    };
}

// OpenPGP signature streams: one live handle of each direction, made once.
std::vector<Row> pgpSigRows() {
    // Signing and verifying handles are separate because each call belongs to one side: a signer
    // is set on the first, keysets and detached signatures are given to the second.
    static int sign = 0, verify = 0;
    if (sign == 0) {
        // The direction is not enough when signing. The kind of signature must be named too, and a
        // row checks that leaving it out is refused; the verifying handle below needs no kind.
        EXPECT_EQ(cryptPgpSigCreate(&sign, PGP_SIG_SIGN | PGP_SIG_DETACHED), STATUS_OK);
        EXPECT_EQ(cryptPgpSigCreate(&verify, PGP_SIG_VERIFY), STATUS_OK);
    }
    // Static, so the rows can store its address in a parameter record without a capture. It is 20
    // bytes, the length used for fingerprints in the other OpenPGP rows.
    static const unsigned char fingerprint[20] = {};
    // An output that the handle and null rows need an address for; its content is not examined.
    static PgpSigResult result;
    std::uint8_t* b = buffer;
    return {
        {"cryptPgpSigCreate", "null handle",
         [] { return cryptPgpSigCreate(nullptr, PGP_SIG_VERIFY); }, STATUS_BAD_ARG1},
        {"cryptPgpSigCreate", "no direction", [] { return cryptPgpSigCreate(&out, 0); },
         STATUS_BAD_ARG2},
        {"cryptPgpSigCreate", "signing of no kind",
         [] { return cryptPgpSigCreate(&out, PGP_SIG_SIGN); }, STATUS_BAD_ARG2},
        {"cryptPgpSigDestroy", "handle 0", [] { return cryptPgpSigDestroy(0); }, STATUS_BAD_ARG1},
        {"cryptPgpSigDestroy", "a context handle", [] { return cryptPgpSigDestroy(handles().sha); },
         STATUS_BAD_ARG1},
        {"cryptPgpSigSetSigner", "handle 0",
         [] { return cryptPgpSigSetSigner(0, handles().rsa, nullptr); }, STATUS_BAD_ARG1},
        {"cryptPgpSigSetSigner", "a hash context",
         [] {
             // The record is complete, with the default hash and a fingerprint, so that the hash
             // context given as the signer is the only defect.
             const PgpSignParams p = {ARG_DEFAULT, 0, fingerprint, nullptr, 0};
             return cryptPgpSigSetSigner(sign, handles().sha, &p);
         },
         STATUS_BAD_ARG2},
        {"cryptPgpSigSetSigner", "null parameters",
         [] { return cryptPgpSigSetSigner(sign, handles().rsa, nullptr); }, STATUS_BAD_ARG3},
        {"cryptPgpSigSetSigner", "SHA-1",
         [] {
             // The same record with its hash set to SHA-1. The algorithm is available in the
             // library, and the fixtures use it, but it is refused for new OpenPGP signatures
             // through the parameter record, argument 3.
             const PgpSignParams p = {ALGO_SHA, 0, fingerprint, nullptr, 0};
             // The signer is a good RSA private key, so the refusal cannot come from the key.
             return cryptPgpSigSetSigner(sign, handles().rsa, &p);
         },
         STATUS_BAD_ARG3},
        {"cryptPgpSigAddKeyset", "handle 0",
         [] { return cryptPgpSigAddKeyset(0, handles().keyset); }, STATUS_BAD_ARG1},
        {"cryptPgpSigAddKeyset", "a context, not a keyset",
         [] { return cryptPgpSigAddKeyset(verify, handles().sha); }, STATUS_BAD_ARG2},
        {"cryptPgpSigSetSignature", "null signature",
         [] { return cryptPgpSigSetSignature(verify, nullptr, 10); }, STATUS_BAD_ARG2},
        {"cryptPgpSigSetSignature", "length 0",
         [b] { return cryptPgpSigSetSignature(verify, b, 0); }, STATUS_BAD_ARG3},
        {"cryptPgpSigSetSignature", "over 1 MiB",
         [b] { return cryptPgpSigSetSignature(verify, b, (1 << 20) + 1); }, STATUS_BAD_ARG3},
        {"cryptPgpSigPush", "handle 0", [b] { return cryptPgpSigPush(0, b, 1); }, STATUS_BAD_ARG1},
        {"cryptPgpSigPush", "null data", [] { return cryptPgpSigPush(verify, nullptr, 1); },
         STATUS_BAD_ARG2},
        {"cryptPgpSigPush", "negative length", [b] { return cryptPgpSigPush(verify, b, -1); },
         STATUS_BAD_ARG3},
        {"cryptPgpSigFinish", "handle 0", [] { return cryptPgpSigFinish(0); }, STATUS_BAD_ARG1},
        {"cryptPgpSigPull", "null buffer", [] { return cryptPgpSigPull(sign, nullptr, 1, &out); },
         STATUS_BAD_ARG2},
        {"cryptPgpSigPull", "negative length", [b] { return cryptPgpSigPull(sign, b, -1, &out); },
         STATUS_BAD_ARG3},
        {"cryptPgpSigPull", "null count", [b] { return cryptPgpSigPull(sign, b, 1, nullptr); },
         STATUS_BAD_ARG4},
        {"cryptPgpSigQuery", "handle 0", [] { return cryptPgpSigQuery(0, 0, &result); },
         STATUS_BAD_ARG1},
        {"cryptPgpSigQuery", "null result", [] { return cryptPgpSigQuery(verify, 0, nullptr); },
         STATUS_BAD_ARG3},
        {"cryptPgpFingerprint", "a hash context",
         [b] { return cryptPgpFingerprint(handles().sha, 0, b); }, STATUS_NOT_AVAILABLE},
        {"cryptPgpFingerprint", "a time past 2106",
         [b] { return cryptPgpFingerprint(handles().rsa, 1LL << 33, b); }, STATUS_BAD_ARG2},
        {"cryptPgpFingerprint", "null fingerprint",
         [] { return cryptPgpFingerprint(handles().rsa, 0, nullptr); }, STATUS_BAD_ARG3},
    };
}

// Envelopes: one live handle of each direction (and an age one), made once.
std::vector<Row> envelopeRows() {
    // A third handle for the age format, because the format decides what is allowed: it takes
    // recipients as text, has its own cap for scrypt, and refuses a choice of cipher that format 3
    // accepts.
    static int enc = 0, dec = 0, ageEnc = 0;
    if (enc == 0) {
        EXPECT_EQ(cryptEnvelopeCreate(&enc, ENVELOPE_ENCRYPT, ARG_DEFAULT), STATUS_OK);
        // The format is left at the default. Naming one for decryption is an error in the rows
        // below, as the format is read from the data.
        EXPECT_EQ(cryptEnvelopeCreate(&dec, ENVELOPE_DECRYPT, ARG_DEFAULT), STATUS_OK);
        // The format can be named here because the handle encrypts.
        EXPECT_EQ(cryptEnvelopeCreate(&ageEnc, ENVELOPE_ENCRYPT, ENVELOPE_FORMAT_AGE), STATUS_OK);
    }
    static EnvelopeResult result;
    // Two sets of callbacks, both static so that the rows can pass their address later. noWrite
    // lacks one function and io has both, so a refusal of noWrite is due to the missing write.
    static EnvelopeIo noWrite{}, io{};
    // Reads nothing and returns 0. The trailing return type is needed to give long long, since
    // return 0 alone would make the lambda return int.
    noWrite.read = [](void*, void*, size_t) -> long long { return 0; };
    // The same function in both records, so that they differ in the write callback only.
    io.read = noWrite.read;
    // Accepts whatever it is given and reports success. The rows that pass io fail on the handle,
    // so it has only to be present.
    io.write = [](void*, const void*, size_t) { return 0; };
    std::uint8_t* b = buffer;
    return {
        {"cryptEnvelopeCreate", "null handle",
         [] { return cryptEnvelopeCreate(nullptr, ENVELOPE_ENCRYPT, ARG_DEFAULT); },
         STATUS_BAD_ARG1},
        {"cryptEnvelopeCreate", "no direction", [] { return cryptEnvelopeCreate(&out, 0, 3); },
         STATUS_BAD_ARG2},
        {"cryptEnvelopeCreate", "both directions",
         [] { return cryptEnvelopeCreate(&out, ENVELOPE_ENCRYPT | ENVELOPE_DECRYPT, 3); },
         STATUS_BAD_ARG2},
        {"cryptEnvelopeCreate", "armor for format 3",
         [] { return cryptEnvelopeCreate(&out, ENVELOPE_ENCRYPT | ENVELOPE_ARMOR, 3); },
         STATUS_BAD_ARG2},
        {"cryptEnvelopeCreate", "unauthenticated writing",
         [] {
             // Allowing unauthenticated data is a choice for reading. Together with encryption the
             // flag is refused, where ignoring it would leave the caller believing it had an
             // effect.
             return cryptEnvelopeCreate(&out, ENVELOPE_ENCRYPT | ENVELOPE_ALLOW_UNAUTHENTICATED, 3);
         },
         STATUS_BAD_ARG2},
        {"cryptEnvelopeCreate", "format 1 written",
         [] { return cryptEnvelopeCreate(&out, ENVELOPE_ENCRYPT, ENVELOPE_FORMAT_1); },
         STATUS_BAD_ARG3},
        {"cryptEnvelopeCreate", "a format for decryption",
         [] { return cryptEnvelopeCreate(&out, ENVELOPE_DECRYPT, ENVELOPE_FORMAT_3); },
         STATUS_BAD_ARG3},
        {"cryptEnvelopeDestroy", "handle 0", [] { return cryptEnvelopeDestroy(0); },
         STATUS_BAD_ARG1},
        {"cryptEnvelopeDestroy", "an age handle",
         [] {
             // The age handle is made within the row and is live when it is passed on. Both kinds
             // are stream handles, and the row shows that an envelope call does not accept the
             // other kind.
             int age = 0;
             EXPECT_EQ(cryptAgeCreate(&age, AGE_ENCRYPT), STATUS_OK);
             const int status = cryptEnvelopeDestroy(age);
             // Succeeds only if the handle is still alive, so it also proves that the refused
             // envelope call did not destroy an object of another kind.
             EXPECT_EQ(cryptAgeDestroy(age), STATUS_OK);
             // The status of the envelope call, saved before the age handle was destroyed.
             return status;
         },
         STATUS_BAD_ARG1},
        {"cryptEnvelopeDestroy", "a context handle",
         [] { return cryptEnvelopeDestroy(handles().sha); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeSetCipher", "handle 0",
         [] { return cryptEnvelopeSetCipher(0, ALGO_AES_GCM, MODE_AEAD, 32); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeSetCipher", "a cipher format 3 does not take",
         [] { return cryptEnvelopeSetCipher(enc, ALGO_AES, MODE_CBC, 32); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeSetCipher", "an AEAD in another mode",
         [] { return cryptEnvelopeSetCipher(enc, ALGO_AES_GCM, MODE_CBC, 32); }, STATUS_BAD_ARG3},
        {"cryptEnvelopeSetCipher", "a key length GCM does not take",
         [] { return cryptEnvelopeSetCipher(enc, ALGO_AES_GCM, MODE_AEAD, 24); }, STATUS_BAD_ARG4},
        {"cryptEnvelopeSetCipher", "on a decryption",
         [] { return cryptEnvelopeSetCipher(dec, ALGO_AES_GCM, MODE_AEAD, 32); }, STATUS_INITED},
        {"cryptEnvelopeSetCipher", "for age",
         [] { return cryptEnvelopeSetCipher(ageEnc, ALGO_AES_GCM, MODE_AEAD, 32); },
         STATUS_NOT_AVAILABLE},
        {"cryptEnvelopeSetOption", "handle 0",
         [] { return cryptEnvelopeSetOption(0, ENVELOPE_OPTION_WORKERS, 0); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeSetOption", "unknown option",
         [] { return cryptEnvelopeSetOption(enc, 99, 0); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeSetOption", "too many workers",
         [] {
             // One over the limit. The option itself is known, so the blame moves from argument 2,
             // as for option 99, to the value.
             return cryptEnvelopeSetOption(enc, ENVELOPE_OPTION_WORKERS, ENVELOPE_WORKERS_MAX + 1);
         },
         STATUS_BAD_ARG3},
        {"cryptEnvelopeSetOption", "chunk over 1 MiB",
         [] { return cryptEnvelopeSetOption(enc, ENVELOPE_OPTION_CHUNK_LOG2, 21); },
         STATUS_BAD_ARG3},
        {"cryptEnvelopeSetOption", "scrypt under the floor",
         [] { return cryptEnvelopeSetOption(enc, ENVELOPE_OPTION_SCRYPT_LOG2, 15); },
         STATUS_BAD_ARG3},
        {"cryptEnvelopeSetOption", "age scrypt over the cap",
         [] {
             // The bounds for this option depend on the format. This handle is an age one, whose
             // upper limit is its own work-factor cap, while the row above meets the lower limit
             // of format 3 with 15.
             return cryptEnvelopeSetOption(ageEnc, ENVELOPE_OPTION_SCRYPT_LOG2,
                                           AGE_SCRYPT_MAX_WORK_FACTOR + 1);
         },
         STATUS_BAD_ARG3},
        {"cryptEnvelopeSetOption", "chunk size on a decryption",
         [] { return cryptEnvelopeSetOption(dec, ENVELOPE_OPTION_CHUNK_LOG2, 16); },
         STATUS_NOT_AVAILABLE},
        {"cryptEnvelopeAddPassPhrase", "handle 0",
         [] { return cryptEnvelopeAddPassPhrase(0, "p", 1); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeAddPassPhrase", "null phrase",
         [] { return cryptEnvelopeAddPassPhrase(enc, nullptr, 1); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddPassPhrase", "empty phrase",
         [] { return cryptEnvelopeAddPassPhrase(enc, "p", 0); }, STATUS_BAD_ARG3},
        {"cryptEnvelopeAddPublicKey", "handle 0",
         [] { return cryptEnvelopeAddPublicKey(0, handles().rsaPublic); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeAddPublicKey", "a hash context",
         [] { return cryptEnvelopeAddPublicKey(enc, handles().sha); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddPublicKey", "an Ed25519 key",
         [] {
             return withCurve(ALGO_ED25519, [](int c) {
                 // The key is generated first, so the context is keyed and a missing key cannot be
                 // the reason. If generation fails its status is returned and shows up in the row.
                 if (int s = cryptGenerateContextEx(c, ARG_DEFAULT); s < 0) return s;
                 // Ed25519 signs and cannot receive an encrypted key, so the context is refused as
                 // argument 2 although it is a public-key context with a key.
                 return cryptEnvelopeAddPublicKey(enc, c);
             });
         },
         STATUS_BAD_ARG2},
        {"cryptEnvelopeAddPrivateKey", "an Ed25519 key",
         [] {
             return withCurve(ALGO_ED25519, [](int c) {
                 // The private side of the same rule: the key is complete, and what is wrong is
                 // its algorithm.
                 if (int s = cryptGenerateContextEx(c, ARG_DEFAULT); s < 0) return s;
                 // Given to the decrypting handle, as private keys are. On the encrypting one the
                 // call would be refused for its direction, and the algorithm would not be tested.
                 return cryptEnvelopeAddPrivateKey(dec, c);
             });
         },
         STATUS_BAD_ARG2},
        {"cryptEnvelopeAddPublicKey", "on a decryption",
         [] { return cryptEnvelopeAddPublicKey(dec, handles().rsaPublic); }, STATUS_INITED},
        {"cryptEnvelopeAddKeysetKey", "handle 0",
         [] { return cryptEnvelopeAddKeysetKey(0, handles().keyset, "x"); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeAddKeysetKey", "not a keyset",
         [] { return cryptEnvelopeAddKeysetKey(enc, handles().sha, "x"); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddKeysetKey", "null name",
         [] { return cryptEnvelopeAddKeysetKey(enc, handles().keyset, nullptr); }, STATUS_BAD_ARG3},
        {"cryptEnvelopeAddPrivateKey", "handle 0",
         [] { return cryptEnvelopeAddPrivateKey(0, handles().rsa); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeAddPrivateKey", "a hash context",
         [] { return cryptEnvelopeAddPrivateKey(dec, handles().sha); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddPrivateKey", "on an encryption",
         [] { return cryptEnvelopeAddPrivateKey(enc, handles().rsa); }, STATUS_INITED},
        {"cryptEnvelopeAddKeyset", "handle 0",
         [] { return cryptEnvelopeAddKeyset(0, handles().keyset, nullptr); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeAddKeyset", "keyset 0",
         [] { return cryptEnvelopeAddKeyset(dec, 0, nullptr); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddRecipient", "handle 0",
         [] { return cryptEnvelopeAddRecipient(0, "age1"); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeAddRecipient", "null text",
         [] { return cryptEnvelopeAddRecipient(ageEnc, nullptr); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddRecipient", "not a recipient",
         [] { return cryptEnvelopeAddRecipient(ageEnc, "age1"); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddIdentity", "handle 0", [] { return cryptEnvelopeAddIdentity(0, "x"); },
         STATUS_BAD_ARG1},
        {"cryptEnvelopeAddIdentity", "null text",
         [] { return cryptEnvelopeAddIdentity(dec, nullptr); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddIdentity", "not an identity",
         [] { return cryptEnvelopeAddIdentity(dec, "x"); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddSshIdentity", "handle 0",
         [b] { return cryptEnvelopeAddSshIdentity(0, b, 10, nullptr, 0); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeAddSshIdentity", "null key",
         [] { return cryptEnvelopeAddSshIdentity(dec, nullptr, 10, nullptr, 0); }, STATUS_BAD_ARG2},
        {"cryptEnvelopeAddSshIdentity", "length 0",
         [b] { return cryptEnvelopeAddSshIdentity(dec, b, 0, nullptr, 0); }, STATUS_BAD_ARG3},
        {"cryptEnvelopeAddSshIdentity", "null pass phrase with a length",
         [b] { return cryptEnvelopeAddSshIdentity(dec, b, 10, nullptr, 3); }, STATUS_BAD_ARG4},
        {"cryptEnvelopeAddSshIdentity", "negative pass phrase length",
         [b] { return cryptEnvelopeAddSshIdentity(dec, b, 10, b, -1); }, STATUS_BAD_ARG5},
        {"cryptEnvelopeSetCallbacks", "handle 0",
         [] {
             // An empty record at a valid address, so the zero handle is the only bad argument. It
             // may be local because the call is refused before anything could keep the pointer.
             EnvelopeCallbacks c{};
             return cryptEnvelopeSetCallbacks(0, &c);
         },
         STATUS_BAD_ARG1},
        {"cryptEnvelopeSetCallbacks", "null callbacks",
         [] { return cryptEnvelopeSetCallbacks(dec, nullptr); }, STATUS_BAD_ARG2},
        {"cryptEnvelopePush", "handle 0", [b] { return cryptEnvelopePush(0, b, 1); },
         STATUS_BAD_ARG1},
        {"cryptEnvelopePush", "null data", [] { return cryptEnvelopePush(dec, nullptr, 1); },
         STATUS_BAD_ARG2},
        {"cryptEnvelopePush", "negative length", [b] { return cryptEnvelopePush(dec, b, -1); },
         STATUS_BAD_ARG3},
        {"cryptEnvelopePush", "an encryption without a recipient",
         [b] { return cryptEnvelopePush(enc, b, 1); }, STATUS_NO_KEY},
        {"cryptEnvelopeFinish", "handle 0", [] { return cryptEnvelopeFinish(0); }, STATUS_BAD_ARG1},
        {"cryptEnvelopePull", "handle 0", [b] { return cryptEnvelopePull(0, b, 1, &out); },
         STATUS_BAD_ARG1},
        {"cryptEnvelopePull", "null buffer",
         [] { return cryptEnvelopePull(dec, nullptr, 1, &out); }, STATUS_BAD_ARG2},
        {"cryptEnvelopePull", "negative length",
         [b] { return cryptEnvelopePull(dec, b, -1, &out); }, STATUS_BAD_ARG3},
        {"cryptEnvelopePull", "null count", [b] { return cryptEnvelopePull(dec, b, 1, nullptr); },
         STATUS_BAD_ARG4},
        {"cryptEnvelopeRun", "handle 0", [] { return cryptEnvelopeRun(0, &io); }, STATUS_BAD_ARG1},
        {"cryptEnvelopeRun", "null io", [] { return cryptEnvelopeRun(dec, nullptr); },
         STATUS_BAD_ARG2},
        {"cryptEnvelopeRun", "no write", [] { return cryptEnvelopeRun(dec, &noWrite); },
         STATUS_BAD_ARG2},
        {"cryptEnvelopeGetResult", "handle 0", [] { return cryptEnvelopeGetResult(0, &result); },
         STATUS_BAD_ARG1},
        {"cryptEnvelopeGetResult", "null result",
         [] { return cryptEnvelopeGetResult(dec, nullptr); }, STATUS_BAD_ARG2},
    };
}

// Builds the fixtures, reads the export names from the header, joins the six tables and then runs
// each row against the same three checks: the name is exported, the status is the expected one,
// and no context was gained or lost. Afterwards it looks for exports without a row and releases
// the fixtures. The order matters: tables copy handles from the fixtures, and the count must come
// after everything that makes contexts.
TEST(ArgumentSweep, EveryExportRejectsEachBadArgumentWithItsCode) {
    makeHandles();
    // An ASSERT inside makeHandles leaves only that function, not the test. Without this check the
    // rows would run on zero handles and bury the real failure under hundreds of others.
    if (HasFatalFailure()) return;
    makeAeadHandles();
    if (HasFatalFailure()) return;
    const std::set<std::string> exports = headerExports();
    // Guards against a header that was not found or whose declarations no longer match the marker.
    // With an empty set the loop over exports at the end would find nothing missing; this stops
    // first, with a clear message.
    ASSERT_GT(exports.size(), 40u) << "the header was not read";
    // Must follow makeHandles, because rows() copies the stale and the hash handle into the
    // holders at this point.
    std::vector<Row> table = rows();
    // The rows are copied into one table, so the loop, the coverage set and the count treat them
    // alike. A new table function has to be added here, or its rows do not run and its exports are
    // reported as uncovered.
    for (Row& row : aeadRows()) table.push_back(row);
    for (Row& row : ageRows()) table.push_back(row);
    for (Row& row : pgpRows()) table.push_back(row);
    for (Row& row : pgpSigRows()) table.push_back(row);
    for (Row& row : envelopeRows()) table.push_back(row);
    // Filled by the loop from the rows that ran, and compared with the header afterwards.
    std::set<std::string> covered;
    // Taken after the fixtures and all tables exist, since building the tables also creates the
    // stream handles. Any context made before this point belongs to the baseline, and the number
    // must be the same after each row.
    const int contexts = contextCount();
    for (const Row& row : table) {
        // Catches a misspelt name and a row for a function that has been removed or renamed in the
        // header. It does not stop the loop, so the row still runs.
        EXPECT_TRUE(exports.count(row.function)) << row.function << " is not in the header";
        covered.insert(row.function);
        // The rows use this one variable as a new handle, a count and a buffer length. Some calls
        // read it as the room available, so a value left by an earlier row could change the
        // outcome; starting from 0 makes each row independent of its place in the table.
        out = 0;
        // The one place where the calls of the table are made. The result is kept because it is
        // judged in one of two ways below.
        const int status = row.call();
        // The getRandomByte row is the one with this marker. Any negative status falls outside the
        // range and fails too.
        if (row.expected == kAnyByte)
            EXPECT_TRUE(status >= 0 && status <= 255) << row.function << ": " << row.what;
        else
            EXPECT_EQ(status, row.expected) << row.function << ": " << row.what;
        // A rejected call makes nothing: no context, no handle written.
        EXPECT_EQ(contextCount(), contexts) << row.function << ": " << row.what;
    }
    // The other half of the comparison with the header. The loop above makes sure that rows name
    // real exports, and this one that no export lacks a row. It proves that a function has at
    // least one row, not that each of its arguments has one.
    for (const std::string& name : exports)
        EXPECT_TRUE(covered.count(name)) << name << " has no row in the sweep";

    // The releases are checks as well. A fixture that a row had destroyed by mistake would fail
    // here, even if the row itself returned the expected status.
    Handles& h = handles();
    // The kept contexts of makeHandles. staleContext is absent because it was destroyed during
    // set-up, and session and kek were released there too.
    for (int c : {h.desCbc, h.desCbcNoIv, h.desEcb, h.unkeyed, h.aesCbc, h.aesUnkeyed, h.sha,
                  h.shaDone, h.hmac, h.rsa, h.rsaPublic, h.rsaUnkeyed, h.dh, h.ecdh})
        EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
    // Shows that the keyset survived the rows that passed its handle to context and certificate
    // calls.
    EXPECT_EQ(cryptKeysetClose(h.keyset), STATUS_OK);
    // Likewise for the certificate, which was offered to cryptDestroyContext and cryptKeysetClose
    // and had to be refused by both.
    EXPECT_EQ(cryptDestroyCert(h.cert), STATUS_OK);
    // These were counted in the baseline along with the others, so they are released only after
    // the loop has finished comparing counts.
    for (int c : {aeadHandles().gcm, aeadHandles().xchacha, aeadHandles().unkeyed})
        EXPECT_EQ(cryptDestroyContext(c), STATUS_OK);
}

} // namespace
