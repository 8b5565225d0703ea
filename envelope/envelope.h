// envelope/envelope.h: the envelope handle table's record head, and the age file format's pieces,
// for the exports in age.cpp, the unit tests and the fuzz target.
#pragma once

#include "tessera.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace envelope {
// The first members of every record in the envelope handle table (age and envelope handles):
// which kind it is, and its handle.
struct RecordHead {
    std::uint32_t magic = 0;
    int handle = 0;
};
inline constexpr std::uint32_t AGE_MAGIC = 0x41676531;      // "Age1"
inline constexpr std::uint32_t ENVELOPE_MAGIC = 0x456e7631; // "Env1"
inline constexpr std::uint32_t PGPSIG_MAGIC = 0x50677331;   // "Pgs1": OpenPGP signature streams
inline constexpr std::uint32_t PGP_MAGIC = 0x50475021;      // "PGP!": OpenPGP message streams
// Puts a new record in the envelope handle table and then marks it with its kind's magic:
// STATUS_OK with *handle set, or STATUS_NO_MEMORY (the record stays the caller's to delete).
int registerHead(RecordHead* record, std::uint32_t magic, int* handle) noexcept;
// The record of `handle`, taken out of reach of new calls (retired) when it is of the kind
// `magic`, for the caller to unregister and destroy; null, the table as it was, for any other.
RecordHead* retireHead(int handle, std::uint32_t magic) noexcept;
// cryptEnd: every envelope, age and OpenPGP handle still open, destroyed.
int closeAll() noexcept;
} // namespace envelope

namespace age {

inline constexpr std::size_t CHUNK = 65536; // plaintext bytes of every chunk but the last
inline constexpr std::size_t TAG = 16;

// Bech32 (checksum constant 1, no length limit): lower case out; in, one case only.
std::string bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t length);
[[nodiscard]] bool bech32Decode(std::string_view text, std::string* hrp,
                                std::vector<std::uint8_t>* data);

// Base64 of the standard alphabet. The header's form has no padding; decoding refuses a
// character outside the alphabet and unused bits that are not zero.
std::string base64Encode(const std::uint8_t* data, std::size_t length, bool pad);
[[nodiscard]] bool base64DecodeRaw(std::string_view text, std::vector<std::uint8_t>* out);

struct Stanza {
    std::vector<std::string> args; // args[0] is the kind
    std::vector<std::uint8_t> body;
};
struct Header {
    std::vector<Stanza> stanzas;
    std::size_t macd = 0;   // bytes the MAC covers: up to and including "---"
    std::size_t length = 0; // the whole header, its last newline included
    std::uint8_t mac[32] = {};
};
// The header at the start of data: STATUS_OK, STATUS_INCOMPLETE while its last line has not
// arrived, or STATUS_BAD_DATA.
[[nodiscard]] int parseHeader(const std::uint8_t* data, std::size_t length, Header* header);
// The header's text without the MAC's value, through "---".
std::string formatStanzas(const std::vector<Stanza>& stanzas);

// The ASCII armor's reader, fed in pieces: decoded bytes are appended to out.
struct ArmorReader {
    int state = 0; // 0 before the begin line, 1 in the data, 2 after the end line
    bool lastLine = false;
    std::size_t leading = 0; // whitespace before the begin line
    std::string line;
    [[nodiscard]] int feed(const std::uint8_t* data, std::size_t length,
                           std::vector<std::uint8_t>* out);
    [[nodiscard]] int finish() const; // STATUS_TRUNCATED before the end line
};
// The writer: whole 48-byte groups of pending become lines; at the end the rest and the end line.
void armorWrite(std::vector<std::uint8_t>* pending, std::string* out, bool end);

// A Bech32 key of 32 bytes under the human-readable part hrp ("age", "age-secret-key-").
[[nodiscard]] bool keyFromText(const char* text, std::string_view hrp, std::uint8_t key[32]);

inline constexpr std::string_view ARMOR_BEGIN = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view ARMOR_END = "-----END AGE ENCRYPTED FILE-----";

} // namespace age
