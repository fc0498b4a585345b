// The basic clock types: divider, gate, multiplexer, fixed rate, fixed
// factor and composite, over 32-bit memory-mapped registers.
#include <tovra/clk-provider.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/bitops.h>
#include <tovra/kernel.h>
#include <x86/io.h>

namespace {

template <typename T> struct clk *err_clk(T e) { return static_cast<struct clk *>(ERR_PTR(e)); }

// Read-modify-write of a field under the provider's lock, or a write with
// the field's mask in the high half.
void write_field(void __iomem *reg, spinlock_t *lock, u32 mask, u8 shift, u32 val, bool mask_high)
{
    if (lock)
        spin_lock(lock);
    u32 v;
    if (mask_high) {
        v = mask << (shift + 16);
    } else {
        v = readl(reg);
        v &= ~(mask << shift);
    }
    v |= val << shift;
    writel(v, reg);
    if (lock)
        spin_unlock(lock);
}

// ---- divider ----

struct clk_divider *to_divider(struct clk_hw *hw) { return container_of(hw, struct clk_divider, hw); }

u32 div_mask(const struct clk_divider *d) { return d->width >= 32 ? ~0u : (1u << d->width) - 1; }

unsigned int table_max_div(const struct clk_div_table *t)
{
    unsigned int maxdiv = 0;
    for (; t->div; t++)
        if (t->div > maxdiv)
            maxdiv = t->div;
    return maxdiv;
}

unsigned int get_maxdiv(const struct clk_divider *d)
{
    if (d->flags & CLK_DIVIDER_VALUE_IS_DIV)
        return div_mask(d);
    if (d->flags & CLK_DIVIDER_EXPONENT)
        return div_mask(d) >= 32 ? 0x80000000u : 1u << div_mask(d);
    if (d->table)
        return table_max_div(d->table);
    return div_mask(d) + 1;
}

unsigned int get_div(const struct clk_divider *d, unsigned int val)
{
    if (d->flags & CLK_DIVIDER_VALUE_IS_DIV)
        return val;
    if (d->flags & CLK_DIVIDER_EXPONENT)
        return val >= 32 ? 0 : 1u << val;
    if (d->table) {
        for (const struct clk_div_table *t = d->table; t->div; t++)
            if (t->val == val)
                return t->div;
        return 0;
    }
    return val + 1;
}

unsigned int get_val(const struct clk_divider *d, unsigned int div)
{
    if (d->flags & CLK_DIVIDER_VALUE_IS_DIV)
        return div;
    if (d->flags & CLK_DIVIDER_EXPONENT)
        return div ? (unsigned int)__ffs(div) : 0;
    if (d->table) {
        for (const struct clk_div_table *t = d->table; t->div; t++)
            if (t->div == div)
                return t->val;
        return 0;
    }
    return div - 1;
}

unsigned long clk_divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
    struct clk_divider *d = to_divider(hw);
    unsigned int val = (readl(d->reg) >> d->shift) & div_mask(d);
    unsigned int div = get_div(d, val);
    if (!div) {
        WARN(!(d->flags & CLK_DIVIDER_ALLOW_ZERO),
             "%s: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n", __clk_get_name(hw->clk));
        return parent_rate;
    }
    return parent_rate / div;
}

// The next divisor above `div` that the divider can produce, 0 when none:
// powers of two and table entries are stepped through, not counted up to.
unsigned int next_div(const struct clk_divider *d, unsigned int div)
{
    if (d->flags & CLK_DIVIDER_VALUE_IS_DIV)
        return div + 1;
    if (d->flags & CLK_DIVIDER_EXPONENT)
        return !div ? 1 : div >= 0x80000000u ? 0 : div * 2;
    if (d->table) {
        unsigned int next = 0;
        for (const struct clk_div_table *t = d->table; t->div; t++)
            if (t->div > div && (!next || t->div < next))
                next = t->div;
        return next;
    }
    return div + 1;
}

long clk_divider_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    struct clk_divider *d = to_divider(hw);
    unsigned int maxdiv = get_maxdiv(d);
    if (!rate)
        rate = 1;
    if (!(__clk_get_flags(hw->clk) & CLK_RATE_FROM_PARENT)) {
        unsigned long p = *prate;
        unsigned long div = p / rate + (p % rate != 0);
        if (div < 1)
            div = 1;
        if (maxdiv && div > maxdiv)
            div = maxdiv;
        return div ? (long)(p / div) : (long)p;
    }
    unsigned int bound = maxdiv;
    if (bound > 0xffffffffu / rate)
        bound = 0xffffffffu / rate;
    unsigned int bestdiv = 0;
    unsigned long best = 0, best_parent = 0;
    struct clk *parent = __clk_get_parent(hw->clk);
    for (unsigned int i = next_div(d, 0); i && i <= bound; i = next_div(d, i)) {
        if ((unsigned long long)rate * i == *prate) {
            // The parent's offered rate fits exactly: keep it.
            bestdiv = i;
            best_parent = *prate;
            break;
        }
        unsigned long long ask = (unsigned long long)rate * i + i - 1;
        unsigned long parent_rate = __clk_round_rate(parent, ask > 0xffffffffu ? 0xffffffffu
                                                                                : (unsigned long)ask);
        unsigned long now = parent_rate / i;
        if (now <= rate && now > best) {
            bestdiv = i;
            best = now;
            best_parent = parent_rate;
        }
    }
    if (!bestdiv) {
        bestdiv = maxdiv ? maxdiv : 1;
        best_parent = __clk_round_rate(parent, 1);
    }
    *prate = best_parent;
    return (long)(best_parent / bestdiv);
}

int clk_divider_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    struct clk_divider *d = to_divider(hw);
    if (!rate)
        return -EINVAL;
    unsigned int div = parent_rate / rate;
    // A rate above the parent's is met as closely as the divider can: by
    // its smallest divisor, not by the wrapped field of divisor 0.
    if (!div)
        div = next_div(d, 0);
    unsigned int val = get_val(d, div);
    if (val > div_mask(d))
        val = div_mask(d);
    write_field(d->reg, d->lock, div_mask(d), d->shift, val,
                d->flags & CLK_DIVIDER_WRITE_MASK_HIGH);
    return 0;
}

// ---- gate ----

struct clk_gate *to_gate(struct clk_hw *hw) { return container_of(hw, struct clk_gate, hw); }

void clk_gate_endisable(struct clk_hw *hw, bool enable)
{
    struct clk_gate *g = to_gate(hw);
    bool set = enable ^ !!(g->flags & CLK_GATE_ACTIVE_LOW);
    write_field(g->reg, g->lock, 1, g->bit_idx, set, g->flags & CLK_GATE_WRITE_MASK_HIGH);
}

int clk_gate_enable(struct clk_hw *hw)
{
    clk_gate_endisable(hw, true);
    return 0;
}

void clk_gate_disable(struct clk_hw *hw) { clk_gate_endisable(hw, false); }

int clk_gate_is_enabled(struct clk_hw *hw)
{
    struct clk_gate *g = to_gate(hw);
    bool set = readl(g->reg) & (1u << g->bit_idx);
    return set ^ !!(g->flags & CLK_GATE_ACTIVE_LOW);
}

// ---- mux ----

struct clk_mux *to_mux(struct clk_hw *hw) { return container_of(hw, struct clk_mux, hw); }

u8 clk_mux_get_parent(struct clk_hw *hw)
{
    struct clk_mux *m = to_mux(hw);
    u32 num_parents = __clk_get_num_parents(hw->clk);
    u32 val = (readl(m->reg) >> m->shift) & m->mask;
    if (m->table) {
        for (u32 i = 0; i < num_parents; i++)
            if (m->table[i] == val)
                return (u8)i;
        return (u8)-EINVAL;
    }
    if (val && (m->flags & CLK_MUX_ONE_HOT))
        val = __ffs(val);
    if (val && (m->flags & CLK_MUX_INDEX_FROM_ONE))
        val--;
    if (val >= num_parents)
        return (u8)-EINVAL;
    return (u8)val;
}

int clk_mux_set_parent(struct clk_hw *hw, u8 index)
{
    struct clk_mux *m = to_mux(hw);
    if (m->table) {
        index = (u8)m->table[index];
    } else {
        if (m->flags & CLK_MUX_ONE_HOT)
            index = (u8)(1u << index);
        if (m->flags & CLK_MUX_INDEX_FROM_ONE)
            index++;
    }
    write_field(m->reg, m->lock, m->mask, m->shift, index, m->flags & CLK_MUX_WRITE_MASK_HIGH);
    return 0;
}

// ---- fixed rate, fixed factor ----

unsigned long clk_fixed_rate_recalc_rate(struct clk_hw *hw, unsigned long)
{
    return container_of(hw, struct clk_fixed_rate, hw)->fixed_rate;
}

unsigned long clk_fixed_rate_recalc_accuracy(struct clk_hw *hw, unsigned long)
{
    return container_of(hw, struct clk_fixed_rate, hw)->fixed_accuracy;
}

struct clk_fixed_factor *to_factor(struct clk_hw *hw)
{
    return container_of(hw, struct clk_fixed_factor, hw);
}

unsigned long clk_factor_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
    struct clk_fixed_factor *f = to_factor(hw);
    if (!f->div)
        return 0;
    return (unsigned long)((unsigned long long)parent_rate * f->mult / f->div);
}

long clk_factor_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    struct clk_fixed_factor *f = to_factor(hw);
    if (!f->div || !f->mult)
        return 0;
    if (__clk_get_flags(hw->clk) & CLK_RATE_FROM_PARENT) {
        // A parent rate past 32 bits is asked for as the fastest there is,
        // not as what is left of it once wrapped.
        unsigned long long ask = (unsigned long long)(rate / f->mult) * f->div;
        *prate = __clk_round_rate(__clk_get_parent(hw->clk),
                                  ask > ULONG_MAX ? ULONG_MAX : (unsigned long)ask);
    }
    return (long)((*prate / f->div) * f->mult);
}

int clk_factor_set_rate(struct clk_hw *, unsigned long, unsigned long) { return 0; }

// ---- composite ----

struct clk_composite *to_composite(struct clk_hw *hw)
{
    return container_of(hw, struct clk_composite, hw);
}

// Each forwarder hands the part the composite's clock first.
u8 composite_get_parent(struct clk_hw *hw)
{
    struct clk_composite *c = to_composite(hw);
    c->mux_hw->clk = hw->clk;
    return c->mux_ops->get_parent(c->mux_hw);
}

int composite_set_parent(struct clk_hw *hw, u8 index)
{
    struct clk_composite *c = to_composite(hw);
    c->mux_hw->clk = hw->clk;
    return c->mux_ops->set_parent(c->mux_hw, index);
}

unsigned long composite_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
    struct clk_composite *c = to_composite(hw);
    c->rate_hw->clk = hw->clk;
    return c->rate_ops->recalc_rate(c->rate_hw, parent_rate);
}

long composite_determine_rate(struct clk_hw *hw, unsigned long rate,
                              unsigned long *best_parent_rate, struct clk **best_parent_p)
{
    struct clk_composite *c = to_composite(hw);
    if (c->rate_hw && c->rate_ops && c->rate_ops->determine_rate) {
        c->rate_hw->clk = hw->clk;
        return c->rate_ops->determine_rate(c->rate_hw, rate, best_parent_rate, best_parent_p);
    }
    if (c->mux_hw && c->mux_ops && c->mux_ops->determine_rate) {
        c->mux_hw->clk = hw->clk;
        return c->mux_ops->determine_rate(c->mux_hw, rate, best_parent_rate, best_parent_p);
    }
    pr_err("clk: clk_composite_determine_rate function called, but no mux or rate callback set!\n");
    return 0;
}

long composite_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    struct clk_composite *c = to_composite(hw);
    c->rate_hw->clk = hw->clk;
    return c->rate_ops->round_rate(c->rate_hw, rate, prate);
}

int composite_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    struct clk_composite *c = to_composite(hw);
    c->rate_hw->clk = hw->clk;
    return c->rate_ops->set_rate(c->rate_hw, rate, parent_rate);
}

int composite_is_enabled(struct clk_hw *hw)
{
    struct clk_composite *c = to_composite(hw);
    c->gate_hw->clk = hw->clk;
    return c->gate_ops->is_enabled(c->gate_hw);
}

int composite_enable(struct clk_hw *hw)
{
    struct clk_composite *c = to_composite(hw);
    c->gate_hw->clk = hw->clk;
    return c->gate_ops->enable(c->gate_hw);
}

void composite_disable(struct clk_hw *hw)
{
    struct clk_composite *c = to_composite(hw);
    c->gate_hw->clk = hw->clk;
    c->gate_ops->disable(c->gate_hw);
}

// Registers a type's record; frees it again when registration fails.
template <typename T>
struct clk *register_hw(struct device *dev, T *rec, const char *name, const struct clk_ops *ops,
                        const char *const *parent_names, u8 num_parents, unsigned long flags)
{
    struct clk_init_data init = {name, ops, parent_names, num_parents, flags | CLK_BASIC_TYPE};
    rec->hw.init = &init;
    struct clk *clk = clk_register(dev, &rec->hw);
    rec->hw.init = nullptr;
    if (IS_ERR(clk))
        kfree(rec);
    return clk;
}

} // namespace

extern "C" {

const struct clk_ops clk_divider_ops = {
    .prepare = nullptr, .unprepare = nullptr, .is_prepared = nullptr, .unprepare_unused = nullptr,
    .enable = nullptr, .disable = nullptr, .is_enabled = nullptr, .disable_unused = nullptr,
    .recalc_rate = clk_divider_recalc_rate, .round_rate = clk_divider_round_rate,
    .determine_rate = nullptr, .set_parent = nullptr, .get_parent = nullptr,
    .set_rate = clk_divider_set_rate, .set_rate_and_parent = nullptr,
    .recalc_accuracy = nullptr, .init = nullptr,
};

const struct clk_ops clk_gate_ops = {
    .prepare = nullptr, .unprepare = nullptr, .is_prepared = nullptr, .unprepare_unused = nullptr,
    .enable = clk_gate_enable, .disable = clk_gate_disable, .is_enabled = clk_gate_is_enabled,
    .disable_unused = nullptr, .recalc_rate = nullptr, .round_rate = nullptr,
    .determine_rate = nullptr, .set_parent = nullptr, .get_parent = nullptr, .set_rate = nullptr,
    .set_rate_and_parent = nullptr, .recalc_accuracy = nullptr, .init = nullptr,
};

const struct clk_ops clk_mux_ops = {
    .prepare = nullptr, .unprepare = nullptr, .is_prepared = nullptr, .unprepare_unused = nullptr,
    .enable = nullptr, .disable = nullptr, .is_enabled = nullptr, .disable_unused = nullptr,
    .recalc_rate = nullptr, .round_rate = nullptr, .determine_rate = __clk_mux_determine_rate,
    .set_parent = clk_mux_set_parent, .get_parent = clk_mux_get_parent, .set_rate = nullptr,
    .set_rate_and_parent = nullptr, .recalc_accuracy = nullptr, .init = nullptr,
};

const struct clk_ops clk_mux_ro_ops = {
    .prepare = nullptr, .unprepare = nullptr, .is_prepared = nullptr, .unprepare_unused = nullptr,
    .enable = nullptr, .disable = nullptr, .is_enabled = nullptr, .disable_unused = nullptr,
    .recalc_rate = nullptr, .round_rate = nullptr, .determine_rate = nullptr,
    .set_parent = nullptr, .get_parent = clk_mux_get_parent, .set_rate = nullptr,
    .set_rate_and_parent = nullptr, .recalc_accuracy = nullptr, .init = nullptr,
};

const struct clk_ops clk_fixed_rate_ops = {
    .prepare = nullptr, .unprepare = nullptr, .is_prepared = nullptr, .unprepare_unused = nullptr,
    .enable = nullptr, .disable = nullptr, .is_enabled = nullptr, .disable_unused = nullptr,
    .recalc_rate = clk_fixed_rate_recalc_rate, .round_rate = nullptr, .determine_rate = nullptr,
    .set_parent = nullptr, .get_parent = nullptr, .set_rate = nullptr,
    .set_rate_and_parent = nullptr, .recalc_accuracy = clk_fixed_rate_recalc_accuracy,
    .init = nullptr,
};

const struct clk_ops clk_fixed_factor_ops = {
    .prepare = nullptr, .unprepare = nullptr, .is_prepared = nullptr, .unprepare_unused = nullptr,
    .enable = nullptr, .disable = nullptr, .is_enabled = nullptr, .disable_unused = nullptr,
    .recalc_rate = clk_factor_recalc_rate, .round_rate = clk_factor_round_rate,
    .determine_rate = nullptr, .set_parent = nullptr, .get_parent = nullptr,
    .set_rate = clk_factor_set_rate, .set_rate_and_parent = nullptr, .recalc_accuracy = nullptr,
    .init = nullptr,
};

struct clk *clk_register_divider_table(struct device *dev, const char *name,
                                       const char *parent_name, unsigned long flags,
                                       void __iomem *reg, u8 shift, u8 width,
                                       u8 clk_divider_flags, const struct clk_div_table *table,
                                       spinlock_t *lock)
{
    if ((clk_divider_flags & CLK_DIVIDER_WRITE_MASK_HIGH) && width + shift > 16) {
        pr_warn("divider value exceeds LOWORD field\n");
        return err_clk(-EINVAL);
    }
    // A field past the register's 32 bits has no mask.
    if (width == 0 || width + shift > 32)
        return err_clk(-EINVAL);
    auto *d = static_cast<struct clk_divider *>(kzalloc(sizeof(struct clk_divider), GFP_KERNEL));
    if (!d) {
        pr_err("%s: could not allocate divider clk\n", __func__);
        return err_clk(-ENOMEM);
    }
    d->reg = reg;
    d->shift = shift;
    d->width = width;
    d->flags = clk_divider_flags;
    d->lock = lock;
    d->table = table;
    return register_hw(dev, d, name, &clk_divider_ops, parent_name ? &parent_name : nullptr,
                       parent_name ? 1 : 0, flags);
}

struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
                                 unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                 u8 clk_divider_flags, spinlock_t *lock)
{
    return clk_register_divider_table(dev, name, parent_name, flags, reg, shift, width,
                                      clk_divider_flags, nullptr, lock);
}

struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name,
                              unsigned long flags, void __iomem *reg, u8 bit_idx,
                              u8 clk_gate_flags, spinlock_t *lock)
{
    if ((clk_gate_flags & CLK_GATE_WRITE_MASK_HIGH) && bit_idx > 15) {
        pr_err("gate bit exceeds LOWORD field\n");
        return err_clk(-EINVAL);
    }
    if (bit_idx > 31)
        return err_clk(-EINVAL);
    auto *g = static_cast<struct clk_gate *>(kzalloc(sizeof(struct clk_gate), GFP_KERNEL));
    if (!g) {
        pr_err("%s: could not allocate gated clk\n", __func__);
        return err_clk(-ENOMEM);
    }
    g->reg = reg;
    g->bit_idx = bit_idx;
    g->flags = clk_gate_flags;
    g->lock = lock;
    return register_hw(dev, g, name, &clk_gate_ops, parent_name ? &parent_name : nullptr,
                       parent_name ? 1 : 0, flags);
}

struct clk *clk_register_mux_table(struct device *dev, const char *name,
                                   const char *const *parent_names, u8 num_parents,
                                   unsigned long flags, void __iomem *reg, u8 shift, u32 mask,
                                   u8 clk_mux_flags, const u32 *table, spinlock_t *lock)
{
    if (clk_mux_flags & CLK_MUX_WRITE_MASK_HIGH) {
        u32 width = mask ? (u32)(__fls(mask) - __ffs(mask) + 1) : 0;
        if (width + shift > 16) {
            pr_err("mux value exceeds LOWORD field\n");
            return err_clk(-EINVAL);
        }
    }
    if (shift > 31)
        return err_clk(-EINVAL);
    auto *m = static_cast<struct clk_mux *>(kzalloc(sizeof(struct clk_mux), GFP_KERNEL));
    if (!m) {
        pr_err("%s: could not allocate mux clk\n", __func__);
        return err_clk(-ENOMEM);
    }
    m->reg = reg;
    m->shift = shift;
    m->mask = mask;
    m->flags = clk_mux_flags;
    m->lock = lock;
    m->table = table;
    const struct clk_ops *ops = (clk_mux_flags & CLK_MUX_FIXED_SELECT) ? &clk_mux_ro_ops
                                                                       : &clk_mux_ops;
    return register_hw(dev, m, name, ops, parent_names, num_parents, flags);
}

struct clk *clk_register_mux(struct device *dev, const char *name,
                             const char *const *parent_names, u8 num_parents,
                             unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                             u8 clk_mux_flags, spinlock_t *lock)
{
    u32 mask = width >= 32 ? 0xffffffffu : (1u << width) - 1;
    return clk_register_mux_table(dev, name, parent_names, num_parents, flags, reg, shift, mask,
                                  clk_mux_flags, nullptr, lock);
}

struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name,
                                                  const char *parent_name, unsigned long flags,
                                                  unsigned long fixed_rate,
                                                  unsigned long fixed_accuracy)
{
    auto *f = static_cast<struct clk_fixed_rate *>(kzalloc(sizeof(struct clk_fixed_rate),
                                                           GFP_KERNEL));
    if (!f) {
        pr_err("%s: could not allocate fixed clk\n", __func__);
        return err_clk(-ENOMEM);
    }
    f->fixed_rate = fixed_rate;
    f->fixed_accuracy = fixed_accuracy;
    return register_hw(dev, f, name, &clk_fixed_rate_ops, parent_name ? &parent_name : nullptr,
                       parent_name ? 1 : 0, flags);
}

struct clk *clk_register_fixed_rate(struct device *dev, const char *name,
                                    const char *parent_name, unsigned long flags,
                                    unsigned long fixed_rate)
{
    return clk_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, 0);
}

struct clk *clk_register_fixed_factor(struct device *dev, const char *name,
                                      const char *parent_name, unsigned long flags,
                                      unsigned int mult, unsigned int div)
{
    // A zero divisor has no rate.
    if (!div)
        return err_clk(-EINVAL);
    auto *f = static_cast<struct clk_fixed_factor *>(kzalloc(sizeof(struct clk_fixed_factor),
                                                             GFP_KERNEL));
    if (!f) {
        pr_err("%s: could not allocate fixed factor clk\n", __func__);
        return err_clk(-ENOMEM);
    }
    f->mult = mult;
    f->div = div;
    return register_hw(dev, f, name, &clk_fixed_factor_ops, &parent_name, 1, flags);
}

struct clk *clk_register_composite(struct device *dev, const char *name,
                                   const char *const *parent_names, int num_parents,
                                   struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
                                   struct clk_hw *rate_hw, const struct clk_ops *rate_ops,
                                   struct clk_hw *gate_hw, const struct clk_ops *gate_ops,
                                   unsigned long flags)
{
    if (num_parents < 0 || num_parents > 255)
        return err_clk(-EINVAL);
    auto *c = static_cast<struct clk_composite *>(kzalloc(sizeof(struct clk_composite),
                                                          GFP_KERNEL));
    if (!c) {
        pr_err("%s: could not allocate composite clk\n", __func__);
        return err_clk(-ENOMEM);
    }
    struct clk_ops *ops = &c->ops;
    if (mux_hw && mux_ops) {
        if (!mux_ops->get_parent || !mux_ops->set_parent) {
            kfree(c);
            return err_clk(-EINVAL);
        }
        c->mux_hw = mux_hw;
        c->mux_ops = mux_ops;
        ops->get_parent = composite_get_parent;
        ops->set_parent = composite_set_parent;
        if (mux_ops->determine_rate)
            ops->determine_rate = composite_determine_rate;
    }
    if (rate_hw && rate_ops) {
        if (!rate_ops->recalc_rate) {
            kfree(c);
            return err_clk(-EINVAL);
        }
        ops->recalc_rate = composite_recalc_rate;
        if (rate_ops->determine_rate)
            ops->determine_rate = composite_determine_rate;
        if (rate_ops->round_rate) {
            ops->round_rate = composite_round_rate;
            if (rate_ops->set_rate)
                ops->set_rate = composite_set_rate;
        } else if (rate_ops->set_rate) {
            WARN(1, "%s: missing round_rate op is required\n", __func__);
        }
        c->rate_hw = rate_hw;
        c->rate_ops = rate_ops;
    }
    if (gate_hw && gate_ops) {
        if (!gate_ops->is_enabled || !gate_ops->enable || !gate_ops->disable) {
            kfree(c);
            return err_clk(-EINVAL);
        }
        c->gate_hw = gate_hw;
        c->gate_ops = gate_ops;
        ops->is_enabled = composite_is_enabled;
        ops->enable = composite_enable;
        ops->disable = composite_disable;
    }
    struct clk *clk = register_hw(dev, c, name, ops, parent_names, (u8)num_parents, flags);
    if (IS_ERR(clk))
        return clk;
    if (mux_hw)
        mux_hw->clk = clk;
    if (rate_hw)
        rate_hw->clk = clk;
    if (gate_hw)
        gate_hw->clk = clk;
    return clk;
}

} // extern "C"
