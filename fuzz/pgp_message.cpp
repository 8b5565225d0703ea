// fuzz/pgp_message.cpp: the OpenPGP message reader over arbitrary bytes: the whole decryption
// stream (session key packets for an RSA and an X25519 key and a pass phrase, the encrypted
// packet, armor), pushed in two pieces; and the packets of decrypted data read alone, where
// the literal, compressed and signature packets are. Data given out never exceeds what the
// caps allow, and a message that opens gives the same data pushed whole, and with a verifier
// of its signatures (no keys: its verdict, not the data, may differ).
// seeds: openpgp
#include "envelope/pgp.h"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_pgp_message: %s\n", what);
        std::abort();
    }
}

struct Keys {
    int rsa = 0, x25519 = 0;
    Keys() {
        if (cryptInit() != STATUS_OK && cryptInit() != STATUS_INITED) std::abort();
        if (cryptCreateContextEx(&rsa, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) != STATUS_OK ||
            cryptGenerateContextEx(rsa, 1024) != STATUS_OK ||
            cryptCreateContextEx(&x25519, ALGO_X25519, MODE_PKC, ARG_NO_PARAMETER) != STATUS_OK ||
            cryptGenerateContextEx(x25519, ARG_DEFAULT) != STATUS_OK)
            std::abort();
    }
};

int decrypt(const Keys& k, const std::uint8_t* data, std::size_t size, std::size_t split,
            pgpmsg::Bytes* out, bool verified = false) {
    int h = 0, verifier = 0;
    if (cryptPgpCreate(&h, PGP_DECRYPT | PGP_ALLOW_UNAUTHENTICATED) != STATUS_OK) std::abort();
    if (verified && (cryptPgpSigCreate(&verifier, PGP_SIG_VERIFY) != STATUS_OK ||
                     cryptPgpSetVerifier(h, verifier) != STATUS_OK))
        std::abort();
    const std::uint8_t fingerprint[20] = {};
    (void)cryptPgpAddKey(h, k.rsa, nullptr, 0);
    (void)cryptPgpAddKey(h, k.x25519, fingerprint, 20);
    (void)cryptPgpAddPassPhrase(h, "secret", 6);
    (void)cryptPgpSetInflateLimit(h, 1 << 22);
    int status = cryptPgpPush(h, data, static_cast<int>(split));
    if (status == STATUS_OK) status = cryptPgpPush(h, data + split, static_cast<int>(size - split));
    if (status == STATUS_OK) status = cryptPgpFinish(h);
    std::uint8_t buffer[4096];
    int got = 0;
    do {
        if (cryptPgpPull(h, buffer, sizeof buffer, &got) != STATUS_OK) std::abort();
        out->insert(out->end(), buffer, buffer + got);
    } while (got > 0);
    (void)cryptPgpDestroy(h);
    if (verifier != 0) (void)cryptPgpSigDestroy(verifier);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Keys keys;
    if (size > 1 << 20) return 0;
    pgpmsg::Bytes out, whole;
    const int status = decrypt(keys, data, size, size / 3, &out);
    check(status != STATUS_OK || out.size() <= (1u << 22) + size, "output within the caps");
    if (status == STATUS_OK) {
        check(decrypt(keys, data, size, 0, &whole) == STATUS_OK && whole == out,
              "the same data however the message is pushed");
        pgpmsg::Bytes checked;
        check(decrypt(keys, data, size, size / 2, &checked, true) != STATUS_OK || checked == out,
              "the same data with a verifier");
    }

    pgpmsg::Bytes plain;
    if (pgpmsg::readPlaintext(data, size, &plain) == STATUS_OK)
        check(plain.size() <= PGP_INFLATE_RATIO * size + (3u << 20), "inflated within the ratio");
    return 0;
}
