// bench/keygen_bench.cpp: RSA key generation (e = 65537) beside OpenSSL, libgcrypt, nettle and
// Crypto++ in one run.
//
// usage: tessera_keygen_bench [--keys N] [BITS...]   (defaults: 51 keys, 2048 and 3072 bits)
//   A key takes tens of milliseconds and its time depends on where the primes fall, so each
//   library makes N keys and the figure is the median. The keys are made in rounds, one key of
//   every library per round, in an order that rotates from round to round, so that a change of
//   the machine's load falls on all of them alike. The ratio is the peer's median time over
//   tessera's: above 1 when tessera is faster. "paired" is the median over the rounds of the
//   same quotient within a round.
#include "openssl_rsa.h"
#include "tessera.h"

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <gcrypt.h>
#include <gmp.h>
#include <nettle/rsa.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

void tessera(int bits) {
    int h = 0;
    require(cryptCreateContextEx(&h, ALGO_RSA, MODE_PKC, ARG_NO_PARAMETER) == STATUS_OK, "create");
    const int status = cryptGenerateContextEx(h, bits);
    (void)cryptDestroyContext(h);
    require(status == STATUS_OK, "tessera key generation");
}

void openssl(int bits) {
    EVP_PKEY_free(bench::generateRsaKey(bits)); // throws when it fails
}

void gcrypt(int bits) {
    const std::string request = "(genkey (rsa (nbits " +
                                std::to_string(std::to_string(bits).size()) + ":" +
                                std::to_string(bits) + ")(rsa-use-e 5:65537)))";
    gcry_sexp_t parameters = nullptr, key = nullptr;
    require(gcry_sexp_new(&parameters, request.c_str(), 0, 1) == 0, "libgcrypt parameters");
    const gcry_error_t e = gcry_pk_genkey(&key, parameters);
    gcry_sexp_release(parameters);
    gcry_sexp_release(key);
    require(e == 0, "libgcrypt key generation");
}

// nettle takes its randomness from the caller: the system's source, as the others use.
void systemRandom(void*, std::size_t length, std::uint8_t* out) {
    while (length > 0) {
        const ssize_t n = getrandom(out, length, 0);
        if (n <= 0) throw std::runtime_error("getrandom");
        out += n;
        length -= static_cast<std::size_t>(n);
    }
}

void nettle(int bits) {
    rsa_public_key pub;
    rsa_private_key priv;
    rsa_public_key_init(&pub);
    rsa_private_key_init(&priv);
    mpz_set_ui(pub.e, 65537);
    const int ok = rsa_generate_keypair(&pub, &priv, nullptr, systemRandom, nullptr, nullptr,
                                        static_cast<unsigned>(bits), 0);
    rsa_public_key_clear(&pub);
    rsa_private_key_clear(&priv);
    require(ok == 1, "nettle key generation");
}

void cryptopp(int bits) {
    static CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(rng, static_cast<unsigned>(bits), CryptoPP::Integer(65537));
}

struct Library {
    const char* name;
    std::function<void(int)> make;
    std::vector<double> seconds;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int keys = 51;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keys") == 0 && i + 1 < argc)
            keys = std::max(1, std::atoi(argv[++i]));
        else
            sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {2048, 3072};
    require(gcry_check_version(nullptr) != nullptr, "libgcrypt");
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    (void)cryptInit(); // the library initialises itself at load; a second call changes nothing

    std::printf("# RSA key generation, e = 65537: median ms of %d keys per library, made in\n"
                "# rotating rounds; ratio = peer's median / tessera's (above 1: tessera faster)\n",
                keys);
    for (int bits : sizes) {
        Library libraries[] = {{"tessera", tessera, {}},
                               {"OpenSSL", openssl, {}},
                               {"libgcrypt", gcrypt, {}},
                               {"nettle", nettle, {}},
                               {"Crypto++", cryptopp, {}}};
        constexpr int count = sizeof libraries / sizeof libraries[0];
        for (int round = 0; round < keys; ++round)
            for (int i = 0; i < count; ++i) {
                Library& l = libraries[(round + i) % count];
                const auto start = std::chrono::steady_clock::now();
                l.make(bits);
                l.seconds.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                        .count());
            }
        const double ours = median(libraries[0].seconds);
        std::printf("RSA-%d keygen: tessera %.1f ms\n", bits, 1e3 * ours);
        for (int i = 1; i < count; ++i) {
            std::vector<double> quotients;
            for (int r = 0; r < keys; ++r)
                quotients.push_back(libraries[i].seconds[static_cast<std::size_t>(r)] /
                                    libraries[0].seconds[static_cast<std::size_t>(r)]);
            std::printf("  %-10s %8.1f ms  ratio %.2f  paired %.2f\n", libraries[i].name,
                        1e3 * median(libraries[i].seconds), median(libraries[i].seconds) / ours,
                        median(quotients));
        }
    }
    (void)cryptEnd();
    return 0;
}
