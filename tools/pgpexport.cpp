// tools/pgpexport.cpp: `tessera keys --export`: OpenPGP version-4 transferable public keys, binary
// or armored. Keys of OpenPGP keyrings are written as their own packets (a secret key's public
// part), tessera's own RSA and Ed25519 keys as new keys made by cryptExportPgpPublicKey.
#include "pgpexport.h"
#include "cli.h"
#include "keysource.h"
#include "output.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The position of a character is its 6-bit value, for encoding by index and decoding by strchr.
// strchr also finds the terminating NUL, which is why the decoder tests for '\0' separately.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes without line breaks; armored cuts the lines. A group of n bytes gives n + 1 characters
// and is filled up with '='. The single byte 0x4D makes w = 0x4D0000, whose first two 6-bit groups
// are 19 and 16: "TQ==".
std::string base64(const unsigned char* in, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t n = size - i < 3 ? size - i : 3;
        std::uint32_t w = 0;
        for (std::size_t j = 0; j < 3; ++j) w = (w << 8) | (j < n ? in[i + j] : 0u);
        for (std::size_t j = 0; j < 4; ++j)
            out.push_back(j <= n ? kAlphabet[(w >> (18 - 6 * j)) & 63] : '=');
    }
    return out;
}

// OpenPGP's CRC-24, bit by bit. Each byte enters at bits 16 to 23; when a shift carries into bit
// 24, the polynomial, which has that bit set too, clears it again. Empty data gives the start
// value 0xB704CE.
std::uint32_t crc24(const unsigned char* data, std::size_t n) {
    std::uint32_t crc = 0xB704CE;
    for (std::size_t k = 0; k < n; ++k) {
        crc ^= static_cast<std::uint32_t>(data[k]) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

} // namespace

// Walks the text block by block and appends each decoded block to *out. On false, *out may already
// hold the blocks before the one that failed, so callers must not use it then.
bool pgpDearmor(const std::vector<unsigned char>& text, std::vector<unsigned char>* out) {
    const std::string t(text.begin(), text.end());
    bool any = false;
    for (std::size_t at = 0;;) {
        const std::size_t begin = t.find("-----BEGIN PGP ", at);
        if (begin == std::string::npos) return any;
        const std::size_t kind = begin + 15;
        // Armor of other kinds, such as a message, is stepped over instead of refused, and the
        // search goes on behind its opening words. 15 is the length of "-----BEGIN PGP ".
        if (t.compare(kind, 16, "PUBLIC KEY BLOCK") != 0 &&
            t.compare(kind, 17, "PRIVATE KEY BLOCK") != 0) {
            at = kind;
            continue;
        }
        // An empty line ends the armor headers (such as "Version:"). It is looked for with both
        // kinds of line ends and the nearer one wins; with neither, body becomes t.size() and the
        // block is refused below.
        const std::size_t blank = t.find("\n\n", begin), crlf = t.find("\r\n\r\n", begin);
        const std::size_t body = std::min(blank == std::string::npos ? t.size() : blank + 2,
                                          crlf == std::string::npos ? t.size() : crlf + 4);
        const std::size_t end = t.find("-----END PGP ", body);
        if (body >= t.size() || end == std::string::npos) return false;
        std::vector<unsigned char> bytes;
        std::uint32_t acc = 0;
        int bits = 0;
        std::size_t i = body;
        for (; i < end && t[i] != '='; ++i) {
            const char* p = std::strchr(kAlphabet, t[i]);
            if (t[i] == '\n' || t[i] == '\r' || t[i] == ' ') continue;
            if (p == nullptr || t[i] == '\0') return false;
            // Only the low bits of acc that are still pending matter; older ones fall off the top
            // of the 32-bit value. "TQ" gives 19 * 64 + 16 = 1232 with 12 bits; 8 of them leave as
            // 1232 >> 4 = 0x4D, and the 4 left over are dropped as padding.
            acc = (acc << 6) | static_cast<std::uint32_t>(p - kAlphabet);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes.push_back(static_cast<unsigned char>(acc >> bits));
            }
        }
        // "=" padding, then the "=XXXX" checksum line.
        while (i < end && (t[i] == '=' || t[i] == '\n' || t[i] == '\r') &&
               !(t[i] == '=' && i + 5 <= end && std::strchr(kAlphabet, t[i + 1]) != nullptr))
            ++i;
        // The loop above stops at a '=' only if a base64 character follows and four characters fit
        // before end, so the reads of t[i + k] stay inside the block. A block without a checksum
        // line is taken without this test.
        if (i < end && t[i] == '=') {
            std::uint32_t sum = 0;
            for (int k = 1; k <= 4; ++k) {
                const char* p = std::strchr(kAlphabet, t[i + k]);
                if (p == nullptr || t[i + k] == '\0') return false;
                sum = (sum << 6) | static_cast<std::uint32_t>(p - kAlphabet);
            }
            if (sum != crc24(bytes.data(), bytes.size())) return false;
        }
        // The bytes are added only after the checksum comparison, so a block that fails it
        // contributes nothing.
        out->insert(out->end(), bytes.begin(), bytes.end());
        any = true;
        at = end + 13;
    }
}

namespace {

// OpenPGP's armor: 64 columns of base64 and the CRC-24 of the data.
std::string armored(const std::string& data) {
    const std::uint32_t crc =
        crc24(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::string text = base64(bytes, data.size());
    // The first packet decides the label for the whole text. Tag 5 is a secret key: 0xC5 in the
    // new header format, 0x94 to 0x97 in the old one. The data is not inspected any further.
    const bool secret = !data.empty() && ((data[0] & 0x3F) == 5 || ((data[0] >> 2) & 0x0F) == 5);
    const std::string kind = secret ? "PRIVATE KEY BLOCK" : "PUBLIC KEY BLOCK";
    std::string out = "-----BEGIN PGP " + kind + "-----\n\n";
    for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    // The checksum goes out high byte first. Three bytes make exactly four base64 characters, so
    // the line after "=" never has padding of its own.
    const unsigned char c[3] = {static_cast<unsigned char>(crc >> 16),
                                static_cast<unsigned char>(crc >> 8),
                                static_cast<unsigned char>(crc)};
    return out + "=" + base64(c, 3) + "\n-----END PGP " + kind + "-----\n";
}

// The public part's length of a version-4 key packet body; 0 when it does not parse.
std::size_t publicLength(const unsigned char* b, std::size_t n) {
    std::size_t at = 6;
    // A number is stored as a 2-byte bit count and then the bytes that hold so many bits, rounded
    // up: 17 bits take 2 + 3 = 5 bytes. Both helpers move the shared at, so the order of the calls
    // below is the order of the fields.
    auto mpi = [&] {
        if (at + 2 > n) return false;
        at += 2 + ((static_cast<std::size_t>(b[at]) << 8 | b[at + 1]) + 7) / 8;
        return at <= n;
    };
    auto oid = [&] {
        if (at >= n) return false;
        at += 1 + b[at];
        return at <= n;
    };
    // The length is tested first, which makes the reads of b[0] and b[5] valid.
    if (n < 6 || b[0] != 4) return 0;
    bool ok = false;
    switch (b[5]) {
    case 1:
    case 2:
    case 3:
        ok = mpi() && mpi();
        break;
    case 16:
    case 20:
        ok = mpi() && mpi() && mpi();
        break;
    case 17:
        ok = mpi() && mpi() && mpi() && mpi();
        break;
    case 19:
    case 22:
        ok = oid() && mpi();
        break;
    case 18:
        ok = oid() && mpi() && oid(); // the KDF parameters are length-prefixed as an OID is
        break;
    // For an unknown algorithm the border between public and secret fields is unknown, so the
    // result is 0 and the caller refuses rather than risk copying secret bytes.
    default:
        break;
    }
    return ok ? at : 0;
}

// Writes a new-format header with the shortest length form. For n = 269, 269 - 192 = 77 gives the
// bytes 0xC0 0x4D; the two-byte form ends at 8383 with 0xDF 0xFF. The tag must fit in 6 bits.
void putHeader(std::string* out, int tag, std::size_t n) {
    out->push_back(static_cast<char>(0xC0 | tag));
    if (n < 192) {
        out->push_back(static_cast<char>(n));
    } else if (n < 8384) {
        out->push_back(static_cast<char>(((n - 192) >> 8) + 192));
        out->push_back(static_cast<char>((n - 192) & 0xFF));
    } else {
        out->push_back('\xFF');
        for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>(n >> s));
    }
}

} // namespace

// Reads each packet header in either format and writes the kept packets again with new-format
// headers. A truncated packet leaves the loop by break with at still on its header, so the
// comparison after the loop reports it. *out may hold earlier packets when the result is false.
bool pgpPublicPackets(const std::vector<unsigned char>& ring, std::string* out, std::string* why,
                      bool keepSecret) {
    auto refuse = [why](const char* text) {
        *why = text;
        return false;
    };
    std::size_t at = 0;
    bool keep = false; // inside a version-4 key
    while (at < ring.size()) {
        const unsigned char h = ring[at];
        if ((h & 0x80) == 0) return refuse("not OpenPGP packets");
        int tag;
        std::size_t length = 0, header;
        if ((h & 0x40) == 0) {
            tag = (h >> 2) & 0x0F;
            const int type = h & 3;
            if (type == 3) return refuse("a packet of no stated length");
            // Old-format length types 0, 1 and 2 carry 1, 2 and 4 length bytes.
            header = 1 + (type == 0 ? 1 : type == 1 ? 2 : 4);
            if (at + header > ring.size()) break;
            for (std::size_t j = 1; j < header; ++j) length = length << 8 | ring[at + j];
        } else {
            tag = h & 0x3F;
            if (at + 2 > ring.size()) break;
            const unsigned first = ring[at + 1];
            if (first < 192) {
                header = 2;
                length = first;
            } else if (first < 224) {
                header = 3;
                if (at + 3 > ring.size()) break;
                // The reverse of putHeader's two-byte form: 0xC0 0x4D gives (0 << 8) + 77 + 192 =
                // 269.
                length = ((first - 192) << 8) + ring[at + 2] + 192;
            } else if (first == 255) {
                header = 6;
                if (at + 6 > ring.size()) break;
                for (std::size_t j = 2; j < 6; ++j) length = length << 8 | ring[at + j];
            } else {
                return refuse("a packet in partial lengths");
            }
        }
        // Written as a subtraction because at + header is known to lie within the ring by now,
        // while at + header + length could wrap around for a huge stated length.
        if (length > ring.size() - at - header) break;
        const unsigned char* body = ring.data() + at + header;
        at += header + length;
        // A primary key packet decides for everything behind it up to the next one: user IDs,
        // signatures and subkeys of a key that is not version 4 are dropped with it, and so are
        // packets before the first key.
        if (tag == 5 || tag == 6) keep = length > 0 && body[0] == 4;
        if (!keep || tag == 12) continue; // trust packets are the keyring's own
        if ((tag == 5 || tag == 7) && !keepSecret) {
            const std::size_t n = publicLength(body, length);
            if (n == 0) return refuse("a secret key packet that does not parse");
            // Secret key tags become their public counterparts, 5 to 6 and 7 to 14, and the header
            // states the shortened length n.
            putHeader(out, tag == 5 ? 6 : 14, n);
            out->append(reinterpret_cast<const char*>(body), n);
            continue;
        }
        if (tag == 2 || tag == 5 || tag == 6 || tag == 7 || tag == 13 || tag == 14 || tag == 17) {
            putHeader(out, tag, length);
            out->append(reinterpret_cast<const char*>(body), length);
        }
    }
    if (at != ring.size()) {
        *why = "a packet runs past the end of the file";
        return false;
    }
    return true;
}

namespace {

// The first private key of a key file, under the pass phrase when it needs one.
int privateKey(const std::string& path, const cli::PassSource& pass, bool* asked,
               std::string* passPhrase, cli::Context* key) {
    cli::Keyset keyset;
    if (int s = keyset.open(path); s != STATUS_OK) return s;
    int status = cryptGetKeyEx(keyset.handle(), key->out(), KEYSET_GET_FIRST, nullptr);
    if (status == STATUS_WRONG_KEY && !*asked) {
        *asked = true;
        if (!cli::readPassPhrase(pass, "pass phrase of the key: ", false, passPhrase))
            return STATUS_WRONG_KEY;
    }
    if (status == STATUS_WRONG_KEY) {
        // A second keyset on the same file, so that KEYSET_GET_FIRST with the pass phrase starts
        // from the beginning.
        cli::Keyset again;
        if (int s = again.open(path); s != STATUS_OK) return s;
        status = cryptGetKeyEx(again.handle(), key->out(), KEYSET_GET_FIRST, passPhrase->c_str());
    }
    return status;
}

} // namespace

// Collects the output of all files in one string and opens the target after the last of them, so a
// failing input leaves an existing output file as it was.
int exportPgpKeys(const PgpExportOptions& o) {
    std::string out, why;
    bool anyOwn = false;
    for (const std::string& path : o.files) {
        std::vector<unsigned char> bytes;
        if (!cli::readFile(path, &bytes)) return cli::problem("keys", path + ": cannot be read");
        std::vector<unsigned char> packets;
        const bool armor =
            std::string(bytes.begin(), bytes.end()).find("-----BEGIN PGP ") != std::string::npos;
        if (armor && !pgpDearmor(bytes, &packets))
            return cli::problem("keys", path + ": an armored block does not decode");
        if (armor) {
            // The armored text may contain a secret key. It is wiped with explicit_bzero, which
            // the compiler may not drop, before the decoded packets take its place.
            explicit_bzero(bytes.data(), bytes.size());
            bytes.swap(packets);
        }
        // Every OpenPGP packet header has the top bit set; a file that starts otherwise is treated
        // as one of tessera's own key files.
        const bool pgp = !bytes.empty() && (bytes[0] & 0x80) != 0;
        if (pgp) {
            const bool parsed = pgpPublicPackets(bytes, &out, &why, o.secret);
            // Wiped before the result is looked at, so a keyring that does not parse is cleared as
            // well.
            explicit_bzero(bytes.data(), bytes.size()); // a secret keyring's secrets
            if (!parsed) return cli::problem("keys", path + ": " + why);
            continue;
        }
        // tessera's own key: a private-key file, given a user ID.
        if (anyOwn) return cli::usageError("keys", "give one key file of your own per export");
        anyOwn = true;
        if (o.userId.empty())
            return cli::usageError("keys", "--export of " + path + " needs --user-id");
        bool asked = false;
        std::string passPhrase;
        cli::Context primary, subkey;
        if (int s = privateKey(path, o.pass, &asked, &passPhrase, &primary); s != STATUS_OK) {
            cli::wipeString(&passPhrase);
            return cli::fail("keys", path, s);
        }
        if (!o.subkey.empty()) {
            cli::Keyset keyset;
            int s = keyset.open(o.subkey);
            // The secret form needs the subkey's private key, under the same pass phrase.
            const char* subPass = !o.secret ? ARG_NONE_STRING
                                  : asked   ? passPhrase.c_str()
                                            : nullptr;
            if (s == STATUS_OK)
                s = cryptGetKeyEx(keyset.handle(), subkey.out(), KEYSET_GET_FIRST, subPass);
            if (s != STATUS_OK) {
                cli::wipeString(&passPhrase);
                return cli::fail("keys", o.subkey, s);
            }
        }
        // The secret form is protected under the key file's pass phrase (asked for when the
        // file had none).
        if (o.secret && !asked &&
            !cli::readPassPhrase(o.pass, "pass phrase for the exported key: ", true, &passPhrase))
            return cli::problem("keys", "no pass phrase for the exported secret key");
        // One call form for both exports, so that asking for the size and writing the key use the
        // same arguments.
        auto write = [&](void* to, int* length) {
            return o.secret
                       ? cryptExportPgpPrivateKey(to, length, primary.get(), subkey.get(),
                                                  o.userId.c_str(), o.created, passPhrase.data(),
                                                  static_cast<int>(passPhrase.size()))
                       : cryptExportPgpPublicKey(to, length, primary.get(), subkey.get(),
                                                 o.userId.c_str(), o.created);
        };
        int length = 0;
        // With a null target the call yields the size. The buffer is made from it, and the final
        // resize uses the length the second call reports.
        int s = write(nullptr, &length);
        std::string key(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
        if (s == STATUS_OK) s = write(key.data(), &length);
        // The phrase is no longer needed after the second call; wiping it before the status test
        // covers failure and success alike.
        cli::wipeString(&passPhrase);
        if (s != STATUS_OK) return cli::fail("keys", path, s);
        key.resize(static_cast<std::size_t>(length));
        out += key;
    }
    // All keys go into one armored block with one checksum, not one block per file.
    const std::string text = o.armor ? armored(out) : out;
    if (cli::existingTargetRefused("keys", o.output, o.force)) return cli::kUsage;
    if (!o.armor && cli::terminalOutputRefused("keys", o.output, o.force)) return cli::kUsage;
    cli::OutputFile file;
    if (!file.open(o.output, true, 0644) || !file.write(text.data(), text.size()) || !file.commit())
        return cli::problem("keys", file.name() + ": " + file.errorText());
    return cli::kOk;
}
