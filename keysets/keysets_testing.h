// keysets/keysets_testing.h: test hooks of the keyset readers.
#pragma once

// The pass-phrase derivations the key file readers have started since the process started
// (encrypted PKCS #8 and PEM keys through libcrypto, bcrypt-pbkdf for OpenSSH keys): a key
// refused for the work it asks for never counts. The readers note each one as it starts.
long keyFileDerivationsStarted() noexcept;
void noteKeyFileDerivation() noexcept;
