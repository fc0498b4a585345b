// The component framework: masters that bind once every component they
// need has registered, binding those components in one pass, with managed
// resource groups making each step reversible.
#include <tovra/component.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/printk.h>

struct component {
    struct list_head node;          // in component_list
    struct list_head master_node;   // in its master's components
    struct master *master;
    bool bound;
    const struct component_ops *ops;
    struct device *dev;
};

struct master {
    struct list_head node;          // in masters, newest first
    struct list_head components;    // attachment order
    bool bound;
    const struct component_master_ops *ops;
    struct device *dev;
};

namespace {

// Guards both lists; held across every master and component callback.
DEFINE_MUTEX(component_mutex);
LIST_HEAD(component_list);
LIST_HEAD(masters);

struct master *find_master(struct device *dev, const struct component_master_ops *ops)
{
    struct master *m;
    list_for_each_entry(m, &masters, node)
        if (m->dev == dev && (!ops || m->ops == ops))
            return m;
    return nullptr;
}

void master_remove_components(struct master *master)
{
    while (!list_empty(&master->components)) {
        struct component *c =
            list_first_entry(&master->components, struct component, master_node);
        list_del(&c->master_node);
        WARN_ON(c->master != master);
        c->master = nullptr;
    }
}

// 1: bound now; 0: waiting (or already bound); negative: the bind failed.
int try_to_bring_up_master(struct master *master, struct component *component)
{
    if (master->bound)
        return 0;
    if (master->ops->add_components(master->dev, master)) {
        master_remove_components(master);
        return 0;
    }
    if (component && component->master != master) {
        master_remove_components(master);
        return 0;
    }
    // Every failure detaches: the caller frees the new component or the
    // master, which must not stay linked to the other.
    if (!devres_open_group(master->dev, nullptr, GFP_KERNEL)) {
        master_remove_components(master);
        return -ENOMEM;
    }
    int ret = master->ops->bind(master->dev);
    if (ret < 0) {
        devres_release_group(master->dev, nullptr);
        dev_info(master->dev, "master bind failed: %d\n", ret);
        master_remove_components(master);
        return ret;
    }
    master->bound = true;
    return 1;
}

int try_to_bring_up_masters(struct component *component)
{
    struct master *m;
    list_for_each_entry(m, &masters, node) {
        int ret = try_to_bring_up_master(m, component);
        if (ret != 0)
            return ret;
    }
    return 0;
}

void take_down_master(struct master *master)
{
    if (master->bound) {
        master->ops->unbind(master->dev);
        devres_release_group(master->dev, nullptr);
        master->bound = false;
    }
    master_remove_components(master);
}

void component_unbind(struct component *component, struct master *master, void *data)
{
    WARN_ON(!component->bound);
    component->ops->unbind(component->dev, master->dev, data);
    component->bound = false;
    devres_release_group(component->dev, component);
}

int component_bind(struct component *component, struct master *master, void *data)
{
    // The master-side group is only a marker: what it holds stays with the
    // master once the component is bound.
    if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
        return -ENOMEM;
    if (!devres_open_group(component->dev, component, GFP_KERNEL)) {
        devres_release_group(master->dev, nullptr);
        return -ENOMEM;
    }
    dev_dbg(master->dev, "binding %s (ops %ps)\n", dev_name(component->dev), component->ops);
    int ret = component->ops->bind(component->dev, master->dev, data);
    if (!ret) {
        component->bound = true;
        devres_close_group(component->dev, component);
        devres_remove_group(master->dev, nullptr);
        dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(component->dev),
                 component->ops);
    } else {
        devres_release_group(component->dev, component);
        devres_release_group(master->dev, nullptr);
        dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(component->dev),
                component->ops, ret);
    }
    return ret;
}

} // namespace

extern "C" {

int component_master_add_child(struct master *master,
                               int (*compare)(struct device *dev, void *data), void *compare_data)
{
    struct component *c;
    list_for_each_entry(c, &component_list, node) {
        if (c->master)
            continue;
        if (compare(c->dev, compare_data)) {
            list_add_tail(&c->master_node, &master->components);
            c->master = master;
            return 0;
        }
    }
    return -ENXIO;
}
EXPORT_SYMBOL_GPL(component_master_add_child);

int component_master_add(struct device *dev, const struct component_master_ops *ops)
{
    struct master *master = static_cast<struct master *>(kzalloc(sizeof(*master), GFP_KERNEL));
    if (!master)
        return -ENOMEM;
    master->dev = dev;
    master->ops = ops;
    INIT_LIST_HEAD(&master->components);
    mutex_guard g(&component_mutex);
    list_add(&master->node, &masters);
    int ret = try_to_bring_up_master(master, nullptr);
    if (ret < 0) {
        list_del(&master->node);
        kfree(master);
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(component_master_add);

void component_master_del(struct device *dev, const struct component_master_ops *ops)
{
    mutex_guard g(&component_mutex);
    struct master *master = find_master(dev, ops);
    if (!master)
        return;
    take_down_master(master);
    list_del(&master->node);
    kfree(master);
}
EXPORT_SYMBOL_GPL(component_master_del);

void component_unbind_all(struct device *master_dev, void *data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    struct master *master = find_master(master_dev, nullptr);
    if (!master)
        return;
    struct component *c;
    list_for_each_entry_reverse(c, &master->components, master_node)
        component_unbind(c, master, data);
}
EXPORT_SYMBOL_GPL(component_unbind_all);

int component_bind_all(struct device *master_dev, void *data)
{
    WARN_ON(!mutex_is_locked(&component_mutex));
    struct master *master = find_master(master_dev, nullptr);
    if (!master)
        return -EINVAL;
    struct component *c;
    int ret = 0;
    list_for_each_entry(c, &master->components, master_node) {
        ret = component_bind(c, master, data);
        if (ret)
            break;
    }
    if (ret) {
        // Only those bound before the failing one, latest first.
        list_for_each_entry_continue_reverse(c, &master->components, master_node)
            component_unbind(c, master, data);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(component_bind_all);

int component_add(struct device *dev, const struct component_ops *ops)
{
    struct component *component =
        static_cast<struct component *>(kzalloc(sizeof(*component), GFP_KERNEL));
    if (!component)
        return -ENOMEM;
    component->ops = ops;
    component->dev = dev;
    INIT_LIST_HEAD(&component->master_node);
    dev_dbg(dev, "adding component (ops %ps)\n", ops);
    mutex_guard g(&component_mutex);
    list_add_tail(&component->node, &component_list);
    int ret = try_to_bring_up_masters(component);
    if (ret < 0) {
        list_del(&component->node);
        kfree(component);
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(component_add);

void component_del(struct device *dev, const struct component_ops *ops)
{
    struct component *component = nullptr;
    {
        mutex_guard g(&component_mutex);
        struct component *c;
        list_for_each_entry(c, &component_list, node) {
            if (c->dev == dev && c->ops == ops) {
                list_del(&c->node);
                component = c;
                break;
            }
        }
        if (component && component->master)
            take_down_master(component->master);
    }
    WARN_ON(!component);
    kfree(component);
}
EXPORT_SYMBOL_GPL(component_del);

} // extern "C"
