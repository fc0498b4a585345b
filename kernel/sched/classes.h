#pragma once
// What the scheduling classes share beyond the core's interface: feature
// switches of the classes, root-domain helpers, locking two run queues for
// pushing and pulling, and the polled class timers.
#include "sched.h"
#include <tovra/rtmutex.h>

// The classes' feature switches are scheduler features (switchable at run
// time through the features file).
#define sched_class_feat(x) sched_feat(x)

#define ENQUEUE_REPLENISH 8

// Overload marks of a root domain (rto_mask/rto_count, dlo_mask/dlo_count):
// the bit is set before the count rises and cleared after it falls, so that
// a reader that sees a count finds the bits. Only while rq is online.
static inline void set_overload_mark(struct rq *rq, struct cpumask *mask, atomic_t *count)
{
    if (!rq->online)
        return;
    cpumask_set_cpu(rq->cpu, mask);
    smp_wmb();
    atomic_inc(count);
}

static inline void clear_overload_mark(struct rq *rq, struct cpumask *mask, atomic_t *count)
{
    if (!rq->online)
        return;
    atomic_dec(count);
    cpumask_clear_cpu(rq->cpu, mask);
}

static inline bool dl_policy(int policy)
{
    return policy == SCHED_DEADLINE;
}

static inline struct dl_bw *dl_bw_of(int cpu)
{
    return &cpu_rq(cpu)->rd->dl_bw;
}

// Active CPUs of cpu's root domain: the capacity deadline admission counts.
static inline int dl_bw_cpus(int cpu)
{
    struct cpumask active;
    cpumask_and(&active, &cpu_rq(cpu)->rd->span, cpu_active_mask);
    return (int)cpumask_weight(&active);
}

// Locks busiest as well as this_rq (held), in address order: this_rq's
// lock is dropped first, so the caller re-checks what it read under it.
// Returns 1 (the lock was dropped). Interrupts are off.
static inline int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
    raw_spin_unlock(&this_rq->lock);
    double_rq_lock(this_rq, busiest);
    return 1;
}

static inline void double_unlock_balance(struct rq *this_rq, struct rq *busiest)
{
    raw_spin_unlock(&busiest->lock);
}

extern "C" {
// The real-time period timer's callback: pays back overrun periods of run
// time on every online CPU. Hard-interrupt context, no locks held.
enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);
// The deadline replenishment timer's callback; takes the task's run queue
// lock. Hard-interrupt context.
enum hrtimer_restart dl_task_timer(struct hrtimer *timer);
// Test-only pause points of that callback and of a dying task's cancel.
extern void (*dl_task_timer_hook)(struct task_struct *p);
extern void (*task_dead_dl_hook)(struct task_struct *p, bool waiting);
bool is_leftmost(struct task_struct *p, struct dl_rq *dl_rq);
int push_dl_task(struct rq *rq);


// Fair-class operations other code calls.
void update_curr(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq);
void sched_init_granularity(void);
void update_blocked_averages(int cpu);
}
