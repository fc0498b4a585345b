// The paravirtual clock reader: nanoseconds from a hypervisor's per-CPU time
// record and the TSC, kept monotonic across CPUs unless the hypervisor
// vouches for a stable TSC; the TSC frequency and wall clock from the same
// records.
#include "pvclock_calc.h"
#include <tovra/clocksource.h>
#include <tovra/export.h>
#include <tovra/hung_task.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/time.h>
#include <tovra/watchdog.h>
#include <x86/atomic64_32.h>
#include <x86/pvclock.h>
#include <x86/tsc.h>

extern "C" {
u8 valid_flags;
// Only ever grows to the largest value any CPU returned.
atomic64_t last_value = ATOMIC64_INIT(0);
}

namespace {

inline void read_barrier() { asm volatile("" ::: "memory"); }

// Any CPU may count at once, from any context: a locked add, so that no
// count is lost and exactly one caller sees the first.
unsigned long count_stuck()
{
    return __atomic_fetch_add(&pvclock_stuck_reads, 1ul, __ATOMIC_RELAXED);
}

// A record the hypervisor never finished: the last value handed out keeps
// every caller monotonic, and the complaint comes once.
u64 stuck_read()
{
    if (count_stuck() == 0)
        printk(KERN_WARNING "pvclock: time record never settled; keeping the last time\n");
    return (u64)atomic64_read(&last_value);
}

struct kernel_env {
    u64 read_tsc() { return rdtsc_ordered(); }
    void order() { read_barrier(); }
    u64 load_last() { return (u64)atomic64_read(&last_value); }
    u64 cas_last(u64 old, u64 val)
    {
        return (u64)atomic64_cmpxchg(&last_value, (long long)old, (long long)val);
    }
    bool clear_stopped(u8 *flags)
    {
        return __atomic_fetch_and(flags, (u8)~PVCLOCK_GUEST_STOPPED, __ATOMIC_SEQ_CST) &
               PVCLOCK_GUEST_STOPPED;
    }
    void on_stop() { pvclock_touch_watchdogs(); }
    u64 stuck() { return stuck_read(); }
};

} // namespace

extern "C" {

unsigned long pvclock_stuck_reads;

void pvclock_set_flags(u8 flags)
{
    valid_flags = flags;
}

void pvclock_touch_watchdogs(void)
{
    touch_softlockup_watchdog_sync();
    clocksource_touch_watchdog();
    rcu_cpu_stall_reset();
    reset_hung_task_detector();
}

u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src)
{
    u8 flags = 0;
    if (!pvclock_calc::read_flags(src, read_barrier, &flags))
        count_stuck();
    return flags & valid_flags;
}
EXPORT_SYMBOL(pvclock_read_flags);

u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src)
{
    kernel_env env;
    return pvclock_calc::clocksource_read(src, valid_flags, env);
}
EXPORT_SYMBOL(pvclock_clocksource_read);

unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *src)
{
    return pvclock_calc::tsc_khz(src->tsc_to_system_mul, src->tsc_shift);
}
EXPORT_SYMBOL(pvclock_tsc_khz);

void pvclock_read_wallclock(struct pvclock_wall_clock *wall_clock,
                            struct pvclock_vcpu_time_info *vcpu_time, struct timespec *ts)
{
    const volatile pvclock_wall_clock *w = wall_clock;
    u32 sec = 0, nsec = 0;
    unsigned int tries = 0;
    for (; tries < pvclock_calc::MAX_TRIES; tries++) {
        u32 version = w->version;
        __sync_synchronize();
        sec = w->sec;
        nsec = w->nsec;
        __sync_synchronize();
        if (!(version & 1) && w->version == version)
            break;
    }
    if (tries == pvclock_calc::MAX_TRIES) {
        count_stuck();
        sec = nsec = 0;
    }
    u64 now = pvclock_clocksource_read(vcpu_time);
    s64 s;
    long ns;
    pvclock_calc::wall_time(now, sec, nsec, &s, &ns);
    ts->tv_sec = (time_t)s;
    ts->tv_nsec = ns;
}
EXPORT_SYMBOL(pvclock_read_wallclock);

void pvclock_resume(void)
{
    atomic64_set(&last_value, 0);
}
EXPORT_SYMBOL(pvclock_resume);

}
