#pragma once
// Clock lookup entries: (device name, connection name) -> clock.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/kernel.h>
#include <tovra/clk.h>

extern "C" {

struct clk_lookup {
    struct list_head node;
    const char *dev_id;         // none: any device
    const char *con_id;         // none: any connection
    struct clk *clk;
};

#define MAX_DEV_ID 20
#define MAX_CON_ID 16

struct clk_lookup_alloc {
    struct clk_lookup cl;
    char dev_id[MAX_DEV_ID];
    char con_id[MAX_CON_ID];
};

#define CLKDEV_INIT(d, n, c) { .node = {}, .dev_id = (d), .con_id = (n), .clk = (c) }

__printf(3, 4) struct clk_lookup *clkdev_alloc(struct clk *clk, const char *con_id,
                                               const char *dev_fmt, ...);
struct clk_lookup *vclkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt,
                                 va_list ap);
void clkdev_add(struct clk_lookup *cl);
void clkdev_add_table(struct clk_lookup *cl, size_t num);
// Unlinks and frees an entry made by clkdev_alloc.
void clkdev_drop(struct clk_lookup *cl);
__printf(3, 4) int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_fmt, ...);
int clk_register_clkdevs(struct clk *clk, struct clk_lookup *cl, size_t num);

} // extern "C"
