#pragma once
// The wheel's own steps. Inline: the queueing fast path is built from them.
// Also open to the wheel's tests, which drive a private base with a clock of
// their own instead of the CPU's wheel and jiffies.
#include <tovra/timer.h>
#include <tovra/notifier.h>
#include <tovra/jiffies.h>
#include <trace/events/timer.h>

namespace timer_wheel {

inline struct tvec_base *base_of(const struct timer_list *timer)
{
    return (struct tvec_base *)((unsigned long)timer->base & ~TIMER_FLAG_MASK);
}

inline bool is_deferrable(const struct timer_list *timer)
{
    return (unsigned long)timer->base & TIMER_DEFERRABLE;
}

inline bool is_irqsafe(const struct timer_list *timer)
{
    return (unsigned long)timer->base & TIMER_IRQSAFE;
}

// idx = expires - timer_jiffies at which each level stops.
constexpr unsigned long TV1_LIMIT = 1UL << TVR_BITS;
constexpr unsigned long TV2_LIMIT = 1UL << (TVR_BITS + TVN_BITS);
constexpr unsigned long TV3_LIMIT = 1UL << (TVR_BITS + 2 * TVN_BITS);
constexpr unsigned long TV4_LIMIT = 1UL << (TVR_BITS + 3 * TVN_BITS);

// The bucket of j in level 2 + level.
inline unsigned long level_index(unsigned long j, int level)
{
    return (j >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
}

// Unlinks it from its bucket; clear_pending marks it not pending too.
inline void detach_timer(struct timer_list *timer, bool clear_pending)
{
    trace_timer_cancel(timer);
    struct list_head *entry = &timer->entry;
    __list_del(entry->prev, entry->next);
    if (clear_pending)
        entry->next = nullptr;
    entry->prev = LIST_POISON2;
}

// An empty wheel whose next unprocessed jiffy is now.
void init_base(struct tvec_base *base, unsigned long now);

// Processes base up to and including jiffy now, the way the timer softirq
// does with jiffies. Task context; takes base->lock.
void run_timers_upto(struct tvec_base *base, unsigned long now);

} // namespace timer_wheel

extern "C" {
extern struct notifier_block timers_nb;

// The bucket for the timer's expiry. Caller holds base->lock.
inline void __internal_add_timer(struct tvec_base *base, struct timer_list *timer)
{
    using namespace timer_wheel;
    unsigned long expires = timer->expires;
    unsigned long idx = expires - base->timer_jiffies;
    struct list_head *vec;

    if (idx < TV1_LIMIT)
        vec = base->tv1.vec + (expires & TVR_MASK);
    else if (idx < TV2_LIMIT)
        vec = base->tv2.vec + level_index(expires, 0);
    else if (idx < TV3_LIMIT)
        vec = base->tv3.vec + level_index(expires, 1);
    else if (idx < TV4_LIMIT)
        vec = base->tv4.vec + level_index(expires, 2);
    else if ((long)idx < 0)
        // Already due: the next processing pass runs it.
        vec = base->tv1.vec + (base->timer_jiffies & TVR_MASK);
    else
        vec = base->tv5.vec + level_index(expires, 3);
    list_add_tail(&timer->entry, vec);
}

// Queues it with the accounting of non-deferrable timers. Caller holds
// base->lock.
inline void internal_add_timer(struct tvec_base *base, struct timer_list *timer)
{
    // Read before the bucket's stores, which the compiler takes for aliases.
    unsigned long expires = timer->expires;
    __internal_add_timer(base, timer);
    if (!timer_wheel::is_deferrable(timer)) {
        // The count tested and raised in memory: a copy of it in a register
        // costs a load and a store more.
        if (unlikely(time_before(expires, base->next_timer) || !READ_ONCE(base->active_timers)))
            base->next_timer = expires;
        base->active_timers++;
    }
}

// 1 if it was pending and is unlinked now, else 0. Caller holds base->lock.
inline int detach_if_pending(struct timer_list *timer, struct tvec_base *base, bool clear_pending)
{
    if (!timer_pending(timer))
        return 0;
    timer_wheel::detach_timer(timer, clear_pending);
    if (!timer_wheel::is_deferrable(timer)) {
        base->active_timers--;
        // The cached first expiry may have gone: mark it for recomputing.
        if (timer->expires == base->next_timer)
            base->next_timer = base->timer_jiffies;
    }
    return 1;
}

// The time in [expires, expires + slack] with the most trailing zero bits,
// so that timers armed around the same time expire together.
inline unsigned long apply_slack(struct timer_list *timer, unsigned long expires)
{
    unsigned long limit;
    if (timer->slack >= 0) {
        limit = expires + timer->slack;
    } else {
        long delta = (long)(expires - jiffies);
        if (delta < 256)
            return expires;
        // Past LONG_MAX ahead an expiry reads as due: a far timer would
        // fire at once and, re-armed as far, again and again.
        unsigned long room = (unsigned long)LONG_MAX - (unsigned long)delta;
        limit = expires + ((unsigned long)delta / 256 < room ? (unsigned long)delta / 256 : room);
    }
    unsigned long mask = expires ^ limit;
    if (mask == 0)
        return expires;
    // expires and limit agree above bit b, where expires has a 0 and limit a
    // 1: limit cut below b has b trailing zeros, and expires beats it when
    // it has more.
    unsigned long bit = __fls(mask);
    if (expires == 0 || (unsigned long)__builtin_ctzl(expires) > bit)
        return expires;
    return limit & ~((1UL << bit) - 1);
}

unsigned long __next_timer_interrupt(struct tvec_base *base);
unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up);
int timer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
}
