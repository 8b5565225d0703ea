// keysets/keysets_testing.h: test hooks of the keyset readers.
#pragma once

// Encrypted PKCS #8 keys handed to libcrypto's decryption (and its key derivation), since the
// process started: tests show with it that a key over a cap is refused before that work.
long pkcs8DecryptionsEntered() noexcept;
