// The generic PHY framework: PHY devices of class "phy", lookup by the
// consumer's device name and port, counted init and power with runtime
// references, device-managed variants and the provider list.
#include <tovra/phy/phy.h>
#include <tovra/pm_runtime.h>
#include <tovra/devres.h>
#include <tovra/idr.h>
#include <tovra/module.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/init.h>

namespace {

struct class_ *phy_class;
} // namespace

extern "C" {

DEFINE_IDA(phy_ida);

DEFINE_MUTEX(phy_provider_mutex);

LIST_HEAD(phy_provider_list);

} // extern "C"

namespace {

void phy_release(struct device *dev)
{
    struct phy *phy = to_phy(dev);
    dev_vdbg(dev, "releasing '%s'\n", dev_name(dev));
    ida_simple_remove(&phy_ida, (unsigned)phy->id);
    kfree(phy);
}

struct phy_lookup {
    const char *dev_name;
    const char *port;
};

int phy_match(struct device *dev, const void *data)
{
    const auto *want = static_cast<const struct phy_lookup *>(data);
    struct phy *phy = to_phy(dev);
    if (!phy->init_data)
        return 0;
    for (unsigned i = 0; i < phy->init_data->num_consumers; i++) {
        const struct phy_consumer *c = &phy->init_data->consumers[i];
        if (c->dev_name && c->port && !strcmp(c->dev_name, want->dev_name) &&
            !strcmp(c->port, want->port))
            return 1;
    }
    return 0;
}

void devm_phy_release(struct device *, void *res)
{
    phy_put(*static_cast<struct phy **>(res));
}

void devm_phy_consume(struct device *, void *res)
{
    phy_destroy(*static_cast<struct phy **>(res));
}

void devm_phy_provider_release(struct device *, void *res)
{
    of_phy_provider_unregister(*static_cast<struct phy_provider **>(res));
}

int devm_phy_match(struct device *, void *res, void *match_data)
{
    return *static_cast<void **>(res) == match_data;
}

int __init phy_core_init()
{
    phy_class = class_create(THIS_MODULE, "phy");
    if (IS_ERR(phy_class)) {
        pr_err("failed to create phy class --> %ld\n", PTR_ERR(phy_class));
        return (int)PTR_ERR(phy_class);
    }
    phy_class->dev_release = phy_release;
    return 0;
}
device_initcall(phy_core_init);

const char *drv_name(struct device *dev) { return dev->driver ? dev->driver->name : ""; }

// Gives back the reference a get took, whatever runtime power management
// is now: asking it again could put one never taken, or keep one.
void phy_rpm_put_taken(struct phy *phy, int got)
{
    if (got != -ENOTSUPP)
        pm_runtime_put(&phy->dev);
}

} // namespace

extern "C" {

int phy_pm_runtime_get(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return -ENOTSUPP;
    int ret = pm_runtime_get(&phy->dev);
    if (ret < 0 && ret != -EINPROGRESS)
        pm_runtime_put_noidle(&phy->dev);
    return ret;
}

int phy_pm_runtime_get_sync(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return -ENOTSUPP;
    int ret = pm_runtime_get_sync(&phy->dev);
    if (ret < 0)
        pm_runtime_put_sync(&phy->dev);
    return ret;
}

int phy_pm_runtime_put(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return -ENOTSUPP;
    return pm_runtime_put(&phy->dev);
}

int phy_pm_runtime_put_sync(struct phy *phy)
{
    if (!pm_runtime_enabled(&phy->dev))
        return -ENOTSUPP;
    return pm_runtime_put_sync(&phy->dev);
}

void phy_pm_runtime_allow(struct phy *phy)
{
    if (pm_runtime_enabled(&phy->dev))
        pm_runtime_allow(&phy->dev);
}

void phy_pm_runtime_forbid(struct phy *phy)
{
    if (pm_runtime_enabled(&phy->dev))
        pm_runtime_forbid(&phy->dev);
}

int phy_init(struct phy *phy)
{
    if (!phy)
        return 0;
    int got = phy_pm_runtime_get_sync(phy);
    if (got < 0 && got != -ENOTSUPP)
        return got;
    mutex_lock(&phy->mutex);
    int ret = 0;
    if (phy->init_count == 0 && phy->ops->init) {
        ret = phy->ops->init(phy);
        if (ret < 0) {
            dev_err(&phy->dev, "phy init failed --> %d\n", ret);
            goto out;
        }
    }
    ++phy->init_count;
out:
    mutex_unlock(&phy->mutex);
    phy_rpm_put_taken(phy, got);
    return ret;
}

int phy_exit(struct phy *phy)
{
    if (!phy)
        return 0;
    int got = phy_pm_runtime_get_sync(phy);
    if (got < 0 && got != -ENOTSUPP)
        return got;
    mutex_lock(&phy->mutex);
    int ret = 0;
    // An exit without an init would count below zero.
    if (WARN_ON(phy->init_count == 0))
        goto out;
    if (phy->init_count == 1 && phy->ops->exit) {
        ret = phy->ops->exit(phy);
        if (ret < 0) {
            dev_err(&phy->dev, "phy exit failed --> %d\n", ret);
            goto out;
        }
    }
    --phy->init_count;
    ret = 0;
out:
    mutex_unlock(&phy->mutex);
    phy_rpm_put_taken(phy, got);
    return ret;
}

int phy_power_on(struct phy *phy)
{
    if (!phy)
        return 0;
    int got = phy_pm_runtime_get_sync(phy);
    if (got < 0 && got != -ENOTSUPP)
        return got;
    mutex_lock(&phy->mutex);
    if (phy->power_count == 0 && phy->ops->power_on) {
        int ret = phy->ops->power_on(phy);
        if (ret < 0) {
            dev_err(&phy->dev, "phy poweron failed --> %d\n", ret);
            mutex_unlock(&phy->mutex);
            if (got != -ENOTSUPP)
                pm_runtime_put_sync(&phy->dev);
            return ret;
        }
    }
    ++phy->power_count;
    if (got != -ENOTSUPP)
        phy->power_rpm_refs++;
    mutex_unlock(&phy->mutex);
    return 0;
}

int phy_power_off(struct phy *phy)
{
    if (!phy)
        return 0;
    mutex_lock(&phy->mutex);
    // Without a power-on there is no runtime reference to give back.
    if (WARN_ON(phy->power_count == 0)) {
        mutex_unlock(&phy->mutex);
        return 0;
    }
    if (phy->power_count == 1 && phy->ops->power_off) {
        int ret = phy->ops->power_off(phy);
        if (ret < 0) {
            dev_err(&phy->dev, "phy poweroff failed --> %d\n", ret);
            mutex_unlock(&phy->mutex);
            return ret;
        }
    }
    --phy->power_count;
    // A power-on's reference, if one took it: never more than the
    // power-ons left, so none is left when the count reaches 0.
    bool put = phy->power_rpm_refs > 0;
    if (put)
        phy->power_rpm_refs--;
    mutex_unlock(&phy->mutex);
    if (put)
        pm_runtime_put(&phy->dev);
    return 0;
}

struct phy *phy_get(struct device *dev, const char *string)
{
    if (!string) {
        dev_WARN(dev, "missing string\n");
        return err_ptr<struct phy>(-EINVAL);
    }
    if (dev->of_node) {
        dev_dbg(dev, "failed to get phy in %s node\n", "of");
        return err_ptr<struct phy>(-ENODEV);
    }
    struct phy_lookup want = {dev_name(dev), string};
    struct device *d = class_find_device(phy_class, nullptr, &want, phy_match);
    if (!d)
        return err_ptr<struct phy>(-ENODEV);
    struct phy *phy = to_phy(d);
    if (!try_module_get(phy->ops->owner)) {
        put_device(d);
        return err_ptr<struct phy>(-EPROBE_DEFER);
    }
    // The reference class_find_device took is the consumer's.
    return phy;
}

struct phy *phy_optional_get(struct device *dev, const char *string)
{
    struct phy *phy = phy_get(dev, string);
    if (PTR_ERR(phy) == -ENODEV)
        phy = nullptr;
    return phy;
}

void phy_put(struct phy *phy)
{
    if (IS_ERR_OR_NULL(phy))
        return;
    module_put(phy->ops->owner);
    put_device(&phy->dev);
}

struct phy *devm_phy_get(struct device *dev, const char *string)
{
    auto *ptr = static_cast<struct phy **>(devres_alloc(devm_phy_release, sizeof(struct phy *),
                                                        GFP_KERNEL));
    if (!ptr)
        return err_ptr<struct phy>(-ENOMEM);
    struct phy *phy = phy_get(dev, string);
    if (IS_ERR(phy)) {
        devres_free(ptr);
        return phy;
    }
    *ptr = phy;
    devres_add(dev, ptr);
    return phy;
}

struct phy *devm_phy_optional_get(struct device *dev, const char *string)
{
    struct phy *phy = devm_phy_get(dev, string);
    if (PTR_ERR(phy) == -ENODEV)
        phy = nullptr;
    return phy;
}

void devm_phy_put(struct device *dev, struct phy *phy)
{
    int r = devres_release(dev, devm_phy_release, devm_phy_match, phy);
    WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", drv_name(dev), dev_name(dev));
}

struct phy *phy_create(struct device *dev, const struct phy_ops *ops,
                       struct phy_init_data *init_data)
{
    if (WARN_ON(!dev) || !ops)
        return err_ptr<struct phy>(-EINVAL);
    auto *phy = static_cast<struct phy *>(kzalloc(sizeof(struct phy), GFP_KERNEL));
    if (!phy)
        return err_ptr<struct phy>(-ENOMEM);
    int id = ida_simple_get(&phy_ida, 0, 0, GFP_KERNEL);
    if (id < 0) {
        dev_err(dev, "unable to get id\n");
        kfree(phy);
        return err_ptr<struct phy>(id);
    }
    device_initialize(&phy->dev);
    mutex_init(&phy->mutex);
    phy->dev.class_ = phy_class;
    phy->dev.parent = dev;
    phy->dev.of_node = dev->of_node;
    phy->id = id;
    phy->ops = ops;
    phy->init_data = init_data;
    int ret = dev_set_name(&phy->dev, "phy-%s.%d", dev_name(dev), id);
    if (!ret)
        ret = device_add(&phy->dev);
    if (ret) {
        // The release frees the id and the record.
        put_device(&phy->dev);
        return err_ptr<struct phy>(ret);
    }
    if (pm_runtime_enabled(dev)) {
        pm_runtime_enable(&phy->dev);
        pm_runtime_no_callbacks(&phy->dev);
    }
    return phy;
}

struct phy *devm_phy_create(struct device *dev, const struct phy_ops *ops,
                            struct phy_init_data *init_data)
{
    auto *ptr = static_cast<struct phy **>(devres_alloc(devm_phy_consume, sizeof(struct phy *),
                                                        GFP_KERNEL));
    if (!ptr)
        return err_ptr<struct phy>(-ENOMEM);
    struct phy *phy = phy_create(dev, ops, init_data);
    if (IS_ERR(phy)) {
        devres_free(ptr);
        return phy;
    }
    *ptr = phy;
    devres_add(dev, ptr);
    return phy;
}

void phy_destroy(struct phy *phy)
{
    pm_runtime_disable(&phy->dev);
    device_unregister(&phy->dev);
}

void devm_phy_destroy(struct device *dev, struct phy *phy)
{
    int r = devres_release(dev, devm_phy_consume, devm_phy_match, phy);
    WARN_ONCE(r, "%s %s: couldn't find PHY resource\n", drv_name(dev), dev_name(dev));
}

struct phy_provider *__of_phy_provider_register(struct device *dev, struct module *owner,
    struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args))
{
    auto *p = static_cast<struct phy_provider *>(kzalloc(sizeof(struct phy_provider),
                                                         GFP_KERNEL));
    if (!p)
        return err_ptr<struct phy_provider>(-ENOMEM);
    p->dev = dev;
    p->owner = owner;
    p->of_xlate = of_xlate;
    mutex_lock(&phy_provider_mutex);
    list_add_tail(&p->list, &phy_provider_list);
    mutex_unlock(&phy_provider_mutex);
    return p;
}

struct phy_provider *__devm_of_phy_provider_register(struct device *dev, struct module *owner,
    struct phy *(*of_xlate)(struct device *dev, struct of_phandle_args *args))
{
    auto *ptr = static_cast<struct phy_provider **>(
        devres_alloc(devm_phy_provider_release, sizeof(struct phy_provider *), GFP_KERNEL));
    if (!ptr)
        return err_ptr<struct phy_provider>(-ENOMEM);
    struct phy_provider *p = __of_phy_provider_register(dev, owner, of_xlate);
    if (IS_ERR(p)) {
        devres_free(ptr);
        return p;
    }
    *ptr = p;
    devres_add(dev, ptr);
    return p;
}

void of_phy_provider_unregister(struct phy_provider *phy_provider)
{
    if (IS_ERR_OR_NULL(phy_provider))
        return;
    mutex_lock(&phy_provider_mutex);
    list_del(&phy_provider->list);
    mutex_unlock(&phy_provider_mutex);
    kfree(phy_provider);
}

void devm_of_phy_provider_unregister(struct device *dev, struct phy_provider *phy_provider)
{
    int r = devres_destroy(dev, devm_phy_provider_release, devm_phy_match, phy_provider);
    if (!r)
        of_phy_provider_unregister(phy_provider);
    WARN_ONCE(r, "%s %s: couldn't find PHY provider device resource\n", drv_name(dev),
              dev_name(dev));
}

struct phy *of_phy_simple_xlate(struct device *dev, struct of_phandle_args *)
{
    struct device *d = class_find_device(phy_class, nullptr, dev,
                                         [](struct device *pd, const void *data) -> int {
                                             auto *want = static_cast<const struct device *>(data);
                                             return want->of_node && pd->of_node == want->of_node;
                                         });
    if (!d)
        return err_ptr<struct phy>(-ENODEV);
    put_device(d);
    return to_phy(d);
}

} // extern "C"
