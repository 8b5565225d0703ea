// kdf/kdf_testing.h: test hooks of the key derivations.
#pragma once

// Derivations that passed their checks and began work, since the process started: tests show
// with it that a refused request never reached the work.
long kdfDerivationsEntered() noexcept;
