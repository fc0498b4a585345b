// Wake-up and migration: placing a sleeping task back on a run queue, the
// CPU a task runs on, migrate-disabled sections and affinity changes.
#include "sched.h"
#include <tovra/perf_event.h>
#include "queue_local.h"
#include <tovra/sched.h>
#include <tovra/preempt.h>
#include <tovra/hardirq.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/smp.h>
#include <tovra/sched_clock.h>
#include <tovra/stop_machine.h>
#include <tovra/wait.h>
#include <tovra/interrupt.h>
#include <tovra/cpuset.h>
#include <tovra/ftrace.h>
#include <trace/events/sched.h>

extern "C" {

// --- The task's CPU --------------------------------------------------------------

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
    // Only a waking, running or preempted task may change CPU.
    WARN_ON_ONCE(p->state != TASK_RUNNING && p->state != TASK_WAKING &&
                 !(task_thread_info(p)->saved_preempt_count & PREEMPT_ACTIVE));
    if (task_cpu(p) != new_cpu) {
        if (p->sched_class->migrate_task_rq)
            p->sched_class->migrate_task_rq(p, new_cpu);
        p->se.nr_migrations++;
        perf_event_task_migrate(p);
    }
    trace_sched_migrate_task(p, new_cpu);
    set_task_cpu_rq(p, new_cpu);
}

// A kernel thread bound to one CPU has nowhere else to be: it may run there
// as soon as the CPU is online (at start-up before it is marked active, on
// a refused down before it is marked active again). Widening its mask
// would run a per-CPU thread on another CPU.
static inline bool is_bound_kthread(struct task_struct *p)
{
    return (p->flags & PF_KTHREAD) && (p->flags & PF_NO_SETAFFINITY) &&
           cpumask_weight(&p->cpus_allowed) == 1;
}

int select_fallback_rq(int cpu, struct task_struct *p)
{
    int dest_cpu;
    for_each_cpu(dest_cpu, tsk_cpus_allowed(p)) {
        if (cpu_online(dest_cpu) && (cpu_active(dest_cpu) || is_bound_kthread(p)))
            return dest_cpu;
    }
    enum class fallback : u8 { cpuset, possible, fail } state = fallback::cpuset;
    for (;;) {
        for_each_cpu(dest_cpu, tsk_cpus_allowed(p)) {
            if (cpu_online(dest_cpu) && cpu_active(dest_cpu))
                goto out;
        }
        switch (state) {
        case fallback::cpuset:
            cpuset_cpus_allowed_fallback(p);
            state = fallback::possible;
            break;
        case fallback::possible:
            do_set_cpus_allowed(p, cpu_possible_mask);
            state = fallback::fail;
            break;
        case fallback::fail:
            BUG();
        }
    }
out:
    // Only a widened affinity is worth telling.
    if (state != fallback::cpuset && p->mm && printk_ratelimit())
        printk_sched(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", p->pid,
                        p->comm, cpu);
    return dest_cpu;
}

// pi_lock held.
// Inline on the wake-up path below.
static __always_inline int __select_task_rq(struct task_struct *p, int cpu, int sd_flags,
                                            int wake_flags)
{
    // Every class leaves a task that may run on one CPU only where it is:
    // bound threads skip the question.
    if (p->nr_cpus_allowed > 1)
        cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
    if (unlikely(!cpumask_test_cpu(cpu, tsk_cpus_allowed(p)) || !cpu_online(cpu)))
        cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
    return __select_task_rq(p, cpu, sd_flags, wake_flags);
}

// --- Wake-up -------------------------------------------------------------------

// Queue lock held. Inline, as ttwu_do_activate: both are steps of every
// wake-up.
static __always_inline void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    __check_preempt_curr(rq, p, wake_flags);
    trace_sched_wakeup(p, 1);
    p->state = TASK_RUNNING;
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    if (rq->idle_stamp) {
        s64 delta = (s64)(rq->clock - rq->idle_stamp);
        s64 diff = (s64)(delta - rq->avg_idle);
        rq->avg_idle += diff >> 3;
        u64 max = 2 * rq->max_idle_balance_cost;
        if (rq->avg_idle > max)
            rq->avg_idle = max;
        rq->idle_stamp = 0;
    }
}

// Queue lock held.
static __always_inline void ttwu_do_activate(struct rq *rq, struct task_struct *p)
{
    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible--;
    __activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
    p->on_rq = 1;
    ttwu_do_wakeup(rq, p, 0);
}

// Woken before it finished going to sleep: still queued, only make it
// runnable. pi_lock held.
static int ttwu_remote(struct task_struct *p, int wake_flags)
{
    struct rq *rq = __task_rq_lock(p);
    int ret = 0;
    if (p->on_rq) {
        update_rq_clock(rq);
        ttwu_do_wakeup(rq, p, wake_flags);
        ret = 1;
    }
    __task_rq_unlock(rq);
    return ret;
}

void sched_ttwu_pending(void)
{
    struct rq *rq = this_rq();
    struct llist_node *llist = llist_del_all(&rq->wake_list);
    if (!llist)
        return;
    raw_spin_guard g(&rq->lock);
    // The list is newest first; wake in the order the wakers queued.
    llist = llist_reverse_order(llist);
    while (llist) {
        struct task_struct *p = llist_entry(llist, struct task_struct, wake_entry);
        llist = llist_next(llist);
        ttwu_do_activate(rq, p);
    }
}

// A kick to balance for the tickless-idle CPUs is worth taking only while
// this CPU is idle with nothing to run; otherwise it is dropped.
static inline bool got_nohz_idle_kick(void)
{
    int cpu = smp_processor_id();
    if (!test_bit(NOHZ_BALANCE_KICK, nohz_flags(cpu)))
        return false;
    if (idle_cpu(cpu) && !need_resched())
        return true;
    clear_bit(NOHZ_BALANCE_KICK, nohz_flags(cpu));
    return false;
}

void scheduler_ipi(void)
{
    if (test_thread_flag(TIF_NEED_RESCHED))
        set_preempt_need_resched();
    if (llist_empty(&this_rq()->wake_list) && !got_nohz_idle_kick())
        return;
    irq_enter();
    sched_ttwu_pending();
    if (unlikely(got_nohz_idle_kick())) {
        this_rq()->idle_balance = 1;
        raise_softirq_irqoff(SCHED_SOFTIRQ);
    }
    irq_exit();
}

bool cpus_share_cache(int this_cpu, int that_cpu)
{
    return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

static void ttwu_queue(struct task_struct *p, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    if (sched_feat(TTWU_QUEUE) && !cpus_share_cache(smp_processor_id(), cpu)) {
        sched_clock_cpu(cpu);
        if (llist_add(&p->wake_entry, &rq->wake_list))
            smp_send_reschedule(cpu);
        return;
    }
    raw_spin_guard g(&rq->lock);
    ttwu_do_activate(rq, p);
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    unsigned long flags;
    int success = 0;

    // The locked acquisition orders the caller's stores (the condition the
    // sleeper waits for) before the state test.
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    if (!(p->state & state)) {
        // Blocked on a sleeping spinlock: the wake-up is kept for the state it
        // restores when it gets the lock.
        if (!(wake_flags & WF_LOCK_SLEEPER) && (p->saved_state & state)) {
            p->saved_state = TASK_RUNNING;
            success = 1;
        }
        goto out;
    }
    // A regular wake-up makes a pending saved sleep obsolete.
    if (!(wake_flags & WF_LOCK_SLEEPER))
        p->saved_state = TASK_RUNNING;
    success = 1;

    if (p->on_rq && ttwu_remote(p, wake_flags))
        goto out;

    // The CPU switching away from p must be done with it.
    while (READ_ONCE(p->on_cpu))
        cpu_relax();
    smp_rmb();

    p->sched_contributes_to_load = !!task_contributes_to_load(p);
    p->state = TASK_WAKING;
    if (p->sched_class->task_waking)
        p->sched_class->task_waking(p);
    {
        int cpu = __select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
        if (task_cpu(p) != (unsigned int)cpu)
            set_task_cpu(p, cpu);
        ttwu_queue(p, cpu);
    }
out:
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return success;
}

int wake_up_process(struct task_struct *p)
{
    WARN_ON((p->state | p->saved_state) & (__TASK_STOPPED | __TASK_TRACED));
    return try_to_wake_up(p, TASK_NORMAL, 0);
}
EXPORT_SYMBOL(wake_up_process);

int wake_up_state(struct task_struct *p, unsigned int state)
{
    return try_to_wake_up(p, state, 0);
}

int wake_up_lock_sleeper(struct task_struct *p)
{
    return try_to_wake_up(p, TASK_ALL, WF_LOCK_SLEEPER);
}

int default_wake_function(wait_queue_t *curr, unsigned mode, int wake_flags, void *key)
{
    (void)key;
    return try_to_wake_up((struct task_struct *)curr->private_, mode, wake_flags);
}
EXPORT_SYMBOL(default_wake_function);

void kick_process(struct task_struct *p)
{
    preempt_disable();
    int cpu = task_cpu(p);
    if (cpu != smp_processor_id() && task_curr(p))
        smp_send_reschedule(cpu);
    preempt_enable();
}
EXPORT_SYMBOL_GPL(kick_process);

void wake_up_nohz_cpu(int cpu)
{
    if (cpu == smp_processor_id())
        return;
    struct rq *rq = cpu_rq(cpu);
    if (rq->curr != rq->idle)
        return;
    set_tsk_need_resched(rq->idle);
    smp_mb();    // pairs with the idle loop's test after clearing its polling bit
    if (!tsk_is_polling(rq->idle))
        smp_send_reschedule(cpu);
}

int get_nohz_timer_target(void)
{
    int cpu = smp_processor_id();
    rcu_read_lock();
    struct sched_domain *sd;
    for_each_domain(cpu, sd) {
        unsigned int i;
        for_each_cpu(i, sched_domain_span(sd)) {
            if (!idle_cpu((int)i)) {
                rcu_read_unlock();
                return (int)i;
            }
        }
    }
    rcu_read_unlock();
    return cpu;
}

void sched_exec(void)
{
    struct task_struct *p = current;
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    int dest_cpu = p->sched_class->select_task_rq(p, task_cpu(p), SD_BALANCE_EXEC, 0);
    if (dest_cpu == smp_processor_id() || !cpu_active(dest_cpu)) {
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        return;
    }
    struct migration_arg arg = { p, dest_cpu };
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

// --- Waiting for a task to leave its CPU ------------------------------------------

unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
    for (;;) {
        while (READ_ONCE(p->on_cpu)) {
            if (match_state) {
                raw_spin_guard_irqsave g(&p->pi_lock);
                if (p->state != match_state && p->saved_state != match_state)
                    return 0;
            }
            cpu_relax();
        }
        bool running, queued;
        unsigned long ncsw = 0;
        {
            task_rq_guard g(p);
            trace_sched_wait_task(p);
            running = p->on_cpu;
            queued = p->on_rq;
            if (!match_state || p->state == match_state || p->saved_state == match_state)
                ncsw = p->nvcsw | LONG_MIN;
        }
        if (!ncsw)
            return 0;
        if (running) {
            cpu_relax();
            continue;
        }
        if (queued) {
            // Preempted but still queued: it will not be off the CPU for
            // long. Sleep one tick rather than spin.
            ktime_t to = ktime_set(0, NSEC_PER_SEC / HZ);
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&to, HRTIMER_MODE_REL);
            continue;
        }
        return ncsw;
    }
}

// --- Migrate-disabled sections -----------------------------------------------------

// Changes a running task's depth in one instruction: __schedule may add the
// mark in between otherwise, and the store would drop it.
static inline void migrate_disable_add(struct task_struct *p, int d)
{
    asm volatile("addl %1, %0" : "+m"(p->migrate_disable) : "ir"(d) : "memory");
}

void __migrate_disable_slow(struct task_struct *p)
{
    if (in_atomic()) {
        p->migrate_disable_atomic++;
        return;
    }
    // The trace ends at the mix of atomic and non-atomic calls.
    if (unlikely(p->migrate_disable_atomic)) {
        tracing_off();
        WARN_ON_ONCE(1);
    }
    if (p->migrate_disable) {
        migrate_disable_add(p, 1);
        return;
    }
    preempt_disable();
    preempt_lazy_disable();
    // The pin is lazy as in the inline form.
    if (likely(!__cpu_unplug_pending()))
        p->migrate_disable = 1;
    else
        __migrate_disable_pin_now(p);
    preempt_enable();
}
EXPORT_SYMBOL(__migrate_disable_slow);

void __migrate_disable_pin_now(struct task_struct *p)
{
    pin_current_cpu();
    p->migrate_disable = 1 | MIGRATE_DISABLE_PINNED;
}
EXPORT_SYMBOL(__migrate_disable_pin_now);

// The common case, outermost and outside atomic context, is a count on this
// CPU and the task's depth.
void migrate_disable(void)
{
    spin_lock_migrate_disable_task(current);
}
EXPORT_SYMBOL(migrate_disable);

// The outermost section's end when it was marked by __schedule or pinned
// at its start: the class view comes back and the pin goes. Preemption off.
static void migrate_enable_outermost(struct task_struct *p)
{
    int md = p->migrate_disable;
    if (unlikely(md & MIGRATE_DISABLE_MARKER)) {
        // __schedule narrowed the task's CPUs while it blocked: restore them.
        unsigned long flags;
        struct rq *rq = this_rq();
        raw_spin_lock_irqsave(&rq->lock, flags);
        p->migrate_disable = 0;
        const struct cpumask *mask = tsk_cpus_allowed(p);
        if (p->sched_class->set_cpus_allowed)
            p->sched_class->set_cpus_allowed(p, mask);
        p->nr_cpus_allowed = cpumask_weight(mask);
        raw_spin_unlock_irqrestore(&rq->lock, flags);
    } else {
        p->migrate_disable = 0;
    }
    // The mark and the pin bit each mean the section holds the pin.
    if (md & (MIGRATE_DISABLE_MARKER | MIGRATE_DISABLE_PINNED))
        unpin_current_cpu();
}

void __migrate_enable_slow(struct task_struct *p)
{
    if (in_atomic()) {
        p->migrate_disable_atomic--;
        return;
    }
    if (unlikely(p->migrate_disable_atomic)) {
        tracing_off();
        WARN_ON_ONCE(1);
    }
    if (WARN_ON_ONCE(MIGRATE_DISABLE_DEPTH(p->migrate_disable) <= 0))
        return;
    if (MIGRATE_DISABLE_DEPTH(p->migrate_disable) > 1) {
        migrate_disable_add(p, -1);
        return;
    }
    preempt_disable();
    migrate_enable_outermost(p);
    preempt_enable();
    preempt_lazy_enable();
}
EXPORT_SYMBOL(__migrate_enable_slow);

void __migrate_enable_dropped(struct task_struct *p)
{
    int md = READ_ONCE(p->migrate_disable);
    if (unlikely(md < 0)) {
        // There was no section to end.
        WARN_ON_ONCE(1);
        p->migrate_disable = 0;
        return;
    }
    if (MIGRATE_DISABLE_DEPTH(md))
        return;
    // Depth 0 with the mark or the pin bit: the section's end.
    preempt_disable();
    migrate_enable_outermost(p);
    preempt_enable();
    preempt_lazy_enable();
}
EXPORT_SYMBOL(__migrate_enable_dropped);

void migrate_enable(void)
{
    spin_lock_migrate_enable_task(current);
}
EXPORT_SYMBOL(migrate_enable);

// --- Affinity and migration --------------------------------------------------------

void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    if (!(p->migrate_disable & MIGRATE_DISABLE_MARKER)) {
        if (p->sched_class && p->sched_class->set_cpus_allowed)
            p->sched_class->set_cpus_allowed(p, new_mask);
        p->nr_cpus_allowed = cpumask_weight(new_mask);
    }
    cpumask_copy(&p->cpus_allowed, new_mask);
}

// keep_dl_span: a deadline task may not leave part of its root domain. The
// policy is read under the locks that change it, so a task that becomes a
// deadline task meanwhile is either admitted with the mask it ends up with
// or refused here.
static int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask,
                                  bool keep_dl_span)
{
    unsigned long flags;
    struct rq *rq = task_rq_lock(p, &flags);
    if (keep_dl_span && task_has_dl_policy(p) && rt_bandwidth_enabled() &&
        !cpumask_subset(&rq->rd->span, new_mask)) {
        task_rq_unlock(rq, p, &flags);
        return -EBUSY;
    }
    if (cpumask_equal(&p->cpus_allowed, new_mask)) {
        task_rq_unlock(rq, p, &flags);
        return 0;
    }
    if (!cpumask_intersects(new_mask, cpu_active_mask)) {
        task_rq_unlock(rq, p, &flags);
        return -EINVAL;
    }
    do_set_cpus_allowed(p, new_mask);
    // A migrate-disabled task stays where it is with the new mask recorded.
    if (cpumask_test_cpu(task_cpu(p), new_mask) || p->migrate_disable) {
        task_rq_unlock(rq, p, &flags);
        return 0;
    }
    struct migration_arg arg = { p, (int)cpumask_any_and(cpu_active_mask, new_mask) };
    if (p->on_rq || p->on_cpu) {
        int cpu = task_cpu(p);
        task_rq_unlock(rq, p, &flags);
        stop_one_cpu(cpu, migration_cpu_stop, &arg);
        return 0;
    }
    // A sleeping task picks a CPU of the new mask at its next wake-up.
    task_rq_unlock(rq, p, &flags);
    return 0;
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
    return __set_cpus_allowed_ptr(p, new_mask, false);
}

int set_user_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    return __set_cpus_allowed_ptr(p, new_mask, true);
}

EXPORT_SYMBOL_GPL(set_cpus_allowed_ptr);

int __migrate_task(struct task_struct *p, int src_cpu, int dest_cpu)
{
    if (unlikely(!cpu_active(dest_cpu)))
        return 0;
    struct rq *rq_src = cpu_rq(src_cpu), *rq_dest = cpu_rq(dest_cpu);
    int ret = 0;
    raw_spin_lock(&p->pi_lock);
    double_rq_lock(rq_src, rq_dest);
    if (task_cpu(p) != (unsigned int)src_cpu) {
        ret = 1;    // already moved
    } else if (cpumask_test_cpu(dest_cpu, tsk_cpus_allowed(p))) {
        // A sleeping task is placed by its next wake-up.
        if (p->on_rq) {
            dequeue_task(rq_src, p, 0);
            set_task_cpu(p, dest_cpu);
            enqueue_task(rq_dest, p, 0);
            check_preempt_curr(rq_dest, p, 0);
        }
        ret = 1;
    }
    double_rq_unlock(rq_src, rq_dest);
    raw_spin_unlock(&p->pi_lock);
    return ret;
}

int migration_cpu_stop(void *data)
{
    struct migration_arg *arg = (struct migration_arg *)data;
    irq_guard g;
    __migrate_task(arg->task, raw_smp_processor_id(), arg->dest_cpu);
    return 0;
}

} // extern "C"
