// keysets/keysets_testing.h: test hooks of the keyset readers.
#pragma once

// The pass-phrase derivations the key file readers have handed to libcrypto since the process
// started (encrypted PKCS #8 and PEM keys): a key refused for the work it asks for never counts.
long keyFileDerivationsStarted() noexcept;
