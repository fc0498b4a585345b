#pragma once
// Helpers of the in-kernel tests that raise interrupts on software lines:
// an interrupt delivered as the entry code delivers it.
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/hardirq.h>
#include <tovra/preempt.h>
#include <x86/irqflags.h>

namespace ktest_irq {

// Interrupts off, inside irq_enter/irq_exit, and a preemption point where
// the interrupt would return.
inline void fire(unsigned int irq)
{
    unsigned long flags;
    preempt_disable();
    local_irq_save(flags);
    irq_enter();
    generic_handle_irq(irq);
    irq_exit();
    local_irq_restore(flags);
    preempt_enable();
}

// Fires and waits until the woken handler threads are done.
inline void fire_sync(unsigned int irq)
{
    fire(irq);
    synchronize_irq(irq);
}

} // namespace ktest_irq
