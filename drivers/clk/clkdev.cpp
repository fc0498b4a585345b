// Clock lookup: entries that map a device name and a connection name to a
// clock, scored against each request, with device-managed variants.
#include <tovra/clkdev.h>
#include <tovra/clk-provider.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>

extern "C" {

LIST_HEAD(clocks);

DEFINE_MUTEX(clocks_mutex);

} // extern "C"

namespace {

// Under clocks_mutex: the first entry with the highest score; an entry
// naming a device or connection matches only a request naming the same.
struct clk_lookup *clk_find(const char *dev_id, const char *con_id)
{
    struct clk_lookup *p, *cl = nullptr;
    int best_found = 0, best_possible = 0;
    if (dev_id)
        best_possible += 2;
    if (con_id)
        best_possible += 1;
    list_for_each_entry(p, &clocks, node) {
        int match = 0;
        if (p->dev_id) {
            if (!dev_id || strcmp(p->dev_id, dev_id))
                continue;
            match += 2;
        }
        if (p->con_id) {
            if (!con_id || strcmp(p->con_id, con_id))
                continue;
            match += 1;
        }
        if (match > best_found) {
            cl = p;
            if (match != best_possible)
                best_found = match;
            else
                break;
        }
    }
    return cl;
}

void devm_clk_release(struct device *, void *res)
{
    clk_put(*static_cast<struct clk **>(res));
}

int devm_clk_match(struct device *, void *res, void *data)
{
    struct clk **c = static_cast<struct clk **>(res);
    if (WARN_ON(!c || !*c))
        return 0;
    return *c == data;
}

} // namespace

extern "C" {

struct clk *clk_get_sys(const char *dev_id, const char *con_id)
{
    mutex_guard g(&clocks_mutex);
    struct clk_lookup *cl = clk_find(dev_id, con_id);
    return cl ? cl->clk : static_cast<struct clk *>(ERR_PTR(-ENOENT));
}

struct clk *clk_get(struct device *dev, const char *con_id)
{
    const char *dev_id = nullptr;
    if (dev)
        dev_id = dev->init_name ? dev->init_name : dev_name(dev);
    return clk_get_sys(dev_id, con_id);
}

void clk_put(struct clk *) {}

void clkdev_add(struct clk_lookup *cl)
{
    mutex_guard g(&clocks_mutex);
    list_add_tail(&cl->node, &clocks);
}

void clkdev_add_table(struct clk_lookup *cl, size_t num)
{
    mutex_guard g(&clocks_mutex);
    while (num--) {
        list_add_tail(&cl->node, &clocks);
        cl++;
    }
}

struct clk_lookup *vclkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt,
                                 va_list ap)
{
    auto *cla = static_cast<struct clk_lookup_alloc *>(kzalloc(sizeof(struct clk_lookup_alloc), GFP_KERNEL));
    if (!cla)
        return nullptr;
    cla->cl.clk = clk;
    if (con_id) {
        strlcpy(cla->con_id, con_id, sizeof(cla->con_id));
        cla->cl.con_id = cla->con_id;
    }
    if (dev_fmt) {
        vscnprintf(cla->dev_id, sizeof(cla->dev_id), dev_fmt, ap);
        cla->cl.dev_id = cla->dev_id;
    }
    return &cla->cl;
}

struct clk_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
    va_list ap;
    va_start(ap, dev_fmt);
    struct clk_lookup *cl = vclkdev_alloc(clk, con_id, dev_fmt, ap);
    va_end(ap);
    return cl;
}

void clkdev_drop(struct clk_lookup *cl)
{
    {
        mutex_guard g(&clocks_mutex);
        list_del(&cl->node);
    }
    kfree(container_of(cl, struct clk_lookup_alloc, cl));
}

int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
    if (IS_ERR(clk))
        return (int)PTR_ERR(clk);
    va_list ap;
    va_start(ap, dev_fmt);
    struct clk_lookup *cl = vclkdev_alloc(clk, con_id, dev_fmt, ap);
    va_end(ap);
    if (!cl)
        return -ENOMEM;
    clkdev_add(cl);
    return 0;
}

int clk_register_clkdevs(struct clk *clk, struct clk_lookup *cl, size_t num)
{
    if (IS_ERR(clk))
        return (int)PTR_ERR(clk);
    for (size_t i = 0; i < num; i++, cl++) {
        cl->clk = clk;
        clkdev_add(cl);
    }
    return 0;
}

int clk_add_alias(const char *alias, const char *alias_dev_name, const char *id,
                  struct device *dev)
{
    struct clk *r = clk_get(dev, id);
    if (IS_ERR(r))
        return (int)PTR_ERR(r);
    struct clk_lookup *l = clkdev_alloc(r, alias, alias_dev_name ? "%s" : nullptr, alias_dev_name);
    clk_put(r);
    if (!l)
        return -ENODEV;
    clkdev_add(l);
    return 0;
}

struct clk *devm_clk_get(struct device *dev, const char *id)
{
    auto *ptr = static_cast<struct clk **>(devres_alloc(devm_clk_release, sizeof(struct clk *),
                                                        GFP_KERNEL));
    if (!ptr)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    struct clk *clk = clk_get(dev, id);
    if (IS_ERR(clk)) {
        devres_free(ptr);
        return clk;
    }
    *ptr = clk;
    devres_add(dev, ptr);
    return clk;
}

void devm_clk_put(struct device *dev, struct clk *clk)
{
    WARN_ON(devres_release(dev, devm_clk_release, devm_clk_match, clk));
}

} // extern "C"
