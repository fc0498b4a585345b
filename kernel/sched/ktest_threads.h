#pragma once
// Helpers of the in-kernel tests that run threads on one CPU.
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/atomic.h>
#include "../locking/ktest_helpers.h"

// Lets the other threads run until *v reaches n; false if it never does.
static inline bool yield_until(atomic_t *v, int n)
{
    for (int i = 0; i < 100000; i++) {
        if (atomic_read(v) >= n)
            return true;
        yield();
    }
    return atomic_read(v) >= n;
}

static inline void yield_some(void)
{
    for (int i = 0; i < 20; i++)
        yield();
}

// A thread's end, wait_for_stop(): it stays until kthread_stop.
using locking_ktest::wait_for_stop;
// Lets other tasks run until t sleeps off the run queue.
using locking_ktest::wait_until_asleep;
