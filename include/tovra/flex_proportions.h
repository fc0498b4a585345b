#pragma once
// Floating proportions: which share of recent events each source caused.
// Events age by periods: fprop_new_period halves the weight of the past once
// per period, and each source catches up with the periods it missed lazily,
// when it next counts or is read. Fractions are reported as num/den with
// 0 <= num <= den and den > 0.
#include <tovra/types.h>
#include <tovra/percpu_counter.h>
#include <tovra/seqlock.h>
#include <tovra/spinlock.h>

// A fraction limit is given against this base (1024 = the whole).
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE  (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
    struct percpu_counter events;   // starts at 1 so that a period never has 0
    unsigned int period;
    seqcount_t sequence;            // readers retry across a period change
};

// A source whose events are counted by one CPU at a time.
struct fprop_local_single {
    unsigned long events;
    unsigned int period;            // of the global state when last caught up
    raw_spinlock_t lock;            // serialises catching up
};

// A source counted from many CPUs.
struct fprop_local_percpu {
    struct percpu_counter events;
    unsigned int period;
    raw_spinlock_t lock;            // serialises catching up
};

extern "C" {
// May sleep. 0 or -ENOMEM.
[[nodiscard]] int fprop_global_init(struct fprop_global *p);
void fprop_global_destroy(struct fprop_global *p);
// Ages all sources by periods halvings. Callers serialise calls themselves.
// False when there was nothing to age (at most one event).
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
// Callers keep the events of one source from running concurrently.
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
                           unsigned long *numerator, unsigned long *denominator);

// May sleep. 0 or -ENOMEM.
[[nodiscard]] int fprop_local_init_percpu(struct fprop_local_percpu *pl);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
// Counts the event only while the source's share is at most
// max_frac / FPROP_FRAC_BASE; max_frac >= FPROP_FRAC_BASE always counts.
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl,
                            int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
                           unsigned long *numerator, unsigned long *denominator);
}

