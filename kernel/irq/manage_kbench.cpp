// An interrupt of a software line (dummy chip, level flow) from the entry
// code's view to its handler and back: the generic part of the round trip,
// without the controller. The threaded row includes the wake-up, both
// switches and the one-shot unmask.
#include <tovra/kbench.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/hardirq.h>
#include <tovra/printk.h>
#include <x86/irqflags.h>

namespace {

unsigned long kbench_irq_runs;

irqreturn_t kbench_irq_handler(int irq, void *dev)
{
    (void)irq;
    (void)dev;
    kbench_irq_runs++;
    return IRQ_HANDLED;
}

void kbench_irq_round_trips(unsigned long n, unsigned long flags, const char *name)
{
    int irq = irq_alloc_desc(0);
    if (irq < 0)
        return;
    irq_set_chip_and_handler((unsigned int)irq, &dummy_irq_chip, handle_level_irq);
    if (request_irq((unsigned int)irq, kbench_irq_handler, flags, name, &kbench_irq_runs) == 0) {
        for (unsigned long i = 0; i < n; i++) {
            // The preemption point stands for the interrupt's return, where
            // the woken thread takes over.
            unsigned long f;
            preempt_disable();
            local_irq_save(f);
            irq_enter();
            generic_handle_irq((unsigned int)irq);
            irq_exit();
            local_irq_restore(f);
            preempt_enable();
        }
        synchronize_irq((unsigned int)irq);
        free_irq((unsigned int)irq, &kbench_irq_runs);
    }
    irq_free_desc((unsigned int)irq);
}

} // namespace

KBENCH(irq_software_line_hard_handler)
{
    kbench_irq_round_trips(n, IRQ_REQ_NO_THREAD, "kbench-hard");
}

KBENCH(irq_software_line_threaded_handler)
{
    kbench_irq_round_trips(n, 0, "kbench-thread");
}
