// The trace clocks: the functions a ring buffer stamps its records with.
#include <tovra/trace_clock.h>
#include <tovra/sched_clock.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/export.h>
#include <x86/irqflags.h>
#include <x86/atomic64_32.h>

// The global clock's last value; one line of its own, since every CPU
// writes it.
struct alignas(64) trace_clock_state {
    u64 prev_time;
    arch_spinlock_t lock;   // a ticket lock: taken with interrupts off, never in an NMI
};

extern "C" {

trace_clock_state trace_clock_struct = { 0, __ARCH_SPIN_LOCK_UNLOCKED };
atomic64_t trace_counter = ATOMIC64_INIT(0);

u64 trace_clock_local(void)
{
    preempt_disable_notrace();
    u64 clock = __sched_clock();
    preempt_enable_notrace();
    return clock;
}
EXPORT_SYMBOL_GPL(trace_clock_local);

u64 trace_clock(void)
{
    return local_clock();
}
EXPORT_SYMBOL_GPL(trace_clock);

u64 trace_clock_jiffies(void)
{
    return jiffies_64_to_clock_t(get_jiffies_64() - (u64)INITIAL_JIFFIES);
}
EXPORT_SYMBOL_GPL(trace_clock_jiffies);

u64 trace_clock_global(void)
{
    unsigned long flags;
    local_irq_save(flags);
    u64 now = __sched_clock_cpu(raw_smp_processor_id());
    // An NMI may have interrupted the lock's holder on this CPU.
    if (!in_nmi()) {
        arch_spin_lock(&trace_clock_struct.lock);
        if ((s64)(now - trace_clock_struct.prev_time) < 0)
            now = trace_clock_struct.prev_time + 1;
        trace_clock_struct.prev_time = now;
        arch_spin_unlock(&trace_clock_struct.lock);
    }
    local_irq_restore(flags);
    return now;
}
EXPORT_SYMBOL_GPL(trace_clock_global);

u64 trace_clock_counter(void)
{
    return (u64)atomic64_add_return(1, &trace_counter);
}

} // extern "C"
