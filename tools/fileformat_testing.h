// tools/fileformat_testing.h: a test hook of the file format.
#pragma once

#include <atomic>

namespace fileformat::testing {
// Pass-phrase derivations begun, for tests that show a file refused before the work.
extern std::atomic<long> scryptDerivations;
// log2 of the bytes under one payload key (30); tests lower it to see keys change.
extern int segmentLog2;
} // namespace fileformat::testing
