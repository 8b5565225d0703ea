/* key_memory.c: a private key from a buffer the program holds (here read from a PEM file, as it
 * might come from a database or a network), used to sign; a CBC message padded with the PKCS #7
 * helpers; every failure reported in words with cryptStatusText.
 * usage: key_memory KEYFILE PASSPHRASE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tessera.h>

#define CHECK(call)                                                                                \
    do {                                                                                           \
        int status_ = (call);                                                                      \
        if (status_ != STATUS_OK) {                                                                \
            fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #call,                          \
                    cryptStatusText(status_));                                                     \
            exit(1);                                                                               \
        }                                                                                          \
    } while (0)

/* The whole file in a malloc'ed buffer; its length in *length. */
static unsigned char* readAll(const char* path, int* length) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) exit(1);
    static unsigned char buffer[65536];
    size_t n = fread(buffer, 1, sizeof buffer, f);
    fclose(f);
    unsigned char* copy = malloc(n > 0 ? n : 1);
    if (copy == NULL || n == 0) exit(1);
    memcpy(copy, buffer, n);
    *length = (int)n;
    return copy;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    int length, keyset, key;
    unsigned char* pem = readAll(argv[1], &length);
    CHECK(cryptKeysetOpenMemory(&keyset, pem, length, KEYSET_CERTIFICATE));
    memset(pem, 0, (size_t)length); /* the keyset holds its own copy */
    free(pem);
    /* A wrong pass phrase is a status like any other, in words. */
    int status = cryptGetKeyEx(keyset, &key, KEYSET_GET_FIRST, "not the pass phrase");
    printf("with a wrong pass phrase: %s\n", cryptStatusText(status));
    CHECK(cryptGetKeyEx(keyset, &key, KEYSET_GET_FIRST, argv[2]));
    cryptKeysetClose(keyset);

    /* Sign a hash with the key from memory and check the signature. */
    static char text[] = "a message from memory";
    int hash, signatureLength;
    CHECK(cryptCreateContextEx(&hash, ALGO_SHA256, MODE_NONE, ARG_NO_PARAMETER));
    CHECK(cryptEncrypt(hash, text, (int)strlen(text)));
    CHECK(cryptEncrypt(hash, text, 0));
    CHECK(cryptCreateSignature(NULL, &signatureLength, key, hash));
    unsigned char* signature = malloc((size_t)signatureLength);
    if (signature == NULL) return 1;
    CHECK(cryptCreateSignature(signature, &signatureLength, key, hash));
    CHECK(cryptCheckSignatureBounded(signature, signatureLength, key, hash));
    free(signature);
    cryptDestroyContext(hash);
    cryptDestroyContext(key);

    /* CBC takes whole blocks: pad before encrypting, check and strip after decrypting. (An
     * authenticated mode, or an HMAC over the ciphertext checked first, is the better choice.) */
    int cipher, padded, plain;
    unsigned char buffer[64];
    memcpy(buffer, text, strlen(text));
    CHECK(cryptPadPkcs7(buffer, (int)strlen(text), (int)sizeof buffer, 16, &padded));
    CHECK(cryptCreateContextEx(&cipher, ALGO_AES, MODE_CBC, ARG_NO_PARAMETER));
    CHECK(cryptGenerateContextEx(cipher, ARG_DEFAULT));
    unsigned char iv[16]; /* a fresh random IV for every message */
    for (int i = 0; i < 16; i++) {
        int byte = getRandomByte();
        if (byte < 0) return 1;
        iv[i] = (unsigned char)byte;
    }
    CHECK(cryptLoadIV(cipher, iv, 16));
    CHECK(cryptEncrypt(cipher, buffer, padded));
    CHECK(cryptLoadIV(cipher, iv, 16));
    CHECK(cryptDecrypt(cipher, buffer, padded));
    CHECK(cryptUnpadPkcs7(buffer, padded, 16, &plain));
    cryptDestroyContext(cipher);
    if (plain != (int)strlen(text) || memcmp(buffer, text, (size_t)plain) != 0) return 1;
    printf("signed and verified with the key from memory; %d bytes padded to %d and back\n", plain,
           padded);
    return 0;
}
