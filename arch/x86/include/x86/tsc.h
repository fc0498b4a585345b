#pragma once
// The processor's time-stamp counter: its measured frequency, the per-CPU
// scale from cycles to nanoseconds, the scheduler clock built on it and the
// clock source "tsc".
#include <tovra/types.h>
#include <tovra/percpu.h>
#include <tovra/jump_label.h>
#include <x86/msr.h>
#include <x86/alternative.h>
#include <x86/cpufeature.h>

struct clocksource;

typedef unsigned long long cycles_t;

// Fixed-point bits of the cycles-to-nanoseconds multiplier.
#define CYC2NS_SCALE_FACTOR 10

extern "C" {

// The measured TSC and processor frequencies in kHz; 0 until calibrated.
extern unsigned long tsc_khz;
extern unsigned long cpu_khz;
// -1 until tsc_init allows TSC use, 1 after "notsc", 0 once in use.
extern int tsc_disabled;
// Only ever goes from 0 to 1 (mark_tsc_unstable).
extern int tsc_unstable;
// "tsc=reliable" or the "tsc_reliable" capability: the clock-source
// watchdog never checks the TSC.
extern int tsc_clocksource_reliable;
// "tsc=noirqtime".
extern int no_sched_irq_time;
// On: native_sched_clock reads the TSC; off: it counts jiffies.
extern struct static_key __use_tsc;
extern struct clocksource clocksource_tsc;
// The scheduler clock saved at suspend.
extern u64 cyc2ns_suspend;

// One scale: ns = cyc2ns_offset + (cycles * cyc2ns_mul) >> cyc2ns_shift.
struct cyc2ns_data {
    u32 cyc2ns_mul;
    u32 cyc2ns_shift;          // always CYC2NS_SCALE_FACTOR
    u64 cyc2ns_offset;         // nanoseconds
    u32 __count;               // readers of this entry on its CPU
};

// Per CPU: two scales, so that a writer never changes the entry a reader
// on that CPU may still hold. Written only by its own CPU (or the
// frequency notifier for it), read lock-free on that CPU.
struct cyc2ns {
    struct cyc2ns_data data[2];
    struct cyc2ns_data *head;  // the entry readers take
    struct cyc2ns_data *tail;  // the entry the last outermost reader finished with
};
DECLARE_PER_CPU_SHARED_ALIGNED(struct cyc2ns, cyc2ns);

// The raw 64-bit counter.
unsigned long long native_read_tsc(void);
// The counter behind a speculation barrier: the "x86-tsc" trace clock.
u64 trace_clock_x86_tsc(void);

// The default x86_platform.calibrate_tsc: kHz, 0 on failure. Start-up only,
// boot CPU; disables interrupts in its measuring sections.
unsigned long native_calibrate_tsc(void);
// From the model-specific registers of the processors that give the bus
// ratio and frequency; kHz or 0.
unsigned long try_msr_calibrate_tsc(void);
// Late time initialisation: calibrates and installs the scales.
void tsc_init(void);

// Nanoseconds since boot; callable in any context, NMIs included.
unsigned long long native_sched_clock(void);

// Bracket a reader of the current CPU's scale; preemption is off between.
struct cyc2ns_data *cyc2ns_read_begin(void);
void cyc2ns_read_end(struct cyc2ns_data *head);
// Installs a new scale for one CPU; interrupts are disabled inside.
void set_cyc2ns_scale(unsigned long cpu_khz, int cpu);

// Only the first call acts; callable from any context but NMI.
void mark_tsc_unstable(const char *reason);
// The frequency-transition callback (data: struct cpufreq_freqs); may sleep.
struct notifier_block;
int time_cpufreq_notifier(struct notifier_block *nb, unsigned long val, void *data);
int check_tsc_unstable(void);
int check_tsc_disabled(void);
int unsynchronized_tsc(void);
// Always -ENODEV.
int recalibrate_cpu_khz(void);

// x86_platform entries across suspend.
void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);

// Switches the busy-wait delays to the TSC loop.
void use_tsc_delay(void);

}

static inline cycles_t get_cycles(void)
{
    return rdtsc();
}

#include "../../kernel/tsc_calc.h"

// Cycles to ns on this CPU, preemption off: the reader cannot move to
// another CPU's data. Inline for the scheduler clock's hot path.
static __always_inline u64 __cycles_2_ns(u64 cyc)
{
    struct cyc2ns_data *data = this_cpu_read(cyc2ns.head);
    u64 ns;
    if (likely(data == this_cpu_read(cyc2ns.tail))) {
        ns = data->cyc2ns_offset + tsc_calc::mul_shr(cyc, data->cyc2ns_mul);
    } else {
        data->__count++;
        barrier();
        ns = data->cyc2ns_offset + tsc_calc::mul_shr(cyc, data->cyc2ns_mul);
        barrier();
        if (!--data->__count)
            this_cpu_write(cyc2ns.tail, data);
    }
    return ns;
}

extern "C" unsigned long long __sched_clock(void);

// __sched_clock with the TSC read inline; the jiffies clock before the TSC
// is in use stays out of line.
static __always_inline u64 __sched_clock_inline(void)
{
    if (!static_key_false(&__use_tsc))
        return __sched_clock();
    return __cycles_2_ns(rdtsc());
}

// --- Synchronisation check of a CPU coming up -----------------------------
extern "C" {
// The two sides of one CPU's start-up test, run at the same time with
// interrupts off: the boot side (from native_cpu_up) and the new CPU
// (from start_secondary). A backwards step marks the TSC unstable.
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
// The handshake's counts: start_count goes to 1 as the new CPU arrives, 2
// as the boot CPU starts the test, or holds TSC_SYNC_SKIP when the boot CPU
// skips it (the two sides must not decide apart: the TSC may be marked
// unstable between their checks, so the new CPU waits for the verdict) or
// gave up waiting; stop_count counts the sides that finished.
constexpr int TSC_SYNC_SKIP = -1;
extern atomic_t start_count;
extern atomic_t stop_count;
// The boot CPU's bound on each wait for the other side, in ms.
extern unsigned int tsc_sync_wait_ms;
// Both sides' measurement for timeout ms, interrupts off, and its results
// (guarded by sync_lock, an arch_spinlock_t): the last reading of either
// CPU, the largest backwards step and how many steps were seen.
void check_tsc_warp(unsigned int timeout);
extern cycles_t last_tsc;
extern cycles_t max_warp;
extern int nr_warps;
}

// The counter behind the barrier the boot CPU wants before RDTSC, so that
// the read is not taken ahead of the loads before it.
static inline u64 rdtsc_ordered(void)
{
    alternative("", "mfence", X86_FEATURE_MFENCE_RDTSC);
    alternative("", "lfence", X86_FEATURE_LFENCE_RDTSC);
    return rdtsc();
}
