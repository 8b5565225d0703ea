// core/status_text.cpp: every status of the public header in words, for callers' messages.
#include "tessera.h"

namespace {

// Turns a status code into a short English phrase that a caller can put in its own message. A
// constant table pairs codes with phrases, and the one exported function scans it from the top and
// hands back the phrase of the first row that matches. Nothing here is written at run time, so
// there is no call order to respect and concurrent lookups cannot disturb each other. A code
// without a row still yields a usable string, never null.
struct StatusText {
    // The lookup key. The scan compares it for equality only, so rows need be neither sorted nor
    // contiguous; were two rows to share a value, the later one would never be reached.
    int status;
    // Points to a string literal, which lives as long as the program.
    const char* text;
};

// One row per status the header defines; tests/public/status_text_test.cpp holds the header to it.
constexpr StatusText kTexts[] = {
    {STATUS_OK, "success"},
    {STATUS_ERROR, "the operation failed"},
    {STATUS_SELFTEST, "the algorithm failed its self-test and is disabled"},
    {STATUS_WEAK_KEY, "the key is a weak DES key"},
    {STATUS_BAD_ARG1, "argument 1 was refused"},
    {STATUS_BAD_ARG2, "argument 2 was refused"},
    {STATUS_BAD_ARG3, "argument 3 was refused"},
    {STATUS_BAD_ARG4, "argument 4 was refused"},
    {STATUS_BAD_ARG5, "argument 5 was refused"},
    {STATUS_BAD_ARG6, "argument 6 was refused"},
    {STATUS_BAD_ARG7, "argument 7 was refused"},
    {STATUS_BAD_ARG8, "argument 8 was refused"},
    {STATUS_BAD_ARG9, "argument 9 was refused"},
    {STATUS_NO_MEMORY, "out of memory"},
    {STATUS_NOT_INITED, "the library or object is not initialised"},
    {STATUS_INITED, "already initialised"},
    {STATUS_NO_ALGO, "the algorithm is not available"},
    {STATUS_NO_MODE, "the algorithm is not available in this mode"},
    {STATUS_NO_KEY, "no key is loaded"},
    {STATUS_NO_IV, "no IV is set"},
    {STATUS_NO_LOCK, "secure memory could not be locked"},
    {STATUS_NO_RANDOM, "the random pool is not seeded yet"},
    {STATUS_NOT_AVAILABLE, "the operation does not apply to this kind of key"},
    {STATUS_WRONG_KEY, "wrong key or pass phrase"},
    {STATUS_INCOMPLETE, "the hash is not complete"},
    {STATUS_COMPLETE, "the hash is already complete"},
    {STATUS_ORPHAN, "objects were left open"},
    {STATUS_OVERFLOW, "the data is too large for the key"},
    {STATUS_PKC_FAILED, "the public-key operation failed"},
    {STATUS_BAD_DATA, "the data is malformed or of the wrong kind"},
    {STATUS_BAD_SIGNATURE, "the signature does not match"},
    {STATUS_KEY_EXPIRED, "the key has expired"},
    {STATUS_KEY_REVOKED, "the key has been revoked"},
    {STATUS_KEY_STUB, "the secret key is a stub: its secret part is not in this file"},
    {STATUS_KEY_TRUNCATED, "the key has more than 32 subkeys or user IDs: the rest are not read"},
    {STATUS_KEYSET_OPEN, "the keyset could not be opened"},
    {STATUS_NOT_FOUND, "no matching key was found"},
    {STATUS_READ_ONLY, "the keyset is read-only"},
    {STATUS_DUPLICATE, "the keyset already holds this key"},
    {STATUS_UNSUPPORTED_KEY, "the key is of a kind or size the library does not use"},
    {STATUS_ENCRYPTED_KEY, "the key is encrypted: its pass phrase is needed"},
    {STATUS_SMALL_ORDER, "the peer's public value has small order (an all-zero shared secret)"},
    {STATUS_UNSUPPORTED_CURVE,
     "the EC key's curve is not supported (P-256 and P-384, by name, are)"},
    {STATUS_AEAD_LIMIT, "the message or the key's nonces passed the algorithm's limit"},
    {STATUS_AEAD_ORDER, "authenticated encryption call out of order"},
    {STATUS_TRUNCATED, "the encrypted file ends early"},
    {STATUS_INFLATE_LIMIT, "the compressed data would inflate past its limit"},
    {STATUS_UNAUTHENTICATED, "the data has no integrity protection (refused unless allowed)"},
    {STATUS_SIGNATURE_EXPIRED, "the signature has expired"},
    {STATUS_NOT_SIGNING_KEY, "the key is not one for signatures"},
    {STATUS_KEY_UNBOUND, "the key's self-signature or binding signature does not verify"},
    {STATUS_UNSUPPORTED_COMPRESSION, "the OpenPGP data is compressed, which is not read here"},
    {STATUS_ENVELOPE_IO, "a read or write of the envelope's stream failed"},
};

} // namespace

// The result points into static storage: the caller may keep it but must not free or modify it.
// For example, STATUS_BAD_ARG2 fails to match the first five rows and returns "argument 2 was
// refused" from the sixth.
extern "C" const char* cryptStatusText(int status) noexcept {
    // A miss costs a pass over the whole table.
    for (const StatusText& row : kTexts)
        if (row.status == status) return row.text;
    // Reached for any integer that has no row, so a status added to the header without one still
    // compiles and ends up here.
    return "unknown status";
}
