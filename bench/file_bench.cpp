// bench/file_bench.cpp: the encrypted file format (envelope/) beside the raw cipher it runs on.
// Format 3 rows (the AEADs) run on 1, 2, 4 and 8 threads, against the raw AEAD on one thread
// sealing and opening 64 KiB chunks twice over: in one buffer that stays in cache, and across a
// buffer of the whole size in memory (as a file's bytes in the page cache are), which is the
// baseline the format's ratio is taken against, since the format too has to bring every byte
// in from memory. Format 3 encryption reads a plaintext in memory at offsets (a regular file)
// and writes to a sink that reads a byte of every cache line.
// Encryption and decryption of 256 MiB through encryptStream/decryptStream (MAC included, one
// RSA recipient) against cryptEncrypt/cryptDecrypt over the same bytes in 64 KiB calls.
// Decryption is measured twice: into a file ("file dec", chunks written by the workers at their
// offsets) and into a pipe ("pipe dec", chunks written in order by one thread).
//   tessera_file_bench [MiB [CIPHER]]      FILE_BENCH_THREADS: the tag workers (default: the
//                                          format's own choice)
// The file is encrypted into one memory sink kept for all rounds, so that its pages are faulted
// in once, not in every timed round (the raw loop works in one buffer that stays in cache); the
// plaintext goes to a sink that reads a byte of every cache line, so it must be produced.
#include "envelope/fileformat.h"
#include "tessera.h"
#include "tests/support/demo_keys.h"
#include "tools/demo_key.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Plaintext made on the fly: the format reads it like a pipe.
class PatternSource : public fileformat::Source {
    std::size_t left_;

  public:
    explicit PatternSource(std::size_t n) : left_(n) {}
    long long read(unsigned char* data, std::size_t n) override {
        const std::size_t got = n < left_ ? n : left_;
        std::memset(data, 0x5A, got);
        left_ -= got;
        return static_cast<long long>(got);
    }
};

// Positional: stands for a file, written by the reader's workers at offsets, each reading its
// chunk's lines on its own thread; else for standard output or a pipe, written in order.
class DiscardSink : public fileformat::Sink {
    bool positional_;

    static unsigned char touch(const unsigned char* data, std::size_t n) {
        unsigned char fold = 0;
        for (std::size_t i = 0; i < n; i += 64) fold ^= data[i];
        return fold;
    }

  public:
    std::atomic<std::size_t> bytes{0};
    std::atomic<unsigned char> fold{0};
    explicit DiscardSink(bool positional) : positional_(positional) {}
    bool write(const unsigned char* data, std::size_t n) override {
        fold.fetch_xor(touch(data, n), std::memory_order_relaxed);
        bytes.fetch_add(n, std::memory_order_relaxed);
        return true;
    }
    std::string errorText() const override { return ""; }
    bool positional() const override { return positional_; }
    bool writeAt(std::uint64_t, const unsigned char* data, std::size_t n) override {
        return write(data, n);
    }
    bool setSize(std::uint64_t) override { return true; }
};

using testsupport::DemoKeys;

// MB/s of the cipher alone, in the 64 KiB pieces the format uses; 0 (with the reason printed)
// when the library refuses.
double raw(int algorithm, int mode, int keyLength, std::size_t total, bool decrypt) {
    int ctx = 0;
    unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    unsigned char iv[16] = {};
    QueryInfo q;
    int status = cryptCreateContextEx(&ctx, algorithm, mode, ARG_NO_PARAMETER);
    if (status == STATUS_OK) status = cryptLoadContext(ctx, key, keyLength);
    if (status == STATUS_OK) status = cryptQueryContext(ctx, &q);
    if (status == STATUS_OK) status = cryptLoadIV(ctx, iv, q.ivSize);
    std::vector<unsigned char> buf(1 << 16, 0x5A);
    const auto start = Clock::now();
    for (std::size_t done = 0; done < total && status == STATUS_OK; done += buf.size()) {
        std::memset(buf.data(), 0x5A, 64); // as the format fills its buffers
        status =
            (decrypt ? cryptDecrypt : cryptEncrypt)(ctx, buf.data(), static_cast<int>(buf.size()));
    }
    const double t = seconds(start);
    if (ctx != 0) (void)cryptDestroyContext(ctx);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "raw %s: status %d\n", decrypt ? "decryption" : "encryption", status);
        return 0;
    }
    return static_cast<double>(total) / t / 1e6;
}

// MB/s of an AEAD alone, one 64 KiB chunk per call with a nonce of its own and a 32-byte
// associated datum, as format 3 seals them.
double rawAead(int algorithm, int keyLength, std::size_t total, bool open) {
    int ctx = 0;
    unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nonce[24] = {}, aad[32] = {},
                  tag[16] = {};
    int status = cryptCreateContextEx(&ctx, algorithm, MODE_AEAD, ARG_NO_PARAMETER);
    if (status == STATUS_OK) status = cryptLoadContext(ctx, key, keyLength);
    AeadParameters p = {nonce, algorithm == ALGO_XCHACHA20_POLY1305 ? 24 : 12, aad, 32};
    std::vector<unsigned char> buf(1 << 16, 0x5A), sealed(1 << 16);
    if (status == STATUS_OK)
        status = cryptAeadSeal(ctx, &p, buf.data(), sealed.data(), 1 << 16, tag);
    const auto start = Clock::now();
    for (std::size_t done = 0; done < total && status == STATUS_OK; done += buf.size()) {
        if (open) {
            status = cryptAeadOpen(ctx, &p, sealed.data(), buf.data(), 1 << 16, tag);
        } else {
            nonce[8] = static_cast<unsigned char>(done >> 16);
            std::memset(buf.data(), 0x5A, 64);
            status = cryptAeadSeal(ctx, &p, buf.data(), buf.data(), 1 << 16, tag);
        }
    }
    const double t = seconds(start);
    if (ctx != 0) (void)cryptDestroyContext(ctx);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "raw AEAD: status %d\n", status);
        return 0;
    }
    return static_cast<double>(total) / t / 1e6;
}

// MB/s of an AEAD alone over a buffer of total bytes in memory, a 64 KiB chunk per call, each
// sealed into (or opened into) one buffer that stays in cache: the memory traffic a file's
// encryption or decryption cannot avoid, and nothing more.
double rawAeadInMemory(int algorithm, int keyLength, const std::vector<unsigned char>& data,
                       bool open) {
    constexpr std::size_t kChunk = 1 << 16;
    const std::size_t chunks = data.size() / kChunk;
    int ctx = 0;
    unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, nonce[24] = {}, aad[32] = {};
    int status = cryptCreateContextEx(&ctx, algorithm, MODE_AEAD, ARG_NO_PARAMETER);
    if (status == STATUS_OK) status = cryptLoadContext(ctx, key, keyLength);
    AeadParameters p = {nonce, algorithm == ALGO_XCHACHA20_POLY1305 ? 24 : 12, aad, 32};
    static std::vector<unsigned char> sealed, tags;
    std::vector<unsigned char> out(kChunk);
    if (sealed.size() != data.size()) {
        sealed.assign(data.size(), 0);
        tags.assign(chunks * 16, 0);
    }
    // The sealed copy to open, made before the clock starts.
    for (std::size_t i = 0; open && i < chunks && status == STATUS_OK; ++i) {
        nonce[8] = static_cast<unsigned char>(i);
        status = cryptAeadSeal(ctx, &p, data.data() + i * kChunk, sealed.data() + i * kChunk,
                               static_cast<int>(kChunk), tags.data() + i * 16);
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < chunks && status == STATUS_OK; ++i) {
        nonce[8] = static_cast<unsigned char>(i);
        status = open ? cryptAeadOpen(ctx, &p, sealed.data() + i * kChunk, out.data(),
                                      static_cast<int>(kChunk), tags.data() + i * 16)
                      : cryptAeadSeal(ctx, &p, data.data() + i * kChunk, out.data(),
                                      static_cast<int>(kChunk), tags.data() + i * 16);
    }
    const double t = seconds(start);
    if (ctx != 0) (void)cryptDestroyContext(ctx);
    if (status != STATUS_OK) {
        std::fprintf(stderr, "raw AEAD in memory: status %d\n", status);
        return 0;
    }
    return static_cast<double>(chunks * kChunk) / t / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long mib = argc > 1 ? std::strtoul(argv[1], &end, 10) : 256;
    if (argc > 3 || mib == 0 || mib > (1UL << 20) || (end != nullptr && *end != '\0')) {
        std::fprintf(stderr, "usage: tessera_file_bench [MiB (1 to 2^20; 256)] [CIPHER]\n");
        return 2;
    }
    const std::size_t total = std::size_t{mib} << 20;
    int recipient = 0;
    if (int status = demo::loadKey(true, &recipient); status != STATUS_OK) {
        std::fprintf(stderr, "cannot load the recipient's key: status %d\n", status);
        return 1;
    }
    int threads = -1;
    if (const char* t = std::getenv("FILE_BENCH_THREADS"); t != nullptr) threads = std::atoi(t);
    struct Row {
        const char* name;
        int algorithm, mode, keyLength;
    } rows[] = {{"AES-256-CBC", ALGO_AES, MODE_CBC, 32},
                {"Blowfish-CBC", ALGO_BLOWFISH, MODE_CBC, 16}};
    std::printf("%-14s %10s %10s %6s %10s %10s %6s %10s %6s\n", "cipher", "raw enc", "file enc",
                "ratio", "raw dec", "file dec", "ratio", "pipe dec", "ratio");
    fileformat::MemorySink file;
    file.bytes.reserve(total + total / 1000 + 4096);
    int failures = 0;
    for (const Row& r : rows) {
        if (argc > 2 && std::strcmp(argv[2], r.name) != 0) continue;
        if (cryptModeAvailable(r.algorithm, r.mode) != STATUS_OK) continue;
        // Best of five alternating rounds: the machine is shared, and the best shows the code.
        double rawEnc = 0, rawDec = 0, enc = 0, dec = 0, pipeDec = 0;
        for (int round = 0; round < 5; ++round) {
            rawEnc = std::max(rawEnc, raw(r.algorithm, r.mode, r.keyLength, total, false));
            rawDec = std::max(rawDec, raw(r.algorithm, r.mode, r.keyLength, total, true));
            fileformat::EncryptSettings settings;
            settings.algorithm = r.algorithm;
            settings.mode = r.mode;
            settings.keyLength = r.keyLength;
            settings.publicKeys.push_back(recipient);
            settings.macThreads = threads;
            PatternSource plain(total);
            file.bytes.clear();
            auto start = Clock::now();
            fileformat::Outcome o = fileformat::encryptStream(settings, plain, file);
            enc = std::max(enc, static_cast<double>(total) / seconds(start) / 1e6);
            if (o.exitCode != 0) {
                std::fprintf(stderr, "%s: %s\n", r.name, o.message.c_str());
                return 1;
            }
            for (const bool positional : {true, false}) {
                fileformat::MemorySource in(file.bytes.data(), file.bytes.size());
                DiscardSink out(positional);
                DemoKeys keys;
                start = Clock::now();
                o = fileformat::decryptStream(in, keys, out, threads);
                double& best = positional ? dec : pipeDec;
                best = std::max(best, static_cast<double>(total) / seconds(start) / 1e6);
                if (o.exitCode != 0 || out.bytes.load() != total) {
                    std::fprintf(stderr, "%s: %s\n", r.name, o.message.c_str());
                    return 1;
                }
            }
        }
        if (rawEnc == 0 || rawDec == 0) ++failures;
        std::printf("%-14s %10.1f %10.1f %6.2f %10.1f %10.1f %6.2f %10.1f %6.2f   MB/s\n", r.name,
                    rawEnc, enc, rawEnc > 0 ? enc / rawEnc : 0.0, rawDec, dec,
                    rawDec > 0 ? dec / rawDec : 0.0, pipeDec, rawDec > 0 ? pipeDec / rawDec : 0.0);
    }
    // Format 3 on 1, 2, 4 and 8 threads (the thread that hands out chunks counts as one), the
    // ratios against the AEAD over the same bytes in memory.
    const Row aeads[] = {{"AES-256-GCM", ALGO_AES_GCM, MODE_AEAD, 32},
                         {"XChaCha20-P1305", ALGO_XCHACHA20_POLY1305, MODE_AEAD, 32}};
    std::vector<unsigned char> plainBytes(total, 0x5A);
    std::printf("\n%-16s %7s %10s %10s %10s %6s %10s %10s %10s %6s\n", "format 3", "threads",
                "seal cache", "seal mem", "file enc", "ratio", "open cache", "open mem", "file dec",
                "ratio");
    for (const Row& r : aeads) {
        if (argc > 2 && std::strcmp(argv[2], r.name) != 0) continue;
        if (cryptModeAvailable(r.algorithm, MODE_AEAD) != STATUS_OK) continue;
        for (int n : {1, 2, 4, 8}) {
            double cacheEnc = 0, cacheDec = 0, rawEnc = 0, rawDec = 0, enc = 0, dec = 0;
            for (int round = 0; round < 3; ++round) {
                cacheEnc = std::max(cacheEnc, rawAead(r.algorithm, r.keyLength, total, false));
                cacheDec = std::max(cacheDec, rawAead(r.algorithm, r.keyLength, total, true));
                rawEnc =
                    std::max(rawEnc, rawAeadInMemory(r.algorithm, r.keyLength, plainBytes, false));
                rawDec =
                    std::max(rawDec, rawAeadInMemory(r.algorithm, r.keyLength, plainBytes, true));
                fileformat::EncryptSettings settings;
                settings.algorithm = r.algorithm;
                settings.mode = MODE_AEAD;
                settings.keyLength = r.keyLength;
                settings.publicKeys.push_back(recipient);
                settings.macThreads = n - 1;
                fileformat::MemorySource plain(plainBytes.data(), plainBytes.size());
                DiscardSink sealed(true);
                auto start = Clock::now();
                fileformat::Outcome o = fileformat::encryptStream(settings, plain, sealed);
                enc = std::max(enc, static_cast<double>(total) / seconds(start) / 1e6);
                // The file to decrypt, made untimed.
                fileformat::MemorySource again(plainBytes.data(), plainBytes.size());
                file.bytes.clear();
                if (o.exitCode == 0) o = fileformat::encryptStream(settings, again, file);
                if (o.exitCode != 0) {
                    std::fprintf(stderr, "%s: %s\n", r.name, o.message.c_str());
                    return 1;
                }
                fileformat::MemorySource in(file.bytes.data(), file.bytes.size());
                DiscardSink out(true);
                DemoKeys keys;
                start = Clock::now();
                o = fileformat::decryptStream(in, keys, out, n - 1);
                dec = std::max(dec, static_cast<double>(total) / seconds(start) / 1e6);
                if (o.exitCode != 0 || out.bytes.load() != total) {
                    std::fprintf(stderr, "%s: %s\n", r.name, o.message.c_str());
                    return 1;
                }
            }
            if (rawEnc == 0 || rawDec == 0) ++failures;
            std::printf("%-16s %7d %10.1f %10.1f %10.1f %6.2f %10.1f %10.1f %10.1f %6.2f   MB/s\n",
                        r.name, n, cacheEnc, rawEnc, enc, rawEnc > 0 ? enc / rawEnc : 0.0, cacheDec,
                        rawDec, dec, rawDec > 0 ? dec / rawDec : 0.0);
        }
    }
    (void)cryptDestroyContext(recipient);
    return failures == 0 ? 0 : 1;
}
