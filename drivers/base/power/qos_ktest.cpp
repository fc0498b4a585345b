// PM QoS aggregation: the system classes with their notifiers and timed
// requests, frequency limits, device latency and flag constraints with the
// requests behind the power/ files, and the power/ files' parsing.
#include "pm_ktest.h"
#include <tovra/string.h>
#include <tovra/notifier.h>

using namespace pm_ktest;

namespace {

struct counting_nb {
    struct notifier_block nb;
    int calls;
    long last;
    struct completion called;

    void init()
    {
        nb = {};
        nb.notifier_call = [](struct notifier_block *n, unsigned long v, void *) -> int {
            auto *c = container_of(n, struct counting_nb, nb);
            c->calls++;
            c->last = (long)v;
            complete(&c->called);
            return NOTIFY_OK;
        };
        calls = 0;
        last = 0;
        init_completion(&called);
    }
};

} // namespace

KTEST(pm_qos, classes_aggregate_and_notify_on_change)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    counting_nb n;
    n.init();
    KASSERT(pm_qos_add_notifier(PM_QOS_NETWORK_LATENCY, &n.nb) == 0);
    const s32 dflt = PM_QOS_NETWORK_LAT_DEFAULT_VALUE;
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), dflt);

    struct pm_qos_request a = {}, b = {};
    pm_qos_add_request(&a, PM_QOS_NETWORK_LATENCY, 100);
    pm_qos_add_request(&b, PM_QOS_NETWORK_LATENCY, 50);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 50);
    KEXPECT_EQ(n.calls, 2);
    KEXPECT_EQ(n.last, 50);
    // The same value, or one that does not move the minimum, is silent.
    pm_qos_update_request(&b, 50);
    pm_qos_update_request(&a, 70);
    KEXPECT_EQ(n.calls, 2);
    pm_qos_remove_request(&b);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 70);
    KEXPECT(!pm_qos_request_active(&b));
    KEXPECT_EQ(n.last, 70);

    // A second removal warns and changes nothing; so does a second add.
    pm_qos_remove_request(&b);
    pm_qos_add_request(&a, PM_QOS_NETWORK_LATENCY, 5);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 70);

    // A timed request holds its value until the time is out, then drops
    // back to the default and notifies. The value is read under a time far
    // off (a loaded host may stall the case past a short one), which a
    // short one with the same value then replaces, silently.
    pm_qos_update_request_timeout(&a, 10, 60 * USEC_PER_SEC);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), 10);
    int before = n.calls;
    pm_qos_update_request_timeout(&a, 10, 20000);
    KEXPECT(sleep_until([&] { return n.calls == before + 1; }, 10));
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_LATENCY), dflt);
    KEXPECT_EQ(n.last, dflt);
    pm_qos_remove_request(&a);
    KEXPECT_EQ(pm_qos_remove_notifier(PM_QOS_NETWORK_LATENCY, &n.nb), 0);

    // The throughput class keeps the largest request; the CPU latency the
    // smallest, as its reader sees it.
    pm_qos_add_request(&a, PM_QOS_NETWORK_THROUGHPUT, 300);
    pm_qos_add_request(&b, PM_QOS_NETWORK_THROUGHPUT, 900);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 900);
    pm_qos_remove_request(&b);
    pm_qos_remove_request(&a);
    KEXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 0);
    s32 cpu_before = cpu_latency_qos_limit();
    cpu_latency_qos_add_request(&a, 7);
    KEXPECT_EQ(cpu_latency_qos_limit(), cpu_before < 7 ? cpu_before : 7);
    cpu_latency_qos_remove_request(&a);
    KEXPECT_EQ(cpu_latency_qos_limit(), cpu_before);
}

KTEST(pm_qos, frequency_limits_take_the_tightest_request)
{
    struct freq_constraints fc;
    freq_constraints_init(&fc);
    KEXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MIN), FREQ_QOS_MIN_DEFAULT_VALUE);
    KEXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), FREQ_QOS_MAX_DEFAULT_VALUE);
    counting_nb n;
    n.init();
    KASSERT(freq_qos_add_notifier(&fc, FREQ_QOS_MAX, &n.nb) == 0);
    struct freq_qos_request lo = {}, hi = {}, cap1 = {}, cap2 = {};
    KEXPECT_EQ(freq_qos_add_request(&fc, &lo, FREQ_QOS_MIN, 800000), 1);
    KEXPECT_EQ(freq_qos_add_request(&fc, &hi, FREQ_QOS_MIN, 1200000), 1);
    KEXPECT_EQ(freq_qos_add_request(&fc, &cap1, FREQ_QOS_MAX, 2000000), 1);
    KEXPECT_EQ(freq_qos_add_request(&fc, &cap2, FREQ_QOS_MAX, 1500000), 1);
    KEXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MIN), 1200000);
    KEXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 1500000);
    KEXPECT_EQ(n.calls, 2);
    KEXPECT_EQ(freq_qos_update_request(&cap2, 1500000), 0);
    KEXPECT_EQ(freq_qos_update_request(&cap1, 1000000), 1);
    KEXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), 1000000);
    KEXPECT_EQ(n.last, 1000000);
    // Bad arguments change nothing.
    KEXPECT_EQ(freq_qos_update_request(&cap1, -1), -EINVAL);
    struct freq_qos_request bad = {};
    KEXPECT_EQ(freq_qos_add_request(&fc, &bad, (enum freq_qos_req_type)3, 5), -EINVAL);
    KEXPECT(!freq_qos_request_active(&bad));
    struct freq_qos_request *reqs[] = { &lo, &hi, &cap1, &cap2 };
    for (struct freq_qos_request *r : reqs)
        KEXPECT(freq_qos_remove_request(r) >= 0);
    KEXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MIN), FREQ_QOS_MIN_DEFAULT_VALUE);
    KEXPECT_EQ(freq_qos_read_value(&fc, FREQ_QOS_MAX), FREQ_QOS_MAX_DEFAULT_VALUE);
    KEXPECT_EQ(freq_qos_remove_notifier(&fc, FREQ_QOS_MAX, &n.nb), 0);
}

KTEST(pm_qos, device_latency_and_flags)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("qos-dev", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    counting_nb global;
    global.init();
    KASSERT(dev_pm_qos_add_global_notifier(&global.nb) == 0);

    KEXPECT_EQ(dev_pm_qos_read_value(dev), 0);
    KEXPECT_EQ(dev_pm_qos_flags(dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_UNDEFINED);
    struct dev_pm_qos_request r100 = {}, r20 = {}, f1 = {};
    KEXPECT_EQ(dev_pm_qos_add_request(dev, &r100, DEV_PM_QOS_LATENCY, 100), 1);
    KEXPECT_EQ(dev_pm_qos_add_request(dev, &r20, DEV_PM_QOS_LATENCY, 20), 1);
    KEXPECT_EQ(dev_pm_qos_read_value(dev), 20);
    int calls = global.calls;
    KEXPECT_EQ(dev_pm_qos_update_request(&r20, 20), 0);
    KEXPECT_EQ(global.calls, calls);
    KEXPECT_EQ(dev_pm_qos_remove_request(&r20), 1);
    KEXPECT_EQ(dev_pm_qos_read_value(dev), 100);
    KEXPECT_EQ(global.last, 100);
    KEXPECT(!dev_pm_qos_request_active(&r20));

    KEXPECT_EQ(dev_pm_qos_add_request(dev, &f1, DEV_PM_QOS_FLAGS, PM_QOS_FLAG_NO_POWER_OFF), 1);
    struct {
        s32 mask;
        enum pm_qos_flags_status want;
    } flags[] = {
        { PM_QOS_FLAG_NO_POWER_OFF, PM_QOS_FLAGS_ALL },
        { PM_QOS_FLAG_REMOTE_WAKEUP, PM_QOS_FLAGS_NONE },
        { PM_QOS_FLAG_NO_POWER_OFF | PM_QOS_FLAG_REMOTE_WAKEUP, PM_QOS_FLAGS_SOME },
    };
    for (const auto &f : flags)
        KEXPECT_EQ(dev_pm_qos_flags(dev, f.mask), f.want, "mask %d", f.mask);

    // A second removal warns and is refused.
    KEXPECT_EQ(dev_pm_qos_remove_request(&r20), -EINVAL);

    // The sysfs request: exposed once, parsed strictly.
    char buf[128];
    KEXPECT(!power_has(dev, "pm_qos_resume_latency_us"));
    KEXPECT_EQ(dev_pm_qos_expose_latency_limit(dev, 50), 0);
    KEXPECT_EQ(dev_pm_qos_expose_latency_limit(dev, 60), -EEXIST);
    KEXPECT(power_show(dev, "pm_qos_resume_latency_us", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "50\n"), 0, "%s", buf);
    KEXPECT_EQ(power_store(dev, "pm_qos_resume_latency_us", "0x10"), 4);
    KEXPECT_EQ(dev_pm_qos_read_value(dev), 16);
    const char *bad_latencies[] = { "-5", "abc", "", "99999999999", "1 2" };
    for (const char *bad : bad_latencies)
        KEXPECT_EQ(power_store(dev, "pm_qos_resume_latency_us", bad), -EINVAL, "'%s'", bad);
    KEXPECT_EQ(dev_pm_qos_read_value(dev), 16);

    KEXPECT_EQ(dev_pm_qos_expose_flags(dev, 0), 0);
    KEXPECT_EQ(power_store(dev, "pm_qos_remote_wakeup", "1"), 1);
    KEXPECT(power_show(dev, "pm_qos_remote_wakeup", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "1\n"), 0, "%s", buf);
    KEXPECT_EQ(dev_pm_qos_flags(dev, PM_QOS_FLAG_REMOTE_WAKEUP), PM_QOS_FLAGS_ALL);
    const char *bad_flags[] = { "2", "-1", "x" };
    for (const char *bad : bad_flags)
        KEXPECT_EQ(power_store(dev, "pm_qos_no_power_off", bad), -EINVAL, "'%s'", bad);
    dev_pm_qos_hide_flags(dev);
    KEXPECT(!power_has(dev, "pm_qos_remote_wakeup"));
    KEXPECT_EQ(dev_pm_qos_flags(dev, PM_QOS_FLAG_REMOTE_WAKEUP), PM_QOS_FLAGS_NONE);

    // Destroyed with the device's files: the owners' records read as not
    // added, and later requests are refused.
    dev_pm_qos_constraints_destroy(dev);
    KEXPECT(!dev_pm_qos_request_active(&r100));
    KEXPECT(!dev_pm_qos_request_active(&f1));
    KEXPECT(!power_has(dev, "pm_qos_resume_latency_us"));
    KEXPECT_EQ(dev_pm_qos_read_value(dev), 0);
    struct dev_pm_qos_request late = {};
    KEXPECT_EQ(dev_pm_qos_add_request(dev, &late, DEV_PM_QOS_LATENCY, 5), -ENODEV);
    KEXPECT_EQ(dev_pm_qos_remove_global_notifier(&global.nb), 0);

    // The same for a device that never had a constraint.
    struct pm_dev *bare = new_dev("qos-bare", nullptr);
    KASSERT(bare);
    dev_pm_qos_constraints_destroy(&bare->dev);
    KEXPECT_EQ(dev_pm_qos_add_request(&bare->dev, &late, DEV_PM_QOS_LATENCY, 5), -ENODEV);
    KEXPECT(!dev_pm_qos_request_active(&late));
    KEXPECT_EQ(dev_pm_qos_add_notifier(&bare->dev, &global.nb), -ENODEV);
    KEXPECT_EQ(dev_pm_qos_read_value(&bare->dev), 0);
    del_dev(bare);
    del_dev(d);
    bus_teardown();
}

// A request made on behalf of a child lands on the first ancestor that
// ignores its children; a refused second add leaves the added request as
// it was, so that its owner can still remove it.
KTEST(pm_qos, ancestor_request_survives_refused_add)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    KASSERT(bus_setup());
    struct pm_dev *top = new_dev("qos-top", nullptr);
    KASSERT(top);
    struct pm_dev *mid = new_dev("qos-mid", top);
    KASSERT(mid);
    struct pm_dev *leaf = new_dev("qos-leaf", mid);
    KASSERT(leaf);
    top->dev.power.ignore_children = true;

    struct dev_pm_qos_request orphan = {};
    KEXPECT_EQ(dev_pm_qos_add_ancestor_request(&top->dev, &orphan, 10), -ENODEV);
    KEXPECT(!dev_pm_qos_request_active(&orphan));

    struct dev_pm_qos_request req = {};
    KEXPECT_EQ(dev_pm_qos_add_ancestor_request(&leaf->dev, &req, 30), 1);
    KEXPECT(req.dev == &top->dev);
    KEXPECT_EQ(dev_pm_qos_read_value(&top->dev), 30);
    KEXPECT_EQ(dev_pm_qos_add_ancestor_request(&leaf->dev, &req, 40), -EINVAL);
    KEXPECT(req.dev == &top->dev);
    KEXPECT_EQ(dev_pm_qos_read_value(&top->dev), 30);
    KEXPECT_EQ(dev_pm_qos_remove_request(&req), 1);
    KEXPECT_EQ(dev_pm_qos_read_value(&top->dev), 0);

    del_dev(leaf);
    del_dev(mid);
    del_dev(top);
    bus_teardown();
}

// The power/ files: keywords cut at a newline, numbers in range, the
// runtime files only with callbacks; a refused write changes nothing.
KTEST(pm_qos, power_files_parse_strictly)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("sysfs-dev", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    char buf[128];

    struct {
        const char *file, *text;
        ssize_t ret;
    } writes[] = {
        { "async", "enabled\n", 8 },  { "async", "enable", -EINVAL },
        { "async", "enabledx", -EINVAL }, { "async", "disabled", 8 },
        { "control", "of", -EINVAL }, { "control", "onn", -EINVAL },
        { "control", "", -EINVAL },   { "autosuspend_delay_ms", "10", -EIO },
        { "runtime_status", "active", -EIO },
    };
    for (const auto &w : writes)
        KEXPECT_EQ(power_store(dev, w.file, w.text), w.ret, "%s '%s'", w.file, w.text);
    KEXPECT(!dev->power.async_suspend);
    KEXPECT(dev->power.runtime_auto);
    KEXPECT_EQ(power_show(dev, "autosuspend_delay_ms", buf), -EIO);

    // "on" holds the device up; "auto" lets it go.
    KEXPECT_EQ(power_store(dev, "control", "on\n"), 3);
    KEXPECT(power_show(dev, "control", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "on\n"), 0, "%s", buf);
    KEXPECT_EQ(pm_runtime_suspend(dev), -EAGAIN);
    KEXPECT(power_show(dev, "runtime_enabled", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "forbidden\n"), 0, "%s", buf);
    KEXPECT_EQ(power_store(dev, "control", "auto"), 4);
    KEXPECT(sleep_until([&] { return dev->power.runtime_status == RPM_SUSPENDED; }, 10));
    KEXPECT(power_show(dev, "runtime_status", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "suspended\n"), 0, "%s", buf);

    pm_runtime_use_autosuspend(dev);
    const char *bad_delays[] = { "x", "10x", "", "99999999999" };
    for (const char *bad : bad_delays)
        KEXPECT_EQ(power_store(dev, "autosuspend_delay_ms", bad), -EINVAL, "'%s'", bad);
    KEXPECT_EQ(dev->power.autosuspend_delay, 0);
    KEXPECT_EQ(power_store(dev, "autosuspend_delay_ms", "-1\n"), 3);
    KEXPECT_EQ(dev->power.autosuspend_delay, -1);
    KEXPECT(dev->power.runtime_status == RPM_ACTIVE);
    KEXPECT(power_show(dev, "runtime_usage", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "1\n"), 0, "%s", buf);
    KEXPECT_EQ(power_store(dev, "autosuspend_delay_ms", "0"), 1);
    pm_runtime_dont_use_autosuspend(dev);

    // Without callbacks of its own a device has only the common files.
    struct pm_dev *nc = new_dev("sysfs-nc", nullptr, true);
    KASSERT(nc);
    pm_runtime_no_callbacks(&nc->dev);
    KEXPECT(power_has(&nc->dev, "runtime_status"));
    const char *runtime_files[] = { "control", "runtime_active_time", "runtime_suspended_time",
                              "autosuspend_delay_ms" };
    for (const char *gone : runtime_files)
        KEXPECT(!power_has(&nc->dev, gone), "%s", gone);
    KEXPECT(power_show(&nc->dev, "runtime_status", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "unsupported\n"), 0, "%s", buf);
    del_dev(nc);
    del_dev(d);
    bus_teardown();
}

// A device's power files come at the first look into its directory, with
// the runtime and wakeup files it had when added: a wakeup capability
// gained before that look adds its files once, without a clash, and one
// lost again takes them; the common files stay throughout.
KTEST(pm_qos, power_files_at_first_look)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("lazy-pm", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    // Unlooked-at so far: this addition is the first look.
    dev->power.can_wakeup = true;
    KEXPECT_EQ(wakeup_sysfs_add(dev), 0);
    const char *common[] = { "async", "runtime_status", "control" };
    for (const char *name : common)
        KEXPECT(power_has(dev, name), "%s", name);
    KEXPECT(power_has(dev, "wakeup"));
    dev->power.can_wakeup = false;
    wakeup_sysfs_remove(dev);
    KEXPECT(!power_has(dev, "wakeup"));
    for (const char *name : common)
        KEXPECT(power_has(dev, name), "after the wakeup files left: %s", name);
    del_dev(d);
    bus_teardown();
}

// A device's constraints destroyed between an expose's add and its check:
// the request went with them, so the expose reports -ENODEV and frees it
// without a warning about a request it no longer holds.
KTEST(pm_qos, expose_meets_destroyed_constraints)
{
    KASSERT(bus_setup());
    int (*const exposes[])(struct device *, s32) = { dev_pm_qos_expose_latency_limit,
                                                      dev_pm_qos_expose_flags };
    for (auto expose : exposes) {
        struct pm_dev *d = new_dev("qos-gone", nullptr);
        KASSERT(d);
        WRITE_ONCE(dev_pm_qos_expose_added_hook, dev_pm_qos_constraints_destroy);
        int ret = expose(&d->dev, 0);
        WRITE_ONCE(dev_pm_qos_expose_added_hook, nullptr);
        KEXPECT_EQ(ret, -ENODEV);
        KEXPECT(!power_has(&d->dev, "pm_qos_resume_latency_us"));
        KEXPECT(!power_has(&d->dev, "pm_qos_no_power_off"));
        KEXPECT_EQ(dev_pm_qos_read_value(&d->dev), 0);
        del_dev(d);
    }
    bus_teardown();
}

// A write of power/async stores its own flag alone: a store into the byte
// of the wake-up capability beside it, unlocked, could undo a concurrent
// change of that capability. The byte is watched for writes meanwhile.
KTEST(pm_qos, async_file_writes_only_its_flag)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("async-own", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    int at = power_byte_of(dev, [](struct device *x) { x->power.can_wakeup = !x->power.can_wakeup; });
    KASSERT(at >= 0);
    static ssize_t stored[2];
    int writes = writes_to_byte_during((unsigned char *)&dev->power + at, [](struct device *x) {
        stored[0] = power_store(x, "async", "enabled");
        stored[1] = power_store(x, "async", "disabled");
    }, dev);
    KEXPECT_EQ(writes, 0);
    KEXPECT_EQ(stored[0], 7);
    KEXPECT_EQ(stored[1], 8);
    KEXPECT(!dev->power.async_suspend);
    del_dev(d);
    bus_teardown();
}
