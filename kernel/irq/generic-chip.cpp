// Generic interrupt chips: register-per-function controllers described by
// offsets, set up for a range of lines or as the chips of a domain, and
// their system-core power management.
#include <tovra/syscore_ops.h>
#include <tovra/init.h>
#include <tovra/irq_generic_chip.h>
#include <tovra/slab.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <tovra/export.h>

namespace {

struct irq_chip_generic *gc_of(struct irq_data *d)
{
    return (struct irq_chip_generic *)irq_data_get_irq_chip_data(d);
}

void __iomem *reg(struct irq_chip_generic *gc, unsigned long offset)
{
    return (char __iomem *)gc->reg_base + offset;
}

size_t chip_bytes(int num_ct)
{
    return sizeof(struct irq_chip_generic) + num_ct * sizeof(struct irq_chip_type);
}

} // namespace

extern "C" {

LIST_HEAD(gc_list);             // every generic chip set up, under gc_lock
DEFINE_RAW_SPINLOCK(gc_lock);

void irq_gc_noop(struct irq_data *d)
{
}
EXPORT_SYMBOL_GPL(irq_gc_noop);

// For chips with separate enable and disable registers.
void irq_gc_mask_disable_reg(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    u32 mask = d->mask;

    raw_spin_guard g(&gc->lock);
    irq_reg_writel(mask, reg(gc, ct->regs.disable));
    *ct->mask_cache &= ~mask;
}
EXPORT_SYMBOL_GPL(irq_gc_mask_disable_reg);

// For chips whose mask register masks the lines whose bit is set.
void irq_gc_mask_set_bit(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    u32 mask = d->mask;

    raw_spin_guard g(&gc->lock);
    *ct->mask_cache |= mask;
    irq_reg_writel(*ct->mask_cache, reg(gc, ct->regs.mask));
}
EXPORT_SYMBOL_GPL(irq_gc_mask_set_bit);

// For chips whose mask register masks the lines whose bit is clear.
void irq_gc_mask_clr_bit(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    u32 mask = d->mask;

    raw_spin_guard g(&gc->lock);
    *ct->mask_cache &= ~mask;
    irq_reg_writel(*ct->mask_cache, reg(gc, ct->regs.mask));
}
EXPORT_SYMBOL_GPL(irq_gc_mask_clr_bit);

void irq_gc_unmask_enable_reg(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    u32 mask = d->mask;

    raw_spin_guard g(&gc->lock);
    irq_reg_writel(mask, reg(gc, ct->regs.enable));
    *ct->mask_cache |= mask;
}
EXPORT_SYMBOL_GPL(irq_gc_unmask_enable_reg);

void irq_gc_ack_set_bit(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    u32 mask = d->mask;

    raw_spin_guard g(&gc->lock);
    irq_reg_writel(mask, reg(gc, ct->regs.ack));
}
EXPORT_SYMBOL_GPL(irq_gc_ack_set_bit);

void irq_gc_ack_clr_bit(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    u32 mask = ~d->mask;

    raw_spin_guard g(&gc->lock);
    irq_reg_writel(mask, reg(gc, ct->regs.ack));
}

void irq_gc_mask_disable_reg_and_ack(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    u32 mask = d->mask;

    raw_spin_guard g(&gc->lock);
    irq_reg_writel(mask, reg(gc, ct->regs.mask));
    irq_reg_writel(mask, reg(gc, ct->regs.ack));
}

void irq_gc_eoi(struct irq_data *d)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = irq_data_get_chip_type(d);
    u32 mask = d->mask;

    raw_spin_guard g(&gc->lock);
    irq_reg_writel(mask, reg(gc, ct->regs.eoi));
}

// Only records the wish: the driver's suspend code programs the wake
// registers from wake_active.
int irq_gc_set_wake(struct irq_data *d, unsigned int on)
{
    struct irq_chip_generic *gc = gc_of(d);
    u32 mask = d->mask;

    if (!(mask & gc->wake_enabled))
        return -EINVAL;

    raw_spin_guard g(&gc->lock);
    if (on)
        gc->wake_active |= mask;
    else
        gc->wake_active &= ~mask;
    return 0;
}

static void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct,
                                  unsigned int irq_base, void __iomem *reg_base,
                                  irq_flow_handler_t handler)
{
    raw_spin_lock_init(&gc->lock);
    gc->num_ct = num_ct;
    gc->irq_base = irq_base;
    gc->reg_base = reg_base;
    gc->chip_types->chip.name = name;
    gc->chip_types->handler = handler;
}

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct,
                                                unsigned int irq_base, void __iomem *reg_base,
                                                irq_flow_handler_t handler)
{
    if (num_ct < 1)
        return nullptr;
    auto *gc = (struct irq_chip_generic *)kzalloc(chip_bytes(num_ct), GFP_KERNEL);
    if (gc)
        irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
    return gc;
}
EXPORT_SYMBOL_GPL(irq_alloc_generic_chip);

// Points every chip type at the cache it uses (the chip's, or its own
// with IRQ_GC_MASK_CACHE_PER_TYPE) and may seed it from the hardware.
static void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags)
{
    struct irq_chip_type *ct = gc->chip_types;
    u32 *mskptr = &gc->mask_cache;
    unsigned long mskreg = ct->regs.mask;

    for (unsigned int i = 0; i < gc->num_ct; i++) {
        if (flags & IRQ_GC_MASK_CACHE_PER_TYPE) {
            mskptr = &ct[i].mask_cache_priv;
            mskreg = ct[i].regs.mask;
        }
        ct[i].mask_cache = mskptr;
        if (flags & IRQ_GC_INIT_MASK_CACHE)
            *mskptr = irq_reg_readl(reg(gc, mskreg));
    }
}

// Installs the first chip type on line irq_base + i for each set bit i.
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags,
                            unsigned int clr, unsigned int set)
{
    struct irq_chip_type *ct = gc->chip_types;
    struct irq_chip *chip = &ct->chip;
    unsigned int i;

    {
        raw_spin_guard g(&gc_lock);
        list_add_tail(&gc->list, &gc_list);
    }

    irq_gc_init_mask_cache(gc, flags);

    for (i = gc->irq_base; msk; msk >>= 1, i++) {
        if (!(msk & 1))
            continue;

        struct irq_data *d = irq_get_irq_data(i);
        if (!(flags & IRQ_GC_NO_MASK) && d) {
            if (chip->irq_calc_mask)
                chip->irq_calc_mask(d);
            else
                d->mask = 1u << (i - gc->irq_base);
        }
        irq_set_chip_and_handler(i, chip, ct->handler);
        irq_set_chip_data(i, gc);
        irq_modify_status(i, clr, set);
    }
    gc->irq_cnt = i - gc->irq_base;
}
EXPORT_SYMBOL_GPL(irq_setup_generic_chip);

// Called from a chip's irq_set_type, descriptor lock held.
int irq_setup_alt_chip(struct irq_data *d, unsigned int type)
{
    struct irq_chip_generic *gc = gc_of(d);
    struct irq_chip_type *ct = gc->chip_types;

    for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
        if (ct->type & type) {
            d->chip = &ct->chip;
            irq_data_to_desc(d)->handle_irq = ct->handler;
            return 0;
        }
    }
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(irq_setup_alt_chip);

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr,
                             unsigned int set)
{
    {
        raw_spin_guard g(&gc_lock);
        list_del(&gc->list);
    }

    for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
        if (!(msk & 1))
            continue;
        irq_set_handler(i, nullptr);
        irq_set_chip(i, &no_irq_chip);
        irq_set_chip_data(i, nullptr);
        irq_modify_status(i, clr, set);
    }
}
EXPORT_SYMBOL_GPL(irq_remove_generic_chip);

int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct,
                                   const char *name, irq_flow_handler_t handler,
                                   unsigned int clr, unsigned int set,
                                   enum irq_gc_flags gcflags)
{
    if (d->gc)
        return -EBUSY;
    // A chip's lines are bits of one 32-bit register and of installed.
    if (irqs_per_chip < 1 || irqs_per_chip > 32 || num_ct < 1)
        return -EINVAL;

    unsigned int numchips = DIV_ROUND_UP(d->revmap_size, (unsigned int)irqs_per_chip);
    if (!numchips)
        return -EINVAL;

    // Bundle, pointer array and the chips in one zeroed block; each chip
    // aligned for its fields.
    constexpr size_t align = alignof(struct irq_chip_generic);
    size_t gc_sz = (chip_bytes(num_ct) + align - 1) & ~(align - 1);
    size_t head = sizeof(struct irq_domain_chip_generic) + numchips * sizeof(struct irq_chip_generic *);
    head = (head + align - 1) & ~(align - 1);
    size_t sz;
    if (__builtin_mul_overflow(gc_sz, (size_t)numchips, &sz) ||
        __builtin_add_overflow(sz, head, &sz))
        return -ENOMEM;

    auto *dgc = (struct irq_domain_chip_generic *)kzalloc(sz, GFP_KERNEL);
    if (!dgc)
        return -ENOMEM;
    dgc->irqs_per_chip = irqs_per_chip;
    dgc->num_chips = numchips;
    dgc->irq_flags_to_set = set;
    dgc->irq_flags_to_clear = clr;
    dgc->gc_flags = gcflags;
    d->gc = dgc;

    char *tmp = (char *)dgc + head;
    for (unsigned int i = 0; i < numchips; i++, tmp += gc_sz) {
        auto *gc = (struct irq_chip_generic *)tmp;
        dgc->gc[i] = gc;
        irq_init_generic_chip(gc, name, num_ct, i * irqs_per_chip, nullptr, handler);
        gc->domain = d;
        raw_spin_guard g(&gc_lock);
        list_add_tail(&gc->list, &gc_list);
    }
    d->name = name;
    return 0;
}
EXPORT_SYMBOL_GPL(irq_alloc_domain_generic_chips);

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq)
{
    struct irq_domain_chip_generic *dgc = d->gc;
    if (!dgc)
        return nullptr;
    unsigned int idx = hw_irq / dgc->irqs_per_chip;
    if (idx >= dgc->num_chips)
        return nullptr;
    return dgc->gc[idx];
}
EXPORT_SYMBOL_GPL(irq_get_domain_generic_chip);

// The map operation of irq_generic_chip_ops, under irq_domain_mutex.
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw_irq)
{
    struct irq_data *data = irq_get_irq_data(virq);
    struct irq_domain_chip_generic *dgc = d->gc;
    if (!dgc)
        return -ENODEV;
    if (!data)
        return -EINVAL;

    unsigned long idx = hw_irq / dgc->irqs_per_chip;
    if (idx >= dgc->num_chips)
        return -EINVAL;
    struct irq_chip_generic *gc = dgc->gc[idx];
    idx = hw_irq % dgc->irqs_per_chip;

    if (test_bit(idx, &gc->unused))
        return -ENOTSUPP;
    if (test_bit(idx, &gc->installed))
        return -EBUSY;

    struct irq_chip_type *ct = gc->chip_types;
    struct irq_chip *chip = &ct->chip;

    // The first line of a chip seeds its caches; the driver has set the
    // register base by then.
    if (!gc->installed) {
        unsigned long flags;
        raw_spin_lock_irqsave(&gc->lock, flags);
        irq_gc_init_mask_cache(gc, (enum irq_gc_flags)dgc->gc_flags);
        raw_spin_unlock_irqrestore(&gc->lock, flags);
    }
    set_bit(idx, &gc->installed);

    if (chip->irq_calc_mask)
        chip->irq_calc_mask(data);
    else
        data->mask = 1u << idx;

    irq_set_chip_and_handler(virq, chip, ct->handler);
    irq_set_chip_data(virq, gc);
    irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
    return 0;
}

const struct irq_domain_ops irq_generic_chip_ops = {
    .map = irq_map_generic_chip,
    .xlate = irq_domain_xlate_onetwocell,
};
EXPORT_SYMBOL_GPL(irq_generic_chip_ops);

// The line that stands for the chip in power management: irq_base outside
// a domain, else the line mapped to its lowest installed hardware number.
static struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc)
{
    if (!gc->domain)
        return irq_get_irq_data(gc->irq_base);
    if (!gc->installed)
        return nullptr;
    unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + __ffs(gc->installed));
    return virq ? irq_get_irq_data(virq) : nullptr;
}

// Calls one power-management operation of every chip that has it. The
// system-core calls run on one CPU with interrupts off, so the list cannot
// change under the walk.
static void irq_gc_call_all(void (*irq_chip::*op)(struct irq_data *))
{
    struct irq_chip_generic *gc;
    list_for_each_entry(gc, &gc_list, list) {
        struct irq_chip_type *ct = gc->chip_types;
        if (ct->chip.*op) {
            struct irq_data *data = irq_gc_get_irq_data(gc);
            if (data)
                (ct->chip.*op)(data);
        }
    }
}

int irq_gc_suspend(void)
{
    irq_gc_call_all(&irq_chip::irq_suspend);
    return 0;
}

void irq_gc_resume(void)
{
    irq_gc_call_all(&irq_chip::irq_resume);
}

void irq_gc_shutdown(void)
{
    irq_gc_call_all(&irq_chip::irq_pm_shutdown);
}

static struct syscore_ops irq_gc_syscore_ops = {
    .suspend = irq_gc_suspend,
    .resume = irq_gc_resume,
    .shutdown = irq_gc_shutdown,
};

static int __init irq_gc_init_ops(void)
{
    register_syscore_ops(&irq_gc_syscore_ops);
    return 0;
}
device_initcall(irq_gc_init_ops);

} // extern "C"
