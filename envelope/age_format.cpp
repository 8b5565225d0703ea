// envelope/age_format.cpp: the age format's text pieces: Bech32, base64, the header, the armor.
// All but Bech32 reads public data (a header, a recipient).
#include "core/bytes.h"
#include "core/ct.h"
#include "envelope/envelope.h"

#include <cstring>

namespace age {
namespace {

// Converts the age format's text to bytes and back: Bech32 strings, base64, the header and the
// ASCII armor. Both Bech32 directions run the expanded prefix and the five-bit values through the
// same checksum. The header parser and the armor reader both rest on base64DecodeRaw, which
// appends to its output, so text can be decoded line by line. parseHeader starts again from the
// first byte on every call, while ArmorReader keeps its state between feed calls and needs finish
// to tell a complete armor from a cut one.
constexpr char bech32Chars[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
    constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
        // chk stays below 2^30 as long as the values are below 32, so top is 0 to 31 and picks
        // which generators are folded in, by mask instead of by branch.
        std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i) chk ^= (0 - ((top >> i) & 1)) & gen[i];
    }
    return chk;
}

// The prefix as checksum input: the high three bits of its characters, a zero, then their low five
// bits. "age" gives 3 3 3 0 1 7 5.
std::vector<std::uint8_t> expandHrp(std::string_view hrp) {
    std::vector<std::uint8_t> v;
    for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) >> 5);
    v.push_back(0);
    for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) & 31);
    return v;
}

constexpr char b64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Without a branch on the character: an OpenSSH private key's text comes through here too.
int b64Value(char ch) {
    const std::uint32_t c = static_cast<std::uint8_t>(ch);
    std::uint32_t value = 0, found = 0;
    // The ranges do not overlap, so at most one adds to value. Below first the subtraction wraps,
    // but the mask is then zero. For 'b' the result is 98 - 97 + 26 = 27.
    auto range = [&](std::uint32_t first, std::uint32_t last, std::uint32_t base) {
        const std::uint32_t m = ctGe(c, first) & ctGe(last, c);
        value |= m & (c - first + base);
        found |= m;
    };
    range('A', 'Z', 0);
    range('a', 'z', 26);
    range('0', '9', 52);
    range('+', '+', 62);
    range('/', '/', 63);
    return ctPublic(found != 0) ? static_cast<int>(value) : -1;
}

// Refusing the empty string is what makes parseHeader reject a doubled or trailing space in a
// stanza line. Bytes above 127 fail whether char is signed or not.
bool visible(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < 33 || c > 126) return false;
    return true;
}

} // namespace

std::string bech32Encode(std::string_view hrp, const std::uint8_t* data, std::size_t length) {
    std::vector<std::uint8_t> five;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        acc = (acc << 8) | data[i];
        bits += 8;
        while (bits >= 5) five.push_back((acc >> (bits -= 5)) & 31);
    }
    // The last bits are moved up and filled with zeros. 32 bytes are 256 bits: 51 full values and
    // one bit over, so 52 values.
    if (bits > 0) five.push_back((acc << (5 - bits)) & 31);
    std::vector<std::uint8_t> values = expandHrp(hrp);
    values.insert(values.end(), five.begin(), five.end());
    // The six zeros hold the checksum's place. The remainder xor 1, written there instead, brings
    // polymod of the whole to 1, which bech32Decode tests for.
    values.insert(values.end(), 6, 0);
    std::uint32_t mod = polymod(values) ^ 1;
    // The character of each value without an index on it (identities are secret).
    auto character = [](std::uint32_t v) {
        std::uint32_t c = 0;
        // Goes through the whole alphabet whatever v is, so the memory read does not depend on it.
        for (std::uint32_t j = 0; j < 32; ++j)
            c |= ctEq(v, j) & static_cast<std::uint8_t>(bech32Chars[j]);
        return static_cast<char>(c);
    };
    std::string out(hrp);
    out += '1';
    for (std::uint8_t v : five) out += character(v);
    for (int i = 0; i < 6; ++i) out += character((mod >> (5 * (5 - i))) & 31);
    wipe(five.data(), five.size());
    wipe(values.data(), values.size());
    return out;
}

// Identities are Bech32 too: the data part is mapped to its values and checked without a branch
// or an index on its characters; only the verdict is public.
bool bech32Decode(std::string_view text, std::string* hrp, std::vector<std::uint8_t>* data) {
    std::uint32_t lower = 0, upper = 0, bad = 0;
    for (char ch : text) {
        const std::uint32_t c = static_cast<std::uint8_t>(ch);
        bad |= ctLt(c, 33) | ctLt(126, c);
        lower |= ctGe(c, 'a') & ctGe('z', c);
        upper |= ctGe(c, 'A') & ctGe('Z', c);
    }
    // Upper case and lower case are each accepted, but a text with letters of both is refused.
    if (!ctPublic((bad | (lower & upper)) == 0)) return false;
    // '1' is not a data character, so the last one ends the human-readable part; its place is
    // public, found without a branch on the characters.
    std::uint32_t last = 0, seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint32_t m = ctEq(static_cast<std::uint8_t>(text[i]), '1');
        // A later '1' replaces an earlier one: "a1b1c" ends with last = 3. seen is needed because
        // last = 0 could also mean that there was none.
        last = ctSelect(m, static_cast<std::uint32_t>(i), last);
        seen |= m;
    }
    if (!ctPublic(seen != 0)) return false;
    const std::size_t sep = ctDeclassify(last);
    // Needs a prefix of at least one character and six characters after the '1'. Without this,
    // taking six off five.size() below could wrap.
    if (sep == 0 || sep + 7 > text.size()) return false;
    // The checksum is computed over the lower-case form. *hrp is set before the checksum is
    // tested, so it changes even when the result is false.
    std::string low(text);
    for (char& ch : low) {
        const std::uint32_t c = static_cast<std::uint8_t>(ch);
        ch = static_cast<char>(c | (ctGe(c, 'A') & ctGe('Z', c) & 0x20));
    }
    *hrp = low.substr(0, sep);
    std::vector<std::uint8_t> five;
    std::uint32_t invalid = 0;
    for (std::size_t i = sep + 1; i < low.size(); ++i) {
        const std::uint32_t c = static_cast<std::uint8_t>(low[i]);
        std::uint32_t value = 0, found = 0;
        for (std::uint32_t j = 0; j < 32; ++j) {
            const std::uint32_t m = ctEq(c, static_cast<std::uint8_t>(bech32Chars[j]));
            value |= m & j;
            found |= m;
        }
        // An unknown character counts as value 0 and the loop goes on; the failure shows up in the
        // final verdict.
        invalid |= ~found;
        five.push_back(static_cast<std::uint8_t>(value));
    }
    std::vector<std::uint8_t> values = expandHrp(*hrp);
    values.insert(values.end(), five.begin(), five.end());
    const std::uint32_t checksum = polymod(values) ^ 1;
    five.resize(five.size() - 6);
    data->clear();
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t v : five) {
        // At most seven bits wait here before five more come in, so twelve are enough. The cast to
        // a byte drops those already written out.
        acc = ((acc << 5) | v) & 0xfff;
        bits += 5;
        if (bits >= 8) data->push_back(static_cast<std::uint8_t>(acc >> (bits -= 8)));
    }
    // At most four bits of padding, all zero.
    const std::uint32_t padding = acc & ((1u << bits) - 1);
    wipe(values.data(), values.size());
    wipe(five.data(), five.size());
    // 52 values are 260 bits: 32 bytes and four bits of padding, which pass when zero. Three
    // values leave seven bits, a whole value too many, and are refused.
    const bool ok = ctPublic((invalid | checksum | padding) == 0) && bits < 5;
    if (!ok) {
        wipe(data->data(), data->size());
        data->clear();
    }
    return ok;
}

std::string base64Encode(const std::uint8_t* data, std::size_t length, bool pad) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += b64Chars[(v >> s) & 63];
    }
    // One byte left gives two characters and two give three, with '=' filling up to four if asked:
    // the byte 0x66 becomes "Zg" or "Zg==".
    if (std::size_t rest = length - i; rest > 0) {
        std::uint32_t v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out += b64Chars[(v >> 18) & 63];
        out += b64Chars[(v >> 12) & 63];
        if (rest == 2) out += b64Chars[(v >> 6) & 63];
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

// A remainder of one character carries six bits, too few for a byte. Bytes are appended to out
// without clearing it, and some may already be there when the result is false.
bool base64DecodeRaw(std::string_view text, std::vector<std::uint8_t>* out) {
    if (text.size() % 4 == 1) return false;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64Value(c);
        if (v < 0) return false;
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) out->push_back(static_cast<std::uint8_t>(acc >> (bits -= 8)));
    }
    // "Zg" and "Zh" would both give 0x66; the second leaves the bits 0001 and is refused.
    return (acc & ((1u << bits) - 1)) == 0; // one encoding for every byte string
}

// mac, macd and length are set only with STATUS_OK. After any other result, stanzas may hold part
// of the header.
int parseHeader(const std::uint8_t* data, std::size_t length, Header* header) {
    std::string_view text(reinterpret_cast<const char*>(data), length);
    std::size_t pos = 0;
    auto nextLine = [&](std::string_view* line) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return false;
        *line = text.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    std::string_view line;
    constexpr std::string_view version = "age-encryption.org/v1";
    // With no newline yet, a beginning that still matches the version line, even an empty one,
    // asks for more data, while a mismatch is refused at once.
    if (!nextLine(&line))
        return text.substr(0, version.size()) == version.substr(0, std::min(length, version.size()))
                   ? STATUS_INCOMPLETE
                   : STATUS_BAD_DATA;
    if (line != version) return STATUS_BAD_DATA;
    header->stanzas.clear();
    for (;;) {
        std::size_t lineStart = pos;
        if (!nextLine(&line)) return STATUS_INCOMPLETE;
        if (line.substr(0, 3) == "---") {
            // 32 bytes are 43 base64 characters without padding, after "--- ".
            if (line.size() != 4 + 43 || line[3] != ' ') return STATUS_BAD_DATA;
            std::vector<std::uint8_t> mac;
            if (!base64DecodeRaw(line.substr(4), &mac) || mac.size() != 32) return STATUS_BAD_DATA;
            std::memcpy(header->mac, mac.data(), 32);
            // The count ends after "---", before the space, where the text of formatStanzas ends
            // too.
            header->macd = lineStart + 3;
            header->length = pos;
            return STATUS_OK;
        }
        if (line.substr(0, 3) != "-> ") return STATUS_BAD_DATA;
        Stanza stanza;
        std::string_view rest = line.substr(3);
        for (;;) {
            std::size_t space = rest.find(' ');
            std::string_view arg = rest.substr(0, space);
            if (!visible(arg)) return STATUS_BAD_DATA;
            stanza.args.emplace_back(arg);
            if (space == std::string_view::npos) break;
            rest = rest.substr(space + 1);
        }
        // A full line of 64 characters promises another, so a 48-byte body is followed by an empty
        // line. Full lines decode to whole bytes, so no bits carry over to the next.
        for (;;) {
            if (!nextLine(&line)) return STATUS_INCOMPLETE;
            if (line.size() > 64 || !base64DecodeRaw(line, &stanza.body)) return STATUS_BAD_DATA;
            if (line.size() < 64) break;
        }
        header->stanzas.push_back(std::move(stanza));
    }
}

std::string formatStanzas(const std::vector<Stanza>& stanzas) {
    std::string out = "age-encryption.org/v1\n";
    for (const Stanza& s : stanzas) {
        out += "->";
        for (const std::string& a : s.args) out += ' ' + a;
        out += '\n';
        std::string body = base64Encode(s.body.data(), s.body.size(), false);
        for (std::size_t i = 0;; i += 64) {
            out.append(body, i, 64);
            out += '\n';
            // i advances only while at least 64 characters remain, so it cannot pass body.size()
            // and the subtraction cannot wrap.
            if (body.size() - i < 64) break; // the last line is short, empty when need be
        }
    }
    return out + "---";
}

// Pieces may be cut anywhere, as an unfinished line waits in the member line. On STATUS_BAD_DATA,
// out may already hold bytes from earlier lines.
int ArmorReader::feed(const std::uint8_t* data, std::size_t length,
                      std::vector<std::uint8_t>* out) {
    for (std::size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(data[i]);
        bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (state == 2) {
            if (!space) return STATUS_BAD_DATA;
            continue;
        }
        if (state == 0 && line.empty() && space) {
            if (++leading > 1024) return STATUS_BAD_DATA;
            continue;
        }
        if (c != '\n') {
            // Bounds what is stored when no newline comes.
            if (line.size() > 64 + 1 + ARMOR_BEGIN.size()) return STATUS_BAD_DATA;
            line += c;
            continue;
        }
        // One carriage return is dropped, so CRLF line ends are accepted.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (state == 0) {
            if (line != ARMOR_BEGIN) return STATUS_BAD_DATA;
            state = 1;
        } else if (line == ARMOR_END) {
            state = 2;
        } else {
            // Lines of 64 columns, the last shorter (or 64, then the end line); padding only
            // at the very end.
            if (lastLine || line.empty() || line.size() > 64 || line.size() % 4 != 0)
                return STATUS_BAD_DATA;
            // Stops at two; a third '=' stays in body and is refused below.
            std::size_t pad = 0;
            while (pad < 2 && line[line.size() - 1 - pad] == '=') ++pad;
            // From here the end line is the one line still accepted.
            if (pad > 0 || line.size() < 64) lastLine = true;
            std::string_view body(line.data(), line.size() - pad);
            if (body.find('=') != std::string_view::npos || body.size() % 4 == 1)
                return STATUS_BAD_DATA;
            if (pad > 0 && body.size() % 4 != 4 - pad) return STATUS_BAD_DATA;
            if (!base64DecodeRaw(body, out)) return STATUS_BAD_DATA;
        }
        line.clear();
    }
    return STATUS_OK;
}

// The end line counts once its newline has been fed; without it the result is STATUS_TRUNCATED.
int ArmorReader::finish() const {
    return state == 2 ? STATUS_OK : STATUS_TRUNCATED;
}

// 48 bytes fill 64 columns without padding. Of 100 pending bytes, 96 become two lines and four
// stay for the next call; with end set they become a line of eight characters. The begin line is
// not written here.
void armorWrite(std::vector<std::uint8_t>* pending, std::string* out, bool end) {
    std::size_t used = 0;
    for (; pending->size() - used >= 48; used += 48) {
        *out += base64Encode(pending->data() + used, 48, true);
        *out += '\n';
    }
    if (end) {
        if (used < pending->size()) {
            *out += base64Encode(pending->data() + used, pending->size() - used, true);
            *out += '\n';
        }
        *out += ARMOR_END;
        *out += '\n';
        used = pending->size();
    }
    pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(used));
}

} // namespace age
