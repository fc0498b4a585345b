#pragma once
// Per-CPU counters: a 64-bit total plus a small signed delta per CPU, so that
// frequent updates touch only the local delta. percpu_counter_read gives the
// folded total, which lags the truth by at most batch x online CPUs;
// percpu_counter_sum gives the exact value at the cost of the lock and a walk
// over the CPUs.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/percpu.h>

struct lock_class_key;
struct notifier_block;

struct percpu_counter {
    raw_spinlock_t lock;        // guards count against folds and sums
    s64 count;
    struct list_head list;      // on percpu_counters, for CPU hot-unplug
    s32 *counters;              // per-CPU deltas; NULL once destroyed
};

extern "C" {
// Delta limit of percpu_counter_add: max(32, 2 x online CPUs), recomputed
// at start-up and when CPUs come and go.
extern int percpu_counter_batch;

// May sleep. 0, or -ENOMEM when the per-CPU deltas cannot be allocated. The
// lock-validator key has no effect in this build and may be NULL.
[[nodiscard]] int __percpu_counter_init(struct percpu_counter *fbc, s64 amount,
                                        struct lock_class_key *key);
// May sleep; a destroyed or never-initialised (zeroed) counter is ignored.
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
// Any context: interrupts are saved around the fold.
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
// 1, 0 or -1 as the counter compares with rhs; sums only when the
// approximate total is too close to tell.
int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs);
// The CPU-hotplug callback: folds a dead CPU's deltas.
int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
}

#define percpu_counter_init(fbc, value) __percpu_counter_init((fbc), (value), nullptr)

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
    __percpu_counter_add(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount)
{
    percpu_counter_add(fbc, -amount);
}

static inline s64 percpu_counter_sum(struct percpu_counter *fbc)
{
    return __percpu_counter_sum(fbc);
}
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
    s64 ret = __percpu_counter_sum(fbc);
    return ret < 0 ? 0 : ret;
}

// The folded total without the lock. On this 32-bit machine the two halves
// may come from different updates; callers only need an estimate.
static inline s64 percpu_counter_read(struct percpu_counter *fbc)
{
    return READ_ONCE(fbc->count);
}
// A counter that is never negative in truth may read below 0 while deltas are
// unfolded: 0 then.
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
    s64 ret = READ_ONCE(fbc->count);
    return ret >= 0 ? ret : 0;
}

static inline bool percpu_counter_initialized(struct percpu_counter *fbc)
{
    return fbc->counters != nullptr;
}
