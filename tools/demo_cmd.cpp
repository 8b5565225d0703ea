// tools/demo_cmd.cpp: `tessera demo`, the typical request end to end with built-in demo material.
#include "cli.h"
#include "commands.h"
#include "keysource.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Runs one request through the library from both ends, printing a numbered line for each step. The
// sender's half makes a session key, wraps it, and builds header plus ciphertext in one buffer;
// the recipient's half works from those bytes with contexts of its own, so a match at the end
// shows the whole round trip. This function hands the status back so that calls chain with ||, and
// the first failed step ends the command.
int step(int number, const char* what, int status) {
    std::printf("%2d. %-60s %s\n", number, what,
                status == STATUS_OK ? "ok" : cli::statusText(status));
    return status;
}

// Up to 16 bytes are shown whole; 128 bytes show as the first 12 followed by the count.
std::string shortHex(const unsigned char* p, std::size_t n) {
    return n <= 16 ? cli::hex(p, n) : cli::hex(p, 12) + "... (" + std::to_string(n) + " bytes)";
}

} // namespace

int demoCommand(int argc, char** argv) {
    if (argc > 0 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        std::printf("usage: tessera demo\n\nWraps a fresh triple-DES session key for the built-in "
                    "demo RSA key, encrypts a message\nunder it, then unwraps the key with the "
                    "private key and decrypts, printing each step.\nThe demo key is public "
                    "demonstration material: never use it to protect anything.\n");
        return cli::kOk;
    }
    if (argc > 0) return cli::usageError("demo", "takes no arguments");
    const char message[] = "Attack at dawn: the typical request, end to end.";
    std::printf("The typical request: a session key wrapped for an RSA recipient.\n\n");

    cli::Context session, recipient, owner, unwrapped;
    int n = 0;
    // The || chain stops at the first failure, so no later call gets a context that an earlier one
    // failed to make.
    if (step(++n, "create a triple-DES CBC session context",
             cryptCreateContextEx(session.out(), ALGO_3DES, MODE_CBC, ARG_NO_PARAMETER)) != 0 ||
        step(++n, "generate its key from the random pool",
             cryptGenerateContextEx(session.get(), -1)) != 0 ||
        step(++n, "load the recipient's public key (demo RSA-1024)",
             cli::demoKey(true, &recipient)) != 0)
        return cli::kUsage;

    // Called with a null buffer, the export only reports a size; the second call then fills a
    // buffer of that size.
    int size = 0;
    if (step(++n, "ask for the key exchange object's size",
             cryptExportKey(nullptr, &size, recipient.get(), session.get())) != 0)
        return cli::kUsage;
    Bytes wrapped(static_cast<std::size_t>(size));
    if (step(++n, "wrap the session key for the recipient",
             cryptExportKey(wrapped.data(), &size, recipient.get(), session.get())) != 0)
        return cli::kUsage;
    std::printf("    key exchange object: %s\n", shortHex(wrapped.data(), wrapped.size()).c_str());

    // sizeof counts the closing zero, which is left out of the data.
    Bytes data(message, message + sizeof message - 1);
    // Padding is 1 to 8 bytes, each holding the pad length. The message has 48 characters, already
    // whole blocks, so it still gains a full block: (48 / 8 + 1) * 8 = 56, with eight bytes of
    // value 8.
    const int payload = static_cast<int>((data.size() / 8 + 1) * 8);
    const unsigned char pad = static_cast<unsigned char>(payload - static_cast<int>(data.size()));
    data.resize(static_cast<std::size_t>(payload), pad);
    int headerSize = 0;
    // The header has to come before the encryption, because the cipher starts from the IV that
    // writing it sets.
    if (step(++n, "write the encrypted data header (sets a fresh IV)",
             cryptExportObjectEx(nullptr, &headerSize, OBJECT_ENCRYPTED_DATA, payload,
                                 session.get())) != 0)
        return cli::kUsage;
    Bytes file(static_cast<std::size_t>(headerSize));
    (void)cryptExportObjectEx(file.data(), &headerSize, OBJECT_ENCRYPTED_DATA, payload,
                              session.get());
    if (step(++n, "encrypt the message in CBC mode",
             cryptEncrypt(session.get(), data.data(), payload)) != 0)
        return cli::kUsage;
    file.insert(file.end(), data.begin(), data.end());
    std::printf("    header and ciphertext: %s\n", shortHex(file.data(), file.size()).c_str());

    std::printf("\nThe recipient:\n");
    ObjectInfo info;
    if (step(++n, "query the key exchange object",
             cryptQueryObjectBounded(wrapped.data(), size, &info)) != 0 ||
        step(++n, "load the matching private key", cli::demoKey(false, &owner)) != 0 ||
        step(++n, "unwrap the session key (RSA private operation, check value)",
             cryptImportKeyBounded(wrapped.data(), size, owner.get(), unwrapped.out())) != 0)
        return cli::kUsage;
    // handle goes in as the unwrapped context, so the header is applied to the key just recovered;
    // start and length come back as the place of the ciphertext within file.
    int start = 0, length = 0, handle = unwrapped.get();
    if (step(++n, "read the data header: check value and IV",
             cryptImportObjectBounded(file.data(), static_cast<int>(file.size()), &start, &length,
                                      &handle)) != 0 ||
        step(++n, "decrypt the ciphertext",
             cryptDecrypt(unwrapped.get(), file.data() + start, length)) != 0)
        return cli::kUsage;
    const unsigned char* plain = file.data() + start;
    // Decryption was in place, so the last byte now gives the pad length: 56 - 8 = 48.
    const int plainLength = length - plain[length - 1];
    std::printf("    message: \"%.*s\"\n", plainLength, reinterpret_cast<const char*>(plain));
    // The lengths are compared first, so memcmp runs only when both sides have the same size.
    const bool same = plainLength == static_cast<int>(sizeof message - 1) &&
                      std::memcmp(plain, message, sizeof message - 1) == 0;
    std::printf("\n%s\n", same ? "The message came back unchanged." : "The message DIFFERS.");
    return same ? cli::kOk : cli::kCheckFailed;
}
