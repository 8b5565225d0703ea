// envelope/fileformat_testing.h: a test hook of the file format.
#pragma once

#include <atomic>
#include <cstdint>

namespace fileformat::testing {
// Pass-phrase derivations begun, for tests that show a file refused before the work.
extern std::atomic<long> scryptDerivations;
// log2 of the bytes under one payload key (30); tests lower it to see keys change.
extern int segmentLog2;
// Chunk indexes a version-3 file may use (2^32); tests lower it to reach the cap.
extern std::uint64_t chunkCounterLimit;
} // namespace fileformat::testing
