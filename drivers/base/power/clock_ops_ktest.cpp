// PM clock lists on platform devices: shared subsystem data, clock entries
// whose clock the clock framework does not know (skipped by suspend and
// resume), known clocks counted up and down by suspend, resume, removal and
// destruction, removal by name, and the bus notifier that gives new devices a
// power domain and their clocks, leaving a device in another domain alone;
// a record destroyed while an addition still acquires its clock.
#include <tovra/ktest.h>
#include <tovra/pm_clock.h>
#include <tovra/platform_device.h>
#include <tovra/pm.h>
#include <tovra/clk-provider.h>
#include <tovra/clkdev.h>
#include <tovra/slab.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>

namespace {

// Needs a record to be present, as it follows subsys_data without a test. Each comparison adds 1
// or 0 to the count.
unsigned int entries(struct device *dev, enum pce_status status)
{
    struct pm_subsys_data *psd = dev->power.subsys_data;
    unsigned int n = 0;
    struct pm_clock_entry *ce;
    list_for_each_entry(ce, &psd->clock_list, node)
        n += ce->status == status;
    return n;
}

} // namespace

KTEST(pm_clk, subsys_data_is_shared)
{
    struct platform_device *p = platform_device_register_simple("ktest-pmclk", 1, nullptr, 0);
    KASSERT(!IS_ERR(p));
    struct device *dev = &p->dev;
    // Without a record pm_clk_add stops at its first lookup, before it allocates anything.
    KEXPECT_EQ(pm_clk_add(dev, "fck"), -EINVAL, "no subsystem data yet");
    KEXPECT_EQ(dev_pm_get_subsys_data(dev), 0);
    struct pm_subsys_data *first = dev->power.subsys_data;
    // The second call frees its own spare allocation, so the pointer stays the same and refcount
    // goes from 1 to 2.
    KEXPECT_EQ(dev_pm_get_subsys_data(dev), 0);
    KEXPECT_EQ(dev->power.subsys_data, first);
    KEXPECT_EQ(first->refcount, 2u);
    // The two puts take refcount from 2 to 1, returning 0, and from 1 to 0, returning 1 and
    // clearing the pointer.
    KEXPECT_EQ(dev_pm_put_subsys_data(dev), 0);
    KEXPECT_EQ(dev_pm_put_subsys_data(dev), 1);
    KEXPECT_EQ(dev->power.subsys_data, nullptr);
    // With no record left the answer is again 1, meaning that none is installed.
    KEXPECT_EQ(dev_pm_put_subsys_data(dev), 1);
    platform_device_unregister(p);
}

KTEST(pm_clk, unknown_clocks_are_kept_and_skipped)
{
    struct platform_device *p = platform_device_register_simple("ktest-pmclk", 2, nullptr, 0);
    KASSERT(!IS_ERR(p));
    struct device *dev = &p->dev;
    KASSERT(pm_clk_create(dev) == 0);
    KEXPECT_EQ(pm_clk_add(dev, "fck"), 0);
    KEXPECT_EQ(pm_clk_add(dev, nullptr), 0);
    KEXPECT_EQ(pm_clk_add(dev, "ick"), 0);
    // No clock is registered for this device, so each addition succeeds and still leaves an entry
    // in error.
    KEXPECT_EQ(entries(dev, PCE_STATUS_ERROR), 3u);
    KEXPECT_EQ(pm_clk_suspend(dev), 0);
    KEXPECT_EQ(pm_clk_resume(dev), 0);
    KEXPECT_EQ(entries(dev, PCE_STATUS_ERROR), 3u);
    // The entry without a name matches only a removal without one.
    pm_clk_remove(dev, "nck");
    pm_clk_remove(dev, nullptr);
    KEXPECT_EQ(entries(dev, PCE_STATUS_ERROR), 2u);
    struct pm_clock_entry *ce;
    bool unnamed = false;
    // Checks which entry went, since the count of two alone would also fit the loss of a named
    // one.
    list_for_each_entry(ce, &dev->power.subsys_data->clock_list, node)
        unnamed |= ce->con_id == nullptr;
    KEXPECT(!unnamed);
    pm_clk_destroy(dev);
    KEXPECT_EQ(dev->power.subsys_data, nullptr);
    platform_device_unregister(p);
}

KTEST(pm_clk, known_clocks_follow_suspend_and_resume)
{
    struct clk *fck = clk_register_fixed_rate(nullptr, "kt-pmclk-fck", nullptr, CLK_ROOT, 1000);
    struct clk *ick = clk_register_fixed_rate(nullptr, "kt-pmclk-ick", nullptr, CLK_ROOT, 2000);
    KASSERT(!IS_ERR(fck) && !IS_ERR(ick));
    // The lookup names the device as "ktest-pmclk.5", the platform device's name and id joined, so
    // pm_clk_add on device 5 finds this clock under "fck".
    struct clk_lookup *lf = clkdev_alloc(fck, "fck", "ktest-pmclk.5");
    struct clk_lookup *li = clkdev_alloc(ick, "ick", "ktest-pmclk.5");
    KASSERT(lf && li);
    clkdev_add(lf);
    clkdev_add(li);
    struct platform_device *p = platform_device_register_simple("ktest-pmclk", 5, nullptr, 0);
    KASSERT(!IS_ERR(p));
    struct device *dev = &p->dev;
    KASSERT(pm_clk_create(dev) == 0);
    KEXPECT_EQ(pm_clk_add(dev, "fck"), 0);
    KEXPECT_EQ(pm_clk_add(dev, "ick"), 0);
    // This name has no lookup, so it gives the one entry in error that every step below expects.
    KEXPECT_EQ(pm_clk_add(dev, "nck"), 0);
    // {status entries, fck prepare/enable, ick prepare/enable} after each step.
    struct step {
        const char *what;
        unsigned int acquired, enabled, error;
        unsigned int fck_prep, fck_en, ick_prep, ick_en;
    };
    // Compares the list's statuses with the clock framework's own counts, so a status that changes
    // without its clock, or the reverse, shows up.
    auto check = [&](const step &s) {
        KEXPECT_EQ(entries(dev, PCE_STATUS_ACQUIRED), s.acquired, "%s", s.what);
        KEXPECT_EQ(entries(dev, PCE_STATUS_ENABLED), s.enabled, "%s", s.what);
        KEXPECT_EQ(entries(dev, PCE_STATUS_ERROR), s.error, "%s", s.what);
        KEXPECT_EQ(__clk_get_prepare_count(fck), s.fck_prep, "%s", s.what);
        KEXPECT_EQ(__clk_get_enable_count(fck), s.fck_en, "%s", s.what);
        KEXPECT_EQ(__clk_get_prepare_count(ick), s.ick_prep, "%s", s.what);
        KEXPECT_EQ(__clk_get_enable_count(ick), s.ick_en, "%s", s.what);
    };
    // Both known clocks are prepared once and not enabled: two entries acquired, none enabled, and
    // "nck" in error.
    check({"added", 2, 0, 1, 1, 0, 1, 0});
    KEXPECT_EQ(pm_clk_resume(dev), 0);
    // Enabling moves both entries to enabled and each enable count to 1; the prepare counts stay
    // at 1.
    check({"resumed", 0, 2, 1, 1, 1, 1, 1});
    KEXPECT_EQ(pm_clk_suspend(dev), 0);
    check({"suspended", 2, 0, 1, 1, 0, 1, 0});
    // A resume of clocks already on changes nothing: one suspend turns
    // them off again.
    KEXPECT_EQ(pm_clk_resume(dev), 0);
    KEXPECT_EQ(pm_clk_resume(dev), 0);
    check({"resumed twice", 0, 2, 1, 1, 1, 1, 1});
    KEXPECT_EQ(pm_clk_suspend(dev), 0);
    check({"suspended after two resumes", 2, 0, 1, 1, 0, 1, 0});
    KEXPECT_EQ(pm_clk_resume(dev), 0);
    pm_clk_remove(dev, "ick");
    // Removing an enabled entry disables and unprepares its clock, so both ick counts drop to 0
    // while fck stays at 1 and 1.
    check({"ick removed while on", 0, 1, 1, 1, 1, 0, 0});
    pm_clk_destroy(dev);
    KEXPECT_EQ(dev->power.subsys_data, nullptr);
    // The entry was enabled when the list was destroyed, so its release had to give back the
    // enable as well as the prepare.
    KEXPECT_EQ(__clk_get_prepare_count(fck), 0u, "destroyed while on");
    KEXPECT_EQ(__clk_get_enable_count(fck), 0u, "destroyed while on");
    platform_device_unregister(p);
    // The lookups refer to the clocks, so they go before the clocks are unregistered.
    clkdev_drop(lf);
    clkdev_drop(li);
    struct clk *clks[] = {fck, ick};
    for (struct clk *c : clks) {
        // Read first, because the clk may not be used after clk_unregister.
        struct clk_hw *hw = __clk_get_hw(c);
        clk_unregister(c);
        kfree(hw);
    }
}

namespace {

// Two separate objects, since the notifier compares domains by address.
struct dev_pm_domain ktest_domain, other_domain;
struct pm_clk_notifier_block clknb = {
    .nb = {},
    .pm_domain = &ktest_domain,
    .con_ids = { "fck", "ick", nullptr },
};

} // namespace

KTEST(pm_clk, bus_notifier_sets_up_new_devices)
{
    // Registered before the devices, because the entries are set up by the event that adding a
    // device raises.
    pm_clk_add_notifier(&platform_bus_type, &clknb);
    struct platform_device *p = platform_device_register_simple("ktest-pmclk", 3, nullptr, 0);
    struct platform_device *q = platform_device_alloc("ktest-pmclk", 4);
    KASSERT(!IS_ERR(p) && q);
    // Set between allocation and addition, so the notifier already finds a domain when the device
    // reaches the bus.
    q->dev.pm_domain = &other_domain;
    KASSERT(platform_device_add(q) == 0);
    KEXPECT_EQ(p->dev.pm_domain, &ktest_domain);
    KASSERT(p->dev.power.subsys_data);
    // Both names in con_ids were added, and neither has a clock registered for this device.
    KEXPECT_EQ(entries(&p->dev, PCE_STATUS_ERROR), 2u);
    KEXPECT_EQ(q->dev.pm_domain, &other_domain);
    KEXPECT_EQ(q->dev.power.subsys_data, nullptr);
    // The extra reference keeps the device's memory valid after unregistering, so that the cleared
    // fields can be read.
    struct device *pdev = get_device(&p->dev);
    platform_device_unregister(p);
    KEXPECT_EQ(pdev->pm_domain, nullptr);
    KEXPECT_EQ(pdev->power.subsys_data, nullptr);
    put_device(pdev);
    platform_device_unregister(q);
    // Taken off last, so the removal of q also passes through the notifier, and devices added
    // later do not get this domain.
    bus_unregister_notifier(&platform_bus_type, &clknb.nb);
}

namespace {

// A clock whose preparation waits for the test: the device's record is
// destroyed while an addition is still acquiring its clock.
struct slow_clock {
    // Embedded so that slow_prepare can get from the clk_hw it is handed back to the completions.
    struct clk_hw hw;
    struct completion entered, release;
};

int slow_prepare(struct clk_hw *hw)
{
    auto *s = container_of(hw, struct slow_clock, hw);
    // Signals first and then blocks, so the test knows the addition is inside clk_prepare, past
    // its first lookup and before its second.
    complete(&s->entered);
    wait_for_completion(&s->release);
    return 0;
}

const struct clk_ops slow_ops = { .prepare = slow_prepare };

struct adder {
    struct device *dev;
    // Read by the test after done is completed, which orders the thread's write before that read.
    int ret;
    struct completion done;
};

int add_slow_clock(void *data)
{
    auto *a = static_cast<struct adder *>(data);
    a->ret = pm_clk_add(a->dev, "slow");
    complete(&a->done);
    return 0;
}

} // namespace

KTEST(pm_clk, record_destroyed_while_a_clock_is_acquired)
{
    // Static, so the thread's pointers do not depend on the test's stack frame.
    static struct slow_clock slow;
    init_completion(&slow.entered);
    init_completion(&slow.release);
    static const struct clk_init_data init = { .name = "kt-pmclk-slow", .ops = &slow_ops,
                                               .parent_names = nullptr, .num_parents = 0,
                                               .flags = CLK_ROOT };
    slow.hw.init = &init;
    struct clk *c = clk_register(nullptr, &slow.hw);
    KASSERT(!IS_ERR(c));
    struct clk_lookup *cl = clkdev_alloc(c, "slow", "ktest-pmclk.6");
    KASSERT(cl);
    clkdev_add(cl);
    struct platform_device *p = platform_device_register_simple("ktest-pmclk", 6, nullptr, 0);
    KASSERT(!IS_ERR(p));
    struct device *dev = &p->dev;
    KASSERT(pm_clk_create(dev) == 0);

    static struct adder a;
    a.dev = dev;
    // A value pm_clk_add is not expected to return here, so the -EINVAL checked below must come
    // from the thread.
    a.ret = 1;
    init_completion(&a.done);
    struct task_struct *t = kthread_run(add_slow_clock, &a, "kt-pmclk-add");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&slow.entered);
    // Does not block, as the waiting addition holds neither the power lock nor the record's lock.
    pm_clk_destroy(dev);
    KEXPECT_EQ(dev->power.subsys_data, nullptr);
    complete(&slow.release);
    wait_for_completion(&a.done);
    // The second lookup finds no record, so the entry is released instead of linked.
    KEXPECT_EQ(a.ret, -EINVAL, "the record went while the clock was acquired");
    // The preparation had succeeded by then, so the release had to unprepare the clock.
    KEXPECT_EQ(__clk_get_prepare_count(c), 0u, "the late entry's clock is given back");
    KEXPECT_EQ(dev->power.subsys_data, nullptr);

    platform_device_unregister(p);
    clkdev_drop(cl);
    clk_unregister(c);
}
