/* sign_verify.c: sign a file's SHA-1 with a secret key from a keyring; check the signature with the
 * public key that the signature names.
 *
 * usage: sign_verify FILE SECRING PUBRING NAME PASSPHRASE */
#include <stdio.h>
#include <stdlib.h>
#include <tessera.h>

#define CHECK(call)                                                                                \
    do {                                                                                           \
        int status_ = (call);                                                                      \
        if (status_ != STATUS_OK) {                                                                \
            fprintf(stderr, "%s:%d: %s: status %d\n", __FILE__, __LINE__, #call, status_);         \
            exit(1);                                                                               \
        }                                                                                          \
    } while (0)

/* A completed SHA-1 context over the file's bytes, with extra bytes appended if given. */
static int hashOf(const char* path, const char* extra) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        exit(2);
    }
    int hash;
    CHECK(cryptCreateContextEx(&hash, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER));
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        CHECK(cryptEncrypt(hash, buffer, (int)n));
    fclose(file);
    if (extra != NULL) CHECK(cryptEncrypt(hash, (void*)extra, 1));
    CHECK(cryptEncrypt(hash, buffer, 0));
    return hash;
}

static int readKey(const char* path, const char* name, const char* passPhrase) {
    int keyset, key;
    CHECK(cryptExtKeysetOpen(&keyset, path, KEYSET_KEYRING));
    CHECK(cryptGetKeyEx(keyset, &key, name, passPhrase));
    CHECK(cryptKeysetClose(keyset));
    return key;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: sign_verify FILE SECRING PUBRING NAME PASSPHRASE\n");
        return 2;
    }
    int hash = hashOf(argv[1], NULL);
    int signer = readKey(argv[2], argv[4], argv[5]);
    int length;
    CHECK(cryptCreateSignature(NULL, &length, signer, hash));
    unsigned char* signature = malloc((size_t)length);
    if (signature == NULL) return 1;
    CHECK(cryptCreateSignature(signature, &length, signer, hash));
    printf("signature object: %d bytes\n", length);

    /* The checker finds the signer's public key by the key identifier the signature names. */
    int pubring, checker;
    CHECK(cryptExtKeysetOpen(&pubring, argv[3], KEYSET_KEYRING));
    CHECK(cryptGetKeyFromObjectBounded(pubring, &checker, signature, length, ARG_NONE_STRING));
    CHECK(cryptKeysetClose(pubring));
    CHECK(cryptCheckSignatureBounded(signature, length, checker, hash));
    printf("signature verified\n");

    /* One more byte in the data: the same signature no longer verifies. */
    int other = hashOf(argv[1], "!");
    const int status = cryptCheckSignatureBounded(signature, length, checker, other);
    if (status != STATUS_BAD_SIGNATURE) {
        fprintf(stderr, "a changed file gave status %d\n", status);
        return 1;
    }
    printf("changed data refused (STATUS_BAD_SIGNATURE)\n");
    CHECK(cryptDestroyContext(other));
    CHECK(cryptDestroyContext(checker));
    CHECK(cryptDestroyContext(signer));
    CHECK(cryptDestroyContext(hash));
    free(signature);
    return 0;
}
