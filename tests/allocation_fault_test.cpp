// tests/allocation_fault_test.cpp: the main paths run with the Nth allocation failing, for
// N = 1, 2, 3, ... until the path gets through. Each failure must be reported as such, and leave
// no context, keyset or certificate behind; the leak checker of the asan run sees the rest.
#include "core/memory_testing.h"
#include "envelope/fileformat.h"
#include "envelope/openpgp_sig.h"
#include "keysets/keysets.h"
#include "pkc_support.h"
#include "support/demo_keys.h"
#include "support/odbc_fixture.h"
#include "tools/demo_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using pkctest::Bytes;

// What a failed run could leave behind, as four counts. sweep() takes one before the first run and
// compares it after each later one, so objects made outside the sweep stand on both sides and
// cancel out.
struct Census {
    int contexts = 0, keysets = 0, certificates = 0;
    long secureBlocks = 0; // arena memory is invisible to the leak checker
    // Memberwise over all four counts, so a leak in one kind can't be hidden by the others. A new
    // field joins the comparison by itself, but has to be filled in census() and printed below.
    bool operator==(const Census&) const = default;
};

// gtest prints the operands of a failed EXPECT_EQ through this operator; without it a mismatch
// would show as raw bytes, and nobody could tell which kind of record was left.
std::ostream& operator<<(std::ostream& out, const Census& c) {
    return out << c.contexts << " contexts, " << c.keysets << " keysets, " << c.certificates
               << " certificates, " << c.secureBlocks << " secure blocks";
}

// Counts keysets and certificates by walking their lists from the head, with no lock taken here.
// It must therefore run while nothing else adds or removes records, which holds in sweep() because
// the path has returned by then.
Census census() {
    Census c;
    c.secureBlocks = secureBlocksInUse();
    c.contexts = contextCount();
    for (KeysetRecord* r = keysetListHead(); r != nullptr; r = r->next) ++c.keysets;
    for (CertRecord* r = certificateListHead(); r != nullptr; r = r->next) ++c.certificates;
    return c;
}

// Fault points met by all the sweeps, for the record.
int faultPoints = 0;

// Every secure block released on the error paths must have been wiped like on the good ones.
std::atomic<long> dirtyReleases{0};
// Called with each secure block as it is released, while the bytes can still be read. It stops at
// the first byte that isn't zero, so a block counts once however much of it is dirty: 32 bytes
// with 5 left over add 1, not 5. It allocates nothing itself, so it can't disturb the countdown.
void observeRelease(const void* block, std::size_t size) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != 0) {
            ++dirtyReleases;
            return;
        }
}

// Runs `path` with the Nth allocation failing until it succeeds without meeting the fault.
// `path` returns its status and undoes whatever it made when it succeeds, so that every run
// starts alike (unless `cleanRunKeeps`: a key loaded into a context made outside stays);
// `check` (optional) looks at the state after a failed run.
void sweep(const char* name, const std::function<int()>& path,
           const std::function<void()>& check = {}, bool cleanRunKeeps = false) {
    // Adds the name to every failure reported from this scope, including an EXPECT inside the
    // path's own lambda, which otherwise would not say which sweep it belongs to.
    SCOPED_TRACE(name);
    setSecureReleaseObserver(observeRelease);
    // Takes the observer off on each way out of the function: the clean return, the early return
    // after a failure, and the fall through at the end. Otherwise the next test's releases would
    // still be counted.
    struct Off {
        ~Off() { setSecureReleaseObserver(nullptr); }
    } off;
    // Reset once per sweep, not once per run. The count then adds up over the runs, but the first
    // run that raises it also ends the sweep, so the message still names the right allocation.
    dirtyReleases = 0;
    // Taken before a fault is armed, and after the caller has made whatever contexts the path
    // borrows.
    const Census before = census();
    // A path with three allocations takes four runs: N = 1, 2 and 3 each hit one, and at N = 4 the
    // countdown stops at 1 and the run counts as clean. The work grows with the square of the
    // allocation count, since each run starts from the beginning. The limit is there for a path
    // that never comes out clean; the last N tried is 1999.
    for (long n = 1; n < 2000; ++n) {
        setAllocationFaultCountdown(n);
        const int status = path();
        // The countdown reaches zero when the Nth allocation is asked for. It has to be read
        // before the next line, because zero is also the value that switches the fault off, and
        // after that the two cases look the same.
        const bool faultMet = allocationFaultCountdown() == 0;
        // Disarmed before the checks. After a clean run the countdown is still above zero and
        // could fire in the census, in `check` or in the caller's cleanup.
        setAllocationFaultCountdown(0);
        // Here the status can't be blamed on memory, so anything but STATUS_OK means the path
        // itself is broken, for instance by a missing data file or a wrong pass phrase.
        if (!faultMet) {
            EXPECT_EQ(status, STATUS_OK) << "without a fault, at N = " << n;
            // A path that loads or generates a key into a borrowed context ends holding more than
            // it began with, so the census would differ for a good reason.
            if (!cleanRunKeeps) {
                EXPECT_EQ(census(), before) << "after the clean run";
            }
            return;
        }
        ++faultPoints;
        // A path that swallows the fault and returns STATUS_OK fails here too: once the Nth
        // allocation was refused, success is not an accepted answer. Nor is another error code,
        // since a caller would then take lack of memory for bad data or a wrong key.
        EXPECT_TRUE(status == STATUS_NO_MEMORY || status == STATUS_NO_LOCK)
            << "allocation " << n << " failed, status " << status;
        // Checked even when `cleanRunKeeps` is set. A failed load or generation must give back all
        // it took, though the context it worked on lives on.
        EXPECT_EQ(census(), before) << "allocation " << n << " left a record behind";
        EXPECT_EQ(dirtyReleases, 0) << "allocation " << n << ": a block was released unwiped";
        // Runs with the fault off, so it may call the library freely.
        if (check) check();
        // HasFailure() covers the whole test so far, not just this sweep. After one path has
        // failed, the later sweeps of the same test therefore stop after their first faulted run.
        if (testing::Test::HasFailure()) return; // one report per path is enough
    }
    // Reached only when every run up to the limit met its fault, as with a path that keeps on
    // allocating.
    ADD_FAILURE() << "the path never got through";
}

// For contexts made outside the fault window, where failure is a fault of the setup. EXPECT is
// used because an ASSERT can't leave a function that returns a value; the caller goes on with
// whatever handle it got.
int create(int algorithm, int mode) {
    int h = 0;
    EXPECT_EQ(cryptCreateContextEx(&h, algorithm, mode, ARG_NO_PARAMETER), STATUS_OK);
    return h;
}

// One context of every family, made and destroyed.
int createAndDestroy(int algorithm, int mode) {
    int h = 0;
    // On failure there is no handle to destroy. Whether the half-made context was really taken
    // back is left to the census in sweep().
    if (int status = cryptCreateContextEx(&h, algorithm, mode, ARG_NO_PARAMETER); status < 0)
        return status;
    return cryptDestroyContext(h);
}

// The context's key state after a failed load: none, or the key it had.
void expectNoKey(int handle) {
    // Reads the flag from the record itself, so the check needs no operation on the context. The
    // ASSERT leaves only this helper; sweep() then notices through HasFailure() and stops.
    auto* ctx = pkctest::record(handle);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->keyLoaded, 0);
}

// Seeds the random pool once for the suite, before any fault is armed, and proves it by drawing a
// byte, since a negative value would be an error. An error inside a later path then can't come
// from a generator that was never ready.
struct Seeded : testing::Test {
    static void SetUpTestSuite() {
        ASSERT_EQ(cryptAddRandom(nullptr, -2), STATUS_OK);
        ASSERT_EQ(randomFlush(), STATUS_OK);
        ASSERT_GE(getRandomByte(), 0);
    }
    // Covers a test that is left with the countdown still set, so that the fault can't fire in the
    // next one.
    void TearDown() override { setAllocationFaultCountdown(0); }
};

using AllocationFaults = Seeded;

TEST_F(AllocationFaults, ContextCreation) {
    const struct {
        int algorithm, mode;
    } families[] = {
        {ALGO_DES, MODE_CBC},     {ALGO_3DES, MODE_CFB},       {ALGO_IDEA, MODE_OFB},
        {ALGO_MDCSHS, MODE_CFB},  {ALGO_RC2, MODE_ECB},        {ALGO_RC4, MODE_STREAM},
        {ALGO_RC5, MODE_PCBC},    {ALGO_SAFER, MODE_CBC},      {ALGO_BLOWFISH, MODE_CBC},
        {ALGO_MD2, MODE_NONE},    {ALGO_MD4, MODE_NONE},       {ALGO_MD5, MODE_NONE},
        {ALGO_SHA, MODE_NONE},    {ALGO_RIPEMD160, MODE_NONE}, {ALGO_RSA, MODE_PKC},
        {ALGO_DH, MODE_PKC},      {ALGO_DSA, MODE_PKC},        {ALGO_NONE, MODE_NONE},
        {ALGO_SHA256, MODE_NONE}, {ALGO_SHA512, MODE_NONE},    {ALGO_HMAC_SHA256, MODE_NONE},
        {ALGO_AES, MODE_CBC},
    };
    for (const auto& f : families) {
        // A trial run with no fault armed. An algorithm that isn't built in would otherwise fail
        // at N = 1 without meeting the fault, and sweep() would report that as a broken path.
        if (createAndDestroy(f.algorithm, f.mode) != STATUS_OK) continue; // absent or failing
        const std::string name =
            "create " + std::to_string(f.algorithm) + "/" + std::to_string(f.mode);
        sweep(name.c_str(), [&] { return createAndDestroy(f.algorithm, f.mode); });
    }
}

// Each derivation with every allocation failing in turn: reported, no block left, the output
// buffer untouched.
TEST_F(AllocationFaults, KeyDerivationExports) {
    // Eight letters and no terminating zero, so each call below has to go by the length it is
    // given.
    const std::uint8_t pass[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::uint8_t prk[20] = {9, 8, 7};
    const Argon2Parameters argon{1, 64, 2, 8, salt, salt, 4};
    // One common signature, with only the output buffer left open, lets a single loop run all six
    // derivations. The lambdas hold the inputs by reference, so these must stay in scope until the
    // loop is done.
    const struct {
        const char* name;
        std::function<int(std::uint8_t*)> call;
    } paths[] = {
        {"HKDF",
         [&](std::uint8_t* k) { return cryptHkdf(k, 100, pass, 8, salt, 16, salt, 4, 308); }},
        {"HKDF extract",
         [&](std::uint8_t* k) { return cryptHkdfExtract(k, 32, pass, 8, salt, 16, 306); }},
        {"HKDF expand",
         [&](std::uint8_t* k) { return cryptHkdfExpand(k, 100, prk, 20, pass, 8, 303); }},
        {"PBKDF2", [&](std::uint8_t* k) { return cryptPbkdf2(k, 70, pass, 8, salt, 16, 308, 3); }},
        {"scrypt",
         [&](std::uint8_t* k) { return cryptScrypt(k, 64, pass, 8, salt, 16, 16, 2, 3); }},
        {"Argon2id",
         [&](std::uint8_t* k) { return cryptArgon2id(k, 32, pass, 8, salt, 16, &argon); }},
    };
    for (const auto& p : paths) {
        // Larger than the longest output asked for above, which is 100 bytes, so there is always a
        // margin behind the output that should stay as it was.
        std::uint8_t key[128];
        sweep(p.name, [&] {
            // Filled anew for each run, so that the count below speaks of this run alone.
            std::memset(key, 0xA5, sizeof key);
            const int status = p.call(key);
            if (status < 0) {
                // Counts over all 128 bytes, not just the length asked for. Both a partial result
                // and a write past its end bring the count below 128, unless the byte written
                // happens to be 0xA5 itself.
                EXPECT_EQ(std::count(key, key + sizeof key, 0xA5), 128) << "a failure wrote";
            }
            return status;
        });
    }
}

TEST_F(AllocationFaults, KeyLoadingDerivationAndGeneration) {
    // One 16-byte key serves all rows; `keyLength` says how much of it is used, which is 8 bytes
    // for DES and 16 for the others.
    const Bytes key(16, 0x5A);
    const struct {
        int algorithm, mode, keyLength;
    } families[] = {
        {ALGO_DES, MODE_CBC, 8},           {ALGO_3DES, MODE_CFB, 16},
        {ALGO_IDEA, MODE_OFB, 16},         {ALGO_MDCSHS, MODE_CFB, 16},
        {ALGO_RC2, MODE_ECB, 16},          {ALGO_RC4, MODE_STREAM, 16},
        {ALGO_RC5, MODE_PCBC, 16},         {ALGO_SAFER, MODE_CBC, 16},
        {ALGO_BLOWFISH, MODE_CBC, 16},     {ALGO_HMAC_SHA256, MODE_NONE, 16},
        {ALGO_HMAC_SHA512, MODE_NONE, 16}, {ALGO_AES, MODE_CBC, 16},
    };
    for (const auto& f : families) {
        // The sweep expects STATUS_OK in the end, so a pair of algorithm and mode that this build
        // lacks must be passed over first.
        if (cryptModeAvailable(f.algorithm, f.mode) != STATUS_OK) continue;
        const std::string id = std::to_string(f.algorithm);
        // Each run on a fresh context: a key loads once into some algorithms' contexts.
        sweep(("load " + id).c_str(), [&] {
            int h = 0;
            if (int status = cryptCreateContextEx(&h, f.algorithm, f.mode, ARG_NO_PARAMETER);
                status < 0)
                return status;
            int status = cryptLoadContext(h, key.data(), f.keyLength);
            if (status < 0) {
                // Looked at before the destroy below, while the record still exists. Faults that
                // hit the creation have returned already, so what is seen here is a load that
                // failed.
                auto* ctx = pkctest::record(h);
                EXPECT_EQ(ctx->keyLoaded, 0) << "a failed load left a key";
            }
            const int destroyed = cryptDestroyContext(h);
            // The load's error goes first and the destroy's counts only if the load went well.
            // Returning the destroy's status alone would turn a refused allocation into STATUS_OK.
            return status < 0 ? status : destroyed;
        });
        sweep(("derive " + id).c_str(), [&] {
            int h = 0;
            if (int status = cryptCreateContextEx(&h, f.algorithm, f.mode, ARG_NO_PARAMETER);
                status < 0)
                return status;
            // The length is that of the text, 13 characters without the terminating zero. The
            // context is destroyed whether or not the derivation worked, since it was made inside
            // the path.
            int status = cryptDeriveKeyEx(h, "a pass phrase", 13, -1, 5);
            const int destroyed = cryptDestroyContext(h);
            return status < 0 ? status : destroyed;
        });
        sweep(("generate " + id).c_str(), [&] {
            int h = 0;
            if (int status = cryptCreateContextEx(&h, f.algorithm, f.mode, ARG_NO_PARAMETER);
                status < 0)
                return status;
            int status = cryptGenerateContextEx(h, f.keyLength);
            const int destroyed = cryptDestroyContext(h);
            return status < 0 ? status : destroyed;
        });
    }
    // Public-key loads into a context made outside the fault window, reused after each failure.
    const pkctest::RsaKey& k = pkctest::rsaKey(1024);
    // The three forms of the record fill different components, so each brings its own series of
    // allocations and gets its own context.
    for (auto form : {pkctest::RsaForm::opensslOrder, pkctest::RsaForm::noExponents,
                      pkctest::RsaForm::publicOnly}) {
        auto record = pkctest::rsaRecord(k, form);
        const int rsa = pkctest::createPkc(ALGO_RSA);
        // The same context takes the load again after each failed one, so this also shows that a
        // failed load leaves it usable. The last run keeps its key, which is why the census after
        // the clean run is skipped.
        sweep(
            "load RSA", [&] { return cryptLoadContext(rsa, record.get(), 0); },
            [&] { expectNoKey(rsa); }, true);
        EXPECT_EQ(cryptDestroyContext(rsa), STATUS_OK);
    }
    PkcComponents group{};
    group.componentsFormat = 1024;
    group.isPublicKey = -2;
    const int dh = pkctest::createPkc(ALGO_DH);
    sweep(
        "load DH", [&] { return cryptLoadContext(dh, &group, 0); }, [&] { expectNoKey(dh); }, true);
    EXPECT_EQ(cryptDestroyContext(dh), STATUS_OK);
}

// A reload that fails part way has dropped the old key: the context must say it has none,
// not keep the old key's flag over empty numbers.
TEST_F(AllocationFaults, FailedReloadLeavesNoKey) {
    auto record = pkctest::rsaRecord(pkctest::rsaKey(1024), pkctest::RsaForm::opensslOrder);
    PkcComponents group{};
    group.componentsFormat = 1024;
    group.isPublicKey = -2;
    for (int algorithm : {ALGO_RSA, ALGO_DH}) {
        const PkcComponents* key = algorithm == ALGO_RSA ? record.get() : &group;
        const int h = pkctest::createPkc(algorithm);
        // The first load is done with no fault, so that there is an old key to lose.
        ASSERT_EQ(cryptLoadContext(h, key, 0), STATUS_OK);
        // The very first allocation of the reload fails, which puts the failure after the old
        // numbers are gone and before new ones are in place. STATUS_NO_MEMORY alone is accepted
        // here.
        setAllocationFaultCountdown(1);
        EXPECT_EQ(cryptLoadContext(h, key, 0), STATUS_NO_MEMORY) << algorithm;
        setAllocationFaultCountdown(0);
        // 128 bytes are one block for the 1024-bit keys of both algorithms.
        Bytes block(128, 0x42);
        // The same fact as the keyLoaded flag, seen the way a caller sees it: an operation must be
        // refused with STATUS_NO_KEY, not run on empty numbers.
        EXPECT_EQ(cryptEncrypt(h, block.data(), -1), STATUS_NO_KEY) << algorithm;
        // A record refused before anything is touched keeps the key.
        if (algorithm == ALGO_DH) {
            // The failed reload above left the context without a key, so it is loaded again to
            // have something that the refused record could spoil.
            ASSERT_EQ(cryptLoadContext(h, key, 0), STATUS_OK);
            PkcComponents wrong = group;
            wrong.isPublicKey = 0;
            // The record is turned down as a bad argument. The encryption that follows succeeds
            // only if the key from the load before is still there.
            EXPECT_EQ(cryptLoadContext(h, &wrong, 0), STATUS_BAD_ARG3);
            EXPECT_EQ(cryptEncrypt(h, block.data(), -1), STATUS_OK);
        }
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
}

// An object written through the size query and the real call.
int exportInto(Bytes* out, const std::function<int(void*, int*)>& write) {
    // Both calls run inside the fault window when a sweep uses this, so an allocation made for the
    // size query is refused in its turn as well. The second call may report fewer bytes than the
    // query did, hence the second resize. As a sweep ends with its clean run, `out` then holds a
    // whole object, and the import sweeps that follow depend on that.
    int size = 0;
    if (int status = write(nullptr, &size); status < 0) return status;
    out->assign(static_cast<std::size_t>(size), 0);
    int status = write(out->data(), &size);
    out->resize(static_cast<std::size_t>(size));
    return status;
}

int importAndDestroy(const Bytes& object, int importContext) {
    int session = 0;
    int status = cryptImportKeyBounded(object.data(), static_cast<int>(object.size()),
                                       importContext, &session);
    // No session context came out, so there is nothing to destroy.
    if (status < 0) return status;
    return cryptDestroyContext(session);
}

TEST_F(AllocationFaults, KeyExchangeSignaturesAndDataObjects) {
    const Bytes key(16, 0x33);
    const int kek = create(ALGO_3DES, MODE_CBC), session = create(ALGO_BLOWFISH, MODE_CFB);
    // Both contexts get the same 16 bytes. That is enough here, because the sweeps look at
    // statuses and leftovers and don't compare the imported key.
    ASSERT_EQ(cryptLoadContext(kek, key.data(), 16), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(session, key.data(), 16), STATUS_OK);
    Bytes object;
    sweep("export conventional", [&] {
        return exportInto(&object,
                          [&](void* o, int* n) { return cryptExportKey(o, n, kek, session); });
    });
    // Reads the object that the clean run of the export sweep left in `object`, so the two sweeps
    // can't change places. The same holds for the RSA pair below, which overwrites `object` first.
    sweep("import conventional", [&] { return importAndDestroy(object, kek); });

    const pkctest::RsaKey& k = pkctest::rsaKey(1024);
    const int rsa = pkctest::createPkc(ALGO_RSA);
    ASSERT_EQ(cryptLoadContext(rsa, pkctest::rsaRecord(k, pkctest::RsaForm::opensslOrder).get(), 0),
              STATUS_OK);
    // A second context with the public half only. Checking a signature and making a certificate
    // further down must get by without the private numbers.
    const int rsaPublic = pkctest::createPkc(ALGO_RSA);
    ASSERT_EQ(
        cryptLoadContext(rsaPublic, pkctest::rsaRecord(k, pkctest::RsaForm::publicOnly).get(), 0),
        STATUS_OK);
    sweep("export RSA", [&] {
        return exportInto(&object,
                          [&](void* o, int* n) { return cryptExportKey(o, n, rsa, session); });
    });
    sweep("import RSA", [&] { return importAndDestroy(object, rsa); });

    PkcComponents group{};
    group.componentsFormat = 1024;
    group.isPublicKey = -2;
    // Two parties in the same group: A imports what B exported. Each has to be a context of its
    // own, as an agreement needs the other side's value.
    const int dhA = pkctest::createPkc(ALGO_DH), dhB = pkctest::createPkc(ALGO_DH);
    ASSERT_EQ(cryptLoadContext(dhA, &group, 0), STATUS_OK);
    ASSERT_EQ(cryptLoadContext(dhB, &group, 0), STATUS_OK);
    Bytes fromB;
    // Made once with no fault armed, so that each run of the import below starts from the same
    // bytes.
    ASSERT_EQ(
        exportInto(&fromB, [&](void* o, int* n) { return cryptExportKey(o, n, dhB, session); }),
        STATUS_OK);
    sweep("export DH", [&] {
        return exportInto(&object,
                          [&](void* o, int* n) { return cryptExportKey(o, n, dhA, session); });
    });
    sweep("import DH", [&] { return importAndDestroy(fromB, dhA); });

    // Both recipients generate their keys instead of loading them: 384 bits for ECDH, the default
    // size for X25519.
    for (int algorithm : {ALGO_ECDH, ALGO_X25519}) {
        const int recipient = pkctest::createPkc(algorithm);
        ASSERT_EQ(cryptGenerateContextEx(recipient, algorithm == ALGO_ECDH ? 384 : ARG_DEFAULT),
                  STATUS_OK);
        const int aes = create(ALGO_AES, MODE_CBC);
        ASSERT_EQ(cryptLoadContext(aes, key.data(), 16), STATUS_OK);
        Bytes agreed;
        sweep("export by key agreement", [&] {
            return exportInto(
                &agreed, [&](void* o, int* n) { return cryptExportKey(o, n, recipient, aes); });
        });
        sweep("import by key agreement", [&] { return importAndDestroy(agreed, recipient); });
        EXPECT_EQ(cryptDestroyContext(aes), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(recipient), STATUS_OK);
    }

    const int hash = create(ALGO_SHA, MODE_NONE);
    char text[] = "signed text";
    // Hashes the 11 bytes of the text. The zero-length call after it ends the hash, which must be
    // done before the hash can be signed or checked.
    ASSERT_EQ(cryptEncrypt(hash, text, 11), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(hash, text, 0), STATUS_OK);
    Bytes signature;
    sweep("sign", [&] {
        return exportInto(&signature,
                          [&](void* o, int* n) { return cryptCreateSignature(o, n, rsa, hash); });
    });
    // Uses the public context, and the signature left by the clean run of the sweep above.
    sweep("check signature", [&] {
        return cryptCheckSignatureBounded(signature.data(), static_cast<int>(signature.size()),
                                          rsaPublic, hash);
    });

    Bytes header;
    sweep("export encrypted-data header", [&] {
        return exportInto(&header, [&](void* o, int* n) {
            return cryptExportObjectEx(o, n, OBJECT_ENCRYPTED_DATA, 32, kek);
        });
    });
    sweep("import encrypted-data header", [&] {
        // Here `context` goes in as the key-encrypting context, and nothing has to be destroyed
        // afterwards. In the signed-data import further down it goes in as 0 and comes back as a
        // new context, which that path destroys.
        int start = 0, length = 0, context = kek;
        return cryptImportObjectBounded(header.data(), static_cast<int>(header.size()), &start,
                                        &length, &context);
    });
    sweep("export signed-data header", [&] {
        return exportInto(&header, [&](void* o, int* n) {
            return cryptExportObjectEx(o, n, OBJECT_SIGNED_DATA, 32, hash);
        });
    });
    // 32 bytes, the payload length that was given to the export, so the object is as long as its
    // header says.
    header.resize(header.size() + 32, 0x11); // the payload follows the header
    sweep("import signed-data header", [&] {
        int start = 0, length = 0, context = 0;
        int status = cryptImportObjectBounded(header.data(), static_cast<int>(header.size()),
                                              &start, &length, &context);
        return status < 0 ? status : cryptDestroyContext(context);
    });

    // Shared by the two certificate paths. Each destroys what it made in the same run, so no
    // handle is carried from one run to the next.
    int cert = 0;
    sweep("create certificate", [&] {
        int status = cryptCreateCert(&cert, rsaPublic);
        return status < 0 ? status : cryptDestroyCert(cert);
    });
    const std::uint8_t box[10] = {'R', 'A', 'W', '0', 0, 4, 1, 2, 3, 4};
    sweep("import certificate", [&] {
        int status = cryptImportCertBounded(box, 10, &cert);
        return status < 0 ? status : cryptDestroyCert(cert);
    });
    for (int h : {kek, session, rsa, rsaPublic, dhA, dhB, hash})
        EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
}

// Open, read one key, close: the whole life of a keyset under the fault.
int readKey(const std::string& path, int type, const char* name, const char* passPhrase) {
    // The keyset is closed whether or not the key was found, and the context is destroyed only if
    // there is one. The first error is the one returned, so a refused allocation during the read
    // isn't covered up by a close that went well.
    int keyset = 0;
    if (int status = cryptExtKeysetOpen(&keyset, path.c_str(), type); status < 0) return status;
    int context = 0;
    int status = cryptGetKeyEx(keyset, &context, name, passPhrase);
    if (status == STATUS_OK) status = cryptDestroyContext(context);
    const int closed = cryptKeysetClose(keyset);
    return status < 0 ? status : closed;
}

TEST_F(AllocationFaults, KeysetReads) {
    const std::string data = TESSERA_TEST_DATA "/keysets/";
    sweep("public keyring",
          [&] { return readKey(data + "pubring.pgp", KEYSET_KEYRING, "bob", ARG_NONE_STRING); });
    // Without IDEA the secret keys of this ring can't be opened, and the clean run would fail for
    // that reason.
    if (cryptAlgoAvailable(ALGO_IDEA) == STATUS_OK)
        sweep("secret keyring", [&] {
            return readKey(data + "secring.pgp", KEYSET_KEYRING, "alice", "alice pass phrase");
        });
    sweep("certificate", [&] {
        return readKey(data + "cert-rsa.der", KEYSET_CERTIFICATE, KEYSET_GET_FIRST,
                       ARG_NONE_STRING);
    });
    // The name asked for appears in neither file. These reads still have to succeed, so for such a
    // key file the name doesn't decide.
    for (const char* file : {"private-pkcs8.key", "private-pkcs1.key"})
        sweep(file, [&] {
            return readKey(data + file, KEYSET_CERTIFICATE, "any name", "key file pass");
        });

    // Text key files, decoded into memory first, and libcrypto's decryption of encrypted keys.
    const std::string files = TESSERA_TEST_DATA "/keyfiles/";
    sweep("PEM bundle", [&] {
        return readKey(files + "bundle.pem", KEYSET_CERTIFICATE, "fuzz seed", ARG_NONE_STRING);
    });
    for (const char* file :
         {"pkcs8-encrypted.pem", "pkcs8-encrypted.der", "traditional-encrypted.pem", "pkcs1.pem"})
        sweep(file, [&] { return readKey(files + file, KEYSET_CERTIFICATE, "any", "fuzz"); });
    // This file is optional: if it can't be read, the sweep is left out without a word. A missing
    // file among the others makes the clean run fail.
    if (std::string armored = TESSERA_TEST_DATA "/keyrings/rnp-pgp263i/rsav3-p.asc";
        access(armored.c_str(), R_OK) == 0)
        sweep("armored keyring",
              [&] { return readKey(armored, KEYSET_KEYRING, KEYSET_GET_FIRST, ARG_NONE_STRING); });
    // Key files from a caller's buffer: the copy, the memory stream and the readers after it.
    const std::pair<const char*, const char*> inMemory[] = {{"pkcs8-encrypted.pem", "fuzz"},
                                                            {"cert.pem", ARG_NONE_STRING},
                                                            {"spki.der", ARG_NONE_STRING}};
    for (const auto& [file, passPhrase] : inMemory)
        sweep((std::string("memory ") + file).c_str(), [&] {
            // The file is read again in each run, by plain stdio, into a buffer on the stack. If
            // it is missing, n is 0 and the library is handed an empty buffer, which then shows up
            // as a failure with no fault met.
            std::FILE* f = std::fopen((files + file).c_str(), "rb");
            char bytes[8192];
            const std::size_t n = f != nullptr ? std::fread(bytes, 1, sizeof bytes, f) : 0;
            if (f != nullptr) std::fclose(f);
            int keyset = 0;
            if (int status =
                    cryptKeysetOpenMemory(&keyset, bytes, static_cast<int>(n), KEYSET_CERTIFICATE);
                status < 0)
                return status;
            int context = 0;
            // Takes the first key in the buffer, so no name has to be known for the three
            // different kinds of content.
            int status = cryptGetKeyEx(keyset, &context, KEYSET_GET_FIRST, passPhrase);
            if (status == STATUS_OK) status = cryptDestroyContext(context);
            const int closed = cryptKeysetClose(keyset);
            return status < 0 ? status : closed;
        });
    sweep("certificate object from PEM", [&] {
        std::FILE* f = std::fopen((files + "cert.pem").c_str(), "rb");
        char text[4096];
        const std::size_t n = f != nullptr ? std::fread(text, 1, sizeof text, f) : 0;
        if (f != nullptr) std::fclose(f);
        int certificate = 0;
        // The same entry point that took the raw box above is given PEM text here, so the decoding
        // of the text lies inside the fault window too.
        int status = cryptImportCertBounded(text, static_cast<int>(n), &certificate);
        if (status == STATUS_OK) status = cryptDestroyCert(certificate);
        return status;
    });

    // The signer's public key named by a signature object, from the public keyring.
    if (cryptAlgoAvailable(ALGO_IDEA) != STATUS_OK) return;
    // The signature is made ahead of the sweep, with no fault armed. Only the search for its
    // signer is swept.
    int secret = 0, alice = 0;
    ASSERT_EQ(cryptExtKeysetOpen(&secret, (data + "secring.pgp").c_str(), KEYSET_KEYRING),
              STATUS_OK);
    ASSERT_EQ(cryptGetKeyEx(secret, &alice, "alice", "alice pass phrase"), STATUS_OK);
    // The keyset is closed before the key is used: the context read from it lives on by itself and
    // is destroyed at the end of the test.
    ASSERT_EQ(cryptKeysetClose(secret), STATUS_OK);
    const int hash = create(ALGO_MD5, MODE_NONE);
    char text[] = "from alice";
    ASSERT_EQ(cryptEncrypt(hash, text, 10), STATUS_OK);
    ASSERT_EQ(cryptEncrypt(hash, text, 0), STATUS_OK);
    Bytes signature;
    ASSERT_EQ(exportInto(&signature,
                         [&](void* o, int* n) { return cryptCreateSignature(o, n, alice, hash); }),
              STATUS_OK);
    sweep("key from a signature object", [&] {
        int keyset = 0;
        if (int status =
                cryptExtKeysetOpen(&keyset, (data + "pubring.pgp").c_str(), KEYSET_KEYRING);
            status < 0)
            return status;
        int signer = 0;
        // The key is looked up by what the signature says of its signer, with no name given.
        int status = cryptGetKeyFromObjectBounded(
            keyset, &signer, signature.data(), static_cast<int>(signature.size()), ARG_NONE_STRING);
        // Proves that the key found is the one that signed; a wrong key from the ring would make
        // the clean run fail here.
        if (status == STATUS_OK) status = cryptCheckSignature(signature.data(), signer, hash);
        // Keyed on the handle and not on the status, because the check can fail after the key was
        // found. The result is dropped so that the status of the check survives.
        if (signer != 0) (void)cryptDestroyContext(signer);
        const int closed = cryptKeysetClose(keyset);
        return status < 0 ? status : closed;
    });
    EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(alice), STATUS_OK);
}

// Walks and searches that pass damaged entries: a keyring whose first key has an even modulus
// (the load refuses it), and a certificate file with such a certificate before a whole one.
// Every request of the walk is made; a clean run is the walk's statuses exactly.
int walkAll(const std::string& path, int type, const std::vector<int>& expected) {
    // Holds each answer against the one expected, the errors included. A fault while a damaged
    // entry is read must come out as lack of memory; if it were passed off as STATUS_BAD_DATA the
    // walk would go on, return STATUS_OK, and sweep() would reject it. The lists end in
    // STATUS_NOT_FOUND, which shows that the walk stops after the last key.
    int keyset = 0;
    if (int status = cryptExtKeysetOpen(&keyset, path.c_str(), type); status < 0) return status;
    int status = STATUS_OK;
    const char* request = KEYSET_GET_FIRST;
    for (const int want : expected) {
        int context = 0;
        const int got = cryptGetKeyEx(keyset, &context, request, ARG_NONE_STRING);
        if (context != 0) (void)cryptDestroyContext(context);
        // The first request starts the walk and the later ones go on from there, also after an
        // entry that was answered with an error.
        request = KEYSET_GET_NEXT;
        if (got != want) {
            // An unexpected error is passed on as it is, so that sweep() sees STATUS_NO_MEMORY. If
            // a key came back where an error was due, `got` is STATUS_OK, and returning that would
            // look like a good walk; it becomes STATUS_ERROR.
            status = got < 0 ? got : STATUS_ERROR;
            break;
        }
    }
    const int closed = cryptKeysetClose(keyset);
    return status < 0 ? status : closed;
}

// `modulusEnd` is the index of the last byte itself, not one past it. Clearing the lowest bit, as
// from 0xC3 to 0xC2, keeps every length and offset, so the entry still parses and is refused for
// its number alone. The text is taken by value and the caller's copy stays whole.
std::string withEvenModulus(std::string bytes, std::size_t modulusEnd) {
    bytes[modulusEnd] = static_cast<char>(bytes[modulusEnd] & ~1);
    return bytes;
}

TEST_F(AllocationFaults, DamagedEntriesInWalksAndSearches) {
    const std::string data = TESSERA_TEST_DATA "/keysets/";
    // A file that can't be opened gives an empty string. The ASSERTs on the size and on the search
    // for the modulus catch that before an offset is used.
    auto slurp = [](const std::string& path) {
        std::string bytes;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;) bytes += static_cast<char>(c);
            std::fclose(f);
        }
        return bytes;
    };
    auto spill = [](const std::string& path, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    };
    // Goes into the names of the temporary files, so that two runs of the test at one time don't
    // write over each other.
    const std::string pid = std::to_string(getpid());
    // The first key packet: header, two length bytes, version, time, validity, algorithm, then
    // n's bit count and bytes.
    const std::string ring = slurp(data + "pubring.pgp");
    // The next statements read up to index 12, so the ring has to be at least that long.
    ASSERT_GT(ring.size(), 16u);
    // Big-endian bit count: 04 00 is 1024. The casts to unsigned char matter where char is signed,
    // since a byte of 0x80 or more would otherwise extend its sign into the upper bits.
    const std::size_t nBits =
        (static_cast<unsigned char>(ring[11]) << 8) | static_cast<unsigned char>(ring[12]);
    const std::string ringPath = "/tmp/tessera-fault-walk-" + pid + ".pgp";
    // The modulus starts at index 13, after ten bytes of fields following the one-byte header and
    // the two count bytes. With 1024 bits it takes (1024 + 7) / 8 = 128 bytes, so its last byte is
    // at 13 + 128 - 1 = 140.
    spill(ringPath, withEvenModulus(ring, 13 + (nBits + 7) / 8 - 1));
    sweep("keyring walk past a damaged key", [&] {
        // (the version-4 key of an unknown algorithm and its subkey of another version are
        // listed, not used)
        return walkAll(ringPath, KEYSET_KEYRING,
                       {STATUS_BAD_DATA, STATUS_UNSUPPORTED_KEY, STATUS_UNSUPPORTED_KEY, STATUS_OK,
                        STATUS_OK, STATUS_NOT_FOUND});
    });
    // The name search has to step over the damaged key and still find a later match. Under the
    // fault it must not treat a refused allocation as one more entry to skip, or it would answer
    // with the wrong key or with none.
    sweep("keyring search past a damaged key",
          [&] { return readKey(ringPath, KEYSET_KEYRING, "example.org", ARG_NONE_STRING); });
    // The certificate's modulus: the 129 bytes after the INTEGER header 02 81 81 00.
    const std::string cert = slurp(data + "cert-rsa.der");
    // The length 4 has to be given, because the pattern ends in a zero byte. Built from the
    // pointer alone, the string would stop at three bytes.
    const std::size_t n = cert.find(std::string("\x02\x81\x81\x00", 4));
    ASSERT_NE(n, std::string::npos);
    const std::string certPath = "/tmp/tessera-fault-walk-" + pid + ".der";
    // The modulus bytes start at n + 3, with the leading zero, and there are 129 of them, so the
    // last is at n + 3 + 128. The untouched certificate follows straight after the damaged one in
    // the same file.
    spill(certPath, withEvenModulus(cert, n + 3 + 128) + cert);
    sweep("certificate walk past a damaged certificate", [&] {
        return walkAll(certPath, KEYSET_CERTIFICATE,
                       {STATUS_BAD_DATA, STATUS_OK, STATUS_NOT_FOUND});
    });
    sweep("certificate search past a damaged certificate",
          [&] { return readKey(certPath, KEYSET_CERTIFICATE, "Tessera Test", ARG_NONE_STRING); });
    std::remove(ringPath.c_str());
    std::remove(certPath.c_str());
}

// Version-4 keys: the key read whole with its signatures checked, then answered key by key;
// binary and armored, searched by name.
TEST_F(AllocationFaults, OpenPgpKeys) {
    const std::string data = TESSERA_TEST_DATA "/openpgp/";
    sweep("version-4 RSA key and subkey", [&] {
        // Two answers from one key file, the primary key and its subkey, and then the end of the
        // walk.
        return walkAll(data + "rsa3072.pgp", KEYSET_KEYRING,
                       {STATUS_OK, STATUS_OK, STATUS_NOT_FOUND});
    });
    sweep("version-4 Ed25519 and Curve25519 keys, armored", [&] {
        return walkAll(data + "ed25519.asc", KEYSET_KEYRING,
                       {STATUS_OK, STATUS_OK, STATUS_NOT_FOUND});
    });
    sweep("version-4 key by name", [&] {
        return readKey(data + "rsa3072.pgp", KEYSET_KEYRING, "rsa@example.org", ARG_NONE_STRING);
    });
    sweep("version-4 secret key under its pass phrase (CAST5)", [&] {
        // The name is only part of a user ID, enough to pick the key.
        return readKey(data + "secret-cast5.pgp", KEYSET_KEYRING, "cast5@", "test pass");
    });
    sweep("version-4 Ed25519 and Curve25519 secret keys, armored",
          [&] { return readKey(data + "secret-ed25519.asc", KEYSET_KEYRING, "ed@", "test pass"); });
    sweep("version-4 unprotected secret key",
          [&] { return readKey(data + "secret-clear.pgp", KEYSET_KEYRING, "clear@", nullptr); });
}

// A key pair made and written out. The primes come from the library's own search, whose numbers
// are the kit's (hooked); libcrypto's allocations inside an operation are not.
TEST_F(AllocationFaults, KeyPairGeneration) {
    const int rsa = create(ALGO_RSA, MODE_PKC);
    // Each run generates into the same context, and the check after a failed run makes sure that
    // half a key pair doesn't pass for a key. The sweep doesn't need the runs to make equal
    // numbers of allocations: it ends with the first one whose countdown doesn't run out. The key
    // of that run stays and is exported next.
    sweep(
        "RSA key generation", [&] { return cryptGenerateContextEx(rsa, 1024); },
        [&] { expectNoKey(rsa); }, true);
    sweep("public key export", [&] {
        int length = 0;
        char pem[2048];
        return cryptExportPublicKey(pem, &length, rsa);
    });
    EXPECT_EQ(cryptDestroyContext(rsa), STATUS_OK);
}

// X25519 and Ed25519: key pairs, agreement, signatures, their key files and OpenSSH keys.
TEST_F(AllocationFaults, CurveKeys) {
    for (int algorithm : {ALGO_X25519, ALGO_ED25519}) {
        const int key = create(algorithm, MODE_PKC);
        // The key left by the clean run is used by the remaining sweeps of this round, so
        // generation has to come first.
        sweep(
            "curve key generation", [&] { return cryptGenerateContextEx(key, -1); },
            [&] { expectNoKey(key); }, true);
        sweep("curve private key export", [&] {
            int length = 0;
            char pem[2048];
            return cryptExportPrivateKey(pem, &length, key, "pw", 2);
        });
        if (algorithm == ALGO_X25519) {
            sweep("X25519 agreement", [&] {
                // The curve's base point, u = 9 with the low byte first, which is a valid value to
                // agree with. The array is built inside the path because the call gets it as a
                // buffer it may write to, and each run must start with the same peer.
                std::uint8_t peer[32] = {9};
                return cryptDecrypt(key, peer, -1);
            });
        } else {
            const int hash = create(ALGO_SHA256, MODE_NONE);
            char text[] = "signed";
            ASSERT_EQ(cryptEncrypt(hash, text, 6), STATUS_OK);
            ASSERT_EQ(cryptEncrypt(hash, text, 0), STATUS_OK);
            Bytes signature;
            sweep("Ed25519 signature", [&] {
                return exportInto(&signature, [&](void* o, int* n) {
                    return cryptCreateSignature(o, n, key, hash);
                });
            });
            // Ed25519 checks with the same context that signed, as a private key context holds the
            // public half too.
            sweep("Ed25519 check",
                  [&] { return cryptCheckSignature(signature.data(), key, hash); });
            sweep("OpenSSH private key export", [&] {
                int length = 0;
                char text2[2048];
                return cryptExportSshPrivateKey(text2, &length, key, "pw", 2, "c");
            });
            sweep("OpenSSH private key export under GCM", [&] {
                int length = 0;
                char text2[2048];
                return cryptExportSshPrivateKeyEx(text2, &length, key, "pw", 2, "c",
                                                  "aes256-gcm@openssh.com");
            });
            EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
        }
        EXPECT_EQ(cryptDestroyContext(key), STATUS_OK);
    }
    const std::string curves = TESSERA_TEST_DATA "/curves/";
    for (const char* file : {"ed25519-pkcs8.pem", "x25519-pkcs8-enc.der", "ed25519-pub.pem"})
        sweep(file, [&] {
            return readKey(curves + file, KEYSET_CERTIFICATE, KEYSET_GET_FIRST,
                           std::strstr(file, "pub") != nullptr ? ARG_NONE_STRING : "password");
        });
    const std::string ssh = TESSERA_TEST_DATA "/openssh/";
    for (const char* file : {"ed25519-nopsw.key", "ed25519-psw.key", "rsa-nopsw.key.pub"})
        sweep(file, [&] {
            // The clear private key is handed a pass phrase as well, and the read has to accept
            // that.
            return readKey(ssh + file, KEYSET_CERTIFICATE, KEYSET_GET_FIRST,
                           std::strstr(file, ".pub") != nullptr ? ARG_NONE_STRING : "password");
        });
    sweep("ed25519-gcm.key", [&] {
        return readKey(ssh + "ed25519-gcm.key", KEYSET_CERTIFICATE, KEYSET_GET_FIRST, "gcm words");
    });
}

// ECDSA and ECDH on P-256 and P-384: key pairs, raw signatures and objects, agreement, key
// export, and EC key files (PKCS #8 clear and encrypted, SEC 1, SubjectPublicKeyInfo, a
// certificate); RSA-PSS raw signatures and OAEP.
TEST_F(AllocationFaults, EcAndModernRsa) {
    for (int curve : {256, 384}) {
        const int key = create(ALGO_ECDSA, MODE_PKC);
        // The curve is picked by its size in bits. The key made by the clean run serves the
        // signatures, the export and, as the peer, the agreement below.
        sweep(
            "EC key generation", [&] { return cryptGenerateContextEx(key, curve); },
            [&] { expectNoKey(key); }, true);
        Bytes raw;
        // No hash context is involved: the message goes in as bytes, here a single one, and the
        // library hashes it itself.
        sweep("ECDSA raw signature", [&] {
            return exportInto(&raw, [&](void* o, int* n) {
                if (o == nullptr) return cryptCreateSignatureRaw(nullptr, n, key, nullptr, "m", 1);
                return cryptCreateSignatureRaw(o, n, key, nullptr, "m", 1);
            });
        });
        sweep("ECDSA raw check", [&] {
            // Goes by the length the signing run reported, since an ECDSA signature needn't fill
            // the size first asked for.
            return cryptCheckSignatureRaw(raw.data(), static_cast<int>(raw.size()), key, nullptr,
                                          "m", 1);
        });
        const int hash = create(ALGO_SHA256, MODE_NONE);
        char text[] = "signed";
        ASSERT_EQ(cryptEncrypt(hash, text, 6), STATUS_OK);
        ASSERT_EQ(cryptEncrypt(hash, text, 0), STATUS_OK);
        Bytes object;
        sweep("ECDSA signature object", [&] {
            return exportInto(
                &object, [&](void* o, int* n) { return cryptCreateSignature(o, n, key, hash); });
        });
        sweep("ECDSA object check", [&] { return cryptCheckSignature(object.data(), key, hash); });
        sweep("EC private key export", [&] {
            int length = 0;
            char pem[2048];
            return cryptExportPrivateKey(pem, &length, key, "pw", 2);
        });
        const int agree = create(ALGO_ECDH, MODE_PKC);
        ASSERT_EQ(cryptGenerateContextEx(agree, curve), STATUS_OK);
        // Room for the larger curve's uncompressed point: one prefix byte and two coordinates of
        // 48 bytes make 97. For P-256 it is 1 + 2 * 32 = 65, and `pointLength` goes in as the
        // capacity and comes back as the length used.
        std::uint8_t point[97];
        int pointLength = sizeof point;
        // The ECDSA key's public point stands in as the peer. That works because both keys were
        // made on the same curve.
        ASSERT_EQ(cryptGetPublicValue(key, point, &pointLength), STATUS_OK);
        sweep("ECDH agreement", [&] {
            // One coordinate of P-384 is 48 bytes, so this holds the shared secret of either
            // curve.
            std::uint8_t secret[48];
            int length = sizeof secret;
            return cryptAgreeKey(agree, point, pointLength, secret, &length);
        });
        std::uint8_t compressed[49];
        // Copies the prefix and the x coordinate: 1 + 256 / 8 = 33 bytes, or 49 for P-384.
        std::memcpy(compressed, point, static_cast<std::size_t>(1 + curve / 8));
        // A compressed point keeps just the parity of y in its prefix, 2 for even and 3 for odd.
        // The last byte of the uncompressed point is the lowest of y, so a point ending in 0x37
        // gets the prefix 3. A wrong prefix would name the other point with the same x.
        compressed[0] = static_cast<std::uint8_t>(2 | (point[pointLength - 1] & 1));
        sweep("ECDH agreement, compressed peer", [&] {
            std::uint8_t secret[48];
            int length = sizeof secret;
            return cryptAgreeKey(agree, compressed, 1 + curve / 8, secret, &length);
        });
        for (int h : {key, hash, agree}) EXPECT_EQ(cryptDestroyContext(h), STATUS_OK);
    }
    const std::string ec = TESSERA_TEST_DATA "/eckeys/";
    for (const char* file :
         {"ec_private_key.pem", "ec_private_key_encrypted.pem", "p384-sec1.der", "p384-spki.der",
          "p384-cert.der", "p384-sec1-compressed.der", "p384-spki-compressed.der"})
        sweep(file, [&] {
            const bool pub = std::strstr(file, "spki") != nullptr || std::strstr(file, "cert");
            // Three cases: public keys and certificates are read as having no pass phrase,
            // encrypted private keys get theirs, and clear private keys get a null pointer.
            return readKey(ec + file, KEYSET_CERTIFICATE, KEYSET_GET_FIRST,
                           pub                              ? ARG_NONE_STRING
                           : std::strstr(file, "encrypted") ? "123456"
                                                            : nullptr);
        });
    const int rsa = create(ALGO_RSA, MODE_PKC);
    ASSERT_EQ(cryptLoadContext(
                  rsa,
                  pkctest::rsaRecord(pkctest::rsaKey(1024), pkctest::RsaForm::opensslOrder).get(),
                  -1),
              STATUS_OK);
    const SignatureParams pss = {ALGO_SHA256, SIGNATURE_PSS, ARG_DEFAULT, 0};
    Bytes signature, ciphertext;
    // Signing and checking get the same parameters; the check has to use the ones the signature
    // was made with.
    sweep("RSA-PSS raw signature", [&] {
        return exportInto(&signature, [&](void* o, int* n) {
            return cryptCreateSignatureRaw(o, n, rsa, &pss, "m", 1);
        });
    });
    sweep("RSA-PSS raw check", [&] {
        return cryptCheckSignatureRaw(signature.data(), static_cast<int>(signature.size()), rsa,
                                      &pss, "m", 1);
    });
    sweep("RSA-OAEP encryption", [&] {
        return exportInto(&ciphertext, [&](void* o, int* n) {
            return cryptEncryptOaep(rsa, nullptr, "m", 1, o, n);
        });
    });
    sweep("RSA-OAEP decryption", [&] {
        // 128 bytes is the size of the 1024-bit modulus, and an OAEP message is always shorter
        // than that. The ciphertext comes from the sweep above, so that one must run first.
        std::uint8_t out[128];
        int length = sizeof out;
        return cryptDecryptOaep(rsa, nullptr, ciphertext.data(),
                                static_cast<int>(ciphertext.size()), out, &length);
    });
    EXPECT_EQ(cryptDestroyContext(rsa), STATUS_OK);
}

TEST_F(AllocationFaults, DatabaseKeysetOpen) {
    std::string why;
    const std::string source = setUpSqliteDataSource(&why);
    // Where no SQLite data source can be set up, the test is skipped with the reason, not failed.
    if (source.empty()) GTEST_SKIP() << why;
    // The record and the heap copies of the user name and password; the driver's own
    // allocations are not the library's.
    sweep("database keyset", [&] {
        int keyset = 0;
        const int status = cryptKeysetOpenEx(&keyset, source.c_str(), 0, "a user", "a password");
        // A failed open yields no keyset, so the close is reached only with a valid handle.
        return status < 0 ? status : cryptKeysetClose(keyset);
    });
}

// Adding a key to a database keyset, finding it by name and by order, deleting it.
TEST_F(AllocationFaults, DatabaseKeys) {
    std::string why;
    const std::string source = setUpSqliteDataSource(&why);
    if (source.empty()) GTEST_SKIP() << why;
    int keyset = 0;
    const KeysetDatabaseSettings settings = {"tessera_fault_keys", -1, -1};
    // The keyset is opened and its table made before the sweep, so that the faults fall on the
    // work with keys and not on the connection.
    ASSERT_EQ(cryptKeysetOpenDatabase(&keyset, source.c_str(), KEYSET_OPTION_READWRITE,
                                      ARG_NONE_STRING, ARG_NONE_STRING, &settings),
              STATUS_OK);
    ASSERT_EQ(cryptKeysetCreateTable(keyset), STATUS_OK);
    const int key = create(ALGO_RSA, MODE_PKC);
    auto record = pkctest::rsaRecord(pkctest::rsaKey(1024), pkctest::RsaForm::publicOnly);
    ASSERT_EQ(cryptLoadContext(key, record.get(), ARG_NONE), STATUS_OK);
    // Deleting goes by this ID and not by the name the key is stored under.
    const Bytes id = pkctest::keyIdOf(key);
    sweep("database keys", [&] {
        int status = cryptKeysetAddPublicKey(keyset, key, "Fault Sweep <sweep@example.org>");
        // If the key wasn't added there is nothing to find or to delete.
        if (status < 0) return status;
        int found = 0;
        status = cryptGetKeyEx(keyset, &found, "sweep@", ARG_NONE_STRING);
        if (status == STATUS_OK) status = cryptDestroyContext(found);
        // The second lookup asks for the first key in order, after the one by name. The table was
        // made fresh, so this is again the key just added.
        if (status == STATUS_OK)
            status = cryptGetKeyEx(keyset, &found, KEYSET_GET_FIRST, ARG_NONE_STRING);
        if (status == STATUS_OK) status = cryptDestroyContext(found);
        // Runs after a failed lookup too. The census doesn't count rows, so a row left by a failed
        // lookup would go unnoticed here and still be in the table when the next run adds the same
        // key.
        const int deleted = cryptKeysetDeleteKey(keyset, id.data(), static_cast<int>(id.size()));
        return status < 0 ? status : deleted;
    });
    EXPECT_EQ(cryptDestroyContext(key), STATUS_OK);
    // EC and Ed25519 keys, kept as their SubjectPublicKeyInfo.
    for (int algorithm : {ALGO_ECDSA, ALGO_ED25519}) {
        const int curveKey = create(algorithm, MODE_PKC);
        ASSERT_EQ(cryptGenerateContextEx(curveKey, algorithm == ALGO_ECDSA ? 256 : ARG_DEFAULT),
                  STATUS_OK);
        // Each generated key has its own ID, so it must be taken from this context before the
        // sweep can delete by it.
        const Bytes curveId = pkctest::keyIdOf(curveKey);
        sweep("database EC and Ed25519 keys", [&] {
            int status = cryptKeysetAddPublicKey(keyset, curveKey, "Curve <curve@example.org>");
            if (status < 0) return status;
            int found = 0;
            status = cryptGetKeyEx(keyset, &found, "curve@", ARG_NONE_STRING);
            if (status == STATUS_OK) status = cryptDestroyContext(found);
            const int deleted =
                cryptKeysetDeleteKey(keyset, curveId.data(), static_cast<int>(curveId.size()));
            return status < 0 ? status : deleted;
        });
        EXPECT_EQ(cryptDestroyContext(curveKey), STATUS_OK);
    }
    KeysetRecord* opened = nullptr;
    // Gets the record behind the handle, as the SQL call below works on the record. The table is
    // dropped while the keyset is still open, so that its fixed name is free again for a later
    // run; closing the keyset comes last, because `opened` is used until then.
    ASSERT_EQ(resolveKeyset(keyset, &opened), STATUS_OK);
    EXPECT_EQ(sqlExecute(opened, "DROP TABLE tessera_fault_keys", nullptr, 0, nullptr), STATUS_OK);
    sqlClose(opened);
    EXPECT_EQ(cryptKeysetClose(keyset), STATUS_OK);
}

// The file format (envelope/fileformat*.cpp), written and read in process: a lack of memory
// anywhere is reported as such (never as a wrong key or a damaged file) and leaves no context
// behind.
int outcomeStatus(const fileformat::Outcome& o) {
    // Turns the file layer's exit code and message into the status that sweep() understands. A
    // failure whose text doesn't speak of memory becomes STATUS_ERROR and so fails the sweep, and
    // the EXPECT shows the message that came instead.
    if (o.exitCode == 0) return STATUS_OK;
    EXPECT_NE(o.message.find("out of memory"), std::string::npos) << o.message;
    return o.message.find("out of memory") != std::string::npos ? STATUS_NO_MEMORY : STATUS_ERROR;
}

TEST_F(AllocationFaults, EncryptedFiles) {
    int recipient = 0;
    ASSERT_EQ(demo::loadKey(true, &recipient), STATUS_OK);
    // With chunks of 2^10 bytes, 3000 bytes make two full chunks and a last one of 952, so both
    // kinds are written and read.
    const std::vector<unsigned char> plain(3000, 0x42);
    fileformat::EncryptSettings settings;
    settings.algorithm = ALGO_BLOWFISH;
    settings.mode = MODE_CBC;
    settings.chunkLog2 = 10;
    settings.macThreads = 0;
    settings.publicKeys.push_back(recipient);
    fileformat::MemorySink file;
    sweep("encrypt a file", [&] {
        fileformat::MemorySource in(plain.data(), plain.size());
        // The sink lives outside the path because the decryption needs the file afterwards. Each
        // run has to empty it, or the output of a failed run would stay in front of the next.
        file.bytes.clear();
        return outcomeStatus(fileformat::encryptStream(settings, in, file));
    });
    // A file read at offsets by its workers, and a stream read in order.
    for (const bool positional : {true, false}) {
        // Both ways read the file left by the clean run of the encryption; `positional` tells the
        // source whether it may be read at offsets.
        sweep(positional ? "decrypt a file" : "decrypt a stream", [&] {
            fileformat::MemorySource in(file.bytes.data(), file.bytes.size(), positional);
            fileformat::MemorySink out;
            testsupport::DemoKeys keys;
            const int status = outcomeStatus(fileformat::decryptStream(in, keys, out, 0));
            // Compared only on success, since a failed run may have written some of its output
            // before the fault.
            if (status == STATUS_OK) {
                EXPECT_EQ(out.bytes, plain);
            }
            return status;
        });
    }
    (void)cryptDestroyContext(recipient);
}

// The AEAD rows: a context made, keyed, sealed and opened in one call and in pieces, a nonce
// drawn, the key wrapped and unwrapped under AES, then everything destroyed.
TEST_F(AllocationFaults, AeadContexts) {
    for (int algorithm : {ALGO_AES_GCM, ALGO_CHACHA20_POLY1305, ALGO_XCHACHA20_POLY1305}) {
        const std::string name = "AEAD " + std::to_string(algorithm);
        sweep(name.c_str(), [algorithm] {
            int h = 0, kek = 0, imported = 0;
            // Common way out for every step: it destroys the handles made so far and hands the
            // status through. A handle still 0 was never made and is skipped, so a fault at any
            // step leaves nothing behind.
            auto done = [&](int status) {
                for (int c : {h, kek, imported})
                    if (c != 0) (void)cryptDestroyContext(c);
                return status;
            };
            int tagLength = 16;
            // The first creation can return directly, because no handle exists yet.
            if (int s = cryptCreateContextEx(&h, algorithm, MODE_AEAD, &tagLength); s < 0) return s;
            const Bytes key(32, 0x42);
            if (int s = cryptLoadContext(h, key.data(), 32); s < 0) return done(s);
            // 24 bytes is the longest nonce of the three, that of XChaCha20; the other two use 12.
            // The real length comes from cryptAeadSizes().
            std::uint8_t nonce[24], tag[16], data[100] = {}, aad[7] = {1, 2};
            int nonceLength = 0;
            if (int s = cryptAeadSizes(h, &nonceLength, &tagLength); s < 0) return done(s);
            if (int s = cryptAeadNonce(h, nonce, nonceLength); s < 0) return done(s);
            const AeadParameters p = {nonce, nonceLength, aad, 7};
            // Seals in place, with source and destination the same buffer. The open after it works
            // in place as well, and needs the tag from this call.
            if (int s = cryptAeadSeal(h, &p, data, data, 100, tag); s < 0) return done(s);
            if (int s = cryptAeadOpen(h, &p, data, data, 100, tag); s < 0) return done(s);
            // The second pass over the same context, in pieces: begin, update and final have to
            // come in this order.
            if (int s = cryptAeadBegin(h, nonce, nonceLength, AEAD_SEAL); s < 0) return done(s);
            if (int s = cryptAeadUpdate(h, data, data, 50); s < 0) return done(s);
            if (int s = cryptAeadSealFinal(h, tag); s < 0) return done(s);
            if (int s = cryptCreateContextEx(&kek, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER); s < 0)
                return done(s);
            if (int s = cryptLoadContext(kek, key.data(), 32); s < 0) return done(s);
            int size = 0;
            if (int s = cryptExportKey(nullptr, &size, kek, h); s < 0) return done(s);
            Bytes object(static_cast<std::size_t>(size));
            if (int s = cryptExportKey(object.data(), &size, kek, h); s < 0) return done(s);
            if (int s = cryptImportKey(object.data(), kek, &imported); s < 0) {
                // Set back to 0 so that done() doesn't try to destroy a handle from an import that
                // failed.
                imported = 0;
                return done(s);
            }
            return done(STATUS_OK);
        });
    }
}

TEST_F(AllocationFaults, AgeStreams) {
    sweep("age", [] {
        // A new identity is made in each run, so its generation is swept along with the rest.
        char identity[AGE_IDENTITY_SIZE], recipient[AGE_RECIPIENT_SIZE];
        if (int s =
                cryptAgeGenerateIdentity(identity, sizeof identity, recipient, sizeof recipient);
            s < 0)
            return s;
        int enc = 0, dec = 0;
        auto done = [&](int status) {
            for (int h : {enc, dec})
                if (h != 0) (void)cryptAgeDestroy(h);
            return status;
        };
        // age seals its payload in chunks of 64 KiB, so 70000 bytes take two of them: 65536 and
        // 4464.
        const Bytes plain(70000, 7);
        // Twice the input leaves room for the armor, which turns three bytes into four characters
        // and adds line ends: about 95000 characters for 70000 bytes.
        Bytes file(2 * plain.size()), back(plain.size());
        int fileLength = 0, backLength = 0;
        if (int s = cryptAgeCreate(&enc, AGE_ENCRYPT | AGE_ARMOR); s < 0) return done(s);
        if (int s = cryptAgeAddRecipient(enc, recipient); s < 0) return done(s);
        if (int s = cryptAgePush(enc, plain.data(), static_cast<int>(plain.size())); s < 0)
            return done(s);
        // The output is complete only after this call, so the single pull below can fetch the
        // whole file.
        if (int s = cryptAgeFinish(enc); s < 0) return done(s);
        if (int s = cryptAgePull(enc, file.data(), static_cast<int>(file.size()), &fileLength);
            s < 0)
            return done(s);
        // No armor flag on this side: the reader has to recognise the armored text by itself.
        if (int s = cryptAgeCreate(&dec, AGE_DECRYPT); s < 0) return done(s);
        if (int s = cryptAgeAddIdentity(dec, identity); s < 0) return done(s);
        if (int s = cryptAgePush(dec, file.data(), fileLength); s < 0) return done(s);
        if (int s = cryptAgeFinish(dec); s < 0) return done(s);
        if (int s = cryptAgePull(dec, back.data(), static_cast<int>(back.size()), &backLength);
            s < 0)
            return done(s);
        EXPECT_EQ(back, plain);
        return done(STATUS_OK);
    });
}

// OpenPGP messages for an RSA key, an X25519 key and a pass phrase, compressed and armored, and
// back.
TEST_F(AllocationFaults, PgpMessages) {
    const int rsa = create(ALGO_RSA, MODE_PKC);
    const int x25519 = create(ALGO_X25519, MODE_PKC);
    // Both keys are generated before the sweep, as key generation has its own tests above.
    ASSERT_EQ(cryptGenerateContextEx(rsa, 1024), STATUS_OK);
    ASSERT_EQ(cryptGenerateContextEx(x25519, ARG_DEFAULT), STATUS_OK);
    // The same 20 bytes are given with both keys, when writing and again when reading.
    const std::uint8_t fingerprint[20] = {1, 2, 3};
    sweep("OpenPGP", [&] {
        int enc = 0, dec = 0;
        auto done = [&](int status) {
            for (int h : {enc, dec})
                if (h != 0) (void)cryptPgpDestroy(h);
            return status;
        };
        const Bytes plain(70000, 7);
        Bytes message(2 * plain.size()), back(plain.size());
        int messageLength = 0, backLength = 0;
        if (int s = cryptPgpCreate(&enc, PGP_ENCRYPT | PGP_ARMOR | PGP_COMPRESS_ZLIB); s < 0)
            return done(s);
        // One message for three ways in: both keys and, after the loop, a pass phrase.
        for (int key : {rsa, x25519})
            if (int s = cryptPgpAddKey(enc, key, fingerprint, 20); s < 0) return done(s);
        if (int s = cryptPgpAddPassPhrase(enc, "pass", 4); s < 0) return done(s);
        if (int s = cryptPgpPush(enc, plain.data(), static_cast<int>(plain.size())); s < 0)
            return done(s);
        if (int s = cryptPgpFinish(enc); s < 0) return done(s);
        if (int s =
                cryptPgpPull(enc, message.data(), static_cast<int>(message.size()), &messageLength);
            s < 0)
            return done(s);
        // The message is opened twice, each time by a reader that holds only one of the keys, so
        // each recipient's entry has to work alone.
        for (int key : {x25519, rsa}) {
            // The second round needs a new reader, and without this the handle of the first would
            // be lost. It is zeroed at once, so that done() doesn't destroy it again if the next
            // creation fails.
            if (dec != 0) (void)cryptPgpDestroy(dec);
            dec = 0;
            if (int s = cryptPgpCreate(&dec, PGP_DECRYPT | PGP_VERIFIED_ONLY); s < 0)
                return done(s);
            if (int s = cryptPgpAddKey(dec, key, fingerprint, 20); s < 0) return done(s);
            if (int s = cryptPgpPush(dec, message.data(), messageLength); s < 0) return done(s);
            if (int s = cryptPgpFinish(dec); s < 0) return done(s);
            if (int s = cryptPgpPull(dec, back.data(), static_cast<int>(back.size()), &backLength);
                s < 0)
                return done(s);
            EXPECT_EQ(back, plain);
        }
        return done(STATUS_OK);
    });
    EXPECT_EQ(cryptDestroyContext(rsa), STATUS_OK);
    EXPECT_EQ(cryptDestroyContext(x25519), STATUS_OK);
}

// Everything pushed into an envelope and finished, the output pulled; the first failure.
int pushedThrough(int h, const Bytes& in, Bytes* out) {
    // All of the input goes in before anything is taken out, so the envelope itself has to hold
    // the output until the pulls below.
    int s = cryptEnvelopePush(h, in.data(), static_cast<int>(in.size()));
    if (s == STATUS_OK) s = cryptEnvelopeFinish(h);
    unsigned char piece[4096];
    // `copied` starts at 1 only to get into the loop; a pull that delivers nothing ends it. With
    // full pieces, 10000 bytes come as 4096, 4096 and 1808, and then 0.
    for (int copied = 1; s == STATUS_OK && copied != 0;) {
        s = cryptEnvelopePull(h, piece, sizeof piece, &copied);
        out->insert(out->end(), piece, piece + copied);
    }
    return s;
}

// Envelopes: format 3 for an RSA and an X25519 recipient pushed and pulled on the stream's
// thread, opened by the identity; then the same through the callbacks.
TEST_F(AllocationFaults, Envelopes) {
    int rsa = 0;
    ASSERT_EQ(demo::loadKey(true, &rsa), STATUS_OK);
    for (const bool pushed : {true, false}) {
        sweep(pushed ? "envelope pushed" : "envelope run", [rsa, pushed] {
            char identity[AGE_IDENTITY_SIZE], recipient[AGE_RECIPIENT_SIZE];
            if (int s = cryptAgeGenerateIdentity(identity, sizeof identity, recipient,
                                                 sizeof recipient);
                s < 0)
                return s;
            int enc = 0, dec = 0;
            auto done = [&](int status) {
                for (int h : {enc, dec})
                    if (h != 0) (void)cryptEnvelopeDestroy(h);
                return status;
            };
            const Bytes plain(70000, 7);
            // What the two callbacks work on: the input with a read position, and the collected
            // output. The callbacks capture nothing, so that they can be plain function pointers,
            // and reach this through the `argument` pointer.
            struct Ends {
                const Bytes* in;
                std::size_t at = 0;
                Bytes out;
            };
            EnvelopeIo io{};
            io.read = [](void* a, void* buffer, size_t n) -> long long {
                auto* e = static_cast<Ends*>(a);
                // Never more than is left, so the last read is short and the next returns 0 for
                // the end. With requests of 65536 bytes, the 70000 bytes of input come as 65536,
                // 4464 and 0.
                const std::size_t k = std::min(n, e->in->size() - e->at);
                std::memcpy(buffer, e->in->data() + e->at, k);
                e->at += k;
                return static_cast<long long>(k);
            };
            io.write = [](void* a, const void* data, size_t n) {
                const auto* p = static_cast<const unsigned char*>(data);
                static_cast<Ends*>(a)->out.insert(static_cast<Ends*>(a)->out.end(), p, p + n);
                return 0;
            };
            // Hides which of the two interfaces is swept, so that the steps below are the same for
            // both.
            auto stream = [&](int h, const Bytes& in, Bytes* out) {
                if (!pushed) {
                    Ends ends;
                    ends.in = &in;
                    // A copy for this call, because `argument` points to a local that is gone once
                    // the lambda returns. Writing and reading each get their own.
                    EnvelopeIo mine = io;
                    mine.argument = &ends;
                    const int s = cryptEnvelopeRun(h, &mine);
                    *out = ends.out;
                    return s;
                }
                return pushedThrough(h, in, out);
            };
            Bytes file, back;
            if (int s = cryptEnvelopeCreate(&enc, ENVELOPE_ENCRYPT, ENVELOPE_FORMAT_3); s < 0)
                return done(s);
            // No workers, so the allocations are made one after another and the countdown falls in
            // a fixed order.
            if (int s = cryptEnvelopeSetOption(enc, ENVELOPE_OPTION_WORKERS, 0); s < 0)
                return done(s);
            if (int s = cryptEnvelopeAddRecipient(enc, recipient); s < 0) return done(s);
            if (int s = cryptEnvelopeAddPublicKey(enc, rsa); s < 0) return done(s);
            if (int s = stream(enc, plain, &file); s < 0) return done(s);
            // The format is left to default here: the reader takes it from the envelope.
            if (int s = cryptEnvelopeCreate(&dec, ENVELOPE_DECRYPT, ARG_DEFAULT); s < 0)
                return done(s);
            if (int s = cryptEnvelopeSetOption(dec, ENVELOPE_OPTION_WORKERS, 0); s < 0)
                return done(s);
            // Only the identity is given, so the envelope has to open through that recipient
            // although it was also written for the RSA key.
            if (int s = cryptEnvelopeAddIdentity(dec, identity); s < 0) return done(s);
            if (int s = stream(dec, file, &back); s < 0) return done(s);
            EXPECT_EQ(back, plain);
            return done(STATUS_OK);
        });
    }
    EXPECT_EQ(cryptDestroyContext(rsa), STATUS_OK);
}

// Envelopes for EC recipients (a key agreement object in the public-key entry), formats 3 and
// 2, and an X25519 key in format 2's: written and opened by the private key.
TEST_F(AllocationFaults, EnvelopeKeyAgreementRecipients) {
    struct Case {
        int algorithm, size, format;
    } cases[] = {{ALGO_ECDH, 256, ENVELOPE_FORMAT_3},
                 {ALGO_ECDSA, 384, ENVELOPE_FORMAT_2},
                 {ALGO_X25519, ARG_DEFAULT, ENVELOPE_FORMAT_2}};
    // The algorithm, key size and format differ between the rows, and the steps stay the same.
    for (const Case& c : cases) {
        const int key = pkctest::createPkc(c.algorithm);
        ASSERT_EQ(cryptGenerateContextEx(key, c.size), STATUS_OK);
        sweep("envelope key agreement", [&] {
            int enc = 0, dec = 0;
            auto done = [&](int status) {
                for (int h : {enc, dec})
                    if (h != 0) (void)cryptEnvelopeDestroy(h);
                return status;
            };
            const Bytes plain(70000, 9);
            Bytes file, back;
            if (int s = cryptEnvelopeCreate(&enc, ENVELOPE_ENCRYPT, c.format); s < 0)
                return done(s);
            if (int s = cryptEnvelopeSetOption(enc, ENVELOPE_OPTION_WORKERS, 0); s < 0)
                return done(s);
            // One context serves both sides: its public half as the recipient here, its private
            // half for opening further down.
            if (int s = cryptEnvelopeAddPublicKey(enc, key); s < 0) return done(s);
            if (int s = pushedThrough(enc, plain, &file); s < 0) return done(s);
            if (int s = cryptEnvelopeCreate(&dec, ENVELOPE_DECRYPT, ARG_DEFAULT); s < 0)
                return done(s);
            if (int s = cryptEnvelopeSetOption(dec, ENVELOPE_OPTION_WORKERS, 0); s < 0)
                return done(s);
            if (int s = cryptEnvelopeAddPrivateKey(dec, key); s < 0) return done(s);
            if (int s = pushedThrough(dec, file, &back); s < 0) return done(s);
            EXPECT_EQ(back, plain);
            return done(STATUS_OK);
        });
        EXPECT_EQ(cryptDestroyContext(key), STATUS_OK);
    }
}

TEST_F(AllocationFaults, OpenPgpSignatures) {
    for (int algorithm : {ALGO_ED25519, ALGO_RSA}) {
        const int key = pkctest::createPkc(algorithm);
        ASSERT_EQ(cryptGenerateContextEx(key, algorithm == ALGO_RSA ? 2048 : ARG_DEFAULT),
                  STATUS_OK);
        // The verifier below looks the signer up in a keyring, so the public key is first written
        // out in that form, with no fault armed.
        Bytes publicKey;
        ASSERT_EQ(pgp::certifiedPublicKey(key, 1600000000, "Fault <f@example.org>", &publicKey),
                  STATUS_OK);
        unsigned char fingerprint[20];
        // Must be given the same creation time as the certified key above, since the version-4
        // fingerprint is computed over it. With another time the signature would name a key that
        // isn't in the ring.
        ASSERT_EQ(cryptPgpFingerprint(key, 1600000000, fingerprint), STATUS_OK);
        for (int kind : {PGP_SIG_INLINE | PGP_SIG_ARMOR, PGP_SIG_CLEARTEXT, PGP_SIG_DETACHED}) {
            sweep("OpenPGP signature", [&] {
                int sign = 0, verify = 0, keyset = 0;
                auto done = [&](int status) {
                    for (int h : {sign, verify})
                        if (h != 0) (void)cryptPgpSigDestroy(h);
                    // Closed after the signature contexts, one of which was given this keyset.
                    if (keyset != 0) (void)cryptKeysetClose(keyset);
                    return status;
                };
                Bytes data;
                // 7000 lines of 8 bytes, 56000 in all. They start with a dash and end in spaces,
                // the two things a cleartext signature treats specially: the dash is escaped, and
                // trailing blanks are left out of the hash.
                for (int i = 0; i < 7000; ++i)
                    data.insert(data.end(), {'-', 'l', 'i', 'n', 'e', ' ', ' ', '\n'});
                // Large enough for each kind: dash escapes add two characters to every line, 70000
                // in all, and armor makes about 76000 of the 56000 bytes.
                Bytes out(200000);
                int outLength = 0;
                // Signed 100 seconds after the key's creation time, so the signature isn't older
                // than its key.
                const PgpSignParams p = {ALGO_SHA512, 1600000100, fingerprint, "f", 0};
                if (int s = cryptPgpSigCreate(&sign, PGP_SIG_SIGN | kind); s < 0) return done(s);
                if (int s = cryptPgpSigSetSigner(sign, key, &p); s < 0) return done(s);
                if (int s = cryptPgpSigPush(sign, data.data(), static_cast<int>(data.size()));
                    s < 0)
                    return done(s);
                if (int s = cryptPgpSigFinish(sign); s < 0) return done(s);
                if (int s =
                        cryptPgpSigPull(sign, out.data(), static_cast<int>(out.size()), &outLength);
                    s < 0)
                    return done(s);
                if (int s =
                        cryptKeysetOpenMemory(&keyset, publicKey.data(),
                                              static_cast<int>(publicKey.size()), KEYSET_KEYRING);
                    s < 0) {
                    // The open failed, so done() must not close whatever the call may have left
                    // here.
                    keyset = 0;
                    return done(s);
                }
                if (int s = cryptPgpSigCreate(&verify, PGP_SIG_VERIFY); s < 0) return done(s);
                if (int s = cryptPgpSigAddKeyset(verify, keyset); s < 0) return done(s);
                // A detached signature is handed over separately and the original data is pushed.
                // In the other two kinds the output carries data and signature together, and it is
                // pushed whole.
                const bool detached = kind == PGP_SIG_DETACHED;
                if (detached)
                    if (int s = cryptPgpSigSetSignature(verify, out.data(), outLength); s < 0)
                        return done(s);
                const Bytes& input = detached ? data : out;
                const int inputLength = detached ? static_cast<int>(data.size()) : outLength;
                if (int s = cryptPgpSigPush(verify, input.data(), inputLength); s < 0)
                    return done(s);
                // The verdict comes from the finish call. It is evaluated before done() runs, so
                // the context is still there when it is needed.
                return done(cryptPgpSigFinish(verify));
            });
        }
        (void)cryptDestroyContext(key);
    }
}

// gpg's default signed message: compressed, its inflated bytes walked as their own level.
TEST_F(AllocationFaults, OpenPgpCompressedSignedMessage) {
    auto read = [](const char* name) {
        std::FILE* f =
            std::fopen((std::string(TESSERA_TEST_DATA "/openpgp_sig/") + name).c_str(), "rb");
        // Up to 20000 bytes are read, then the buffer is cut to what came. A file that can't be
        // opened gives an empty result, which the ASSERTs below report before the sweep starts.
        Bytes b(20000);
        b.resize(f != nullptr ? std::fread(b.data(), 1, b.size(), f) : 0);
        if (f != nullptr) std::fclose(f);
        return b;
    };
    const Bytes key = read("ed25519.pgp"), message = read("ed25519-inline-zlib.gpg");
    ASSERT_FALSE(key.empty());
    ASSERT_FALSE(message.empty());
    // The key and the message are read once, outside the path, and the runs only read them.
    sweep("compressed OpenPGP signed message", [&] {
        int verify = 0, keyset = 0;
        auto done = [&](int status) {
            if (verify != 0) (void)cryptPgpSigDestroy(verify);
            if (keyset != 0) (void)cryptKeysetClose(keyset);
            return status;
        };
        if (int s = cryptKeysetOpenMemory(&keyset, key.data(), static_cast<int>(key.size()),
                                          KEYSET_KEYRING);
            s < 0) {
            keyset = 0;
            return done(s);
        }
        if (int s = cryptPgpSigCreate(&verify, PGP_SIG_VERIFY); s < 0) return done(s);
        if (int s = cryptPgpSigAddKeyset(verify, keyset); s < 0) return done(s);
        if (int s = cryptPgpSigPush(verify, message.data(), static_cast<int>(message.size()));
            s < 0)
            return done(s);
        // As above, the finish call gives the verdict and is evaluated before the cleanup.
        return done(cryptPgpSigFinish(verify));
    });
}

TEST_F(AllocationFaults, AgeSshStanzas) {
    for (const char* type : {"ed25519", "rsa"}) {
        auto read = [](const std::string& name) {
            std::FILE* f =
                std::fopen((std::string(TESSERA_TEST_DATA "/openssh/") + name).c_str(), "rb");
            Bytes b(20000);
            b.resize(f != nullptr ? std::fread(b.data(), 1, b.size(), f) : 0);
            if (f != nullptr) std::fclose(f);
            return b;
        };
        const Bytes key = read(std::string(type) + "-nopsw.key");
        Bytes pub = read(std::string(type) + "-nopsw.key.pub");
        ASSERT_FALSE(key.empty());
        std::string line(pub.begin(), pub.end());
        // The recipient is the key line alone, without the line end and whatever follows it.
        line.resize(line.find('\n'));
        sweep(type, [&] {
            int enc = 0, dec = 0;
            auto done = [&](int status) {
                for (int h : {enc, dec})
                    if (h != 0) (void)cryptAgeDestroy(h);
                return status;
            };
            // The plain text has 16 bytes, and `back` has room for exactly that.
            Bytes file(4096), back(16);
            int fileLength = 0, backLength = 0;
            if (int s = cryptAgeCreate(&enc, AGE_ENCRYPT); s < 0) return done(s);
            if (int s = cryptAgeAddRecipient(enc, line.c_str()); s < 0) return done(s);
            if (int s = cryptAgePush(enc, "sixteen bytes!!!", 16); s < 0) return done(s);
            if (int s = cryptAgeFinish(enc); s < 0) return done(s);
            if (int s = cryptAgePull(enc, file.data(), 4096, &fileLength); s < 0) return done(s);
            if (int s = cryptAgeCreate(&dec, AGE_DECRYPT); s < 0) return done(s);
            // Null and 0 for the pass phrase, as these key files aren't encrypted.
            if (int s = cryptAgeAddSshIdentity(dec, key.data(), static_cast<int>(key.size()),
                                               nullptr, 0);
                s < 0)
                return done(s);
            if (int s = cryptAgePush(dec, file.data(), fileLength); s < 0) return done(s);
            if (int s = cryptAgeFinish(dec); s < 0) return done(s);
            if (int s = cryptAgePull(dec, back.data(), 16, &backLength); s < 0) return done(s);
            EXPECT_EQ(backLength, 16);
            return done(STATUS_OK);
        });
    }
}

TEST_F(AllocationFaults, FaultPointsWereMet) {
    // The sweeps above must have met real allocations; a hook nobody calls would pass them all.
    if (faultPoints == 0) GTEST_SKIP() << "run with the other sweeps";
    // The count adds up over the sweeps of this process, so this test has to run after them; gtest
    // takes the tests of a suite in the order they are defined, unless told to shuffle. The bound
    // is a low floor, not the expected number, so that changes in the paths don't break it.
    EXPECT_GT(faultPoints, 50);
    std::printf("allocation fault points met: %d\n", faultPoints);
}

} // namespace
