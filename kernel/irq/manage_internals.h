#pragma once
// Private to the request, spurious, autoprobe, suspend and affinity files of
// the interrupt core.
#include "internals.h"
#include <tovra/jiffies.h>
#include <tovra/mutex.h>
#include <tovra/list.h>
#include <tovra/spinlock_types.h>

// Handler threads run SCHED_FIFO at this priority.
#define IRQ_THREAD_PRIORITY 50

// How often lines disabled as spurious are polled, and how far apart two
// unhandled interrupts may be and still count together (100 ms).
#define POLL_SPURIOUS_IRQ_INTERVAL (HZ / 10)

struct callback_head;

extern "C" {
// Misrouted-interrupt recovery: 0 off, 1 for unhandled interrupts, 2 also
// for handled ones of IRQ_REQ_IRQPOLL lines and line 0.
extern int irqfixup;
// Pollers running; only the one that raised it from 0 polls.
extern atomic_t irq_poll_active;
extern int irq_poll_cpu;
// Held from probe_irq_on to probe_irq_off or probe_irq_mask.
extern struct mutex probing_active;

// Notifiers waiting for the "affinity-cb" thread.
extern struct list_head affinity_list;
extern raw_spinlock_t affinity_list_lock;

// The poll timer's function: runs the handlers of lines disabled as
// spurious (interrupts disabled around each line).
void poll_spurious_irqs(unsigned long dummy);

// The handler thread, at its start and before each run: follows the line's
// affinity when told to.
void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action);
// The hard handler of a nested line: never called, warns.
irqreturn_t irq_nested_primary_handler(int irq, void *dev_id);
// The exit hook of a handler thread (see manage.cpp).
void irq_thread_dtor(struct callback_head *unused);
}

namespace spurious {
// Reports of bad handler results still allowed (100 over the system's life).
extern int bad_return_reports_left;
// Arms the poll timer POLL_SPURIOUS_IRQ_INTERVAL from now.
void arm_poll_timer();
}

namespace affinity {
// The "affinity-cb" thread, NULL until it exists.
extern struct task_struct *notify_task;
// Tests only: this task's next attempt to create the thread fails as if
// memory had run out (one failure, then the hook clears itself).
extern struct task_struct *create_fails_for;
// A CPU list of "irqaffinity=": false, with mask untouched, unless it names
// a possible CPU; then mask holds the possible CPUs it names.
bool parse_boot_list(const char *str, struct cpumask *mask);
}
