#pragma once
// Interrupt descriptors: one per interrupt number, created on demand, found
// by number without a lock.
#include <tovra/types.h>
#include <tovra/irq.h>
#include <tovra/atomic.h>
#include <tovra/spinlock_types.h>
#include <tovra/wait.h>

struct irqaction;
struct irq_affinity_notify;
struct proc_dir_entry;

// lock guards every field except kstat_irqs (per-CPU, bumped locally without
// a lock), threads_handled and threads_active (atomics); threads_oneshot
// changes only under lock.
struct irq_desc {
    struct irq_data irq_data;               // first: its address is the descriptor's
    unsigned int *kstat_irqs;               // per-CPU delivery counts
    irq_flow_handler_t handle_irq;          // handle_bad_irq by default
    struct irqaction *action;               // the handler chain
    unsigned int status_use_accessors;      // IRQ_* settings
    unsigned int core_internal_state__do_not_mess_with_it;   // IRQS_* (istate)
    unsigned int depth;                     // disable nesting; 0 enabled
    unsigned int wake_depth;                // wake-source enable nesting
    unsigned int irq_count;                 // spurious detection window
    unsigned long last_unhandled;           // jiffies
    unsigned int irqs_unhandled;
    atomic_t threads_handled;
    int threads_handled_last;
    bool threads_coalesced;                 // this interrupt joined a pending thread run
    u64 random_ip;                          // sampled by the hard handlers
    raw_spinlock_t lock;
    struct cpumask *percpu_enabled;         // per-CPU-device-id lines only
    const struct cpumask *affinity_hint;
    struct irq_affinity_notify *affinity_notify;
    cpumask_var_t pending_mask;             // affinity waiting for the next interrupt
    unsigned long threads_oneshot;          // threads yet to run before a one-shot unmask
    atomic_t threads_active;
    wait_queue_head_t wait_for_threads;     // synchronize_irq sleeps here
    struct proc_dir_entry *dir;
    int parent_irq;
    struct module *owner;
    const char *name;                       // the flow handler's, for /proc/interrupts
};
static_assert(__builtin_offsetof(struct irq_desc, irq_data) == 0);

extern "C" {
// The descriptor of irq, or NULL. No lock; descriptors are freed only by
// irq_free_descs, whose callers own the numbers.
struct irq_desc *irq_to_desc(unsigned int irq);

// Looks the descriptor up, checks its kind (check bit 0; bit 1 asks for a
// per-CPU-device-id line, else it must not be one), takes the chip's bus lock
// when bus is set, then the descriptor lock with interrupts saved in *flags.
// NULL, with nothing taken, when there is no descriptor or the check fails.
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
                                     unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

// Runs the line's flow handler: 0, or -EINVAL without descriptor. Local
// interrupts off.
int generic_handle_irq(unsigned int irq);
}

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
    return (struct irq_desc *)data;
}

static inline unsigned int irq_desc_get_irq(struct irq_desc *desc)
{
    return desc->irq_data.irq;
}

static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc)
{
    return &desc->irq_data;
}

static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc)
{
    return desc->irq_data.chip;
}

static inline void *irq_desc_get_chip_data(struct irq_desc *desc)
{
    return desc->irq_data.chip_data;
}

static inline void *irq_desc_get_handler_data(struct irq_desc *desc)
{
    return desc->irq_data.handler_data;
}

static inline struct msi_desc *irq_desc_get_msi_desc(struct irq_desc *desc)
{
    return desc->irq_data.msi_desc;
}

// Runs a descriptor's flow handler directly: for cascade handlers that
// already hold the child's descriptor.
static inline void generic_handle_irq_desc(unsigned int irq, struct irq_desc *desc)
{
    desc->handle_irq(irq, desc);
}

static inline bool irq_has_action(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc && desc->action != nullptr;
}

static inline bool irq_balancing_disabled(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc->status_use_accessors & IRQ_NO_BALANCING_MASK;
}

static inline bool irq_is_percpu(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc->status_use_accessors & IRQ_PER_CPU;
}

// Changes the flow handler of a line whose descriptor lock the caller holds.
static inline void __irq_set_handler_locked(unsigned int irq, irq_flow_handler_t handler)
{
    irq_to_desc(irq)->handle_irq = handler;
}

static inline void __irq_set_chip_handler_name_locked(unsigned int irq, struct irq_chip *chip,
                                                      irq_flow_handler_t handler, const char *name)
{
    struct irq_desc *desc = irq_to_desc(irq);
    desc->irq_data.chip = chip;
    desc->handle_irq = handler;
    desc->name = name;
}
