// fuzz/openssh.cpp: the OpenSSH key readers over arbitrary bytes: the openssh-key-v1 reader
// (its clear public part, and the private key without a pass phrase, which stops an encrypted
// key before bcrypt-pbkdf), the key blob reader, the authorized_keys decoder, then the key file
// reader's round of requests over the same bytes.
// seeds: openssh
#include "keyset_round.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    for (bool publicOnly : {true, false}) {
        auto* key = static_cast<SshKey*>(std::calloc(1, sizeof(SshKey)));
        if (key == nullptr) return 0;
        const int status = readOpensshPrivateKey(data, size, nullptr, 0, publicOnly, key);
        keysetfuzz::check(status <= 0, "a status");
        if (status == STATUS_OK)
            keysetfuzz::check(key->algorithm == ALGO_ED25519 || key->algorithm == ALGO_RSA,
                              "a key of a type in the table");
        std::memset(key, 0, sizeof *key);
        (void)readSshPublicKey(data, size, key);
        std::free(key);
    }
    std::uint8_t* decoded = nullptr;
    std::size_t capacity = 0;
    const int n = decodeAuthorizedKeys(data, size, &decoded, &capacity);
    if (n > 0) {
        keysetfuzz::check(static_cast<std::size_t>(n) <= capacity, "decoded within its block");
        void* p = decoded;
        clearFree(&p, capacity);
    } else {
        keysetfuzz::check(decoded == nullptr, "no block on failure");
    }
    runKeysetRequests(data, size, KEYSET_CERTIFICATE);
    return 0;
}
