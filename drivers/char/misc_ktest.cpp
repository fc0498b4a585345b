// Misc devices: dynamic minors from 63 downwards and their reuse, the pool
// running out, a fixed minor taken twice, deregistering twice.
#include <tovra/ktest.h>
#include <tovra/miscdevice.h>
#include <tovra/device.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/slab.h>

namespace {
const struct file_operations ktest_misc_fops = {};
}

KTEST(misc, dynamic_minors_count_down_and_are_reused)
{
    struct miscdevice a = { MISC_DYNAMIC_MINOR, "ktest-misc-a", &ktest_misc_fops };
    struct miscdevice b = { MISC_DYNAMIC_MINOR, "ktest-misc-b", &ktest_misc_fops };
    struct miscdevice c = { MISC_DYNAMIC_MINOR, "ktest-misc-c", &ktest_misc_fops };
    KASSERT(misc_register(&a) == 0);
    KASSERT(misc_register(&b) == 0);
    // Boot-time drivers may hold dynamic minors: compare relative to the first.
    KEXPECT(a.minor <= 63 && a.minor >= 0);
    KEXPECT_EQ(b.minor, a.minor - 1, "the next one down (if free)");
    KEXPECT(a.this_device && a.this_device->devt == MKDEV(MISC_MAJOR, a.minor));
    KEXPECT(dev_get_drvdata(a.this_device) == &a);
    int first = a.minor;
    KEXPECT_EQ(misc_deregister(&a), 0);
    KASSERT(misc_register(&c) == 0);
    KEXPECT_EQ(c.minor, first, "the freed minor is handed out again");
    KEXPECT_EQ(misc_deregister(&b), 0);
    KEXPECT_EQ(misc_deregister(&c), 0);
}

KTEST(misc, dynamic_pool_runs_out)
{
    constexpr int N = 65;
    auto *devs = (struct miscdevice *)kcalloc(N, sizeof(struct miscdevice), GFP_KERNEL);
    KASSERT(devs);
    int ok = 0, busy = 0;
    for (int i = 0; i < N; i++) {
        devs[i].minor = MISC_DYNAMIC_MINOR;
        devs[i].name = (const char *)kasprintf(GFP_KERNEL, "ktest-misc-%d", i);
        devs[i].fops = &ktest_misc_fops;
        int r = misc_register(&devs[i]);
        if (r == 0)
            ok++;
        else if (r == -EBUSY)
            busy++;
    }
    KEXPECT(ok <= 64 && busy >= 1, "ok %d busy %d", ok, busy);
    KEXPECT_EQ(ok + busy, N);
    for (int i = 0; i < N; i++) {
        if (!list_empty(&devs[i].list))
            misc_deregister(&devs[i]);
        kfree(devs[i].name);
    }
    kfree(devs);

    // All given back: a new one is served again.
    struct miscdevice again = { MISC_DYNAMIC_MINOR, "ktest-misc-again", &ktest_misc_fops };
    KEXPECT_EQ(misc_register(&again), 0);
    misc_deregister(&again);
}

KTEST(misc, fixed_minor_taken_twice)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct miscdevice a = { 130, "ktest-misc-130", &ktest_misc_fops };
    struct miscdevice b = { 130, "ktest-misc-130b", &ktest_misc_fops };
    KASSERT(misc_register(&a) == 0);
    KEXPECT_EQ(misc_register(&b), -EBUSY);
    KEXPECT_EQ(misc_deregister(&a), 0);
    KEXPECT_EQ(misc_deregister(&a), -EINVAL, "already gone: a warning");
}

KTEST(misc, a_fixed_minor_in_the_dynamic_range_is_never_handed_out)
{
    // A fixed minor in the dynamic range first (the highest one no dynamic
    // device holds yet); then every dynamic minor the pool still has.
    struct miscdevice fixed = { 60, "ktest-misc-60", &ktest_misc_fops };
    while (fixed.minor > 1 && misc_register(&fixed) != 0)
        fixed.minor--;
    KASSERT(!list_empty(&fixed.list), "no free minor in the dynamic range");
    const int taken = fixed.minor;
    constexpr int N = 64;
    auto *devs = (struct miscdevice *)kcalloc(N, sizeof(struct miscdevice), GFP_KERNEL);
    KASSERT(devs);
    bool clash = false;
    for (int i = 0; i < N; i++) {
        devs[i].minor = MISC_DYNAMIC_MINOR;
        devs[i].name = (const char *)kasprintf(GFP_KERNEL, "ktest-misc-d%d", i);
        devs[i].fops = &ktest_misc_fops;
        if (misc_register(&devs[i]) == 0)
            clash |= devs[i].minor == taken;
    }
    KEXPECT(!clash, "minor %d went to a dynamic device", taken);
    for (int i = 0; i < N; i++) {
        if (!list_empty(&devs[i].list))
            misc_deregister(&devs[i]);
        kfree(devs[i].name);
    }
    kfree(devs);
    KEXPECT_EQ(misc_deregister(&fixed), 0);
}
