#pragma once
// Bottom-half sections. Softirqs run in tasks: a softirq raised inside a
// section runs when its raiser leaves the outermost one, any other in
// ksoftirqd. A section keeps the task on its CPU and stays preemptible.
#include <tovra/preempt.h>

#ifdef TOVRA_HOST
#define local_bh_disable() migrate_disable()
#define local_bh_enable()  migrate_enable()
#else
extern "C" {
void local_bh_disable(void);
void local_bh_enable(void);
void local_bh_enable_ip(unsigned long ip);
// Leaves the section without running what was raised in it.
void _local_bh_enable(void);
// Bit 0 of cnt adds one level of preemption disable.
void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
}
#endif
