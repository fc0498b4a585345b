// The timer wheel. Each CPU has five levels of buckets keyed by the bits of
// a timer's expiry: 256 buckets of one jiffy, then four levels of 64 whose
// buckets span 2^8, 2^14, 2^20 and 2^26 jiffies and are re-sorted into the
// lower levels (cascaded) as time reaches them. Queueing and deleting are a
// list append and unlink; the softirq walks one first-level bucket a jiffy.
//
// The base lock is a sleeping spinlock_t: timer functions and everything
// that queues run in task context. The tick (hard-interrupt context) only
// try-locks it and otherwise leaves the work to the softirq.
#include <tovra/posix-timers.h>
#include <tovra/rcupdate.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/hrtimer.h>
#include <tovra/interrupt.h>
#include <tovra/irq_work.h>
#include <tovra/sched.h>
#include <tovra/kernel_stat.h>
#include <tovra/cpu.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include "timer_internal.h"
#include <trace/events/timer.h>

using namespace timer_wheel;

// ---- The tick counter ----

extern "C" {

// jiffies is the low word of this (little-endian): one storage, two names.
u64 jiffies_64 __attribute__((aligned(8))) = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
EXPORT_SYMBOL(jiffies_64);
EXPORT_SYMBOL(jiffies);

} // extern "C"

// ---- Bases ----

static_assert(alignof(struct tvec_base) >= 4, "the base pointer's low bits carry the timer flags");
static_assert(TVR_SIZE == 256 && TVN_SIZE == 64);

struct tvec_base boot_tvec_bases;

namespace {

bool tvec_base_done[NR_CPUS];
bool boot_base_taken;

inline void timer_set_base(struct timer_list *timer, struct tvec_base *new_base)
{
    unsigned long flags = (unsigned long)timer->base & TIMER_FLAG_MASK;
    WRITE_ONCE(timer->base, (struct tvec_base *)((unsigned long)new_base | flags));
}

// A timer that is about to run: its expiry passed, so next_timer is stale
// already and only the count changes.
inline void detach_expired_timer(struct timer_list *timer, struct tvec_base *base)
{
    detach_timer(timer, true);
    if (!is_deferrable(timer))
        base->active_timers--;
}

} // namespace

extern "C" {

DEFINE_PER_CPU(struct tvec_base *, tvec_bases) = &boot_tvec_bases;
EXPORT_SYMBOL(tvec_bases);

int sysctl_timer_migration = 1;

} // extern "C"

namespace {

// How a base lock is held: for the short sections of queueing and
// deleting, with preemption off while the lock is free (the common case),
// else under the sleeping lock's migrate-disable bracket. A tag type, so
// that each way gets its own copy of the section and tests nothing at the
// unlock.
enum class held : u8 { short_section, bracket };
template <held H> struct held_as {
    static constexpr held how = H;
};

// current is read where it is needed rather than kept: a read is one
// instruction, as a copy from a register or the stack would be, and the
// sections run short of registers.
template <held H>
__always_inline void unlock_base(struct tvec_base *base)
{
    if constexpr (H == held::short_section)
        spin_unlock_short_as(&base->lock, current);
    else
        spin_unlock_as(&base->lock, current);
}

// Locks the base the timer belongs to and runs section(held_as<H>, base),
// which unlocks it with unlock_base<H>; returns its result. A base pointer
// may change under us only while we wait for the lock, so check again once
// we hold it (a plain read: the lock's exchange orders it).
template <typename F>
__always_inline int lock_timer_base(struct timer_list *timer, F &&section)
{
    for (;;) {
        struct tvec_base *prelock = READ_ONCE(timer->base);
        struct tvec_base *base = (struct tvec_base *)((unsigned long)prelock & ~TIMER_FLAG_MASK);
        if (likely(base != nullptr)) {
            if (likely(spin_trylock_short_as(&base->lock, current))) {
                if (likely(prelock == timer->base))
                    return section(held_as<held::short_section>{}, base);
                unlock_base<held::short_section>(base);
            } else {
                spin_lock_as(&base->lock, current);
                if (likely(prelock == timer->base))
                    return section(held_as<held::bracket>{}, base);
                unlock_base<held::bracket>(base);
            }
        }
        cpu_relax();
    }
}

} // namespace

extern "C" {

// Runs with the base unlocked; a function that leaks a preemption level is
// reported and mended here, before it breaks the softirq.
static void call_timer_fn(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
    int count = preempt_count();
    trace_timer_expire_entry(timer);
    fn(data);
    trace_timer_expire_exit(timer);
    if (unlikely(count != preempt_count())) {
        WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", fn, count, preempt_count());
        // Keep the need-resched bit as it is now.
        preempt_count_set(count | (int)((unsigned)__pc_read() & PREEMPT_NEED_RESCHED));
    }
}

} // extern "C"

namespace {

enum class pin : u8 { no, yes };

// The base a timer being queued goes to, from its current base, locked as
// held H: the section's rare case, out of line, for a CPU that idles or a
// timer on another CPU's base. Returns the base it belongs to now (the old
// one unlocked if it changed).
template <held H>
noinline struct tvec_base *switch_timer_base(struct timer_list *timer, struct tvec_base *base,
                                             pin pinned)
{
    // Either way of holding the base lock keeps us on this CPU. A CPU that
    // runs a task other than its idle task is not idle: that test is cheap.
    struct tvec_base *new_base;
    if (pinned == pin::no && is_idle_task(current) && sysctl_timer_migration &&
        idle_cpu(smp_processor_id()))
        new_base = per_cpu(tvec_bases, get_nohz_timer_target());
    else
        new_base = this_cpu_read(tvec_bases);

    // Never move a timer whose function runs on its base (del_timer_sync
    // waits there), and never wait for the new base's lock while holding the
    // old one: if it is busy, stay. The new lock is held the way the old one
    // is, so that the sections nest.
    if (base != new_base && base->running_timer != timer &&
        (H == held::short_section ? spin_trylock_short_as(&new_base->lock, current)
                                  : spin_trylock(&new_base->lock))) {
        timer_set_base(timer, new_base);
        unlock_base<H>(base);
        return new_base;
    }
    return base;
}

// The online CPU whose base b is, or -1.
int online_cpu_of(struct tvec_base *b)
{
    int cpu;
    for_each_online_cpu(cpu)
        if (per_cpu(tvec_bases, cpu) == b)
            return cpu;
    return -1;
}

// A timer stayed on, or went to, another CPU's base: that CPU may idle
// with its tick stopped past the new expiry, so it must look again. Its
// stop attempt reads the wheel under the base lock, which the caller
// holds: either it sees the timer or it already idles and is woken here.
noinline void wake_up_base_cpu(struct tvec_base *b)
{
    int cpu = online_cpu_of(b);
    if (cpu >= 0)
        wake_up_nohz_cpu(cpu);
}

// Arms a timer whose base is no online CPU's: its CPU died. The timers
// queued there moved to a survivor at the death, but one queued there
// afterwards would never run, and the CPU's return empties the base under
// it. The queueing path only tries the new base's lock and keeps the old
// base when it is busy, so lock in the order of a CPU's death instead:
// this CPU's base, then the dead one. Returns -1 when the timer turned out
// to be on a live base: the caller goes the usual way again.
noinline int mod_timer_off_dead_base(struct timer_list *timer, unsigned long expires,
                                     bool pending_only)
{
    int ret = -1;
    migrate_disable();
    struct tvec_base *new_base = this_cpu_read(tvec_bases);
    spin_lock(&new_base->lock);
    struct tvec_base *prelock = READ_ONCE(timer->base);
    struct tvec_base *base = (struct tvec_base *)((unsigned long)prelock & ~TIMER_FLAG_MASK);
    // A live base is never waited for here: two CPUs' tasks could each
    // hold their own base and wait for the other's.
    if (base != new_base && online_cpu_of(base) < 0) {
        spin_lock_nested(&base->lock, 1);
        if (prelock == timer->base) {
            ret = detach_if_pending(timer, base, false);
            if (ret || !pending_only) {
                // Back on line meanwhile and running it: it stays.
                struct tvec_base *to = base->running_timer == timer ? base : new_base;
                timer_set_base(timer, to);
                timer->expires = expires;
                trace_timer_start(timer, expires);
                internal_add_timer(to, timer);
            }
        }
        spin_unlock(&base->lock);
    }
    spin_unlock(&new_base->lock);
    migrate_enable();
    return ret;
}

// Inline so that the statistics see the public entry's caller.
__always_inline int __mod_timer(struct timer_list *timer, unsigned long expires,
                                bool pending_only, pin pinned)
{
    timer_stats_timer_set_start_info(timer);
    BUG_ON(!timer->function);

    auto section = [&](auto as, struct tvec_base *base) __attribute__((always_inline)) {
        constexpr held how = decltype(as)::how;
        const bool foreign = base != this_cpu_read(tvec_bases);
        if (unlikely(foreign) && unlikely(online_cpu_of(base) < 0)) {
            unlock_base<how>(base);
            return mod_timer_off_dead_base(timer, expires, pending_only);
        }
        auto arm = [&](struct tvec_base *b) __attribute__((always_inline)) {
            if (unlikely((pinned == pin::no && is_idle_task(current)) || foreign))
                b = switch_timer_base<how>(timer, b, pinned);
            timer->expires = expires;
            trace_timer_start(timer, expires);
            internal_add_timer(b, timer);
            if (unlikely(b != this_cpu_read(tvec_bases)) && !timer_wheel::is_deferrable(timer))
                wake_up_base_cpu(b);
            unlock_base<how>(b);
        };
        // Arming afresh is laid out straight, its result a constant that no
        // register keeps across the unlock: a pending timer re-armed to the
        // same expiry, the most common re-arming, never comes here.
        if (likely(!timer_pending(timer) || !detach_if_pending(timer, base, false))) {
            if (pending_only) {
                unlock_base<how>(base);
                return 0;
            }
            arm(base);
            return 0;
        }
        arm(base);
        return 1;
    };
    // -1: the timer was on a dead CPU's base, and then on a live one.
    for (;;) {
        int ret = lock_timer_base(timer, section);
        if (likely(ret >= 0))
            return ret;
    }
}

// Re-sorts one bucket of a higher level into the wheel; returns the index so
// that the caller cascades the next level only when this one wrapped.
int cascade(struct tvec_base *base, struct tvec *tv, int index)
{
    struct list_head tv_list;
    list_replace_init(tv->vec + index, &tv_list);
    struct timer_list *timer, *tmp;
    list_for_each_entry_safe(timer, tmp, &tv_list, entry) {
        BUG_ON(base_of(timer) != base);
        __internal_add_timer(base, timer);
    }
    return index;
}

inline void __run_timers(struct tvec_base *base)
{
    run_timers_upto(base, jiffies);
}

} // namespace

namespace timer_wheel {

void init_base(struct tvec_base *base, unsigned long now)
{
    init_waitqueue_head(&base->wait_for_running_timer);
    for (auto &h : base->tv1.vec)
        INIT_LIST_HEAD(&h);
    struct tvec *const levels[] = { &base->tv2, &base->tv3, &base->tv4, &base->tv5 };
    for (struct tvec *tv : levels)
        for (auto &h : tv->vec)
            INIT_LIST_HEAD(&h);
    base->running_timer = nullptr;
    base->timer_jiffies = now;
    base->next_timer = now;
    base->active_timers = 0;
}

void run_timers_upto(struct tvec_base *base, unsigned long now)
{
    spin_lock(&base->lock);
    while (time_after_eq(now, base->timer_jiffies)) {
        int index = base->timer_jiffies & TVR_MASK;
        if (!index &&
            !cascade(base, &base->tv2, level_index(base->timer_jiffies, 0)) &&
            !cascade(base, &base->tv3, level_index(base->timer_jiffies, 1)) &&
            !cascade(base, &base->tv4, level_index(base->timer_jiffies, 2)))
            cascade(base, &base->tv5, level_index(base->timer_jiffies, 3));
        ++base->timer_jiffies;

        struct list_head work_list;
        list_replace_init(base->tv1.vec + index, &work_list);
        while (!list_empty(&work_list)) {
            struct timer_list *timer = list_first_entry(&work_list, struct timer_list, entry);
            void (*fn)(unsigned long) = timer->function;
            unsigned long data = timer->data;
            if (unlikely(timer->start_site))
                timer_stats_update_stats(timer, timer->start_pid, timer->start_site, (void *)fn,
                                         timer->start_comm, is_deferrable(timer));
            base->running_timer = timer;
            detach_expired_timer(timer, base);
            spin_unlock(&base->lock);
            call_timer_fn(timer, fn, data);
            WRITE_ONCE(base->running_timer, nullptr);
            spin_lock(&base->lock);
        }
    }
    wake_up(&base->wait_for_running_timer);
    spin_unlock(&base->lock);
}

} // namespace timer_wheel

extern "C" {

// ---- Set-up and slack ----

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name,
                    struct lock_class_key *key)
{
    (void)name;
    (void)key;
    trace_timer_init(timer);
    timer->entry.next = nullptr;
    timer->base = (struct tvec_base *)((unsigned long)raw_cpu_read(tvec_bases) |
                                       (flags & TIMER_FLAG_MASK));
    timer->slack = -1;
    timer->start_site = nullptr;
    timer->start_pid = -1;
    memset(timer->start_comm, 0, sizeof(timer->start_comm));
}
EXPORT_SYMBOL(init_timer_key);

void set_timer_slack(struct timer_list *timer, int slack_hz)
{
    timer->slack = slack_hz;
}
EXPORT_SYMBOL(set_timer_slack);

// ---- Queueing and deleting ----

int mod_timer(struct timer_list *timer, unsigned long expires)
{
    expires = apply_slack(timer, expires);
    // Re-arming with the same expiry is common in networking: skip the lock.
    if (timer_pending(timer) && timer->expires == expires)
        return 1;
    return __mod_timer(timer, expires, false, pin::no);
}
EXPORT_SYMBOL(mod_timer);

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, true, pin::no);
}
EXPORT_SYMBOL(mod_timer_pending);

int mod_timer_pinned(struct timer_list *timer, unsigned long expires)
{
    if (timer->expires == expires && timer_pending(timer))
        return 1;
    return __mod_timer(timer, expires, false, pin::yes);
}
EXPORT_SYMBOL(mod_timer_pinned);

void add_timer(struct timer_list *timer)
{
    BUG_ON(timer_pending(timer));
    mod_timer(timer, timer->expires);
}
EXPORT_SYMBOL(add_timer);

void add_timer_on(struct timer_list *timer, int cpu)
{
    struct tvec_base *base = per_cpu(tvec_bases, cpu);
    timer_stats_timer_set_start_info(timer);
    BUG_ON(timer_pending(timer) || !timer->function);
    spin_lock(&base->lock);
    timer_set_base(timer, base);
    trace_timer_start(timer, timer->expires);
    internal_add_timer(base, timer);
    // A CPU idling without its tick must see the new first expiry.
    wake_up_nohz_cpu(cpu);
    spin_unlock(&base->lock);
}
EXPORT_SYMBOL(add_timer_on);

int del_timer(struct timer_list *timer)
{
    timer_stats_timer_clear_start_info(timer);
    if (!timer_pending(timer))
        return 0;
    return lock_timer_base(timer, [&](auto as, struct tvec_base *base) __attribute__((always_inline)) {
        // Constants after the unlock: no register kept across it.
        if (!detach_if_pending(timer, base, true)) {
            unlock_base<decltype(as)::how>(base);
            return 0;
        }
        unlock_base<decltype(as)::how>(base);
        return 1;
    });
}
EXPORT_SYMBOL(del_timer);

int try_to_del_timer_sync(struct timer_list *timer)
{
    return lock_timer_base(timer, [&](auto as, struct tvec_base *base) __attribute__((always_inline)) {
        int ret = -1;
        if (base->running_timer != timer) {
            timer_stats_timer_clear_start_info(timer);
            ret = detach_if_pending(timer, base, true);
        }
        unlock_base<decltype(as)::how>(base);
        return ret;
    });
}
EXPORT_SYMBOL(try_to_del_timer_sync);

int del_timer_sync(struct timer_list *timer)
{
    WARN_ON(in_irq() && !is_irqsafe(timer));
    for (;;) {
        int ret = try_to_del_timer_sync(timer);
        if (ret >= 0)
            return ret;
        // The function runs: sleep until the processing pass is over.
        struct tvec_base *base = base_of(timer);
        wait_event(base->wait_for_running_timer, READ_ONCE(base->running_timer) != timer);
    }
}
EXPORT_SYMBOL(del_timer_sync);

// ---- Rounding to whole seconds ----

// CPUs are skewed by 3 jiffies each so that their rounded timers do not all
// fire in the same tick.
unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;
    j += cpu * 3;
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j -= rem;
    else
        j = j - rem + HZ;
    j -= cpu * 3;
    return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu)
{
    return round_jiffies_common(j, cpu, false);
}
EXPORT_SYMBOL(__round_jiffies);

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}
EXPORT_SYMBOL(__round_jiffies_relative);

unsigned long round_jiffies(unsigned long j)
{
    return round_jiffies_common(j, raw_smp_processor_id(), false);
}
EXPORT_SYMBOL(round_jiffies);

unsigned long round_jiffies_relative(unsigned long j)
{
    return __round_jiffies_relative(j, raw_smp_processor_id());
}
EXPORT_SYMBOL(round_jiffies_relative);

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
    return round_jiffies_common(j, cpu, true);
}
EXPORT_SYMBOL(__round_jiffies_up);

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, true) - j0;
}
EXPORT_SYMBOL(__round_jiffies_up_relative);

unsigned long round_jiffies_up(unsigned long j)
{
    return round_jiffies_common(j, raw_smp_processor_id(), true);
}
EXPORT_SYMBOL(round_jiffies_up);

unsigned long round_jiffies_up_relative(unsigned long j)
{
    return __round_jiffies_up_relative(j, raw_smp_processor_id());
}
EXPORT_SYMBOL(round_jiffies_up_relative);

// ---- Processing ----

static void run_timer_softirq(struct softirq_action *)
{
    struct tvec_base *base = this_cpu_read(tvec_bases);
    // This kernel runs the lazy interrupt work here.
    irq_work_run();
    if (time_after_eq(jiffies, READ_ONCE(base->timer_jiffies)))
        __run_timers(base);
}

// Hard-interrupt context, every tick.
void run_local_timers(void)
{
    struct tvec_base *base = this_cpu_read(tvec_bases);

    hrtimer_run_queues();
    if (irq_work_needs_cpu()) {
        raise_softirq(TIMER_SOFTIRQ);
        return;
    }
    // The base lock sleeps: here it can only be tried. Busy means a task
    // works on the wheel; let the softirq look.
    if (!rt_spin_trylock(&base->lock)) {
        raise_softirq(TIMER_SOFTIRQ);
        return;
    }
    // Deferrable timers alone never raise it: they run when it runs anyway.
    if (base->active_timers && time_before_eq(base->next_timer, jiffies))
        raise_softirq(TIMER_SOFTIRQ);
    rt_spin_unlock_after_trylock_in_irq(&base->lock);
}

void update_process_times(int user_tick)
{
    account_process_tick(current, user_tick);
    scheduler_tick();
    run_local_timers();
    rcu_check_callbacks(smp_processor_id(), user_tick);
    if (in_irq())
        irq_work_run();
    run_posix_cpu_timers(current);
}

// ---- Next expiry, for the tickless idle ----

// The earliest expiry of a non-deferrable timer, at most
// timer_jiffies + NEXT_TIMER_MAX_DELTA. Caller holds base->lock.
unsigned long __next_timer_interrupt(struct tvec_base *base)
{
    unsigned long timer_jiffies = base->timer_jiffies;
    unsigned long expires = timer_jiffies + NEXT_TIMER_MAX_DELTA;
    bool found = false;
    struct timer_list *nte;

    // The first level: a timer of the current lap is the answer.
    int index = timer_jiffies & TVR_MASK, slot = index;
    do {
        list_for_each_entry(nte, base->tv1.vec + slot, entry) {
            if (is_deferrable(nte))
                continue;
            found = true;
            expires = nte->expires;
            // A timer this slot holds as due (armed in the past, or so far
            // ahead of the wheel's time that its distance wraps) is due
            // now: its own expiry would let the CPU sleep past it, and past
            // every other timer of this wheel.
            if (time_before(expires, base->timer_jiffies))
                expires = base->timer_jiffies;
            // A wrapped bucket may lie after a cascade: look at those.
            if (!index || slot < index)
                goto cascade;
            return expires;
        }
        slot = (slot + 1) & TVR_MASK;
    } while (slot != index);

cascade:
    // The higher levels' current buckets as of the next cascade.
    if (index)
        timer_jiffies += TVR_SIZE - index;
    timer_jiffies >>= TVR_BITS;

    struct tvec *const levels[] = { &base->tv2, &base->tv3, &base->tv4, &base->tv5 };
    for (struct tvec *varp : levels) {
        index = slot = timer_jiffies & TVN_MASK;
        do {
            list_for_each_entry(nte, varp->vec + slot, entry) {
                if (is_deferrable(nte))
                    continue;
                found = true;
                if (time_before(nte->expires, expires))
                    expires = nte->expires;
            }
            if (found) {
                // Unless the bucket wrapped, the lower levels cannot hold
                // anything earlier.
                if (!index || slot < index)
                    break;
                return expires;
            }
            slot = (slot + 1) & TVN_MASK;
        } while (slot != index);

        if (index)
            timer_jiffies += TVN_SIZE - index;
        timer_jiffies >>= TVN_BITS;
    }
    return expires;
}

} // extern "C"

namespace {

// The earlier of expires and the next high-resolution timer, in jiffies.
unsigned long cmp_next_hrtimer_event(unsigned long now, unsigned long expires)
{
    ktime_t hr_delta = hrtimer_get_next_event();
    if (hr_delta.tv64 == KTIME_MAX)
        return expires;
    if (hr_delta.tv64 <= 0)
        return now + 1;
    // Rounded up: waking a tick early would find the timer not yet due.
    u64 delta = ((u64)hr_delta.tv64 + TICK_NSEC - 1) / TICK_NSEC;
    if (delta > NEXT_TIMER_MAX_DELTA)
        delta = NEXT_TIMER_MAX_DELTA;
    now += (unsigned long)delta;
    return time_before(now, expires) ? now : expires;
}

} // namespace

extern "C" {

unsigned long get_next_timer_interrupt(unsigned long now)
{
    struct tvec_base *base = this_cpu_read(tvec_bases);
    unsigned long expires = now + NEXT_TIMER_MAX_DELTA;

    if (!cpu_online(smp_processor_id()))
        return expires;
    if (!rt_spin_trylock(&base->lock))
        return now + 1;
    if (base->active_timers) {
        if (time_before_eq(base->next_timer, base->timer_jiffies))
            base->next_timer = __next_timer_interrupt(base);
        expires = base->next_timer;
    }
    rt_spin_unlock_after_trylock_in_irq(&base->lock);

    if (time_before_eq(expires, now))
        return now;
    return cmp_next_hrtimer_event(now, expires);
}

// ---- Sleeping ----

static void process_timeout(unsigned long data)
{
    wake_up_process((struct task_struct *)data);
}

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        dump_stack();
        __set_current_state(TASK_RUNNING);
        return 0;
    }

    unsigned long expire = timeout + jiffies;
    struct timer_list timer;
    setup_timer_on_stack(&timer, process_timeout, (unsigned long)current);
    __mod_timer(&timer, expire, false, pin::no);
    schedule();
    del_singleshot_timer_sync(&timer);
    destroy_timer_on_stack(&timer);

    timeout = (long)(expire - jiffies);
    return timeout < 0 ? 0 : timeout;
}
EXPORT_SYMBOL(schedule_timeout);

long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_interruptible);

long schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_killable);

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}
EXPORT_SYMBOL(schedule_timeout_uninterruptible);

// The extra jiffy covers the part of the current one that already passed.
void msleep(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}
EXPORT_SYMBOL(msleep);

unsigned long msleep_interruptible(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending_state(TASK_INTERRUPTIBLE, current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(timeout);
}
EXPORT_SYMBOL(msleep_interruptible);

void usleep_range(unsigned long min, unsigned long max)
{
    // In 64 bits: microseconds as nanoseconds pass 32 bits at 4.3 s.
    ktime_t kmin = ns_to_ktime((s64)((u64)min * NSEC_PER_USEC));
    // A range given backwards sleeps min without slack.
    u64 delta = max > min ? (u64)(max - min) * NSEC_PER_USEC : 0;
    __set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_hrtimeout_range(&kmin, delta < ULONG_MAX ? (unsigned long)delta : ULONG_MAX,
                             HRTIMER_MODE_REL);
}
EXPORT_SYMBOL(usleep_range);

// ---- CPU bases and hot-plug ----

static int init_timers_cpu(int cpu)
{
    struct tvec_base *base;
    if (!tvec_base_done[cpu]) {
        if (boot_base_taken) {
            base = (struct tvec_base *)kzalloc_node(sizeof(*base), GFP_KERNEL, cpu_to_node(cpu));
            if (!base)
                return -ENOMEM;
            // The flag bits of timer->base must stay free.
            if (WARN_ON((unsigned long)base & TIMER_FLAG_MASK)) {
                kfree(base);
                return -ENOMEM;
            }
            per_cpu(tvec_bases, cpu) = base;
        } else {
            // The boot CPU: allocators may not run yet.
            boot_base_taken = true;
            base = &boot_tvec_bases;
        }
        spin_lock_init(&base->lock);
        tvec_base_done[cpu] = true;
    } else {
        base = per_cpu(tvec_bases, cpu);
    }
    init_base(base, jiffies);
    return 0;
}

static void migrate_timer_list(struct tvec_base *new_base, struct list_head *head)
{
    while (!list_empty(head)) {
        struct timer_list *timer = list_first_entry(head, struct timer_list, entry);
        // The dead base is re-initialised before its CPU returns.
        detach_timer(timer, false);
        timer_set_base(timer, new_base);
        internal_add_timer(new_base, timer);
    }
}

static void migrate_timers(int cpu)
{
    BUG_ON(cpu_online(cpu));
    struct tvec_base *old_base = per_cpu(tvec_bases, cpu);
    struct tvec_base *new_base = this_cpu_read(tvec_bases);

    // The survivor's lock first, then the dead CPU's.
    spin_lock(&new_base->lock);
    spin_lock_nested(&old_base->lock, 1);
    BUG_ON(old_base->running_timer);
    for (auto &h : old_base->tv1.vec)
        migrate_timer_list(new_base, &h);
    struct tvec *const levels[] = { &old_base->tv2, &old_base->tv3, &old_base->tv4, &old_base->tv5 };
    for (struct tvec *tv : levels)
        for (auto &h : tv->vec)
            migrate_timer_list(new_base, &h);
    spin_unlock(&old_base->lock);
    spin_unlock(&new_base->lock);
}

int timer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    (void)self;
    int cpu = (int)(long)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        if (int err = init_timers_cpu(cpu); err < 0)
            return notifier_from_errno(err);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        migrate_timers(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block timers_nb = {
    .notifier_call = timer_cpu_notify,
    .next = nullptr,
    .priority = 0,
};

void __init init_timers(void)
{
    int err = timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
    BUG_ON(err != NOTIFY_OK);
    init_timer_stats();
    register_cpu_notifier(&timers_nb);
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

} // extern "C"
