// The interrupt lines a virtual-8086 program may own: a free legacy line is
// put on a software chip for the case, requested through vm86 by a thread
// that accepts SIGUSR1, and fired as the entry code would fire it. A signal
// per interrupt, the line off until the owner collects it.
#include <tovra/ktest.h>
#include <tovra/ktest_irq.h>
#include <tovra/vm86.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/hardirq.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/sched/signal.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <x86/irqflags.h>

namespace {

void chip_noop(struct irq_data *) {}

struct irq_chip soft_chip = {
    .name = "ktest-vm86",
    .irq_ack = chip_noop,
    .irq_mask = chip_noop,
    .irq_unmask = chip_noop,
};

// A legacy line nobody uses, on the software chip for the object's life.
struct soft_line {
    unsigned int irq = 0;
    struct irq_chip *chip = nullptr;
    irq_flow_handler_t handler = nullptr;
    soft_line()
    {
        for (unsigned int l = 3; l <= 15 && !irq; l++) {
            struct irq_desc *desc = irq_to_desc(l);
            if (desc && !desc->action)
                irq = l;
        }
        if (!irq)
            return;
        struct irq_desc *desc = irq_to_desc(irq);
        chip = desc->irq_data.chip;
        handler = desc->handle_irq;
        irq_set_chip_and_handler(irq, &soft_chip, handle_level_irq);
    }
    ~soft_line()
    {
        if (irq)
            irq_set_chip_and_handler(irq, chip, handler);
    }
    bool disabled() const { return irqd_irq_disabled(&irq_to_desc(irq)->irq_data); }
};

using ktest_irq::fire_sync;

struct owner_run {
    unsigned int irq;
    const soft_line *line;
    long granted, freed;
    // Per interrupt: recorded, signalled, line off; then collected and on.
    long bits[2], reset[2], reset_again[2];
    bool signalled[2], disabled[2], enabled_after[2];
    struct completion done;
};

bool usr1_pending()
{
    return sigismember(&current->pending.signal, SIGUSR1) ||
           sigismember(&current->signal->shared_pending.signal, SIGUSR1);
}

// The owner: requests the line, takes two interrupts and collects each.
int owner_thread(void *arg)
{
    auto *r = (owner_run *)arg;
    unsigned long bit = 1UL << r->irq;
    allow_signal(SIGUSR1);
    r->granted = sys_vm86(VM86_REQUEST_IRQ, r->irq | (SIGUSR1 << 8));
    if (r->granted == (long)r->irq) {
        for (int i = 0; i < 2; i++) {
            fire_sync(r->irq);
            r->bits[i] = sys_vm86(VM86_GET_IRQ_BITS, 0) & (long)bit;
            r->signalled[i] = usr1_pending();
            r->disabled[i] = r->line->disabled();
            flush_signals(current);
            r->reset[i] = sys_vm86(VM86_GET_AND_RESET_IRQ, r->irq);
            r->enabled_after[i] = !r->line->disabled();
            r->reset_again[i] = sys_vm86(VM86_GET_AND_RESET_IRQ, r->irq);
        }
        r->freed = sys_vm86(VM86_FREE_IRQ, r->irq);
    }
    complete(&r->done);
    return 0;
}

} // namespace

KTEST(vm86, owned_line_signals_once_until_collected)
{
    soft_line line;
    KASSERT(line.irq, "no free legacy line");
    owner_run r = {};
    r.irq = line.irq;
    r.line = &line;
    init_completion(&r.done);
    struct task_struct *t = kthread_run(owner_thread, &r, "vm86owner");
    KASSERT(!IS_ERR(t));
    KASSERT(wait_for_completion_timeout(&r.done, 60 * HZ) != 0);

    KEXPECT_EQ(r.granted, (long)line.irq);
    for (int i = 0; i < 2; i++) {
        KEXPECT(r.bits[i], "interrupt %d not recorded", i);
        KEXPECT(r.signalled[i], "no signal for interrupt %d", i);
        KEXPECT(r.disabled[i], "the line stays on before interrupt %d is collected", i);
        KEXPECT_EQ(r.reset[i], 1, "interrupt %d", i);
        KEXPECT(r.enabled_after[i], "the line stays off after interrupt %d", i);
        KEXPECT_EQ(r.reset_again[i], 0, "interrupt %d", i);
    }
    KEXPECT_EQ(r.freed, 0);
    KEXPECT(irq_to_desc(line.irq)->action == nullptr);
    // Not the owner: nothing to collect or free.
    KEXPECT_EQ(sys_vm86(VM86_GET_AND_RESET_IRQ, line.irq), 0);
    KEXPECT_EQ(sys_vm86(VM86_FREE_IRQ, line.irq), 0);
}
