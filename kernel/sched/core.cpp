// The core scheduler: run queues, the pick through the class list, the
// context switch, preemption and the preemption points, the tick, fork-time
// set-up, wake-up and migration between CPUs.
#include <tovra/watchdog.h>
#include <tovra/perf_event.h>
#include "sched.h"
#include <tovra/profile.h>
#include "queue_local.h"
#include <tovra/sched.h>
#include <tovra/proc_fs.h>
#include <tovra/sched/signal.h>
#include <tovra/uaccess.h>
#include <tovra/preempt.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/rcupdate.h>
#include <tovra/sched_clock.h>
#include <tovra/stop_machine.h>
#include <tovra/wait.h>
#include <x86/switch_to.h>
#include <x86/paravirt.h>
#include <tovra/debug_locks.h>
#include <tovra/cpu.h>
#include <tovra/workqueue.h>
#include <tovra/syscalls.h>
#include <x86/kdebug.h>
#include <tovra/mm.h>
#include <tovra/blkdev.h>
#include <x86/mmu_context.h>
#include <tovra/delayacct.h>
#include <tovra/kprobes.h>
#include "../rcu/tree.h"
#include <trace/events/sched.h>

extern "C" {

DEFINE_PER_CPU_SHARED_ALIGNED(struct rq, runqueues);

unsigned int sysctl_sched_features = SCHED_FEAT_DEFAULTS;
#define SCHED_FEAT_KEY_(name, on)                                                        \
    { .enabled = ATOMIC_INIT(on),                                                       \
      .entries = (struct jump_entry *)((on) ? JUMP_LABEL_TYPE_TRUE_BRANCH                \
                                            : JUMP_LABEL_TYPE_FALSE_BRANCH),            \
      .next = nullptr },
struct static_key sched_feat_keys[__SCHED_FEAT_NR] = { SCHED_FEATURE_LIST(SCHED_FEAT_KEY_) };
#undef SCHED_FEAT_KEY_
// ns: a task that ran this recently is cache-hot.
unsigned int sysctl_sched_migration_cost = SCHED_MIGRATION_COST;
// ms: the real-time usage average halves every half of this.
unsigned int sysctl_sched_time_avg = 1000;
int scheduler_running;

// --- Preemption counter checks ----------------------------------------------

// The counter's checks report through the lock-debugging switch: only the
// first failure of any such check prints, and none while it is silenced.
static void preempt_count_report(const char *what)
{
    if (debug_locks_off() && !debug_locks_silent)
        WARN(1, "DEBUG_LOCKS_WARN_ON(%s)", what);
}

void preempt_count_overflow(void)
{
    if (!oops_in_progress)
        preempt_count_report("(preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10");
}
// The inline preempt_disable's check reaches it from modules too.
EXPORT_SYMBOL(preempt_count_overflow);

bool preempt_count_underflows(int val)
{
    if (oops_in_progress)
        return false;
    if (val > preempt_count()) {
        preempt_count_report("val > preempt_count()");
        return true;
    }
    if (val < (int)PREEMPT_MASK && !(preempt_count() & PREEMPT_MASK)) {
        preempt_count_report("(val < PREEMPT_MASK) && !(preempt_count() & PREEMPT_MASK)");
        return true;
    }
    return false;
}
EXPORT_SYMBOL(preempt_count_underflows);

// preempt_disable_ip keeps the 0 that fork gave it: no address is collected.
void preempt_count_add(int val)
{
    __preempt_count_add(val);
    if (unlikely((preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10))
        preempt_count_overflow();
}
EXPORT_SYMBOL(preempt_count_add);

void preempt_count_sub(int val)
{
    if (unlikely(preempt_count_underflows(val)))
        return;
    __preempt_count_sub(val);
}
EXPORT_SYMBOL(preempt_count_sub);
// The inline preempt_enable calls it (arch/x86/kernel/preempt.S).
EXPORT_SYMBOL(___preempt_schedule);

// --- Queue clock, enqueue and dequeue ------------------------------------------

void update_rq_clock(struct rq *rq)
{
    __update_rq_clock(rq);
}

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
    __enqueue_task(rq, p, flags);
}

void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
    __dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
    __activate_task(rq, p, flags);
}

static __always_inline void __deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
    if (task_contributes_to_load(p))
        rq->nr_uninterruptible++;
    __dequeue_task(rq, p, flags);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
    __deactivate_task(rq, p, flags);
}

// --- Queue locks ---------------------------------------------------------------

struct rq *__task_rq_lock(struct task_struct *p)
{
    lockdep_assert_held(&p->pi_lock);
    for (;;) {
        struct rq *rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p)))
            return rq;
        raw_spin_unlock(&rq->lock);
    }
}

void __task_rq_unlock(struct rq *rq)
{
    raw_spin_unlock(&rq->lock);
}

struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
    for (;;) {
        raw_spin_lock_irqsave(&p->pi_lock, *flags);
        struct rq *rq = task_rq(p);
        raw_spin_lock(&rq->lock);
        if (likely(rq == task_rq(p)))
            return rq;
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
    }
}

void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags)
{
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
}

void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
    BUG_ON(!irqs_disabled());
    if (rq1 == rq2) {
        raw_spin_lock(&rq1->lock);
    } else if (rq1 < rq2) {
        raw_spin_lock(&rq1->lock);
        raw_spin_lock(&rq2->lock);
    } else {
        raw_spin_lock(&rq2->lock);
        raw_spin_lock(&rq1->lock);
    }
}

void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
    raw_spin_unlock(&rq1->lock);
    if (rq1 != rq2)
        raw_spin_unlock(&rq2->lock);
}

// --- Reschedule requests -------------------------------------------------------

void resched_task(struct task_struct *p)
{
    __resched_task(p);
}

// Queue lock held.
void resched_task_lazy(struct task_struct *p)
{
    __resched_task_lazy(p);
}

void resched_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    if (!raw_spin_trylock_irqsave(&rq->lock, flags))
        return;
    resched_task(cpu_curr(cpu));
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
    __check_preempt_curr(rq, p, flags);
}

// --- Load weight and fork ------------------------------------------------------

void set_load_weight(struct task_struct *p)
{
    struct load_weight *load = &p->se.load;
    if (p->policy == SCHED_IDLE) {
        load->weight = load_weights::IDLE_POLICY_WEIGHT;
        load->inv_weight = load_weights::IDLE_POLICY_INV_WEIGHT;
        return;
    }
    int idx = p->static_prio - MAX_RT_PRIO;
    load->weight = load_weights::of_nice[idx];
    load->inv_weight = load_weights::inv_of_nice[idx];
}

void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
    (void)clone_flags;
    p->on_rq = 0;

    p->se.on_rq = 0;
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.prev_sum_exec_runtime = 0;
    p->se.nr_migrations = 0;
    p->se.vruntime = 0;
    INIT_LIST_HEAD(&p->se.group_node);

    RB_CLEAR_NODE(&p->dl.rb_node);
    // A copy of the parent's timer: never queued for this task.
    hrtimer_init(&p->dl.dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    p->dl.dl_runtime = p->dl.runtime = 0;
    p->dl.dl_deadline = p->dl.deadline = 0;
    p->dl.dl_period = 0;
    p->dl.dl_bw = 0;

    INIT_LIST_HEAD(&p->rt.run_list);
    INIT_HLIST_HEAD(&p->preempt_notifiers);
}

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
    int cpu = get_cpu();
    __sched_fork(clone_flags, p);
    if (delayacct_on)
        p->sched_info = {};
    // Running, not queued: nobody wakes it before wake_up_new_task.
    p->state = TASK_RUNNING;
    // A priority boost of the parent is not inherited.
    p->prio = current->normal_prio;

    if (unlikely(p->sched_reset_on_fork)) {
        if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->static_prio;
        set_load_weight(p);
        p->sched_reset_on_fork = 0;
    }

    if (dl_prio(p->prio)) {
        put_cpu();
        return -EAGAIN;
    }
    p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);

    {
        raw_spin_guard_irqsave g(&p->pi_lock);
        set_task_cpu(p, cpu);
    }
    p->on_cpu = 0;
    task_thread_info(p)->saved_preempt_count = INIT_PREEMPT_COUNT;
    task_thread_info(p)->preempt_lazy_count = 0;
    plist_node_init(&p->pushable_tasks, MAX_PRIO);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
    put_cpu();
    return 0;
}

void wake_up_new_task(struct task_struct *p)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    set_task_cpu(p, select_task_rq(p, task_cpu(p), SD_BALANCE_FORK, 0));
    struct rq *rq = __task_rq_lock(p);
    init_task_runnable_average(p);
    activate_task(rq, p, 0);
    p->on_rq = 1;
    trace_sched_wakeup_new(p, 1);
    check_preempt_curr(rq, p, WF_FORK);
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    task_rq_unlock(rq, p, &flags);
}

// --- Preempt notifiers ---------------------------------------------------------

void preempt_notifier_register(struct preempt_notifier *notifier)
{
    hlist_add_head(&notifier->link, &current->preempt_notifiers);
}
EXPORT_SYMBOL_GPL(preempt_notifier_register);

void preempt_notifier_unregister(struct preempt_notifier *notifier)
{
    hlist_del(&notifier->link);
}
EXPORT_SYMBOL_GPL(preempt_notifier_unregister);

static void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
    struct preempt_notifier *notifier;
    hlist_for_each_entry(notifier, &curr->preempt_notifiers, link)
        notifier->ops->sched_in(notifier, raw_smp_processor_id());
}

static void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
    struct preempt_notifier *notifier;
    hlist_for_each_entry(notifier, &curr->preempt_notifiers, link)
        notifier->ops->sched_out(notifier, next);
}

// --- The switch ----------------------------------------------------------------

// From here on a waker of next spins until next is off this CPU again.
static inline void prepare_lock_switch(struct rq *, struct task_struct *next)
{
    next->on_cpu = 1;
}

// The switched-in task drops the queue lock that the switching CPU took.
static inline void finish_lock_switch(struct rq *rq, struct task_struct *prev)
{
    // A waker spinning on on_cpu must see everything the switch wrote.
    smp_wmb();
    prev->on_cpu = 0;
    raw_spin_unlock_irq(&rq->lock);
}

// Queue lock held, interrupts off. Inlined into the switch: the event
// hooks' out-of-line calls would otherwise make it a call of its own.
static __always_inline void prepare_task_switch(struct rq *rq, struct task_struct *prev,
                                       struct task_struct *next)
{
    trace_sched_switch(prev, next);
    perf_event_task_sched_out(prev, next);
    sched_info_switch(rq, prev, next);
    fire_sched_out_preempt_notifiers(prev, next);
    prepare_lock_switch(rq, next);
}

// The first code on the CPU after a switch: the queue lock that the switching
// CPU took is released here, by the task that was switched in.
static __always_inline void __finish_task_switch(struct rq *rq, struct task_struct *prev)
{
    struct mm_struct *mm = rq->prev_mm;
    rq->prev_mm = nullptr;
    long prev_state = prev->state;
    perf_event_task_sched_in(prev, current);
    finish_lock_switch(rq, prev);
    fire_sched_in_preempt_notifiers(current);
    // The last reference goes after a grace period: lock-free walkers of
    // the space may still look at it.
    if (mm && atomic_dec_and_test(&mm->mm_count))
        call_rcu(&mm->delayed_drop, __mmdrop_delayed);
    if (unlikely(prev_state == TASK_DEAD)) {
        if (prev->sched_class->task_dead)
            prev->sched_class->task_dead(prev);
        kprobe_flush_task(prev);
        put_task_struct(prev);    // the scheduler's reference
    }
}

void finish_task_switch(struct rq *rq, struct task_struct *prev)
{
    __finish_task_switch(rq, prev);
}

// Queue lock held, interrupts off; returns with both released. A kernel
// thread borrows the address space that was loaded (lazy TLB); the
// borrowed reference of a kernel thread that leaves is dropped after the
// switch.
static __always_inline void context_switch(struct rq *rq, struct task_struct *prev,
                                           struct task_struct *next)
{
    prepare_task_switch(rq, prev, next);
    // A hypervisor may batch the CPU-state updates up to the switch's end.
    arch_start_context_switch(prev);
    struct mm_struct *mm = next->mm;
    struct mm_struct *oldmm = prev->active_mm;
    if (!mm) {
        next->active_mm = oldmm;
        enter_lazy_tlb(oldmm, next);
        // From one kernel thread to another the borrowed reference passes
        // on as it is.
        if (prev->mm)
            atomic_inc(&oldmm->mm_count);
    } else {
        switch_mm(oldmm, mm, next);
    }
    if (!prev->mm) {
        prev->active_mm = nullptr;
        if (mm)
            rq->prev_mm = oldmm;
    }
    switch_to(prev, next, prev);
    barrier();
    __finish_task_switch(this_rq(), prev);
}

static void post_schedule(struct rq *rq)
{
    if (!rq->post_schedule)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->curr->sched_class->post_schedule)
        rq->curr->sched_class->post_schedule(rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
    rq->post_schedule = 0;
}

void schedule_tail(struct task_struct *prev)
{
    struct rq *rq = this_rq();
    finish_task_switch(rq, prev);
    post_schedule(rq);
    // A thread library learns its thread ID here; a failed store is ignored.
    if (current->set_child_tid.addr())
        (void)put_user(task_pid_vnr(current), current->set_child_tid);
}

// --- __schedule ----------------------------------------------------------------

void __schedule_bug(struct task_struct *prev)
{
    if (oops_in_progress)
        return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
           preempt_count());
    print_modules();
    printk(KERN_ERR "Preemption disabled at:");
    printk(KERN_CONT "[<%p>] %pS\n", (void *)prev->preempt_disable_ip,
           (void *)prev->preempt_disable_ip);
    printk(KERN_CONT "\n");
    dump_stack();
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

static inline void schedule_debug(struct task_struct *prev)
{
    // The caller's own count is the one __schedule took.
    if (unlikely((preempt_count() & ~PREEMPT_ACTIVE) != 1 && prev->state != TASK_DEAD))
        __schedule_bug(prev);
    profile_hit(SCHED_PROFILING, __builtin_return_address(0));
}

// Restricts a task that blocks inside a migrate-disabled section to its CPU
// as far as the classes see it, and takes the section's lazy CPU pin;
// migrate_enable lifts both. The pin is a bare count: no unplug can have
// begun here since the section did (its sync thread runs on this CPU only
// once the task is switched out, which is now). Queue lock held.
static inline void update_migrate_disable(struct task_struct *p)
{
    int md = p->migrate_disable;
    if (likely(!md) || (md & MIGRATE_DISABLE_MARKER))
        return;
    const struct cpumask *mask = tsk_cpus_allowed(p);
    if (p->sched_class->set_cpus_allowed)
        p->sched_class->set_cpus_allowed(p, mask);
    p->nr_cpus_allowed = 1;
    if (!(md & MIGRATE_DISABLE_PINNED))
        __this_cpu_inc(cpu_pin.refcount);
    p->migrate_disable = md | MIGRATE_DISABLE_MARKER;
}

// --- The high-resolution tick ------------------------------------------------

// The timer's callback, hard-interrupt context: a tick for the running task
// only, marked as coming from the timer.
static enum hrtimer_restart hrtick(struct hrtimer *timer)
{
    struct rq *rq = container_of(timer, struct rq, hrtick_timer);
    WARN_ON_ONCE(cpu_of(rq) != smp_processor_id());
    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    rq->curr->sched_class->task_tick(rq, rq->curr, 1);
    if (test_tsk_need_resched(rq->curr))
        set_preempt_need_resched();
    raw_spin_unlock(&rq->lock);
    return HRTIMER_NORESTART;
}

// Before a switch: the armed tick belonged to the task leaving. Preemption
// is off and the timer is pinned here, so its callback cannot be running.
static void hrtick_clear(struct rq *rq)
{
    if (hrtimer_active(&rq->hrtick_timer))
        hrtimer_cancel(&rq->hrtick_timer);
}

// The cross-CPU call that arms a queue's timer on its own CPU (hard-irq).
static void __hrtick_start(void *arg)
{
    struct rq *rq = (struct rq *)arg;
    raw_spin_guard g(&rq->lock);
    struct hrtimer *timer = &rq->hrtick_timer;
    __hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0, HRTIMER_MODE_ABS_PINNED, 0);
    rq->hrtick_csd_pending = 0;
}

void hrtick_start(struct rq *rq, u64 delay)
{
    struct hrtimer *timer = &rq->hrtick_timer;
    ktime_t time = ktime_add_safe(timer->base->get_time(), ns_to_ktime(delay));
    hrtimer_set_expires(timer, time);
    if (rq == this_rq()) {
        __hrtimer_start_range_ns(timer, time, 0, HRTIMER_MODE_ABS_PINNED, 0);
    } else if (!rq->hrtick_csd_pending) {
        // One call on its way is enough: it arms the latest expiry.
        __smp_call_function_single(cpu_of(rq), &rq->hrtick_csd, 0);
        rq->hrtick_csd_pending = 1;
    }
}

static int hotplug_hrtick(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    switch (action) {
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED_FROZEN:
    case CPU_DOWN_PREPARE:
    case CPU_DOWN_PREPARE_FROZEN:
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        hrtick_clear(cpu_rq(cpu));
        return NOTIFY_OK;
    }
    return NOTIFY_DONE;
}

static void init_rq_hrtick(struct rq *rq)
{
    rq->hrtick_csd_pending = 0;
    rq->hrtick_csd.flags = 0;
    rq->hrtick_csd.func = __hrtick_start;
    rq->hrtick_csd.info = rq;
    hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rq->hrtick_timer.function = hrtick;
    rq->hrtick_timer.irqsafe = 1;
}

// Bandwidth periods: arms the timer at the next period boundary after its
// clock's now, keeping its slack. Retries while the start finds that
// boundary already passed (it may, in hard-interrupt context).
void start_bandwidth_timer(struct hrtimer *period_timer, ktime_t period)
{
    while (!hrtimer_active(period_timer)) {
        ktime_t now = hrtimer_cb_get_time(period_timer);
        hrtimer_forward(period_timer, now, period);
        ktime_t soft = hrtimer_get_softexpires(period_timer);
        ktime_t hard = hrtimer_get_expires(period_timer);
        unsigned long delta = (unsigned long)ktime_to_ns(ktime_sub(hard, soft));
        __hrtimer_start_range_ns(period_timer, soft, delta, HRTIMER_MODE_ABS_PINNED, 0);
    }
}

static struct notifier_block hrtick_nb = { hotplug_hrtick, nullptr, 0 };

static __init int init_hrtick(void)
{
    register_cpu_notifier(&hrtick_nb);
    return 0;
}
early_initcall(init_hrtick);

// Every class in order; the fair-only shortcut found nothing.
static struct task_struct *pick_next_task_classes(struct rq *rq)
{
    // No stop or deadline task queued: begin with the real-time class.
    const struct sched_class *c = sched_class_highest;
    if (rq->nr_running == rq->cfs.h_nr_running + rq->rt.rt_nr_running)
        c = &rt_sched_class;
    for (; c; c = c->next) {
        if (struct task_struct *p = c->pick_next_task(rq))
            return p;
    }
    BUG();    // the idle class always has a task
}

static inline struct task_struct *pick_next_task(struct rq *rq)
{
    // Only fair tasks runnable: skip asking stop, deadline and real-time.
    if (likely(rq->nr_running == rq->cfs.h_nr_running)) {
        if (struct task_struct *p = fair_sched_class.pick_next_task(rq))
            return p;
    }
    return pick_next_task_classes(rq);
}

// prev's class puts it back, then the pick; a fair prev while only fair
// tasks are runnable takes one call for both.
static __always_inline struct task_struct *put_prev_pick_next(struct rq *rq, struct task_struct *prev)
{
    if (likely(prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.h_nr_running)) {
        if (struct task_struct *p = put_prev_pick_next_fair(rq, prev))
            return p;
        return pick_next_task_classes(rq);
    }
    prev->sched_class->put_prev_task(rq, prev);
    return pick_next_task(rq);
}

// Inline in schedule(), the way every blocking call comes, and in
// preempt_schedule(); one copy out of line for the other preemption points.
static __always_inline void schedule_inline(void)
{
    struct task_struct *prev, *next;
    struct rq *rq;
    int cpu;

    do {
        preempt_disable();
        cpu = smp_processor_id();
        rq = cpu_rq(cpu);
        rcu_note_context_switch_begin(cpu);
        prev = rq->curr;
        schedule_debug(prev);
        if (sched_feat(HRTICK))
            hrtick_clear(rq);

        raw_spin_lock_irq(&rq->lock);
        rcu_note_context_switch_end(cpu);
        update_migrate_disable(prev);

        unsigned long *switch_count = &prev->nivcsw;
        if (prev->state && !(preempt_count() & PREEMPT_ACTIVE)) {
            if (unlikely(signal_pending_state(prev->state, prev))) {
                prev->state = TASK_RUNNING;
            } else {
                __deactivate_task(rq, prev, DEQUEUE_SLEEP);
                prev->on_rq = 0;
            }
            switch_count = &prev->nvcsw;
        }

        if (prev->sched_class->pre_schedule)
            prev->sched_class->pre_schedule(rq, prev);
        if (unlikely(!rq->nr_running))
            idle_balance(cpu, rq);

        if (prev->on_rq)
            __update_rq_clock(rq);
        next = put_prev_pick_next(rq, prev);
        clear_tsk_need_resched(prev);    // both the hard and the lazy flag
        clear_preempt_need_resched();
        rq->skip_clock_update = 0;

        if (likely(prev != next)) {
            rq->nr_switches++;
            rq->curr = next;
            ++*switch_count;
            context_switch(rq, prev, next);
            // This may now run on another CPU.
            cpu = smp_processor_id();
            rq = cpu_rq(cpu);
        } else {
            raw_spin_unlock_irq(&rq->lock);
        }
        post_schedule(rq);
        __preempt_count_sub(1);
    } while (need_resched());
}

static void __sched __schedule(void)
{
    schedule_inline();
}

void __sched schedule(void)
{
    struct task_struct *tsk = current;
    // A work-queue worker that blocks lets its pool start another one.
    if (tsk->state && (tsk->flags & PF_WQ_WORKER))
        wq_worker_sleeping(tsk);
    // A task going to sleep hands its plugged I/O over first, or it might
    // wait for its own requests; not when blocking on a priority-inheriting
    // lock (the flush takes sleeping locks itself).
    if (tsk->state && !tsk->pi_blocked_on && blk_needs_flush_plug(tsk))
        blk_schedule_flush_plug(tsk);
    schedule_inline();
    if (tsk->flags & PF_WQ_WORKER)
        wq_worker_running(tsk);
}
EXPORT_SYMBOL(schedule);

void __sched schedule_preempt_disabled(void)
{
    sched_preempt_enable_no_resched();
    schedule();
    preempt_disable();
}

void __sched preempt_schedule(void)
{
    if (likely(preempt_count() || irqs_disabled()))
        return;
    // Only a lazy request: held off while the task forbids lazy preemption.
    if (current_thread_info()->preempt_lazy_count && !test_thread_flag(TIF_NEED_RESCHED))
        return;
    // Every wake-up preemption of a running task comes this way: the
    // switch inline, as in schedule().
    do {
        __preempt_count_add(PREEMPT_ACTIVE);
        schedule_inline();
        __preempt_count_sub(PREEMPT_ACTIVE);
        barrier();
    } while (need_resched());
}
EXPORT_SYMBOL(preempt_schedule);

void __sched preempt_schedule_irq(void)
{
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        __preempt_count_add(PREEMPT_ACTIVE);
        local_irq_enable();
        __schedule();
        local_irq_disable();
        __preempt_count_sub(PREEMPT_ACTIVE);
        barrier();
    } while (need_resched());
}

static void __cond_resched(void)
{
    do {
        __preempt_count_add(PREEMPT_ACTIVE);
        __schedule();
        __preempt_count_sub(PREEMPT_ACTIVE);
    } while (need_resched());
}

// A lazy request counts here whatever the lazy count is, but only at depth
// 0: anything else would be scheduling while atomic.
static inline bool cond_resched_due(void)
{
    return should_resched_hard() ||
           (!preempt_count() && test_thread_flag(TIF_NEED_RESCHED_LAZY));
}

int __sched _cond_resched(void)
{
    if (!cond_resched_due())
        return 0;
    __cond_resched();
    return 1;
}
EXPORT_SYMBOL(_cond_resched);

int __cond_resched_lock(spinlock_t *lock)
{
    if (!cond_resched_due())
        return 0;
    spin_unlock(lock);
    __cond_resched();
    spin_lock(lock);
    return 1;
}
EXPORT_SYMBOL(__cond_resched_lock);

// --- The tick ------------------------------------------------------------------

void scheduler_tick(void)
{
    int cpu = smp_processor_id();
    struct rq *rq = cpu_rq(cpu);
    sched_clock_tick();
    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    struct task_struct *curr = rq->curr;
    curr->sched_class->task_tick(rq, curr, 0);
    // A class's tick may set only the thread flag (a round-robin slice
    // ends): fold it into the counter so that the interrupt return preempts.
    if (test_tsk_need_resched(curr))
        set_preempt_need_resched();
    update_cpu_load_active(rq);
    raw_spin_unlock(&rq->lock);
    perf_event_task_tick();
    rq->idle_balance = idle_cpu(cpu);
    trigger_load_balance(rq);
}

// --- A dying CPU's tasks -------------------------------------------------------

// On the dying CPU inside stop-machine, its queue locked (the lock is dropped
// around each move). Moves every queued task but the stopper running this,
// in the order __schedule would run them.
void migrate_tasks(unsigned int dead_cpu)
{
    struct rq *rq = cpu_rq(dead_cpu);
    // Hidden from the pick for the duration: it is the one that stays.
    struct task_struct *stop = rq->stop;
    rq->stop = nullptr;
    update_rq_clock(rq);
    while (rq->nr_running > 1) {
        struct task_struct *next = pick_next_task(rq);
        next->sched_class->put_prev_task(rq, next);
        int dest_cpu = select_fallback_rq((int)dead_cpu, next);
        raw_spin_unlock(&rq->lock);
        __migrate_task(next, (int)dead_cpu, dest_cpu);
        raw_spin_lock(&rq->lock);
    }
    rq->stop = stop;
    BUG_ON(rq->nr_running != 1);
}

// --- Queries -------------------------------------------------------------------

unsigned long nr_running(void)
{
    unsigned long sum = 0;
    int cpu;
    for_each_online_cpu(cpu)
        sum += cpu_rq(cpu)->nr_running;
    return sum;
}

unsigned long long nr_context_switches(void)
{
    unsigned long long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += cpu_rq(cpu)->nr_switches;
    return sum;
}

unsigned long nr_iowait(void)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += atomic_read(&cpu_rq(cpu)->nr_iowait);
    return sum;
}

unsigned long nr_iowait_cpu(int cpu)
{
    return atomic_read(&cpu_rq(cpu)->nr_iowait);
}

int task_curr(const struct task_struct *p)
{
    return cpu_curr(task_cpu(p)) == p;
}

void __sched yield(void)
{
    __set_current_state(TASK_RUNNING);
    sys_sched_yield();
}
EXPORT_SYMBOL(yield);

// Hands the rest of the caller's turn to p, a runnable task of the same
// class, on any CPU. True when p was nominated (the caller has then given up
// the CPU once); false when there is nothing to yield to or the class cannot
// do it. May sleep.
bool __sched yield_to(struct task_struct *p, bool preempt)
{
    struct task_struct *curr = current;
    bool yielded = false;
    unsigned long flags;
    local_irq_save(flags);
    struct rq *rq = this_rq();
    struct rq *p_rq;
again:
    p_rq = task_rq(p);
    // Each CPU has only its own task: nothing would change hands.
    if (rq->nr_running == 1 && p_rq->nr_running == 1)
        goto out_irq;
    double_rq_lock(rq, p_rq);
    if (task_rq(p) != p_rq) {
        double_rq_unlock(rq, p_rq);
        goto again;
    }
    if (!curr->sched_class->yield_to_task || curr->sched_class != p->sched_class)
        goto out_unlock;
    if (task_running(p_rq, p) || p->state != TASK_RUNNING)
        goto out_unlock;
    yielded = curr->sched_class->yield_to_task(rq, p, preempt);
    if (yielded && preempt && rq != p_rq)
        resched_task(p_rq->curr);
out_unlock:
    double_rq_unlock(rq, p_rq);
out_irq:
    local_irq_restore(flags);
    if (yielded)
        schedule();
    return yielded;
}
EXPORT_SYMBOL_GPL(yield_to);

// --- Task dump -----------------------------------------------------------------

// One line per task (state letter, where it sleeps, pid, parent, thread
// flags), then its worker and stack. Any context; the task must stay
// allocated (RCU or a reference).
void sched_show_task(struct task_struct *p)
{
    static const char stat_nam[] = "RSDTtZXxKWP";
    long state_bits = READ_ONCE(p->state);
    unsigned int state = state_bits ? __ffs((unsigned long)state_bits) + 1 : 0;
    char letter = state < sizeof(stat_nam) - 1 ? stat_nam[state] : '?';
    int ppid = 0;
    rcu_read_lock();
    if (pid_alive(p))
        ppid = task_pid_nr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    unsigned long tflags = (unsigned long)task_thread_info(p)->flags;
    // One printk per line, so that other CPUs' output cannot split it.
    if (state_bits == TASK_RUNNING)
        printk(KERN_INFO "%-15.15s %c running  %5lu %5d %6d 0x%08lx\n", p->comm, letter, 0UL,
               task_pid_nr(p), ppid, tflags);
    else
        printk(KERN_INFO "%-15.15s %c %08lx %5lu %5d %6d 0x%08lx\n", p->comm, letter,
               p->thread.ip, 0UL, task_pid_nr(p), ppid, tflags);
    print_worker_info(KERN_INFO, p);
    show_stack(p, nullptr);
}
EXPORT_SYMBOL(sched_show_task);

// Every thread whose state has a bit of state_filter (every thread for 0).
void show_state_filter(unsigned long state_filter)
{
    printk(KERN_INFO "  task                PC stack   pid father\n");
    rcu_read_lock();
    struct task_struct *g, *p;
    do_each_thread(g, p) {
        // A long dump is no lockup.
        touch_nmi_watchdog();
        if (!state_filter || ((unsigned long)READ_ONCE(p->state) & state_filter))
            sched_show_task(p);
    } while_each_thread(g, p);
    touch_all_softlockup_watchdogs();
    sysrq_sched_debug_show();
    rcu_read_unlock();
}

long __sched io_schedule_timeout(long timeout)
{
    struct rq *rq = this_rq();
    atomic_inc(&rq->nr_iowait);
    delayacct_blkio_start();
    blk_flush_plug(current);
    current->in_iowait = 1;
    long ret = schedule_timeout(timeout);
    current->in_iowait = 0;
    delayacct_blkio_end();
    // The queue it slept on, even if it woke elsewhere.
    atomic_dec(&rq->nr_iowait);
    return ret;
}
EXPORT_SYMBOL(io_schedule_timeout);

void __sched io_schedule(void)
{
    io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(io_schedule);

// The old unconditional sleeps: no condition is checked, so a wake-up that
// comes before the sleeper is queued is lost. Returns the time left.
static long __sched sleep_on_common(wait_queue_head_t *q, int state, long timeout)
{
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    __set_current_state(state);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue(q, &wait);
    spin_unlock(&q->lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&q->lock);
    __remove_wait_queue(q, &wait);
    spin_unlock_irqrestore(&q->lock, flags);
    return timeout;
}

void __sched interruptible_sleep_on(wait_queue_head_t *q)
{
    sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(interruptible_sleep_on);

long __sched interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
    return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}
EXPORT_SYMBOL(interruptible_sleep_on_timeout);

void __sched sleep_on(wait_queue_head_t *q)
{
    sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_SYMBOL(sleep_on);

long __sched sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
    return sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout);
}
EXPORT_SYMBOL(sleep_on_timeout);

// Under the queue lock: the run time not yet accounted to a running task.
static u64 do_task_delta_exec(struct task_struct *p, struct rq *rq)
{
    if (!task_current(rq, p) || !p->on_rq)
        return 0;
    update_rq_clock(rq);
    s64 ns = (s64)(rq->clock_task - p->se.exec_start);
    return ns < 0 ? 0 : (u64)ns;
}

extern char __sched_text_start[], __sched_text_end[];

int in_sched_functions(unsigned long addr)
{
    return in_lock_functions(addr) ||
           (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

unsigned long long task_delta_exec(struct task_struct *p)
{
    task_rq_guard g(p);
    return do_task_delta_exec(p, g.rq());
}

unsigned long long task_sched_runtime(struct task_struct *p)
{
    task_rq_guard g(p);
    return p->se.sum_exec_runtime + do_task_delta_exec(p, g.rq());
}

// Both under p's run-queue lock, under which each charge of p moves the
// pending part into the group timer: read apart, a charge between the two
// readings would be missing from the sum (most of a tick on a slow machine).
unsigned long long group_cputimer_runtime(struct task_struct *p)
{
    task_rq_guard g(p);
    u64 pending = do_task_delta_exec(p, g.rq());
    struct thread_group_cputimer *cputimer = &p->signal->cputimer;
    raw_spin_guard lk(&cputimer->lock);
    return cputimer->cputime.sum_exec_runtime + pending;
}

// --- Start-up ------------------------------------------------------------------

void __init sched_init(void)
{
    // The root group's arrays: one queue per CPU, no entities.
    static struct cfs_rq *root_cfs_rq[NR_CPUS];
    static struct sched_entity *root_se[NR_CPUS];
    root_task_group.cfs_rq = root_cfs_rq;
    root_task_group.se = root_se;
    root_task_group.shares = load_weights::NICE_0_WEIGHT;
    list_add(&root_task_group.list, &task_groups);
    INIT_LIST_HEAD(&root_task_group.children);
    INIT_LIST_HEAD(&root_task_group.siblings);
    autogroup_init(&init_task);

    init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
    init_dl_bandwidth(&def_dl_bandwidth, global_rt_period(), global_rt_runtime());
    init_defrootdomain();

    int i;
    for_each_possible_cpu(i) {
        struct rq *rq = cpu_rq(i);
        raw_spin_lock_init(&rq->lock);
        rq->nr_running = 0;
        rq->calc_load_active = 0;
        rq->calc_load_update = jiffies + LOADAVG_INTERVAL;
        init_cfs_rq(&rq->cfs);
        init_tg_cfs_entry(&root_task_group, &rq->cfs, nullptr, i, nullptr);
        init_rt_rq(&rq->rt, rq);
        rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
        init_dl_rq(&rq->dl, rq);
        INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
        for (unsigned long &load : rq->cpu_load)
            load = 0;
        rq->last_load_update_tick = jiffies;
        rq->cpu_power = SCHED_POWER_SCALE;
        rq->sd = nullptr;
        rq->rd = nullptr;
        rq->post_schedule = 0;
        rq->active_balance = 0;
        rq->next_balance = jiffies;
        rq->push_cpu = 0;
        rq->cpu = i;
        rq->online = 0;
        rq->idle_stamp = 0;
        rq->avg_idle = 2ULL * sysctl_sched_migration_cost;
        rq->max_idle_balance_cost = sysctl_sched_migration_cost;
        INIT_LIST_HEAD(&rq->cfs_tasks);
        rq_attach_root(rq, &def_root_domain);
        rq->nohz_flags = 0;
        init_llist_head(&rq->wake_list);
        atomic_set(&rq->nr_iowait, 0);
        init_rq_hrtick(rq);
    }

    set_load_weight(&init_task);
    // The boot task borrows init_mm in lazy TLB mode.
    atomic_inc(&init_mm.mm_count);
    current->active_mm = &init_mm;
    enter_lazy_tlb(&init_mm, current);

    // It becomes the idle task of the boot CPU, but runs the fair class until
    // rest_init hands it the idle loop.
    init_idle(current, smp_processor_id());
    calc_load_update = jiffies + LOADAVG_INTERVAL;
    current->sched_class = &fair_sched_class;
    init_sched_fair_class();
    scheduler_running = 1;
}

} // extern "C"
