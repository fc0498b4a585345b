// Floating proportions. The global event count is aged eagerly when a period
// ends; a source's count is aged lazily, the first time it is touched in a
// later period, by as many halvings as periods went by. The sequence count
// lets a reader pair a source's aged count with the global count of the same
// period.
#include <tovra/flex_proportions.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/export.h>
#include <tovra/kernel.h>

namespace {

// Delta limit of a source's per-CPU counter: small, because a source's count
// is small next to the global one, but growing with the CPUs.
s32 prop_batch()
{
    return 8 * fls(nr_cpu_ids);    // 8 x (1 + log2(nr_cpu_ids))
}

// Periods p is ahead of a source that last caught up at local; 0 or less when
// the source is current (another caller may have caught it up to a newer
// period than the one this caller read).
int periods_behind(unsigned int global, unsigned int local)
{
    return (int)(global - local);
}

void reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl)
{
    unsigned int period = READ_ONCE(p->period);

    if (READ_ONCE(pl->period) == period)
        return;
    raw_spin_guard_irqsave g(&pl->lock);
    int behind = periods_behind(period, pl->period);
    if (behind <= 0)
        return;
    pl->events = behind < BITS_PER_LONG ? pl->events >> behind : 0;
    pl->period = period;
}

void reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    unsigned int period = READ_ONCE(p->period);

    if (READ_ONCE(pl->period) == period)
        return;
    raw_spin_guard_irqsave g(&pl->lock);
    int behind = periods_behind(period, pl->period);
    if (behind <= 0)
        return;
    if (behind < BITS_PER_LONG) {
        s64 val = percpu_counter_read(&pl->events);
        // Unfolded deltas may dwarf a small total: then count exactly.
        if (val < (s64)nr_cpu_ids * prop_batch())
            val = percpu_counter_sum(&pl->events);
        // Added rather than set, so that events counted meanwhile stay.
        __percpu_counter_add(&pl->events, (val >> behind) - val, prop_batch());
    } else {
        percpu_counter_set(&pl->events, 0);
    }
    pl->period = period;
}

// A share is at most the whole and the denominator never 0.
void normalise(s64 num, s64 den, unsigned long *numerator, unsigned long *denominator)
{
    if (den <= num)
        den = num ? num : 1;
    *numerator = (unsigned long)num;
    *denominator = (unsigned long)den;
}

} // namespace

extern "C" int fprop_global_init(struct fprop_global *p)
{
    p->period = 0;
    seqcount_init(&p->sequence);
    return percpu_counter_init(&p->events, 1);
}
EXPORT_SYMBOL(fprop_global_init);

extern "C" void fprop_global_destroy(struct fprop_global *p)
{
    percpu_counter_destroy(&p->events);
}
EXPORT_SYMBOL(fprop_global_destroy);

extern "C" bool fprop_new_period(struct fprop_global *p, int periods)
{
    if (WARN_ON(periods < 0))
        return false;

    irq_guard g;
    s64 events = percpu_counter_sum(&p->events);
    if (events <= 1)
        return false;

    write_seqcount_begin(&p->sequence);
    if (periods < 64)
        events -= events >> periods;
    // Subtracted rather than set, so that events counted since the sum stay.
    percpu_counter_add(&p->events, -events);
    p->period += periods;
    write_seqcount_end(&p->sequence);
    return true;
}
EXPORT_SYMBOL(fprop_new_period);

extern "C" int fprop_local_init_single(struct fprop_local_single *pl)
{
    pl->events = 0;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}
EXPORT_SYMBOL(fprop_local_init_single);

extern "C" void fprop_local_destroy_single(struct fprop_local_single *pl)
{
    (void)pl;
}
EXPORT_SYMBOL(fprop_local_destroy_single);

extern "C" void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
    reflect_period_single(p, pl);
    pl->events++;
    percpu_counter_add(&p->events, 1);
}
EXPORT_SYMBOL(__fprop_inc_single);

extern "C" void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
                                      unsigned long *numerator, unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;

    do {
        seq = read_seqcount_begin(&p->sequence);
        reflect_period_single(p, pl);
        num = READ_ONCE(pl->events);
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));
    normalise(num, den, numerator, denominator);
}
EXPORT_SYMBOL(fprop_fraction_single);

extern "C" int fprop_local_init_percpu(struct fprop_local_percpu *pl)
{
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return percpu_counter_init(&pl->events, 0);
}
EXPORT_SYMBOL(fprop_local_init_percpu);

extern "C" void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
    percpu_counter_destroy(&pl->events);
}
EXPORT_SYMBOL(fprop_local_destroy_percpu);

extern "C" void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    reflect_period_percpu(p, pl);
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}
EXPORT_SYMBOL(__fprop_inc_percpu);

extern "C" void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
                                      unsigned long *numerator, unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;

    do {
        seq = read_seqcount_begin(&p->sequence);
        reflect_period_percpu(p, pl);
        num = percpu_counter_read_positive(&pl->events);
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));
    normalise(num, den, numerator, denominator);
}
EXPORT_SYMBOL(fprop_fraction_percpu);

extern "C" void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl,
                                       int max_frac)
{
    if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
        unsigned long num, den;
        fprop_fraction_percpu(p, pl, &num, &den);
        // num <= den x max_frac / base, in 64 bits: den x max_frac overflows
        // a long once den passes 4 million events.
        u64 limit = (u64)den * (u64)(max_frac < 0 ? 0 : max_frac);
        if ((u64)num << FPROP_FRAC_SHIFT > limit)
            return;
    } else {
        reflect_period_percpu(p, pl);
    }
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}
EXPORT_SYMBOL(__fprop_inc_percpu_max);
