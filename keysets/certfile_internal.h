// keysets/certfile_internal.h: what the parts of the certificate and key file reader share: the
// element in memory, the DER helpers, the kinds of entry and the key parsers. The parts:
// certfile_der.cpp (elements and DER walking), certfile_names.cpp (subject names),
// certfile_keys.cpp (the keys of certificates and key files), certfile.cpp (bundles of entries
// and the requests over them).
#pragma once

#include "core/bytes.h"
#include "core/memory.h"
#include "encoding/encoding.h"
#include "keysets.h"

#include <cstdio>
#include <cstring>

namespace certfile {

inline constexpr long MAX_ELEMENT = 1L << 20; // what a request takes into memory at most
inline constexpr int MAX_ENCRYPTED_KEY = 8192;
inline constexpr int MAX_COMPONENT_BYTES = WIDE_COMPONENT_BYTES; // RSA_MAX_KEY_BITS
inline constexpr char privateKeyLabel[] = "private-key";         // 11 bytes, no terminator compared

// ---------------------------------------------------------------------------------------------
// Elements and DER (certfile_der.cpp)

// An element's DER header read from a file. 0: read; 1: the end of the file; -1: a header this
// reader does not take (indefinite length, more than four length bytes, cut short).
int readFileHeader(std::FILE* f, int* tag, long* length, long* headerBytes);

// The element at the file's position, header included, in a heap block wiped on release. A
// content beyond MAX_ELEMENT, or beyond the end of the file, is simply not there for the parse.
struct Element {
    void* block = nullptr;
    std::size_t capacity = 0;
    int size = 0;
    long start = 0;
    long total = 0; // header and content as the header states them
    Element() = default;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element() { clearFree(&block, capacity); }
    const std::uint8_t* bytes() const { return static_cast<const std::uint8_t*>(block); }
};

// The element at the file's position; STATUS_NOT_FOUND at the end of the file.
int takeElement(std::FILE* f, Element* e);

// Helpers over a memory stream: every one returns a negative value once the stream is bad.
int enter(ByteStream* s, int tag, int* length); // the tag byte must be `tag`; *length: content
int skip(ByteStream* s, int count);
int peekTag(ByteStream* s); // the next byte, left unread (these parses never push a byte back)
// An OBJECT IDENTIFIER's content into buffer; its length, or -1.
int readIdentifier(ByteStream* s, std::uint8_t* content, int size);
bool sameIdentifier(const std::uint8_t* content, int length, const std::uint8_t* stored,
                    int storedLength);
// One INTEGER into a component, without leading zero bytes. Negative values fail (-1); a value
// over 8192 bits is -2, a key this library cannot hold.
int readComponent(ByteStream* s, WideComponent* out);
// An algorithm identifier SEQUENCE: its OBJECT IDENTIFIER's content, parameters passed over.
int readAlgorithm(ByteStream* s, std::uint8_t* content, int size);

// ---------------------------------------------------------------------------------------------
// Subject names (certfile_names.cpp)

// The label of a subject name's content: its last common name, or failing that its last unit or
// organisation name. Other attributes are passed over; a name attribute whose value is no
// string makes the name malformed (-1).
int readName(ByteStream* s, int nameLength, char* out);

// ---------------------------------------------------------------------------------------------
// Entries and their keys (certfile_keys.cpp)

// ---------------------------------------------------------------------------------------------
// What an entry holds

enum class Kind {
    certificate,
    publicKeyInfo,
    rsaPublicKey,
    privateKeyInfo,
    rsaPrivateKey,
    ecPrivateKey, // SEC 1, named curve in its parameters
    encryptedKeyInfo,
    encryptedPem,
    rc4KeyFile,
    opensshPrivate, // keysets/openssh.cpp: "openssh-key-v1", encrypted or not
    opensshPublic,  // an authorized_keys line
    unsupported,
    malformed
};

// What reading an entry gave: the key's numbers (public or private), its label, and for a key
// this reader does not take the name of its kind.
struct EntryKey {
    WideComponents components;
    char label[ENTRY_USER_ID_KEPT + 1];
    char algorithmName[16];
    bool hasPrivate;
    int algorithm; // the context's: ALGO_ECDSA, ALGO_X25519 or ALGO_ED25519 for those keys; 0: RSA
};

// Result codes of the entry parsers besides STATUS_OK: the entry's key is of a kind not read.
inline constexpr int NOT_RSA = 1;
// An EC key on explicit parameters or a curve not built (the entry is named "EC").
inline constexpr int NOT_CURVE = 2;

int keyResult(int r);
void nameAlgorithm(const std::uint8_t* content, int length, char* out, std::size_t size);
// RSAPublicKey { n, e } into the first two components. -2: too large a key.
int readRsaPublicKey(ByteStream* s, WideComponents* c);
// RSAPrivateKey into the record's roles, p and q exchanged so that u = p^-1 mod q holds.
int readRsaPrivateKey(ByteStream* s, WideComponents* c);
int readPublicKeyInfo(ByteStream* s, EntryKey* key);
int readPrivateKeyInfo(ByteStream* s, EntryKey* key);
// A decrypted or clear private key, PKCS #8 or PKCS #1, from memory.
int readPrivateKeyBytes(const std::uint8_t* bytes, int size, bool pkcs8, EntryKey* key);
// A certificate's subject label and public key. The name is needed only for a request by
// name; by key identifier a name that does not parse leaves the label empty.
int readCertificate(ByteStream* s, bool needName, EntryKey* key);
// The "private-key" file, decrypted with the request's pass phrase.
int readRc4KeyFile(ByteStream* s, const KeyRequest* request, EntryKey* key);
// An encrypted PKCS #8 key or encrypted PEM key, decrypted by libcrypto. Without the right pass
// phrase STATUS_WRONG_KEY.
int readEncryptedKey(const std::uint8_t* bytes, int size, Kind kind, const KeyRequest* request,
                     EntryKey* key);
// An OpenSSH entry through keysets/openssh.cpp: a private key (or its clear public part, for a
// public request) or an authorized_keys line, with its comment as the label.
int readOpensshEntry(const std::uint8_t* bytes, int size, Kind kind, const KeyRequest* request,
                     EntryKey* key);

// EC keys (certfile_ec.cpp). The identifier's content is id-ecPublicKey; the parameters of an
// AlgorithmIdentifier element (length bytes from its tag) give the curve, P-256 or P-384 by name,
// else NOT_CURVE; a SubjectPublicKeyInfo's BIT STRING the point; an ECPrivateKey d (and the point,
// derived from d when absent), its curve from the caller (0: from its own parameters).
bool isEcIdentifier(const std::uint8_t* content, int length);
int readEcParameters(const std::uint8_t* algorithm, int length, int* curve);
int readEcPublicKey(ByteStream* s, int curve, EntryKey* key);
int readEcPrivateKey(ByteStream* s, int curve, EntryKey* key);

} // namespace certfile
