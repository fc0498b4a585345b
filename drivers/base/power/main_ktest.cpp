// System sleep of test devices (the other devices of the machine are moved
// off the list for the case): the order of the phases over parents and
// children, asynchronous devices, prepare retries, failures that undo what
// went before, a wake-up event that aborts, the reports and the failure
// rings, and the choice of callback.
#include "pm_ktest.h"
#include <tovra/string.h>
#include <tovra/suspend.h>

using namespace pm_ktest;

namespace {

struct sleep_case {
    struct pm_dev *p, *a, *b;

    bool setup(bool async)
    {
        if (!bus_setup())
            return false;
        isolate_dpm_list();
        p = new_dev("slp-p", nullptr);
        a = new_dev("slp-a", p);
        b = new_dev("slp-b", p);
        if (!p || !a || !b)
            return false;
        struct pm_dev *devs[] = { p, a, b };
        for (struct pm_dev *d : devs) {
            d->dev.power.async_suspend = async;
            // Runtime suspends would mix into the log of the phases.
            pm_runtime_forbid(&d->dev);
        }
        memset(&suspend_stats, 0, sizeof(suspend_stats));
        log.reset();
        return true;
    }

    void teardown()
    {
        del_dev(b);
        del_dev(a);
        del_dev(p);
        restore_dpm_list();
        bus_teardown();
    }
};

// The whole transition and back; the result of the part that failed.
int full_cycle()
{
    int error = dpm_suspend_start(PMSG_SUSPEND);
    if (!error) {
        error = dpm_suspend_end(PMSG_SUSPEND);
        if (!error)
            dpm_resume_start(PMSG_RESUME);
    }
    dpm_resume_end(PMSG_RESUME);
    return error;
}

} // namespace

KTEST(pm_sleep, phases_run_children_first_down_and_parents_first_up)
{
    sleep_case c;
    KASSERT(c.setup(false));
    ktest_console_capture cap;
    KEXPECT_EQ(dpm_suspend_start(PMSG_SUSPEND), 0);
    KEXPECT_EQ(dpm_suspend_end(PMSG_SUSPEND), 0);
    KEXPECT_EQ(strcmp(log.text,
                      "prepare:slp-p prepare:slp-a prepare:slp-b "
                      "suspend:slp-b suspend:slp-a suspend:slp-p "
                      "late:slp-b late:slp-a late:slp-p "
                      "noirq:slp-b noirq:slp-a noirq:slp-p"),
               0, "%s", log.text);
    KEXPECT(c.a->dev.power.is_prepared && c.a->dev.power.is_suspended);
    KEXPECT(!pm_runtime_enabled(&c.a->dev));
    log.reset();
    dpm_resume_start(PMSG_RESUME);
    dpm_resume_end(PMSG_RESUME);
    const char *text = cap.finish();
    KEXPECT_EQ(strcmp(log.text,
                      "rnoirq:slp-p rnoirq:slp-a rnoirq:slp-b "
                      "early:slp-p early:slp-a early:slp-b "
                      "resume:slp-p resume:slp-a resume:slp-b "
                      "complete:slp-b complete:slp-a complete:slp-p"),
               0, "%s", log.text);
    const char *reports[] = { "PM: suspend of devices complete after ",
                                "PM: late suspend of devices complete after ",
                                "PM: noirq suspend of devices complete after ",
                                "PM: noirq resume of devices complete after ",
                                "PM: early resume of devices complete after ",
                                "PM: resume of devices complete after " };
    for (const char *report : reports)
        KEXPECT(strstr(text, report) != nullptr, "%s: %s", report, text);
    // The list is back in registration order, runtime PM enabled again.
    KEXPECT_EQ(dpm_list.next, &c.p->dev.power.entry);
    KEXPECT_EQ(dpm_list.prev, &c.b->dev.power.entry);
    KEXPECT(pm_runtime_enabled(&c.a->dev));
    KEXPECT(!c.a->dev.power.is_prepared && !c.a->dev.power.is_suspended);
    c.teardown();
}

// Asynchronous children may run in any order, but always before their
// parent going down and after it coming up.
KTEST(pm_sleep, async_devices_keep_parent_child_order)
{
    sleep_case c;
    KASSERT(c.setup(true));
    for (int round = 0; round < 5; round++) {
        log.reset();
        KEXPECT_EQ(full_cycle(), 0);
        const char *t = log.text;
        const char *sp = strstr(t, "suspend:slp-p"), *sa = strstr(t, "suspend:slp-a"),
                   *sb = strstr(t, "suspend:slp-b");
        const char *rp = strstr(t, "resume:slp-p"), *ra = strstr(t, "resume:slp-a"),
                   *rb = strstr(t, "resume:slp-b");
        KASSERT(sp && sa && sb && rp && ra && rb, "%s", t);
        KEXPECT(sa < sp && sb < sp, "%s", t);
        KEXPECT(rp < ra && rp < rb, "%s", t);
    }
    // Without the switch they go one by one in list order.
    pm_async_enabled = 0;
    log.reset();
    KEXPECT_EQ(full_cycle(), 0);
    KEXPECT(strstr(log.text, "suspend:slp-b suspend:slp-a suspend:slp-p") != nullptr, "%s",
            log.text);
    pm_async_enabled = 1;
    c.teardown();
}

KTEST(pm_sleep, failures_undo_the_devices_already_through)
{
    struct {
        const char *what;
        int phase;              // index into sleep_ret, -1 for a wake-up in late
        int expect;
        const char *message;
        const char *log;        // the callbacks after prepare, up to the end
    } cases[] = {
        { "prepare", 0, -EIO, "PM: Device slp-a not prepared for power transition: code -5",
          "prepare:slp-p prepare:slp-a complete:slp-p" },
        { "suspend", 1, -EIO, "PM: Device slp-a failed to suspend: error -5",
          "suspend:slp-b suspend:slp-a resume:slp-b" },
        { "late", 2, -EIO, "PM: Device slp-a failed to suspend late: error -5",
          "late:slp-b late:slp-a early:slp-b resume:slp-p resume:slp-a resume:slp-b" },
        { "noirq", 3, -EIO, "PM: Device slp-a failed to suspend noirq: error -5",
          "noirq:slp-b noirq:slp-a rnoirq:slp-b early:slp-p early:slp-a early:slp-b" },
        { "wakeup", -1, -EBUSY, "PM: Wakeup pending, aborting suspend",
          "late:slp-b late:slp-a early:slp-a early:slp-b resume:slp-p" },
    };
    for (const auto &k : cases) {
        sleep_case c;
        KASSERT(c.setup(false), "%s", k.what);
        if (k.phase >= 0) {
            c.a->sleep_ret[k.phase] = -EIO;
        } else {
            KASSERT(device_init_wakeup(&c.a->dev, true) == 0);
            unsigned int count;
            KASSERT(pm_get_wakeup_count(&count, false));
            KASSERT(pm_save_wakeup_count(count));
            c.a->wake_in_late = true;
        }
        ktest_console_capture cap;
        KEXPECT_EQ(full_cycle(), k.expect, "%s", k.what);
        const char *text = cap.finish();
        KEXPECT(strstr(text, k.message) != nullptr, "%s: %s", k.what, text);
        KEXPECT(strstr(log.text, k.log) != nullptr, "%s: %s", k.what, log.text);
        if (k.phase > 0) {
            KEXPECT_EQ(strcmp(suspend_stats.failed_devs[0], "slp-a"), 0, "%s", k.what);
            KEXPECT_EQ(suspend_stats.failed_steps[0], SUSPEND_PREPARE + k.phase, "%s", k.what);
        }
        // Every device is back where it started.
        struct pm_dev *devs[] = { c.p, c.a, c.b };
        for (struct pm_dev *d : devs) {
            KEXPECT(!d->dev.power.is_prepared && !d->dev.power.is_suspended, "%s", k.what);
            KEXPECT(pm_runtime_enabled(&d->dev), "%s %s", k.what, dev_name(&d->dev));
        }
        KEXPECT_EQ(dpm_list.next, &c.p->dev.power.entry, "%s", k.what);
        events_check_enabled = false;
        c.teardown();
    }
}

KTEST(pm_sleep, prepare_retries_and_the_failure_rings)
{
    sleep_case c;
    KASSERT(c.setup(false));
    c.a->prepare_again = 3;
    KEXPECT_EQ(full_cycle(), 0);
    KEXPECT(strstr(log.text, "prepare:slp-p prepare:slp-a prepare:slp-a prepare:slp-a "
                             "prepare:slp-a prepare:slp-b") != nullptr, "%s", log.text);

    // Three failures: the rings hold the last two.
    c.a->sleep_ret[1] = -EIO;
    KEXPECT_EQ(full_cycle(), -EIO);
    c.a->sleep_ret[1] = 0;
    c.b->sleep_ret[2] = -EIO;
    KEXPECT_EQ(full_cycle(), -EIO);
    c.b->sleep_ret[2] = 0;
    c.p->sleep_ret[3] = -EIO;
    KEXPECT_EQ(full_cycle(), -EIO);
    c.p->sleep_ret[3] = 0;
    KEXPECT_EQ(suspend_stats.failed_suspend, 1);
    KEXPECT_EQ(suspend_stats.failed_suspend_late, 1);
    KEXPECT_EQ(suspend_stats.failed_suspend_noirq, 1);
    // Written at 0, 1, 0: the newest at 0, the one before at 1.
    KEXPECT_EQ(strcmp(suspend_stats.failed_devs[0], "slp-p"), 0, "%s",
               suspend_stats.failed_devs[0]);
    KEXPECT_EQ(strcmp(suspend_stats.failed_devs[1], "slp-b"), 0, "%s",
               suspend_stats.failed_devs[1]);
    KEXPECT_EQ(suspend_stats.failed_steps[0], SUSPEND_SUSPEND_NOIRQ);
    KEXPECT_EQ(suspend_stats.failed_steps[1], SUSPEND_SUSPEND_LATE);
    KEXPECT_EQ(suspend_stats.last_failed_step, 1);
    c.teardown();
}

namespace {

atomic_t second_failure_done;
struct task_struct *second_failure_task;

// In the first failure's window between its slot and the step of the ring,
// a second one, as two asynchronous suspends failing together make it,
// goes as far as it can.
void second_failure_meanwhile()
{
    wake_up_process(second_failure_task);
    locking_ktest::wait_until_blocked_by_or_done(second_failure_task, current,
                                                 &second_failure_done);
}

} // namespace

KTEST(pm_sleep, failures_recorded_at_once_keep_both_devices)
{
    memset(&suspend_stats, 0, sizeof(suspend_stats));
    atomic_set(&second_failure_done, 0);
    second_failure_task = kthread_create([](void *) -> int {
        dpm_save_failed_dev("rec-b");
        atomic_set(&second_failure_done, 1);
        return locking_ktest::wait_for_stop();
    }, nullptr, "rec-b");
    KASSERT(!IS_ERR(second_failure_task));
    {
        pause_point_arm arm(dpm_failed_dev_pause, second_failure_meanwhile, current);
        dpm_save_failed_dev("rec-a");
        KEXPECT(arm.reached());
    }
    KEXPECT(sleep_until([] { return atomic_read(&second_failure_done) != 0; }, 30));
    kthread_stop(second_failure_task);
    KEXPECT_EQ(strcmp(suspend_stats.failed_devs[0], "rec-a"), 0, "%s",
               suspend_stats.failed_devs[0]);
    KEXPECT_EQ(strcmp(suspend_stats.failed_devs[1], "rec-b"), 0, "%s",
               suspend_stats.failed_devs[1]);
    KEXPECT_EQ(suspend_stats.last_failed_dev, 0);
    memset(&suspend_stats, 0, sizeof(suspend_stats));
}

KTEST(pm_sleep, a_prepared_parent_warns_about_new_children)
{
    sleep_case c;
    KASSERT(c.setup(false));
    KASSERT(dpm_prepare(PMSG_SUSPEND) == 0);
    ktest_console_capture cap;
    struct pm_dev *late = new_dev("slp-late", c.p);
    const char *text = cap.finish();
    KEXPECT(late != nullptr);
    KEXPECT(strstr(text, "parent slp-p should not be sleeping") != nullptr, "%s", text);
    KEXPECT_EQ(dpm_list.prev, &late->dev.power.entry);
    dpm_complete(PMSG_RESUME);
    del_dev(late);
    c.teardown();
}

// The generic callbacks pass a phase on to the driver, or answer 0.
KTEST(pm_sleep, generic_callbacks_forward_to_the_driver)
{
    static int calls;
    static const struct dev_pm_ops drv_ops = {
        .suspend = [](struct device *) { calls++; return -EIO; },
        .runtime_resume = [](struct device *) { calls++; return 7; },
    };
    struct device_driver drv = {};
    drv.pm = &drv_ops;
    struct device dev = {};
    calls = 0;
    KEXPECT_EQ(pm_generic_suspend(&dev), 0);
    dev.driver = &drv;
    KEXPECT_EQ(pm_generic_suspend(&dev), -EIO);
    KEXPECT_EQ(pm_generic_runtime_resume(&dev), 7);
    KEXPECT_EQ(pm_generic_resume(&dev), 0);
    KEXPECT_EQ(pm_generic_freeze_noirq(&dev), 0);
    KEXPECT_EQ(calls, 2);
}
