// envelope/pgp.h: the OpenPGP message format's pieces, for the exports in pgp.cpp, the unit tests
// and the fuzz targets.
#pragma once

#include "tessera.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pgpmsg {

using Bytes = std::vector<std::uint8_t>;

inline constexpr long MAX_HEADER_PACKET = 16384; // a key packet, marker or signature read whole
inline constexpr int MAX_NESTING = 3;            // compressed packets inside each other
inline constexpr std::size_t ARMOR_LINE_MAX = 4096;

// Cipher and hash numbers of the format, and what they are here.
struct CipherInfo {
    int id, algorithm, keyLength, blockSize;
};
// CAST5 (gpg 1.4's default for pass phrases) has no context row: read with its own code.
inline constexpr int CAST5_OWN = -3;
[[nodiscard]] const CipherInfo* cipherById(int id) noexcept; // null for one not built
[[nodiscard]] int hashById(int id) noexcept;                 // ALGO_*, or 0

// Packet lengths: a new-format length or a whole header at p, the bytes used, 0 for more
// needed, STATUS_BAD_DATA for a header that is none; an old-format header without a length is
// LENGTH_INDETERMINATE (the caller says for which packets it takes one).
enum : int { LENGTH_DEFINITE = 0, LENGTH_PARTIAL = 1, LENGTH_INDETERMINATE = 2 };
[[nodiscard]] int parseLength(const std::uint8_t* p, std::size_t n, std::uint64_t* length,
                              int* kind);
[[nodiscard]] int parseHeader(const std::uint8_t* p, std::size_t n, int* tag, std::uint64_t* length,
                              int* kind);
void putLength(Bytes* o, std::size_t n); // the shortest new-format length

// CRC-24 of the armor's checksum line.
std::uint32_t crc24(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept;
inline constexpr std::uint32_t CRC24_INIT = 0xB704CE;

// The armor's writer under any label ("MESSAGE", "SIGNATURE"): whole 48-byte groups of pending
// become lines; at the end the rest, the checksum and the END line.
struct ArmorText {
    std::uint32_t crc = CRC24_INIT;
    Bytes pending;
    void begin(std::string* out, const char* label);
    void add(const std::uint8_t* data, std::size_t length, std::string* out);
    void end(std::string* out, const char* label);
};

// The messages' writer: "PGP MESSAGE" armor, begun with the first bytes.
struct ArmorWriter {
    ArmorText text;
    bool begun = false;
    void write(const std::uint8_t* data, std::size_t length, bool end, Bytes* out);
};

// The armor's reader, fed in pieces: the message's bytes are appended to out. Lines are
// complete groups of four characters; header lines are "Name: value" and passed over; the
// checksum, when there, must match at the END line, whose label is the BEGIN line's.
struct ArmorReader {
    // What the caller reads: a label it requires (null: any, kept in label), whether text
    // before the BEGIN line is passed over (else only blank lines), and its statuses for a
    // checksum that does not match and armor without its END line.
    const char* wanted = "MESSAGE";
    bool textBefore = true;
    int checksumStatus = STATUS_BAD_SIGNATURE;
    int truncatedStatus = STATUS_TRUNCATED;

    int state = 0; // 0 before the begin line, 1 header lines, 2 data, 3 after the end line
    std::string label;
    std::string line;
    std::uint32_t crc = CRC24_INIT;
    bool sawChecksum = false;
    std::uint32_t checksum = 0;
    bool sawPad = false;
    [[nodiscard]] int feed(const std::uint8_t* data, std::size_t length, Bytes* out);
    [[nodiscard]] int finish(); // STATUS_BAD_DATA without armor, truncatedStatus before END
  private:
    [[nodiscard]] int takeLine(Bytes* out);
};

// The string-to-key specifier at data (type, hash, salt, count): its length, or a negative
// status. The count is capped at the largest the one-byte code gives.
struct S2k {
    int type = 0, hash = 0;
    std::uint8_t salt[8] = {};
    std::uint64_t count = 0;
};
[[nodiscard]] int parseS2k(const std::uint8_t* data, std::size_t length, S2k* s2k) noexcept;
[[nodiscard]] int deriveS2k(const S2k& s2k, const std::uint8_t* pass, std::size_t passLength,
                            std::uint8_t* key, int keyLength);
inline constexpr std::uint64_t S2K_COUNT_MAX = 65011712;

// AES key wrap (RFC 3394) under a 16-, 24- or 32-byte key.
[[nodiscard]] int aesWrap(const std::uint8_t* kek, int kekLength, const std::uint8_t* in,
                          std::size_t length, std::uint8_t* out);
[[nodiscard]] int aesUnwrap(const std::uint8_t* kek, int kekLength, const std::uint8_t* in,
                            std::size_t length, std::uint8_t* out); // out: length - 8 bytes

// The ECDH key-encryption key of RFC 6637 for a Curve25519 key: SHA-256 over the shared
// secret and the parameters naming the recipient's fingerprint; kdfCipher AES-128/192/256.
[[nodiscard]] int ecdhKek(const std::uint8_t shared[32], const std::uint8_t fingerprint[20],
                          int kdfHash, int kdfCipher, std::uint8_t* kek, int* kekLength);

// One compression layer (ZIP: raw deflate; ZLIB) of the writer or the reader.
struct Compressor;
struct CompressorDeleter {
    void operator()(Compressor* c) const noexcept;
};
using CompressorPtr = std::unique_ptr<Compressor, CompressorDeleter>;
[[nodiscard]] int startDeflate(int algorithm, CompressorPtr* out);
[[nodiscard]] int startInflate(int algorithm, CompressorPtr* out);
// Deflate: the compressed bytes for in appended to out; finish flushes the end.
[[nodiscard]] int deflateSome(Compressor* c, const std::uint8_t* in, std::size_t length,
                              bool finish, Bytes* out);
// Inflate: at most room bytes to out from in, consuming what it takes (*used); *ended at the
// stream's end.
[[nodiscard]] int inflateSome(Compressor* c, const std::uint8_t* in, std::size_t length,
                              std::size_t* used, std::uint8_t* out, std::size_t room,
                              std::size_t* made, bool* ended);

// Inflates through c within the caps of a message whose reader has taken `pushed` bytes:
// PGP_INFLATE_RATIO times those (plus a slack) and `limit` in all, counted in *inflated and
// checked as the output grows. The output goes to sink in pieces; in null (length 0) drains
// what zlib still holds. *ended at the stream's end; bytes after it are not read.
using InflateSink = int (*)(void* context, const std::uint8_t* data, std::size_t length);
inline constexpr std::uint64_t INFLATE_SLACK = 1 << 20;
[[nodiscard]] int inflateCapped(Compressor* c, const std::uint8_t* in, std::size_t length,
                                std::uint64_t pushed, long long limit, std::uint64_t* inflated,
                                bool* ended, InflateSink sink, void* context);

// The packets of decrypted data (literal, compressed, signatures passed over) read as decryption
// reads them, with the caps of a message of `length` bytes: the literal data to out.
[[nodiscard]] int readPlaintext(const std::uint8_t* data, std::size_t length, Bytes* out);

} // namespace pgpmsg
