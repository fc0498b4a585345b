#pragma once
// Interrupt work: a callback queued from any context, NMI included, that
// runs soon on the queueing CPU.
#include <tovra/llist.h>
#include <tovra/percpu.h>

#define IRQ_WORK_PENDING 0x1UL      // queued, callback not started
#define IRQ_WORK_BUSY    0x2UL      // queued or callback running
#define IRQ_WORK_FLAGS   (IRQ_WORK_PENDING | IRQ_WORK_BUSY)
#define IRQ_WORK_LAZY    0x4UL      // waits for the next tick
#define IRQ_WORK_HARD_IRQ 0x8UL     // runs in hard-interrupt context

struct irq_work {
    unsigned long flags;
    struct llist_node llnode;
    void (*func)(struct irq_work *);
};
static_assert(__builtin_offsetof(struct irq_work, func) == 8, "irq_work layout");

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
    work->flags = 0;
    work->llnode.next = nullptr;
    work->func = func;
}

#define DEFINE_IRQ_WORK(name, f) struct irq_work name = { 0, { nullptr }, f }

extern "C" {
// False when already pending: the one run serves both requests.
bool irq_work_queue(struct irq_work *work);
// Runs this CPU's work of the current context: the hard list in hard
// interrupts, the normal one in tasks.
void irq_work_run(void);
bool irq_work_needs_cpu(void);
// Spins until the work is neither queued nor running.
void irq_work_sync(struct irq_work *work);
void arch_irq_work_raise(void);
DECLARE_PER_CPU(struct llist_head, hirq_work_list);
DECLARE_PER_CPU(int, irq_work_raised);
}

