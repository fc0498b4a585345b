#pragma once
#include <tovra/threads.h>
#include <tovra/preempt.h>

// FIXME(SMP issue): only the boot CPU runs until the other CPUs are started.
static inline int raw_smp_processor_id(void) { return 0; }
#define smp_processor_id() raw_smp_processor_id()
#define get_cpu()   ({ preempt_disable(); smp_processor_id(); })
#define put_cpu()   preempt_enable()
