/*
 * Tests the timer list. timers_add returns sequential ids and keeps entries sorted by due time,
 * with equal times kept in insertion order. timers_check_at runs every entry due at a given time,
 * drops one-shot timers and moves repeating ones forward. A callback may add a timer while the
 * list is being checked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/timers.h"

namespace {

// Collects each callback's tag in the order the callbacks ran.
std::vector<int> ran;

void record(void* arg) {
    ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}
// Carries an int through the void* callback argument.
void* tag(int n) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(n));
}

std::vector<int> order(TIMERS* t) {
    std::vector<int> ids;
    for (TIMERS_LIST* e = t->head; e; e = e->next)
        ids.push_back(e->id);
    return ids;
}

TEST(Timers, SortedByDueTimeEqualDueKeepsInsertionOrder) {
    TIMERS* t = timers_init();
    EXPECT_EQ(timers_add(t, 5, 0, record, tag(0)), 0);
    EXPECT_EQ(timers_add(t, 1, 0, record, tag(1)), 1);
    EXPECT_EQ(timers_add(t, 3, 0, record, tag(2)), 2);
    EXPECT_EQ(timers_add(t, 1, 0, record, tag(3)), 3);
    // Adds within one second: equal intervals mean equal due times.
    if (t->head->due == t->head->next->due) {
        EXPECT_EQ(order(t), (std::vector<int>{1, 3, 2, 0}));
    }
    ran.clear();
    time_t base = t->head->due;
    // One second before the earliest due time, nothing runs.
    timers_check_at(t, base - 1);
    EXPECT_TRUE(ran.empty());
    timers_check_at(t, base + 10);
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 2, 0}));
    EXPECT_EQ(t->head, nullptr); // one-shot timers are gone
    timers_free(t);
}

TEST(Timers, RepeatingTimerThatFellBehindRunsOnceThenAtLeastASecondLater) {
    TIMERS* t = timers_init();
    timers_add(t, 2, 1, record, tag(7));
    time_t due = t->head->due;
    ran.clear();
    timers_check_at(t, due + 10);
    EXPECT_EQ(ran.size(), 1u);
    // A timer that fell far behind runs once and is then due one second after the check time (due
    // + 10 + 1), not at every missed period.
    EXPECT_EQ(t->head->due, due + 11);
    timers_check_at(t, due + 10);
    EXPECT_EQ(ran.size(), 1u);
    timers_check_at(t, due + 11);
    EXPECT_EQ(ran.size(), 2u);
    // On time, the period does not drift.
    EXPECT_EQ(t->head->due, due + 13);
    timers_check_at(t, due + 13);
    EXPECT_EQ(t->head->due, due + 15);
    timers_free(t);
}

TIMERS* adding_list = nullptr;
void add_another(void*) {
    timers_add(adding_list, 1, 0, record, tag(9));
}

TEST(Timers, TimerFunctionMayAddATimer) {
    adding_list = timers_init();
    timers_add(adding_list, 0, 0, add_another, nullptr);
    ran.clear();
    // The first check runs add_another, which adds timer 9 during the run. The second check runs
    // timer 9 at its own due time.
    timers_check_at(adding_list, adding_list->head->due);
    ASSERT_NE(adding_list->head, nullptr);
    timers_check_at(adding_list, adding_list->head->due);
    EXPECT_EQ(ran, (std::vector<int>{9}));
}

} // namespace
