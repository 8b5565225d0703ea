// keysets/armor.cpp: text forms of key files: PEM blocks and radix-64 armored keyrings.
//
// Both decoders turn a whole text file into the binary stream the file readers already walk: a
// run of DER elements for PEM, the concatenated packets for armor. Decoded key files may hold
// private keys in clear, so the radix-64 digits are decoded and the armor checksum computed
// without branches or table lookups on their values; only line structure steers the parse.
#include "core/memory.h"
#include "keysets.h"

#include <cstring>

namespace {

constexpr std::size_t MAX_TEXT_FILE = std::size_t{16} << 20; // larger text is no key file
constexpr int MAX_LABEL = 64;
constexpr int MAX_DEK_INFO = 128;

// Masks: 0xFF when the comparison holds, else 0, computed without branches.
unsigned eqMask(unsigned a, unsigned b) {
    return ((((a ^ b) - 1u) >> 8) & 0xFFu);
}
unsigned geMask(unsigned a, unsigned b) { // a >= b, both below 256
    return (((b - a - 1u) >> 8) & 0xFFu);
}

// The value 0..63 of a radix-64 digit, or 0xFF for any other byte.
unsigned digitValue(unsigned c) {
    const unsigned upper = geMask(c, 'A') & geMask('Z', c);
    const unsigned lower = geMask(c, 'a') & geMask('z', c);
    const unsigned digit = geMask(c, '0') & geMask('9', c);
    const unsigned plus = eqMask(c, '+'), slash = eqMask(c, '/');
    const unsigned x = (upper & (c - 'A')) | (lower & (c - 'a' + 26)) | (digit & (c - '0' + 52)) |
                       (plus & 62) | (slash & 63);
    const unsigned valid = upper | lower | digit | plus | slash;
    return (x & valid) | (~valid & 0xFFu);
}

bool isSpace(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// One line of the text: [start, end) without the line break.
struct Line {
    const std::uint8_t* start;
    std::size_t length;
};

struct TextCursor {
    const std::uint8_t* text;
    std::size_t size;
    std::size_t position;
    std::size_t lineStart = 0; // where the last line read began
    bool next(Line* line) {
        if (position >= size) return false;
        lineStart = position;
        const std::uint8_t* start = text + position;
        const auto* end =
            static_cast<const std::uint8_t*>(std::memchr(start, '\n', size - position));
        std::size_t length =
            end == nullptr ? size - position : static_cast<std::size_t>(end - start);
        position += length + (end == nullptr ? 0 : 1);
        while (length > 0 && isSpace(start[length - 1])) --length; // CR and trailing blanks
        line->start = start;
        line->length = length;
        return true;
    }
};

bool startsWith(const Line& line, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    return line.length >= n && std::memcmp(line.start, prefix, n) == 0;
}

// "-----BEGIN label-----" or "-----END label-----": the label into out (nul-terminated).
bool boundaryLabel(const Line& line, const char* kind, char* out) {
    const std::size_t prefix = std::strlen(kind);
    if (!startsWith(line, kind) || line.length < prefix + 5) return false;
    if (std::memcmp(line.start + line.length - 5, "-----", 5) != 0) return false;
    const std::size_t n = line.length - prefix - 5;
    if (n == 0 || n >= MAX_LABEL) return false;
    std::memcpy(out, line.start + prefix, n);
    out[n] = '\0';
    return true;
}

// Whether `line` is an END boundary; *ended says whether it closes `label`.
bool endBoundary(const Line& line, const char* label, bool* ended) {
    char endLabel[MAX_LABEL];
    if (!boundaryLabel(line, "-----END ", endLabel)) return false;
    *ended = std::strcmp(endLabel, label) == 0;
    return true;
}

// Radix-64 decoding of body lines, four digits at a time, '=' padding only at the very end.
struct Radix64 {
    std::uint8_t* out;
    std::size_t written = 0;
    unsigned quad[4] = {};
    int filled = 0;
    int padding = 0;
    bool bad = false;

    void line(const Line& l) {
        for (std::size_t i = 0; i < l.length && !bad; ++i) {
            const std::uint8_t c = l.start[i];
            if (isSpace(c)) continue;
            if (c == '=') {
                if (filled < 2) bad = true;
                quad[filled++] = 0;
                ++padding;
            } else {
                const unsigned v = digitValue(c);
                if (v == 0xFFu || padding > 0) bad = true; // no digit after padding
                quad[filled++] = v & 63u;
            }
            if (filled == 4) flush();
        }
    }
    void flush() {
        const unsigned word = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
        const int bytes = 3 - padding;
        out[written++] = static_cast<std::uint8_t>(word >> 16);
        if (bytes > 1) out[written++] = static_cast<std::uint8_t>(word >> 8);
        if (bytes > 2) out[written++] = static_cast<std::uint8_t>(word);
        wipe(quad, sizeof quad);
        filled = 0;
        if (padding > 0) padding = 4; // the group that carried padding ends the body
    }
    bool finish() const { return !bad && filled == 0; }
    ~Radix64() { wipe(quad, sizeof quad); }
};

// DER header of a definite length into out; returns the bytes written.
std::size_t writeHeader(std::uint8_t* out, int tag, std::size_t length) {
    out[0] = static_cast<std::uint8_t>(tag);
    if (length < 0x80) {
        out[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    int bytes = 0;
    for (std::size_t v = length; v != 0; v >>= 8) ++bytes;
    out[1] = static_cast<std::uint8_t>(0x80 | bytes);
    for (int i = 0; i < bytes; ++i)
        out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (bytes - 1 - i)));
    return 2 + static_cast<std::size_t>(bytes);
}

std::size_t headerSize(std::size_t length) {
    std::uint8_t scratch[8];
    return writeHeader(scratch, 0, length);
}

// The length of the DER element at the start of bytes, header included; 0 when it does not
// parse or runs past size.
std::size_t elementSize(const std::uint8_t* bytes, std::size_t size) {
    if (size < 2) return 0;
    std::size_t length = bytes[1], header = 2;
    if (length >= 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || size < 2 + count) return 0;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
        header += count;
    }
    return length > size - header ? 0 : header + length;
}

// What a PEM label stands for in the decoded stream.
enum class PemKind { skip, der, firstElement, unsupported, openssh };

struct LabelRule {
    const char* label;
    PemKind kind;
    const char* algorithm; // unsupported keys: the kind the entry reports
};
constexpr LabelRule labelRules[] = {
    {"CERTIFICATE", PemKind::der, nullptr},
    {"X509 CERTIFICATE", PemKind::der, nullptr},
    {"TRUSTED CERTIFICATE", PemKind::firstElement, nullptr}, // trust settings follow the cert
    {"PUBLIC KEY", PemKind::der, nullptr},
    {"RSA PUBLIC KEY", PemKind::der, nullptr},
    {"PRIVATE KEY", PemKind::der, nullptr},
    {"RSA PRIVATE KEY", PemKind::der, nullptr},
    {"ENCRYPTED PRIVATE KEY", PemKind::der, nullptr},
    {"EC PRIVATE KEY", PemKind::der, nullptr},
    {"DSA PRIVATE KEY", PemKind::unsupported, "DSA"},
    {"OPENSSH PRIVATE KEY", PemKind::openssh, nullptr},
};

const LabelRule* ruleFor(const char* label) {
    for (const LabelRule& r : labelRules)
        if (std::strcmp(r.label, label) == 0) return &r;
    return nullptr;
}

// One header line of a PEM block ("Proc-Type: 4,ENCRYPTED", "DEK-Info: ...").
void readPemHeader(const Line& line, bool* encrypted, char (&dekInfo)[MAX_DEK_INFO]) {
    if (startsWith(line, "Proc-Type:") &&
        memmem(line.start, line.length, "ENCRYPTED", 9) != nullptr)
        *encrypted = true;
    if (startsWith(line, "DEK-Info:")) {
        std::size_t at = 9;
        while (at < line.length && line.start[at] == ' ') ++at;
        const std::size_t n = line.length - at;
        if (n < sizeof dekInfo) {
            std::memcpy(dekInfo, line.start + at, n);
            dekInfo[n] = '\0';
        }
    }
}

// What a PEM block becomes in the decoded stream, from its decoded body: nothing for a label
// passed over, a malformed or unsupported marker, the encrypted form with its DEK-Info, or the
// DER itself. Returns the bytes written to out.
std::size_t writePemRecord(const LabelRule* rule, bool wellFormed, bool encrypted,
                           const char* dekInfo, const std::uint8_t* body, std::size_t decoded,
                           std::uint8_t* out) {
    if (rule == nullptr || rule->kind == PemKind::skip) return 0;
    if (!wellFormed || decoded == 0 || (encrypted && dekInfo[0] == '\0'))
        return writeHeader(out, KEYFILE_MALFORMED_TAG, 0);
    std::size_t n = 0;
    if (rule->kind == PemKind::unsupported) {
        const std::size_t a = std::strlen(rule->algorithm);
        n = writeHeader(out, KEYFILE_UNSUPPORTED_TAG, headerSize(a) + a);
        n += writeHeader(out + n, 0x04, a);
        std::memcpy(out + n, rule->algorithm, a);
        return n + a;
    }
    if (rule->kind == PemKind::openssh) { // its own binary form, read by keysets/openssh.cpp
        n = writeHeader(out, KEYFILE_OPENSSH_TAG, decoded);
        std::memcpy(out + n, body, decoded);
        return n + decoded;
    }
    if (encrypted) {
        const std::size_t d = std::strlen(dekInfo);
        const std::size_t content = headerSize(d) + d + headerSize(decoded) + decoded;
        n = writeHeader(out, KEYFILE_ENCRYPTED_PEM_TAG, content);
        n += writeHeader(out + n, 0x04, d);
        std::memcpy(out + n, dekInfo, d);
        n += d;
        n += writeHeader(out + n, 0x04, decoded);
        std::memcpy(out + n, body, decoded);
        return n + decoded;
    }
    std::size_t keep = decoded;
    if (rule->kind == PemKind::firstElement) {
        const std::size_t first = elementSize(body, decoded);
        if (first != 0) keep = first;
    }
    std::memcpy(out, body, keep);
    return keep;
}

// Reads one PEM block after its BEGIN line into out (capacity checked by the caller's bound);
// returns the bytes appended.
std::size_t convertBlock(TextCursor* cursor, const char* label, std::uint8_t* out,
                         std::uint8_t* scratch) {
    bool inHeaders = true, encrypted = false, ended = false;
    char dekInfo[MAX_DEK_INFO] = "";
    Radix64 body;
    body.out = scratch;
    Line line;
    while (cursor->next(&line)) {
        if (endBoundary(line, label, &ended)) break;
        if (startsWith(line, "-----BEGIN ")) { // a block without its end: the next one starts
            cursor->position = cursor->lineStart;
            break;
        }
        if (inHeaders) {
            if (std::memchr(line.start, ':', line.length) != nullptr) {
                readPemHeader(line, &encrypted, dekInfo);
                continue;
            }
            if (line.start[0] == ' ' || line.start[0] == '\t') continue; // header continuation
            inHeaders = false;
            if (line.length == 0) continue;
        }
        body.line(line);
    }
    const std::size_t decoded = body.written;
    const bool wellFormed = ended && body.finish();
    const std::size_t n =
        writePemRecord(ruleFor(label), wellFormed, encrypted, dekInfo, scratch, decoded, out);
    wipe(scratch, decoded);
    return n;
}

// CRC-24 of RFC 4880, bit by bit with masks: the input may be a secret keyring in clear.
std::uint32_t crc24(const std::uint8_t* data, std::size_t n) {
    std::uint32_t crc = 0xB704CEu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint32_t>(data[i]) << 16;
        for (int b = 0; b < 8; ++b) {
            crc <<= 1;
            crc ^= 0x1864CFBu & (0u - ((crc >> 24) & 1u));
        }
    }
    return crc & 0xFFFFFFu;
}

// Reads one armored block after its BEGIN line, appending its packets to out; false when the
// block is malformed or its checksum differs.
bool convertArmorBlock(TextCursor* cursor, const char* label, std::uint8_t* out,
                       std::size_t* written) {
    bool inHeaders = true, haveChecksum = false, ended = false;
    std::uint32_t stated = 0;
    Radix64 body;
    body.out = out + *written;
    Line line;
    while (cursor->next(&line)) {
        if (endBoundary(line, label, &ended)) break;
        if (inHeaders) {
            if (line.length == 0)
                inHeaders = false;
            else if (std::memchr(line.start, ':', line.length) == nullptr)
                inHeaders = false;
            else
                continue;
            if (line.length == 0) continue;
        }
        if (line.start[0] == '=' && line.length == 5 && !haveChecksum) { // "=" and 4 digits
            std::uint8_t crcBytes[3];
            Radix64 crc;
            crc.out = crcBytes;
            crc.line(Line{line.start + 1, 4});
            if (!crc.finish() || crc.written != 3) return false;
            stated = (static_cast<std::uint32_t>(crcBytes[0]) << 16) |
                     (static_cast<std::uint32_t>(crcBytes[1]) << 8) | crcBytes[2];
            haveChecksum = true;
            continue;
        }
        if (haveChecksum) return false; // nothing but the end after the checksum
        body.line(line);
    }
    if (!ended || !body.finish() || body.written == 0) return false;
    // The checksum line is optional in the format; when present it must match.
    if (haveChecksum && crc24(body.out, body.written) != stated) return false;
    *written += body.written;
    return true;
}

bool isKeyBlockLabel(const char* label) {
    return std::strcmp(label, "PGP PUBLIC KEY BLOCK") == 0 ||
           std::strcmp(label, "PGP PRIVATE KEY BLOCK") == 0 ||
           std::strcmp(label, "PGP SECRET KEY BLOCK") == 0;
}

// The whole file, read into a heap block (wiped when released).
int readWholeFile(std::FILE* f, std::uint8_t** data, std::size_t* size) {
    *data = nullptr;
    *size = 0;
    std::rewind(f);
    if (std::fseek(f, 0, SEEK_END) != 0) return STATUS_BAD_DATA;
    const long end = std::ftell(f);
    std::rewind(f);
    if (end <= 0 || static_cast<unsigned long>(end) > MAX_TEXT_FILE) return STATUS_BAD_DATA;
    auto* block = static_cast<std::uint8_t*>(heapAlloc(static_cast<std::size_t>(end)));
    if (block == nullptr) return STATUS_NO_MEMORY;
    const std::size_t got = std::fread(block, 1, static_cast<std::size_t>(end), f);
    std::clearerr(f);
    std::rewind(f);
    *data = block;
    *size = got;
    return STATUS_OK;
}

void releaseBlock(std::uint8_t** data, std::size_t size) {
    void* p = *data;
    clearFree(&p, size > 0 ? size : 1);
    *data = nullptr;
}

} // namespace

bool looksLikeText(std::FILE* f, const char* marker) noexcept {
    std::rewind(f);
    char head[4096];
    const std::size_t got = std::fread(head, 1, sizeof head, f);
    std::clearerr(f);
    std::rewind(f);
    return got > 0 && memmem(head, got, marker, std::strlen(marker)) != nullptr;
}

int decodePemText(const std::uint8_t* text, std::size_t size, std::uint8_t** out,
                  std::size_t* outSize) noexcept {
    *out = nullptr;
    *outSize = 0;
    // Decoded bodies are at most three quarters of their text; each block adds a few headers.
    std::size_t blocks = 1;
    for (const std::uint8_t* p = text;
         (p = static_cast<const std::uint8_t*>(
              memmem(p, size - static_cast<std::size_t>(p - text), "-----BEGIN ", 11))) != nullptr;
         p += 11)
        ++blocks;
    const std::size_t capacity = size + 64 * blocks;
    auto* buffer = static_cast<std::uint8_t*>(heapAlloc(capacity));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    auto* scratch = static_cast<std::uint8_t*>(heapAlloc(size + 1));
    if (scratch == nullptr) {
        releaseBlock(&buffer, capacity);
        return STATUS_NO_MEMORY;
    }
    TextCursor cursor{text, size, 0};
    std::size_t written = 0;
    Line line;
    char label[MAX_LABEL];
    while (cursor.next(&line)) {
        if (!boundaryLabel(line, "-----BEGIN ", label)) continue;
        written += convertBlock(&cursor, label, buffer + written, scratch);
    }
    releaseBlock(&scratch, size + 1);
    if (written == 0) {
        releaseBlock(&buffer, capacity);
        return STATUS_BAD_DATA;
    }
    *out = buffer;
    *outSize = capacity; // the block's size: what the release must wipe
    return static_cast<int>(written);
}

int decodeArmorText(const std::uint8_t* text, std::size_t size, std::uint8_t** out,
                    std::size_t* outSize) noexcept {
    *out = nullptr;
    *outSize = 0;
    auto* buffer = static_cast<std::uint8_t*>(heapAlloc(size + 1));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    TextCursor cursor{text, size, 0};
    std::size_t written = 0;
    Line line;
    char label[MAX_LABEL];
    while (cursor.next(&line)) {
        if (!boundaryLabel(line, "-----BEGIN ", label) || !isKeyBlockLabel(label)) continue;
        if (!convertArmorBlock(&cursor, label, buffer, &written)) {
            releaseBlock(&buffer, size + 1);
            return STATUS_BAD_DATA;
        }
    }
    if (written == 0) {
        releaseBlock(&buffer, size + 1);
        return STATUS_BAD_DATA;
    }
    *out = buffer;
    *outSize = size + 1;
    return static_cast<int>(written);
}

int decodeTextKeyset(KeysetRecord* k, int form) noexcept {
    std::uint8_t* text = nullptr;
    std::size_t size = 0;
    if (int status = readWholeFile(k->file, &text, &size); status < 0) return status;
    std::uint8_t* decoded = nullptr;
    std::size_t capacity = 0;
    const int length = form == TEXT_ARMOR ? decodeArmorText(text, size, &decoded, &capacity)
                       : form == TEXT_SSH ? decodeAuthorizedKeys(text, size, &decoded, &capacity)
                                          : decodePemText(text, size, &decoded, &capacity);
    releaseBlock(&text, size);
    if (length < 0) return length;
    std::FILE* memory = fmemopen(decoded, static_cast<std::size_t>(length), "rb");
    if (memory == nullptr) {
        releaseBlock(&decoded, capacity);
        return STATUS_NO_MEMORY;
    }
    std::fclose(k->file);
    k->file = memory;
    k->memory = decoded;
    k->memorySize = capacity;
    return STATUS_OK;
}

void releaseKeysetMemory(KeysetRecord* k) noexcept {
    if (k->memory == nullptr) return;
    auto* block = static_cast<std::uint8_t*>(k->memory);
    releaseBlock(&block, k->memorySize);
    k->memory = nullptr;
    k->memorySize = 0;
}
