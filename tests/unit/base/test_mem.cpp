/*
 * Checks the allocation wrappers: xmalloc and fresh xrealloc blocks come back zero-filled, zero
 * sizes still give a non-null pointer that xfree takes, and xstrdup, xstrndup and xmemdup deal
 * with null input, length limits and embedded NUL bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/mem.h"

TEST(Mem, ZeroByteAllocationIsAFreeablePointer) {
    void* p = xmalloc(0);
    ASSERT_NE(p, nullptr);
    xfree(p);
}

TEST(Mem, AllocationIsZeroFilledAndStrndupStopsAtNul) {
    auto* p = static_cast<unsigned char*>(xmalloc(64));
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(p[i], 0);
    xfree(p);
    // The limit is 5, but copying stops at the NUL after "ab".
    char* s = xstrndup("ab\0cd", 5);
    EXPECT_STREQ(s, "ab");
    xfree(s);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
}

TEST(Mem, ReallocZeroFillsOnlyFreshBlocks) {
    auto* p = static_cast<unsigned char*>(xrealloc(nullptr, 32));
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(p[i], 0);
    memset(p, 7, 32);
    p = static_cast<unsigned char*>(xrealloc(p, 64));
    // Only the old 32 bytes are checked; growing must keep them rather than zero them.
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(p[i], 7);
    p = static_cast<unsigned char*>(xrealloc(p, 0));
    ASSERT_NE(p, nullptr);
    xfree(p);
}

TEST(Mem, MemdupKeepsNulBytes) {
    char* s = xmemdup("a\0b", 3);
    // Comparing 4 bytes includes a terminator, so xmemdup copies all 3 bytes and then appends a
    // NUL.
    EXPECT_EQ(memcmp(s, "a\0b", 4), 0);
    xfree(s);
    char* t = xstrndup("abcdef", 3);
    EXPECT_STREQ(t, "abc");
    xfree(t);
    EXPECT_EQ(xstrndup(nullptr, 3), nullptr);
    xfree(nullptr);
}
