// PM clock lists: a device's shared subsystem data and the clocks listed in
// it by connection name, switched off by runtime suspend and on by resume,
// optionally set up by a bus notifier for every device added to a bus.
#include <tovra/pm_clock.h>
#include <tovra/clk.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/pm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>

namespace {

// The record is installed and freed under the device's power lock: every
// user below looks it up with that lock held and keeps it until done, or
// a removal on another CPU frees the record beneath it.
struct pm_subsys_data *psd_of(struct device *dev)
{
    // Null means the device has no record now; each caller tests for it after the call.
    lockdep_assert_held(&dev->power.lock);
    return dev->power.subsys_data;
}

// Reports through ce->status and returns nothing. A clock that cannot be had leaves a
// PCE_STATUS_ERROR entry, which pm_clk_add still puts on the list and returns 0 for; suspend and
// resume then pass over it.
void pm_clk_acquire(struct device *dev, struct pm_clock_entry *ce)
{
    ce->clk = clk_get(dev, ce->con_id);
    if (IS_ERR(ce->clk)) {
        ce->status = PCE_STATUS_ERROR;
        return;
    }
    // Preparing may sleep, so it is done once here. Resume runs under two spinlocks and can call
    // only clk_enable.
    if (clk_prepare(ce->clk)) {
        // The reference goes back now because pm_clk_release_entry does not touch the clock of an
        // entry in error.
        clk_put(ce->clk);
        ce->status = PCE_STATUS_ERROR;
        return;
    }
    ce->status = PCE_STATUS_ACQUIRED;
    dev_dbg(dev, "Clock %s managed by runtime PM.\n", ce->con_id);
}

// Outside the record's lock: releasing a clock may sleep.
void pm_clk_release_entry(struct pm_clock_entry *ce)
{
    // The steps undo the acquisition in reverse: disable, unprepare, put. An enabled entry passes
    // through both tests, an acquired one through the second only.
    if (ce->status == PCE_STATUS_ENABLED)
        clk_disable(ce->clk);
    // An entry in error holds neither a reference nor a prepare count, and its clk may be an error
    // pointer.
    if (ce->status == PCE_STATUS_ACQUIRED || ce->status == PCE_STATUS_ENABLED) {
        clk_unprepare(ce->clk);
        clk_put(ce->clk);
    }
    // Null for an entry without a name, which kfree accepts.
    kfree(ce->con_id);
    kfree(ce);
}

// Two null names match and a null name matches no string, so strcmp is not reached with a null
// pointer.
bool same_name(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    return strcmp(a, b) == 0;
}

} // namespace

extern "C" {

int dev_pm_get_subsys_data(struct device *dev)
{
    // Allocated before the lock is taken, since GFP_KERNEL may sleep. If a record is already
    // installed, this one is freed unused and the installed one gains a reference: a first call
    // leaves refcount 1, a second leaves 2.
    struct pm_subsys_data *psd =
        static_cast<struct pm_subsys_data *>(kzalloc(sizeof(*psd), GFP_KERNEL));
    if (!psd)
        return -ENOMEM;
    spin_guard g(&dev->power.lock);
    if (dev->power.subsys_data) {
        dev->power.subsys_data->refcount++;
        kfree(psd);
    } else {
        spin_lock_init(&psd->lock);
        psd->refcount = 1;
        INIT_LIST_HEAD(&psd->clock_list);
        dev->power.subsys_data = psd;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(dev_pm_get_subsys_data);

// Returns 1 when the device has no record afterwards, whether this call dropped the last reference
// or there was none, and 0 while other holders remain.
int dev_pm_put_subsys_data(struct device *dev)
{
    struct pm_subsys_data *psd = nullptr;
    int ret = 1;
    {
        spin_guard g(&dev->power.lock);
        struct pm_subsys_data *cur = dev->power.subsys_data;
        if (cur && --cur->refcount == 0) {
            dev->power.subsys_data = nullptr;
            psd = cur;
        } else if (cur) {
            ret = 0;
        }
    }
    // Null while another holder keeps the record; otherwise already detached under the lock, so no
    // new lookup can find it.
    kfree(psd);
    return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_put_subsys_data);

void pm_clk_init(struct device *dev)
{
    spin_guard pg(&dev->power.lock);
    // The head is reset without walking the list, so this belongs before the first pm_clk_add.
    if (struct pm_subsys_data *psd = psd_of(dev))
        INIT_LIST_HEAD(&psd->clock_list);
}
EXPORT_SYMBOL_GPL(pm_clk_init);

int pm_clk_create(struct device *dev)
{
    return dev_pm_get_subsys_data(dev);
}
EXPORT_SYMBOL_GPL(pm_clk_create);

int pm_clk_add(struct device *dev, const char *con_id)
{
    if (!dev)
        return -EINVAL;
    {
        // An early refusal that spares the allocations. Its answer does not outlast the lock, so
        // the record is looked up again before the entry is linked.
        spin_guard pg(&dev->power.lock);
        if (!psd_of(dev))
            return -EINVAL;
    }
    struct pm_clock_entry *ce =
        static_cast<struct pm_clock_entry *>(kzalloc(sizeof(*ce), GFP_KERNEL));
    if (!ce) {
        dev_err(dev, "Not enough memory for clock entry.\n");
        return -ENOMEM;
    }
    if (con_id) {
        // The entry owns its copy of the name, so the caller's string need not outlive the call.
        ce->con_id = kstrdup(con_id, GFP_KERNEL);
        if (!ce->con_id) {
            dev_err(dev, "Not enough memory for clock connection ID.\n");
            kfree(ce);
            return -ENOMEM;
        }
    }
    // Acquiring may sleep: the record can be destroyed meanwhile.
    pm_clk_acquire(dev, ce);
    {
        spin_guard pg(&dev->power.lock);
        if (struct pm_subsys_data *psd = psd_of(dev)) {
            spin_guard g(&psd->lock);
            // Adding at the tail makes the order of additions the order in which resume enables
            // clocks; suspend walks it backwards.
            list_add_tail(&ce->node, &psd->clock_list);
            return 0;
        }
    }
    // The entry was never linked, so this call is its sole owner and can release it with both
    // locks dropped.
    pm_clk_release_entry(ce);
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(pm_clk_add);

void pm_clk_remove(struct device *dev, const char *con_id)
{
    struct pm_clock_entry *found = nullptr;
    {
        spin_guard pg(&dev->power.lock);
        struct pm_subsys_data *psd = psd_of(dev);
        if (!psd)
            return;
        spin_guard g(&psd->lock);
        struct pm_clock_entry *ce;
        list_for_each_entry(ce, &psd->clock_list, node) {
            // With duplicate names the first added goes and the others stay. The walk must stop
            // after list_del, as this iterator does not survive removal of its current entry.
            if (same_name(ce->con_id, con_id)) {
                list_del(&ce->node);
                found = ce;
                break;
            }
        }
    }
    if (found)
        pm_clk_release_entry(found);
}
EXPORT_SYMBOL_GPL(pm_clk_remove);

void pm_clk_destroy(struct device *dev)
{
    LIST_HEAD(list);
    {
        spin_guard pg(&dev->power.lock);
        struct pm_subsys_data *psd = psd_of(dev);
        if (!psd)
            return;
        spin_guard g(&psd->lock);
        // Taking the whole list in one step makes the entries private to this call, so they can be
        // released after the locks are dropped.
        list_splice_init(&psd->clock_list, &list);
    }
    // This takes the power lock itself, so it must follow the block above. If another holder
    // remains, the record lives on with an empty list.
    dev_pm_put_subsys_data(dev);
    while (!list_empty(&list)) {
        struct pm_clock_entry *ce = list_last_entry(&list, struct pm_clock_entry, node);
        list_del(&ce->node);
        pm_clk_release_entry(ce);
    }
}
EXPORT_SYMBOL_GPL(pm_clk_destroy);

int pm_clk_suspend(struct device *dev)
{
    dev_dbg(dev, "%s()\n", "pm_clk_suspend");
    // The runtime PM core calls this with the power lock dropped.
    spin_guard pg(&dev->power.lock);
    struct pm_subsys_data *psd = psd_of(dev);
    if (!psd)
        return 0;
    spin_guard g(&psd->lock);
    struct pm_clock_entry *ce;
    list_for_each_entry_reverse(ce, &psd->clock_list, node) {
        if (ce->status == PCE_STATUS_ERROR)
            continue;
        // An entry merely acquired has no enable to give back, so a second suspend in a row
        // changes nothing.
        if (ce->status == PCE_STATUS_ENABLED) {
            clk_disable(ce->clk);
            ce->status = PCE_STATUS_ACQUIRED;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_suspend);

int pm_clk_resume(struct device *dev)
{
    dev_dbg(dev, "%s()\n", "pm_clk_resume");
    spin_guard pg(&dev->power.lock);
    struct pm_subsys_data *psd = psd_of(dev);
    if (!psd)
        return 0;
    spin_guard g(&psd->lock);
    struct pm_clock_entry *ce;
    list_for_each_entry(ce, &psd->clock_list, node) {
        // An entry already on keeps its one enable: a second would outlive
        // the one disable that suspend and release give it.
        if (ce->status == PCE_STATUS_ERROR || ce->status == PCE_STATUS_ENABLED)
            continue;
        // On failure the status stays PCE_STATUS_ACQUIRED, so the next suspend does not disable a
        // clock that never came on. The walk goes on and the function still returns 0.
        int ret = clk_enable(ce->clk);
        if (ret)
            dev_err(dev, "%s: failed to enable clk %p, error %d\n", "__pm_clk_enable", ce->clk,
                    ret);
        else
            ce->status = PCE_STATUS_ENABLED;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_resume);

int pm_clk_notify(struct notifier_block *nb, unsigned long action, void *data)
{
    struct pm_clk_notifier_block *clknb = container_of(nb, struct pm_clk_notifier_block, nb);
    struct device *dev = static_cast<struct device *>(data);
    dev_dbg(dev, "%s() %ld\n", "pm_clk_notify", (long)action);
    switch (action) {
    case BUS_NOTIFY_ADD_DEVICE:
        // A device that already has a domain is left alone, and so is one whose record could not
        // be allocated.
        if (dev->pm_domain || pm_clk_create(dev))
            break;
        dev->pm_domain = clknb->pm_domain;
        // An empty list asks for one entry without a name, while { "fck", "ick", nullptr } gives
        // two named ones.
        if (clknb->con_ids[0]) {
            for (const char *const *id = clknb->con_ids; *id; id++)
                pm_clk_add(dev, *id);
        } else {
            pm_clk_add(dev, nullptr);
        }
        break;
    case BUS_NOTIFY_DEL_DEVICE:
        // Matches the test made on addition: a device that got its domain elsewhere keeps it,
        // along with its record.
        if (dev->pm_domain != clknb->pm_domain)
            break;
        dev->pm_domain = nullptr;
        pm_clk_destroy(dev);
        break;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(pm_clk_notify);

void pm_clk_add_notifier(struct bus_type *bus, struct pm_clk_notifier_block *clknb)
{
    if (!bus || !clknb)
        return;
    // Set before registration, because the bus may call the handler as soon as the block is on its
    // chain.
    clknb->nb.notifier_call = pm_clk_notify;
    (void)bus_register_notifier(bus, &clknb->nb);
}
EXPORT_SYMBOL_GPL(pm_clk_add_notifier);

} // extern "C"
