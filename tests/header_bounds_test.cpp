// tests/header_bounds_test.cpp: a data object's header read from a buffer that holds the header
// alone, as a host reading header first has it; the reader must stop at the header's end.
#include "tessera.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(HeaderBounds, SignedDataHeaderAloneIsReadWithoutPeekingPastIt) {
    for (int algorithm : {ALGO_MD5, ALGO_SHA, ALGO_RIPEMD160}) {
        int hash = 0;
        ASSERT_EQ(cryptCreateContextEx(&hash, algorithm, MODE_NONE, ARG_NO_PARAMETER), STATUS_OK);
        int size = 0;
        ASSERT_EQ(cryptExportObjectEx(nullptr, &size, OBJECT_SIGNED_DATA, 100, hash), STATUS_OK);
        // Exactly the header's bytes, so that the asan run sees any read past them.
        auto header = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
        ASSERT_EQ(cryptExportObjectEx(header.get(), &size, OBJECT_SIGNED_DATA, 100, hash),
                  STATUS_OK);
        int start = 0, length = 0, made = 0;
        ASSERT_EQ(cryptImportObjectBounded(header.get(), size, &start, &length, &made), STATUS_OK)
            << algorithm;
        EXPECT_EQ(start, size);
        EXPECT_EQ(length, 100);
        EXPECT_EQ(cryptDestroyContext(made), STATUS_OK);
        ASSERT_EQ(cryptImportObjectEx(header.get(), &start, &length, &made), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(made), STATUS_OK);
        EXPECT_EQ(cryptDestroyContext(hash), STATUS_OK);
    }
}

} // namespace
