#pragma once
#include <tovra/threads.h>
#include <tovra/preempt.h>
#include <x86/percpu.h>

extern "C" {
// The CPU's own number, readable through fs.
DECLARE_PER_CPU_READ_MOSTLY(int, cpu_number);
}

#ifdef TOVRA_HOST
static inline int raw_smp_processor_id(void) { return host_this_cpu; }
#else
static inline int raw_smp_processor_id(void) { return this_cpu_read(cpu_number); }
#endif
#define smp_processor_id() raw_smp_processor_id()
#define get_cpu()   ({ preempt_disable(); smp_processor_id(); })
#define put_cpu()   preempt_enable()
