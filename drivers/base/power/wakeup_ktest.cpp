// Wake-up sources: the combined count of registered and in-progress
// events, timeouts, the wake-up count protocol, devices' sources and the
// debugfs table.
#include "pm_ktest.h"
#include <tovra/string.h>
#include <tovra/jiffies.h>
#include <tovra/ktest_fs.h>
#include <tovra/fs.h>
#include <tovra/mount.h>
#include <tovra/slab.h>

using namespace pm_ktest;

namespace {

// Registered events and whether none is in progress, without waiting.
struct counts {
    unsigned int registered;
    bool idle;
};

// Not blocking matters here: the tests call this while their own source is active, and a blocking
// read would wait for a relax that only they can do.
counts now()
{
    counts c;
    c.idle = pm_get_wakeup_count(&c.registered, false);
    return c;
}

} // namespace

KTEST(pm_wakeup, events_count_when_their_source_relaxes)
{
    struct wakeup_source *ws = wakeup_source_register("kt-ws");
    KASSERT(ws);
    counts before = now();
    // Another active source would make the later idle checks meaningless, so the test stops here
    // unless nothing is in progress.
    KASSERT(before.idle);

    // Two activations are one event in progress until the source relaxes.
    __pm_stay_awake(ws);
    __pm_stay_awake(ws);
    counts mid = now();
    KEXPECT(!mid.idle);
    KEXPECT_EQ(mid.registered, before.registered);
    KEXPECT_EQ(ws->event_count, 2UL);
    KEXPECT_EQ(ws->active_count, 1UL);
    __pm_relax(ws);
    counts after = now();
    KEXPECT(after.idle);
    KEXPECT_EQ(after.registered, before.registered + 1);
    KEXPECT_EQ(ws->relax_count, 1UL);
    KEXPECT(!ws->active);
    // A relax on an idle source changes nothing; relax_count stays level with active_count.
    __pm_relax(ws);
    KEXPECT_EQ(ws->relax_count, 1UL);

    // An event without a timeout registers at once.
    __pm_wakeup_event(ws, 0);
    counts zero = now();
    KEXPECT(zero.idle);
    KEXPECT_EQ(zero.registered, before.registered + 2);

    // A shorter timeout does not cut a longer one short; the timer ends it.
    __pm_wakeup_event(ws, 500);
    unsigned long long_expiry = ws->timer_expires;
    __pm_wakeup_event(ws, 100);
    // The first call starts the activation and sets the expiry; the second, 400 ms shorter, counts
    // as an event but leaves the expiry alone.
    KEXPECT_EQ(ws->timer_expires, long_expiry);
    KEXPECT(!now().idle);
    KEXPECT(sleep_until([&] { return now().idle; }, 10, 5));
    KEXPECT(time_after_eq(jiffies, long_expiry));
    KEXPECT_EQ(ws->expire_count, 1UL);
    // Three activations have ended: the held one, the zero-length one and the timed one. The two
    // timed events shared a single activation and so add one, not two.
    KEXPECT_EQ(now().registered, before.registered + 3);
    wakeup_source_unregister(ws);
}

// An error path may give a source up before adding it, or drop one it
// prepared in its own record.
KTEST(pm_wakeup, sources_never_added_can_be_given_up)
{
    struct wakeup_source *ws = wakeup_source_create("kt-ws-unadded");
    KASSERT(ws);
    wakeup_source_destroy(ws);

    // This source lives on the stack with a literal name, so it is dropped rather than destroyed,
    // which would free both.
    struct wakeup_source own;
    wakeup_source_prepare(&own, "kt-ws-own");
    wakeup_source_drop(&own);
}

KTEST(pm_wakeup, the_saved_count_detects_new_events)
{
    struct wakeup_source *ws = wakeup_source_register("kt-ws-save");
    KASSERT(ws);
    unsigned int count;
    KASSERT(pm_get_wakeup_count(&count, false));
    // A stale count leaves checking off; off, nothing is pending.
    KEXPECT(!pm_save_wakeup_count(count + 1));
    __pm_stay_awake(ws);
    KEXPECT(!pm_wakeup_pending());
    __pm_relax(ws);

    // The relax above registered one event, so the earlier count is out of date and must be read
    // again before it can be saved.
    KASSERT(pm_get_wakeup_count(&count, false));
    KEXPECT(pm_save_wakeup_count(count));
    KEXPECT(!pm_wakeup_pending());
    KEXPECT(events_check_enabled);
    __pm_stay_awake(ws);
    // Of the two activations, only this one happened with checking on, hence 1.
    KEXPECT_EQ(ws->wakeup_count, 1UL);
    ktest_console_capture cap;
    // The registered count has not moved; the event still in progress is enough to make a wake-up
    // pending. The source is still active, so its name appears in the log.
    KEXPECT(pm_wakeup_pending());
    const char *text = cap.finish();
    KEXPECT(strstr(text, "PM: Wakeup pending, aborting suspend") != nullptr, "%s", text);
    KEXPECT(strstr(text, "active wakeup source: kt-ws-save") != nullptr, "%s", text);
    KEXPECT(!events_check_enabled);
    __pm_relax(ws);
    wakeup_source_unregister(ws);
}

KTEST(pm_wakeup, devices_hold_one_source_and_its_files)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("wk-dev", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    char buf[128];

    // Without the capability the switch is refused and its file does not exist.
    KEXPECT_EQ(device_wakeup_enable(dev), -EINVAL);
    KEXPECT(!power_has(dev, "wakeup"));
    device_set_wakeup_capable(dev, true);
    KEXPECT(power_has(dev, "wakeup_count"));
    KEXPECT(power_show(dev, "wakeup_count", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "\n"), 0, "%s", buf);
    KEXPECT_EQ(device_wakeup_enable(dev), 0);
    struct wakeup_source *ws = dev->power.wakeup;
    KASSERT(ws);
    // The second enable registers a spare source, finds the place taken and gives the spare back,
    // so the pointer must be unchanged.
    KEXPECT_EQ(device_wakeup_enable(dev), -EEXIST);
    KEXPECT_EQ(dev->power.wakeup, ws);
    KEXPECT(device_may_wakeup(dev));

    pm_wakeup_event(dev, 0);
    pm_stay_awake(dev);
    KEXPECT(power_show(dev, "wakeup_count", buf) > 0);
    // Two events have been reported, the zero-length one and the held one. They were also two
    // activations, as the first had ended before the second began, so wakeup_active_count reads 2
    // below.
    KEXPECT_EQ(strcmp(buf, "2\n"), 0, "%s", buf);
    KEXPECT(power_show(dev, "wakeup_active", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "1\n"), 0, "%s", buf);
    pm_relax(dev);
    KEXPECT(power_show(dev, "wakeup_active_count", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "2\n"), 0, "%s", buf);

    // The switch, with malformed words refused and nothing changed.
    const char *bad_words[] = { "enable", "enabledx", "", "on" };
    for (const char *bad : bad_words)
        KEXPECT_EQ(power_store(dev, "wakeup", bad), -EINVAL, "'%s'", bad);
    KEXPECT(device_may_wakeup(dev));
    // A trailing newline is accepted and counted in the length returned: eight letters plus one
    // make 9, while the bare word below gives 7.
    KEXPECT_EQ(power_store(dev, "wakeup", "disabled\n"), 9);
    KEXPECT(!device_may_wakeup(dev));
    KEXPECT(power_show(dev, "wakeup", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "disabled\n"), 0, "%s", buf);
    KEXPECT_EQ(power_store(dev, "wakeup", "enabled"), 7);
    KEXPECT(device_may_wakeup(dev));

    device_set_wakeup_capable(dev, false);
    KEXPECT(!power_has(dev, "wakeup"));
    KEXPECT(!power_has(dev, "wakeup_count"));
    del_dev(d);
    bus_teardown();
}

namespace {

// Shared between the test and its reader thread. The buffer is filled before done is set, so the
// test looks at it only after seeing done at 1.
struct stat_reader {
    struct device *dev;
    char buf[64];
    atomic_t done;
};

int read_total_time(void *arg)
{
    auto *r = static_cast<stat_reader *>(arg);
    power_show(r->dev, "wakeup_total_time_ms", r->buf);
    atomic_set(&r->done, 1);
    // The thread stays around until it is stopped, so the task pointer is still valid for
    // kthread_stop.
    return locking_ktest::wait_for_stop();
}

} // namespace

// A relax or the source's timer changes its times under the source's lock
// alone: a statistics read waits for it rather than see a time half
// written.
KTEST(pm_wakeup, statistics_files_wait_for_the_sources_lock)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("wk-stat", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    device_set_wakeup_capable(dev, true);
    KASSERT(device_wakeup_enable(dev) == 0);
    struct wakeup_source *ws = dev->power.wakeup;
    static stat_reader r;
    r = {};
    r.dev = dev;
    atomic_set(&r.done, 0);

    struct task_struct *t = kthread_create(read_total_time, &r, "wk-stat-read");
    KASSERT(!IS_ERR(t));
    // The lock is taken before the thread is woken, so the read cannot slip through ahead of it.
    spin_lock(&ws->lock);
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &ws->lock.lock, &r.done);
    KEXPECT_EQ(atomic_read(&r.done), 0, "the read did not wait for the source");
    // Changed while the reader is held off, so the new value must appear in its buffer: 1 s and
    // 234000000 ns make 1234 ms. The source was never active, so no running time is added.
    ws->total_time = ktime_set(1, 234000000);
    spin_unlock(&ws->lock);
    KEXPECT(yield_until(&r.done, 1), "the read never ended");
    KEXPECT_EQ(strcmp(r.buf, "1234\n"), 0, "%s", r.buf);
    kthread_stop(t);

    device_set_wakeup_capable(dev, false);
    del_dev(d);
    bus_teardown();
}

KTEST(pm_wakeup, the_debugfs_table_lists_every_source)
{
    struct wakeup_source *ws = wakeup_source_register("kt-ws-table");
    KASSERT(ws);
    __pm_stay_awake(ws);
    // Zeroed memory keeps the string searches below within an empty string if the file could not
    // be read and n stayed at -ENODEV.
    char *buf = (char *)kzalloc(4096, GFP_KERNEL);
    KASSERT(buf);
    int n = -ENODEV;
    if (struct file_system_type *t = get_fs_type("debugfs")) {
        struct vfsmount *mnt = vfs_kern_mount(t, MS_KERNMOUNT, "debugfs", nullptr);
        if (!IS_ERR_OR_NULL(mnt)) {
            n = ktest_fs::read_under(mnt, "wakeup_sources", buf, 4096);
            mntput(mnt);
        }
    }
    KEXPECT(n > 0, "%d", n);
    KEXPECT(strncmp(buf, "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\t", 57) ==
                0, "%s", buf);
    const char *line = strstr(buf, "\nkt-ws-table \t");
    // The name has 11 letters and is padded to 12, hence the single space before the tab.
    // Searching from the preceding newline makes it match only at the start of a row.
    KEXPECT(line != nullptr, "%s", buf);
    // Newest first: registered last, listed first.
    KEXPECT(line && line == strchr(buf, '\n'), "%s", buf);
    // One activation and one event so far, with no wake-up counted and no timeout expired, give 1,
    // 1, 0 and 0.
    if (line)
        KEXPECT(strncmp(line + 1, "kt-ws-table \t1\t\t1\t\t0\t\t0\t\t", 25) == 0, "%s", line);
    kfree(buf);
    __pm_relax(ws);
    wakeup_source_unregister(ws);
}
