#pragma once
// The scheduler clock: nanoseconds per CPU that never run backwards on one
// CPU. Every query is callable in any context, NMIs included.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/jump_label.h>

extern "C" {
// The raw counter in ns.
unsigned long long sched_clock(void);
// sched_clock for a caller that keeps preemption off.
unsigned long long __sched_clock(void);
// The filtered clock of a CPU, local or remote; 0 before sched_clock_init.
u64 sched_clock_cpu(int cpu);
// sched_clock_cpu for a caller that keeps preemption off.
u64 __sched_clock_cpu(int cpu);
// This CPU's clock; 0 before the clock is set up unless the counter is stable.
u64 local_clock(void);
u64 cpu_clock(int cpu);
// From scheduler_tick and after idle, interrupts off.
void sched_clock_tick(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(u64 delta_ns);
int sched_clock_stable(void);
// The platform found the raw counter reliable (synchronised, constant rate)
// or not.
void set_sched_clock_stable(void);
void clear_sched_clock_stable(void);
void sched_clock_init(void);
// While on, every query is the raw counter. Switched only through
// set_sched_clock_stable/clear_sched_clock_stable.
extern struct static_key __sched_clock_stable;
}
