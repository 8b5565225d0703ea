// tools/fileformat_testing.h: a test hook of the file format.
#pragma once

namespace fileformat::testing {
// log2 of the bytes under one payload key (30); tests lower it to see keys change.
extern int segmentLog2;
} // namespace fileformat::testing
