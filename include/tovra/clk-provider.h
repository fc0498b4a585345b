#pragma once
// The provider side of the clock framework: the clock record, its hardware
// operations, registration, the accessors clock types use, and the basic
// clock types (divider, gate, mux, fixed rate, fixed factor, composite).
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kref.h>
#include <tovra/spinlock.h>
#include <tovra/clk.h>

struct device;
struct module;
struct dentry;

extern "C" {

// Framework flags of a clock.
#define CLK_GATED_RATE_CHANGE    0x001u  // no rate change while prepared
#define CLK_GATED_PARENT_CHANGE  0x002u  // no parent change while prepared
#define CLK_RATE_FROM_PARENT     0x004u  // unmet rate requests go to the parent
#define CLK_KEEP_IF_UNUSED       0x008u  // the unused sweep leaves it alone
#define CLK_ROOT                 0x010u  // a root without parent
#define CLK_BASIC_TYPE           0x020u
#define CLK_UNCACHED_RATE        0x040u
#define CLK_FIXED_PARENT_ON_RATE 0x080u
#define CLK_UNCACHED_ACCURACY    0x100u

struct clk_hw;

struct clk_ops {
    int (*prepare)(struct clk_hw *hw);
    void (*unprepare)(struct clk_hw *hw);
    int (*is_prepared)(struct clk_hw *hw);
    void (*unprepare_unused)(struct clk_hw *hw);
    int (*enable)(struct clk_hw *hw);
    void (*disable)(struct clk_hw *hw);
    int (*is_enabled)(struct clk_hw *hw);
    void (*disable_unused)(struct clk_hw *hw);
    unsigned long (*recalc_rate)(struct clk_hw *hw, unsigned long parent_rate);
    long (*round_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
    long (*determine_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
                           struct clk **best_parent);
    int (*set_parent)(struct clk_hw *hw, u8 index);
    u8 (*get_parent)(struct clk_hw *hw);
    int (*set_rate)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate);
    int (*set_rate_and_parent)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate,
                               u8 index);
    unsigned long (*recalc_accuracy)(struct clk_hw *hw, unsigned long parent_accuracy);
    void (*init)(struct clk_hw *hw);
};

struct clk_init_data {
    const char *name;
    const struct clk_ops *ops;
    const char *const *parent_names;
    u8 num_parents;
    unsigned long flags;
};

struct clk_hw {
    struct clk *clk;
    const struct clk_init_data *init;
};

struct clk {
    const char *name;
    const struct clk_ops *ops;
    struct clk_hw *hw;
    struct module *owner;
    struct clk *parent;
    const char **parent_names;
    struct clk **parents;
    u8 num_parents;
    u8 new_parent_index;
    unsigned long rate;
    unsigned long new_rate;
    struct clk *new_parent;
    struct clk *new_child;
    unsigned long flags;
    unsigned int enable_count;
    unsigned int prepare_count;
    unsigned long accuracy;
    struct hlist_head children;
    struct hlist_node child_node;
    unsigned int notifier_count;
    struct dentry *dentry;
    struct kref ref;
    bool owned;                 // made by clk_register: its release frees it
};

extern const struct clk_ops clk_nodrv_ops;
extern bool clk_ignore_unused;

struct clk *clk_register(struct device *dev, struct clk_hw *hw);
int __clk_register(struct device *dev, struct clk_hw *hw);
void clk_unregister(struct clk *clk);
struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw);
void devm_clk_unregister(struct device *dev, struct clk *clk);

const char *__clk_get_name(struct clk *clk);
struct clk_hw *__clk_get_hw(struct clk *clk);
u8 __clk_get_num_parents(struct clk *clk);
struct clk *__clk_get_parent(struct clk *clk);
unsigned long __clk_get_rate(struct clk *clk);
unsigned long __clk_get_flags(struct clk *clk);
unsigned int __clk_get_enable_count(struct clk *clk);
unsigned int __clk_get_prepare_count(struct clk *clk);
unsigned long __clk_get_accuracy(struct clk *clk);
bool __clk_is_enabled(struct clk *clk);
bool __clk_is_prepared(struct clk *clk);
struct clk *__clk_lookup(const char *name);
struct clk *clk_get_parent_by_index(struct clk *clk, u8 index);
unsigned long __clk_round_rate(struct clk *clk, unsigned long rate);
long __clk_mux_determine_rate(struct clk_hw *hw, unsigned long rate,
                              unsigned long *best_parent_rate, struct clk **best_parent);
void __clk_reparent(struct clk *clk, struct clk *new_parent);
int __clk_get(struct clk *clk);
// The unused-clock sweep of late start-up.
void clk_disable_unused(void);
void __clk_put(struct clk *clk);

// Divider.
struct clk_div_table {
    unsigned int val;
    unsigned int div;
};

struct clk_divider {
    struct clk_hw hw;
    void __iomem *reg;
    u8 shift;
    u8 width;
    u8 flags;
    const struct clk_div_table *table;
    spinlock_t *lock;
};

#define CLK_DIVIDER_VALUE_IS_DIV    0x1
#define CLK_DIVIDER_EXPONENT        0x2
#define CLK_DIVIDER_ALLOW_ZERO      0x4
#define CLK_DIVIDER_WRITE_MASK_HIGH 0x8

extern const struct clk_ops clk_divider_ops;
struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
                                 unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                 u8 clk_divider_flags, spinlock_t *lock);
struct clk *clk_register_divider_table(struct device *dev, const char *name,
                                       const char *parent_name, unsigned long flags,
                                       void __iomem *reg, u8 shift, u8 width,
                                       u8 clk_divider_flags, const struct clk_div_table *table,
                                       spinlock_t *lock);

// Gate.
struct clk_gate {
    struct clk_hw hw;
    void __iomem *reg;
    u8 bit_idx;
    u8 flags;
    spinlock_t *lock;
};

#define CLK_GATE_ACTIVE_LOW      0x1
#define CLK_GATE_WRITE_MASK_HIGH 0x2

extern const struct clk_ops clk_gate_ops;
struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name,
                              unsigned long flags, void __iomem *reg, u8 bit_idx,
                              u8 clk_gate_flags, spinlock_t *lock);

// Multiplexer.
struct clk_mux {
    struct clk_hw hw;
    void __iomem *reg;
    const u32 *table;
    u32 mask;
    u8 shift;
    u8 flags;
    spinlock_t *lock;
};

#define CLK_MUX_INDEX_FROM_ONE  0x1
#define CLK_MUX_ONE_HOT         0x2
#define CLK_MUX_WRITE_MASK_HIGH 0x4
#define CLK_MUX_FIXED_SELECT    0x8

extern const struct clk_ops clk_mux_ops;
extern const struct clk_ops clk_mux_ro_ops;
struct clk *clk_register_mux_table(struct device *dev, const char *name,
                                   const char *const *parent_names, u8 num_parents,
                                   unsigned long flags, void __iomem *reg, u8 shift, u32 mask,
                                   u8 clk_mux_flags, const u32 *table, spinlock_t *lock);
struct clk *clk_register_mux(struct device *dev, const char *name,
                             const char *const *parent_names, u8 num_parents,
                             unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                             u8 clk_mux_flags, spinlock_t *lock);

// Fixed rate.
struct clk_fixed_rate {
    struct clk_hw hw;
    unsigned long fixed_rate;
    unsigned long fixed_accuracy;
    u8 flags;
};

extern const struct clk_ops clk_fixed_rate_ops;
struct clk *clk_register_fixed_rate(struct device *dev, const char *name,
                                    const char *parent_name, unsigned long flags,
                                    unsigned long fixed_rate);
struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name,
                                                  const char *parent_name, unsigned long flags,
                                                  unsigned long fixed_rate,
                                                  unsigned long fixed_accuracy);

// The driver data of the low-power-subsystem devices' root clock device.
struct lpss_clk_data {
    const char *name;
    struct clk *clk;
};

// Registers the "clk-lpt" platform driver.
int lpt_clk_init(void);

// Fixed factor.
struct clk_fixed_factor {
    struct clk_hw hw;
    unsigned int mult;
    unsigned int div;
};

extern const struct clk_ops clk_fixed_factor_ops;
struct clk *clk_register_fixed_factor(struct device *dev, const char *name,
                                      const char *parent_name, unsigned long flags,
                                      unsigned int mult, unsigned int div);

// Composite: a mux, a rate and a gate part joined into one clock.
struct clk_composite {
    struct clk_hw hw;
    struct clk_ops ops;
    struct clk_hw *mux_hw;
    struct clk_hw *rate_hw;
    struct clk_hw *gate_hw;
    const struct clk_ops *mux_ops;
    const struct clk_ops *rate_ops;
    const struct clk_ops *gate_ops;
};

struct clk *clk_register_composite(struct device *dev, const char *name,
                                   const char *const *parent_names, int num_parents,
                                   struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
                                   struct clk_hw *rate_hw, const struct clk_ops *rate_ops,
                                   struct clk_hw *gate_hw, const struct clk_ops *gate_ops,
                                   unsigned long flags);

} // extern "C"
