#pragma once
// Per-CPU reference counts: while live, gets and puts touch only the local
// CPU's counter; percpu_ref_kill moves counting to one atomic count after an
// RCU-sched grace period, and the last put then calls release.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>

struct percpu_ref;
typedef void (percpu_ref_func_t)(struct percpu_ref *);

struct percpu_ref {
    // 1 + PCPU_COUNT_BIAS while live: the bias keeps it above 0 until the
    // per-CPU counts are folded in.
    atomic_t count;
    // Per-CPU counters; bit 0 set once killed (counting is on count).
    unsigned int *pcpu_count;
    percpu_ref_func_t *release;
    percpu_ref_func_t *confirm_kill;
    struct callback_head rcu;
};

#define PCPU_REF_PTR    0
#define PCPU_REF_DEAD   1
#define PCPU_STATUS_MASK 1UL
#define PCPU_COUNT_BIAS (1U << 31)

extern "C" {
// 0, or -ENOMEM.
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release);
// For a reference that was initialised and never used.
void percpu_ref_cancel_init(struct percpu_ref *ref);
// confirm_kill (may be NULL) runs once every CPU counts on the atomic count.
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
}

static inline void percpu_ref_kill(struct percpu_ref *ref)
{
    percpu_ref_kill_and_confirm(ref, nullptr);
}

static inline bool __pcpu_ref_alive(struct percpu_ref *ref, unsigned int **pcpu_countp)
{
    unsigned long p = (unsigned long)READ_ONCE(ref->pcpu_count);

    if (unlikely(p & PCPU_STATUS_MASK))
        return false;
    *pcpu_countp = (unsigned int *)p;
    return true;
}

// The section with preemption off is the RCU-sched read side the kill
// waits for: a get that saw the reference live is counted in its sum.
static inline void percpu_ref_get(struct percpu_ref *ref)
{
    unsigned int *pcpu_count;

    preempt_disable();
    if (__pcpu_ref_alive(ref, &pcpu_count))
        this_cpu_inc(*pcpu_count);
    else
        atomic_inc(&ref->count);
    preempt_enable();
}

// A reference while the count is live; false once it was killed.
static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
    unsigned int *pcpu_count;
    bool ret = false;

    preempt_disable();
    if (__pcpu_ref_alive(ref, &pcpu_count)) {
        this_cpu_inc(*pcpu_count);
        ret = true;
    }
    preempt_enable();
    return ret;
}

static inline void percpu_ref_put(struct percpu_ref *ref)
{
    unsigned int *pcpu_count;

    bool last = false;

    preempt_disable();
    if (__pcpu_ref_alive(ref, &pcpu_count))
        this_cpu_dec(*pcpu_count);
    else if (unlikely(atomic_dec_and_test(&ref->count)))
        last = true;
    preempt_enable();
    // Outside the read section: release functions queue work and take
    // sleeping locks, and a count at zero needs no protection.
    if (unlikely(last))
        ref->release(ref);
}
