// The check, made while each CPU comes up, that its time-stamp counter
// never reads behind the boot CPU's: both CPUs read the counter in turns
// under one lock for a while, and any reading older than the last one seen
// by either side is a warp.
#include <x86/tsc.h>
#include <x86/topology.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/watchdog.h>

extern "C" {

// One test at a time: CPUs come up one after the other.
atomic_t start_count = ATOMIC_INIT(0);
atomic_t stop_count = ATOMIC_INIT(0);
// Bare spinning lock: both sides run with interrupts off and the new CPU
// cannot schedule yet. Guards last_tsc, max_warp and nr_warps.
arch_spinlock_t sync_lock = __ARCH_SPIN_LOCK_UNLOCKED;
cycles_t last_tsc;
cycles_t max_warp;
int nr_warps;

// Both CPUs at once. A bounded loop: a counter that does not advance
// cannot hold either CPU here for ever.
void check_tsc_warp(unsigned int timeout)
{
    cycles_t start = get_cycles();
    cycles_t end = start + (cycles_t)tsc_khz * timeout;
    cycles_t now = start;
    for (unsigned long i = 0;; i++) {
        arch_spin_lock(&sync_lock);
        cycles_t prev = last_tsc;
        now = get_cycles();
        last_tsc = now;
        arch_spin_unlock(&sync_lock);
        // Judged before the time check: the reading that ends the loop
        // counts too (a host stall can make the first one the last).
        if (unlikely(prev > now)) {
            arch_spin_lock(&sync_lock);
            max_warp = max(max_warp, prev - now);
            nr_warps++;
            arch_spin_unlock(&sync_lock);
        }
        if (!(i & 7)) {
            if (now > end || i > 10000000)
                break;
            cpu_relax();
            // Interrupts are off: a host that stalls the pair may stretch
            // the test past the lock-up detector's period.
            touch_nmi_watchdog();
        }
    }
    WARN(now == start, "Warning: zero tsc calibration delta: %lld [max: %lld]\n",
         (long long)(now - start), (long long)max_warp);
}

// A shared core's counter is usually one counter: a short test does.
static unsigned int loop_timeout(int cpu)
{
    return cpumask_weight(topology_core_cpumask(cpu)) > 1 ? 2 : 20;
}


static bool tsc_sync_skip(int cpu)
{
    if (unsynchronized_tsc())
        return true;
    if (tsc_clocksource_reliable) {
        if (cpu == nr_cpu_ids - 1 || system_state != SYSTEM_BOOTING)
            pr_info("Skipped synchronization checks as TSC is reliable.\n");
        return true;
    }
    return false;
}

// How long the boot CPU waits, interrupts off, for the new CPU at each
// step: by the counter, since no tick comes. The new CPU has claimed its
// start and runs, so only a host that stalls it that long gets here.
unsigned int tsc_sync_wait_ms = 10000;

// Spins until v holds want or the wait ran out; false on the latter.
static bool tsc_sync_wait(atomic_t *v, int want)
{
    cycles_t start = get_cycles();
    cycles_t limit = (cycles_t)tsc_khz * READ_ONCE(tsc_sync_wait_ms);
    for (unsigned long i = 0; atomic_read(v) != want; i++) {
        cpu_relax();
        // No counter to go by: a count of looks.
        if (limit ? get_cycles() - start > limit : i > 4000000000ul / 4)
            return false;
    }
    return true;
}

// Boot CPU, interrupts off, while cpu runs check_tsc_sync_target.
void check_tsc_sync_source(int cpu)
{
    bool skip = tsc_sync_skip(cpu);

    atomic_set(&stop_count, 0);
    if (!tsc_sync_wait(&start_count, 1)) {
        // A new CPU that arrives after all finds the test skipped.
        if (atomic_cmpxchg(&start_count, 0, TSC_SYNC_SKIP) == 0) {
            pr_warn("TSC synchronization [CPU#%d -> CPU#%d]: the new CPU never came\n",
                    smp_processor_id(), cpu);
            if (!skip)
                mark_tsc_unstable("check_tsc_sync_source failed");
            return;
        }
        // It came just now.
    }
    if (skip) {
        atomic_set(&start_count, TSC_SYNC_SKIP);
        return;
    }
    atomic_inc(&start_count);

    check_tsc_warp(loop_timeout(cpu));

    if (!tsc_sync_wait(&stop_count, 1)) {
        // Its counter reads go on without us: the verdict is ours alone.
        pr_warn("TSC synchronization [CPU#%d -> CPU#%d]: the new CPU did not finish\n",
                smp_processor_id(), cpu);
        mark_tsc_unstable("check_tsc_sync_source failed");
    } else if (nr_warps) {
        pr_warn("TSC synchronization [CPU#%d -> CPU#%d]:\n", smp_processor_id(), cpu);
        pr_warn("Measured %lld cycles TSC warp between CPUs, turning off TSC clock.\n",
                (long long)max_warp);
        mark_tsc_unstable("check_tsc_sync_source failed");
    } else {
        pr_debug("TSC synchronization [CPU#%d -> CPU#%d]: passed\n", smp_processor_id(), cpu);
    }

    // Reset before the target leaves: the next CPU's test starts clean.
    // A target that has not finished yet counts to 2 itself.
    atomic_set(&start_count, 0);
    nr_warps = 0;
    max_warp = 0;
    last_tsc = 0;
    atomic_inc(&stop_count);
}

// The new CPU, interrupts off, from start_secondary.
void check_tsc_sync_target(void)
{
    int v = atomic_cmpxchg(&start_count, 0, 1);
    if (v != TSC_SYNC_SKIP) {
        WARN_ON_ONCE(v != 0);
        while ((v = atomic_read(&start_count)) != 2 && v != TSC_SYNC_SKIP)
            cpu_relax();
    }
    if (v == TSC_SYNC_SKIP) {
        // The next bring-up starts only once this CPU is online.
        atomic_set(&start_count, 0);
        return;
    }

    check_tsc_warp(loop_timeout(smp_processor_id()));

    atomic_inc(&stop_count);
    while (atomic_read(&stop_count) != 2)
        cpu_relax();
}

}
