// Wake-up sources: registration, activation and deactivation with their
// statistics, the combined registered/in-progress event count, the devices'
// wake-up switch and the debugfs table "wakeup_sources".
#include <tovra/pm_wakeup.h>
#include <tovra/suspend.h>
#include <tovra/device.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/timekeeping.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/wait.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <tovra/fs_file.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/module.h>
#include "power.h"
#include <trace/events/power.h>

extern "C" {
// pm_save_wakeup_count turns this on. While it is on, reported events also raise their source's
// wakeup_count, and pm_wakeup_pending compares the counters with saved_count and turns it off
// again once something is pending.
bool events_check_enabled;
// Upper half: registered events; lower half: events in progress.
atomic_t combined_event_count = ATOMIC_INIT(0);
unsigned int saved_count;
DEFINE_SPINLOCK(events_lock);          // guards wakeup_sources' changes, saved_count
LIST_HEAD(wakeup_sources);
DECLARE_WAIT_QUEUE_HEAD(wakeup_count_wait_queue);
}

namespace {

// The split leaves room for 65535 sources active at once; one more would carry out of the lower
// half into the registered count. The registered half simply wraps at 65536, which suits it, since
// it is compared here only for equality.
constexpr unsigned int IN_PROGRESS_BITS = 16;
constexpr unsigned int MAX_IN_PROGRESS = (1u << IN_PROGRESS_BITS) - 1;

void split_counters(unsigned int *cnt, unsigned int *inpr)
{
    // A single atomic read gives both halves from the same moment; two reads could miss an event
    // moving from one half to the other. For example, 0x00050002 gives 5 registered and 2 in
    // progress.
    unsigned int comb = (unsigned int)atomic_read(&combined_event_count);
    *cnt = comb >> IN_PROGRESS_BITS;
    *inpr = comb & MAX_IN_PROGRESS;
}

// Source lock held.
void wakeup_source_activate(struct wakeup_source *ws)
{
    freeze_wake();
    ws->active = true;
    ws->active_count++;
    ws->last_time = ktime_get();
    // With autosleep on, this marks where the span that deactivation adds to prevent_sleep_time
    // begins.
    if (ws->autosleep_enabled)
        ws->start_prevent_time = ws->last_time;
    unsigned int cec = (unsigned int)atomic_inc_return(&combined_event_count);
    trace_wakeup_source_activate(ws->name, cec);
}

} // namespace

extern "C" {

// Runs with the source lock held. Each report counts in event_count, but only the first one on an
// idle source activates it, so a source adds at most one to the events in progress however often
// it reports.
static void wakeup_source_report_event(struct wakeup_source *ws)
{
    ws->event_count++;
    if (events_check_enabled)
        ws->wakeup_count++;
    if (!ws->active)
        wakeup_source_activate(ws);
}

// Source lock held.
static void wakeup_source_deactivate(struct wakeup_source *ws)
{
    // Each activation is matched by one counted relax, so after this increment the two counts must
    // be equal. If they differ, the increment is taken back and the source stays active.
    ws->relax_count++;
    // A racing activation already counted again: this deactivation is stale.
    if (ws->relax_count != ws->active_count) {
        ws->relax_count--;
        return;
    }
    ws->active = false;
    ktime_t now = ktime_get();
    ktime_t duration = ktime_sub(now, ws->last_time);
    ws->total_time = ktime_add(ws->total_time, duration);
    // last_time still holds the activation time here, so duration is the length of this
    // activation. It has to be read before last_time is overwritten with the moment of
    // deactivation.
    if (ktime_to_ns(duration) > ktime_to_ns(ws->max_time))
        ws->max_time = duration;
    ws->last_time = now;
    // A plain del_timer does not wait for a running handler, which may be spinning on the lock
    // held here. Such a handler then finds the source inactive or timer_expires zero and does
    // nothing.
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    if (ws->autosleep_enabled)
        ws->prevent_sleep_time = ktime_add(ws->prevent_sleep_time,
                                           ktime_sub(now, ws->start_prevent_time));
    // One step: registered +1, in progress -1.
    unsigned int cec = (unsigned int)atomic_add_return(MAX_IN_PROGRESS, &combined_event_count);
    trace_wakeup_source_deactivate(ws->name, cec);
    // The waiters in pm_get_wakeup_count want the in-progress half at zero, so only the
    // deactivation that brings it there wakes them. For example, 0x00030001 plus 0xFFFF gives
    // 0x00040000: four registered, none in progress.
    if (!(cec & MAX_IN_PROGRESS) && waitqueue_active(&wakeup_count_wait_queue))
        wake_up(&wakeup_count_wait_queue);
}

static void pm_wakeup_timer_fn(unsigned long data)
{
    auto *ws = (struct wakeup_source *)data;
    spin_guard g(&ws->lock);
    // The handler may have been waiting for the lock while the source was relaxed, held without a
    // limit (timer_expires 0) or given a later expiry. Each of these fails the test, so an
    // outdated timer ends nothing.
    if (ws->active && ws->timer_expires && time_after_eq(jiffies, ws->timer_expires)) {
        wakeup_source_deactivate(ws);
        ws->expire_count++;
    }
}

// Stores the name pointer as it is, so the string must live as long as the source. The memset
// wipes all statistics, so a source in use must not be prepared again.
void wakeup_source_prepare(struct wakeup_source *ws, const char *name)
{
    if (!ws)
        return;
    memset(ws, 0, sizeof(*ws));
    ws->name = name;
    // A source given up before it was added is dropped like any other: its
    // timer must be one the timer code can look at.
    spin_lock_init(&ws->lock);
    setup_timer(&ws->timer, pm_wakeup_timer_fn, (unsigned long)ws);
}

struct wakeup_source *wakeup_source_create(const char *name)
{
    auto *ws = (struct wakeup_source *)kmalloc(sizeof(struct wakeup_source), GFP_KERNEL);
    if (!ws)
        return nullptr;
    const char *copy = nullptr;
    // A null name is allowed and stays null. Otherwise the source gets its own copy, so the
    // caller's string may go away after the call; wakeup_source_destroy frees that copy.
    if (name) {
        copy = kstrdup(name, GFP_KERNEL);
        if (!copy) {
            kfree(ws);
            return nullptr;
        }
    }
    wakeup_source_prepare(ws, copy);
    return ws;
}

void wakeup_source_drop(struct wakeup_source *ws)
{
    if (!ws)
        return;
    // Waits for a running handler, so it must be called without the source lock, which the handler
    // takes. The relax that follows ends an event still in progress; otherwise the in-progress
    // count would never return to zero and blocked readers would keep waiting.
    del_timer_sync(&ws->timer);
    __pm_relax(ws);
}

void wakeup_source_destroy(struct wakeup_source *ws)
{
    if (!ws)
        return;
    wakeup_source_drop(ws);
    // Frees both the name and the record, so only a source from wakeup_source_create belongs here;
    // one embedded in another record goes to wakeup_source_drop.
    kfree(ws->name);
    kfree(ws);
}

void wakeup_source_add(struct wakeup_source *ws)
{
    if (WARN_ON(!ws))
        return;
    // The lock and timer are set up afresh before the source becomes visible on the list, where
    // the table's reader may take the lock at once. The source must therefore be idle, with no
    // timer pending, when it is added.
    spin_lock_init(&ws->lock);
    setup_timer(&ws->timer, pm_wakeup_timer_fn, (unsigned long)ws);
    ws->active = false;
    ws->last_time = ktime_get();
    spin_guard g(&events_lock);
    list_add_rcu(&ws->entry, &wakeup_sources);
}

void wakeup_source_remove(struct wakeup_source *ws)
{
    if (WARN_ON(!ws))
        return;
    {
        spin_guard g(&events_lock);
        list_del_rcu(&ws->entry);
    }
    // Readers walk the list under RCU without events_lock, so one may still stand on this entry.
    // Waiting for them lets the caller free the source; the wait can sleep, hence it comes after
    // the spinlock is released.
    synchronize_rcu();
}

struct wakeup_source *wakeup_source_register(const char *name)
{
    struct wakeup_source *ws = wakeup_source_create(name);
    if (ws)
        wakeup_source_add(ws);
    return ws;
}

void wakeup_source_unregister(struct wakeup_source *ws)
{
    if (!ws)
        return;
    wakeup_source_remove(ws);
    wakeup_source_destroy(ws);
}

void __pm_stay_awake(struct wakeup_source *ws)
{
    if (!ws)
        return;
    spin_guard g(&ws->lock);
    wakeup_source_report_event(ws);
    // Holding the source without a limit cancels any timeout set earlier, so only a relax or a
    // zero-length event ends it now.
    del_timer(&ws->timer);
    ws->timer_expires = 0;
}

void __pm_relax(struct wakeup_source *ws)
{
    if (!ws)
        return;
    spin_guard g(&ws->lock);
    if (ws->active)
        wakeup_source_deactivate(ws);
}

void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec)
{
    if (!ws)
        return;
    spin_guard g(&ws->lock);
    wakeup_source_report_event(ws);
    // A zero timeout registers the event at once by activating and deactivating in one go. If the
    // source was already active, that activation ends here too.
    if (!msec) {
        wakeup_source_deactivate(ws);
        return;
    }
    unsigned long expires = jiffies + msecs_to_jiffies(msec);
    // Zero in timer_expires means no timeout is set, so an expiry that wraps to exactly 0 is moved
    // to 1.
    expires += !expires;
    // The timeout can only be extended. With an expiry at 1500 pending, a request for 1100 changes
    // nothing and one for 1700 moves the timer.
    if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
        mod_timer(&ws->timer, expires);
        ws->timer_expires = expires;
    }
}

void pm_stay_awake(struct device *dev)
{
    if (!dev)
        return;
    // The device's power lock is held for the whole call, so device_wakeup_disable cannot detach
    // and free the source while it is in use. A device without a source passes null, which is
    // ignored.
    spin_guard g(&dev->power.lock);
    __pm_stay_awake(dev->power.wakeup);
}

void pm_relax(struct device *dev)
{
    if (!dev)
        return;
    spin_guard g(&dev->power.lock);
    __pm_relax(dev->power.wakeup);
}

void pm_wakeup_event(struct device *dev, unsigned int msec)
{
    if (!dev)
        return;
    spin_guard g(&dev->power.lock);
    __pm_wakeup_event(dev->power.wakeup, msec);
}

void device_set_wakeup_capable(struct device *dev, bool capable)
{
    if (!!dev->power.can_wakeup == !!capable)
        return;
    if (device_is_registered(dev) && !list_empty(&dev->power.entry)) {
        if (capable) {
            // If the files cannot be created, can_wakeup stays false, so flag and files keep
            // agreeing. A device not yet registered only has its flag changed.
            if (wakeup_sysfs_add(dev))
                return;
        } else {
            wakeup_sysfs_remove(dev);
        }
    }
    dev->power.can_wakeup = capable;
}

int device_wakeup_enable(struct device *dev)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    // Registering allocates and may sleep, so it is done before the spinlock is taken. If the
    // device already has a source, the new one is unregistered again and the old one stays
    // untouched.
    struct wakeup_source *ws = wakeup_source_register(dev_name(dev));
    if (!ws)
        return -ENOMEM;
    {
        spin_guard g(&dev->power.lock);
        if (!dev->power.wakeup) {
            dev->power.wakeup = ws;
            return 0;
        }
    }
    wakeup_source_unregister(ws);
    return -EEXIST;
}

int device_wakeup_disable(struct device *dev)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    struct wakeup_source *ws;
    {
        spin_guard g(&dev->power.lock);
        ws = dev->power.wakeup;
        // Clearing the pointer under the lock means later events on the device find no source.
        // Unregistering waits for readers and the timer, so it has to follow after the lock is
        // released.
        dev->power.wakeup = nullptr;
    }
    wakeup_source_unregister(ws);
    return 0;
}

int device_set_wakeup_enable(struct device *dev, bool enable)
{
    if (!dev || !dev->power.can_wakeup)
        return -EINVAL;
    return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}

int device_init_wakeup(struct device *dev, bool enable)
{
    if (!dev)
        return -EINVAL;
    if (enable) {
        // The capability comes first because device_wakeup_enable refuses a device without it; if
        // it could not be set, the caller gets -EINVAL from there.
        device_set_wakeup_capable(dev, true);
        return device_wakeup_enable(dev);
    }
    device_set_wakeup_capable(dev, false);
    return 0;
}

// A device being removed gives its source back.
void device_wakeup_drop(struct device *dev)
{
    struct wakeup_source *ws;
    {
        spin_guard g(&dev->power.lock);
        ws = dev->power.wakeup;
        dev->power.wakeup = nullptr;
    }
    wakeup_source_unregister(ws);
}

bool pm_get_wakeup_count(unsigned int *count, bool block)
{
    unsigned int cnt, inpr;
    if (block)
        (void)wait_event_interruptible(wakeup_count_wait_queue,
                                       ({ split_counters(&cnt, &inpr); inpr == 0; }));
    // Read again after the wait, since a signal can end it early and a new event may have begun.
    // The result is false if an event is in progress, though the count is still filled in.
    split_counters(&cnt, &inpr);
    *count = cnt;
    return !inpr;
}

bool pm_save_wakeup_count(unsigned int count)
{
    events_check_enabled = false;
    spin_guard g(&events_lock);
    unsigned int cnt, inpr;
    split_counters(&cnt, &inpr);
    // The caller hands back the count it read earlier. If it read 7 and an event was registered
    // since, the count is 8, the save is refused and checking stays off.
    if (cnt == count && inpr == 0) {
        saved_count = count;
        events_check_enabled = true;
    }
    return events_check_enabled;
}

void pm_print_active_wakeup_sources(void)
{
    struct wakeup_source *ws, *last = nullptr;
    bool active = false;
    rcu_read_lock();
    list_for_each_entry_rcu(ws, &wakeup_sources, entry) {
        if (ws->active) {
            pr_info("active wakeup source: %s\n", ws->name);
            // Once an active source is found, the search for the most recent idle one stops, as
            // that name is printed only when nothing is active.
            active = true;
        } else if (!active && (!last || ktime_to_ns(ws->last_time) > ktime_to_ns(last->last_time))) {
            last = ws;
        }
    }
    if (!active && last)
        pr_info("last active wakeup source: %s\n", last->name);
    rcu_read_unlock();
}

bool pm_wakeup_pending(void)
{
    bool ret = false;
    {
        spin_guard g(&events_lock);
        if (events_check_enabled) {
            unsigned int cnt, inpr;
            split_counters(&cnt, &inpr);
            ret = cnt != saved_count || inpr > 0;
            // Checking ends with the first positive answer, so a later call returns false until a
            // new count is saved.
            events_check_enabled = !ret;
        }
    }
    if (ret) {
        pr_info("PM: Wakeup pending, aborting suspend\n");
        pm_print_active_wakeup_sources();
    }
    return ret;
}

static int print_wakeup_source_stats(struct seq_file *m, struct wakeup_source *ws)
{
    spin_guard g(&ws->lock);
    ktime_t total = ws->total_time, max = ws->max_time, prevent = ws->prevent_sleep_time;
    ktime_t active_time = ktime_set(0, 0);
    // A running activation is not yet in the stored totals, so its time so far is added to the
    // local copies only. With 300 ms stored and 50 ms running, the table shows 350 while the
    // source keeps 300.
    if (ws->active) {
        ktime_t now = ktime_get();
        active_time = ktime_sub(now, ws->last_time);
        total = ktime_add(total, active_time);
        if (ktime_to_ns(active_time) > ktime_to_ns(max))
            max = active_time;
        if (ws->autosleep_enabled)
            prevent = ktime_add(prevent, ktime_sub(now, ws->start_prevent_time));
    }
    seq_printf(m, "%-12s\t%lu\t\t%lu\t\t%lu\t\t%lu\t\t%lld\t\t%lld\t\t%lld\t\t%lld\t\t%lld\n",
               ws->name, ws->active_count, ws->event_count, ws->wakeup_count, ws->expire_count,
               ktime_to_ms(active_time), ktime_to_ms(total), ktime_to_ms(max),
               ktime_to_ms(ws->last_time), ktime_to_ms(prevent));
    return 0;
}

static int wakeup_sources_stats_show(struct seq_file *m, void *)
{
    struct wakeup_source *ws;
    seq_puts(m, "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since"
                "\ttotal_time\tmax_time\tlast_change\tprevent_suspend_time\n");
    rcu_read_lock();
    list_for_each_entry_rcu(ws, &wakeup_sources, entry)
        print_wakeup_source_stats(m, ws);
    rcu_read_unlock();
    return 0;
}

static int wakeup_sources_stats_open(struct inode *inode, struct file *file)
{
    return single_open(file, wakeup_sources_stats_show, nullptr);
}

static const struct file_operations wakeup_sources_stats_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = wakeup_sources_stats_open,
    .release = single_release,
};

static int __init wakeup_sources_debugfs_init(void)
{
    debugfs_create_file("wakeup_sources", 0444, nullptr, nullptr, &wakeup_sources_stats_fops);
    return 0;
}
postcore_initcall(wakeup_sources_debugfs_init);

}
