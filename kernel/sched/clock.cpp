// The scheduler clock: nanoseconds per CPU that never run backwards on one
// CPU and stay within a tick of the global time base, or the raw counter
// itself when the platform declares it stable.
#include <tovra/watchdog.h>
#include "clock_local.h"
#include <tovra/workqueue.h>
#include <tovra/sched_clock.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <tovra/preempt.h>
#include <tovra/cpumask.h>
#include <tovra/bug.h>
#include <tovra/atomic.h>
#include <x86/atomic64_32.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/timekeeping.h>
#include <x86/irqflags.h>
#include <x86/tsc.h>

extern "C" {

DEFINE_PER_CPU_SHARED_ALIGNED(struct sched_clock_data, sched_clock_data);

int sched_clock_running;
struct static_key __sched_clock_stable = STATIC_KEY_INIT_FALSE;
// The latest stability request, applied by sched_clock_init if it came early.
int __sched_clock_stable_early;

// The global time base, ns.
static u64 sched_clock_gtod(void)
{
    return (u64)ktime_get().tv64;
}

static inline bool cmpxchg_clock(atomic64_t *clock, u64 old, u64 val)
{
    return (u64)atomic64_cmpxchg(clock, (long long)old, (long long)val) == old;
}

static inline u64 read_clock(atomic64_t *clock)
{
    return (u64)atomic64_read(clock);
}

int sched_clock_stable(void)
{
    return static_key_false(&__sched_clock_stable);
}

// Under no lock: the callers' requests are serialised by start-up, and the
// work item of clear_sched_clock_stable.
static void __set_sched_clock_stable(void)
{
    if (!static_key_enabled(&__sched_clock_stable))
        static_key_slow_inc(&__sched_clock_stable);
}

static void __clear_sched_clock_stable(struct work_struct *)
{
    if (static_key_enabled(&__sched_clock_stable))
        static_key_slow_dec(&__sched_clock_stable);
}

// Lock-free; an interrupt or NMI on this CPU may update it meanwhile.
// Preemption off.
noinline u64 sched_clock_local_loop(struct sched_clock_data *scd)
{
    // A torn first read only fails the exchange, which hands back the
    // value for the next try.
    u64 old = (u64)scd->clock.counter;
    for (;;) {
        u64 now = __sched_clock();
        u64 clock = sched_clock_filter::next(now, scd->tick_raw, scd->tick_gtod, old);
        u64 found = (u64)atomic64_cmpxchg(&scd->clock, (long long)old, (long long)clock);
        if (found == old)
            return clock;
        old = found;
    }
}

// Couples the two clocks to the later value, so that neither CPU sees the
// other go backwards.
static noinline u64 sched_clock_remote(struct sched_clock_data *scd)
{
    struct sched_clock_data *my_scd = this_cpu_ptr(&sched_clock_data);
    for (;;) {
        u64 this_clock = sched_clock_local(my_scd);
        u64 remote_clock = read_clock(&scd->clock);
        atomic64_t *ptr;
        u64 old, val;
        if ((s64)(remote_clock - this_clock) < 0) {
            ptr = &scd->clock;
            old = remote_clock;
            val = this_clock;
        } else {
            ptr = &my_scd->clock;
            old = this_clock;
            val = remote_clock;
        }
        if (cmpxchg_clock(ptr, old, val))
            return val;
    }
}

u64 __sched_clock_cpu(int cpu)
{
    if (sched_clock_stable())
        return __sched_clock();
    if (unlikely(!READ_ONCE(sched_clock_running)))
        return 0;
    struct sched_clock_data *scd = &per_cpu(sched_clock_data, cpu);
    return cpu == smp_processor_id() ? sched_clock_local(scd) : sched_clock_remote(scd);
}

u64 sched_clock_cpu(int cpu)
{
    preempt_disable_notrace();
    u64 clock = __sched_clock_cpu(cpu);
    preempt_enable_notrace();
    return clock;
}

u64 local_clock(void)
{
    if (sched_clock_stable())
        return sched_clock();
    return sched_clock_cpu(raw_smp_processor_id());
}
EXPORT_SYMBOL_GPL(local_clock);

u64 cpu_clock(int cpu)
{
    if (sched_clock_stable())
        return sched_clock();
    return sched_clock_cpu(cpu);
}
EXPORT_SYMBOL_GPL(cpu_clock);

// Interrupts off.
void sched_clock_tick(void)
{
    if (sched_clock_stable() || unlikely(!READ_ONCE(sched_clock_running)))
        return;
    WARN_ON_ONCE(!irqs_disabled());
    struct sched_clock_data *scd = this_cpu_ptr(&sched_clock_data);
    scd->tick_gtod = sched_clock_gtod();
    scd->tick_raw = sched_clock();
    sched_clock_local(scd);
}

void sched_clock_idle_sleep_event(void)
{
    sched_clock_cpu(smp_processor_id());
}
EXPORT_SYMBOL_GPL(sched_clock_idle_sleep_event);

void sched_clock_idle_wakeup_event(u64 delta_ns)
{
    (void)delta_ns;
    if (timekeeping_suspended)
        return;
    sched_clock_tick();
    touch_softlockup_watchdog();
}
EXPORT_SYMBOL_GPL(sched_clock_idle_wakeup_event);

void set_sched_clock_stable(void)
{
    WRITE_ONCE(__sched_clock_stable_early, 1);
    smp_mb();    // pairs with sched_clock_init
    if (READ_ONCE(sched_clock_running))
        __set_sched_clock_stable();
}

DECLARE_WORK(sched_clock_work, __clear_sched_clock_stable);

void clear_sched_clock_stable(void)
{
    WRITE_ONCE(__sched_clock_stable_early, 0);
    smp_mb();
    // Switching a patched branch may sleep: a work item does it, once the
    // system queues exist.
    if (READ_ONCE(sched_clock_running)) {
        if (keventd_up())
            schedule_work(&sched_clock_work);
        else
            __clear_sched_clock_stable(nullptr);
    }
}

void __init sched_clock_init(void)
{
    u64 now = sched_clock_gtod();
    int cpu;
    for_each_possible_cpu(cpu) {
        struct sched_clock_data *scd = &per_cpu(sched_clock_data, cpu);
        scd->tick_raw = 0;
        scd->tick_gtod = now;
        atomic64_set(&scd->clock, (long long)now);
    }
    WRITE_ONCE(sched_clock_running, 1);
    smp_mb();    // a stability request racing with this is seen by one side
    if (READ_ONCE(__sched_clock_stable_early))
        __set_sched_clock_stable();
    else
        __clear_sched_clock_stable(nullptr);
}

} // extern "C"
