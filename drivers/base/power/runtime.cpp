// Runtime power management: per-device usage counts, idle checks, suspends
// and resumes run synchronously or from pm_wq, the autosuspend timer, and
// the parent's child count that keeps a parent active under an active child.
#include <tovra/pm_runtime.h>
#include <tovra/pm_qos.h>
#include <tovra/device.h>
#include <tovra/workqueue.h>
#include <tovra/timer.h>
#include <tovra/wait.h>
#include <tovra/sched.h>
#include <tovra/mutex.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/module.h>
#include "power.h"
#include <trace/events/rpm.h>

extern "C" {
struct workqueue_struct *pm_wq;
}

namespace {

using cb_t = int (*)(struct device *);

// The first table among domain, type, class and bus; the driver's slot when
// that table lacks it.
template <cb_t dev_pm_ops::*slot>
cb_t rpm_cb(struct device *dev)
{
    const struct dev_pm_ops *ops = nullptr;
    if (dev->pm_domain)
        ops = &dev->pm_domain->ops;
    else if (dev->type && dev->type->pm)
        ops = dev->type->pm;
    else if (dev->class_ && dev->class_->pm)
        ops = dev->class_->pm;
    else if (dev->bus && dev->bus->pm)
        ops = dev->bus->pm;
    cb_t cb = ops ? ops->*slot : nullptr;
    if (!cb && dev->driver && dev->driver->pm)
        cb = dev->driver->pm->*slot;
    return cb;
}

} // namespace

// C names, so that a return record's address names the operation.
extern "C" {
static int rpm_suspend(struct device *dev, int rpmflags);
static int rpm_resume(struct device *dev, int rpmflags);
static int rpm_idle(struct device *dev, int rpmflags);
}

namespace {

// A decrement of an atomic count that stops at 0.
bool dec_not_below_zero(atomic_t *v)
{
    return atomic_add_unless(v, -1, 0);
}

void pm_runtime_deactivate_timer(struct device *dev)
{
    if (dev->power.timer_expires > 0) {
        del_timer(&dev->power.suspend_timer);
        dev->power.timer_expires = 0;
    }
}

void pm_runtime_cancel_pending(struct device *dev)
{
    pm_runtime_deactivate_timer(dev);
    dev->power.request = RPM_REQ_NONE;
}

void queue_request(struct device *dev, enum rpm_request req)
{
    dev->power.request = req;
    if (!dev->power.request_pending) {
        dev->power.request_pending = true;
        queue_work(pm_wq, &dev->power.work);
    }
}

void set_status(struct device *dev, enum rpm_status status)
{
    update_pm_runtime_accounting(dev);
    dev->power.runtime_status = status;
}

// Sleeps (or spins for irq-safe devices) with the power lock dropped until
// `busy` no longer holds. Called with the lock held.
template <typename Pred>
void wait_out(struct device *dev, Pred busy)
{
    if (dev->power.irq_safe) {
        spin_unlock(&dev->power.lock);
        cpu_relax();
        spin_lock(&dev->power.lock);
        return;
    }
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&dev->power.wait_queue, &wait, TASK_UNINTERRUPTIBLE);
        if (!busy())
            break;
        spin_unlock(&dev->power.lock);
        schedule();
        spin_lock(&dev->power.lock);
    }
    finish_wait(&dev->power.wait_queue, &wait);
}

} // namespace

extern "C" {

// Lock held on entry and exit, dropped around the call.
static int rpm_callback(cb_t cb, struct device *dev)
{
    if (!cb)
        return -ENOSYS;
    // The flag may change while the lock is down: what was set here is
    // what is undone, or the thread keeps (or loses) no-I/O for good.
    bool noio = dev->power.memalloc_noio;
    unsigned int noio_flag = current->flags & PF_MEMALLOC_NOIO;
    if (noio)
        current->flags |= PF_MEMALLOC_NOIO;
    spin_unlock(&dev->power.lock);
    int retval = cb(dev);
    spin_lock(&dev->power.lock);
    if (noio)
        current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | noio_flag;
    dev->power.runtime_error = retval;
    return retval != -EACCES ? retval : -EIO;
}

static int rpm_check_suspend_allowed(struct device *dev)
{
    if (dev->power.runtime_error)
        return -EINVAL;
    if (dev->power.disable_depth > 0)
        return -EACCES;
    if (atomic_read(&dev->power.usage_count) > 0)
        return -EAGAIN;
    if (!dev->power.ignore_children && atomic_read(&dev->power.child_count))
        return -EBUSY;
    if ((dev->power.deferred_resume && dev->power.runtime_status == RPM_SUSPENDING) ||
        (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME))
        return -EAGAIN;
    if (__dev_pm_qos_read_value(dev) < 0)
        return -EPERM;
    if (dev->power.runtime_status == RPM_SUSPENDED)
        return 1;
    return 0;
}

} // extern "C"

namespace {

int rpm_idle_body(struct device *dev, int rpmflags)
{
    int retval = rpm_check_suspend_allowed(dev);
    if (retval < 0)
        return retval;
    if (dev->power.runtime_status != RPM_ACTIVE)
        return -EAGAIN;
    if (dev->power.request_pending && dev->power.request > RPM_REQ_IDLE)
        return -EAGAIN;
    if (dev->power.idle_notification)
        return -EINPROGRESS;

    dev->power.request = RPM_REQ_NONE;
    if (!dev->power.no_callbacks) {
        if (rpmflags & RPM_FLAG_ASYNC) {
            queue_request(dev, RPM_REQ_IDLE);
            return 0;
        }
        dev->power.idle_notification = true;
        cb_t cb = rpm_cb<&dev_pm_ops::runtime_idle>(dev);
        retval = 0;
        if (cb) {
            spin_unlock(&dev->power.lock);
            retval = cb(dev);
            spin_lock(&dev->power.lock);
        }
        dev->power.idle_notification = false;
        wake_up_all(&dev->power.wait_queue);
        if (retval)
            return retval;
    }
    return rpm_suspend(dev, rpmflags | RPM_FLAG_AUTO);
}

int rpm_suspend_body(struct device *dev, int rpmflags)
{
    struct device *parent = nullptr;
    int retval;
repeat:
    retval = rpm_check_suspend_allowed(dev);
    if (retval < 0)
        return retval;
    if (dev->power.runtime_status == RPM_RESUMING && !(rpmflags & RPM_FLAG_ASYNC))
        return -EAGAIN;
    if (retval)
        return retval;

    if ((rpmflags & RPM_FLAG_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
        unsigned long expires = pm_runtime_autosuspend_expiration(dev);
        if (expires != 0) {
            dev->power.request = RPM_REQ_NONE;
            if (!(dev->power.timer_expires &&
                  time_before_eq(dev->power.timer_expires, expires))) {
                dev->power.timer_expires = expires;
                mod_timer(&dev->power.suspend_timer, expires);
            }
            dev->power.timer_autosuspends = true;
            return 0;
        }
    }

    pm_runtime_cancel_pending(dev);

    if (dev->power.runtime_status == RPM_SUSPENDING) {
        if (rpmflags & (RPM_FLAG_ASYNC | RPM_FLAG_NOWAIT))
            return -EINPROGRESS;
        wait_out(dev, [dev] { return dev->power.runtime_status == RPM_SUSPENDING; });
        goto repeat;
    }

    if (!dev->power.no_callbacks) {
        if (rpmflags & RPM_FLAG_ASYNC) {
            queue_request(dev, (rpmflags & RPM_FLAG_AUTO) ? RPM_REQ_AUTOSUSPEND
                                                           : RPM_REQ_SUSPEND);
            return 0;
        }
        set_status(dev, RPM_SUSPENDING);
        retval = rpm_callback(rpm_cb<&dev_pm_ops::runtime_suspend>(dev), dev);
        if (retval) {
            set_status(dev, RPM_ACTIVE);
            dev->power.deferred_resume = false;
            wake_up_all(&dev->power.wait_queue);
            if (retval == -EAGAIN || retval == -EBUSY) {
                dev->power.runtime_error = 0;
                // Used meanwhile: try again when the new delay runs out.
                if ((rpmflags & RPM_FLAG_AUTO) && pm_runtime_autosuspend_expiration(dev) != 0)
                    goto repeat;
            } else {
                pm_runtime_cancel_pending(dev);
            }
            return retval;
        }
    }

    set_status(dev, RPM_SUSPENDED);
    pm_runtime_deactivate_timer(dev);
    if (dev->parent) {
        parent = dev->parent;
        dec_not_below_zero(&parent->power.child_count);
    }
    wake_up_all(&dev->power.wait_queue);

    if (dev->power.deferred_resume) {
        dev->power.deferred_resume = false;
        rpm_resume(dev, 0);
        return -EAGAIN;
    }
    if (parent && !parent->power.ignore_children && !dev->power.irq_safe) {
        spin_unlock(&dev->power.lock);
        spin_lock(&parent->power.lock);
        rpm_idle(parent, RPM_FLAG_ASYNC);
        spin_unlock(&parent->power.lock);
        spin_lock(&dev->power.lock);
    }
    return 0;
}

int rpm_resume_body(struct device *dev, int rpmflags)
{
    struct device *parent = nullptr;
    int retval = 0;
    bool dropped_request = false; // an idle or suspend request, cleared below
    // Whether the parent's reference was taken below: the device may be made
    // irq-safe while its lock is down, and the reference still goes back.
    bool parent_ref = false;
repeat:
    // Also after the parent was handled, whose reference goes back at out.
    if (dev->power.runtime_error) {
        retval = -EINVAL;
        goto out;
    }
    if (dev->power.disable_depth == 1 && dev->power.is_suspended &&
        dev->power.runtime_status == RPM_ACTIVE) {
        retval = 1;
        goto out;
    }
    if (dev->power.disable_depth > 0) {
        retval = -EACCES;
        goto out;
    }

    if (dev->power.request_pending && dev->power.request != RPM_REQ_NONE &&
        dev->power.request != RPM_REQ_RESUME)
        dropped_request = true;
    dev->power.request = RPM_REQ_NONE;
    if (!dev->power.timer_autosuspends)
        pm_runtime_deactivate_timer(dev);

    if (dev->power.runtime_status == RPM_ACTIVE) {
        // The request may be the last user's, made while the lock was down for
        // the parent; a resume from the queue or a deferred one holds no
        // reference whose drop would check again, so check now.
        if (dropped_request)
            rpm_idle(dev, RPM_FLAG_ASYNC);
        retval = 1;
        goto out;
    }

    if (dev->power.runtime_status == RPM_RESUMING ||
        dev->power.runtime_status == RPM_SUSPENDING) {
        if (rpmflags & (RPM_FLAG_ASYNC | RPM_FLAG_NOWAIT)) {
            if (dev->power.runtime_status == RPM_SUSPENDING)
                dev->power.deferred_resume = true;
            else
                retval = -EINPROGRESS;
            goto out;
        }
        wait_out(dev, [dev] {
            return dev->power.runtime_status == RPM_RESUMING ||
                   dev->power.runtime_status == RPM_SUSPENDING;
        });
        goto repeat;
    }

    if (dev->power.no_callbacks && !parent && dev->parent) {
        struct device *p = dev->parent;
        spin_lock(&p->power.lock);
        if (p->power.disable_depth > 0 || p->power.ignore_children ||
            p->power.runtime_status == RPM_ACTIVE) {
            atomic_inc(&p->power.child_count);
            spin_unlock(&p->power.lock);
            retval = 1;
            goto no_callback;
        }
        spin_unlock(&p->power.lock);
    }

    if (rpmflags & RPM_FLAG_ASYNC) {
        queue_request(dev, RPM_REQ_RESUME);
        retval = 0;
        goto out;
    }

    if (!parent && dev->parent) {
        parent = dev->parent;
        if (dev->power.irq_safe)
            goto skip_parent;
        spin_unlock(&dev->power.lock);
        pm_runtime_get_noresume(parent);
        parent_ref = true;
        spin_lock(&parent->power.lock);
        if (!parent->power.disable_depth && !parent->power.ignore_children) {
            rpm_resume(parent, 0);
            if (parent->power.runtime_status != RPM_ACTIVE)
                retval = -EBUSY;
        }
        spin_unlock(&parent->power.lock);
        spin_lock(&dev->power.lock);
        if (retval)
            goto out;
        goto repeat;
    }
skip_parent:

    if (dev->power.no_callbacks)
        goto no_callback;

    set_status(dev, RPM_RESUMING);
    retval = rpm_callback(rpm_cb<&dev_pm_ops::runtime_resume>(dev), dev);
    if (retval) {
        set_status(dev, RPM_SUSPENDED);
        pm_runtime_cancel_pending(dev);
        wake_up_all(&dev->power.wait_queue);
    } else {
no_callback:
        set_status(dev, RPM_ACTIVE);
        if (parent)
            atomic_inc(&parent->power.child_count);
        wake_up_all(&dev->power.wait_queue);
    }
    if (retval >= 0)
        rpm_idle(dev, RPM_FLAG_ASYNC);

out:
    if (parent_ref) {
        spin_unlock(&dev->power.lock);
        pm_runtime_put(parent);
        spin_lock(&dev->power.lock);
    }
    return retval;
}

} // namespace

extern "C" {

static int rpm_idle(struct device *dev, int rpmflags)
{
    trace_rpm_idle(dev, rpmflags);
    int retval = rpm_idle_body(dev, rpmflags);
    trace_rpm_return_int(dev, _THIS_IP_, retval);
    return retval;
}

static int rpm_suspend(struct device *dev, int rpmflags)
{
    trace_rpm_suspend(dev, rpmflags);
    int retval = rpm_suspend_body(dev, rpmflags);
    trace_rpm_return_int(dev, _THIS_IP_, retval);
    return retval;
}

static int rpm_resume(struct device *dev, int rpmflags)
{
    trace_rpm_resume(dev, rpmflags);
    int retval = rpm_resume_body(dev, rpmflags);
    trace_rpm_return_int(dev, _THIS_IP_, retval);
    return retval;
}

static void pm_runtime_work(struct work_struct *work)
{
    struct device *dev = container_of(work, struct device, power.work);
    spin_guard g(&dev->power.lock);
    if (!dev->power.request_pending)
        return;
    enum rpm_request req = dev->power.request;
    dev->power.request = RPM_REQ_NONE;
    dev->power.request_pending = false;
    switch (req) {
    case RPM_REQ_NONE:
        break;
    case RPM_REQ_IDLE:
        rpm_idle(dev, RPM_FLAG_NOWAIT);
        break;
    case RPM_REQ_SUSPEND:
        rpm_suspend(dev, RPM_FLAG_NOWAIT);
        break;
    case RPM_REQ_AUTOSUSPEND:
        rpm_suspend(dev, RPM_FLAG_NOWAIT | RPM_FLAG_AUTO);
        break;
    case RPM_REQ_RESUME:
        rpm_resume(dev, RPM_FLAG_NOWAIT);
        break;
    }
}

static void pm_suspend_timer_fn(unsigned long data)
{
    auto *dev = (struct device *)data;
    spin_guard g(&dev->power.lock);
    unsigned long expires = dev->power.timer_expires;
    if (expires > 0 && !time_after(expires, jiffies)) {
        dev->power.timer_expires = 0;
        rpm_suspend(dev, dev->power.timer_autosuspends ? (RPM_FLAG_ASYNC | RPM_FLAG_AUTO)
                                                       : RPM_FLAG_ASYNC);
    }
}

// Lock held.
static void __pm_runtime_barrier(struct device *dev)
{
    pm_runtime_deactivate_timer(dev);
    if (dev->power.request_pending) {
        dev->power.request = RPM_REQ_NONE;
        spin_unlock(&dev->power.lock);
        cancel_work_sync(&dev->power.work);
        spin_lock(&dev->power.lock);
        dev->power.request_pending = false;
    }
    auto busy = [dev] {
        return dev->power.runtime_status == RPM_SUSPENDING ||
               dev->power.runtime_status == RPM_RESUMING || dev->power.idle_notification;
    };
    while (busy())
        wait_out(dev, busy);
}

} // extern "C"

namespace {

// Lock held. After a change of use_autosuspend or autosuspend_delay.
void update_autosuspend(struct device *dev, int old_delay, bool old_use)
{
    int delay = dev->power.autosuspend_delay;
    if (dev->power.use_autosuspend && delay < 0) {
        if (!old_use || old_delay >= 0) {
            atomic_inc(&dev->power.usage_count);
            rpm_resume(dev, 0);
        }
    } else {
        if (old_use && old_delay < 0)
            atomic_dec(&dev->power.usage_count);
        rpm_idle(dev, RPM_FLAG_AUTO);
    }
}

DEFINE_MUTEX(dev_hotplug_noio_mutex);

bool dev_memalloc_noio(struct device *dev, void *)
{
    return dev->power.memalloc_noio;
}

int child_has_noio(struct device *dev, void *data)
{
    return dev_memalloc_noio(dev, data) ? 1 : 0;
}

} // namespace

extern "C" {

const char *rpm_status_name(struct device *dev)
{
    if (dev->power.runtime_error)
        return "error";
    if (dev->power.disable_depth)
        return "unsupported";
    switch (dev->power.runtime_status) {
    case RPM_SUSPENDED:
        return "suspended";
    case RPM_SUSPENDING:
        return "suspending";
    case RPM_RESUMING:
        return "resuming";
    case RPM_ACTIVE:
        return "active";
    }
    return "unsupported";
}

void update_pm_runtime_accounting(struct device *dev)
{
    unsigned long now = jiffies;
    unsigned long delta = now - dev->power.accounting_timestamp;
    dev->power.accounting_timestamp = now;
    if (dev->power.disable_depth > 0)
        return;
    if (dev->power.runtime_status == RPM_SUSPENDED)
        dev->power.suspended_jiffies += delta;
    else
        dev->power.active_jiffies += delta;
}

unsigned long pm_runtime_autosuspend_expiration(struct device *dev)
{
    if (!dev->power.use_autosuspend)
        return 0;
    int delay = READ_ONCE(dev->power.autosuspend_delay);
    if (delay < 0)
        return 0;
    unsigned long last_busy = READ_ONCE(dev->power.last_busy);
    unsigned long now = jiffies;
    if (time_after(last_busy, now))
        return 0;
    unsigned long expires = last_busy + msecs_to_jiffies((unsigned int)delay);
    if (delay >= 1000)
        expires = round_jiffies(expires);
    expires += !expires;
    if (now - last_busy >= expires - last_busy)
        return 0;
    return expires;
}

int __pm_runtime_idle(struct device *dev, int rpmflags)
{
    if ((rpmflags & RPM_FLAG_GET_PUT) && !atomic_dec_and_test(&dev->power.usage_count))
        return 0;
    spin_guard g(&dev->power.lock);
    return rpm_idle(dev, rpmflags);
}

int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
    if ((rpmflags & RPM_FLAG_GET_PUT) && !atomic_dec_and_test(&dev->power.usage_count))
        return 0;
    spin_guard g(&dev->power.lock);
    return rpm_suspend(dev, rpmflags);
}

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
    if (rpmflags & RPM_FLAG_GET_PUT)
        atomic_inc(&dev->power.usage_count);
    spin_guard g(&dev->power.lock);
    return rpm_resume(dev, rpmflags);
}

int pm_schedule_suspend(struct device *dev, unsigned int delay)
{
    spin_guard g(&dev->power.lock);
    if (!delay)
        return rpm_suspend(dev, RPM_FLAG_ASYNC);
    int retval = rpm_check_suspend_allowed(dev);
    if (retval)
        return retval;
    pm_runtime_cancel_pending(dev);
    unsigned long expires = jiffies + msecs_to_jiffies(delay);
    expires += !expires;
    dev->power.timer_expires = expires;
    dev->power.timer_autosuspends = false;
    mod_timer(&dev->power.suspend_timer, expires);
    return 0;
}

int __pm_runtime_set_status(struct device *dev, unsigned int status)
{
    struct device *parent = dev->parent;
    bool notify_parent = false;
    int error = 0;

    if (status != RPM_ACTIVE && status != RPM_SUSPENDED)
        return -EINVAL;
    {
        spin_guard g(&dev->power.lock);
        if (!dev->power.runtime_error && !dev->power.disable_depth)
            return -EAGAIN;
        if (dev->power.runtime_status == status)
            goto out_set;
        if (status == RPM_SUSPENDED) {
            if (parent) {
                dec_not_below_zero(&parent->power.child_count);
                notify_parent = !parent->power.ignore_children;
            }
            goto out_set;
        }
        if (parent) {
            spin_lock(&parent->power.lock);
            if (!parent->power.disable_depth && !parent->power.ignore_children &&
                parent->power.runtime_status != RPM_ACTIVE)
                error = -EBUSY;
            else if (dev->power.runtime_status == RPM_SUSPENDED)
                atomic_inc(&parent->power.child_count);
            spin_unlock(&parent->power.lock);
            if (error)
                return error;
        }
    out_set:
        set_status(dev, (enum rpm_status)status);
        dev->power.runtime_error = 0;
    }
    if (notify_parent)
        pm_request_idle(parent);
    return 0;
}

int pm_runtime_barrier(struct device *dev)
{
    int retval = 0;
    pm_runtime_get_noresume(dev);
    {
        spin_guard g(&dev->power.lock);
        if (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
            rpm_resume(dev, 0);
            retval = 1;
        }
        __pm_runtime_barrier(dev);
    }
    pm_runtime_put_noidle(dev);
    return retval;
}

void __pm_runtime_disable(struct device *dev, bool check_resume)
{
    spin_guard g(&dev->power.lock);
    if (dev->power.disable_depth > 0) {
        dev->power.disable_depth++;
        return;
    }
    // Honour a resume request: the device may be needed while disabled.
    if (check_resume && dev->power.request_pending &&
        dev->power.request == RPM_REQ_RESUME) {
        pm_runtime_get_noresume(dev);
        rpm_resume(dev, 0);
        pm_runtime_put_noidle(dev);
    }
    if (!dev->power.disable_depth++)
        __pm_runtime_barrier(dev);
}

void pm_runtime_enable(struct device *dev)
{
    spin_guard g(&dev->power.lock);
    if (dev->power.disable_depth > 0)
        dev->power.disable_depth--;
    else
        dev_warn(dev, "Unbalanced %s!\n", __func__);
}

void pm_runtime_forbid(struct device *dev)
{
    spin_guard g(&dev->power.lock);
    if (!dev->power.runtime_auto)
        return;
    dev->power.runtime_auto = false;
    atomic_inc(&dev->power.usage_count);
    rpm_resume(dev, 0);
}

void pm_runtime_allow(struct device *dev)
{
    spin_guard g(&dev->power.lock);
    if (dev->power.runtime_auto)
        return;
    dev->power.runtime_auto = true;
    if (atomic_dec_and_test(&dev->power.usage_count))
        rpm_idle(dev, RPM_FLAG_AUTO);
}

void pm_runtime_no_callbacks(struct device *dev)
{
    {
        spin_guard g(&dev->power.lock);
        dev->power.no_callbacks = true;
    }
    if (device_is_registered(dev))
        rpm_sysfs_remove(dev);
}

void pm_runtime_irq_safe(struct device *dev)
{
    // One parent reference per device: a driver bound again calls this
    // again, and removal gives back only one.
    {
        spin_guard g(&dev->power.lock);
        if (dev->power.irq_safe)
            return;
    }
    if (dev->parent)
        pm_runtime_get_sync(dev->parent);
    bool first;
    {
        spin_guard g(&dev->power.lock);
        first = !dev->power.irq_safe;
        dev->power.irq_safe = true;
    }
    if (!first && dev->parent)
        pm_runtime_put(dev->parent);
}

void pm_runtime_set_autosuspend_delay(struct device *dev, int delay)
{
    spin_guard g(&dev->power.lock);
    int old_delay = dev->power.autosuspend_delay;
    bool old_use = dev->power.use_autosuspend;
    dev->power.autosuspend_delay = delay;
    update_autosuspend(dev, old_delay, old_use);
}

void __pm_runtime_use_autosuspend(struct device *dev, bool use)
{
    spin_guard g(&dev->power.lock);
    int old_delay = dev->power.autosuspend_delay;
    bool old_use = dev->power.use_autosuspend;
    dev->power.use_autosuspend = use;
    update_autosuspend(dev, old_delay, old_use);
}

void pm_runtime_set_memalloc_noio(struct device *dev, bool enable)
{
    mutex_guard g(&dev_hotplug_noio_mutex);
    while (dev) {
        bool enabled;
        {
            spin_guard pg(&dev->power.lock);
            enabled = dev->power.memalloc_noio;
            dev->power.memalloc_noio = enable;
        }
        // An ancestor already flagged has flagged its own ancestors.
        if (enabled && enable)
            break;
        dev = dev->parent;
        // Another child still needs the flag on its ancestors.
        if (!enable && dev && device_for_each_child(dev, nullptr, child_has_noio))
            break;
    }
}

void pm_runtime_init(struct device *dev)
{
    dev->power.runtime_status = RPM_SUSPENDED;
    dev->power.idle_notification = false;
    dev->power.disable_depth = 1;
    atomic_set(&dev->power.usage_count, 0);
    dev->power.runtime_error = 0;
    atomic_set(&dev->power.child_count, 0);
    dev->power.ignore_children = false;
    dev->power.runtime_auto = true;
    dev->power.request_pending = false;
    dev->power.request = RPM_REQ_NONE;
    dev->power.deferred_resume = false;
    dev->power.accounting_timestamp = jiffies;
    INIT_WORK(&dev->power.work, pm_runtime_work);
    dev->power.timer_expires = 0;
    setup_timer(&dev->power.suspend_timer, pm_suspend_timer_fn, (unsigned long)dev);
    init_waitqueue_head(&dev->power.wait_queue);
}

void pm_runtime_remove(struct device *dev)
{
    __pm_runtime_disable(dev, false);
    // A timer function already past its check must end before the device goes.
    del_timer_sync(&dev->power.suspend_timer);
    // So must a request the worker took before the disable: it drops the
    // device's lock to resume or idle the parent, with nothing pending or in
    // transition for the barrier to wait for, and comes back to the device.
    // Disabled, nothing queues it again.
    cancel_work_sync(&dev->power.work);
    if (dev->power.runtime_status == RPM_ACTIVE)
        pm_runtime_set_suspended(dev);
    if (dev->power.irq_safe && dev->parent)
        pm_runtime_put(dev->parent);
}

static int __init pm_start_workqueue(void)
{
    pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
    return pm_wq ? 0 : -ENOMEM;
}
core_initcall(pm_start_workqueue);

}
