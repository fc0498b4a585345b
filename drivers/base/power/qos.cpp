// Device PM QoS: per-device resume-latency and flag constraints built from
// any number of requests, their notifiers, and the requests that user space
// holds through the device's power/ files.
#include <tovra/pm_qos.h>
#include <tovra/pm_runtime.h>
#include <tovra/device.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include "power.h"
#include <trace/events/power.h>

extern "C" {
// Guards the request lists and the creation and teardown of power.qos. Requests go through
// apply_constraint, which recomputes the device's aggregate, and readers look at that aggregate
// under power.lock alone. Where locks nest, the order is dev_pm_qos_sysfs_mtx, then this mutex,
// then power.lock; taking them the other way round can deadlock.
DEFINE_MUTEX(dev_pm_qos_mtx);
// Held across both the check or change of an exposed request and the adding or removing of its
// files, so that expose, hide and destroy cannot interleave between those two steps.
DEFINE_MUTEX(dev_pm_qos_sysfs_mtx);
// Called with dev_pm_qos_mtx held, so a callback on this chain must not call the add, update or
// remove functions here: they would wait for the mutex their own caller holds.
BLOCKING_NOTIFIER_HEAD(dev_pm_notifiers);
}

namespace {

// power.qos has three states: null while nothing has been asked for, a pointer to the constraints,
// and ERR_PTR(-ENODEV) once destroyed. Only the middle one may be dereferenced.
bool qos_live(const struct dev_pm_qos *qos)
{
    return !IS_ERR_OR_NULL(qos);
}

} // namespace

extern "C" {

// dev_pm_qos_mtx held.
static int apply_constraint(struct dev_pm_qos_request *req, enum pm_qos_req_action action,
                            s32 value)
{
    // The constraints are found through req->dev, so it must be set before an add and must not be
    // cleared until a removal is done.
    struct dev_pm_qos *qos = req->dev->power.qos;
    switch (req->type) {
    case DEV_PM_QOS_LATENCY: {
        // The result is 1 only if the aggregate moved. With requests of 100 and 20, removing the
        // 20 moves the minimum to 100 and returns 1, while updating the 100 to 70 leaves it at 20
        // and returns 0.
        int ret = pm_qos_update_target(&qos->latency, &req->data.pnode, action, value);
        if (ret)
            blocking_notifier_call_chain(&dev_pm_notifiers,
                                         (unsigned long)pm_qos_read_value(&qos->latency), req);
        return ret;
    }
    case DEV_PM_QOS_FLAGS:
        // A change of flags is reported by the return value alone; no notifier chain is called for
        // it.
        return pm_qos_update_flags(&qos->flags, &req->data.flr, action, value) ? 1 : 0;
    }
    return -EINVAL;
}

// dev_pm_qos_mtx held.
static int dev_pm_qos_constraints_allocate(struct device *dev)
{
    auto *qos = (struct dev_pm_qos *)kzalloc(sizeof(struct dev_pm_qos), GFP_KERNEL);
    if (!qos)
        return -ENOMEM;
    auto *n = (struct blocking_notifier_head *)kzalloc(sizeof(struct blocking_notifier_head), GFP_KERNEL);
    if (!n) {
        kfree(qos);
        return -ENOMEM;
    }
    BLOCKING_INIT_NOTIFIER_HEAD(n);
    // The smallest request wins, and the default value stands while the list is empty. The
    // effective flags start at zero from kzalloc.
    struct pm_qos_constraints *c = &qos->latency;
    plist_head_init(&c->list);
    c->target_value = PM_QOS_DEV_LAT_DEFAULT_VALUE;
    c->default_value = PM_QOS_DEV_LAT_DEFAULT_VALUE;
    c->type = PM_QOS_MIN;
    c->notifiers = n;
    INIT_LIST_HEAD(&qos->flags.list);
    // Readers take only power.lock, so the pointer is published under it, and only after the lists
    // and the notifier head are ready for use.
    spin_guard g(&dev->power.lock);
    dev->power.qos = qos;
    return 0;
}

} // extern "C"

namespace {

// dev_pm_qos_mtx held.
int __dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
                             enum dev_pm_qos_req_type type, s32 value, const char *fn)
{
    if (!dev || !req)
        return -EINVAL;
    // Checked before anything in the record is written: overwriting dev or type of a request that
    // is still on a list would make its later removal work on the wrong constraints.
    if (WARN(dev_pm_qos_request_active(req), "%s() called for already added request\n", fn))
        return -EINVAL;
    if (type != DEV_PM_QOS_LATENCY && type != DEV_PM_QOS_FLAGS)
        return -EINVAL;
    // A destroyed device is refused here, which leaves null as the one state that leads to an
    // allocation.
    if (IS_ERR(dev->power.qos))
        return -ENODEV;
    if (!dev->power.qos)
        if (int err = dev_pm_qos_constraints_allocate(dev); err < 0)
            return err;
    req->dev = dev;
    req->type = type;
    trace_dev_pm_qos_add_request(dev_name(dev), type, value);
    int ret = apply_constraint(req, PM_QOS_ADD_REQ, value);
    // With dev cleared the record reads as not added, so the caller may try again with it.
    if (ret < 0)
        req->dev = nullptr;
    return ret;
}

} // namespace

extern "C" {

// dev_pm_qos_mtx held.
static int __dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
    if (!req)
        return -EINVAL;
    if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n",
             "dev_pm_qos_update_request"))
        return -EINVAL;
    if (!qos_live(req->dev->power.qos))
        return -ENODEV;
    trace_dev_pm_qos_update_request(dev_name(req->dev), req->type, new_value);
    // The new value is compared with this request's own value, not with the aggregate; an equal
    // one returns 0 without touching the list or calling a notifier.
    s32 curr;
    switch (req->type) {
    case DEV_PM_QOS_LATENCY:
        curr = req->data.pnode.prio;
        break;
    case DEV_PM_QOS_FLAGS:
        curr = req->data.flr.flags;
        break;
    default:
        return -EINVAL;
    }
    if (curr == new_value)
        return 0;
    return apply_constraint(req, PM_QOS_UPDATE_REQ, new_value);
}

// dev_pm_qos_mtx held.
static int __dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
    if (!req)
        return -EINVAL;
    if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n",
             "dev_pm_qos_remove_request"))
        return -EINVAL;
    if (!qos_live(req->dev->power.qos))
        return -ENODEV;
    trace_dev_pm_qos_remove_request(dev_name(req->dev), req->type, PM_QOS_DEFAULT_VALUE);
    int ret = apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    // Clearing comes last because the removal needs dev and type. Afterwards the record reads as
    // not added and can be used for a new add.
    memset(req, 0, sizeof(*req));
    return ret;
}

} // extern "C"

namespace {

// dev_pm_qos_mtx held.
void drop_latency_req(struct device *dev)
{
    // Requests stored here were allocated by the expose calls and belong to the constraints, so
    // they are freed as well as removed. The removal must come first, as the node is still linked
    // in the list.
    struct dev_pm_qos *qos = dev->power.qos;
    if (qos_live(qos) && qos->latency_req) {
        struct dev_pm_qos_request *req = qos->latency_req;
        qos->latency_req = nullptr;
        __dev_pm_qos_remove_request(req);
        kfree(req);
    }
}

// Needs dev_pm_qos_mtx held, as the latency counterpart does; does nothing if no flags request is
// exposed.
void drop_flags_req(struct device *dev)
{
    struct dev_pm_qos *qos = dev->power.qos;
    if (qos_live(qos) && qos->flags_req) {
        struct dev_pm_qos_request *req = qos->flags_req;
        qos->flags_req = nullptr;
        __dev_pm_qos_remove_request(req);
        kfree(req);
    }
}

} // namespace

extern "C" {

enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask)
{
    struct dev_pm_qos *qos = dev->power.qos;
    // No request at all is told apart from requests that leave the asked flags clear: the first
    // gives UNDEFINED, the second NONE.
    if (!qos_live(qos) || list_empty(&qos->flags.list))
        return PM_QOS_FLAGS_UNDEFINED;
    s32 m = mask & qos->flags.effective_flags;
    if (!m)
        return PM_QOS_FLAGS_NONE;
    // If only PM_QOS_FLAG_NO_POWER_OFF is in effect, a mask of that flag alone gives ALL, and a
    // mask that adds PM_QOS_FLAG_REMOTE_WAKEUP gives SOME.
    return m == mask ? PM_QOS_FLAGS_ALL : PM_QOS_FLAGS_SOME;
}

enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask)
{
    // Destroy swaps the pointer under this lock before it frees the object, so the constraints
    // cannot be freed while they are read here.
    spin_guard g(&dev->power.lock);
    return __dev_pm_qos_flags(dev, mask);
}

// Takes no lock itself; the plain-named wrapper below holds power.lock around it. Without live
// constraints the answer is 0.
s32 __dev_pm_qos_read_value(struct device *dev)
{
    struct dev_pm_qos *qos = dev->power.qos;
    return qos_live(qos) ? pm_qos_read_value(&qos->latency) : 0;
}

s32 dev_pm_qos_read_value(struct device *dev)
{
    spin_guard g(&dev->power.lock);
    return __dev_pm_qos_read_value(dev);
}

int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
                           enum dev_pm_qos_req_type type, s32 value)
{
    if (!dev || !req)
        return -EINVAL;
    mutex_guard g(&dev_pm_qos_mtx);
    return __dev_pm_qos_add_request(dev, req, type, value, __func__);
}

int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
    mutex_guard g(&dev_pm_qos_mtx);
    return __dev_pm_qos_update_request(req, new_value);
}

int dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
    mutex_guard g(&dev_pm_qos_mtx);
    return __dev_pm_qos_remove_request(req);
}

int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier)
{
    mutex_guard g(&dev_pm_qos_mtx);
    if (IS_ERR(dev->power.qos))
        return -ENODEV;
    // The chain lives inside the constraints, so they are made here too; a notifier can thus be
    // registered before the first request.
    if (!dev->power.qos)
        if (int err = dev_pm_qos_constraints_allocate(dev); err < 0)
            return err;
    return blocking_notifier_chain_register(dev->power.qos->latency.notifiers, notifier);
}

int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier)
{
    mutex_guard g(&dev_pm_qos_mtx);
    // Without live constraints there is no chain to leave, so this counts as success.
    if (!qos_live(dev->power.qos))
        return 0;
    return blocking_notifier_chain_unregister(dev->power.qos->latency.notifiers, notifier);
}

int dev_pm_qos_add_global_notifier(struct notifier_block *notifier)
{
    // A blocking chain has its own lock, so dev_pm_qos_mtx is not needed.
    return blocking_notifier_chain_register(&dev_pm_notifiers, notifier);
}

int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier)
{
    return blocking_notifier_chain_unregister(&dev_pm_notifiers, notifier);
}

int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
                                    s32 value)
{
    // The walk starts at the parent, so dev itself is never chosen. With leaf, mid and top, where
    // only top ignores its children, a request for leaf lands on top, and one for top finds no
    // ancestor and gets -ENODEV.
    struct device *ancestor = dev->parent;
    while (ancestor && !ancestor->power.ignore_children)
        ancestor = ancestor->parent;
    // A request that is already added keeps its device: cleared, its node
    // would stay in the owner's list where no removal can reach it.
    bool was_added = dev_pm_qos_request_active(req);
    int ret = -ENODEV;
    if (ancestor)
        ret = dev_pm_qos_add_request(ancestor, req, DEV_PM_QOS_LATENCY, value);
    if (ret < 0 && !was_added)
        req->dev = nullptr;
    return ret;
}

void (*dev_pm_qos_expose_added_hook)(struct device *dev);

int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value)
{
    if (!device_is_registered(dev) || value < 0)
        return -EINVAL;
    auto *req = (struct dev_pm_qos_request *)kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    // The request takes effect before the check for an earlier exposed one. After an expose with
    // 50, a second with 60 is briefly on the list too, then is taken off again and gets -EEXIST.
    if (int ret = dev_pm_qos_add_request(dev, req, DEV_PM_QOS_LATENCY, value); ret < 0) {
        kfree(req);
        return ret;
    }
    if (auto hook = READ_ONCE(dev_pm_qos_expose_added_hook))
        hook(dev);
    mutex_guard sg(&dev_pm_qos_sysfs_mtx);
    {
        mutex_guard g(&dev_pm_qos_mtx);
        int err = 0;
        // Destroyed meanwhile: the request went with the constraints.
        if (!qos_live(dev->power.qos))
            err = -ENODEV;
        else if (dev->power.qos->latency_req)
            err = -EEXIST;
        if (err) {
            // On -EEXIST the request is still linked and must be removed before it is freed. On
            // -ENODEV destroy has already unlinked and cleared it, and removing it again would
            // only warn.
            if (err == -EEXIST)
                __dev_pm_qos_remove_request(req);
            kfree(req);
            return err;
        }
        dev->power.qos->latency_req = req;
    }
    // The request is stored before its file appears and dropped if the file cannot be made, so the
    // two exist together. Success returns 0, not the 1 that an add may give.
    int ret = pm_qos_sysfs_add_latency(dev);
    if (ret) {
        mutex_guard g(&dev_pm_qos_mtx);
        drop_latency_req(dev);
    }
    return ret;
}

void dev_pm_qos_hide_latency_limit(struct device *dev)
{
    mutex_guard sg(&dev_pm_qos_sysfs_mtx);
    // The file goes before the request it stands for, the reverse of the order in expose.
    pm_qos_sysfs_remove_latency(dev);
    mutex_guard g(&dev_pm_qos_mtx);
    drop_latency_req(dev);
}

int dev_pm_qos_expose_flags(struct device *dev, s32 value)
{
    if (!device_is_registered(dev))
        return -EINVAL;
    auto *req = (struct dev_pm_qos_request *)kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    if (int ret = dev_pm_qos_add_request(dev, req, DEV_PM_QOS_FLAGS, value); ret < 0) {
        kfree(req);
        return ret;
    }
    if (auto hook = READ_ONCE(dev_pm_qos_expose_added_hook))
        hook(dev);
    // Keeps the device resumed while the request is stored and its files are made. Each path from
    // here on must reach the put at the end, which is why errors are kept in ret instead of
    // returned at once.
    pm_runtime_get_sync(dev);
    int ret = 0;
    {
        mutex_guard sg(&dev_pm_qos_sysfs_mtx);
        bool stored = false;
        {
            mutex_guard g(&dev_pm_qos_mtx);
            // Destroyed meanwhile: the request went with the constraints.
            if (!qos_live(dev->power.qos))
                ret = -ENODEV;
            else if (dev->power.qos->flags_req)
                ret = -EEXIST;
            if (ret) {
                if (ret == -EEXIST)
                    __dev_pm_qos_remove_request(req);
                kfree(req);
            } else {
                dev->power.qos->flags_req = req;
                stored = true;
            }
        }
        if (stored) {
            ret = pm_qos_sysfs_add_flags(dev);
            if (ret) {
                mutex_guard g(&dev_pm_qos_mtx);
                drop_flags_req(dev);
            }
        }
    }
    pm_runtime_put(dev);
    return ret;
}

void dev_pm_qos_hide_flags(struct device *dev)
{
    pm_runtime_get_sync(dev);
    {
        mutex_guard sg(&dev_pm_qos_sysfs_mtx);
        pm_qos_sysfs_remove_flags(dev);
        mutex_guard g(&dev_pm_qos_mtx);
        drop_flags_req(dev);
    }
    pm_runtime_put(dev);
}

int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set)
{
    int ret;
    pm_runtime_get_sync(dev);
    {
        // The old value is read and the new one applied under one hold of the mutex, so that
        // concurrent updates cannot lose each other's bits.
        mutex_guard g(&dev_pm_qos_mtx);
        struct dev_pm_qos *qos = dev->power.qos;
        if (!qos_live(qos) || !qos->flags_req) {
            ret = -EINVAL;
        } else {
            s32 value = qos->flags_req->data.flr.flags;
            // Bits outside the mask are kept: from value 1, setting mask 2 gives 3, and clearing
            // mask 1 then gives 2. Only the exposed request changes, so a cleared flag stays in
            // effect if another request still asks for it.
            value = set ? (value | mask) : (value & ~mask);
            ret = __dev_pm_qos_update_request(qos->flags_req, value);
        }
    }
    pm_runtime_put(dev);
    return ret;
}

void dev_pm_qos_constraints_init(struct device *dev)
{
    // The old pointer is overwritten, not freed, so this must not run on a device that has live
    // constraints.
    dev->power.qos = nullptr;
}

void dev_pm_qos_constraints_destroy(struct device *dev)
{
    mutex_guard sg(&dev_pm_qos_sysfs_mtx);
    pm_qos_sysfs_remove_latency(dev);
    pm_qos_sysfs_remove_flags(dev);
    mutex_guard g(&dev_pm_qos_mtx);
    // The exposed requests go first because they must be freed; the loops below only unlink and
    // clear records, which belong to their callers.
    drop_latency_req(dev);
    drop_flags_req(dev);
    struct dev_pm_qos *qos = dev->power.qos;
    // Already destroyed, so a repeated call ends here.
    if (IS_ERR(qos))
        return;
    if (!qos) {
        // Refused from now on also when nothing was ever asked: an object
        // made after this would never be freed.
        spin_guard pg(&dev->power.lock);
        dev->power.qos = (struct dev_pm_qos *)ERR_PTR(-ENODEV);
        return;
    }
    // The owners' records read as not added afterwards.
    while (!plist_head_empty(&qos->latency.list)) {
        auto *req = plist_first_entry(&qos->latency.list, struct dev_pm_qos_request, data.pnode);
        // Each removal takes the first entry off, which is what ends the loop, and latency
        // notifiers still hear of the changes. It reaches the constraints through power.qos, so
        // that pointer may be replaced only after both loops.
        apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
        memset(req, 0, sizeof(*req));
    }
    while (!list_empty(&qos->flags.list)) {
        auto *req = list_first_entry(&qos->flags.list, struct dev_pm_qos_request, data.flr.node);
        apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
        memset(req, 0, sizeof(*req));
    }
    {
        // Once this lock is released no new reader can find the old object, and those that held
        // the lock earlier are done with it, so it can be freed.
        spin_guard pg(&dev->power.lock);
        dev->power.qos = (struct dev_pm_qos *)ERR_PTR(-ENODEV);
    }
    kfree(qos->latency.notifiers);
    kfree(qos);
}

}
