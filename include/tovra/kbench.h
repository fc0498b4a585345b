#pragma once
// In-kernel benchmarks. A case runs one operation `n` times:
//
//   KBENCH(kmalloc_64_kfree)
//   {
//       for (unsigned long i = 0; i < n; i++)
//           kfree(kmalloc(64, GFP_KERNEL));
//   }
//
// Cases live in the ".kbench.cases" section of the benchmark image only
// (files named *_kbench.cpp). The boot option "kbench=all" (or a comma-
// separated list of names) runs them after start-up; each prints
//   KBENCH <name> <instructions-per-operation>
// measured with the time-stamp counter, which counts executed instructions
// when QEMU runs with "-icount shift=0,sleep=off" (scripts/bench.sh). The
// cost of an empty loop of the same length is subtracted.
#include <tovra/types.h>
#include <tovra/compiler.h>

struct kbench_case {
    const char *name;
    void (*fn)(unsigned long n);
    void (*done)(void);         // after the measurement, untimed; may be NULL
};

extern "C" {
// Prints a figure measured some other way, as a row of the table.
void kbench_report(const char *name, unsigned long long value);
// Runs the cases named by "kbench=" and ends the machine; returns at once
// when the option is absent.
void kbench_run_selected(void);
// Whether this is the benchmark image (it carries rows).
bool kbench_image(void);
// Time-stamp counter when the boot head had checked the processor, for the
// start-up row (set once, by the first processor).
extern u64 kbench_boot_tsc;
// Adds the cycles since t0 (a kbench_rdtsc reading) to the start-up waits
// while the system starts up: busy delays, the calibration and probe
// windows and idle (halted) time, which the start-up work row leaves out.
// Any context.
void startup_wait_since(u64 t0);
// The start-up waits so far, all CPUs.
u64 startup_wait_total(void);
}

static inline u64 kbench_rdtsc(void)
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((u64)hi << 32) | lo;
}

#define KBENCH(name) KBENCH_THEN(name, nullptr)

// A case whose state would change the rows after it (a device it made the
// console's, say): done() undoes it once the case is measured.
#define KBENCH_THEN(name, done_fn)                                                  \
    static void kbench_fn_##name(unsigned long n);                                  \
    static const struct kbench_case kbench_case_##name                              \
        __section(".kbench.cases") __used __aligned(4) = { #name, kbench_fn_##name, \
                                                           done_fn };               \
    static void kbench_fn_##name([[maybe_unused]] unsigned long n)
