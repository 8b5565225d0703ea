// fuzz/envelope.cpp: the envelope exports over arbitrary bytes: the format detected (3, 2, the
// first, age binary or armored), every header reader reached, X25519 entries included, with the
// demo RSA key, a test X25519 identity, a test P-256 key (key agreement objects in public-key
// entries) and no pass phrase (scrypt would make every run slow).
// The first byte chooses the piece size the input is pushed in, and whether it is pushed or run
// between callbacks. Whatever the input, the stream ends with a status the exports document, and
// the bytes released are the bytes pulled.
// seeds: tool/v1 tool/v2 tool/v3 age
#include "tessera.h"
#include "tools/demo_key.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// tests/data/tool/v3/README.md: the identity of x25519-aes-gcm.tsr, made for these tests.
constexpr const char* kIdentity =
    "AGE-SECRET-KEY-1JSG74MWFGPDRTMQ0HJTGVFRT5SE0DW73JTUK52ZE87X29L7RCRPQUL4F77";

// tests/data/eckeys/ec_private_key.pem, the key of tests/data/tool/v3/ec-p256-aes-gcm.tsr.
constexpr const char* kEcKey = "-----BEGIN PRIVATE KEY-----\n"
                               "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgYirTZSx+5O8Y6tlG\n"
                               "cka6W6btJiocdrdolfcukSoTEk+hRANCAAQkvPNu7Pa1GcsWU4v7ptNfqCJVq8Cx\n"
                               "zo0MUVPQgwJ3aJtNM1QMOQUayCrRwfklg+D/rFSUwEUqtZh7fJDiFqz3\n"
                               "-----END PRIVATE KEY-----\n";

int ecKey() {
    int keyset = 0, key = 0;
    if (cryptKeysetOpenMemory(&keyset, kEcKey, static_cast<int>(std::strlen(kEcKey)),
                              KEYSET_CERTIFICATE) != STATUS_OK ||
        cryptGetKeyEx(keyset, &key, KEYSET_GET_FIRST, nullptr) != STATUS_OK)
        std::abort();
    (void)cryptKeysetClose(keyset);
    return key;
}

bool documented(int status) {
    switch (status) {
    case STATUS_OK:
    case STATUS_WRONG_KEY:
    case STATUS_BAD_SIGNATURE:
    case STATUS_TRUNCATED:
    case STATUS_BAD_DATA:
    case STATUS_NO_KEY:
        return true;
    default:
        return false;
    }
}

struct Ends {
    const std::uint8_t* data;
    std::size_t size, at = 0;
    std::vector<std::uint8_t> out;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    ++data;
    --size;
    static int key = 0;
    if (key == 0 && demo::loadKey(false, &key) != STATUS_OK) std::abort();
    static const int ec = ecKey();
    int h = 0;
    if (cryptEnvelopeCreate(&h, ENVELOPE_DECRYPT | ENVELOPE_ALLOW_UNAUTHENTICATED, ARG_DEFAULT) !=
            STATUS_OK ||
        cryptEnvelopeAddPrivateKey(h, key) != STATUS_OK ||
        cryptEnvelopeAddPrivateKey(h, ec) != STATUS_OK ||
        cryptEnvelopeAddIdentity(h, kIdentity) != STATUS_OK ||
        cryptEnvelopeSetOption(h, ENVELOPE_OPTION_WORKERS, choice & 1) != STATUS_OK)
        std::abort();
    int status;
    unsigned long long pulled = 0;
    if (choice & 2) {
        Ends ends{data, size};
        EnvelopeIo io{};
        io.argument = &ends;
        io.read = [](void* a, void* buffer, size_t n) -> long long {
            auto* e = static_cast<Ends*>(a);
            const std::size_t k = n < e->size - e->at ? n : e->size - e->at;
            std::memcpy(buffer, e->data + e->at, k);
            e->at += k;
            return static_cast<long long>(k);
        };
        io.write = [](void* a, const void* p, size_t n) {
            auto* e = static_cast<Ends*>(a);
            const auto* b = static_cast<const std::uint8_t*>(p);
            e->out.insert(e->out.end(), b, b + n);
            return 0;
        };
        status = cryptEnvelopeRun(h, &io);
        pulled = ends.out.size();
    } else {
        const std::size_t piece = 1 + (choice >> 2) * 97;
        std::uint8_t buffer[8192];
        status = STATUS_OK;
        for (std::size_t at = 0; status == STATUS_OK && at < size; at += piece) {
            const std::size_t n = piece < size - at ? piece : size - at;
            status = cryptEnvelopePush(h, data + at, static_cast<int>(n));
            for (int copied = 1; copied != 0;) {
                if (cryptEnvelopePull(h, buffer, sizeof buffer, &copied) != STATUS_OK) std::abort();
                pulled += static_cast<unsigned>(copied);
            }
        }
        if (status == STATUS_OK) status = cryptEnvelopeFinish(h);
        for (int copied = 1; copied != 0;) {
            if (cryptEnvelopePull(h, buffer, sizeof buffer, &copied) != STATUS_OK) std::abort();
            pulled += static_cast<unsigned>(copied);
        }
    }
    EnvelopeResult r;
    if (cryptEnvelopeGetResult(h, &r) != STATUS_OK || r.status != status) std::abort();
    if (!documented(status)) std::abort();
    if (static_cast<unsigned long long>(r.written) != pulled) std::abort();
    if (status != STATUS_OK && r.message[0] == 0) std::abort();
    if (cryptEnvelopeDestroy(h) != STATUS_OK) std::abort();
    return 0;
}
