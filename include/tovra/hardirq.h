#pragma once
// Entering and leaving hard-interrupt and NMI context.
#include <tovra/preempt.h>
#include <tovra/bug.h>

extern "C" {
// Bracket the handling of one hard interrupt; nest.
void irq_enter(void);
void irq_exit(void);
// RCU watches an idle CPU while an NMI runs on it (<tovra/rcupdate.h>).
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
}

// NMIs do not nest: entering one while in NMI context is fatal. Touches only
// this CPU's counters, so it is safe whatever the interrupted code holds.
static __always_inline void nmi_enter(void)
{
    BUG_ON(in_nmi());
    __preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
    rcu_nmi_enter();
}

static __always_inline void nmi_exit(void)
{
    rcu_nmi_exit();
    BUG_ON(!in_nmi());
    __preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}
