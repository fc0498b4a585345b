#pragma once
// Interrupt lines as controller drivers see them: the chip operations, the
// per-line data a chip works on, trigger types and line settings, the
// set-up calls and the flow handlers.
#include <tovra/types.h>
#include <tovra/cpumask.h>
#include <tovra/irqreturn.h>
#include <tovra/irqnr.h>
#include <tovra/module.h>

struct irq_desc;
struct irq_data;
struct irq_domain;
struct msi_desc;
struct seq_file;

// An interrupt's flow handler, called as (irq, descriptor) in hard-interrupt
// context with local interrupts off.
typedef void (*irq_flow_handler_t)(unsigned int irq, struct irq_desc *desc);

// Trigger types: the low four bits of the request flags, of the settings
// and of the line state.
#define IRQ_TYPE_NONE              0x00000000
#define IRQ_TYPE_EDGE_RISING       0x00000001
#define IRQ_TYPE_EDGE_FALLING      0x00000002
#define IRQ_TYPE_EDGE_BOTH         (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING)
#define IRQ_TYPE_LEVEL_HIGH        0x00000004
#define IRQ_TYPE_LEVEL_LOW         0x00000008
#define IRQ_TYPE_LEVEL_MASK        (IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH)
#define IRQ_TYPE_SENSE_MASK        0x0000000f
#define IRQ_TYPE_DEFAULT           IRQ_TYPE_SENSE_MASK
#define IRQ_TYPE_PROBE             0x00000010

// Line settings (the descriptor's status_use_accessors): the configured
// trigger in the low four bits, then these. Changed through
// irq_modify_status and its wrappers.
#define IRQ_LEVEL                  (1 << 8)
#define IRQ_PER_CPU                (1 << 9)
#define IRQ_NOPROBE                (1 << 10)
#define IRQ_NOREQUEST              (1 << 11)
#define IRQ_NOAUTOEN               (1 << 12)             // not enabled by the first request
#define IRQ_NO_BALANCING           (1 << 13)
#define IRQ_MOVE_PCNTXT            (1 << 14)
#define IRQ_NESTED_THREAD          (1 << 15)             // handled from a parent's thread
#define IRQ_NOTHREAD               (1 << 16)             // never forced into a thread
#define IRQ_PER_CPU_DEVID          (1 << 17)
#define IRQ_IS_POLLED              (1 << 18)
#define IRQ_NO_SOFTIRQ_CALL        (1 << 19)             // its forced thread leaves softirqs to others

// The settings callers may change.
#define _IRQF_MODIFY_MASK \
    (IRQ_TYPE_SENSE_MASK | IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOAUTOEN | IRQ_MOVE_PCNTXT | \
     IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_NOTHREAD |    \
     IRQ_PER_CPU_DEVID | IRQ_IS_POLLED | IRQ_NO_SOFTIRQ_CALL)
static_assert(_IRQF_MODIFY_MASK == 0xfff0f);

#define IRQ_NO_BALANCING_MASK (IRQ_PER_CPU | IRQ_NO_BALANCING)

// Results of irq_set_affinity and irq_set_type.
#define IRQ_SET_MASK_OK            0                     // the core copies the mask or type
#define IRQ_SET_MASK_OK_NOCOPY     1                     // the chip stored it itself

// The chip's view of one line, embedded first in its descriptor.
struct irq_data {
    u32 mask;                       // precomputed register bit, for generic chips
    unsigned int irq;
    unsigned long hwirq;            // number inside its domain
    unsigned int node;              // memory node of the descriptor; -1 none
    unsigned int state_use_accessors;   // IRQD_* bits; only through the irqd_ accessors
    struct irq_chip *chip;          // never NULL once set up: no_irq_chip by default
    struct irq_domain *domain;
    void *handler_data;             // the flow handler's
    void *chip_data;                // the chip's
    struct msi_desc *msi_desc;
    cpumask_var_t affinity;         // CPUs the line is routed to
};

// Line state bits (irq_data.state_use_accessors).
#define IRQD_TRIGGER_MASK          0xf
#define IRQD_SETAFFINITY_PENDING   (1 << 8)
#define IRQD_NO_BALANCING          (1 << 10)
#define IRQD_PER_CPU               (1 << 11)
#define IRQD_AFFINITY_SET          (1 << 12)
#define IRQD_LEVEL                 (1 << 13)
#define IRQD_WAKEUP_STATE          (1 << 14)
#define IRQD_MOVE_PCNTXT           (1 << 15)             // affinity may change in process context
#define IRQD_IRQ_DISABLED          (1 << 16)
#define IRQD_IRQ_MASKED            (1 << 17)
#define IRQD_IRQ_INPROGRESS        (1 << 18)             // a hard handler runs right now

static inline bool irqd_is_setaffinity_pending(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_SETAFFINITY_PENDING;
}

static inline bool irqd_is_per_cpu(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_PER_CPU;
}

static inline bool irqd_can_balance(struct irq_data *d)
{
    return !(d->state_use_accessors & (IRQD_PER_CPU | IRQD_NO_BALANCING));
}

static inline bool irqd_affinity_was_set(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_AFFINITY_SET;
}

static inline void irqd_mark_affinity_was_set(struct irq_data *d)
{
    d->state_use_accessors |= IRQD_AFFINITY_SET;
}

static inline u32 irqd_get_trigger_type(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_TRIGGER_MASK;
}

// For chips whose irq_set_type stores the type itself (IRQ_SET_MASK_OK_NOCOPY).
static inline void irqd_set_trigger_type(struct irq_data *d, u32 type)
{
    d->state_use_accessors &= ~IRQD_TRIGGER_MASK;
    d->state_use_accessors |= type & IRQD_TRIGGER_MASK;
}

static inline bool irqd_is_level_type(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_LEVEL;
}

static inline bool irqd_is_wakeup_set(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_WAKEUP_STATE;
}

static inline bool irqd_can_move_in_process_context(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_MOVE_PCNTXT;
}

static inline bool irqd_irq_disabled(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_IRQ_DISABLED;
}

static inline bool irqd_irq_masked(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_IRQ_MASKED;
}

static inline bool irqd_irq_inprogress(struct irq_data *d)
{
    return d->state_use_accessors & IRQD_IRQ_INPROGRESS;
}

// A controller's operations on its lines. Every operation takes the line's
// irq_data and is called with the descriptor lock held, except the bus-lock
// pair; each may be NULL unless its comment says otherwise.
struct irq_chip {
    const char *name;                                   // shown in /proc/interrupts
    unsigned int (*irq_startup)(struct irq_data *data); // NULL: irq_enable
    void (*irq_shutdown)(struct irq_data *data);
    void (*irq_enable)(struct irq_data *data);          // NULL: irq_unmask
    void (*irq_disable)(struct irq_data *data);         // NULL: lazy disable
    void (*irq_ack)(struct irq_data *data);
    void (*irq_mask)(struct irq_data *data);
    void (*irq_mask_ack)(struct irq_data *data);        // preferred over mask + ack
    void (*irq_unmask)(struct irq_data *data);
    void (*irq_eoi)(struct irq_data *data);
    // IRQ_SET_MASK_OK, IRQ_SET_MASK_OK_NOCOPY or a negative error.
    int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
    int (*irq_retrigger)(struct irq_data *data);        // non-zero on success
    // IRQ_SET_MASK_OK, IRQ_SET_MASK_OK_NOCOPY or a negative error.
    int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
    int (*irq_set_wake)(struct irq_data *data, unsigned int on);
    // Slow-bus chips: lock before the descriptor lock is taken; write the
    // cached state out after it is released.
    void (*irq_bus_lock)(struct irq_data *data);
    void (*irq_bus_sync_unlock)(struct irq_data *data);
    void (*irq_cpu_online)(struct irq_data *data);
    void (*irq_cpu_offline)(struct irq_data *data);
    void (*irq_suspend)(struct irq_data *data);
    void (*irq_resume)(struct irq_data *data);
    void (*irq_pm_shutdown)(struct irq_data *data);
    void (*irq_calc_mask)(struct irq_data *data);
    void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
    // Whether an interrupt of the level line was delivered to a CPU that
    // has not yet ended it (taken it, or got to take it).
    bool (*irq_in_flight)(struct irq_data *data);
    unsigned long flags;                                // IRQCHIP_*
};

#define IRQCHIP_SET_TYPE_MASKED    (1 << 0)              // mask around irq_set_type
#define IRQCHIP_EOI_IF_HANDLED     (1 << 1)              // end-of-interrupt only when handled
#define IRQCHIP_MASK_ON_SUSPEND    (1 << 2)
#define IRQCHIP_ONOFFLINE_ENABLED  (1 << 3)              // online/offline hooks only for enabled lines
#define IRQCHIP_SKIP_SET_WAKE      (1 << 4)
#define IRQCHIP_ONESHOT_SAFE       (1 << 5)              // its lines need no one-shot masking

extern "C" {
// "none": what every new descriptor points at; acknowledging on it reports a
// bad interrupt.
extern struct irq_chip no_irq_chip;
// "dummy": for lines that need no hardware action.
extern struct irq_chip dummy_irq_chip;

// All CPUs at start-up; where lines go unless told otherwise.
extern struct cpumask irq_default_affinity;

// Flow handlers.
void handle_level_irq(unsigned int irq, struct irq_desc *desc);
void handle_edge_irq(unsigned int irq, struct irq_desc *desc);
void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc);
void handle_simple_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_irq(unsigned int irq, struct irq_desc *desc);
void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc);
void handle_bad_irq(unsigned int irq, struct irq_desc *desc);
// From a parent line's handler thread; may sleep.
void handle_nested_irq(unsigned int irq);

// Set-up. Each locks the descriptor; a number without one gives -EINVAL.
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
struct irq_data *irq_get_irq_data(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip,
                                   irq_flow_handler_t handle, const char *name);
// May sleep. -EINVAL without descriptor or when already per-CPU; -ENOMEM.
int irq_set_percpu_devid(unsigned int irq);

// CPU hot-plug: the chips' per-CPU hooks for every line.
void irq_cpu_online(void);
void irq_cpu_offline(void);

// Chips call these at their acknowledge step, descriptor lock held, to
// carry out a pending affinity change.
void irq_move_irq(struct irq_data *data);
void irq_move_masked_irq(struct irq_data *data);

// Descriptor allocation. May sleep. The first number, or -EINVAL, -EEXIST,
// -ENOMEM.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner);
void irq_free_descs(unsigned int from, unsigned int cnt);
// Marks numbers used without descriptors: 0, -EINVAL or -EEXIST.
int irq_reserve_irqs(unsigned int from, unsigned int cnt);
void dynamic_irq_cleanup(unsigned int irq);

// Per-CPU delivery counts; 0 for a number without descriptor.
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);

int early_irq_init(void);
}

#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, THIS_MODULE)
#define irq_alloc_desc(node)                  irq_alloc_descs(-1, 0, 1, node)
#define irq_alloc_desc_at(at, node)           irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node)       irq_alloc_descs(-1, from, 1, node)

static inline void irq_free_desc(unsigned int irq)
{
    irq_free_descs(irq, 1);
}

static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip,
                                            irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 0, nullptr);
}

// A cascade's parent line: no request, no probe, no thread; started at once.
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 1, nullptr);
}

static inline void irq_set_status_flags(unsigned int irq, unsigned long set)
{
    irq_modify_status(irq, 0, set);
}

static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr)
{
    irq_modify_status(irq, clr, 0);
}

static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nothread(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOTHREAD); }
static inline void irq_set_thread(unsigned int irq) { irq_modify_status(irq, IRQ_NOTHREAD, 0); }

static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
    if (nest)
        irq_set_status_flags(irq, IRQ_NESTED_THREAD);
    else
        irq_clear_status_flags(irq, IRQ_NESTED_THREAD);
}

static inline struct irq_chip *irq_get_chip(unsigned int irq)
{
    struct irq_data *d = irq_get_irq_data(irq);
    return d ? d->chip : nullptr;
}

static inline void *irq_get_chip_data(unsigned int irq)
{
    struct irq_data *d = irq_get_irq_data(irq);
    return d ? d->chip_data : nullptr;
}

static inline void *irq_get_handler_data(unsigned int irq)
{
    struct irq_data *d = irq_get_irq_data(irq);
    return d ? d->handler_data : nullptr;
}

static inline struct msi_desc *irq_get_msi_desc(unsigned int irq)
{
    struct irq_data *d = irq_get_irq_data(irq);
    return d ? d->msi_desc : nullptr;
}

static inline u32 irq_get_trigger_type(unsigned int irq)
{
    struct irq_data *d = irq_get_irq_data(irq);
    return d ? irqd_get_trigger_type(d) : 0;
}

static inline struct irq_chip *irq_data_get_irq_chip(struct irq_data *d)
{
    return d->chip;
}

static inline void *irq_data_get_irq_chip_data(struct irq_data *d)
{
    return d->chip_data;
}

static inline void *irq_data_get_irq_handler_data(struct irq_data *d)
{
    return d->handler_data;
}

static inline struct msi_desc *irq_data_get_msi(struct irq_data *d)
{
    return d->msi_desc;
}
