#pragma once
// The consumer side of the clock framework: counting a clock up and down,
// reading and changing its rate and parent, rate-change listeners, and
// finding a clock by device and connection name.
#include <tovra/types.h>
#include <tovra/notifier.h>

struct device;
struct clk;

extern "C" {

// Rate-change events told to a clock's listeners.
#define CLK_PRE_RATE_EVENT   (1UL << 0)
#define CLK_POST_RATE_EVENT  (1UL << 1)
#define CLK_ABORT_RATE_EVENT (1UL << 2)

struct clk_notifier {
    struct clk *clk;
    struct srcu_notifier_head notifier_head;
    struct list_head node;
};

struct clk_notifier_data {
    struct clk *clk;
    unsigned long old_rate;
    unsigned long new_rate;
};

int clk_notifier_register(struct clk *clk, struct notifier_block *nb);
int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb);

// All take a null clock and then do nothing. prepare and unprepare may sleep;
// enable and disable may sleep too (spinlock_t sleeps in this kernel).
int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
static inline int clk_prepare_enable(struct clk *clk)
{
    int ret = clk_prepare(clk);
    if (ret)
        return ret;
    ret = clk_enable(clk);
    if (ret)
        clk_unprepare(clk);
    return ret;
}
static inline void clk_disable_unprepare(struct clk *clk)
{
    clk_disable(clk);
    clk_unprepare(clk);
}

unsigned long clk_get_rate(struct clk *clk);
unsigned long clk_get_accuracy(struct clk *clk);
struct clk *clk_get_parent(struct clk *clk);
long clk_round_rate(struct clk *clk, unsigned long rate);
int clk_set_rate(struct clk *clk, unsigned long rate);
int clk_set_parent(struct clk *clk, struct clk *parent);

// Lookup: the clock of the best (device, connection) entry, or ERR_PTR(-ENOENT).
// No reference is taken, so clk_put does nothing.
struct clk *clk_get(struct device *dev, const char *id);
struct clk *clk_get_sys(const char *dev_id, const char *con_id);
void clk_put(struct clk *clk);
struct clk *devm_clk_get(struct device *dev, const char *id);
void devm_clk_put(struct device *dev, struct clk *clk);
int clk_add_alias(const char *alias, const char *alias_dev_name, const char *id, struct device *dev);

} // extern "C"
