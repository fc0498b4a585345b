#pragma once
#include <tovra/types.h>
#include <tovra/spinlock.h>
#include <tovra/jiffies.h>

#define DEFAULT_RATELIMIT_INTERVAL  (5 * HZ)
#define DEFAULT_RATELIMIT_BURST     10

// A burst of events per interval; what goes beyond it is counted and
// reported when the window ends.
struct ratelimit_state {
    raw_spinlock_t lock;    // guards the fields below
    int interval;           // jiffies; 0 means unlimited
    int burst;
    int printed;
    int missed;
    unsigned long begin;    // jiffies at the window's start; 0 = not started
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) {                 \
        .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock),                             \
        .interval = (interval_init),                                             \
        .burst = (burst_init),                                                   \
        .printed = 0,                                                            \
        .missed = 0,                                                             \
        .begin = 0,                                                              \
    }

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                  \
    struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
    raw_spin_lock_init(&rs->lock);
    rs->interval = interval;
    rs->burst = burst;
    rs->printed = 0;
    rs->missed = 0;
    rs->begin = 0;
}

extern "C" {
// Returns 1 when the event may go ahead, 0 when it is suppressed. Never
// sleeps or spins: callable from any context, NMI included.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
}

#define __ratelimit(state) ___ratelimit(state, __func__)
