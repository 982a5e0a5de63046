/*
 * Checks the allocation helpers: zero-byte xmalloc gives a freeable pointer, memory comes zeroed,
 * and xstrndup stops at NUL.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mem.h"

TEST(Mem, ZeroByteAllocationIsAFreeablePointer) {
    void* p = xmalloc(0);
    ASSERT_NE(p, nullptr);
    xfree(p);
}

TEST(Mem, AllocationIsZeroFilledAndStrndupStopsAtNul) {
    auto* p = static_cast<unsigned char*>(xmalloc(64));
    for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
    xfree(p);
    char* s = xstrndup("ab\0cd", 5);
    EXPECT_STREQ(s, "ab");
    xfree(s);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
}
