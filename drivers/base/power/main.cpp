// System sleep of devices: the list of all devices in registration order and
// the phase walks that carry them through a sleep transition and back,
// children before parents on the way down, with asynchronous devices run in
// parallel under the ordering of their completions.
#include <tovra/pm.h>
#include <tovra/pm_runtime.h>
#include <tovra/pm_wakeup.h>
#include <tovra/cpuidle.h>
#include <tovra/device.h>
#include <tovra/async.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/completion.h>
#include <tovra/interrupt.h>
#include <tovra/timekeeping.h>
#include <tovra/ktime.h>
#include <tovra/time.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/pm_qos.h>
#include "power.h"
#include <trace/events/power.h>

namespace {
// Guards the failure rings: asynchronous suspends failing at once record
// their devices together, and each entry needs its own slot.
DEFINE_SPINLOCK(failed_rec_lock);
} // namespace

// Reached with failed_rec_lock held, after a name is copied and before the index moves on: the
// moment at which a second, unlocked writer would pick the same slot.
pause_point_of<> dpm_failed_dev_pause;

extern "C" {
// Devices outside a transition. Each is added at the tail, after its parent, so a forward walk
// meets parents first and a backward walk meets children first.
LIST_HEAD(dpm_list);
struct suspend_stats suspend_stats;
// Switches of /sys/power (kernel/power/main.cpp).
int pm_async_enabled = 1;
bool pm_print_times_enabled;

void dpm_save_failed_dev(const char *name)
{
    // The index names the slot to write next, not the last one written. From 0, a first failure
    // fills slot 0 and leaves 1; from REC_FAILED_NUM - 1 it wraps to 0 and the oldest name is
    // overwritten.
    spin_guard g(&failed_rec_lock);
    // A name longer than the slot is cut short and still terminated.
    strlcpy(suspend_stats.failed_devs[suspend_stats.last_failed_dev], name,
            sizeof(suspend_stats.failed_devs[0]));
    dpm_failed_dev_pause.reached();
    suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_step(enum suspend_stat_step step)
{
    spin_guard g(&failed_rec_lock);
    suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
    suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_errno(int err)
{
    spin_guard g(&failed_rec_lock);
    suspend_stats.errno_[suspend_stats.last_failed_errno] = err;
    suspend_stats.last_failed_errno = (suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM;
}

// A device moves from dpm_list through these four in order and back again. The list it is on tells
// how far down it got, so a failed phase is undone by walking just the list that phase was
// filling.
LIST_HEAD(dpm_prepared_list);
LIST_HEAD(dpm_suspended_list);
LIST_HEAD(dpm_late_early_list);
LIST_HEAD(dpm_noirq_list);
DEFINE_MUTEX(dpm_list_mtx);        // guards the five lists
// Asynchronous workers receive only a device pointer, so they read the event here. It is set
// before they are scheduled, and each walk waits for its workers before it returns.
pm_message_t pm_transition;
// Stops the suspend walk when non-zero. Synchronous and asynchronous devices both write it, the
// last failure wins, and a success leaves it alone. The main suspend and resume walks clear it at
// their start.
int async_error;
}

namespace {

using pm_cb = int (*)(struct device *);
using pm_slot = pm_cb dev_pm_ops::*;

// The value late also serves the early resume, and noirq and main serve both directions; the event
// tells which way the walk goes.
enum class phase { prepare, main, late, noirq, complete };


void record_failure(struct device *dev, enum suspend_stat_step step, int *counter)
{
    (*counter)++;
    // Each of these takes failed_rec_lock for itself. The counter is raised without it, as the
    // callers are the walks and not the asynchronous workers.
    dpm_save_failed_step(step);
    dpm_save_failed_dev(dev_name(dev));
}

const char *pm_verb(int event)
{
    switch (event) {
    case PM_EVENT_SUSPEND: return "suspend";
    case PM_EVENT_RESUME: return "resume";
    case PM_EVENT_FREEZE: return "freeze";
    case PM_EVENT_QUIESCE: return "quiesce";
    case PM_EVENT_HIBERNATE: return "hibernate";
    case PM_EVENT_THAW: return "thaw";
    case PM_EVENT_RESTORE: return "restore";
    case PM_EVENT_RECOVER: return "recover";
    default: return "(unknown PM event)";
    }
}

// Turns a sleep event into the one that undoes it, for a phase that failed halfway. A failed
// freeze gives PM_EVENT_RECOVER, which slot_for maps to the thaw callbacks; a failed hibernate
// gives PM_EVENT_RESTORE.
pm_message_t resume_event(pm_message_t sleep_state)
{
    switch (sleep_state.event) {
    case PM_EVENT_SUSPEND: return PMSG_RESUME;
    case PM_EVENT_FREEZE:
    case PM_EVENT_QUIESCE: return pm_message_t{PM_EVENT_RECOVER};
    case PM_EVENT_HIBERNATE: return pm_message_t{PM_EVENT_RESTORE};
    }
    return PMSG_ON;
}

// The slot of a phase for an event, or none.
pm_slot slot_for(pm_message_t state, phase ph)
{
    struct row { int event; pm_slot main, late, noirq; };
    // The late column holds the early callbacks in the resume rows. For example,
    // PM_EVENT_HIBERNATE in phase late gives poweroff_late, and PM_EVENT_RESTORE in the same phase
    // gives restore_early.
    static constexpr row rows[] = {
        { PM_EVENT_FREEZE, &dev_pm_ops::freeze, &dev_pm_ops::freeze_late, &dev_pm_ops::freeze_noirq },
        { PM_EVENT_QUIESCE, &dev_pm_ops::freeze, &dev_pm_ops::freeze_late, &dev_pm_ops::freeze_noirq },
        { PM_EVENT_SUSPEND, &dev_pm_ops::suspend, &dev_pm_ops::suspend_late, &dev_pm_ops::suspend_noirq },
        { PM_EVENT_HIBERNATE, &dev_pm_ops::poweroff, &dev_pm_ops::poweroff_late, &dev_pm_ops::poweroff_noirq },
        { PM_EVENT_RESUME, &dev_pm_ops::resume, &dev_pm_ops::resume_early, &dev_pm_ops::resume_noirq },
        { PM_EVENT_THAW, &dev_pm_ops::thaw, &dev_pm_ops::thaw_early, &dev_pm_ops::thaw_noirq },
        { PM_EVENT_RECOVER, &dev_pm_ops::thaw, &dev_pm_ops::thaw_early, &dev_pm_ops::thaw_noirq },
        { PM_EVENT_RESTORE, &dev_pm_ops::restore, &dev_pm_ops::restore_early, &dev_pm_ops::restore_noirq },
    };
    // Preparation has one callback whatever the event. Phase complete does not come here: its
    // callback returns nothing, so it does not fit pm_slot, and choose handles it apart.
    if (ph == phase::prepare)
        return &dev_pm_ops::prepare;
    for (const row &r : rows)
        if (r.event == state.event)
            return ph == phase::main ? r.main : ph == phase::late ? r.late : r.noirq;
    // An event without a row has no callback, which choose turns into a null cb and the run
    // functions into success.
    return nullptr;
}

bool is_resume_event(pm_message_t s)
{
    // Each event is a bit of its own, so one mask tests for all four.
    return s.event & (PM_EVENT_RESUME | PM_EVENT_THAW | PM_EVENT_RESTORE | PM_EVENT_RECOVER);
}

const char *label_prefix(phase ph, pm_message_t state)
{
    switch (ph) {
    case phase::late: return is_resume_event(state) ? "early " : "late ";
    case phase::noirq: return "noirq ";
    case phase::complete: return "completing ";
    default: return "";
    }
}

// A legacy callback of a class or bus, chosen instead of any table.
struct legacy_cb {
    int (*suspend)(struct device *, pm_message_t);
    int (*resume)(struct device *);
};

// Filled by choose. Which part counts depends on the phase and on is_legacy; the defaults mean
// that there is nothing to run.
struct choice {
    pm_cb cb = nullptr;
    legacy_cb legacy{};
    bool is_legacy = false;
    void (*complete)(struct device *) = nullptr;
    char info[32] = "";
};

// Picks one source of callbacks: power domain, then type, class and bus, the first that is
// present. The driver's own table is a fallback for when that source has no callback for the
// phase.
void choose(struct device *dev, pm_message_t state, phase ph, choice *c)
{
    const struct dev_pm_ops *ops = nullptr;
    const char *label = nullptr;
    bool main = ph == phase::main;
    // A domain hides the type, class and bus even where its own callback is null; the driver's
    // callback is then tried next, not theirs.
    if (dev->pm_domain) {
        ops = &dev->pm_domain->ops;
        label = "power domain ";
    } else if (dev->type && dev->type->pm) {
        ops = dev->type->pm;
        label = "type ";
    } else if (dev->class_ && dev->class_->pm) {
        ops = dev->class_->pm;
        label = "class ";
    } else if (main && dev->class_ && (dev->class_->suspend || dev->class_->resume)) {
        // Legacy callbacks exist for the main phase alone. In the other phases a class that has
        // only these is passed over and the bus table is looked at.
        c->legacy = { dev->class_->suspend, dev->class_->resume };
        c->is_legacy = true;
        label = "legacy class ";
    } else if (dev->bus && dev->bus->pm) {
        ops = dev->bus->pm;
        label = "bus ";
    } else if (main && dev->bus && (dev->bus->suspend || dev->bus->resume)) {
        c->legacy = { dev->bus->suspend, dev->bus->resume };
        c->is_legacy = true;
        label = "legacy bus ";
    }
    // A legacy choice does not fall back to the driver's table, even if the callback for this
    // direction is null.
    if (!c->is_legacy) {
        if (ph == phase::complete) {
            c->complete = ops ? ops->complete : nullptr;
            if (!c->complete && dev->driver && dev->driver->pm) {
                c->complete = dev->driver->pm->complete;
                label = "driver ";
            }
        } else {
            pm_slot slot = slot_for(state, ph);
            // The slot is tested as well as the table, because applying a null member pointer is
            // undefined.
            c->cb = ops && slot ? ops->*slot : nullptr;
            if (!c->cb && slot && dev->driver && dev->driver->pm) {
                c->cb = dev->driver->pm->*slot;
                label = "driver ";
            }
        }
    }
    // The longest text is "completing power domain ", 24 characters and a terminator, which fits
    // the 32 bytes of info.
    if (label)
        snprintf(c->info, sizeof(c->info), "%s%s", label_prefix(ph, state), label);
}

void dpm_debug(struct device *dev, pm_message_t state, const char *info)
{
    // Mentioned for suspend and hibernate only, and only when the device both can wake the system
    // and has a wakeup object.
    bool wake = (state.event & (PM_EVENT_SUSPEND | PM_EVENT_HIBERNATE)) && dev->power.can_wakeup &&
                dev->power.wakeup;
    dev_dbg(dev, "%s%s%s\n", info, pm_verb(state.event), wake ? ", may wakeup" : "");
}

// The callable does the work, and fn is there to be printed. That lets callbacks with one argument
// and legacy ones with two share the timing and reporting.
template <typename Call>
int run_timed(struct device *dev, pm_message_t state, const char *info, void *fn,
              const char *reporter, Call call)
{
    // Timed always: the report event wants the time without the log.
    ktime_t start = ktime_get();
    if (pm_print_times_enabled)
        pr_info("calling  %s+ @ %i, parent: %s\n", dev_name(dev), task_pid_nr(current),
                dev->parent ? dev_name(dev->parent) : "none");
    dpm_debug(dev, state, info);
    int error = call();
    __suspend_report_result(reporter, fn, error);
    s64 ns = ktime_to_ns(ktime_sub(ktime_get(), start));
    // The shift by 10 divides by 1024, so the printed figure is slightly low: 1,000,000 ns is
    // shown as 976 usecs.
    if (pm_print_times_enabled)
        pr_info("call %s+ returned %d after %Ld usecs\n", dev_name(dev), error,
                (long long)(ns >> 10));
    trace_device_pm_report_time(dev, info, ns, pm_verb(state.event), error);
    return error;
}

int dpm_run_callback(pm_cb cb, struct device *dev, pm_message_t state, const char *info)
{
    // A missing callback counts as success and leaves no log line or trace event.
    if (!cb)
        return 0;
    return run_timed(dev, state, info, (void *)cb, "dpm_run_callback", [&] { return cb(dev); });
}

int run_choice(const choice &c, struct device *dev, pm_message_t state)
{
    if (c.is_legacy) {
        // This callback also takes the message, so it does not fit pm_cb and is wrapped here. The
        // legacy resume has the pm_cb shape and takes the common path.
        if (c.legacy.suspend && !is_resume_event(state)) {
            auto fn = c.legacy.suspend;
            return run_timed(dev, state, c.info, (void *)fn, "legacy_suspend",
                             [&] { return fn(dev, state); });
        }
        if (is_resume_event(state))
            return dpm_run_callback(c.legacy.resume, dev, state, c.info);
        // A sleep event for a class or bus with only a legacy resume: nothing to run, and no
        // failure.
        return 0;
    }
    return dpm_run_callback(c.cb, dev, state, c.info);
}

} // namespace

extern "C" {

static void pm_dev_err(struct device *dev, pm_message_t state, const char *suffix, int error)
{
    pr_err("PM: Device %s failed to %s%s: error %d\n", dev_name(dev), pm_verb(state.event),
           suffix, error);
}

} // extern "C"

namespace {

void dpm_show_time(ktime_t starttime, pm_message_t state, const char *name)
{
    s64 usecs64 = ktime_to_ns(ktime_sub(ktime_get(), starttime)) / 1000;
    int usecs = (int)usecs64;
    // Anything under one microsecond is reported as 0.001 msecs. Otherwise 2345 usecs prints as
    // 2.345.
    if (usecs == 0)
        usecs = 1;
    pr_info("PM: %s%s%s of devices complete after %ld.%03ld msecs\n", name ? name : "",
            name ? " " : "", pm_verb(state.event), (long)(usecs / USEC_PER_MSEC),
            (long)(usecs % USEC_PER_MSEC));
}

bool is_async(struct device *dev)
{
    return dev->power.async_suspend && pm_async_enabled;
}

void dpm_wait(struct device *dev, bool async)
{
    // Waiting is needed as soon as either side is asynchronous; between two synchronous devices
    // the order of the walk already does the job. A null device, such as the parent of a root
    // device, is not waited for.
    if (dev && (async || is_async(dev)))
        wait_for_completion(&dev->power.completion);
}

int dpm_wait_fn(struct device *dev, void *async_ptr)
{
    dpm_wait(dev, *(bool *)async_ptr);
    // A non-zero value would end device_for_each_child before the remaining children were waited
    // for.
    return 0;
}

void dpm_wait_for_children(struct device *dev, bool async)
{
    (void)device_for_each_child(dev, &async, dpm_wait_fn);
}

// Moves a device only while it is still on a list: one removed meanwhile
// was unlinked by device_pm_remove.
void move_if_linked(struct device *dev, struct list_head *to, bool tail)
{
    // An entry that points at itself reads as an empty list. The test therefore relies on
    // device_pm_remove using list_del_init rather than list_del.
    if (list_empty(&dev->power.entry))
        return;
    if (tail)
        list_move_tail(&dev->power.entry, to);
    else
        list_move(&dev->power.entry, to);
}

struct device *to_device(struct list_head *entry)
{
    return container_of(entry, struct device, power.entry);
}

int device_prepare(struct device *dev, pm_message_t state)
{
    if (dev->power.syscore)
        return 0;
    // This usage count is held across the whole transition and dropped by dpm_complete, so the
    // device is not runtime suspended in between. Syscore devices skip both ends.
    pm_runtime_get_noresume(dev);
    device_lock(dev);
    // A starting value: __device_suspend later sets it on a parent too when a child that can wake
    // the system has suspended.
    dev->power.wakeup_path = device_may_wakeup(dev);
    choice c;
    choose(dev, state, phase::prepare, &c);
    int error = 0;
    if (c.cb) {
        error = c.cb(dev);
        __suspend_report_result("device_prepare", (void *)c.cb, error);
    }
    device_unlock(dev);
    // A device that fails stays off the prepared list, so dpm_complete will not see it and its
    // count is dropped here.
    if (error)
        pm_runtime_put(dev);
    return error;
}

} // namespace

extern "C" {

// Returning 0 does not prove that the callback ran: a syscore device, an earlier failure and a
// pending wake-up also end in 0. Callers look at async_error as well.
static int __device_suspend(struct device *dev, pm_message_t state, bool async)
{
    int error = 0;
    dpm_wait_for_children(dev, async);
    if (async_error)
        goto complete;
    // A resume was asked for: the device is in use, which is a wake-up event.
    if (pm_runtime_barrier(dev) && device_may_wakeup(dev))
        pm_wakeup_event(dev, 0);
    if (pm_wakeup_pending()) {
        // The local error stays 0, so the transition stops without this device being recorded as
        // the one that failed.
        async_error = -EBUSY;
        goto complete;
    }
    if (dev->power.syscore)
        goto complete;
    {
        device_lock(dev);
        choice c;
        choose(dev, state, phase::main, &c);
        error = run_choice(c, dev, state);
        if (!error) {
            // Set only after success, so that device_resume calls back only the devices that were
            // really suspended.
            dev->power.is_suspended = true;
            if (dev->power.wakeup_path && dev->parent && !dev->parent->power.ignore_children)
                dev->parent->power.wakeup_path = true;
        }
        device_unlock(dev);
    }
complete:
    // Every way out passes here. Without it, a parent waiting for this child would not get any
    // further.
    complete_all(&dev->power.completion);
    if (error)
        async_error = error;
    return error;
}

} // extern "C"

namespace {

void async_suspend(void *data, async_cookie_t)
{
    auto *dev = (struct device *)data;
    int error = __device_suspend(dev, pm_transition, true);
    if (error) {
        dpm_save_failed_dev(dev_name(dev));
        pm_dev_err(dev, pm_transition, " async", error);
    }
    // Drops the reference dpm_suspend took for this worker.
    put_device(dev);
}

} // namespace

extern "C" {

static int device_resume(struct device *dev, pm_message_t state, bool async)
{
    int error = 0;
    if (dev->power.syscore)
        goto complete;
    // The parent must be working again before its child is touched, so this waits where the walk
    // order alone does not ensure it.
    dpm_wait(dev->parent, async);
    device_lock(dev);
    // New children may be added below a resumed device from here on.
    dev->power.is_prepared = false;
    // A device can be on the suspended list without having been suspended, for instance after a
    // pending wake-up ended the walk. Such a device gets no resume callback.
    if (dev->power.is_suspended) {
        choice c;
        choose(dev, state, phase::main, &c);
        error = run_choice(c, dev, state);
        // Cleared even when the callback fails, so the resume is not tried a second time.
        dev->power.is_suspended = false;
    }
    device_unlock(dev);
complete:
    // Releases the children that wait for this device in dpm_wait, after success or failure.
    complete_all(&dev->power.completion);
    return error;
}

} // extern "C"

namespace {

void async_resume(void *data, async_cookie_t)
{
    auto *dev = (struct device *)data;
    int error = device_resume(dev, pm_transition, true);
    if (error)
        pm_dev_err(dev, pm_transition, " async", error);
    put_device(dev);
}

// One device of the late or noirq suspend phases. Runtime PM is disabled
// before the late callback.
int device_suspend_phase(struct device *dev, pm_message_t state, phase ph)
{
    // Done for syscore devices too, since device_resume_phase enables runtime PM again without
    // regard to that flag.
    if (ph == phase::late)
        __pm_runtime_disable(dev, false);
    if (dev->power.syscore)
        return 0;
    choice c;
    choose(dev, state, ph, &c);
    return dpm_run_callback(c.cb, dev, state, c.info);
}

int device_resume_phase(struct device *dev, pm_message_t state, phase ph)
{
    int error = 0;
    if (!dev->power.syscore) {
        choice c;
        choose(dev, state, ph, &c);
        error = dpm_run_callback(c.cb, dev, state, c.info);
    }
    // Runs even after a failed callback, so that each disable of the late phase gets its enable.
    if (ph == phase::late)
        pm_runtime_enable(dev);
    return error;
}

// The resume half of the late (early) and noirq phases: from `from`'s head
// to the tail of `to`; failures are counted and the walk goes on.
void dpm_resume_phase(pm_message_t state, phase ph, struct list_head *from,
                      struct list_head *to, int *counter, enum suspend_stat_step step)
{
    ktime_t starttime = ktime_get();
    mutex_lock(&dpm_list_mtx);
    while (!list_empty(from)) {
        struct device *dev = to_device(from->next);
        // Keeps the device's memory valid while the list lock is dropped for the callback.
        get_device(dev);
        // Moved before the callback and under the same hold of the lock, so the list shrinks on
        // every turn, whatever the callback does or returns.
        list_move_tail(&dev->power.entry, to);
        mutex_unlock(&dpm_list_mtx);
        int error = device_resume_phase(dev, state, ph);
        if (error) {
            record_failure(dev, step, counter);
            pm_dev_err(dev, state, ph == phase::noirq ? " noirq" : " early", error);
        }
        mutex_lock(&dpm_list_mtx);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    dpm_show_time(starttime, state, ph == phase::noirq ? "noirq" : "early");
}

// The suspend half: from `from`'s tail to the head of `to`. 0, the first
// error, or -EBUSY for a pending wake-up; the caller undoes.
int dpm_suspend_phase(pm_message_t state, phase ph, struct list_head *from,
                      struct list_head *to, int *counter, enum suspend_stat_step step)
{
    ktime_t starttime = ktime_get();
    int error = 0;
    mutex_lock(&dpm_list_mtx);
    while (!list_empty(from)) {
        // Taking from the tail and inserting at the head keeps the order: from A, B, C the walk
        // handles C, B, A and leaves A, B, C on the other list.
        struct device *dev = to_device(from->prev);
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        error = device_suspend_phase(dev, state, ph);
        mutex_lock(&dpm_list_mtx);
        if (error) {
            // The early phase re-enables only the devices that got through.
            if (ph == phase::late)
                pm_runtime_enable(dev);
            pm_dev_err(dev, state, ph == phase::noirq ? " noirq" : " late", error);
            record_failure(dev, step, counter);
            put_device(dev);
            // The failed device stays on the list it came from, so the resume walk over the target
            // list does not call it back.
            break;
        }
        move_if_linked(dev, to, false);
        put_device(dev);
        // Tested after the move, so the device just suspended is on the target list and will be
        // resumed with the others.
        if (pm_wakeup_pending()) {
            error = -EBUSY;
            break;
        }
    }
    mutex_unlock(&dpm_list_mtx);
    if (!error)
        dpm_show_time(starttime, state, ph == phase::noirq ? "noirq" : "late");
    return error;
}

} // namespace

extern "C" {

void __suspend_report_result(const char *function, void *fn, int ret)
{
    if (ret)
        pr_err("%s(): %pF returns %d\n", function, fn, ret);
}

void device_pm_sleep_init(struct device *dev)
{
    dev->power.is_prepared = false;
    dev->power.is_suspended = false;
    init_completion(&dev->power.completion);
    // Starts out completed, so waiting for a device that has not taken part in any transition
    // returns at once.
    complete_all(&dev->power.completion);
    dev->power.wakeup = nullptr;
    // Linked to itself until device_pm_add, so move_if_linked treats it as being on no list.
    INIT_LIST_HEAD(&dev->power.entry);
}

void device_pm_init_early(struct device *dev)
{
    spin_lock_init(&dev->power.lock);
    device_pm_sleep_init(dev);
    // Tells device_pm_init to skip the steps done here; repeating them would reset a lock and a
    // completion that may already be in use.
    dev->power.early_init = true;
}

void device_pm_init(struct device *dev)
{
    if (!dev->power.early_init) {
        spin_lock_init(&dev->power.lock);
        device_pm_sleep_init(dev);
    }
    pm_runtime_init(dev);
    dev_pm_qos_constraints_init(dev);
}

void device_pm_lock(void)
{
    // Opens the list lock to other code. The device_pm_move functions below change the links
    // without taking it, so their callers must hold it.
    mutex_lock(&dpm_list_mtx);
}

void device_pm_unlock(void)
{
    mutex_unlock(&dpm_list_mtx);
}

static const char *bus_name(struct device *dev)
{
    return dev->bus ? dev->bus->name : "No Bus";
}

void device_pm_add(struct device *dev)
{
    pr_debug("PM: Adding info for %s:%s\n", bus_name(dev), dev_name(dev));
    mutex_guard g(&dpm_list_mtx);
    // The parent has been prepared and not yet resumed. This only warns; the child is added all
    // the same.
    if (dev->parent && dev->parent->power.is_prepared)
        dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
    list_add_tail(&dev->power.entry, &dpm_list);
}

void device_pm_remove(struct device *dev)
{
    pr_debug("PM: Removing info for %s:%s\n", bus_name(dev), dev_name(dev));
    // Wakes anyone waiting for this device, which will not complete a phase once it is gone.
    complete_all(&dev->power.completion);
    {
        mutex_guard g(&dpm_list_mtx);
        // Leaves the entry linked to itself, so a walk that still holds a reference can tell that
        // the device was removed.
        list_del_init(&dev->power.entry);
    }
    device_wakeup_drop(dev);
    pm_runtime_remove(dev);
}

void device_pm_move_before(struct device *deva, struct device *devb)
{
    pr_debug("PM: Moving %s:%s before %s:%s\n", bus_name(deva), dev_name(deva), bus_name(devb),
             dev_name(devb));
    // With devb's entry in the place of a list head, its tail is the position just before devb:
    // moving D before B in A, B, D gives A, D, B.
    list_move_tail(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_after(struct device *deva, struct device *devb)
{
    pr_debug("PM: Moving %s:%s after %s:%s\n", bus_name(deva), dev_name(deva), bus_name(devb),
             dev_name(devb));
    list_move(&deva->power.entry, &devb->power.entry);
}

void device_pm_move_last(struct device *dev)
{
    pr_debug("PM: Moving %s:%s to end of list\n", bus_name(dev), dev_name(dev));
    list_move_tail(&dev->power.entry, &dpm_list);
}

void dpm_for_each_dev(void *data, void (*fn)(struct device *, void *))
{
    if (!fn)
        return;
    // The callback runs with the list lock held, so it must not add or remove devices or call
    // device_pm_lock. Devices on the other four lists are not visited.
    mutex_guard g(&dpm_list_mtx);
    struct device *dev;
    list_for_each_entry(dev, &dpm_list, power.entry)
        fn(dev, data);
}

// For a dependency that the parent and child links do not show. The result is the error of the
// transition as a whole, not that of the device waited for.
int device_pm_wait_for_dev(struct device *subordinate, struct device *dev)
{
    dpm_wait(dev, subordinate->power.async_suspend);
    return async_error;
}

int dpm_prepare(pm_message_t state)
{
    mutex_guard g(&dpm_list_mtx);
    while (!list_empty(&dpm_list)) {
        // Taken from the head, so parents are prepared before their children.
        struct device *dev = to_device(dpm_list.next);
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        int error = device_prepare(dev, state);
        // Held again on every way out of the loop, as the guard unlocks the mutex on return.
        mutex_lock(&dpm_list_mtx);
        // The device was not moved, so unless it has been removed since, it is still on dpm_list
        // and is tried again.
        if (error == -EAGAIN) {
            put_device(dev);
            continue;
        }
        if (error) {
            pr_info("PM: Device %s not prepared for power transition: code %d\n",
                    dev_name(dev), error);
            put_device(dev);
            // Devices prepared so far stay on dpm_prepared_list, where dpm_complete finds them.
            return error;
        }
        dev->power.is_prepared = true;
        move_if_linked(dev, &dpm_prepared_list, true);
        put_device(dev);
    }
    return 0;
}

int dpm_suspend(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    int error = 0;
    mutex_lock(&dpm_list_mtx);
    pm_transition = state;
    async_error = 0;
    while (!list_empty(&dpm_prepared_list)) {
        struct device *dev = to_device(dpm_prepared_list.prev);
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        // Reset before the device starts, so that its parent waits for this suspend and not for an
        // earlier completion.
        reinit_completion(&dev->power.completion);
        if (is_async(dev)) {
            // A second reference, for the worker: the walk drops its own while the worker may
            // still be running.
            get_device(dev);
            async_schedule(async_suspend, dev);
        } else {
            error = __device_suspend(dev, state, false);
        }
        mutex_lock(&dpm_list_mtx);
        if (error) {
            pm_dev_err(dev, state, "", error);
            dpm_save_failed_dev(dev_name(dev));
            put_device(dev);
            break;
        }
        // An asynchronous device moves here before its callback has finished, so is_suspended and
        // not the list tells whether it was suspended.
        move_if_linked(dev, &dpm_suspended_list, false);
        put_device(dev);
        if (async_error)
            break;
    }
    mutex_unlock(&dpm_list_mtx);
    // The workers must be done before async_error is read for the result, and before a caller
    // starts to resume the same devices.
    async_synchronize_full();
    if (!error)
        error = async_error;
    if (error) {
        suspend_stats.failed_suspend++;
        dpm_save_failed_step(SUSPEND_SUSPEND);
    } else {
        dpm_show_time(starttime, state, nullptr);
    }
    return error;
}

int dpm_suspend_late(pm_message_t state)
{
    int error = dpm_suspend_phase(state, phase::late, &dpm_suspended_list, &dpm_late_early_list,
                                  &suspend_stats.failed_suspend_late, SUSPEND_SUSPEND_LATE);
    // The late phase undoes itself, so after a failure the devices that got through are back on
    // dpm_suspended_list.
    if (error)
        dpm_resume_early(resume_event(state));
    return error;
}

int dpm_suspend_noirq(pm_message_t state)
{
    cpuidle_pause();
    // Comes before the callbacks, which run with device interrupts off. dpm_resume_noirq takes
    // back both this and the cpuidle pause.
    suspend_device_irqs();
    int error = dpm_suspend_phase(state, phase::noirq, &dpm_late_early_list, &dpm_noirq_list,
                                  &suspend_stats.failed_suspend_noirq, SUSPEND_SUSPEND_NOIRQ);
    if (error) {
        // Needed even if no device got through, since it also turns device interrupts and cpuidle
        // back on. The early resume then undoes the late phase, so dpm_suspend_end has nothing to
        // undo.
        dpm_resume_noirq(resume_event(state));
        dpm_resume_early(resume_event(state));
    }
    return error;
}

int dpm_suspend_end(pm_message_t state)
{
    int error = dpm_suspend_late(state);
    if (error)
        return error;
    return dpm_suspend_noirq(state);
}

void dpm_resume_noirq(pm_message_t state)
{
    dpm_resume_phase(state, phase::noirq, &dpm_noirq_list, &dpm_late_early_list,
                     &suspend_stats.failed_resume_noirq, SUSPEND_RESUME_NOIRQ);
    // After the walk, so the noirq callbacks still run with device interrupts off; the two calls
    // mirror the start of dpm_suspend_noirq in reverse.
    resume_device_irqs();
    cpuidle_resume();
}

void dpm_resume_early(pm_message_t state)
{
    dpm_resume_phase(state, phase::late, &dpm_late_early_list, &dpm_suspended_list,
                     &suspend_stats.failed_resume_early, SUSPEND_RESUME_EARLY);
}

void dpm_resume_start(pm_message_t state)
{
    dpm_resume_noirq(state);
    dpm_resume_early(state);
}

void dpm_resume(pm_message_t state)
{
    ktime_t starttime = ktime_get();
    mutex_lock(&dpm_list_mtx);
    pm_transition = state;
    async_error = 0;
    struct device *dev;
    // A first pass starts the asynchronous devices. Parents come first on the list, so a parent's
    // completion is reset before its child is scheduled, and the child waits for this resume and
    // not for the past suspend.
    list_for_each_entry(dev, &dpm_suspended_list, power.entry) {
        reinit_completion(&dev->power.completion);
        if (is_async(dev)) {
            get_device(dev);
            async_schedule(async_resume, dev);
        }
    }
    while (!list_empty(&dpm_suspended_list)) {
        dev = to_device(dpm_suspended_list.next);
        get_device(dev);
        if (!is_async(dev)) {
            mutex_unlock(&dpm_list_mtx);
            int error = device_resume(dev, state, false);
            if (error) {
                record_failure(dev, SUSPEND_RESUME, &suspend_stats.failed_resume);
                pm_dev_err(dev, state, "", error);
            }
            mutex_lock(&dpm_list_mtx);
        }
        // Asynchronous devices are only moved in this pass. Going from head to tail keeps parents
        // ahead of children on the prepared list.
        move_if_linked(dev, &dpm_prepared_list, true);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    // Every worker has finished before the caller can go on to dpm_complete.
    async_synchronize_full();
    dpm_show_time(starttime, state, nullptr);
}

void dpm_complete(pm_message_t state)
{
    LIST_HEAD(list);
    mutex_lock(&dpm_list_mtx);
    while (!list_empty(&dpm_prepared_list)) {
        struct device *dev = to_device(dpm_prepared_list.prev);
        get_device(dev);
        dev->power.is_prepared = false;
        // Children are completed first, and inserting at the head of the local list restores the
        // original order.
        list_move(&dev->power.entry, &list);
        mutex_unlock(&dpm_list_mtx);
        if (!dev->power.syscore) {
            device_lock(dev);
            choice c;
            choose(dev, state, phase::complete, &c);
            if (c.complete) {
                dpm_debug(dev, state, c.info);
                c.complete(dev);
            }
            device_unlock(dev);
            // Gives back the usage count taken in device_prepare, which syscore devices did not
            // take.
            pm_runtime_put(dev);
        }
        mutex_lock(&dpm_list_mtx);
        put_device(dev);
    }
    // Spliced in at the head, before devices that were added or left unprepared meanwhile. If
    // preparing A, B, C, D failed at C, dpm_list still holds C, D, and this gives A, B, C, D
    // again.
    list_splice(&list, &dpm_list);
    mutex_unlock(&dpm_list_mtx);
}

void dpm_resume_end(pm_message_t state)
{
    dpm_resume(state);
    dpm_complete(state);
}

int dpm_suspend_start(pm_message_t state)
{
    int error = dpm_prepare(state);
    if (error) {
        // Counted here because dpm_prepare keeps no statistics, whereas dpm_suspend records its
        // own failures. Neither failure is undone here; dpm_resume_end walks both lists back.
        suspend_stats.failed_prepare++;
        dpm_save_failed_step(SUSPEND_PREPARE);
        return error;
    }
    return dpm_suspend(state);
}

}
