// The power-supply class: registration, supplier relations and the
// deferred change report that feeds supplicants, LEDs, notifiers and uevents.
#include "power_supply.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/module.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/wait.h>

namespace psy_detail {
DECLARE_WAIT_QUEUE_HEAD(users_gone);
}

extern "C" {

void power_supply_init_attrs(void);

struct class_ *power_supply_class;
EXPORT_SYMBOL_GPL(power_supply_class);
ATOMIC_NOTIFIER_HEAD(power_supply_notifier);
EXPORT_SYMBOL_GPL(power_supply_notifier);

// The class device of a supply, with the calls other supplies' paths make
// into its driver: unregistering waits for them, since the driver frees
// the supply once it returns.
struct psy_device {
    struct device dev;
    int users;          // under psy_users_lock
    bool gone;          // no new calls; under psy_users_lock
};

static DEFINE_SPINLOCK(psy_users_lock);

static struct power_supply *dev_psy(struct device *dev)
{
    return static_cast<struct power_supply *>(dev_get_drvdata(dev));
}

// The supply of a class device, held for a call into its driver; nullptr
// when it has none or is being unregistered.
static struct power_supply *psy_get_user(struct device *dev)
{
    auto *pd = container_of(dev, struct psy_device, dev);
    spin_guard g(&psy_users_lock);
    struct power_supply *psy = dev_psy(dev);
    if (!psy || pd->gone)
        return nullptr;
    pd->users++;
    return psy;
}

static void psy_put_user(struct device *dev)
{
    auto *pd = container_of(dev, struct psy_device, dev);
    bool last;
    {
        spin_guard g(&psy_users_lock);
        last = --pd->users == 0 && pd->gone;
    }
    if (last)
        wake_up_all(&psy_detail::users_gone);
}

static bool psy_unused(struct psy_device *pd)
{
    spin_guard g(&psy_users_lock);
    return pd->users == 0;
}

static bool name_in(const char *name, char *const *names, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (names[i] && !strcmp(name, names[i]))
            return true;
    return false;
}

// Whether supplier feeds supplicant.
static bool psy_feeds(struct power_supply *supplier, struct power_supply *supplicant)
{
    if (!supplier->name || !supplicant->name)
        return false;
    if (supplicant->num_supplies)
        return name_in(supplier->name, supplicant->supplied_from, supplicant->num_supplies);
    return name_in(supplicant->name, supplier->supplied_to, supplier->num_supplicants);
}

static int notify_supplicant(struct device *dev, void *data)
{
    struct power_supply *supplier = static_cast<struct power_supply *>(data);
    struct power_supply *psy = psy_get_user(dev);
    if (!psy)
        return 0;
    if (psy != supplier && psy_feeds(supplier, psy) && psy->external_power_changed)
        psy->external_power_changed(psy);
    psy_put_user(dev);
    return 0;
}

static void power_supply_changed_work(struct work_struct *work)
{
    struct power_supply *psy = container_of(work, struct power_supply, changed_work);
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    // A change that arrives while this runs queues the work again.
    while (psy->changed) {
        psy->changed = false;
        spin_unlock_irqrestore(&psy->changed_lock, flags);
        class_for_each_device(power_supply_class, nullptr, psy, notify_supplicant);
        psy_detail::update_leds(psy);
        atomic_notifier_call_chain(&power_supply_notifier, 0, psy);
        kobject_uevent(&psy->dev->kobj, KOBJ_CHANGE);
        spin_lock_irqsave(&psy->changed_lock, flags);
    }
    // The wakeup reference is dropped only with nothing left to deliver.
    pm_relax(psy->dev);
    spin_unlock_irqrestore(&psy->changed_lock, flags);
}

void power_supply_changed(struct power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    psy->changed = true;
    pm_stay_awake(psy->dev);
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    schedule_work(&psy->changed_work);
}
EXPORT_SYMBOL_GPL(power_supply_changed);

struct am_i_supplied {
    struct power_supply *psy;
    int online;
};

static int check_supplier(struct device *dev, void *data)
{
    auto *q = static_cast<am_i_supplied *>(data);
    struct power_supply *supplier = psy_get_user(dev);
    if (!supplier)
        return 0;
    union power_supply_propval val;
    int found = 0;
    if (supplier != q->psy && psy_feeds(supplier, q->psy) &&
        supplier->get_property(supplier, POWER_SUPPLY_PROP_ONLINE, &val) == 0 && val.intval) {
        q->online = val.intval;
        found = 1;
    }
    psy_put_user(dev);
    return found;
}

int power_supply_am_i_supplied(struct power_supply *psy)
{
    am_i_supplied q = { psy, 0 };
    class_for_each_device(power_supply_class, nullptr, &q, check_supplier);
    return q.online;
}
EXPORT_SYMBOL_GPL(power_supply_am_i_supplied);

struct system_supplied {
    int count;
    int online;
};

static int check_system_supply(struct device *dev, void *data)
{
    auto *q = static_cast<system_supplied *>(data);
    struct power_supply *psy = psy_get_user(dev);
    if (!psy)
        return 0;
    q->count++;
    union power_supply_propval val;
    int found = 0;
    if (psy->type != POWER_SUPPLY_TYPE_BATTERY &&
        psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &val) == 0 && val.intval) {
        q->online = val.intval;
        found = 1;
    }
    psy_put_user(dev);
    return found;
}

int power_supply_is_system_supplied(void)
{
    system_supplied q = { 0, 0 };
    class_for_each_device(power_supply_class, nullptr, &q, check_system_supply);
    return q.count ? q.online : 1;
}
EXPORT_SYMBOL_GPL(power_supply_is_system_supplied);

int power_supply_set_battery_charged(struct power_supply *psy)
{
    if (psy->type != POWER_SUPPLY_TYPE_BATTERY || !psy->set_charged)
        return -EINVAL;
    psy->set_charged(psy);
    return 0;
}
EXPORT_SYMBOL_GPL(power_supply_set_battery_charged);

static int match_name(struct device *dev, const void *data)
{
    struct power_supply *psy = dev_psy(dev);
    return psy && psy->name && !strcmp(psy->name, static_cast<const char *>(data));
}

struct power_supply *power_supply_get_by_name(const char *name)
{
    struct device *dev = class_find_device(power_supply_class, nullptr, name, match_name);
    if (!dev)
        return nullptr;
    struct power_supply *psy = dev_psy(dev);
    // The supply lives as long as its driver keeps it registered.
    put_device(dev);
    return psy;
}
EXPORT_SYMBOL_GPL(power_supply_get_by_name);

int power_supply_powers(struct power_supply *psy, struct device *dev)
{
    return sysfs_create_link(&psy->dev->kobj, &dev->kobj, "powers");
}
EXPORT_SYMBOL_GPL(power_supply_powers);

int power_supply_reg_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&power_supply_notifier, nb);
}
EXPORT_SYMBOL_GPL(power_supply_reg_notifier);

void power_supply_unreg_notifier(struct notifier_block *nb)
{
    atomic_notifier_chain_unregister(&power_supply_notifier, nb);
}
EXPORT_SYMBOL_GPL(power_supply_unreg_notifier);

static void power_supply_dev_release(struct device *dev)
{
    kfree(container_of(dev, struct psy_device, dev));
}

int power_supply_register(struct device *parent, struct power_supply *psy)
{
    if (!power_supply_class || !psy || !psy->name || !psy->get_property)
        return -EINVAL;
    auto *pd = static_cast<struct psy_device *>(kzalloc(sizeof(struct psy_device), GFP_KERNEL));
    if (!pd)
        return -ENOMEM;
    struct device *dev = &pd->dev;
    device_initialize(dev);
    dev->class_ = power_supply_class;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    dev_set_drvdata(dev, psy);
    psy->dev = dev;
    INIT_WORK(&psy->changed_work, power_supply_changed_work);
    spin_lock_init(&psy->changed_lock);
    psy->changed = false;

    int err = dev_set_name(dev, "%s", psy->name);
    if (!err)
        err = device_init_wakeup(dev, true);
    if (!err)
        err = device_add(dev);
    if (err) {
        psy->dev = nullptr;
        put_device(dev);
        return err;
    }
    if (err = psy_detail::create_triggers(psy); err) {
        device_del(dev);
        psy->dev = nullptr;
        put_device(dev);
        return err;
    }
    power_supply_changed(psy);
    return 0;
}
EXPORT_SYMBOL_GPL(power_supply_register);

void power_supply_unregister(struct power_supply *psy)
{
    auto *pd = container_of(psy->dev, struct psy_device, dev);
    {
        spin_guard g(&psy_users_lock);
        pd->gone = true;
    }
    // Another supply's change, or a supplied query, may be inside this
    // driver's callbacks now.
    wait_event(psy_detail::users_gone, psy_unused(pd));
    cancel_work_sync(&psy->changed_work);
    // A report the cancelled work never delivered still holds a reference.
    pm_relax(psy->dev);
    sysfs_remove_link(&psy->dev->kobj, "powers");
    psy_detail::remove_triggers(psy);
    device_init_wakeup(psy->dev, false);
    device_unregister(psy->dev);
    psy->dev = nullptr;
}
EXPORT_SYMBOL_GPL(power_supply_unregister);

static int __init power_supply_class_init(void)
{
    struct class_ *cls = class_create(THIS_MODULE, "power_supply");
    if (IS_ERR(cls))
        return (int)PTR_ERR(cls);
    cls->dev_uevent = power_supply_uevent;
    power_supply_init_attrs();
    power_supply_class = cls;
    return 0;
}
subsys_initcall(power_supply_class_init);

} // extern "C"
