// bench/compare_cryptopp.h: the Crypto++ driver of the cipher rows: its mode object over one of
// its block ciphers, keyed once (with a round count when nonzero), resynchronised per message.
#pragma once

#include "compare.h"
#include "tessera.h"

#include <crypto++/modes.h>

#include <memory>

namespace compare {

// Picks the mode object for the run, keys it once, and returns an operation that processes a
// private buffer in place. The operation keeps the IV's address and not its bytes, so the array
// behind run.iv must outlive it.
template <class Cipher>
Op cryptoppCipherOp(const CipherRun& run, std::size_t size, int rounds = 0) {
    using namespace CryptoPP;
    // At most one of the tests below matches. PCBC and the stream mode match none, leave this null
    // and end in NotOffered.
    std::shared_ptr<StreamTransformation> t;
    if (run.mode == MODE_ECB && run.encrypt)
        t = std::make_shared<typename ECB_Mode<Cipher>::Encryption>();
    if (run.mode == MODE_ECB && !run.encrypt)
        t = std::make_shared<typename ECB_Mode<Cipher>::Decryption>();
    if (run.mode == MODE_CBC && run.encrypt)
        t = std::make_shared<typename CBC_Mode<Cipher>::Encryption>();
    if (run.mode == MODE_CBC && !run.encrypt)
        t = std::make_shared<typename CBC_Mode<Cipher>::Decryption>();
    if (run.mode == MODE_CFB && run.encrypt)
        t = std::make_shared<typename CFB_Mode<Cipher>::Encryption>();
    if (run.mode == MODE_CFB && !run.encrypt)
        t = std::make_shared<typename CFB_Mode<Cipher>::Decryption>();
    // OFB applies the same keystream both ways, so the direction is not looked at.
    if (run.mode == MODE_OFB) t = std::make_shared<typename OFB_Mode<Cipher>::Encryption>();
    if (!t) throw NotOffered{};
    // Keying lives in a separate base class, hence the cross-cast. The raw pointer owns nothing:
    // it stays valid because the closure also holds t.
    auto* keyed = dynamic_cast<SimpleKeyingInterface*>(t.get());
    const std::uint8_t* iv = run.iv;
    const std::size_t ivLength = run.ivLength;
    const bool ecb = run.mode == MODE_ECB;
    // ECB has no IV, so it is keyed without one; the other modes need theirs along with the key.
    if (ecb && rounds > 0)
        keyed->SetKey(run.key, run.keyLength, MakeParameters(Name::Rounds(), rounds));
    else if (ecb)
        keyed->SetKey(run.key, run.keyLength);
    else if (rounds > 0)
        keyed->SetKey(run.key, run.keyLength,
                      MakeParameters(Name::IV(), ConstByteArrayParameter(iv, ivLength))(
                          Name::Rounds(), rounds));
    else
        keyed->SetKeyWithIV(run.key, run.keyLength, iv, ivLength);
    Buffer data = buffer(size);
    return [=] {
        // Puts the chaining state back to the IV, so each call handles a fresh message instead of
        // carrying on from the last block.
        if (!ecb) keyed->Resynchronize(iv, static_cast<int>(ivLength));
        t->ProcessData(data->data(), data->data(), data->size());
    };
}

} // namespace compare
