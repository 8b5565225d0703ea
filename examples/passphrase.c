/* passphrase.c: encrypt a message under a pass phrase and decrypt it again.
 *
 * The message is encrypted with a fresh triple-DES session key; the session key travels wrapped
 * under a key derived from the pass phrase (a conventional key exchange object), followed by an
 * encrypted-data header that carries the IV, and the ciphertext. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tessera.h>

#define CHECK(call)                                                                                \
    do {                                                                                           \
        int status_ = (call);                                                                      \
        if (status_ != STATUS_OK) {                                                                \
            fprintf(stderr, "%s:%d: %s: status %d\n", __FILE__, __LINE__, #call, status_);         \
            exit(1);                                                                               \
        }                                                                                          \
    } while (0)

static const char message[] = "Meet me at the usual place at ten.";
static const char passPhrase[] = "correct horse battery staple";

/* A key-encryption context for the pass phrase. The receiver repeats the derivation with the
 * algorithm, mode, hash and iteration count that the object names (see cryptQueryObject). */
static int keyFromPassPhrase(const char* phrase, int iterations) {
    int kek;
    CHECK(cryptCreateContextEx(&kek, ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER));
    CHECK(cryptDeriveKeyEx(kek, phrase, (int)strlen(phrase), ALGO_SHA, iterations));
    return kek;
}

/* Writes key object + data header + ciphertext into a new buffer; returns its length. */
static int encryptMessage(unsigned char** out) {
    int session, kek = keyFromPassPhrase(passPhrase, 1000);
    CHECK(cryptCreateContextEx(&session, ALGO_3DES, MODE_CFB, ARG_NO_PARAMETER));
    CHECK(cryptGenerateContextEx(session, ARG_DEFAULT));

    int keyLength, headerLength, payload = (int)strlen(message);
    CHECK(cryptExportKey(NULL, &keyLength, kek, session)); /* size queries first */
    CHECK(cryptExportObjectEx(NULL, &headerLength, OBJECT_ENCRYPTED_DATA, payload, session));
    unsigned char* buffer = malloc((size_t)(keyLength + headerLength + payload));
    if (buffer == NULL) exit(1);
    CHECK(cryptExportKey(buffer, &keyLength, kek, session));
    CHECK(cryptExportObjectEx(buffer + keyLength, &headerLength, OBJECT_ENCRYPTED_DATA, payload,
                              session));
    unsigned char* data = buffer + keyLength + headerLength;
    memcpy(data, message, (size_t)payload);
    CHECK(cryptEncrypt(session, data, payload)); /* under the IV the header carries */

    CHECK(cryptDestroyContext(session));
    CHECK(cryptDestroyContext(kek));
    *out = buffer;
    return keyLength + headerLength + payload;
}

/* Returns the status of the unwrap: STATUS_OK with the plaintext in place, or the failure. */
static int decryptMessage(unsigned char* buffer, int length, const char* phrase, char* plain) {
    ObjectInfo info;
    CHECK(cryptQueryObjectBounded(buffer, length, &info));
    if (info.objectType != OBJECT_CONVENTIONAL_KEY) return STATUS_BAD_DATA;

    /* Derive the key-encryption key the way the object says it was made. */
    int kek;
    CHECK(cryptCreateContextEx(&kek, info.algorithm, info.mode, ARG_NO_PARAMETER));
    CHECK(cryptDeriveKeyEx(kek, phrase, (int)strlen(phrase), info.derivationHash,
                           info.derivationIterations));
    int session = 0;
    int status = cryptImportKeyBounded(buffer, info.objectLength, kek, &session);
    (void)cryptDestroyContext(kek);
    if (status != STATUS_OK) {
        if (session != 0) (void)cryptDestroyContext(session); /* STATUS_WRONG_KEY leaves one */
        return status;
    }
    int dataStart, dataLength;
    unsigned char* header = buffer + info.objectLength;
    status = cryptImportObjectBounded(header, length - info.objectLength, &dataStart, &dataLength,
                                      &session);
    if (status == STATUS_OK && dataLength < (int)sizeof message &&
        dataStart + dataLength <= length - info.objectLength) {
        memcpy(plain, header + dataStart, (size_t)dataLength);
        status = cryptDecrypt(session, plain, dataLength);
        plain[dataLength] = '\0';
    } else if (status == STATUS_OK) {
        status = STATUS_BAD_DATA;
    }
    (void)cryptDestroyContext(session);
    return status;
}

int main(void) {
    unsigned char* object;
    const int length = encryptMessage(&object);
    printf("encrypted %d bytes of message into %d bytes\n", (int)strlen(message), length);

    char plain[sizeof message];
    CHECK(decryptMessage(object, length, passPhrase, plain));
    if (strcmp(plain, message) != 0) {
        fprintf(stderr, "decrypted text differs\n");
        return 1;
    }
    printf("decrypted: %s\n", plain);

    const int wrong = decryptMessage(object, length, "wrong pass phrase", plain);
    if (wrong != STATUS_WRONG_KEY && wrong != STATUS_BAD_DATA) {
        fprintf(stderr, "a wrong pass phrase gave status %d\n", wrong);
        return 1;
    }
    printf("a wrong pass phrase is refused (status %d)\n", wrong);
    free(object);
    return 0;
}
