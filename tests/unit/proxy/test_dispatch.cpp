#include "proxy/dispatch.h"

#include <gtest/gtest.h>

#include "app/main.h"

namespace {

// In milliseconds: with the defaults every slot holds a busy client for
// about a second, not only slot 0.
TEST(QuickWait, LowSlotsWaitLongest) {
    struct Case {
        int maxthreads, timeout, factor, slot;
        unsigned wait;
    } cases[] = {
        {16384, 1, 1, 0, 1000}, {16384, 1, 1, 1, 999},   {16384, 1, 1, 16383, 0},
        {16384, 10, 1, 1, 9998}, {100, 10, 2, 50, 2500}, {100, 10, 0, 50, 3333},
        {100, 10, 1, 100, 0},    {100, 0, 1, 0, 0},
    };
    int m = MAXTHREADS, t = CLIENT_POOL_TIMEOUT, f = overload_factor;
    for (const Case& c : cases) {
        MAXTHREADS = c.maxthreads;
        CLIENT_POOL_TIMEOUT = c.timeout;
        overload_factor = c.factor;
        EXPECT_EQ(c.wait, quick_wait_time(c.slot)) << c.maxthreads << " " << c.slot;
    }
    MAXTHREADS = m;
    CLIENT_POOL_TIMEOUT = t;
    overload_factor = f;
}

} // namespace
