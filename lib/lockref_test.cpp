#include <gtest/gtest.h>
#include <tovra/lockref.h>
#include "host_doubles.h"

namespace {

// What each operation does to a count, and whether it leaves the lock held.
TEST(lockref, operations_on_live_zero_and_dead_counts)
{
    struct {
        const char *op;
        int (*fn)(struct lockref *);
        unsigned int count;
        int ret;
        unsigned int after;
        bool locked;
    } cases[] = {
        { "get_not_zero", lockref_get_not_zero, 0, 0, 0, false },
        { "get_not_zero", lockref_get_not_zero, 3, 1, 4, false },
        // A dead count is not 0: the plain test lets it through.
        { "get_not_zero", lockref_get_not_zero, LOCKREF_DEAD, 1, LOCKREF_DEAD + 1, false },
        { "get_not_dead", lockref_get_not_dead, 0, 1, 1, false },
        { "get_not_dead", lockref_get_not_dead, LOCKREF_DEAD, 0, LOCKREF_DEAD, false },
        { "get_not_dead", lockref_get_not_dead, 0x80000000u, 0, 0x80000000u, false },
        { "get_or_lock", lockref_get_or_lock, 0, 0, 0, true },
        { "get_or_lock", lockref_get_or_lock, 1, 1, 2, false },
        { "put_or_lock", lockref_put_or_lock, 2, 1, 1, false },
        { "put_or_lock", lockref_put_or_lock, 1, 0, 1, true },
        { "put_or_lock", lockref_put_or_lock, 0, 0, 0, true },
        // Above 1 as unsigned: a dead count is dropped like any other.
        { "put_or_lock", lockref_put_or_lock, LOCKREF_DEAD, 1, LOCKREF_DEAD - 1, false },
    };
    for (auto &tc : cases) {
        struct lockref lr;
        spin_lock_init(&lr.lock);
        lr.count = tc.count;
        EXPECT_EQ(tc.fn(&lr), tc.ret) << tc.op << " count " << tc.count;
        EXPECT_EQ(lr.count, tc.after) << tc.op << " count " << tc.count;
        EXPECT_EQ(spin_is_locked(&lr.lock), tc.locked) << tc.op << " count " << tc.count;
    }
}

TEST(lockref, mark_dead_under_the_lock)
{
    struct lockref lr;
    spin_lock_init(&lr.lock);
    lr.count = 5;
    lockref_get(&lr);
    EXPECT_EQ(lr.count, 6u);
    spin_lock(&lr.lock);
    lockref_mark_dead(&lr);
    spin_unlock(&lr.lock);
    EXPECT_EQ(lr.count, LOCKREF_DEAD);
    EXPECT_EQ(lockref_get_not_dead(&lr), 0);
    EXPECT_DEATH(lockref_mark_dead(&lr), "");
}

} // namespace
