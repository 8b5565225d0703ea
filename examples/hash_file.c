/* hash_file.c: print the SHA-1 of each file named on the command line, as sha1sum does. */
#include <stdio.h>
#include <tessera.h>

static int hashFile(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        perror(path);
        return 2;
    }
    int hash = 0;
    int status = cryptCreateContextEx(&hash, ALGO_SHA, MODE_NONE, ARG_NO_PARAMETER);
    unsigned char buffer[65536];
    size_t n;
    while (status == STATUS_OK && (n = fread(buffer, 1, sizeof buffer, file)) > 0)
        status = cryptEncrypt(hash, buffer, (int)n); /* a hash context absorbs what it is given */
    if (status == STATUS_OK && ferror(file)) status = STATUS_ERROR;
    fclose(file);
    QueryInfo info;
    if (status == STATUS_OK) status = cryptEncrypt(hash, buffer, 0); /* length 0 completes it */
    if (status == STATUS_OK) status = cryptQueryContext(hash, &info);
    if (status == STATUS_OK) {
        for (int i = 0; i < info.blockSize; i++) printf("%02x", info.hashValue[i]);
        printf("  %s\n", path);
    } else {
        fprintf(stderr, "%s: hashing failed (status %d)\n", path, status);
    }
    (void)cryptDestroyContext(hash);
    return status == STATUS_OK ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: hash_file FILE...\n");
        return 2;
    }
    int result = 0;
    for (int i = 1; i < argc; i++)
        if (hashFile(argv[i]) != 0) result = 1;
    return result;
}
