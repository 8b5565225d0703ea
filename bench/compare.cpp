// bench/compare.cpp: times every registered row for each peer in one run, prints the figures and
// tessera's ratio to the fastest peer.
//
// usage: compare [--time MS] [--samples N] [WORD...]
//   WORD selects rows whose family or name contains it (case-insensitive); all rows by default.
//   Each figure is the best of N samples (default 9) of about MS milliseconds (default 50).
//   The ratios are paired: in each of the N rounds tessera is timed back to back with each peer
//   in turn (which goes first alternates), and a ratio is the median over the rounds of
//   tessera's rate over the peer's in the same pair. A shared machine's clock and load move by
//   a third from one second to the next; two samples a few hundredths of a second apart see
//   nearly the same moment, so the quotient of a pair reflects the code, and the median drops
//   the pairs that a change split.
#include "compare.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

namespace compare {

namespace {

std::vector<Row>& registry() {
    static std::vector<Row> rows;
    return rows;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool selected(const Row& row, const std::vector<std::string>& words) {
    if (words.empty()) return true;
    const std::string hay = lower(row.family + " " + row.name);
    for (const std::string& w : words)
        if (hay.find(lower(w)) != std::string::npos) return true;
    return false;
}

using Clock = std::chrono::steady_clock;

double secondsFor(const Op& op, long iterations) {
    const auto start = Clock::now();
    for (long i = 0; i < iterations; ++i) op();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Iterations that take about `seconds`, found by doubling from one.
long calibrate(const Op& op, double seconds) {
    long n = 1;
    for (;;) {
        const double t = secondsFor(op, n);
        if (t >= seconds / 4 || n > (1L << 40)) {
            const double perOp = t / static_cast<double>(n);
            return std::max(1L, static_cast<long>(seconds / perOp));
        }
        n *= 2;
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string sizeLabel(std::size_t size) {
    char buf[32];
    if (size == 0) return "op";
    if (size >= kMiB && size % kMiB == 0)
        std::snprintf(buf, sizeof buf, "%zu MiB", size / kMiB);
    else if (size >= 1024 && size % 1024 == 0)
        std::snprintf(buf, sizeof buf, "%zu KiB", size / 1024);
    else
        std::snprintf(buf, sizeof buf, "%zu B", size);
    return buf;
}

} // namespace

void add(Row row) {
    registry().push_back(std::move(row));
}

const std::uint8_t* input(std::size_t size) {
    static std::map<std::size_t, std::unique_ptr<std::uint8_t[]>> buffers;
    auto& b = buffers[size];
    if (!b) {
        b.reset(new std::uint8_t[size + 1]);
        std::uint32_t x = 0x12345678u;
        for (std::size_t i = 0; i <= size; ++i) {
            x = x * 1664525u + 1013904223u;
            b[i] = static_cast<std::uint8_t>(x >> 24);
        }
    }
    return b.get();
}

} // namespace compare

int main(int argc, char** argv) {
    using namespace compare;
    double sampleSeconds = 0.05;
    int samples = 9;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--time") == 0 && i + 1 < argc) {
            sampleSeconds = std::atof(argv[++i]) / 1000.0;
        } else if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
            samples = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: compare [--time MS] [--samples N] [WORD...]\n");
            return 0;
        } else {
            words.push_back(argv[i]);
        }
    }

    std::printf(
        "# MB/s (10^6 bytes/s), or op/s for rows of size \"op\"; best of %d samples of %.0f ms;\n"
        "# ratio: tessera / fastest peer, the median of %d paired samples (tessera timed back to\n"
        "# back with each peer); \"-\": not offered by that peer\n",
        samples, sampleSeconds * 1000, samples);
    std::printf("%-22s %8s", "algorithm", "size");
    for (const char* p : kPeerNames) std::printf(" %12s", p);
    std::printf("  %7s  %-10s  %s\n", "ratio", "fastest", "vs OpenSSL");

    int failures = 0;
    for (const Row& row : registry()) {
        if (!selected(row, words)) continue;
        struct Timed {
            Op op;
            long iterations = 0;
            double best = 0; // operations per second
            bool failed = false;
            std::vector<double> ours;      // tessera's, each paired with the peer's of that round
            std::vector<double> quotients; // ours / the peer's, round by round
        } timed[kPeerCount];
        for (const Impl& impl : row.impls) {
            Timed& t = timed[static_cast<int>(impl.peer)];
            try {
                t.op = impl.prepare(row.size);
                t.iterations = calibrate(t.op, sampleSeconds);
            } catch (const NotOffered&) {
                t.op = nullptr;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s %s (%s): %s\n", row.name.c_str(),
                             sizeLabel(row.size).c_str(), kPeerNames[static_cast<int>(impl.peer)],
                             e.what());
                t.op = nullptr;
                t.failed = true;
                ++failures;
            }
        }
        Timed& ours = timed[static_cast<int>(Peer::tessera)];
        const auto rate = [](const Timed& t) {
            return static_cast<double>(t.iterations) / secondsFor(t.op, t.iterations);
        };
        bool paired = false;
        for (int s = 0; s < samples; ++s)
            for (int p = 0; p < kPeerCount; ++p) {
                Timed& t = timed[p];
                if (p == static_cast<int>(Peer::tessera) || !t.op) continue;
                double peer = 0, mine = 0;
                if (!ours.op) {
                    peer = rate(t);
                } else if ((s + p) % 2 == 0) {
                    mine = rate(ours);
                    peer = rate(t);
                } else {
                    peer = rate(t);
                    mine = rate(ours);
                }
                t.best = std::max(t.best, peer);
                if (ours.op) {
                    t.ours.push_back(mine);
                    t.quotients.push_back(mine / peer);
                    paired = true;
                }
            }
        if (ours.op && !paired)
            for (int s = 0; s < samples; ++s) ours.best = std::max(ours.best, rate(ours));
        std::printf("%-22s %8s", row.name.c_str(), sizeLabel(row.size).c_str());
        const double unit = row.size == 0 ? 1.0 : static_cast<double>(row.size) / 1e6;
        int fastest = -1;
        for (int p = 0; p < kPeerCount; ++p)
            if (p != static_cast<int>(Peer::tessera) && timed[p].op &&
                (fastest < 0 || timed[p].best > timed[fastest].best))
                fastest = p;
        // tessera's figure: the best of its samples beside the fastest peer, as many as that
        // peer's.
        if (ours.op && paired)
            ours.best = *std::max_element(timed[fastest].ours.begin(), timed[fastest].ours.end());
        for (int p = 0; p < kPeerCount; ++p) {
            if (timed[p].failed)
                std::printf(" %12s", "failed");
            else if (!timed[p].op)
                std::printf(" %12s", "-");
            else
                std::printf(" %12.2f", timed[p].best * unit);
        }
        const Timed& openssl = timed[static_cast<int>(Peer::openssl)];
        if (ours.op && fastest >= 0)
            std::printf("  %7.3f  %-10s", median(timed[fastest].quotients), kPeerNames[fastest]);
        else
            std::printf("  %7s  %-10s", "-", "");
        if (ours.op && openssl.op)
            std::printf("  %.3f\n", median(openssl.quotients));
        else
            std::printf("  -\n");
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
