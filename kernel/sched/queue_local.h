#pragma once
// The queueing steps the core scheduler and the wake-up path share, inline
// on both: the queue clock, the run-queue waits of delay accounting, the
// class's enqueue and dequeue, the wake-up preemption check and the
// reschedule requests.
#include "sched.h"
#include "clock_local.h"
#include <tovra/delayacct.h>

// Inline on the queueing paths; update_rq_clock for everyone else.
// Queue lock held (no check here: every enqueue, dequeue and switch
// passes).
static __always_inline void __update_rq_clock(struct rq *rq)
{
    if (rq->skip_clock_update > 0)
        return;
    s64 delta = (s64)(sched_clock_cpu_fast(cpu_of(rq)) - rq->clock);
    rq->clock += delta;
    rq->clock_task += delta;
}

// Run-queue waits for delay accounting, in queue-clock time. A task starts
// waiting when queued (unless it is the one running), and stops when it
// leaves the queue or gets the CPU.
static __always_inline void sched_info_queued(struct rq *rq, struct task_struct *p)
{
    if (delayacct_on && !p->sched_info.last_queued && p != rq->curr)
        p->sched_info.last_queued = rq->clock;
}

// The queue clock read once: the stores to p's record could alias it.
static __always_inline void sched_info_arrived(struct task_struct *p, u64 now)
{
    u64 queued = p->sched_info.last_queued;
    if (queued) {
        p->sched_info.run_delay += now - queued;
        p->sched_info.last_queued = 0;
    }
}

static __always_inline void sched_info_dequeued(struct rq *rq, struct task_struct *p)
{
    if (delayacct_on)
        sched_info_arrived(p, rq->clock);
}

// Queue lock held: prev, if preempted, waits from now; next arrives.
static __always_inline void sched_info_switch(struct rq *rq, struct task_struct *prev,
                                              struct task_struct *next)
{
    if (!delayacct_on)
        return;
    u64 now = rq->clock;
    if (prev != rq->idle && prev->state == TASK_RUNNING && !prev->sched_info.last_queued)
        prev->sched_info.last_queued = now;
    if (next != rq->idle) {
        sched_info_arrived(next, now);
        next->sched_info.last_arrival = now;
        next->sched_info.pcount++;
    }
}

static __always_inline void __enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
    __update_rq_clock(rq);
    sched_info_queued(rq, p);
    p->sched_class->enqueue_task(rq, p, flags);
}

static __always_inline void __dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
    __update_rq_clock(rq);
    sched_info_dequeued(rq, p);
    p->sched_class->dequeue_task(rq, p, flags);
}

static __always_inline void __activate_task(struct rq *rq, struct task_struct *p, int flags)
{
    if (task_contributes_to_load(p))
        rq->nr_uninterruptible--;
    __enqueue_task(rq, p, flags);
}

// Queue lock held.
static __always_inline void __resched_task(struct task_struct *p)
{
    if (test_tsk_need_resched(p))
        return;
    set_tsk_need_resched(p);
    int cpu = task_cpu(p);
    if (cpu == smp_processor_id()) {
        set_preempt_need_resched();
        return;
    }
    // Pairs with the idle loop's barrier between clearing its polling bit
    // and testing the flag: either it sees the flag or we see no polling.
    smp_mb();
    if (!tsk_is_polling(p))
        smp_send_reschedule(cpu);
}

// Queue lock held.
static __always_inline void __resched_task_lazy(struct task_struct *p)
{
    if (!sched_feat(PREEMPT_LAZY)) {
        __resched_task(p);
        return;
    }
    if (test_tsk_need_resched(p) || test_tsk_need_resched_lazy(p))
        return;
    set_tsk_need_resched_lazy(p);
    int cpu = task_cpu(p);
    if (cpu == smp_processor_id())
        return;
    smp_mb();
    if (!tsk_is_polling(p))
        smp_send_reschedule(cpu);
}

static __always_inline void __check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
    const struct sched_class *curr_class = rq->curr->sched_class;
    if (p->sched_class == curr_class) {
        curr_class->check_preempt_curr(rq, p, flags);
    } else {
        const struct sched_class *c;
        for_each_class(c) {
            if (c == curr_class)
                break;
            if (c == p->sched_class) {
                __resched_task(rq->curr);
                break;
            }
        }
    }
    // The coming schedule reuses this clock reading.
    if (rq->curr->on_rq && test_tsk_need_resched(rq->curr))
        rq->skip_clock_update = 1;
}
