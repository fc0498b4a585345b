#pragma once
#include <tovra/compiler.h>

// FIXME(#9): the per-CPU __preempt_count arrives with the
// scheduler; until then nothing preempts and these only order the compiler.
#define preempt_disable()         barrier()
#define preempt_enable()          barrier()
#define preempt_enable_no_resched() barrier()
#define preempt_count()           0
#define migrate_disable()         barrier()
#define migrate_enable()          barrier()
#define in_interrupt()            0
#define in_irq()                  0
#define in_serving_softirq()      0
#define in_nmi()                  0
#define in_atomic()               0
