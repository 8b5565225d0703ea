// envelope/pgp_format.cpp: the OpenPGP message format's building blocks: algorithm numbers,
// the ASCII armor, string-to-key, AES key wrap, the ECDH key derivation and compression (zlib,
// reached from this file only).
#include "core/bytes.h"
#include "envelope/pgp.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <zlib.h>

namespace pgpmsg {
namespace {

// Turns binary packets into armored text and back, reads and writes packet lengths, derives keys
// from pass phrases or a shared secret, wraps keys and runs zlib streams. The pieces are
// independent building blocks that report errors as negative statuses. The armor reader and writer
// and the compression layer keep state between calls, so one object serves one stream, fed in
// order and then finished. Hash and cipher contexts live in small guard structs that destroy them
// on every return path, and buffers that held key material or plain text are wiped after use.
constexpr CipherInfo kCiphers[] = {
    {1, ALGO_IDEA, 16, 8}, {2, ALGO_3DES, 24, 8}, {3, CAST5_OWN, 16, 8}, {4, ALGO_BLOWFISH, 16, 8},
    {7, ALGO_AES, 16, 16}, {8, ALGO_AES, 24, 16}, {9, ALGO_AES, 32, 16},
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the six-bit value, or -1 for a character outside the alphabet. '=' counts as outside too,
// so takeLine has to deal with padding before it calls this.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Packs the bytes into the top of a 24-bit value, cuts it into four six-bit indexes and puts '='
// where no input byte reached. The bytes 4D 61 give 0x4D6100, so the indexes 19, 22, 4 and the
// text "TWE=".
void encodeGroup(const std::uint8_t* p, std::size_t n, std::string* out) { // n: 1 to 3
    const std::uint32_t v =
        (std::uint32_t{p[0]} << 16) | (n > 1 ? std::uint32_t{p[1]} << 8 : 0) | (n > 2 ? p[2] : 0);
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out->push_back(n > 2 ? kAlphabet[v & 63] : '=');
}

// A hash context over data, for the string-to-key.
struct HashContext {
    // 0 means that no context is held, so a failed creation must put it back to 0 or the
    // destructor would destroy a handle that never existed.
    int handle = 0;
    ~HashContext() {
        if (handle != 0) (void)cryptDestroyContext(handle);
    }
};

} // namespace

// The pointer is into the static table, so callers neither free it nor worry about its lifetime.
// The CAST5 row is returned without asking cryptAlgoAvailable, as its negative algorithm number is
// no context algorithm; callers must check for CAST5_OWN before creating a context from the row.
const CipherInfo* cipherById(int id) noexcept {
    for (const CipherInfo& c : kCiphers)
        if (c.id == id)
            return c.algorithm == CAST5_OWN || cryptAlgoAvailable(c.algorithm) == STATUS_OK
                       ? &c
                       : nullptr;
    return nullptr;
}

// The 0 for an unknown number is what parseS2k, deriveS2k and ecdhKek test for before they touch a
// hash.
int hashById(int id) noexcept {
    switch (id) {
    case 1:
        return ALGO_MD5;
    case 2:
        return ALGO_SHA;
    case 3:
        return ALGO_RIPEMD160;
    case 8:
        return ALGO_SHA256;
    case 9:
        return ALGO_SHA384;
    case 10:
        return ALGO_SHA512;
    case 11:
        return ALGO_SHA224;
    default:
        return 0;
    }
}

// Bit by bit with masks, as the keyring reader's: armor may carry secret keys in clear.
std::uint32_t crc24(std::uint32_t crc, const std::uint8_t* data, std::size_t length) noexcept {
    for (std::size_t i = 0; i < length; ++i) {
        // The byte enters at the top of the 24-bit register, so the result of one call can be
        // passed as crc to the next and data may be split anywhere.
        crc ^= std::uint32_t{data[i]} << 16;
        for (int b = 0; b < 8; ++b) {
            crc <<= 1;
            // The subtraction makes a mask of all ones when a bit was shifted out into position 24
            // and of zeros otherwise, so there is neither a branch nor a table lookup that depends
            // on the data. The constant has bit 24 set itself, which clears the bit shifted out.
            crc ^= 0x1864CFBu & (0u - ((crc >> 24) & 1u));
        }
    }
    return crc & 0xFFFFFF;
}

void ArmorText::begin(std::string* out, const char* label) {
    // The second newline is the blank line that ends the header section; takeLine stays in state 1
    // until it sees one.
    out->append("-----BEGIN PGP ").append(label).append("-----\n\n");
}

// The checksum covers the bytes as they arrive, while the text waits for full lines: 48 bytes
// become 64 characters. Up to 47 bytes stay in pending for the next call, so the line breaks don't
// depend on how the caller splits the data.
void ArmorText::add(const std::uint8_t* data, std::size_t length, std::string* out) {
    crc = crc24(crc, data, length);
    pending.insert(pending.end(), data, data + length);
    std::size_t at = 0;
    for (; pending.size() - at >= 48; at += 48) {
        for (std::size_t i = 0; i < 48; i += 3) encodeGroup(pending.data() + at + i, 3, out);
        out->push_back('\n');
    }
    // One erase after the loop moves the remainder once, instead of once for each line written.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

// Only here may a group be short, since padding is allowed only at the end of the data. With 4
// bytes pending the groups take 3 and 1, and the last ends in "==". The crc is not set back, so
// another armor needs a fresh ArmorText.
void ArmorText::end(std::string* out, const char* label) {
    for (std::size_t i = 0; i < pending.size(); i += 3)
        encodeGroup(pending.data() + i, std::min<std::size_t>(3, pending.size() - i), out);
    if (!pending.empty()) out->push_back('\n');
    pending.clear();
    // The checksum is written high byte first, and three bytes fill a group exactly, so its line
    // is always '=' and four characters.
    const std::uint8_t sum[3] = {static_cast<std::uint8_t>(crc >> 16),
                                 static_cast<std::uint8_t>(crc >> 8),
                                 static_cast<std::uint8_t>(crc)};
    out->push_back('=');
    encodeGroup(sum, 3, out);
    out->append("\n-----END PGP ").append(label).append("-----\n");
}

// A call with length 0 and end set is valid: it writes what is pending and closes the armor, and
// as the very first call it gives an armor without data lines. Nothing may be written after end.
void ArmorWriter::write(const std::uint8_t* data, std::size_t length, bool end, Bytes* out) {
    std::string t;
    if (!begun) {
        text.begin(&t, "MESSAGE");
        begun = true;
    }
    text.add(data, length, &t);
    if (end) text.end(&t, "MESSAGE");
    out->insert(out->end(), t.begin(), t.end());
}

namespace {

// "-----BEGIN PGP X-----" or "-----END PGP X-----": X.
bool boundary(std::string_view l, std::string_view kind, std::string* label) {
    // The size test comes first so that the prefix and the closing dashes can't overlap and the
    // label's length can't wrap below zero. The label is changed only when the line matches.
    if (l.size() < kind.size() + 5 || l.substr(0, kind.size()) != kind ||
        l.substr(l.size() - 5) != "-----")
        return false;
    label->assign(l.substr(kind.size(), l.size() - kind.size() - 5));
    return true;
}

} // namespace

// Handles one line without its newline and moves state forward only. Bytes are appended to out
// before the checksum is known, so a caller must not rely on them until the END line has been
// accepted.
int ArmorReader::takeLine(Bytes* out) {
    std::string_view l(line);
    // Carriage returns and trailing blanks go first, so CRLF text works and a line of spaces
    // counts as the empty line that ends the headers.
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
        l.remove_suffix(1);
    if (state == 0) {
        // A BEGIN line with another label is treated like any other text: with textBefore set the
        // search goes on past it, otherwise it is an error.
        if (boundary(l, "-----BEGIN PGP ", &label) && (wanted == nullptr || label == wanted)) {
            state = 1;
            return STATUS_OK;
        }
        // text before the armor is passed over where the caller allows it
        return textBefore || l.empty() ? STATUS_OK : STATUS_BAD_DATA;
    }
    if (state == 1) {
        if (l.empty()) {
            state = 2;
        } else if (l.find(": ") == std::string_view::npos) {
            return STATUS_BAD_DATA;
        }
        return STATUS_OK;
    }
    if (state == 3) return STATUS_OK;
    // '-' is not in the base64 alphabet, so a line starting with dashes can't be data and must be
    // the matching END line.
    if (l.substr(0, 5) == "-----") {
        std::string endLabel;
        if (!boundary(l, "-----END PGP ", &endLabel) || endLabel != label) return STATUS_BAD_DATA;
        if (sawChecksum && checksum != crc) return checksumStatus;
        state = 3;
        return STATUS_OK;
    }
    if (sawChecksum) return STATUS_BAD_DATA; // nothing but the end line after the checksum
    // A data line can't start with '=', because padding is taken only in the third and fourth
    // places of a group, so this character marks the checksum without ambiguity.
    if (!l.empty() && l[0] == '=') {
        if (l.size() != 5) return STATUS_BAD_DATA;
        std::uint32_t v = 0;
        for (char c : l.substr(1)) {
            const int d = base64Value(c);
            if (d < 0) return STATUS_BAD_DATA;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        checksum = v;
        sawChecksum = true;
        return STATUS_OK;
    }
    // Padding ends the data, so after it only empty lines, the checksum or the END line are
    // accepted.
    if (sawPad && !l.empty()) return STATUS_BAD_DATA; // data after the padding
    if (l.size() % 4 != 0) return STATUS_BAD_DATA;
    const std::size_t before = out->size();
    for (std::size_t i = 0; i < l.size(); i += 4) {
        int v[4];
        int pads = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = l[i + j];
            // '=' counts as padding only in the last two places of the line's last group. The pads
            // test below then refuses a character after it, so "TW=E" fails.
            if (c == '=' && j >= 2 && i + 4 == l.size()) {
                v[j] = 0;
                ++pads;
            } else if (pads > 0 || (v[j] = base64Value(c)) < 0) {
                return STATUS_BAD_DATA;
            }
        }
        const std::uint32_t w =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out->push_back(static_cast<std::uint8_t>(w >> 16));
        // Each pad removes one byte: "TWE=" decodes to 0x4D6100 with one pad, and only 4D and 61
        // are kept.
        if (pads < 2) out->push_back(static_cast<std::uint8_t>(w >> 8));
        if (pads < 1) out->push_back(static_cast<std::uint8_t>(w));
        if (pads > 0) sawPad = true;
    }
    // Only the bytes this line added are summed, since out may already hold earlier lines or other
    // content of the caller's.
    crc = crc24(crc, out->data() + before, out->size() - before);
    return STATUS_OK;
}

// An unfinished line is kept in line between calls, so the input may be cut anywhere. The length
// limit bounds that memory when no newline comes. After an error the reader must not be fed again,
// as the failed line is still held.
int ArmorReader::feed(const std::uint8_t* data, std::size_t length, Bytes* out) {
    for (std::size_t i = 0; i < length && state != 3; ++i) { // what follows the armor is not read
        if (data[i] != '\n') {
            if (line.size() >= ARMOR_LINE_MAX) return STATUS_BAD_DATA;
            line.push_back(static_cast<char>(data[i]));
            continue;
        }
        if (int status = takeLine(out); status < 0) return status;
        line.clear();
    }
    return STATUS_OK;
}

// To be called once after the last feed. It takes a last line that had no newline, which lets an
// END line at the very end of the input count.
int ArmorReader::finish() {
    if (state != 3 && !line.empty()) {
        // Data in such a last line can be dropped, because without an END line after it the result
        // is an error anyway. If it was cut inside a group of four, takeLine's STATUS_BAD_DATA is
        // returned rather than truncatedStatus.
        Bytes unused;
        if (int status = takeLine(&unused); status < 0) return status;
        line.clear();
    }
    if (state == 0) return STATUS_BAD_DATA; // no armor at all
    return state == 3 ? STATUS_OK : truncatedStatus;
}

// A new-format length at p: bytes used, 0 for more needed.
int parseLength(const std::uint8_t* p, std::size_t n, std::uint64_t* length, int* kind) {
    if (n < 1) return 0;
    const unsigned b = p[0];
    *kind = LENGTH_DEFINITE;
    // The first byte selects the form: below 192 it is the length itself, 192 to 223 starts a
    // two-byte length, 224 to 254 is a partial chunk and 255 precedes four bytes.
    if (b < 192) {
        *length = b;
        return 1;
    }
    if (b < 224) {
        // The two-byte form starts where the one-byte form stops: 192, 0 means 192 and 223, 255
        // means 8383.
        if (n < 2) return 0;
        *length = ((std::uint64_t{b} - 192) << 8) + p[1] + 192;
        return 2;
    }
    if (b < 255) {
        *length = std::uint64_t{1} << (b & 0x1F);
        *kind = LENGTH_PARTIAL;
        // A partial length is a power of two given by the low five bits, from 1 for 224 up to 2^30
        // for 254. Another length follows after that many bytes of data.
        return 1;
    }
    if (n < 5) return 0;
    *length = (std::uint64_t{p[1]} << 24) | (std::uint64_t{p[2]} << 16) |
              (std::uint64_t{p[3]} << 8) | p[4];
    return 5;
}

// A packet header at p: bytes used, 0 for more needed, or STATUS_BAD_DATA.
int parseHeader(const std::uint8_t* p, std::size_t n, int* tag, std::uint64_t* length, int* kind) {
    if (n < 1) return 0;
    const unsigned b = p[0];
    // Each header has its top bit set, so a clear one shows at once that this is no packet start,
    // and waiting for more bytes would not help.
    if ((b & 0x80) == 0) return STATUS_BAD_DATA;
    if (b & 0x40) {
        *tag = static_cast<int>(b & 0x3F);
        const int used = parseLength(p + 1, n - 1, length, kind);
        // A 0 from parseLength must stay 0; adding the tag byte to it would make an incomplete
        // header look complete.
        return used == 0 ? 0 : used + 1;
    }
    *tag = static_cast<int>((b >> 2) & 0x0F);
    // In the old format bits 2 to 5 are the tag and the low two bits choose 1, 2 or 4 length
    // bytes. 0x99 gives tag 6 and type 1, so two length bytes follow and the header takes 3.
    const int type = static_cast<int>(b & 3);
    if (type == 3) {
        *kind = LENGTH_INDETERMINATE;
        *length = 0;
        return 1;
    }
    const int bytes = 1 << type;
    if (n < static_cast<std::size_t>(1 + bytes)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[1 + i];
    *length = v;
    *kind = LENGTH_DEFINITE;
    return 1 + bytes;
}

// The limits mirror parseLength: 1000 less 192 is 808, which is 3 * 256 + 40, so the bytes are 195
// and 40. From 8384 on the five-byte form is used, which holds lengths below 2^32.
void putLength(Bytes* o, std::size_t n) {
    if (n < 192) {
        o->push_back(static_cast<std::uint8_t>(n));
    } else if (n < 8384) {
        o->push_back(static_cast<std::uint8_t>(((n - 192) >> 8) + 192));
        o->push_back(static_cast<std::uint8_t>(n - 192));
    } else {
        o->push_back(255);
        for (int i = 3; i >= 0; --i) o->push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
}

// Returns how many bytes the specifier took, so the caller knows where the next field starts. The
// hash is checked before the type, and a type other than 0, 1 or 3 gives STATUS_NO_ALGO.
int parseS2k(const std::uint8_t* data, std::size_t length, S2k* s2k) noexcept {
    if (length < 2) return STATUS_BAD_DATA;
    s2k->type = data[0];
    s2k->hash = data[1];
    if (hashById(s2k->hash) == 0) return STATUS_NO_ALGO;
    switch (s2k->type) {
    case 0:
        return 2;
    case 1:
        if (length < 10) return STATUS_BAD_DATA;
        std::memcpy(s2k->salt, data + 2, 8);
        return 10;
    case 3: {
        if (length < 11) return STATUS_BAD_DATA;
        std::memcpy(s2k->salt, data + 2, 8);
        const unsigned c = data[10];
        // The low four bits are a mantissa and the high four an exponent: 0x60 gives 16 << 12, or
        // 65536 bytes, and 0xFF gives 31 << 21, which is S2K_COUNT_MAX.
        s2k->count = std::uint64_t{16 + (c & 15)} << ((c >> 4) + 6);
        return 11;
    }
    default:
        return STATUS_NO_ALGO;
    }
}

// Fills the key from as many hash rounds as it needs. With a 20-byte hash and a 32-byte key, round
// 0 gives 20 bytes and round 1 the other 12.
int deriveS2k(const S2k& s2k, const std::uint8_t* pass, std::size_t passLength, std::uint8_t* key,
              int keyLength) {
    const int algorithm = hashById(s2k.hash);
    if (algorithm == 0) return STATUS_NO_ALGO;
    if (s2k.count > S2K_COUNT_MAX) return STATUS_BAD_DATA; // never from the one-byte code
    // Salt and pass phrase, repeated to fill a block of input; the count is at least one copy.
    Bytes unit;
    if (s2k.type != 0) unit.insert(unit.end(), s2k.salt, s2k.salt + 8);
    unit.insert(unit.end(), pass, pass + passLength);
    // The count is in bytes hashed, not in repetitions. Types 0 and 1 hash their unit once, and a
    // pass phrase longer than the count is still hashed whole.
    std::uint64_t total = std::max<std::uint64_t>(s2k.type == 3 ? s2k.count : 0, unit.size());
    Bytes block;
    // The block holds whole copies only, so sending it again continues the repetition without a
    // seam. A 13-byte unit gives 5041 copies or 65533 bytes; a count of 65536 then takes the block
    // once and its first 3 bytes. The inner max avoids a division by zero for an empty unsalted
    // pass phrase.
    const std::size_t copies =
        std::max<std::size_t>(1, 65536 / std::max<std::size_t>(1, unit.size()));
    for (std::size_t i = 0; i < copies; ++i) block.insert(block.end(), unit.begin(), unit.end());
    int made = 0;
    int status = STATUS_OK;
    for (int round = 0; made < keyLength && status == STATUS_OK; ++round) {
        HashContext h;
        status = cryptCreateContextEx(&h.handle, algorithm, MODE_NONE, ARG_NO_PARAMETER);
        if (status < 0) {
            h.handle = 0;
            break;
        }
        std::uint8_t zeros[64] = {};
        // Each later round first hashes as many zero bytes as its number, which makes its output
        // differ from that of the rounds before it.
        if (round > 0) status = cryptEncrypt(h.handle, zeros, round);
        for (std::uint64_t left = total; left > 0 && status == STATUS_OK;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            status = cryptEncrypt(h.handle, block.data(), static_cast<int>(n));
            left -= n;
        }
        // A call with length 0 ends the hash; only then is the value read from the context.
        if (status == STATUS_OK) status = cryptEncrypt(h.handle, zeros, 0);
        QueryInfo q{};
        if (status == STATUS_OK) status = cryptQueryContext(h.handle, &q);
        int size = 0;
        // This hash of nothing is made only to learn the digest's size. It overwrites zeros, which
        // is harmless as each round declares its own.
        if (status == STATUS_OK) status = cryptHashBuffer(algorithm, nullptr, 0, zeros, &size);
        if (status == STATUS_OK) {
            const int n = std::min(size, keyLength - made);
            std::memcpy(key + made, q.hashValue, static_cast<std::size_t>(n));
            made += n;
        }
        wipe(&q, sizeof q);
    }
    wipe(unit.data(), unit.size());
    wipe(block.data(), block.size());
    return status;
}

namespace {

// Owns one AES context in ECB mode, the single-block operation that key wrap is built on. If
// loading the key fails, the handle stays set and the destructor still frees it.
struct EcbContext {
    int handle = 0;
    ~EcbContext() {
        if (handle != 0) (void)cryptDestroyContext(handle);
    }
    int open(const std::uint8_t* key, int length, bool decrypt) {
        (void)decrypt;
        if (int status = cryptCreateContextEx(&handle, ALGO_AES, MODE_ECB, ARG_NO_PARAMETER);
            status < 0) {
            handle = 0;
            return status;
        }
        return cryptLoadContext(handle, key, length);
    }
};

constexpr std::uint8_t kWrapIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

} // namespace

// Writes length + 8 bytes to out, which must not overlap in because the input is copied with
// memcpy. The input is whole 8-byte blocks and at least two of them.
int aesWrap(const std::uint8_t* kek, int kekLength, const std::uint8_t* in, std::size_t length,
            std::uint8_t* out) {
    if (length % 8 != 0 || length < 16) return STATUS_BAD_ARG4;
    EcbContext aes;
    if (int status = aes.open(kek, kekLength, false); status < 0) return status;
    const std::size_t n = length / 8;
    std::uint8_t a[8], b[16];
    std::memcpy(a, kWrapIv, 8);
    std::memcpy(out + 8, in, length);
    for (std::uint64_t j = 0; j < 6; ++j)
        for (std::size_t i = 1; i <= n; ++i) {
            std::memcpy(b, a, 8);
            std::memcpy(b + 8, out + 8 * i, 8);
            if (int status = cryptEncrypt(aes.handle, b, 16); status < 0) return status;
            // The step number runs from 1 to 6n across both loops and is mixed into a, high byte
            // first. For a 16-byte key n is 2, so the last step is 2 * 5 + 2 = 12.
            const std::uint64_t t = n * j + i;
            std::memcpy(a, b, 8);
            for (int k = 0; k < 8; ++k) a[7 - k] ^= static_cast<std::uint8_t>(t >> (8 * k));
            std::memcpy(out + 8 * i, b + 8, 8);
        }
    std::memcpy(out, a, 8);
    wipe(b, sizeof b);
    return STATUS_OK;
}

int aesUnwrap(const std::uint8_t* kek, int kekLength, const std::uint8_t* in, std::size_t length,
              std::uint8_t* out) {
    // The least input is the 8-byte check value and two blocks of key.
    if (length % 8 != 0 || length < 24) return STATUS_BAD_DATA;
    EcbContext aes;
    if (int status = cryptCreateContextEx(&aes.handle, ALGO_AES, MODE_ECB, ARG_NO_PARAMETER);
        status < 0) {
        aes.handle = 0;
        return status;
    }
    if (int status = cryptLoadContext(aes.handle, kek, kekLength); status < 0) return status;
    const std::size_t n = length / 8 - 1;
    std::uint8_t a[8], b[16];
    std::memcpy(a, in, 8);
    std::memcpy(out, in + 8, 8 * n);
    // Undoes aesWrap's steps in exactly the reverse order, from t = 6n down to 1. The decrement
    // inside the condition lets the unsigned j reach 0 without wrapping.
    for (std::uint64_t j = 6; j-- > 0;)
        for (std::size_t i = n; i >= 1; --i) {
            const std::uint64_t t = n * j + i;
            std::memcpy(b, a, 8);
            // The step number has to come off before decrypting, as wrapping mixed it in after
            // encrypting.
            for (int k = 0; k < 8; ++k) b[7 - k] ^= static_cast<std::uint8_t>(t >> (8 * k));
            std::memcpy(b + 8, out + 8 * (i - 1), 8);
            if (int status = cryptDecrypt(aes.handle, b, 16); status < 0) return status;
            std::memcpy(a, b, 8);
            std::memcpy(out + 8 * (i - 1), b + 8, 8);
        }
    wipe(b, sizeof b);
    // The integrity check value: compared in constant time, the key stays unread otherwise.
    if (cryptCompareConstantTime(a, kWrapIv, 8) != STATUS_OK) {
        // The unwrapped bytes are already in out at this point, so they are cleared before the
        // failure is reported. A wrong key and altered input give the same status.
        wipe(out, 8 * n);
        return STATUS_WRONG_KEY;
    }
    return STATUS_OK;
}

// The kdfHash number may be any that hashById knows except MD5, not just SHA-256. The fields must
// go into input in this exact order and with these lengths, or the sender and the recipient derive
// different keys. kek needs room for the chosen cipher's key, up to 32 bytes.
int ecdhKek(const std::uint8_t shared[32], const std::uint8_t fingerprint[20], int kdfHash,
            int kdfCipher, std::uint8_t* kek, int* kekLength) {
    static constexpr std::uint8_t oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                           0x97, 0x55, 0x01, 0x05, 0x01};
    const int algorithm = hashById(kdfHash);
    const CipherInfo* c = cipherById(kdfCipher);
    if (algorithm == 0 || algorithm == ALGO_MD5 || c == nullptr || c->algorithm != ALGO_AES)
        return STATUS_NO_ALGO;
    // The leading four bytes are a block counter of 1. One hash is all that is made, so a digest
    // shorter than the key is refused below: SHA-224's 28 bytes can't serve a 32-byte key.
    Bytes input = {0, 0, 0, 1};
    input.insert(input.end(), shared, shared + 32);
    input.push_back(sizeof oid);
    input.insert(input.end(), oid, oid + sizeof oid);
    input.push_back(18);
    input.insert(input.end(),
                 {3, 1, static_cast<std::uint8_t>(kdfHash), static_cast<std::uint8_t>(kdfCipher)});
    // The padding spaces count: the field is exactly 20 bytes long.
    constexpr std::string_view sender = "Anonymous Sender    ";
    input.insert(input.end(), sender.begin(), sender.end());
    input.insert(input.end(), fingerprint, fingerprint + 20);
    std::uint8_t digest[HASH_MAX_SIZE];
    int size = 0;
    int status =
        cryptHashBuffer(algorithm, input.data(), static_cast<int>(input.size()), digest, &size);
    wipe(input.data(), input.size());
    if (status < 0) return status;
    if (size < c->keyLength) return STATUS_NO_ALGO;
    std::memcpy(kek, digest, static_cast<std::size_t>(c->keyLength));
    *kekLength = c->keyLength;
    wipe(digest, sizeof digest);
    return STATUS_OK;
}

// Stays on the heap behind CompressorPtr because zlib's state points back to its z_stream, which
// therefore must not move. The inflating flag tells the deleter which of zlib's end functions
// fits.
struct Compressor {
    z_stream z{};
    bool inflating = false;
};

void CompressorDeleter::operator()(Compressor* c) const noexcept {
    if (c == nullptr) return;
    if (c->inflating)
        (void)inflateEnd(&c->z);
    else
        (void)deflateEnd(&c->z);
    delete c;
}

int startDeflate(int algorithm, CompressorPtr* out) {
    if (algorithm != 1 && algorithm != 2) return STATUS_NO_ALGO;
    auto c = CompressorPtr(new Compressor);
    // A negative window size makes zlib write raw deflate without header or checksum, for
    // algorithm 1; the positive one gives the zlib wrapping for algorithm 2. startInflate must
    // choose the same way.
    if (deflateInit2(&c->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, algorithm == 1 ? -15 : 15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        // Released from the pointer first, so that the deleter doesn't call deflateEnd on a stream
        // that was never set up.
        delete c.release();
        return STATUS_NO_MEMORY;
    }
    *out = std::move(c);
    return STATUS_OK;
}

int startInflate(int algorithm, CompressorPtr* out) {
    if (algorithm != 1 && algorithm != 2) return STATUS_NO_ALGO; // BZip2 is not built
    auto c = CompressorPtr(new Compressor);
    c->inflating = true;
    if (inflateInit2(&c->z, algorithm == 1 ? -15 : 15) != Z_OK) {
        c->inflating = false;
        delete c.release();
        return STATUS_NO_MEMORY;
    }
    *out = std::move(c);
    return STATUS_OK;
}

// Without finish zlib may hold the input back and append nothing yet. After a call with finish the
// stream is over and takes no more input. The length must fit zlib's uInt.
int deflateSome(Compressor* c, const std::uint8_t* in, std::size_t length, bool finish,
                Bytes* out) {
    c->z.next_in = const_cast<Bytef*>(in);
    c->z.avail_in = static_cast<uInt>(length);
    std::uint8_t buffer[65536];
    for (;;) {
        c->z.next_out = buffer;
        c->z.avail_out = sizeof buffer;
        const int r = deflate(&c->z, finish ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_ERROR) return STATUS_ERROR;
        out->insert(out->end(), buffer, buffer + (sizeof buffer - c->z.avail_out));
        // A full output buffer may mean that zlib has more to give, so without finish the loop
        // ends only when the input is used up and some room was left. With finish only
        // Z_STREAM_END shows that everything is out.
        if (finish ? r == Z_STREAM_END : c->z.avail_in == 0 && c->z.avail_out != 0) break;
    }
    wipe(buffer, sizeof buffer);
    return STATUS_OK;
}

int inflateSome(Compressor* c, const std::uint8_t* in, std::size_t length, std::size_t* used,
                std::uint8_t* out, std::size_t room, std::size_t* made, bool* ended) {
    c->z.next_in = const_cast<Bytef*>(in);
    // Very long input is taken in part, so the caller has to go by *used and call again with the
    // rest.
    c->z.avail_in = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
    c->z.next_out = out;
    c->z.avail_out = static_cast<uInt>(room);
    const int r = inflate(&c->z, Z_NO_FLUSH);
    *used = static_cast<std::size_t>(c->z.next_in - in);
    *made = room - c->z.avail_out;
    *ended = r == Z_STREAM_END;
    if (r == Z_MEM_ERROR) return STATUS_NO_MEMORY;
    // Z_BUF_ERROR only says that no progress was possible, for want of input or room. It comes
    // back as STATUS_OK with *used and *made at 0, which inflateCapped examines.
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return STATUS_BAD_DATA;
    return STATUS_OK;
}

// *inflated and *ended carry over between calls for one message, so the caller sets them to 0 and
// false once at the start. If *ended is already true, the call does nothing.
int inflateCapped(Compressor* c, const std::uint8_t* in, std::size_t length, std::uint64_t pushed,
                  long long limit, std::uint64_t* inflated, bool* ended, InflateSink sink,
                  void* context) {
    // The slack keeps short messages that compress very well from hitting the ratio; the limit
    // holds however much input came.
    const std::uint64_t cap = std::min<std::uint64_t>(PGP_INFLATE_RATIO * pushed + INFLATE_SLACK,
                                                      static_cast<std::uint64_t>(limit));
    std::uint8_t buffer[65536];
    int status = STATUS_OK;
    while (!*ended && status == STATUS_OK) {
        if (*inflated > cap) return STATUS_INFLATE_LIMIT;
        // Room for one byte more than the cap allows is what reveals an overrun. With 10 bytes
        // left the room is 11: output of exactly 10 passes, while an eleventh byte puts the count
        // over the cap and is refused before the sink sees it.
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - *inflated + 1));
        std::size_t used = 0, made = 0;
        status = inflateSome(c, in, length, &used, buffer, room, &made, ended);
        if (status < 0) break;
        *inflated += made;
        if (*inflated > cap) return STATUS_INFLATE_LIMIT;
        in += used;
        length -= used;
        // After output the loop runs again even with no input left, since zlib may still hold more
        // than the buffer took. A non-zero status from the sink ends it.
        if (made > 0) {
            status = sink(context, buffer, made);
        } else if (length == 0) {
            break; // nothing more held until more input comes
        } else if (used == 0) {
            // Input is left but zlib neither took nor made a byte, so another turn would loop
            // forever.
            status = STATUS_BAD_DATA; // no progress
        }
    }
    wipe(buffer, sizeof buffer);
    return status;
}

} // namespace pgpmsg
