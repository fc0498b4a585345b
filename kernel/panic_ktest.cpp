// Taints and the lock-debugging switch.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/debug_locks.h>

// A taint that makes lock debugging unreliable switches it off; one that
// keeps it reliable leaves it on. Both set their bit.
KTEST(taint, unreliable_taint_turns_lock_debugging_off)
{
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 2);
    KASSERT(debug_locks == 1);
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    KEXPECT_EQ(debug_locks, 1);
    KEXPECT(tainted_mask & (1UL << TAINT_WARN));
    add_taint(TAINT_WARN, LOCKDEP_NOW_UNRELIABLE);
    KEXPECT_EQ(debug_locks, 0);
}
