#pragma once
// The wheel's own steps, open to its tests: they drive a private base with a
// clock of their own instead of the CPU's wheel and jiffies.
#include <tovra/timer.h>
#include <tovra/notifier.h>

extern "C" {
extern struct notifier_block timers_nb;

// Caller holds base->lock for all of these.
void __internal_add_timer(struct tvec_base *base, struct timer_list *timer);
void internal_add_timer(struct tvec_base *base, struct timer_list *timer);
int detach_if_pending(struct timer_list *timer, struct tvec_base *base, bool clear_pending);
unsigned long __next_timer_interrupt(struct tvec_base *base);

unsigned long apply_slack(struct timer_list *timer, unsigned long expires);
unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up);
int timer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
}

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

// An empty wheel whose next unprocessed jiffy is now; its lock initialised.
void init_base(struct tvec_base *base, unsigned long now);

// Processes base up to and including jiffy now, the way the timer softirq
// does with jiffies. Task context; takes base->lock.
void run_timers_upto(struct tvec_base *base, unsigned long now);

} // namespace timer_wheel
