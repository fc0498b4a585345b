#pragma once
// Generic interrupt chips: the chip operations of the common controller
// that has one 32-bit register per function (enable, disable, mask,
// acknowledge, end-of-interrupt, type, polarity) with one bit per line. A
// driver describes register offsets; these operations do the writes.
#include <tovra/types.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/irqdomain.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/kernel.h>
#include <x86/io.h>

// Register offsets from the chip's reg_base.
struct irq_chip_regs {
    unsigned long enable;
    unsigned long disable;
    unsigned long mask;
    unsigned long ack;
    unsigned long eoi;
    unsigned long type;
    unsigned long polarity;
};

// One flow type a generic chip serves.
struct irq_chip_type {
    struct irq_chip chip;
    struct irq_chip_regs regs;
    irq_flow_handler_t handler;
    u32 type;                       // the IRQ_TYPE_* bits this type serves
    u32 mask_cache_priv;            // with IRQ_GC_MASK_CACHE_PER_TYPE
    u32 *mask_cache;                // the chip's mask_cache or mask_cache_priv
};

// lock serialises the register writes and the caches; the operations run
// under the descriptor lock, so it is taken without disabling interrupts.
struct irq_chip_generic {
    raw_spinlock_t lock;
    void __iomem *reg_base;
    unsigned int irq_base;          // first line, or first hardware number in a domain
    unsigned int irq_cnt;           // lines set up
    u32 mask_cache;
    u32 type_cache;
    u32 polarity_cache;
    u32 wake_enabled;               // lines that may be wake sources
    u32 wake_active;                // lines that are wake sources now
    unsigned int num_ct;
    void *private_;
    unsigned long installed;        // bit per line mapped (domain chips)
    unsigned long unused;           // bit per line that must not be mapped
    struct irq_domain *domain;
    struct list_head list;          // on gc_list, under gc_lock
    struct irq_chip_type chip_types[];  // num_ct entries
};

enum irq_gc_flags {
    IRQ_GC_INIT_MASK_CACHE     = 1 << 0,    // read the mask register into the cache
    IRQ_GC_INIT_NESTED_LOCK    = 1 << 1,    // no effect on behaviour here
    IRQ_GC_MASK_CACHE_PER_TYPE = 1 << 2,    // each chip type has its own cache and register
    IRQ_GC_NO_MASK             = 1 << 3,    // leave irq_data.mask alone
};

extern "C" {
extern const struct irq_domain_ops irq_generic_chip_ops;

// Chip operations; each runs under the descriptor lock.
void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
// -EINVAL unless the line may be a wake source.
int irq_gc_set_wake(struct irq_data *d, unsigned int on);

// Set-up, from task context. irq_alloc_generic_chip returns NULL when
// memory is short.
struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct,
                                                unsigned int irq_base, void __iomem *reg_base,
                                                irq_flow_handler_t handler);
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags,
                            unsigned int clr, unsigned int set);
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr,
                             unsigned int set);

// Chips of a domain: 0, -EBUSY, -EINVAL or -ENOMEM.
int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct,
                                   const char *name, irq_flow_handler_t handler,
                                   unsigned int clr, unsigned int set,
                                   enum irq_gc_flags gcflags);
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq);

// System-core power management of every generic chip.
int irq_gc_suspend(void);
void irq_gc_resume(void);
void irq_gc_shutdown(void);
}

static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d)
{
    return container_of(d->chip, struct irq_chip_type, chip);
}

static inline void irq_gc_lock(struct irq_chip_generic *gc)
{
    raw_spin_lock(&gc->lock);
}

static inline void irq_gc_unlock(struct irq_chip_generic *gc)
{
    raw_spin_unlock(&gc->lock);
}

static inline void irq_reg_writel(u32 val, void __iomem *addr)
{
    writel(val, addr);
}

static inline u32 irq_reg_readl(void __iomem *addr)
{
    return readl(addr);
}
