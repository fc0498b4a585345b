// Softirqs and tasklets, and the way in and out of hard interrupts. A
// softirq runs in a task: the one that raised it inside a bottom-half
// section, when it leaves the outermost one, or else this CPU's ksoftirqd.
// Each number has its own per-CPU lock, so one softirq never runs twice at
// once on a CPU, and a task that needs it boosts the one running it.
#include <tovra/rcupdate.h>
#include <tovra/interrupt.h>
#include <tovra/ktest.h>
#include <tovra/bottom_half.h>
#include <tovra/hardirq.h>
#include <tovra/locallock.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/cpu.h>
#include <tovra/smpboot.h>
#include <tovra/notifier.h>
#include <tovra/tick.h>
#include <tovra/kernel_stat.h>
#include <tovra/timer.h>
#include <tovra/hrtimer.h>
#include <x86/hardirq.h>
#include <x86/irqflags.h>
#include <trace/events/irq.h>

struct tasklet_head {
    struct tasklet_struct *head;
    struct tasklet_struct **tail;   // the last next field
};

struct softirq_runner {
    struct task_struct *runner[NR_SOFTIRQS];
};

extern "C" {

const char *const softirq_to_name[NR_SOFTIRQS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL",
    "TASKLET", "SCHED", "HRTIMER", "RCU"
};

struct softirq_action softirq_vec[NR_SOFTIRQS];

DEFINE_PER_CPU(struct task_struct *, ksoftirqd);
DEFINE_PER_CPU(struct kernel_stat, kstat);
static_assert(KSTAT_NR_SOFTIRQS == NR_SOFTIRQS);
DEFINE_PER_CPU(struct local_irq_lock, local_softirq_locks[NR_SOFTIRQS]);
DEFINE_PER_CPU(struct softirq_runner, softirq_runners);
// How many tasks of this CPU (other than its softirq thread) hold each
// number in their raised set: they are inside a bottom-half section, maybe
// blocked, and run it when they leave. Only the idle check reads it.
struct softirq_holders {
    unsigned int count[NR_SOFTIRQS];
};
static DEFINE_PER_CPU(struct softirq_holders, softirq_holders);
DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
    softirq_vec[nr].action = action;
}

static void wakeup_softirqd(void)
{
    struct task_struct *tsk = __this_cpu_read(ksoftirqd);
    if (tsk && tsk->state != TASK_RUNNING)
        wake_up_process(tsk);
}

// Interrupts off. The raiser runs it if it is inside a section; anything
// raised in hard-interrupt context or outside a section is ksoftirqd's.
static void do_raise_softirq_irqoff(unsigned int nr)
{
    unsigned int mask = 1u << nr;
    this_cpu_or(irq_stat.__softirq_pending, mask);
    trace_softirq_raise(nr);
    if (!in_irq() && current->softirq_nestcnt) {
        if (!(current->softirqs_raised & mask) && current != __this_cpu_read(ksoftirqd))
            this_cpu_inc(softirq_holders.count[nr]);
        current->softirqs_raised |= mask;
    } else {
        struct task_struct *tsk = __this_cpu_read(ksoftirqd);
        if (tsk)
            tsk->softirqs_raised |= mask;
    }
}

void __raise_softirq_irqoff(unsigned int nr)
{
    do_raise_softirq_irqoff(nr);
    if (!in_irq() && !current->softirq_nestcnt)
        wakeup_softirqd();
}
EXPORT_SYMBOL(__raise_softirq_irqoff);

void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
}
EXPORT_SYMBOL(raise_softirq_irqoff);

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(raise_softirq);

static void handle_softirq(unsigned int nr, int need_rcu_bh_qs)
{
    struct softirq_action *h = &softirq_vec[nr];
    // A number raised before its owner opened it has nothing to run.
    if (!h->action)
        return;
    this_cpu_inc(kstat.softirqs[nr]);
    int prev_count = preempt_count();
    trace_softirq_entry(nr);
    h->action(h);
    trace_softirq_exit(nr);
    if (unlikely(prev_count != preempt_count())) {
        pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
               nr, softirq_to_name[nr], (void *)h->action, prev_count, preempt_count());
        preempt_count_set(prev_count);
    }
    if (need_rcu_bh_qs)
        rcu_bh_qs(smp_processor_id());
}

// Interrupts off on entry and exit.
static void do_single_softirq(unsigned int nr, int need_rcu_bh_qs)
{
    unsigned long old_flags = current->flags;
    current->flags &= ~PF_MEMALLOC;
    current->flags |= PF_IN_SOFTIRQ;
    local_irq_enable();
    handle_softirq(nr, need_rcu_bh_qs);
    local_irq_disable();
    current->flags = (current->flags & ~(PF_IN_SOFTIRQ | PF_MEMALLOC)) | (old_flags & PF_MEMALLOC);
}

// Interrupts off on entry and exit; the task is inside exactly one
// section level.
static void do_current_softirqs(int need_rcu_bh_qs)
{
    bool thread = current == __this_cpu_read(ksoftirqd);
    while (current->softirqs_raised) {
        unsigned int i = __builtin_ctz(current->softirqs_raised);
        unsigned int mask = 1u << i;
        current->softirqs_raised &= ~mask;
        if (!thread)
            this_cpu_dec(softirq_holders.count[i]);

        local_irq_enable();
        local_lock(local_softirq_locks[i]);
        local_irq_disable();
        this_cpu_ptr(&softirq_runners)->runner[i] = current;
        // Another task may have run it while this one waited for the lock.
        if (local_softirq_pending() & mask) {
            this_cpu_and(irq_stat.__softirq_pending, ~mask);
            do_single_softirq(i, need_rcu_bh_qs);
        }
        this_cpu_ptr(&softirq_runners)->runner[i] = nullptr;
        local_unlock(local_softirq_locks[i]);
        WARN_ON(current->softirq_nestcnt != 1);
    }
}

void local_bh_disable(void)
{
    local_bh_disable_task(current);
}
EXPORT_SYMBOL(local_bh_disable);

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt)
{
    local_bh_disable();
    if (cnt & 1)
        preempt_disable();
}
EXPORT_SYMBOL(__local_bh_disable_ip);

static void __local_bh_leave(bool run)
{
    struct task_struct *p = current;
    if (WARN_ON(p->softirq_nestcnt == 0))
        return;
    // Only this task raises into its own mask (hard interrupts raise into
    // ksoftirqd's), so the test needs interrupts off only when it will run.
    if (run && p->softirq_nestcnt == 1 && p->softirqs_raised) {
        unsigned long flags;
        local_irq_save(flags);
        do_current_softirqs(1);
        local_irq_restore(flags);
    }
    if (--p->softirq_nestcnt == 0)
        spin_lock_migrate_enable_task(p);
}

void local_bh_enable(void)
{
    __local_bh_leave(true);
}
EXPORT_SYMBOL(local_bh_enable);

void local_bh_enable_ip(unsigned long ip)
{
    __local_bh_leave(true);
}
EXPORT_SYMBOL(local_bh_enable_ip);

void _local_bh_enable(void)
{
    __local_bh_leave(false);
}
EXPORT_SYMBOL(_local_bh_enable);

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    // Softirqs may sleep on their locks: preemption comes back first.
    if (cnt & 1)
        preempt_enable();
    __local_bh_leave(true);
}
EXPORT_SYMBOL(__local_bh_enable_ip);

void thread_do_softirq(void)
{
    if (in_serving_softirq() || !current->softirqs_raised)
        return;
    unsigned long flags;
    local_irq_save(flags);
    current->softirq_nestcnt++;
    do_current_softirqs(0);
    current->softirq_nestcnt--;
    local_irq_restore(flags);
}
EXPORT_SYMBOL(thread_do_softirq);

void irq_enter(void)
{
    rcu_irq_enter();
    // The idle task's first-level interrupt ends its idle time and brings a
    // stopped tick's jiffies up to date.
    if (is_idle_task(current) && !in_interrupt())
        tick_irq_enter();
    // The unchecked form: interrupts nest a few levels at most, and every
    // interrupt pays for this.
    __preempt_count_add(HARDIRQ_OFFSET);
}
EXPORT_SYMBOL(irq_enter);

void irq_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    __preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending()) {
        struct task_struct *tsk = __this_cpu_read(ksoftirqd);
        if (tsk && tsk->softirqs_raised)
            wakeup_softirqd();
    }
    // The interrupt may have queued timers: an idle CPU looks again at
    // how long its tick may stay stopped.
    if (!in_interrupt() && idle_cpu(smp_processor_id()) && !need_resched())
        tick_nohz_irq_exit();
    rcu_irq_exit();
    local_irq_restore(flags);
}
EXPORT_SYMBOL(irq_exit);

// The tickless idle code wants to stop the tick with softirqs pending. Those
// whose runner is blocked on a lock or running will be run by it: only the
// rest is reported, ten times at most.
// Reports of work left pending on the way to idle; ten in a boot at most.
int softirq_idle_reports;

void softirq_check_pending_idle(void)
{
    int &rate_limit = softirq_idle_reports;
    if (rate_limit >= 10)
        return;
    unsigned int warnpending = local_softirq_pending() & ~(1u << RCU_SOFTIRQ);
    for (int i = 0; i < NR_SOFTIRQS; i++) {
        // A task that raised it inside its bottom-half section runs it when
        // the section ends, however long it is blocked meanwhile.
        if (__this_cpu_read(softirq_holders.count[i]))
            warnpending &= ~(1u << i);
        struct task_struct *tsk = this_cpu_ptr(&softirq_runners)->runner[i];
        if (!tsk)
            continue;
        // A runner in the middle of its handler (blocked on a lock, preempted,
        // or asleep in the handler itself) comes back to it and to what it
        // was given meanwhile.
        unsigned long flags;
        raw_spin_lock_irqsave(&tsk->pi_lock, flags);
        warnpending &= ~(1u << i);
        warnpending &= ~tsk->softirqs_raised;
        raw_spin_unlock_irqrestore(&tsk->pi_lock, flags);
    }
    // The softirq thread runs what it holds as soon as it may when it is
    // runnable while its CPU goes idle (a throttled real-time class), and
    // when it is parked (the CPU going down) its set-up takes the pending
    // bits over at the CPU's return, and the CPU's death moves the timers:
    // nothing is lost either way. Blocked on a lock (a number's lock that
    // another task holds while it runs that number), it comes back to the
    // rest of its set once the lock is its.
    struct task_struct *ksd = __this_cpu_read(ksoftirqd);
    if (ksd && (warnpending & ksd->softirqs_raised)) {
        unsigned long flags;
        raw_spin_lock_irqsave(&ksd->pi_lock, flags);
        if (ksd->state == TASK_RUNNING || ksd->state == TASK_PARKED || task_queued_on_lock(ksd))
            warnpending &= ~ksd->softirqs_raised;
        raw_spin_unlock_irqrestore(&ksd->pi_lock, flags);
    }
    if (warnpending) {
        pr_err("NOHZ: local_softirq_pending %02x\n", warnpending);
        rate_limit++;
        // A softirq nobody will run: a test case that provokes this says so.
        ktest_count_report(KTEST_WARNING);
    }
}

// --- Tasklets ------------------------------------------------------------------

static constexpr unsigned long TASKLET_SCHED_MASK = 1UL << TASKLET_STATE_SCHED;
static constexpr unsigned long TASKLET_RUN_MASK = 1UL << TASKLET_STATE_RUN;
static constexpr unsigned long TASKLET_PENDING_MASK = 1UL << TASKLET_STATE_PENDING;

static bool tasklet_trylock(struct tasklet_struct *t)
{
    return !test_and_set_bit(TASKLET_STATE_RUN, &t->state);
}

static void tasklet_unlock(struct tasklet_struct *t)
{
    smp_mb();
    clear_bit(TASKLET_STATE_RUN, &t->state);
}

// Only from exactly RUN: a SCHED set meanwhile keeps it locked.
static bool tasklet_tryunlock(struct tasklet_struct *t)
{
    return cmpxchg(&t->state, TASKLET_RUN_MASK, 0UL) == TASKLET_RUN_MASK;
}

// Off every list; tasklet_enable queues it again. An enable that reached
// zero between the runner's look at the count and this store found no
// PENDING to take: the runner takes it back itself and queues the tasklet.
static void tasklet_set_pending(struct tasklet_struct *t, bool hi)
{
    __atomic_store_n(&t->state, TASKLET_PENDING_MASK, __ATOMIC_SEQ_CST);
    if (!atomic_read(&t->count) && test_and_clear_bit(TASKLET_STATE_PENDING, &t->state)) {
        if (hi)
            tasklet_hi_schedule(t);
        else
            tasklet_schedule(t);
    }
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}
EXPORT_SYMBOL(tasklet_init);

// SCHED is set by the caller. Whoever holds RUN (a queuer or the runner)
// takes care of a SCHED set while it holds it.
static void __tasklet_common_schedule(struct tasklet_struct *t, struct tasklet_head *vec,
                                      unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    struct tasklet_head *head = this_cpu_ptr(vec);
    if (tasklet_trylock(t)) {
        for (;;) {
            if (test_bit(TASKLET_STATE_SCHED, &t->state)) {
                t->next = nullptr;
                *head->tail = t;
                head->tail = &t->next;
                raise_softirq_irqoff(nr);
                tasklet_unlock(t);
                break;
            }
            // It ran meanwhile.
            if (tasklet_tryunlock(t))
                break;
        }
    }
    local_irq_restore(flags);
}

void __tasklet_schedule(struct tasklet_struct *t)
{
    __tasklet_common_schedule(t, &tasklet_vec, TASKLET_SOFTIRQ);
}
EXPORT_SYMBOL(__tasklet_schedule);

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
    __tasklet_common_schedule(t, &tasklet_hi_vec, HI_SOFTIRQ);
}
EXPORT_SYMBOL(__tasklet_hi_schedule);

void __tasklet_hi_schedule_first(struct tasklet_struct *t)
{
    __tasklet_hi_schedule(t);
}
EXPORT_SYMBOL(__tasklet_hi_schedule_first);

void tasklet_enable(struct tasklet_struct *t)
{
    if (!atomic_dec_and_test(&t->count))
        return;
    if (test_and_clear_bit(TASKLET_STATE_PENDING, &t->state))
        tasklet_schedule(t);
}
EXPORT_SYMBOL(tasklet_enable);

void tasklet_hi_enable(struct tasklet_struct *t)
{
    if (!atomic_dec_and_test(&t->count))
        return;
    if (test_and_clear_bit(TASKLET_STATE_PENDING, &t->state))
        tasklet_hi_schedule(t);
}
EXPORT_SYMBOL(tasklet_hi_enable);

static void __tasklet_action(struct softirq_action *a, struct tasklet_struct *list, bool hi)
{
    int loops = 1000000;    // for the whole batch

    while (list) {
        struct tasklet_struct *t = list;
        list = list->next;

        if (!tasklet_trylock(t)) {
            WARN_ON(1);
            continue;
        }
        t->next = nullptr;
        if (atomic_read(&t->count)) {
            tasklet_set_pending(t, hi);
            continue;
        }
        WARN_ON(!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state));

        bool call = true;
        while (call) {
            call = false;
            t->func(t->data);
            while (!tasklet_tryunlock(t)) {
                if (atomic_read(&t->count)) {
                    tasklet_set_pending(t, hi);
                    break;
                }
                // Scheduled again while it ran: run it again at once.
                if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) {
                    call = true;
                    break;
                }
                if (!--loops) {
                    printk("hm, tasklet state: %08lx\n", t->state);
                    WARN_ON(1);
                    tasklet_unlock(t);
                    break;
                }
            }
        }
    }
}

static struct tasklet_struct *tasklet_take_list(struct tasklet_head *vec)
{
    local_irq_disable();
    struct tasklet_head *head = this_cpu_ptr(vec);
    struct tasklet_struct *list = head->head;
    head->head = nullptr;
    head->tail = &head->head;
    local_irq_enable();
    return list;
}

static void tasklet_action(struct softirq_action *a)
{
    __tasklet_action(a, tasklet_take_list(&tasklet_vec), false);
}

static void tasklet_hi_action(struct softirq_action *a)
{
    __tasklet_action(a, tasklet_take_list(&tasklet_hi_vec), true);
}

void tasklet_unlock_wait(struct tasklet_struct *t)
{
    while (test_bit(TASKLET_STATE_RUN, &t->state))
        msleep(1);
}
EXPORT_SYMBOL(tasklet_unlock_wait);

void tasklet_kill(struct tasklet_struct *t)
{
    // Waiting would sleep in interrupt context.
    if (in_interrupt()) {
        printk(KERN_NOTICE "softirq: Attempt to kill tasklet from interrupt\n");
        return;
    }
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        do {
            msleep(1);
        } while (test_bit(TASKLET_STATE_SCHED, &t->state));
    }
    tasklet_unlock_wait(t);
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}
EXPORT_SYMBOL(tasklet_kill);

void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
    BUG_ON(cpu_online(cpu));
    BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
    if (!test_bit(TASKLET_STATE_SCHED, &t->state))
        return;
    struct tasklet_head *head = &per_cpu(tasklet_vec, cpu);
    for (struct tasklet_struct **i = &head->head; *i; i = &(*i)->next) {
        if (*i == t) {
            *i = t->next;
            if (!*i)
                head->tail = i;
            return;
        }
    }
    BUG();
}

// --- Tasklet-driven high-resolution timers ------------------------------------

static enum hrtimer_restart __hrtimer_tasklet_trampoline(struct hrtimer *timer)
{
    struct tasklet_hrtimer *ttimer = container_of(timer, struct tasklet_hrtimer, timer);
    tasklet_hi_schedule(&ttimer->tasklet);
    return HRTIMER_NORESTART;
}

static void __tasklet_hrtimer_trampoline(unsigned long data)
{
    auto *ttimer = (struct tasklet_hrtimer *)data;
    if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART)
        hrtimer_restart(&ttimer->timer);
}

void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer,
                          enum hrtimer_restart (*function)(struct hrtimer *),
                          clockid_t which_clock, enum hrtimer_mode mode)
{
    hrtimer_init(&ttimer->timer, which_clock, mode);
    ttimer->timer.function = __hrtimer_tasklet_trampoline;
    tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, (unsigned long)ttimer);
    ttimer->function = function;
}
EXPORT_SYMBOL_GPL(tasklet_hrtimer_init);

void tasklet_hrtimer_cancel(struct tasklet_hrtimer *ttimer)
{
    // A tasklet run between the two steps may have restarted the timer:
    // done only when the timer stayed idle after the tasklet was killed.
    do {
        hrtimer_cancel(&ttimer->timer);
        tasklet_kill(&ttimer->tasklet);
    } while (hrtimer_active(&ttimer->timer));
}
EXPORT_SYMBOL_GPL(tasklet_hrtimer_cancel);

// --- Start-up and CPUs ---------------------------------------------------------

void __init softirq_early_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = 0; i < NR_SOFTIRQS; i++)
            spin_lock_init(&per_cpu(local_softirq_locks[i], cpu).lock);
    }
}

void __init softirq_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
        per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

static void ksoftirqd_set_sched_params(unsigned int cpu)
{
    struct sched_param param = { 1 };
    sched_setscheduler(current, SCHED_FIFO, &param);
    local_irq_disable();
    current->softirqs_raised |= local_softirq_pending();
    local_irq_enable();
}

static void ksoftirqd_clr_sched_params(unsigned int cpu, bool online)
{
    struct sched_param param = { 0 };
    sched_setscheduler(current, SCHED_NORMAL, &param);
}

static int ksoftirqd_should_run(unsigned int cpu)
{
    return current->softirqs_raised != 0;
}

static void run_ksoftirqd(unsigned int cpu)
{
    local_irq_disable();
    current->softirq_nestcnt++;
    do_current_softirqs(1);
    current->softirq_nestcnt--;
    rcu_note_context_switch(cpu);
    local_irq_enable();
}

// ksoftirqd follows its CPU: parked while the CPU is down.
static struct smp_hotplug_thread softirq_threads = {
    .store              = &ksoftirqd,
    .list               = {},
    .thread_should_run  = ksoftirqd_should_run,
    .thread_fn          = run_ksoftirqd,
    .create             = nullptr,
    .setup              = ksoftirqd_set_sched_params,
    .cleanup            = ksoftirqd_clr_sched_params,
    .park               = nullptr,
    .unpark             = nullptr,
    .pre_unpark         = nullptr,
    .selfparking        = false,
    .thread_comm        = "ksoftirqd/%u",
};

// Appends a dead CPU's list to this CPU's.
static void takeover_tasklets_list(struct tasklet_head *vec, unsigned int cpu, unsigned int nr)
{
    struct tasklet_head *from = &per_cpu(*vec, cpu);
    struct tasklet_head *to = this_cpu_ptr(vec);
    if (from->head) {
        *to->tail = from->head;
        to->tail = from->tail;
        from->head = nullptr;
        from->tail = &from->head;
    }
    raise_softirq_irqoff(nr);
}

static void takeover_tasklets(unsigned int cpu)
{
    local_irq_disable();
    takeover_tasklets_list(&tasklet_vec, cpu, TASKLET_SOFTIRQ);
    takeover_tasklets_list(&tasklet_hi_vec, cpu, HI_SOFTIRQ);
    local_irq_enable();
}

static int cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN)
        takeover_tasklets((unsigned int)(unsigned long)hcpu);
    return NOTIFY_OK;
}

static struct notifier_block cpu_nfb = { cpu_callback, nullptr, 0 };

static int __init spawn_ksoftirqd(void)
{
    register_cpu_notifier(&cpu_nfb);
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}
early_initcall(spawn_ksoftirqd);

} // extern "C"
