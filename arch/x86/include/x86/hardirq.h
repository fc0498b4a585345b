#pragma once
// Per-CPU interrupt statistics: the counters behind the architecture rows
// of the interrupt listing. Each CPU increments only its own copy, with
// single instructions through fs, so no lock guards them.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <x86/percpu.h>

#ifndef __ASSEMBLER__
typedef struct {
    unsigned int __softirq_pending;
    unsigned int __nmi_count;
    unsigned int apic_timer_irqs;
    unsigned int irq_spurious_count;
    unsigned int icr_read_retry_count;
    unsigned int qeb_posted_intr_ipis;
    unsigned int x86_platform_ipis;
    unsigned int apic_perf_irqs;
    unsigned int apic_irq_work_irqs;
    unsigned int irq_resched_count;
    unsigned int irq_call_count;
    unsigned int irq_tlb_count;
    unsigned int irq_thermal_count;
    unsigned int irq_threshold_count;
} __aligned(64) irq_cpustat_t;

static_assert(__builtin_offsetof(irq_cpustat_t, __nmi_count) == 4);
static_assert(__builtin_offsetof(irq_cpustat_t, x86_platform_ipis) == 24);
static_assert(__builtin_offsetof(irq_cpustat_t, irq_threshold_count) == 52);

extern "C" {
DECLARE_PER_CPU_SHARED_ALIGNED(irq_cpustat_t, irq_stat);

// Counted across CPUs: APIC errors, and interrupts whose vector was
// routed to the wrong mode.
extern atomic_t irq_err_count;
extern atomic_t irq_mis_count;

// The sum of this CPU's architecture counters (what the interrupt listing
// adds to the total of a CPU), and the count without a CPU.
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);

// A vector fired that no interrupt owns: report (rate-limited) and
// acknowledge it.
void ack_bad_irq(unsigned int irq);
}

#define inc_irq_stat(member) this_cpu_inc(irq_stat.member)
#define local_softirq_pending() this_cpu_read(irq_stat.__softirq_pending)
#endif
