// High-resolution timers. Each CPU keeps one time-ordered queue per clock
// under one raw lock. Until the tick allows one-shot mode the queues are
// served once per tick (low-resolution mode); afterwards the CPU's event
// device is programmed for the earliest hard expiry and hrtimer_interrupt
// serves them. Irq-safe callbacks run in hard-interrupt context, all others
// from HRTIMER_SOFTIRQ in task context, so cancelling one of those sleeps.
#include <tovra/hrtimer.h>
#include <tovra/timerfd.h>
#include <tovra/workqueue.h>
#include <tovra/smp.h>
#include <tovra/clockchips.h>
#include <tovra/tick.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/interrupt.h>
#include <tovra/sched.h>
#include <tovra/freezer.h>
#include <tovra/kthread.h>
#include <tovra/percpu.h>
#include <tovra/cpu.h>
#include <tovra/notifier.h>
#include <tovra/uaccess.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/math64.h>
#include <x86/irqflags.h>
#include "time/tick-sched.h"
#include <trace/events/hist.h>
#include <trace/events/timer.h>

// Resolution of a base before the switch to high resolution: one tick.
static constexpr s64 KTIME_LOW_RES = TICK_NSEC;
static constexpr s64 KTIME_HIGH_RES = 1;
// The longest the device is pushed back after a hang.
static constexpr s64 HRTIMER_HANG_CAP_NS = 100 * NSEC_PER_MSEC;
static constexpr int HRTIMER_INTERRUPT_PASSES = 3;

static_assert(sizeof(struct nanosleep_restart) <= sizeof(((struct restart_block *)nullptr)->args));

extern "C" {

#define HRTIMER_BASE_INIT(idx, clock, fn) \
    { nullptr, (idx), (clock), {}, {}, ktime_t{ KTIME_LOW_RES }, (fn), {}, {} }

DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases) = {
    .lock = __RAW_SPIN_LOCK_UNLOCKED(hrtimer_bases.lock),
    .active_bases = 0,
    .clock_was_set = 0,
    .expires_next = { KTIME_MAX },
    .hres_active = 0,
    .hang_detected = 0,
    .nr_events = 0,
    .nr_retries = 0,
    .nr_hangs = 0,
    .max_hang_time = {},
    .wait = {},
    .clock_base = {
        HRTIMER_BASE_INIT(HRTIMER_BASE_MONOTONIC, CLOCK_MONOTONIC, ktime_get),
        HRTIMER_BASE_INIT(HRTIMER_BASE_REALTIME, CLOCK_REALTIME, ktime_get_real),
        HRTIMER_BASE_INIT(HRTIMER_BASE_BOOTTIME, CLOCK_BOOTTIME, ktime_get_boottime),
        HRTIMER_BASE_INIT(HRTIMER_BASE_TAI, CLOCK_TAI, ktime_get_clocktai),
    },
};

const int hrtimer_clock_to_base_table[MAX_CLOCKS] = {
    [CLOCK_REALTIME] = HRTIMER_BASE_REALTIME,
    [CLOCK_MONOTONIC] = HRTIMER_BASE_MONOTONIC,
    [CLOCK_PROCESS_CPUTIME_ID] = 0, [CLOCK_THREAD_CPUTIME_ID] = 0,
    [CLOCK_MONOTONIC_RAW] = 0, [CLOCK_REALTIME_COARSE] = 0, [CLOCK_MONOTONIC_COARSE] = 0,
    [CLOCK_BOOTTIME] = HRTIMER_BASE_BOOTTIME,
    [CLOCK_REALTIME_ALARM] = 0, [CLOCK_BOOTTIME_ALARM] = 0, [10] = 0,
    [CLOCK_TAI] = HRTIMER_BASE_TAI,
    [12] = 0, [13] = 0, [14] = 0, [15] = 0,
};

int hrtimer_hres_enabled = 1;

// --- ktime arithmetic ----------------------------------------------------------

// Signed overflow wraps negative or below an operand: saturate instead.
static __always_inline s64 add_safe_ns(s64 lhs, s64 rhs)
{
    s64 res = (s64)((u64)lhs + (u64)rhs);
    // Two non-negative operands overflow only into the sign bit.
    if (likely((lhs | rhs) >= 0)) {
        if (unlikely(res < 0))
            res = (s64)KTIME_SEC_MAX * NSEC_PER_SEC;
        return res;
    }
    if (res < 0 || res < lhs || res < rhs)
        res = (s64)KTIME_SEC_MAX * NSEC_PER_SEC;
    return res;
}

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
    return ktime_t{ add_safe_ns(lhs.tv64, rhs.tv64) };
}
EXPORT_SYMBOL_GPL(ktime_add_safe);

u64 ktime_divns(const ktime_t kt, s64 div)
{
    u64 dclc = (u64)ktime_to_ns(kt);
    int sft = 0;
    // Halve both until the divisor fits the 64/32 division.
    while (div >> 32) {
        sft++;
        div >>= 1;
    }
    dclc >>= sft;
    return div_u64(dclc, (u32)div);
}
EXPORT_SYMBOL_GPL(ktime_divns);

// --- Bases and locking ---------------------------------------------------------

static inline int hrtimer_clockid_to_base(clockid_t clock_id)
{
    if ((unsigned int)clock_id >= MAX_CLOCKS)
        return HRTIMER_BASE_MONOTONIC;
    return hrtimer_clock_to_base_table[clock_id];
}

static inline int hrtimer_hres_active(void)
{
    return __this_cpu_read(hrtimer_bases.hres_active);
}

static inline int hrtimer_is_hres_enabled(void)
{
    return hrtimer_hres_enabled;
}

static int setup_hrtimer_hres(char *str)
{
    if (!strcmp(str, "off"))
        hrtimer_hres_enabled = 0;
    else if (!strcmp(str, "on"))
        hrtimer_hres_enabled = 1;
    else
        return 0;
    return 1;
}
__setup("highres=", setup_hrtimer_hres);

// Takes the lock of the CPU base the timer belongs to, following the timer
// while another CPU moves it. Returns the clock base, locked.
static __always_inline struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer,
                                                                    unsigned long *flags)
{
    for (;;) {
        struct hrtimer_clock_base *base = READ_ONCE(timer->base);
        if (likely(base != nullptr)) {
            raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
            if (likely(base == timer->base))
                return base;
            raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
        }
        cpu_relax();
    }
}

static inline void unlock_hrtimer_base(const struct hrtimer *timer, unsigned long *flags)
{
    raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// Re-reads the realtime, boot and TAI offsets with the monotonic time now.
// cpu_base lock held.
static ktime_t hrtimer_update_base(struct hrtimer_cpu_base *cpu_base)
{
    ktime_t *offs_real = &cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset;
    ktime_t *offs_boot = &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
    ktime_t *offs_tai = &cpu_base->clock_base[HRTIMER_BASE_TAI].offset;
    return ktime_get_update_offsets(offs_real, offs_boot, offs_tai);
}

// --- Timer statistics --------------------------------------------------------------

static inline void timer_stats_hrtimer_set_start_info(struct hrtimer *timer, void *site)
{
    if (likely(!timer_stats_active) || timer->start_site)
        return;
    timer->start_site = site;
    memcpy(timer->start_comm, current->comm, TASK_COMM_LEN);
    timer->start_pid = current->pid;
}

static inline void timer_stats_hrtimer_clear_start_info(struct hrtimer *timer)
{
    timer->start_site = nullptr;
}

static inline void timer_stats_account_hrtimer(struct hrtimer *timer)
{
    if (likely(!timer_stats_active))
        return;
    timer_stats_update_stats(timer, timer->start_pid, timer->start_site,
                             (void *)timer->function, timer->start_comm, 0);
}

// --- Programming the event device ------------------------------------------------

// Programs the device for the earliest hard expiry of all bases. With
// skip_equal nothing is done when that equals expires_next. Lock held.
static void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, int skip_equal)
{
    ktime_t expires_next{ KTIME_MAX };
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
        struct timerqueue_node *next = timerqueue_getnext(&base->active);
        if (!next)
            continue;
        ktime_t expires = ktime_sub(next->expires, base->offset);
        if (expires.tv64 < 0)
            expires.tv64 = 0;
        if (expires.tv64 < expires_next.tv64)
            expires_next = expires;
    }
    if (skip_equal && expires_next.tv64 == cpu_base->expires_next.tv64)
        return;
    cpu_base->expires_next = expires_next;
    // After a hang the device keeps the delay programmed by the interrupt.
    if (cpu_base->hang_detected || expires_next.tv64 == KTIME_MAX)
        return;
    tick_program_event(expires_next, 1);
}

// The timer became the earliest of a base of this CPU: bring the device
// forward if needed. 0 when programmed or not needed, -ETIME when the
// expiry has already passed. Lock held, high resolution active.
static int hrtimer_reprogram(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);

    WARN_ON_ONCE(hrtimer_get_expires_tv64(timer) < 0);
    // The running callback's path reprograms once it returns.
    if (hrtimer_callback_running(timer))
        return 0;
    if (expires.tv64 < 0)
        return -ETIME;
    if (expires.tv64 >= cpu_base->expires_next.tv64)
        return 0;
    if (cpu_base->hang_detected)
        return 0;
    int res = tick_program_event(expires, 0);
    if (!IS_ERR_VALUE((unsigned long)res))
        cpu_base->expires_next = expires;
    return res;
}

// Re-reads the offsets and reprograms this CPU's device. Interrupts off.
static void retrigger_next_event(void *arg)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    if (!hrtimer_hres_active())
        return;
    raw_spin_lock(&cpu_base->lock);
    hrtimer_update_base(cpu_base);
    hrtimer_force_reprogram(cpu_base, 0);
    raw_spin_unlock(&cpu_base->lock);
}

// From the tick with interrupts off; 1 once this CPU runs in high
// resolution.
static int hrtimer_switch_to_hres(void)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    if (cpu_base->hres_active)
        return 1;
    unsigned long flags;
    local_irq_save(flags);
    if (tick_init_highres()) {
        local_irq_restore(flags);
        printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n",
               smp_processor_id());
        return 0;
    }
    cpu_base->hres_active = 1;
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        cpu_base->clock_base[i].resolution.tv64 = KTIME_HIGH_RES;
    tick_setup_sched_timer();
    retrigger_next_event(nullptr);
    local_irq_restore(flags);
    return 1;
}

// --- Queueing ------------------------------------------------------------------------

// Returns whether the timer is now the earliest of its base. Lock held.
static __always_inline int enqueue_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
    trace_hrtimer_start(timer);
    timerqueue_add(&base->active, &timer->node);
    base->cpu_base->active_bases |= 1u << base->index;
    timer->state |= HRTIMER_STATE_ENQUEUED;
    return &timer->node == base->active.next;
}

// Takes an enqueued timer off its queue or the expired list and sets its
// state to newstate. Lock held; with reprogram, a base of this CPU brings
// its device in line.
static __always_inline void __remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base,
                                             unsigned long newstate, int reprogram)
{
    if (!(timer->state & HRTIMER_STATE_ENQUEUED))
        goto out;
    if (unlikely(!list_empty(&timer->cb_entry))) {
        list_del_init(&timer->cb_entry);
        goto out;
    }
    {
        struct timerqueue_node *next_timer = timerqueue_getnext(&base->active);
        timerqueue_del(&base->active, &timer->node);
        if (&timer->node == next_timer && reprogram && hrtimer_hres_active() &&
            base->cpu_base == this_cpu_ptr(&hrtimer_bases)) {
            ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
            if (base->cpu_base->expires_next.tv64 == expires.tv64)
                hrtimer_force_reprogram(base->cpu_base, 1);
        }
        if (!timerqueue_getnext(&base->active))
            base->cpu_base->active_bases &= ~(1u << base->index);
    }
out:
    timer->state = newstate;
}

// Dequeues a queued timer, keeping only its callback bit. 1 if it was
// queued. Lock held.
static __always_inline int remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
    if (!hrtimer_is_queued(timer))
        return 0;
    trace_hrtimer_cancel(timer);
    timer_stats_hrtimer_clear_start_info(timer);
    __remove_hrtimer(timer, base, timer->state & HRTIMER_STATE_CALLBACK, 1);
    return 1;
}

// Moves an expired soft timer from its queue to the expired list for the
// softirq; it stays marked enqueued. Lock held.
static void hrtimer_defer_expired(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
    __remove_hrtimer(timer, base, timer->state, 0);
    list_add_tail(&timer->cb_entry, &base->expired);
}

static int hrtimer_get_target(int this_cpu, int pinned)
{
    // Only the idle task runs on an idle CPU: skip the scheduler's look
    // for everyone else.
    if (!pinned && sysctl_timer_migration && is_idle_task(current) && idle_cpu(this_cpu))
        return get_nohz_timer_target();
    return this_cpu;
}

// Whether a remote CPU in high-resolution mode would wake too late for the
// timer. new_base's lock held.
static int hrtimer_check_target(struct hrtimer *timer, struct hrtimer_clock_base *new_base)
{
    if (!new_base->cpu_base->hres_active)
        return 0;
    ktime_t expires = ktime_sub(hrtimer_get_expires(timer), new_base->offset);
    return expires.tv64 <= new_base->cpu_base->expires_next.tv64;
}

// Moves a dequeued timer to the base of the CPU it should run on. Called
// and returns with the (new) base's lock held, interrupts off.
static struct hrtimer_clock_base *switch_hrtimer_base_slow(struct hrtimer *timer,
                                                           struct hrtimer_clock_base *base, int pinned)
{
    int basenum = base->index;
    int this_cpu = smp_processor_id();
    int cpu = hrtimer_get_target(this_cpu, pinned);
again:
    struct hrtimer_cpu_base *new_cpu_base = &per_cpu(hrtimer_bases, cpu);
    struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[basenum];
    if (base != new_base) {
        // A running callback may re-arm it; it stays where it runs.
        if (unlikely(hrtimer_callback_running(timer)))
            return base;
        timer->base = nullptr;
        raw_spin_unlock(&base->cpu_base->lock);
        raw_spin_lock(&new_base->cpu_base->lock);
        if (cpu != this_cpu && hrtimer_check_target(timer, new_base)) {
            cpu = this_cpu;
            raw_spin_unlock(&new_base->cpu_base->lock);
            raw_spin_lock(&base->cpu_base->lock);
            timer->base = base;
            goto again;
        }
        timer->base = new_base;
    } else if (cpu != this_cpu && hrtimer_check_target(timer, new_base)) {
        cpu = this_cpu;
        goto again;
    }
    return new_base;
}

// The common case inline: a timer of this CPU that stays here.
static __always_inline struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer,
                                                                     struct hrtimer_clock_base *base,
                                                                     int pinned)
{
    if (likely(base->cpu_base == this_cpu_ptr(&hrtimer_bases) &&
               (pinned || !sysctl_timer_migration || !is_idle_task(current))))
        return base;
    return switch_hrtimer_base_slow(timer, base, pinned);
}

// site: the code that armed the timer, for the statistics.
static __always_inline int hrtimer_start_at(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                                            const enum hrtimer_mode mode, int wakeup, void *site)
{
    unsigned long flags;
    struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);

    int ret = remove_hrtimer(timer, base);
    // The clock reads the same on every CPU: one read serves both uses.
    ktime_t now = base->get_time();
    if (mode & HRTIMER_MODE_REL)
        tim.tv64 = add_safe_ns(tim.tv64, now.tv64);
    timer->_softexpires = tim;
    timer->node.expires.tv64 = delta_ns ? add_safe_ns(tim.tv64, (s64)delta_ns) : tim.tv64;

    struct hrtimer_clock_base *new_base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
    timer_stats_hrtimer_set_start_info(timer, site);
    timer->praecox = tim.tv64 < now.tv64 ? now : ktime_t{ 0 };

    struct hrtimer_cpu_base *cpu_base = new_base->cpu_base;
    if (!enqueue_hrtimer(timer, new_base) || cpu_base != this_cpu_ptr(&hrtimer_bases)) {
        raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
        return ret;
    }
    if (!cpu_base->hres_active || !hrtimer_reprogram(timer, new_base)) {
        raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
        return 0;
    }
    // Already expired on this CPU.
    if (wakeup && !timer->irqsafe) {
        hrtimer_defer_expired(timer, new_base);
        raw_spin_unlock(&cpu_base->lock);
        raise_softirq_irqoff(HRTIMER_SOFTIRQ);
        local_irq_restore(flags);
        return 0;
    }
    // Left stopped: a tracer must see it go as it saw it start.
    trace_hrtimer_cancel(timer);
    __remove_hrtimer(timer, new_base, timer->state & HRTIMER_STATE_CALLBACK, 0);
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    return -ETIME;
}

int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                             const enum hrtimer_mode mode, int wakeup)
{
    return hrtimer_start_at(timer, tim, delta_ns, mode, wakeup, __builtin_return_address(0));
}
EXPORT_SYMBOL_GPL(__hrtimer_start_range_ns);

int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                           const enum hrtimer_mode mode)
{
    return hrtimer_start_at(timer, tim, delta_ns, mode, 1, __builtin_return_address(0));
}
EXPORT_SYMBOL_GPL(hrtimer_start_range_ns);

int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode)
{
    return hrtimer_start_at(timer, tim, 0, mode, 1, __builtin_return_address(0));
}
EXPORT_SYMBOL_GPL(hrtimer_start);

void hrtimer_start_pinned_rel(struct hrtimer *timer, ktime_t delay)
{
    // Each try takes the time the last one took to expire: doubling ends it.
    while (hrtimer_start(timer, delay, HRTIMER_MODE_REL_PINNED) == -ETIME)
        delay.tv64 = delay.tv64 < NSEC_PER_USEC ? (s64)NSEC_PER_USEC : 2 * delay.tv64;
}
EXPORT_SYMBOL_GPL(hrtimer_start_pinned_rel);

static __always_inline int __hrtimer_try_to_cancel(struct hrtimer *timer)
{
    unsigned long flags;
    int ret = -1;
    struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    if (!hrtimer_callback_running(timer))
        ret = remove_hrtimer(timer, base);
    unlock_hrtimer_base(timer, &flags);
    return ret;
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
    return __hrtimer_try_to_cancel(timer);
}
EXPORT_SYMBOL_GPL(hrtimer_try_to_cancel);

void hrtimer_wait_for_timer(const struct hrtimer *timer)
{
    struct hrtimer_clock_base *base = READ_ONCE(timer->base);
    if (base && base->cpu_base && !timer->irqsafe)
        wait_event(base->cpu_base->wait, !(READ_ONCE(timer->state) & HRTIMER_STATE_CALLBACK));
    else
        cpu_relax();
}
EXPORT_SYMBOL_GPL(hrtimer_wait_for_timer);

int hrtimer_cancel(struct hrtimer *timer)
{
    for (;;) {
        int ret = __hrtimer_try_to_cancel(timer);
        if (ret >= 0)
            return ret;
        hrtimer_wait_for_timer(timer);
    }
}
EXPORT_SYMBOL_GPL(hrtimer_cancel);

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
    u64 orun = 1;
    ktime_t delta = ktime_sub(now, hrtimer_get_expires(timer));
    if (delta.tv64 < 0)
        return 0;
    if (interval.tv64 < timer->base->resolution.tv64)
        interval = timer->base->resolution;
    if (unlikely(delta.tv64 >= interval.tv64)) {
        s64 incr = ktime_to_ns(interval);
        orun = ktime_divns(delta, incr);
        hrtimer_add_expires_ns(timer, (u64)incr * orun);
        if (hrtimer_get_expires_tv64(timer) > now.tv64)
            return orun;
        // Landed exactly on now: one more interval.
        orun++;
    }
    hrtimer_add_expires(timer, interval);
    return orun;
}
EXPORT_SYMBOL_GPL(hrtimer_forward);

ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
    unsigned long flags;
    lock_hrtimer_base(timer, &flags);
    ktime_t rem = hrtimer_expires_remaining(timer);
    unlock_hrtimer_base(timer, &flags);
    return rem;
}
EXPORT_SYMBOL_GPL(hrtimer_get_remaining);

ktime_t hrtimer_get_next_event(void)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    ktime_t mindelta{ KTIME_MAX };
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    if (!cpu_base->hres_active) {
        for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
            struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
            struct timerqueue_node *next = timerqueue_getnext(&base->active);
            if (!next)
                continue;
            ktime_t delta = ktime_sub(next->expires, base->get_time());
            if (delta.tv64 < mindelta.tv64)
                mindelta = delta;
        }
    }
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    if (mindelta.tv64 < 0)
        mindelta.tv64 = 0;
    return mindelta;
}

int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp)
{
    struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
    int base = hrtimer_clockid_to_base(which_clock);
    *tp = ktime_to_timespec(cpu_base->clock_base[base].resolution);
    return 0;
}
EXPORT_SYMBOL_GPL(hrtimer_get_res);

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
    memset(timer, 0, sizeof(struct hrtimer));
    struct hrtimer_cpu_base *cpu_base = raw_cpu_ptr(&hrtimer_bases);
    if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
        clock_id = CLOCK_MONOTONIC;
    timer->base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
    INIT_LIST_HEAD(&timer->cb_entry);
    timerqueue_init(&timer->node);
    timer->start_site = nullptr;
    timer->start_pid = -1;
    trace_hrtimer_init(timer, clock_id, mode);
}
EXPORT_SYMBOL_GPL(hrtimer_init);

// --- Expiry ---------------------------------------------------------------------------

// Runs an expired timer in hard-interrupt context. Lock held, interrupts
// off; the lock is dropped around the callback.
static void __run_hrtimer(struct hrtimer *timer, ktime_t *now)
{
    struct hrtimer_clock_base *base = timer->base;
    struct hrtimer_cpu_base *cpu_base = base->cpu_base;
    WARN_ON(!irqs_disabled());

    trace_hrtimer_cancel(timer);
    __remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
    // The late start is served: a restart from the callback is measured
    // from its new expiry.
    timer->praecox.tv64 = 0;
    timer_stats_account_hrtimer(timer);
    enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

    raw_spin_unlock(&cpu_base->lock);
    trace_hrtimer_expire_entry(timer, now);
    enum hrtimer_restart restart = fn(timer);
    trace_hrtimer_expire_exit(timer);
    raw_spin_lock(&cpu_base->lock);

    if (restart != HRTIMER_NORESTART) {
        BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
        enqueue_hrtimer(timer, base);
    }
    WARN_ON_ONCE(!(timer->state & HRTIMER_STATE_CALLBACK));
    timer->state &= ~HRTIMER_STATE_CALLBACK;
}

// Serves one base's expired timers: irq-safe ones now, the others onto the
// expired list. Returns whether any went to the softirq. Lock held.
static int hrtimer_expire_base(struct hrtimer_clock_base *base, ktime_t basenow,
                               ktime_t *expires_next)
{
    int raise = 0;
    struct timerqueue_node *node;
    while ((node = timerqueue_getnext(&base->active))) {
        struct hrtimer *timer = container_of(node, struct hrtimer, node);
        if (basenow.tv64 < hrtimer_get_softexpires_tv64(timer)) {
            if (expires_next) {
                ktime_t expires = ktime_sub(hrtimer_get_expires(timer), base->offset);
                if (expires.tv64 < 0)
                    expires.tv64 = KTIME_MAX;
                if (expires.tv64 < expires_next->tv64)
                    *expires_next = expires;
            }
            break;
        }
        // The lateness of every expired timer, and the task it wakes. One
        // started already late counts from its start: its caller's delay
        // is not the interrupt's.
        ktime_t due = timer->praecox.tv64 ? timer->praecox : hrtimer_get_expires(timer);
        trace_hrtimer_interrupt(raw_smp_processor_id(), ktime_to_ns(ktime_sub(due, basenow)),
                                current,
                                timer->function == hrtimer_wakeup
                                    ? container_of(timer, struct hrtimer_sleeper, timer)->task
                                    : nullptr);
        if (timer->irqsafe) {
            __run_hrtimer(timer, &basenow);
        } else {
            hrtimer_defer_expired(timer, base);
            raise = 1;
        }
    }
    return raise;
}

void hrtimer_interrupt(struct clock_event_device *dev)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    int retries = 0, raise = 0;

    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event.tv64 = KTIME_MAX;

    raw_spin_lock(&cpu_base->lock);
    ktime_t now = hrtimer_update_base(cpu_base);
    ktime_t entry_time = now;
    ktime_t expires_next;
    for (;;) {
        expires_next.tv64 = KTIME_MAX;
        // No other CPU may queue here assuming an older value meanwhile.
        cpu_base->expires_next.tv64 = KTIME_MAX;
        for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
            if (!(cpu_base->active_bases & (1u << i)))
                continue;
            struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
            raise |= hrtimer_expire_base(base, ktime_add(now, base->offset), &expires_next);
        }
        cpu_base->expires_next = expires_next;
        raw_spin_unlock(&cpu_base->lock);

        if (expires_next.tv64 == KTIME_MAX || !tick_program_event(expires_next, 0)) {
            cpu_base->hang_detected = 0;
            goto out;
        }
        // The next event passed while we ran the callbacks.
        raw_spin_lock(&cpu_base->lock);
        now = hrtimer_update_base(cpu_base);
        cpu_base->nr_retries++;
        if (++retries >= HRTIMER_INTERRUPT_PASSES)
            break;
    }

    // Too many late events in a row: give the system some air.
    cpu_base->nr_hangs++;
    cpu_base->hang_detected = 1;
    raw_spin_unlock(&cpu_base->lock);
    {
        ktime_t delta = ktime_sub(now, entry_time);
        if (delta.tv64 > cpu_base->max_hang_time.tv64)
            cpu_base->max_hang_time = delta;
        if (delta.tv64 > HRTIMER_HANG_CAP_NS)
            expires_next = ktime_add_ns(now, HRTIMER_HANG_CAP_NS);
        else
            expires_next = ktime_add(now, delta);
        tick_program_event(expires_next, 1);
        static bool hang_reported;
        if (!hang_reported) {
            hang_reported = true;
            printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n",
                   (unsigned long long)ktime_to_ns(delta));
        }
    }
out:
    if (raise)
        raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}

// Runs the interrupt handler now if this CPU is in high resolution, so that
// timers expired while interrupts were off are served. Interrupts off.
static void __hrtimer_peek_ahead_timers(void)
{
    if (!hrtimer_hres_active())
        return;
    struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);
    if (dev)
        hrtimer_interrupt(dev);
}

void hrtimer_peek_ahead_timers(void)
{
    unsigned long flags;
    local_irq_save(flags);
    __hrtimer_peek_ahead_timers();
    local_irq_restore(flags);
}

// A restarted soft timer that is the earliest of its base but already
// expired goes back to the expired list. Lock held.
static void hrtimer_requeue_if_late(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
    if (&timer->node != timerqueue_getnext(&base->active) || !base->cpu_base->hres_active)
        return;
    if (hrtimer_reprogram(timer, base))
        hrtimer_defer_expired(timer, base);
}

static void run_hrtimer_softirq(struct softirq_action *h)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    raw_spin_lock_irq(&cpu_base->lock);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
        while (!list_empty(&base->expired)) {
            struct hrtimer *timer = list_first_entry(&base->expired, struct hrtimer, cb_entry);
            trace_hrtimer_cancel(timer);
            __remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, 0);
            timer->praecox.tv64 = 0;
            timer_stats_account_hrtimer(timer);
            enum hrtimer_restart (*fn)(struct hrtimer *) = timer->function;

            raw_spin_unlock_irq(&cpu_base->lock);
            // A deferred timer runs here, not in __run_hrtimer: the same events, and
            // the clock read only for an enabled event.
            if (static_key_false(&__tracepoint_hrtimer_expire_entry.key)) {
                ktime_t now = base->get_time();
                trace_hrtimer_expire_entry(timer, &now);
            }
            enum hrtimer_restart restart = fn(timer);
            trace_hrtimer_expire_exit(timer);
            raw_spin_lock_irq(&cpu_base->lock);

            timer->state &= ~HRTIMER_STATE_CALLBACK;
            if (restart == HRTIMER_RESTART) {
                BUG_ON(hrtimer_active(timer));
                enqueue_hrtimer(timer, base);
                hrtimer_requeue_if_late(timer, base);
            } else if (hrtimer_is_queued(timer) && list_empty(&timer->cb_entry) &&
                       timer->base == base) {
                // Re-armed by someone else while the callback ran.
                hrtimer_requeue_if_late(timer, base);
            }
        }
    }
    raw_spin_unlock_irq(&cpu_base->lock);
    wake_up_all(&cpu_base->wait);
}

// Snapshot of all four clocks for the low-resolution path.
static void hrtimer_get_softirq_time(struct hrtimer_cpu_base *cpu_base)
{
    struct timespec realtime, tomono, sleep;
    get_xtime_and_monotonic_and_sleep_offset(&realtime, &tomono, &sleep);
    ktime_t xtim = timespec_to_ktime(realtime);
    ktime_t mono = ktime_add(xtim, timespec_to_ktime(tomono));
    ktime_t boot = ktime_add(mono, timespec_to_ktime(sleep));
    ktime_t tai = ktime_add(xtim, ktime_set(timekeeping_get_tai_offset(), 0));
    cpu_base->clock_base[HRTIMER_BASE_REALTIME].softirq_time = xtim;
    cpu_base->clock_base[HRTIMER_BASE_MONOTONIC].softirq_time = mono;
    cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].softirq_time = boot;
    cpu_base->clock_base[HRTIMER_BASE_TAI].softirq_time = tai;
}

void hrtimer_run_queues(void)
{
    struct hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    int gettime = 1, raise = 0;

    if (hrtimer_hres_active())
        return;
    if (tick_check_oneshot_change(!hrtimer_is_hres_enabled()) && hrtimer_switch_to_hres())
        return;

    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
        if (!timerqueue_getnext(&base->active))
            continue;
        if (gettime) {
            hrtimer_get_softirq_time(cpu_base);
            gettime = 0;
        }
        raw_spin_lock(&cpu_base->lock);
        struct timerqueue_node *node;
        while ((node = timerqueue_getnext(&base->active))) {
            struct hrtimer *timer = container_of(node, struct hrtimer, node);
            if (base->softirq_time.tv64 <= hrtimer_get_expires_tv64(timer))
                break;
            if (timer->irqsafe) {
                __run_hrtimer(timer, &base->softirq_time);
            } else {
                hrtimer_defer_expired(timer, base);
                raise = 1;
            }
        }
        raw_spin_unlock(&cpu_base->lock);
    }
    if (raise)
        raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}

// --- Clock changes ----------------------------------------------------------------------

static int clock_set_delay_pending;
static struct task_struct *clock_set_delay_task;

// May sleep: every CPU retriggers, and this waits for them.
void clock_was_set(void)
{
    on_each_cpu(retrigger_next_event, nullptr, 1);
    timerfd_clock_was_set();
}

static void clock_was_set_work(struct work_struct *)
{
    clock_was_set();
}
static DECLARE_WORK(hrtimer_work, clock_was_set_work);

void clock_was_set_delayed(void)
{
    WRITE_ONCE(clock_set_delay_pending, 1);
    struct task_struct *tsk = READ_ONCE(clock_set_delay_task);
    if (tsk)
        wake_up_process(tsk);
}

// "kclksetdelayd": runs clock_was_set for callers that could not.
static int run_clock_set_delay(void *data)
{
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (__atomic_exchange_n(&clock_set_delay_pending, 0, __ATOMIC_SEQ_CST)) {
            __set_current_state(TASK_RUNNING);
            schedule_work(&hrtimer_work);
            continue;
        }
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

static int create_clock_set_delay_thread(void)
{
    struct task_struct *tsk = kthread_run(run_clock_set_delay, nullptr, "kclksetdelayd");
    BUG_ON(!tsk);
    if (IS_ERR(tsk)) {
        // clock_was_set_delayed then only records the request.
        printk(KERN_ERR "hrtimer: cannot start kclksetdelayd (%ld)\n", PTR_ERR(tsk));
        return PTR_ERR(tsk);
    }
    WRITE_ONCE(clock_set_delay_task, tsk);
    return 0;
}
early_initcall(create_clock_set_delay_thread);

void hrtimers_resume(void)
{
    WARN_ONCE(!irqs_disabled(), "hrtimers_resume() called with IRQs enabled!");
    retrigger_next_event(nullptr);
    clock_was_set_delayed();
}

// --- Sleeping ------------------------------------------------------------------------------

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
    struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
    struct task_struct *task = t->task;
    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
    sl->timer.function = hrtimer_wakeup;
    sl->timer.irqsafe = 1;
    sl->task = task;
}
EXPORT_SYMBOL_GPL(hrtimer_init_sleeper);

// Sleeps until the sleeper's timer expired (1) or a signal is pending (0).
static int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode, long state)
{
    hrtimer_init_sleeper(t, current);
    do {
        set_current_state(state);
        hrtimer_start_expires(&t->timer, mode);
        if (!hrtimer_active(&t->timer))
            t->task = nullptr;
        // The freezer need not wake a sleeper; one due during a freeze
        // freezes before it goes on.
        if (likely(t->task)) {
            freezer_do_not_count();
            schedule();
            freezer_count();
        }
        hrtimer_cancel(&t->timer);
        mode = HRTIMER_MODE_ABS;
    } while (t->task && !signal_pending_flag(current));
    __set_current_state(TASK_RUNNING);
    return t->task == nullptr;
}

// Writes the time left to rmtp: 1 when written, 0 when none is left,
// -EFAULT.
static int update_rmtp(struct hrtimer *timer, user_ptr<struct timespec> rmtp)
{
    ktime_t rem = hrtimer_expires_remaining(timer);
    if (rem.tv64 <= 0)
        return 0;
    struct timespec rmt = ktime_to_timespec(rem);
    if (copy_to_user(rmtp, &rmt, sizeof(rmt)))
        return -EFAULT;
    return 1;
}

static long hrtimer_nanosleep_interrupted(struct hrtimer *timer, user_ptr<struct timespec> rmtp)
{
    if (rmtp) {
        int ret = update_rmtp(timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    struct restart_block *restart = &current_thread_info()->restart_block;
    struct nanosleep_restart ns = { timer->base->clockid, rmtp.addr(),
                                    (u64)hrtimer_get_expires_tv64(timer) };
    restart->fn = hrtimer_nanosleep_restart;
    memcpy(restart->args, &ns, sizeof(ns));
    return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
    struct nanosleep_restart ns;
    memcpy(&ns, restart->args, sizeof(ns));
    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, ns.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires_tv64(&t.timer, (s64)ns.expires);
    if (do_nanosleep(&t, HRTIMER_MODE_ABS, TASK_INTERRUPTIBLE))
        return 0;
    return hrtimer_nanosleep_interrupted(&t.timer, user_ptr<struct timespec>(ns.rmtp));
}

static long __hrtimer_nanosleep(struct timespec *rqtp, user_ptr<struct timespec> rmtp,
                                const enum hrtimer_mode mode, const clockid_t clockid, long state)
{
    unsigned long slack = current->timer_slack_ns;
    // Real-time and deadline tasks sleep exactly.
    if (rt_prio(current->prio))
        slack = 0;
    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, clockid, mode);
    hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*rqtp), slack);
    if (do_nanosleep(&t, mode, state))
        return 0;
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;
    return hrtimer_nanosleep_interrupted(&t.timer, rmtp);
}

long hrtimer_nanosleep(struct timespec *rqtp, user_ptr<struct timespec> rmtp,
                       const enum hrtimer_mode mode, const clockid_t clockid)
{
    return __hrtimer_nanosleep(rqtp, rmtp, mode, clockid, TASK_INTERRUPTIBLE);
}

long SyS_nanosleep(user_ptr<struct timespec> rqtp, user_ptr<struct timespec> rmtp)
{
    struct timespec tu;
    if (copy_from_user(&tu, rqtp, sizeof(tu)))
        return -EFAULT;
    if (!timespec_valid(&tu))
        return -EINVAL;
    return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
long sys_nanosleep(user_ptr<struct timespec> rqtp, user_ptr<struct timespec> rmtp)
    __attribute__((alias("SyS_nanosleep")));

void cpu_chill(void)
{
    struct timespec tu = { 0, NSEC_PER_MSEC };
    unsigned int freeze_flag = current->flags & PF_NOFREEZE;
    current->flags |= PF_NOFREEZE;
    __hrtimer_nanosleep(&tu, user_ptr<struct timespec>(nullptr), HRTIMER_MODE_REL, CLOCK_MONOTONIC,
                        TASK_UNINTERRUPTIBLE);
    if (!freeze_flag)
        current->flags &= ~PF_NOFREEZE;
}
EXPORT_SYMBOL(cpu_chill);

int schedule_hrtimeout_range_clock(ktime_t *expires, unsigned long delta,
                                   const enum hrtimer_mode mode, int clock)
{
    if (expires && !expires->tv64) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (!expires) {
        schedule();
        __set_current_state(TASK_RUNNING);
        return -EINTR;
    }
    struct hrtimer_sleeper t;
    hrtimer_init(&t.timer, clock, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_init_sleeper(&t, current);
    hrtimer_start_expires(&t.timer, mode);
    if (!hrtimer_active(&t.timer))
        t.task = nullptr;
    if (likely(t.task))
        schedule();
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return !t.task ? 0 : -EINTR;
}
EXPORT_SYMBOL_GPL(schedule_hrtimeout_range_clock);

int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}
EXPORT_SYMBOL_GPL(schedule_hrtimeout_range);

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}
EXPORT_SYMBOL_GPL(schedule_hrtimeout);

// --- CPU hot-plug and start-up ------------------------------------------------------------

static void init_hrtimers_cpu(int cpu)
{
    struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
    // The lock is not set up again: a canceller of a timer last armed on
    // this CPU may hold it or wait for it while the CPU comes back.
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        cpu_base->clock_base[i].cpu_base = cpu_base;
        timerqueue_init_head(&cpu_base->clock_base[i].active);
        INIT_LIST_HEAD(&cpu_base->clock_base[i].expired);
    }
    cpu_base->expires_next.tv64 = KTIME_MAX;
    cpu_base->hres_active = 0;
    // A CPU that went down while its interrupt gave the system air would
    // otherwise come back leaving its device to an event that never comes,
    // and no timer of it would run again.
    cpu_base->hang_detected = 0;
    init_waitqueue_head(&cpu_base->wait);
}

// Moves the queued timers of a dead CPU's base to ours. Both locks held.
// Returns whether soft timers that had expired on the dead CPU, waiting for
// its softirq, came over: they run in this CPU's softirq instead.
static bool migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
{
    struct timerqueue_node *node;
    while ((node = timerqueue_getnext(&old_base->active))) {
        struct hrtimer *timer = container_of(node, struct hrtimer, node);
        BUG_ON(hrtimer_callback_running(timer));
        trace_hrtimer_cancel(timer);
        __remove_hrtimer(timer, old_base, HRTIMER_STATE_MIGRATE, 0);
        timer->base = new_base;
        enqueue_hrtimer(timer, new_base);
        timer->state &= ~HRTIMER_STATE_MIGRATE;
    }
    bool expired = !list_empty(&old_base->expired);
    while (!list_empty(&old_base->expired)) {
        struct hrtimer *timer = list_first_entry(&old_base->expired, struct hrtimer, cb_entry);
        list_move_tail(&timer->cb_entry, &new_base->expired);
        timer->base = new_base;
    }
    return expired;
}

static void migrate_hrtimers(int scpu)
{
    BUG_ON(cpu_online(scpu));
    tick_cancel_sched_timer(scpu);

    local_irq_disable();
    struct hrtimer_cpu_base *old_base = &per_cpu(hrtimer_bases, scpu);
    struct hrtimer_cpu_base *new_base = this_cpu_ptr(&hrtimer_bases);
    raw_spin_lock(&new_base->lock);
    raw_spin_lock_nested(&old_base->lock, 1);
    bool expired = false;
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        expired |= migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
    raw_spin_unlock(&old_base->lock);
    raw_spin_unlock(&new_base->lock);
    if (expired)
        raise_softirq_irqoff(HRTIMER_SOFTIRQ);
    __hrtimer_peek_ahead_timers();
    local_irq_enable();
}

static int hrtimer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    int scpu = (int)(long)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        init_hrtimers_cpu(scpu);
        break;
    case CPU_DYING:
    case CPU_DYING_FROZEN:
        clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DYING, &scpu);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &scpu);
        migrate_hrtimers(scpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block hrtimers_nb = {
    .notifier_call = hrtimer_cpu_notify,
};

void hrtimers_init(void)
{
    hrtimer_cpu_notify(&hrtimers_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
    register_cpu_notifier(&hrtimers_nb);
    open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}

} // extern "C"
