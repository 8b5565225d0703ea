// tools/bench_cmd.cpp: `tessera bench`, throughput of every algorithm and mode on this machine.
#include "cli.h"
#include "commands.h"
#include "keysource.h"

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kHelp =
    "usage: tessera bench [--time MS] [WORD...]\n"
    "\n"
    "Measures every cipher in every mode, every AEAD (sealing) and every hash on 1 MiB\n"
    "buffers, and RSA and Diffie-Hellman operations per second. WORDs keep only the rows\n"
    "whose name contains one of them (for example: tessera bench des sha rsa gcm).\n"
    "\n"
    "  --time MS   time spent on each row (default 200)\n";

using Clock = std::chrono::steady_clock;
// 1,048,576 bytes, a multiple of the 8- and 16-byte block sizes, so block modes get whole blocks.
constexpr int kBuffer = 1 << 20;

// Runs op until the time is spent; returns calls per second.
template <class Op> double rate(int milliseconds, Op&& op) {
    // The result of this call is ignored; an operation that keeps failing is caught by the first
    // timed call.
    op(); // warm up
    long calls = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::milliseconds(milliseconds);
    Clock::time_point now;
    // The clock is read after each call and the division uses the real elapsed time, so
    // overrunning the limit does not distort the rate. With 200 ms and calls of 30 ms, the loop
    // ends after 7 calls at 210 ms and returns about 33.3. At least one call is timed however slow
    // it is. A failing call gives -1, which the rows print as a negative figure.
    do {
        if (!op()) return -1;
        ++calls;
        now = Clock::now();
    } while (now < until);
    return static_cast<double>(calls) / std::chrono::duration<double>(now - start).count();
}

// Only the name is lowered here; the words must already be in lower case, as benchCommand makes
// them. A match anywhere in the name counts, so "rsa" keeps "RSA-1024", and no words keep
// everything.
bool wanted(const std::vector<std::string>& words, const std::string& name) {
    if (words.empty()) return true;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& w : words)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

void cipherRows(int ms, const std::vector<std::string>& words, std::vector<unsigned char>& buf) {
    const int modes[] = {MODE_STREAM, MODE_ECB, MODE_CBC, MODE_CFB, MODE_OFB, MODE_PCBC};
    // The identifiers are probed one by one instead of being listed, so an algorithm numbered
    // below 100 gets its rows without a change here. Unavailable algorithms and unsupported modes
    // are skipped silently.
    for (int algorithm = 1; algorithm < 100; ++algorithm) {
        if (cryptAlgoAvailable(algorithm) != STATUS_OK) continue;
        for (int mode : modes) {
            QueryInfo q;
            if (cryptQueryAlgoMode(algorithm, mode, &q) != STATUS_OK) continue;
            const std::string name = std::string(q.algorithmName) + "-" + q.modeName;
            if (!wanted(words, name)) continue;
            cli::Context ctx;
            if (cryptCreateContextEx(ctx.out(), algorithm, mode, ARG_NO_PARAMETER) != 0) continue;
            std::vector<unsigned char> key(static_cast<std::size_t>(q.keySize), 0x5A);
            if (cryptLoadContext(ctx.get(), key.data(), q.keySize) != STATUS_OK) continue;
            // The buffer's current first bytes serve as the IV; its value has no bearing on a
            // speed measurement.
            if (q.ivSize > 0) (void)cryptLoadIV(ctx.get(), buf.data(), q.ivSize);
            const double r =
                rate(ms, [&] { return cryptEncrypt(ctx.get(), buf.data(), kBuffer) == 0; });
            // Calls per second times bytes per call, in units of a million bytes: 100 calls per
            // second print as 104.9 MB/s.
            std::printf("%-22s %10.1f MB/s\n", name.c_str(), r * kBuffer / 1e6);
        }
    }
}

// The AEAD rows: one message of 1 MiB sealed per call, a new nonce each time; AES-GCM for each
// key size.
void aeadRows(int ms, const std::vector<std::string>& words, std::vector<unsigned char>& buf) {
    const struct {
        int algorithm, keyLength;
        const char* name;
    } rows[] = {{ALGO_AES_GCM, 16, "AES-128-GCM"},
                {ALGO_AES_GCM, 24, "AES-192-GCM"},
                {ALGO_AES_GCM, 32, "AES-256-GCM"},
                {ALGO_CHACHA20_POLY1305, 32, "ChaCha20-Poly1305"},
                {ALGO_XCHACHA20_POLY1305, 32, "XChaCha20-Poly1305"}};
    for (const auto& row : rows) {
        if (!wanted(words, row.name)) continue;
        cli::Context ctx;
        if (cryptCreateContextEx(ctx.out(), row.algorithm, MODE_AEAD, ARG_NO_PARAMETER) != 0)
            continue;
        std::vector<unsigned char> key(static_cast<std::size_t>(row.keyLength), 0x5A);
        if (cryptLoadContext(ctx.get(), key.data(), row.keyLength) != STATUS_OK) continue;
        unsigned char nonce[24] = {}, tag[AEAD_TAG_MAX];
        int nonceLength = 0, tagLength = 0;
        if (cryptAeadSizes(ctx.get(), &nonceLength, &tagLength) != STATUS_OK) continue;
        const AeadParameters p = {nonce, nonceLength, nullptr, 0};
        const double r = rate(ms, [&] {
            ++nonce[0]; // never reused under this throwaway key within a row
            return cryptAeadSeal(ctx.get(), &p, buf.data(), buf.data(), kBuffer, tag) == 0;
        });
        std::printf("%-22s %10.1f MB/s\n", row.name, r * kBuffer / 1e6);
    }
}

void hashRows(int ms, const std::vector<std::string>& words, std::vector<unsigned char>& buf) {
    for (int algorithm = 200; algorithm < 300; ++algorithm) {
        QueryInfo q;
        if (cryptQueryAlgoMode(algorithm, MODE_NONE, &q) != STATUS_OK) continue;
        if (!wanted(words, q.algorithmName)) continue;
        cli::Context ctx;
        if (cryptCreateContextEx(ctx.out(), algorithm, MODE_NONE, ARG_NO_PARAMETER) != 0) continue;
        // Hash contexts take their data through cryptEncrypt too. The hash is not completed, so
        // the figure covers the processing of input alone.
        const double r =
            rate(ms, [&] { return cryptEncrypt(ctx.get(), buf.data(), kBuffer) == 0; });
        std::printf("%-22s %10.1f MB/s\n", q.algorithmName, r * kBuffer / 1e6);
    }
}

void pkcRows(int ms, const std::vector<std::string>& words) {
    if (wanted(words, "RSA-1024")) {
        cli::Context priv, pub;
        if (cli::demoKey(false, &priv) == STATUS_OK && cli::demoKey(true, &pub) == STATUS_OK) {
            unsigned char block[128];
            std::memset(block, 0x33, sizeof block);
            // A zero top byte keeps the 128-byte number below any 1024-bit modulus, which RSA
            // requires of its input. Each result overwrites the block and becomes the next input.
            block[0] = 0;
            const double pubRate =
                rate(ms, [&] { return cryptEncrypt(pub.get(), block, -1) == 0; });
            std::memset(block, 0x33, sizeof block);
            block[0] = 0;
            const double privRate = rate(ms, [&] {
                block[0] = 0;
                return cryptDecrypt(priv.get(), block, -1) == 0;
            });
            std::printf("%-22s %10.0f op/s\n%-22s %10.0f op/s\n", "RSA-1024 public", pubRate,
                        "RSA-1024 private", privRate);
        }
    }
    for (int bits : {1024, 2048}) {
        const std::string name = "DH-" + std::to_string(bits);
        if (!wanted(words, name)) continue;
        cli::Context dh;
        PkcComponents group;
        std::memset(&group, 0, sizeof group);
        // The group is requested by its size in bits; apart from the two fields set here the
        // structure stays zero.
        group.componentsFormat = bits;
        group.isPublicKey = -2;
        if (cryptCreateContextEx(dh.out(), ALGO_DH, MODE_PKC, ARG_NO_PARAMETER) != 0 ||
            cryptLoadContext(dh.get(), &group, 0) != 0)
            continue;
        std::vector<unsigned char> x(static_cast<std::size_t>(bits / 8), 0x4C);
        // The call works in place on x, so the buffer is refilled before each call to give all of
        // them the same input.
        const double r = rate(ms, [&] {
            std::memset(x.data(), 0x4C, x.size());
            return cryptEncrypt(dh.get(), x.data(), -1) == 0;
        });
        // The filter saw the name without this suffix, so "dh-1024" selects the row but "phase"
        // does not.
        std::printf("%-22s %10.0f op/s\n", (name + " phase 1").c_str(), r);
    }
}

} // namespace

int benchCommand(int argc, char** argv) {
    int ms = 200;
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return cli::kOk;
        }
        if (a == "--time") {
            if (i + 1 >= argc || (ms = std::atoi(argv[++i])) <= 0)
                return cli::usageError("bench", "--time needs a number of milliseconds");
        } else if (a.size() > 1 && a[0] == '-') {
            return cli::usageError("bench", "unknown option '" + a + "'");
        } else {
            for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            words.push_back(a);
        }
    }
    std::vector<unsigned char> buf(kBuffer, 0xA5);
    std::printf("%-22s %15s\n", "algorithm", "throughput");
    cipherRows(ms, words, buf);
    aeadRows(ms, words, buf);
    hashRows(ms, words, buf);
    pkcRows(ms, words);
    return cli::kOk;
}
