// Generic interrupt chips against a register block in memory: set-up of a
// line range, the register writes of each operation, per-type mask caches,
// wake sources, the chips of a domain and their power management.
#include <tovra/ktest.h>
#include <tovra/irq_generic_chip.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include "internals.h"

namespace {

// Register offsets of the fake controller; each register is one u32.
enum : unsigned long { R_ENABLE = 0, R_DISABLE = 4, R_MASK = 8, R_ACK = 12, R_EOI = 16, R_MASK2 = 20 };
// Must cover the highest offset above: R_MASK2 at byte 20 is index 5, the last of six.
constexpr int NREGS = 6;

// Ordinary memory used as the chip's reg_base. Offsets are in bytes, so at() divides by the
// register size: R_ACK, 12, is regs[3].
struct fake_ctrl {
    u32 regs[NREGS];
    u32 &at(unsigned long off) { return regs[off / 4]; }
};

void describe(struct irq_chip_type *ct, unsigned long mask_reg)
{
    ct->regs.enable = R_ENABLE;
    ct->regs.disable = R_DISABLE;
    ct->regs.mask = mask_reg;
    ct->regs.ack = R_ACK;
    ct->regs.eoi = R_EOI;
}

} // namespace

// Lines irq_base + i for the set bits i: each gets the chip, its handler,
// the chip data and its register bit; the mask cache starts from the
// hardware.
KTEST(irq_generic_chip, setup_installs_the_masked_lines)
{
    static fake_ctrl hw;
    // Written before set-up, which copies it into the mask cache.
    hw.at(R_MASK) = 0xa5;
    int base = irq_alloc_descs(-1, 1, 8, -1);
    KASSERT(base > 0);
    struct irq_chip_generic *gc = irq_alloc_generic_chip("gctest", 1, base, hw.regs, handle_level_irq);
    KASSERT(gc);
    describe(gc->chip_types, R_MASK);

    const u32 msk = 0x2d;   // lines 0, 2, 3 and 5
    irq_setup_generic_chip(gc, msk, IRQ_GC_INIT_MASK_CACHE, 0, IRQ_NOTHREAD);
    // The set-up loop stops once the shifted mask is zero, so clear bits below the top one count
    // too: 0x2d has its top bit at 5, which gives 6, not the 4 lines installed.
    KEXPECT_EQ(gc->irq_cnt, 6u, "one past the highest line");
    KEXPECT_EQ(gc->mask_cache, 0xa5u);
    // Without IRQ_GC_MASK_CACHE_PER_TYPE the type points at the cache of the chip itself.
    KEXPECT_EQ(gc->chip_types->mask_cache, &gc->mask_cache);
    for (unsigned int i = 0; i < 8; i++) {
        struct irq_desc *desc = irq_to_desc(base + i);
        bool set = msk & (1u << i);
        KEXPECT_EQ(desc->irq_data.chip == &gc->chip_types->chip, set, "line %u", i);
        KEXPECT_EQ(desc->handle_irq == handle_level_irq, set, "line %u", i);
        KEXPECT_EQ(desc->irq_data.chip_data == gc, set, "line %u", i);
        KEXPECT_EQ(desc->irq_data.mask, set ? 1u << i : 0u, "line %u", i);
        KEXPECT_EQ(!!(desc->status_use_accessors & IRQ_NOTHREAD), set, "line %u", i);
    }

    // The arguments are clear, then set: the flag that set-up added is now the one to clear.
    irq_remove_generic_chip(gc, msk, IRQ_NOTHREAD, 0);
    for (unsigned int i = 0; i < 8; i++) {
        struct irq_desc *desc = irq_to_desc(base + i);
        KEXPECT(desc->irq_data.chip == &no_irq_chip, "line %u", i);
        KEXPECT(desc->irq_data.chip_data == nullptr, "line %u", i);
        KEXPECT(!(desc->status_use_accessors & IRQ_NOTHREAD), "line %u", i);
    }
    // Removal only unlinks the chip and resets its lines; the memory stays with the caller. It is
    // freed last, when neither gc_list nor a descriptor points into it.
    kfree(gc);
    irq_free_descs(base, 8);
}

// Each operation writes its register; the cache follows the mask state.
KTEST(irq_generic_chip, operations_write_their_registers)
{
    struct {
        const char *name;
        void (*op)(struct irq_data *);
        // Chosen so that a change shows: operations that clear the line's bit in the cache start
        // from 0x5 and end at 0x1, those that set it go from 0x1 to 0x5. Bit 0 belongs to another
        // line and must survive.
        u32 cache_before;
        // Expected registers (enable, disable, mask, ack, eoi) and cache;
        // the line's bit is 0x4, untouched registers keep 0xeeeeeeee.
        u32 regs[5];
        u32 cache;
    } const cases[] = {
        { "noop", irq_gc_noop, 0x1, { 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee }, 0x1 },
        { "mask_disable_reg", irq_gc_mask_disable_reg, 0x5,
          { 0xeeeeeeee, 0x4, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee }, 0x1 },
        { "mask_set_bit", irq_gc_mask_set_bit, 0x1,
          { 0xeeeeeeee, 0xeeeeeeee, 0x5, 0xeeeeeeee, 0xeeeeeeee }, 0x5 },
        { "mask_clr_bit", irq_gc_mask_clr_bit, 0x5,
          { 0xeeeeeeee, 0xeeeeeeee, 0x1, 0xeeeeeeee, 0xeeeeeeee }, 0x1 },
        { "unmask_enable_reg", irq_gc_unmask_enable_reg, 0x1,
          { 0x4, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee }, 0x5 },
        { "ack_set_bit", irq_gc_ack_set_bit, 0x1,
          { 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0x4, 0xeeeeeeee }, 0x1 },
        { "ack_clr_bit", irq_gc_ack_clr_bit, 0x1,
          { 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, ~0x4u, 0xeeeeeeee }, 0x1 },
        { "mask_disable_reg_and_ack", irq_gc_mask_disable_reg_and_ack, 0x1,
          { 0xeeeeeeee, 0xeeeeeeee, 0x4, 0x4, 0xeeeeeeee }, 0x1 },
        { "eoi", irq_gc_eoi, 0x1, { 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0xeeeeeeee, 0x4 }, 0x1 },
    };
    static fake_ctrl hw;
    int base = irq_alloc_descs(-1, 1, 3, -1);
    KASSERT(base > 0);
    struct irq_chip_generic *gc = irq_alloc_generic_chip("gcops", 1, base, hw.regs, handle_level_irq);
    KASSERT(gc);
    describe(gc->chip_types, R_MASK);
    // No flags, so the cache is not read from the hardware; each case below sets its own.
    irq_setup_generic_chip(gc, 0x7, (enum irq_gc_flags)0, 0, 0);
    // The third line of the chip, whose register bit is 1 << 2 = 0x4.
    struct irq_data *d = irq_get_irq_data(base + 2);

    for (const auto &c : cases) {
        // Refilled for each case, so that a write left by the previous operation cannot pass for
        // one of this operation, and a stray write to another register shows.
        memset(hw.regs, 0xee, sizeof(hw.regs));
        // The operations reach this same field through ct->mask_cache, as set-up ran without
        // per-type caches.
        gc->mask_cache = c.cache_before;
        c.op(d);
        for (int r = 0; r < 5; r++)
            KEXPECT_EQ(hw.regs[r], c.regs[r], "%s: register %d", c.name, r);
        KEXPECT_EQ(gc->mask_cache, c.cache, "%s", c.name);
    }
    irq_remove_generic_chip(gc, 0x7, 0, 0);
    kfree(gc);
    irq_free_descs(base, 3);
}

// With a cache per chip type, masking through one type leaves the other
// type's cache and register alone; the alternate type is chosen by trigger.
KTEST(irq_generic_chip, per_type_caches_stay_apart)
{
    static fake_ctrl hw;
    hw.at(R_MASK) = 0x10;
    hw.at(R_MASK2) = 0x20;
    int base = irq_alloc_descs(-1, 1, 2, -1);
    KASSERT(base > 0);
    struct irq_chip_generic *gc = irq_alloc_generic_chip("gctypes", 2, base, hw.regs, handle_level_irq);
    KASSERT(gc);
    struct irq_chip_type *ct = gc->chip_types;
    describe(&ct[0], R_MASK);
    describe(&ct[1], R_MASK2);
    // irq_setup_alt_chip takes the first type sharing a bit with the requested trigger, so the two
    // masks must not overlap. IRQ_TYPE_EDGE_RISING is one bit of IRQ_TYPE_EDGE_BOTH and therefore
    // selects ct[1].
    ct[0].type = IRQ_TYPE_LEVEL_MASK;
    ct[1].type = IRQ_TYPE_EDGE_BOTH;
    ct[1].handler = handle_edge_irq;
    // Both types get the same operation; which cache and register it touches depends on the type
    // that d->chip belongs to.
    ct[0].chip.irq_mask = ct[1].chip.irq_mask = irq_gc_mask_set_bit;
    irq_setup_generic_chip(gc, 0x3, (enum irq_gc_flags)(IRQ_GC_INIT_MASK_CACHE | IRQ_GC_MASK_CACHE_PER_TYPE),
                           0, 0);
    KEXPECT_EQ(ct[0].mask_cache, &ct[0].mask_cache_priv);
    KEXPECT_EQ(ct[1].mask_cache, &ct[1].mask_cache_priv);
    KEXPECT_EQ(ct[0].mask_cache_priv, 0x10u);
    KEXPECT_EQ(ct[1].mask_cache_priv, 0x20u);

    struct irq_data *d = irq_get_irq_data(base + 1);
    // Set-up installed ct[0] on every line, so this call has to switch both the chip and the flow
    // handler.
    KEXPECT_EQ(irq_setup_alt_chip(d, IRQ_TYPE_EDGE_RISING), 0);
    KEXPECT_EQ(d->chip, &ct[1].chip);
    KEXPECT(irq_to_desc(base + 1)->handle_irq == handle_edge_irq);
    KEXPECT_EQ(irq_setup_alt_chip(d, IRQ_TYPE_PROBE), -EINVAL, "no type serves it");
    KEXPECT_EQ(d->chip, &ct[1].chip, "unchanged by the refusal");

    d->chip->irq_mask(d);
    KEXPECT_EQ(ct[1].mask_cache_priv, 0x22u);
    KEXPECT_EQ(hw.at(R_MASK2), 0x22u);
    KEXPECT_EQ(ct[0].mask_cache_priv, 0x10u, "the other type's cache");
    KEXPECT_EQ(hw.at(R_MASK), 0x10u, "the other type's register");
    KEXPECT_EQ(gc->mask_cache, 0u, "the chip-wide cache is not used");

    irq_remove_generic_chip(gc, 0x3, 0, 0);
    kfree(gc);
    irq_free_descs(base, 2);
}

// irq_gc_set_wake checks wake_enabled before looking at the on argument, so a line without its bit
// there can neither set nor clear wake_active.
KTEST(irq_generic_chip, wake_sources_only_where_enabled)
{
    static fake_ctrl hw;
    int base = irq_alloc_descs(-1, 1, 2, -1);
    KASSERT(base > 0);
    struct irq_chip_generic *gc = irq_alloc_generic_chip("gcwake", 1, base, hw.regs, handle_level_irq);
    KASSERT(gc);
    describe(gc->chip_types, R_MASK);
    irq_setup_generic_chip(gc, 0x3, (enum irq_gc_flags)0, 0, 0);
    gc->wake_enabled = 0x2;
    struct irq_data *d0 = irq_get_irq_data(base), *d1 = irq_get_irq_data(base + 1);

    KEXPECT_EQ(irq_gc_set_wake(d0, 1), -EINVAL);
    KEXPECT_EQ(gc->wake_active, 0u);
    KEXPECT_EQ(irq_gc_set_wake(d1, 1), 0);
    KEXPECT_EQ(gc->wake_active, 0x2u);
    gc->wake_active |= 0x1;     // set by hand: a refused "off" keeps it
    KEXPECT_EQ(irq_gc_set_wake(d0, 0), -EINVAL);
    KEXPECT_EQ(gc->wake_active, 0x3u);
    // Clears just its own bit: 0x3 without 0x2 leaves the 0x1 set by hand.
    KEXPECT_EQ(irq_gc_set_wake(d1, 0), 0);
    KEXPECT_EQ(gc->wake_active, 0x1u);

    irq_remove_generic_chip(gc, 0x3, 0, 0);
    kfree(gc);
    irq_free_descs(base, 2);
}

namespace {

// Shared by the power-management tests below; each sets nsuspended to 0 before its first call.
struct irq_data *suspended[4];
int nsuspended;

// Counts beyond the array without storing, so surplus calls still fail the count checks and never
// write past the fourth slot.
void record_suspend(struct irq_data *d)
{
    if (nsuspended < 4)
        suspended[nsuspended] = d;
    nsuspended++;
}

} // namespace

// A domain of 40 lines in chips of 16: lines map on demand, unused and
// installed lines are refused, and power management reaches each chip
// through its lowest mapped line.
KTEST(irq_generic_chip, domain_chips_map_on_demand)
{
    static fake_ctrl hw[3];
    struct irq_domain *d = __irq_domain_add(nullptr, 40, 40, 0, &irq_generic_chip_ops, nullptr);
    KASSERT(d);
    // Refused before d->gc is assigned, so the valid call that follows does not get -EBUSY.
    KEXPECT_EQ(irq_alloc_domain_generic_chips(d, 0, 1, "gcdom", handle_level_irq, 0, 0,
                                              (enum irq_gc_flags)0),
               -EINVAL, "no lines per chip");
    KEXPECT_EQ(irq_alloc_domain_generic_chips(d, 16, 1, "gcdom", handle_level_irq, 0, IRQ_NOPROBE,
                                              IRQ_GC_INIT_MASK_CACHE),
               0);
    KEXPECT_EQ(irq_alloc_domain_generic_chips(d, 16, 1, "gcdom", handle_level_irq, 0, 0,
                                              (enum irq_gc_flags)0),
               -EBUSY);
    KASSERT(d->gc);
    // 40 lines in chips of 16 round up to 3; the last chip has only 8 lines of the domain.
    KEXPECT_EQ(d->gc->num_chips, 3u);
    KEXPECT(strcmp(d->name, "gcdom") == 0);
    for (unsigned int i = 0; i < 3; i++) {
        struct irq_chip_generic *gc = irq_get_domain_generic_chip(d, i * 16 + 5);
        KASSERT(gc == d->gc->gc[i], "chip %u", i);
        KEXPECT_EQ(gc->irq_base, i * 16, "chip %u", i);
        KEXPECT_EQ(gc->domain, d);
        // Domain chips start with a null register base. It must be set before the first line of
        // the chip is mapped, because that mapping reads the mask register.
        gc->reg_base = hw[i].regs;
        describe(gc->chip_types, R_MASK);
        // Given to all three chips, so that a chip skipped later is skipped for having no
        // installed line, not for lacking the operation.
        gc->chip_types->chip.irq_suspend = record_suspend;
    }
    // 48 / 16 = 3 is past the last chip, index 2. Numbers 40 to 47 would still find that chip, as
    // the lookup checks the chip index and not the domain size.
    KEXPECT(irq_get_domain_generic_chip(d, 48) == nullptr);

    struct irq_chip_generic *gc1 = d->gc->gc[1];
    gc1->unused = 1u << 3;
    hw[1].at(R_MASK) = 0x77;
    // A descriptor outside the domain for calling the map operation directly. Each such call is
    // refused before it changes the descriptor, so one serves them all.
    int spare = irq_alloc_desc(-1);
    KASSERT(spare > 0);
    KEXPECT_EQ(irq_map_generic_chip(d, spare, 16 + 3), -ENOTSUPP, "an unused line");
    // The unused check comes before the seeding, so the 0x77 in the register has not been read.
    KEXPECT_EQ(gc1->mask_cache, 0u, "nothing installed yet");

    unsigned int virq = irq_create_mapping(d, 16 + 9);
    KASSERT(virq != 0);
    KEXPECT_EQ(gc1->installed, 1ul << 9);
    KEXPECT_EQ(gc1->mask_cache, 0x77u, "the first line seeds the cache");
    struct irq_desc *desc = irq_to_desc(virq);
    KEXPECT_EQ(desc->irq_data.mask, 1u << 9);
    KEXPECT_EQ(desc->irq_data.chip, &gc1->chip_types->chip);
    KEXPECT_EQ(desc->irq_data.chip_data, gc1);
    KEXPECT(desc->status_use_accessors & IRQ_NOPROBE);
    KEXPECT_EQ(irq_map_generic_chip(d, spare, 16 + 9), -EBUSY, "already installed");
    KEXPECT_EQ(irq_map_generic_chip(d, spare, 40 + 8), -EINVAL, "beyond the chips");

    unsigned int lower = irq_create_mapping(d, 16 + 4);
    KASSERT(lower != 0);
    nsuspended = 0;
    KEXPECT_EQ(irq_gc_suspend(), 0);
    KEXPECT_EQ(nsuspended, 1, "only the chip with installed lines");
    KEXPECT_EQ(suspended[0], irq_get_irq_data(lower), "its lowest installed line");

    irq_free_desc(spare);
    // Mappings go before the chips, since the descriptors point into the block freed below.
    irq_dispose_mapping(virq);
    irq_dispose_mapping(lower);
    // Allocation put each chip on gc_list; they must come off before the memory goes, or the next
    // power-management walk would follow freed links.
    for (unsigned int i = 0; i < 3; i++) {
        raw_spin_guard g(&gc_lock);
        list_del(&d->gc->gc[i]->list);
    }
    // One call frees the bundle and its three chips, which share a single allocation. It comes
    // before the domain's removal because the pointer is read from d.
    kfree(d->gc);
    irq_domain_remove(d);
}

// A chip outside a domain stands for its lines through irq_base; removed
// chips are left out.
KTEST(irq_generic_chip, range_chips_resume_through_their_first_line)
{
    static fake_ctrl hw;
    int base = irq_alloc_descs(-1, 1, 2, -1);
    KASSERT(base > 0);
    struct irq_chip_generic *gc = irq_alloc_generic_chip("gcpm", 1, base, hw.regs, handle_level_irq);
    KASSERT(gc);
    describe(gc->chip_types, R_MASK);
    // One recorder serves both operations, so the running count and slot show which call reached
    // it: resume fills slot 0, shutdown slot 1.
    gc->chip_types->chip.irq_resume = record_suspend;
    gc->chip_types->chip.irq_pm_shutdown = record_suspend;
    irq_setup_generic_chip(gc, 0x2, (enum irq_gc_flags)0, 0, 0);

    nsuspended = 0;
    irq_gc_resume();
    KEXPECT_EQ(nsuspended, 1);
    KEXPECT_EQ(suspended[0], irq_get_irq_data(base), "irq_base, though only line 1 is set up");
    irq_gc_shutdown();
    KEXPECT_EQ(nsuspended, 2);
    KEXPECT_EQ(suspended[1], irq_get_irq_data(base));

    irq_remove_generic_chip(gc, 0x2, 0, 0);
    // The chip's memory is still valid here, so an unchanged count means that it was unlinked.
    irq_gc_resume();
    KEXPECT_EQ(nsuspended, 2, "off the list");
    kfree(gc);
    irq_free_descs(base, 2);
}
