// Runtime PM over test devices: usage counts, the suspend permission,
// parents and children, nested disables, asynchronous requests and the
// barrier, a resume asked for while suspending, autosuspend with its timer,
// callback errors, and get/put from every CPU at once.
#include "pm_ktest.h"
#include <tovra/kthread.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/time.h>

using namespace pm_ktest;

namespace {

template <typename F> bool wait_until(F cond)
{
    return sleep_until(cond, 10, 1);
}

bool status_is(struct pm_dev *d, enum rpm_status s)
{
    return READ_ONCE(d->dev.power.runtime_status) == s;
}

// A runtime-PM call made by a thread of its own, so that the case can hold
// the callback it reaches; done completes once ret is set.
struct pm_call {
    struct device *dev;
    int (*fn)(struct device *dev);
    int ret;
    struct completion done;
};

struct task_struct *start_pm_call(struct pm_call *c, const char *name)
{
    init_completion(&c->done);
    return kthread_run([](void *data) -> int {
        auto *cc = (struct pm_call *)data;
        cc->ret = cc->fn(cc->dev);
        complete(&cc->done);
        return 0;
    }, c, "%s", name);
}

} // namespace

KTEST(pm_runtime, usage_counts_and_the_suspend_permission)
{
    KASSERT(bus_setup());
    struct pm_dev *p = new_dev("rpm-p", nullptr);
    struct pm_dev *c = new_dev("rpm-c", p);
    KASSERT(p && c);
    struct device *dev = &c->dev;

    // A reference that stays above zero keeps the device active.
    KEXPECT_EQ(pm_runtime_get_sync(dev), 1);
    KEXPECT_EQ(pm_runtime_get_sync(dev), 1);
    KEXPECT_EQ(pm_runtime_put_sync(dev), 0);
    KEXPECT(status_is(c, RPM_ACTIVE));
    KEXPECT_EQ(atomic_read(&c->suspends), 0);
    // The last one runs the idle check; without an idle callback it suspends,
    // and the parent follows once its last active child is gone.
    KEXPECT_EQ(pm_runtime_put_sync(dev), 0);
    KEXPECT(status_is(c, RPM_SUSPENDED));
    KEXPECT(wait_until([&] { return status_is(p, RPM_SUSPENDED); }));
    KEXPECT_EQ(strcmp(log.text, "rsuspend:rpm-c rsuspend:rpm-p"), 0, "%s", log.text);

    // The parent comes back before its child.
    log.reset();
    KEXPECT_EQ(pm_runtime_get_sync(dev), 0);
    KEXPECT_EQ(strcmp(log.text, "rresume:rpm-p rresume:rpm-c"), 0, "%s", log.text);
    KEXPECT_EQ(atomic_read(&p->dev.power.child_count), 1);
    KEXPECT_EQ(atomic_read(&p->dev.power.usage_count), 0);

    // Each refusal of a suspend, in the order the checks come.
    struct dev_pm_qos_request qos_req = {};
    struct {
        const char *what;
        int expect;
    } cases[] = {
        { "usage", -EAGAIN }, { "error", -EINVAL }, { "disabled", -EACCES },
        { "child", -EBUSY },  { "qos", -EPERM },    { "suspended", 1 },
    };
    for (const auto &k : cases) {
        struct device *d = &c->dev;
        if (!strcmp(k.what, "usage")) {
            KEXPECT_EQ(pm_runtime_suspend(d), k.expect, "%s", k.what);
        } else if (!strcmp(k.what, "error")) {
            pm_runtime_put_noidle(d);
            d->power.runtime_error = -EIO;
            KEXPECT_EQ(pm_runtime_suspend(d), k.expect, "%s", k.what);
            KEXPECT_EQ(pm_runtime_resume(d), k.expect, "%s", k.what);
            d->power.runtime_error = 0;
        } else if (!strcmp(k.what, "disabled")) {
            pm_runtime_disable(d);
            KEXPECT_EQ(pm_runtime_suspend(d), k.expect, "%s", k.what);
            pm_runtime_enable(d);
        } else if (!strcmp(k.what, "child")) {
            d = &p->dev;
            KEXPECT_EQ(pm_runtime_suspend(d), k.expect, "%s", k.what);
        } else if (!strcmp(k.what, "qos")) {
            KASSERT(dev_pm_qos_add_request(d, &qos_req, DEV_PM_QOS_LATENCY, -1) >= 0);
            KEXPECT_EQ(dev_pm_qos_update_request(&qos_req, -5), 1);
            KEXPECT_EQ(pm_runtime_suspend(d), k.expect, "%s", k.what);
            KEXPECT_EQ(dev_pm_qos_remove_request(&qos_req), 1);
        } else {
            KEXPECT_EQ(pm_runtime_suspend(d), 0, "%s", k.what);
            KEXPECT_EQ(pm_runtime_suspend(d), k.expect, "%s", k.what);
        }
    }
    // A scheduled suspend is refused while a user holds the device.
    pm_runtime_get_noresume(dev);
    KEXPECT_EQ(pm_runtime_resume(dev), 0);
    KEXPECT_EQ(pm_schedule_suspend(dev, 100), -EAGAIN);
    KEXPECT_EQ(dev->power.timer_expires, 0UL);
    pm_runtime_put_noidle(dev);

    del_dev(c);
    del_dev(p);
    bus_teardown();
}

// Past seven nested disables a three-bit depth would wrap to zero.
KTEST(pm_runtime, nested_disables_stay_disabled_past_seven)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("rpm-depth", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    constexpr int depth = 12;
    for (int i = 0; i < depth; i++)
        pm_runtime_disable(dev);
    for (int i = 0; i < depth; i++) {
        KEXPECT(!pm_runtime_enabled(dev), "after %d enables", i);
        KEXPECT_EQ(pm_runtime_suspend(dev), -EACCES, "after %d enables", i);
        pm_runtime_enable(dev);
    }
    KEXPECT(pm_runtime_enabled(dev));
    KEXPECT_EQ(pm_runtime_suspend(dev), 0);

    // One enable too many only warns.
    {
        ktest_console_capture cap;
        pm_runtime_enable(dev);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "Unbalanced pm_runtime_enable!") != nullptr, "%s", text);
    }
    KEXPECT_EQ(dev->power.disable_depth, 0U);
    del_dev(d);
    bus_teardown();
}

KTEST(pm_runtime, requests_barrier_and_deferred_resume)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("rpm-async", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;

    // An asynchronous suspend runs from the work queue.
    KEXPECT_EQ(pm_request_idle(dev), 0);
    KEXPECT(wait_until([&] { return status_is(d, RPM_SUSPENDED); }));

    // The barrier carries out a pending resume itself and reports it. The
    // frozen queue keeps the request pending until then.
    freeze_workqueues_begin();
    KEXPECT_EQ(pm_request_resume(dev), 0);
    KEXPECT(dev->power.request_pending);
    KEXPECT_EQ(pm_runtime_barrier(dev), 1);
    thaw_workqueues();
    KEXPECT(status_is(d, RPM_ACTIVE));
    KEXPECT(!dev->power.request_pending);
    KEXPECT_EQ(pm_runtime_barrier(dev), 0);

    // A resume asked for while the suspend callback runs ends that suspend
    // with a resume at once.
    struct completion entered, hold;
    init_completion(&entered);
    init_completion(&hold);
    d->entered = &entered;
    d->hold = &hold;
    struct pm_call r = { dev, pm_runtime_suspend, 0, {} };
    struct task_struct *t = start_pm_call(&r, "rpm-suspender");
    KASSERT(!IS_ERR(t));
    KASSERT(wait_for_completion_timeout(&entered, 30 * HZ) > 0);
    KEXPECT(status_is(d, RPM_SUSPENDING));
    KEXPECT_EQ(pm_request_resume(dev), 0);
    KEXPECT(dev->power.deferred_resume);
    // Meanwhile no other suspend is allowed.
    KEXPECT_EQ(__pm_runtime_suspend(dev, RPM_FLAG_NOWAIT), -EAGAIN);
    d->hold = nullptr;
    d->entered = nullptr;
    complete(&hold);
    wait_for_completion(&r.done);
    KEXPECT_EQ(r.ret, -EAGAIN);
    // The barrier's resume and the one that ended the suspend.
    KEXPECT_EQ(atomic_read(&d->resumes), 2);
    KEXPECT_EQ(atomic_read(&d->overlap), 0);

    del_dev(d);
    bus_teardown();
}

KTEST(pm_runtime, autosuspend_waits_for_its_delay)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("rpm-auto", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    pm_runtime_get_noresume(dev);
    pm_runtime_set_autosuspend_delay(dev, 2000);
    pm_runtime_use_autosuspend(dev);

    // A delay of a second or more expires on a whole second.
    pm_runtime_mark_last_busy(dev);
    unsigned long busy = dev->power.last_busy;
    unsigned long want = round_jiffies(busy + msecs_to_jiffies(2000));
    KEXPECT_EQ(pm_runtime_autosuspend_expiration(dev), want);
    KEXPECT_EQ(pm_runtime_put_autosuspend(dev), 0);
    KEXPECT(wait_until([&] { return !dev->power.request_pending; }));
    KEXPECT(status_is(d, RPM_ACTIVE));
    KEXPECT(dev->power.timer_autosuspends);
    KEXPECT_EQ(dev->power.timer_expires, want);

    // A negative delay holds the device active with a usage reference.
    pm_runtime_set_autosuspend_delay(dev, -1);
    KEXPECT_EQ(atomic_read(&dev->power.usage_count), 1);
    KEXPECT_EQ(pm_runtime_autosuspend(dev), -EAGAIN);

    // A short delay: the timer suspends the device when it runs out.
    pm_runtime_set_autosuspend_delay(dev, 20);
    KEXPECT_EQ(atomic_read(&dev->power.usage_count), 0);
    KEXPECT(wait_until([&] { return status_is(d, RPM_SUSPENDED); }));
    KEXPECT(time_after_eq(jiffies, busy + msecs_to_jiffies(20)));
    KEXPECT_EQ(atomic_read(&d->suspends), 1);

    // Once used again, it stays up until the delay after its last use.
    KEXPECT_EQ(pm_runtime_get_sync(dev), 0);
    pm_runtime_mark_last_busy(dev);
    KEXPECT_EQ(pm_runtime_put_autosuspend(dev), 0);
    KEXPECT(wait_until([&] { return status_is(d, RPM_SUSPENDED); }));
    KEXPECT(time_after_eq(jiffies, dev->power.last_busy + msecs_to_jiffies(20)));
    pm_runtime_dont_use_autosuspend(dev);
    del_dev(d);
    bus_teardown();
}

KTEST(pm_runtime, callback_errors_stick_until_the_status_is_set)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("rpm-err", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    char buf[128];

    // Busy is transient.
    d->rpm_suspend_ret = -EBUSY;
    KEXPECT_EQ(pm_runtime_suspend(dev), -EBUSY);
    KEXPECT_EQ(dev->power.runtime_error, 0);
    KEXPECT(status_is(d, RPM_ACTIVE));

    // Anything else sticks: every request fails and the file says so.
    d->rpm_suspend_ret = -EIO;
    KEXPECT_EQ(pm_runtime_suspend(dev), -EIO);
    KEXPECT(power_show(dev, "runtime_status", buf) > 0);
    KEXPECT_EQ(strcmp(buf, "error\n"), 0, "%s", buf);
    KEXPECT_EQ(pm_runtime_resume(dev), -EINVAL);
    KEXPECT_EQ(pm_runtime_idle(dev), -EINVAL);
    d->rpm_suspend_ret = 0;
    KEXPECT_EQ(pm_runtime_set_active(dev), 0);
    KEXPECT_EQ(dev->power.runtime_error, 0);
    KEXPECT_EQ(pm_runtime_suspend(dev), 0);

    // A failing resume leaves it suspended; -EACCES reads as -EIO.
    d->rpm_resume_ret = -EACCES;
    KEXPECT_EQ(pm_runtime_resume(dev), -EIO);
    KEXPECT(status_is(d, RPM_SUSPENDED));
    d->rpm_resume_ret = 0;
    pm_runtime_disable(dev);
    KEXPECT_EQ(pm_runtime_set_active(dev), 0);
    pm_runtime_enable(dev);
    KEXPECT(status_is(d, RPM_ACTIVE));
    del_dev(d);
    bus_teardown();
}

// A resume from the queue drops the child's lock while it brings the parent
// up. A user that resumes the child past the parent meanwhile and lets it go
// leaves an idle request, the last word on the child: the queued resume,
// finding the child active, must not take that word away.
KTEST(pm_runtime, queued_resume_keeps_an_idle_request_made_meanwhile)
{
    KASSERT(bus_setup());
    struct pm_dev *p = new_dev("rpm-q-p", nullptr);
    struct pm_dev *d = new_dev("rpm-q", p);
    KASSERT(p && d);
    struct device *dev = &d->dev;
    KEXPECT_EQ(pm_runtime_suspend(dev), 0);
    flush_workqueue(pm_wq);
    KEXPECT(status_is(p, RPM_SUSPENDED));

    struct completion entered, hold;
    init_completion(&entered);
    init_completion(&hold);
    p->resume_entered = &entered;
    p->resume_hold = &hold;
    KEXPECT_EQ(pm_request_resume(dev), 0);
    // The worker is in the parent's resume callback.
    KASSERT(wait_for_completion_timeout(&entered, 30 * HZ) > 0);
    p->resume_entered = nullptr;
    // So that the other user's resume need not wait for the held parent.
    {
        spin_guard g(&p->dev.power.lock);
        p->dev.power.ignore_children = true;
    }
    KEXPECT_EQ(pm_runtime_get_sync(dev), 0);
    KEXPECT_EQ(pm_runtime_put(dev), 0);
    KEXPECT(dev->power.request_pending && dev->power.request == RPM_REQ_IDLE);
    {
        spin_guard g(&p->dev.power.lock);
        p->dev.power.ignore_children = false;
    }
    p->resume_hold = nullptr;
    complete(&hold);

    // The worker's resume, then the idle request behind it; the child's
    // suspend asks for the parent's.
    flush_workqueue(pm_wq);
    KEXPECT(status_is(d, RPM_SUSPENDED));
    KEXPECT_EQ(atomic_read(&d->suspends), 2);
    flush_workqueue(pm_wq);
    KEXPECT(status_is(p, RPM_SUSPENDED));
    KEXPECT_EQ(atomic_read(&p->dev.power.child_count), 0);
    KEXPECT_EQ(atomic_read(&d->overlap), 0);
    KEXPECT_EQ(atomic_read(&p->overlap), 0);

    del_dev(d);
    del_dev(p);
    bus_teardown();
}

// A request the worker runs may leave the device's lock down while it
// resumes the parent; the device's removal must not end before the worker
// is done with the device.
KTEST(pm_runtime, removal_waits_for_the_request_the_worker_runs)
{
    KASSERT(bus_setup());
    struct pm_dev *p = new_dev("rpm-rm-p", nullptr);
    struct pm_dev *d = new_dev("rpm-rm", p);
    KASSERT(p && d);
    struct device *dev = &d->dev;
    KEXPECT_EQ(pm_runtime_suspend(dev), 0);
    flush_workqueue(pm_wq);
    KEXPECT(status_is(p, RPM_SUSPENDED));

    struct completion entered, hold;
    init_completion(&entered);
    init_completion(&hold);
    p->resume_entered = &entered;
    p->resume_hold = &hold;
    KEXPECT_EQ(pm_request_resume(dev), 0);
    KASSERT(wait_for_completion_timeout(&entered, 30 * HZ) > 0);
    p->resume_entered = nullptr;

    struct rm {
        struct device *dev;
        atomic_t done;
    } r = { dev, ATOMIC_INIT(0) };
    struct task_struct *t = kthread_create([](void *data) -> int {
        auto *rr = (struct rm *)data;
        pm_runtime_remove(rr->dev);
        atomic_set(&rr->done, 1);
        return 0;
    }, &r, "rpm-remover");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wake_up_process(t);
    // Either the removal went through, or it sleeps waiting for the worker.
    while (!atomic_read(&r.done) &&
           (READ_ONCE(t->state) == TASK_RUNNING || READ_ONCE(t->on_rq)))
        yield();
    KEXPECT(!atomic_read(&r.done) || !work_busy(&dev->power.work),
            "the removal returned while the worker still ran the device's request");
    p->resume_hold = nullptr;
    complete(&hold);
    KEXPECT(sleep_until([&] { return atomic_read(&r.done) != 0; }, 30));
    put_task_struct(t);
    flush_workqueue(pm_wq);
    KEXPECT(status_is(d, RPM_SUSPENDED));
    KEXPECT_EQ(atomic_read(&p->dev.power.child_count), 0);
    KEXPECT_EQ(atomic_read(&p->dev.power.usage_count), 0);

    del_dev(d);
    del_dev(p);
    bus_teardown();
}

// Users on every CPU take and drop the device: it is active whenever one
// holds it, callbacks never overlap, and each suspend has its resume.
KTEST(pm_runtime, get_and_put_from_every_cpu)
{
    KASSERT(bus_setup());
    struct pm_dev *p = new_dev("rpm-smp-p", nullptr);
    struct pm_dev *d = new_dev("rpm-smp", p);
    KASSERT(p && d);
    quiet = true;
    struct shared {
        struct pm_dev *d;
        atomic_t bad;
        atomic_t done;
    } s = { d, ATOMIC_INIT(0), ATOMIC_INIT(0) };
    struct task_struct *tasks[8];
    int n = locking_ktest::make_bound_per_cpu(tasks, 8, 2, [&](int i, int cpu) {
        return kthread_create([](void *data) -> int {
            auto *sh = (struct shared *)data;
            struct device *dev = &sh->d->dev;
            for (int i = 0; i < 300; i++) {
                int ret = (i & 1) ? pm_runtime_get_sync(dev) : pm_runtime_get(dev);
                if (ret < 0 && ret != -EINPROGRESS)
                    atomic_inc(&sh->bad);
                if (i & 1) {
                    if (dev->power.runtime_status != RPM_ACTIVE)
                        atomic_inc(&sh->bad);
                    pm_runtime_put(dev);
                } else {
                    pm_runtime_put_sync(dev);
                }
            }
            atomic_inc(&sh->done);
            return 0;
        }, &s, "rpm-smp/%d", i);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    KEXPECT(yield_until(&s.done, n));
    KEXPECT(wait_until([&] { return status_is(p, RPM_SUSPENDED) && status_is(d, RPM_SUSPENDED); }));
    KEXPECT_EQ(atomic_read(&s.bad), 0);
    KEXPECT_EQ(atomic_read(&d->overlap), 0);
    KEXPECT_EQ(atomic_read(&p->overlap), 0);
    KEXPECT_EQ(atomic_read(&d->dev.power.usage_count), 0);
    KEXPECT_EQ(atomic_read(&p->dev.power.child_count), 0);
    KEXPECT_EQ(atomic_read(&d->suspends), atomic_read(&d->resumes) + 1);
    KEXPECT_EQ(atomic_read(&p->suspends), atomic_read(&p->resumes) + 1);
    quiet = false;
    del_dev(d);
    del_dev(p);
    bus_teardown();
}

// An irq-safe child holds its parent up for good; a child without
// callbacks changes state without any; the no-I/O flag climbs to the root
// and comes down only where no other child needs it.
// Bus code sets the runtime wake-up flag without the power lock. Its store
// must stay out of the byte of the flags runtime PM changes under that
// lock: written back, it loses a request queued meanwhile (the worker finds
// none pending) or keeps one pending that nothing will ever run.
KTEST(pm_runtime, bus_wake_flag_keeps_the_request_flags)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("rpm-wake", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;
    int at = power_byte_of(dev, [](struct device *x) {
        spin_guard g(&x->power.lock);
        x->power.request_pending = !x->power.request_pending;
    });
    KASSERT(at >= 0);
    int writes = writes_to_byte_during((unsigned char *)&dev->power + at, [](struct device *x) {
        x->power.run_wake = true;
        barrier();
        x->power.run_wake = false;
        barrier();
    }, dev);
    KEXPECT_EQ(writes, 0);
    del_dev(d);
    bus_teardown();
}

KTEST(pm_runtime, irq_safe_no_callbacks_and_memalloc_noio)
{
    KASSERT(bus_setup());
    struct pm_dev *p = new_dev("rpm-flags-p", nullptr);
    struct pm_dev *safe = new_dev("rpm-safe", p);
    struct pm_dev *bare = new_dev("rpm-bare", p, true);
    KASSERT(p && safe && bare);

    pm_runtime_irq_safe(&safe->dev);
    KEXPECT_EQ(atomic_read(&p->dev.power.usage_count), 1);
    // Again, as a driver bound a second time does: removal gives back one.
    pm_runtime_irq_safe(&safe->dev);
    KEXPECT_EQ(atomic_read(&p->dev.power.usage_count), 1);
    KEXPECT_EQ(pm_runtime_suspend(&safe->dev), 0);
    KEXPECT(status_is(safe, RPM_SUSPENDED));
    KEXPECT_EQ(pm_runtime_suspend(&p->dev), -EAGAIN);
    // Held: a resume ends in an asynchronous idle check, which would suspend
    // the child (and take it off the parent's count) whenever the worker
    // gets to it, on a loaded host in the middle of the count below.
    KEXPECT_EQ(pm_runtime_get_sync(&safe->dev), 0);
    KEXPECT(status_is(p, RPM_ACTIVE));

    pm_runtime_no_callbacks(&bare->dev);
    pm_runtime_enable(&bare->dev);
    log.reset();
    int kids = atomic_read(&p->dev.power.child_count);
    KEXPECT_EQ(pm_runtime_get_sync(&bare->dev), 1);
    KEXPECT(status_is(bare, RPM_ACTIVE));
    KEXPECT_EQ(atomic_read(&p->dev.power.child_count), kids + 1);
    KEXPECT_EQ(pm_runtime_put_sync(&bare->dev), 0);
    KEXPECT(status_is(bare, RPM_SUSPENDED));
    KEXPECT_EQ(atomic_read(&p->dev.power.child_count), kids);
    KEXPECT_EQ(strcmp(log.text, ""), 0, "%s", log.text);

    pm_runtime_set_memalloc_noio(&safe->dev, true);
    pm_runtime_set_memalloc_noio(&bare->dev, true);
    KEXPECT(safe->dev.power.memalloc_noio && p->dev.power.memalloc_noio);
    pm_runtime_set_memalloc_noio(&safe->dev, false);
    KEXPECT(!safe->dev.power.memalloc_noio);
    KEXPECT(p->dev.power.memalloc_noio, "another child still needs it");
    pm_runtime_set_memalloc_noio(&bare->dev, false);
    KEXPECT(!p->dev.power.memalloc_noio);

    pm_runtime_put_noidle(&safe->dev);
    del_dev(bare);
    del_dev(safe);
    KEXPECT_EQ(atomic_read(&p->dev.power.usage_count), 0);
    del_dev(p);
    bus_teardown();
}

// The no-I/O flag a callback runs under is the device's at the call; the
// thread gets its own flag back even when the device's changes meanwhile
// (a disk or interface going away clears it up the tree while a parent's
// callback runs on the worker).
KTEST(pm_runtime, memalloc_noio_changed_during_a_callback)
{
    KASSERT(bus_setup());
    struct pm_dev *d = new_dev("rpm-noio", nullptr);
    KASSERT(d);
    struct device *dev = &d->dev;

    struct {
        bool thread_noio;   // the thread's own flag before the call
        bool dev_before;    // the device's flag at the call
        bool dev_during;    // set while the callback runs
    } cases[] = {
        { false, true, false },
        { true, false, true },
    };
    for (const auto &k : cases) {
        pm_runtime_set_memalloc_noio(dev, k.dev_before);
        struct completion entered, hold;
        init_completion(&entered);
        init_completion(&hold);
        d->entered = &entered;
        d->hold = &hold;
        struct run {
            struct device *dev;
            bool noio;
            int ret;
            bool noio_after;
            struct completion done;
        } r = { dev, k.thread_noio, 0, false, {} };
        init_completion(&r.done);
        struct task_struct *t = kthread_run([](void *data) -> int {
            auto *rr = (struct run *)data;
            if (rr->noio)
                current->flags |= PF_MEMALLOC_NOIO;
            rr->ret = pm_runtime_suspend(rr->dev);
            rr->noio_after = current->flags & PF_MEMALLOC_NOIO;
            current->flags &= ~PF_MEMALLOC_NOIO;
            complete(&rr->done);
            return 0;
        }, &r, "rpm-noio");
        KASSERT(!IS_ERR(t));
        KASSERT(wait_for_completion_timeout(&entered, 30 * HZ) > 0);
        pm_runtime_set_memalloc_noio(dev, k.dev_during);
        d->entered = nullptr;
        d->hold = nullptr;
        complete(&hold);
        wait_for_completion(&r.done);
        KEXPECT_EQ(r.ret, 0);
        KEXPECT_EQ(r.noio_after, k.thread_noio, "thread %d, device %d then %d",
                   k.thread_noio, k.dev_before, k.dev_during);
        // Active again with no user, and no idle check left to suspend it
        // before the next case's own suspend.
        KEXPECT_EQ(pm_runtime_get_sync(dev), 0);
        flush_workqueue(pm_wq);
        pm_runtime_put_noidle(dev);
    }
    pm_runtime_set_memalloc_noio(dev, false);
    del_dev(d);
    bus_teardown();
}

// A device made irq-safe while its resume callback runs: the reference its
// resume took on the parent still goes back; the parent keeps only the one
// the irq-safe device holds.
KTEST(pm_runtime, irq_safe_set_during_a_resume_returns_the_parent_reference)
{
    KASSERT(bus_setup());
    struct pm_dev *p = new_dev("rpm-iq-p", nullptr);
    struct pm_dev *d = new_dev("rpm-iq", p);
    KASSERT(p && d);
    struct device *dev = &d->dev;
    KEXPECT_EQ(pm_runtime_suspend(dev), 0);
    flush_workqueue(pm_wq);
    KEXPECT(status_is(p, RPM_SUSPENDED));

    struct completion entered, hold;
    init_completion(&entered);
    init_completion(&hold);
    d->resume_entered = &entered;
    d->resume_hold = &hold;
    struct pm_call r = { dev, pm_runtime_get_sync, 0, {} };
    struct task_struct *t = start_pm_call(&r, "rpm-iq");
    KASSERT(!IS_ERR(t));
    KASSERT(wait_for_completion_timeout(&entered, 30 * HZ) > 0);
    d->resume_entered = nullptr;
    KEXPECT_EQ(atomic_read(&p->dev.power.usage_count), 1);
    pm_runtime_irq_safe(dev);
    d->resume_hold = nullptr;
    complete(&hold);
    KASSERT(wait_for_completion_timeout(&r.done, 30 * HZ) > 0);
    KEXPECT_EQ(r.ret, 0);
    flush_workqueue(pm_wq);
    KEXPECT_EQ(atomic_read(&p->dev.power.usage_count), 1);
    KEXPECT(status_is(p, RPM_ACTIVE));

    pm_runtime_put_noidle(dev);
    del_dev(d);
    KEXPECT_EQ(atomic_read(&p->dev.power.usage_count), 0);
    del_dev(p);
    bus_teardown();
}
