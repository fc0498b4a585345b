// In-kernel tests of the RTC class on a test driver whose clock stands
// still until a case moves it: the timer queue always programs the
// earliest timer into the one hardware alarm, due timers fire from the
// work item into the readers' event word, an alarm missing its date is
// completed from the clock, and a device whose driver left answers
// -ENODEV.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include "../../kernel/cpu_ktest.h"
#include <tovra/rtc.h>
#include <tovra/errno.h>
#include <tovra/module.h>
#include <tovra/platform_device.h>
#include <tovra/string.h>
#include <tovra/fs_inode.h>
#include <tovra/slab.h>
#include <tovra/ktest_fs.h>
#include <tovra/alarmtimer.h>
#include <tovra/spinlock.h>

// The alarm timers' wake-up clock and the timer suspend programs in it.
extern "C" struct rtc_device *rtcdev;
extern "C" spinlock_t rtcdev_lock;
extern "C" struct rtc_timer rtctimer;

namespace {

struct fake_clock {
    unsigned long now;          // seconds since 1970; moved by the cases
    unsigned long alarm;        // the last alarm programmed
    int alarms_set;
    int alarm_irq;              // last alarm_irq_enable
    int writes;
    unsigned long written;
    struct rtc_time hw_alarm;   // what read_alarm gives
    bool read_fails;            // read_time answers -EIO
} fake;

int fake_read_time(struct device *, struct rtc_time *tm)
{
    if (fake.read_fails)
        return -EIO;
    rtc_time_to_tm(fake.now, tm);
    return 0;
}

int fake_set_time(struct device *, struct rtc_time *tm)
{
    fake.writes++;
    rtc_tm_to_time(tm, &fake.written);
    return 0;
}

int fake_read_alarm(struct device *, struct rtc_wkalrm *a)
{
    a->time = fake.hw_alarm;
    return 0;
}

int fake_set_alarm(struct device *, struct rtc_wkalrm *a)
{
    rtc_tm_to_time(&a->time, &fake.alarm);
    fake.alarms_set++;
    return 0;
}

int fake_alarm_irq_enable(struct device *, unsigned int enabled)
{
    fake.alarm_irq = (int)enabled;
    return 0;
}

// A driver request of its own.
constexpr unsigned int FAKE_REQUEST = 0x70f0;
atomic_t fake_requests = ATOMIC_INIT(0);

int fake_ioctl(struct device *, unsigned int cmd, unsigned long)
{
    if (cmd != FAKE_REQUEST)
        return -ENOIOCTLCMD;
    atomic_inc(&fake_requests);
    return 0;
}

const struct rtc_class_ops fake_ops = {
    .ioctl = fake_ioctl,
    .read_time = fake_read_time,
    .set_time = fake_set_time,
    .read_alarm = fake_read_alarm,
    .set_alarm = fake_set_alarm,
    .alarm_irq_enable = fake_alarm_irq_enable,
};

// 2026-06-15 10:00:00.
constexpr unsigned long T0 = 1781517600ul;

// A registered fake clock at T0 with no alarm in its hardware.
struct fake_rtc {
    struct platform_device *pdev = nullptr;
    struct rtc_device *rtc = nullptr;
    explicit fake_rtc(struct rtc_time hw_alarm = { -1, -1, -1, -1, -1, -1, -1, -1, -1 })
    {
        fake = {};
        fake.now = T0;
        fake.hw_alarm = hw_alarm;
        pdev = platform_device_register_simple("ktest-rtc", -1, nullptr, 0);
        if (IS_ERR(pdev)) {
            pdev = nullptr;
            return;
        }
        rtc = rtc_device_register("ktest-rtc", &pdev->dev, &fake_ops, THIS_MODULE);
        if (IS_ERR(rtc))
            rtc = nullptr;
    }
    ~fake_rtc()
    {
        if (rtc)
            rtc_device_unregister(rtc);
        if (pdev)
            platform_device_unregister(pdev);
    }
    // Takes the events gathered for readers.
    unsigned long events()
    {
        flush_work(&rtc->irqwork);
        unsigned long v = rtc->irq_data;
        rtc->irq_data = 0;
        return v;
    }
    // The clock moves on and "interrupts".
    void tick_to(unsigned long t)
    {
        fake.now = t;
        rtc_update_irq(rtc, 1, RTC_IRQF | RTC_AF);
        flush_work(&rtc->irqwork);
    }
};

struct rtc_wkalrm alarm_at(unsigned long t, bool enabled)
{
    struct rtc_wkalrm a = {};
    rtc_time_to_tm(t, &a.time);
    a.enabled = enabled;
    return a;
}

void no_op(void *) {}

// Occupies this CPU's worker of the system queue, spinning (a sleeping item
// would let another worker take the queue), until it goes out of scope.
struct busy_worker {
    struct work_struct work;
    int state = 0;              // 1 running, 2 told to stop
    static void fn(struct work_struct *w)
    {
        auto *b = container_of(w, busy_worker, work);
        smp_store_release(&b->state, 1);
        spin_until([&] { return smp_load_acquire(&b->state) == 2; }, 120);
    }
    busy_worker()
    {
        INIT_WORK_ONSTACK(&work, fn);
        schedule_work(&work);
        sleep_until([&] { return smp_load_acquire(&state) == 1; }, 60);
    }
    bool started() { return smp_load_acquire(&state) == 1; }
    ~busy_worker()
    {
        smp_store_release(&state, 2);
        flush_work(&work);
        destroy_work_on_stack(&work);
    }
};

// A request on the device file from a thread of its own.
struct file_request {
    struct file *file;
    long ret;
    atomic_t done;
};

int make_request(void *data)
{
    auto *r = (struct file_request *)data;
    auto *rtc = (struct rtc_device *)r->file->private_data;
    r->ret = rtc->char_dev.ops->unlocked_ioctl(r->file, FAKE_REQUEST, 0);
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

struct unregistration {
    struct rtc_device *rtc;
    atomic_t done;
};

int unregister_rtc(void *data)
{
    auto *u = (struct unregistration *)data;
    rtc_device_unregister(u->rtc);
    atomic_set(&u->done, 1);
    return wait_for_stop();
}

// A read of one of the device's attribute files from a thread of its own.
struct attr_read {
    char path[96];
    char buf[32];
    ssize_t ret;
    atomic_t done;
};

int read_attr(void *data)
{
    auto *r = (struct attr_read *)data;
    r->ret = ktest_fs::path_io(r->path, O_RDONLY, r->buf, sizeof(r->buf) - 1);
    atomic_set(&r->done, 1);
    return wait_for_stop();
}

} // namespace

// An alarm a second in the past is due at once: set returns 0, the work
// reports one alarm event and the alarm is off again; one in the future is
// programmed and fires when the clock gets there.
KTEST(rtc, alarms_fire_once_when_due)
{
    fake_rtc f;
    KASSERT(f.rtc);
    struct rtc_wkalrm a = alarm_at(T0 - 1, true);
    KEXPECT_EQ(rtc_set_alarm(f.rtc, &a), 0);
    KEXPECT_EQ(f.events(), 0x100ul | RTC_IRQF | RTC_AF);
    struct rtc_wkalrm r;
    KEXPECT_EQ(rtc_read_alarm(f.rtc, &r), 0);
    KEXPECT_EQ(r.enabled, 0);
    KEXPECT_EQ(fake.alarm_irq, 0, "an empty queue turns the hardware alarm off");

    a = alarm_at(T0 + 5, true);
    KEXPECT_EQ(rtc_set_alarm(f.rtc, &a), 0);
    KEXPECT_EQ(fake.alarm, T0 + 5);
    f.tick_to(T0 + 4);
    KEXPECT_EQ(f.events(), 0ul, "not yet");
    f.tick_to(T0 + 5);
    KEXPECT_EQ(f.events(), 0x100ul | RTC_IRQF | RTC_AF);
    a.time.tm_mon = 12;
    KEXPECT_EQ(rtc_set_alarm(f.rtc, &a), -EINVAL);
}

// Update interrupts are an RTC timer each second: while they are on the
// hardware alarm holds the next second, not a kernel timer ten seconds
// out; turned off, the kernel timer is programmed again.
KTEST(rtc, the_earliest_timer_holds_the_hardware_alarm)
{
    fake_rtc f;
    KASSERT(f.rtc);
    struct rtc_timer kt;
    rtc_timer_init(&kt, no_op, nullptr);
    KEXPECT_EQ(rtc_timer_start(f.rtc, &kt, ktime_t{ (s64)(T0 + 10) * NSEC_PER_SEC },
                               ktime_t{ 0 }), 0);
    KEXPECT_EQ(fake.alarm, T0 + 10);
    KEXPECT_EQ(rtc_update_irq_enable(f.rtc, 1), 0);
    KEXPECT_EQ(fake.alarm, T0 + 1);
    for (unsigned long s = 1; s <= 3; s++) {
        f.tick_to(T0 + s);
        KEXPECT_EQ(f.events(), 0x100ul | RTC_IRQF | RTC_UF, "second %lu", s);
        KEXPECT_EQ(fake.alarm, T0 + s + 1);
    }
    // Three seconds pass between interrupts: one report per expiry.
    f.tick_to(T0 + 6);
    KEXPECT_EQ(f.events(), 0x300ul | RTC_IRQF | RTC_UF);
    KEXPECT_EQ(rtc_update_irq_enable(f.rtc, 0), 0);
    KEXPECT_EQ(fake.alarm, T0 + 10);
    KEXPECT_EQ(rtc_timer_cancel(f.rtc, &kt), 0);
    KEXPECT_EQ(fake.alarm_irq, 0);
}

// The clock set a day ahead with update interrupts on: the periods in
// between are not each run and reported (86,400 of them), only a few, and
// the update timer goes on from the new time.
KTEST(rtc, a_clock_set_far_ahead_does_not_replay_every_period)
{
    fake_rtc f;
    KASSERT(f.rtc);
    KEXPECT_EQ(rtc_update_irq_enable(f.rtc, 1), 0);
    f.tick_to(T0 + 86400);
    unsigned long reports = f.events() >> 8;
    KEXPECT(reports >= 1 && reports <= 66, "%lu update reports for one jump", reports);
    KEXPECT_EQ(fake.alarm, T0 + 86401, "the next update is a second after the new time");
    f.tick_to(T0 + 86401);
    KEXPECT_EQ(f.events(), 0x100ul | RTC_IRQF | RTC_UF);
    KEXPECT_EQ(rtc_update_irq_enable(f.rtc, 0), 0);
}

// A hardware alarm of hour, minute and second only: 05:00 read at 10:00
// is 05:00 of the next day; one at 11:00 stays today.
KTEST(rtc, alarm_without_a_date_is_completed)
{
    static const struct {
        int hour;
        unsigned long want;
    } cases[] = {
        { 5, T0 + 19 * 3600 },
        { 11, T0 + 3600 },
    };
    for (const auto &c : cases) {
        fake_rtc f({ 0, 0, c.hour, -1, -1, -1, -1, -1, -1 });
        KASSERT(f.rtc);
        struct rtc_wkalrm a;
        KEXPECT_EQ(__rtc_read_alarm(f.rtc, &a), 0);
        unsigned long t;
        rtc_tm_to_time(&a.time, &t);
        KEXPECT_EQ(t, c.want, "alarm hour %d", c.hour);
    }
}

// Near midnight the write of rtc_set_mmss is left for a later call.
KTEST(rtc, mmss_skips_the_last_minute_of_the_day)
{
    fake_rtc f;
    KASSERT(f.rtc);
    fake.now = T0 + 14 * 3600 - 30;             // 23:59:30
    KEXPECT_EQ(rtc_set_mmss(f.rtc, T0 + 14 * 3600 - 29), 0);
    KEXPECT_EQ(fake.writes, 0);
    fake.now = T0 + 3600;
    KEXPECT_EQ(rtc_set_mmss(f.rtc, T0 + 7200), 0);
    KEXPECT_EQ(fake.writes, 1);
    KEXPECT_EQ(fake.written, T0 + 7200);
    struct rtc_time bad = {};
    KEXPECT_EQ(rtc_set_time(f.rtc, &bad), -EINVAL, "1900 is no valid time");
}

// Periodic-interrupt ownership and limits.
KTEST(rtc, periodic_rate_and_owner)
{
    fake_rtc f;
    KASSERT(f.rtc);
    KEXPECT_EQ(rtc_irq_set_freq(f.rtc, nullptr, 8193), -EINVAL);
    KEXPECT_EQ(rtc_irq_set_freq(f.rtc, nullptr, 8192), 0);
    KEXPECT_EQ(rtc_irq_set_freq(f.rtc, nullptr, 0), -EINVAL);
    struct rtc_task task = { no_op, nullptr }, other = { no_op, nullptr };
    KEXPECT_EQ(rtc_irq_register(f.rtc, &task), 0);
    KEXPECT_EQ(rtc_irq_register(f.rtc, &other), -EBUSY);
    KEXPECT_EQ(rtc_irq_set_state(f.rtc, nullptr, 1), -EBUSY, "the device file is locked out");
    KEXPECT_EQ(rtc_irq_set_state(f.rtc, &other, 1), -EACCES);
    KEXPECT_EQ(rtc_irq_set_freq(f.rtc, &task, 64), 0);
    rtc_irq_unregister(f.rtc, &task);
    KEXPECT_EQ(rtc_irq_set_state(f.rtc, nullptr, 0), 0);
    struct rtc_task none = { nullptr, nullptr };
    KEXPECT_EQ(rtc_irq_register(f.rtc, &none), -EINVAL);
}

namespace {

// A periodic callback held running while the owner of the periodic
// interrupt turns it off: it waits for the callback without the lock.
struct pie_owner_race {
    struct rtc_device *rtc;
    struct rtc_task *old_owner, *new_owner;
    struct completion in_callback, release;
    int new_owner_registered;
};
pie_owner_race *pie_race_now;

void pie_hold_callback(struct rtc_device *)
{
    complete(&pie_race_now->in_callback);
    wait_for_completion_timeout(&pie_race_now->release, 60 * HZ);
}

// Meanwhile the old owner leaves and another takes the interrupt over.
void pie_change_owner(struct rtc_device *rtc)
{
    pie_owner_race *r = pie_race_now;
    rtc_irq_unregister(rtc, r->old_owner);
    r->new_owner_registered = rtc_irq_register(rtc, r->new_owner);
    complete(&r->release);
}

} // namespace

// A request of an owner that left while it waited for a running periodic
// callback is refused, and leaves the new owner's interrupt running.
KTEST(rtc, periodic_owner_changes_while_a_callback_runs)
{
    fake_rtc f;
    KASSERT(f.rtc);
    struct rtc_task old_owner = { no_op, nullptr }, new_owner = { no_op, nullptr };
    pie_owner_race r = { f.rtc, &old_owner, &new_owner, {}, {}, 1 };
    init_completion(&r.in_callback);
    init_completion(&r.release);
    pie_race_now = &r;
    KASSERT(rtc_irq_register(f.rtc, &old_owner) == 0);
    KEXPECT_EQ(rtc_irq_set_freq(f.rtc, &old_owner, 1024), 0);
    WRITE_ONCE(rtc_detail::pie_expired_hook, pie_hold_callback);
    KEXPECT_EQ(rtc_irq_set_state(f.rtc, &old_owner, 1), 0);
    bool held = wait_for_completion_timeout(&r.in_callback, 60 * HZ);

    int ret = 1;
    if (held) {
        rtc_detail::pie_callback_wait_pause.fn = pie_change_owner;
        WRITE_ONCE(rtc_detail::pie_callback_wait_pause.task, current);
        ret = rtc_irq_set_state(f.rtc, &old_owner, 0);
    }
    bool waited = held && !READ_ONCE(rtc_detail::pie_callback_wait_pause.task);
    WRITE_ONCE(rtc_detail::pie_callback_wait_pause.task, nullptr);
    WRITE_ONCE(rtc_detail::pie_expired_hook, nullptr);
    complete(&r.release);
    bool still_on = f.rtc->pie_enabled;

    rtc_irq_set_state(f.rtc, r.new_owner_registered ? &old_owner : &new_owner, 0);
    rtc_irq_unregister(f.rtc, &new_owner);
    rtc_irq_unregister(f.rtc, &old_owner);
    pie_race_now = nullptr;

    KASSERT(held, "the periodic callback ran");
    KASSERT(waited, "the request waited for it");
    KEXPECT_EQ(r.new_owner_registered, 0);
    KEXPECT_EQ(ret, -EACCES, "the old owner's request");
    KEXPECT(still_on, "the new owner's interrupt runs on");
}

// Unregistered, the device answers -ENODEV while references remain, and
// leaves no work or periodic timer behind to run on a freed record: the
// work a time write queued waits behind a busy worker when the driver
// leaves.
KTEST(rtc, a_device_whose_driver_left)
{
    fake_rtc f;
    KASSERT(f.rtc);
    struct rtc_device *rtc = f.rtc;
    get_device(&rtc->dev);
    {
        cpu_ktest::pinned_here here(raw_smp_processor_id());
        busy_worker busy;
        KASSERT(busy.started());
        KEXPECT_EQ(rtc_set_mmss(rtc, T0 + 60), 0);
        KEXPECT_EQ(rtc_irq_set_state(rtc, nullptr, 1), 0);
        KEXPECT(work_pending(&rtc->irqwork) && hrtimer_active(&rtc->pie_timer));
        rtc_device_unregister(rtc);
        f.rtc = nullptr;
        KEXPECT(!work_pending(&rtc->irqwork), "the queued work is cancelled");
        KEXPECT(!hrtimer_active(&rtc->pie_timer), "the periodic timer is stopped");
        KEXPECT_EQ(rtc_set_mmss(rtc, T0 + 120), -ENODEV);
        KEXPECT(!work_pending(&rtc->irqwork), "a write after the driver left queues nothing");
    }
    flush_work(&rtc->irqwork);
    struct rtc_time tm;
    KEXPECT_EQ(rtc_read_time(rtc, &tm), -ENODEV);
    struct rtc_wkalrm a = alarm_at(T0 + 5, true);
    KEXPECT_EQ(rtc_alarm_irq_enable(rtc, 0), -ENODEV);
    KEXPECT_EQ(rtc_read_alarm(rtc, &a), -ENODEV);
    struct {
        const char *what;
        int ret;
    } const calls[] = {
        { "disabled alarm", rtc_set_alarm(rtc, &(a = alarm_at(T0 + 5, false))) },
        { "update interrupts on", rtc_update_irq_enable(rtc, 1) },
        { "update interrupts off", rtc_update_irq_enable(rtc, 0) },
    };
    for (const auto &c : calls)
        KEXPECT_EQ(c.ret, -ENODEV, "%s", c.what);
    put_device(&rtc->dev);
}

// A driver request that waits for the device while its driver leaves finds
// no driver once it gets there: -ENOTTY, and the driver is not called. The
// case holds the lock; the unregistration, of higher priority, gets it
// first.
KTEST(rtc, a_request_waiting_while_the_driver_leaves)
{
    fake_rtc f;
    KASSERT(f.rtc);
    struct rtc_device *rtc = f.rtc;
    KASSERT(rtc->char_dev.ops && rtc->char_dev.ops->unlocked_ioctl);
    struct file file = {};
    file.private_data = rtc;
    atomic_set(&fake_requests, 0);
    KEXPECT_EQ(rtc->char_dev.ops->unlocked_ioctl(&file, FAKE_REQUEST, 0), 0);
    KEXPECT_EQ(rtc->char_dev.ops->unlocked_ioctl(&file, FAKE_REQUEST + 1, 0), -ENOTTY);
    KEXPECT_EQ(atomic_read(&fake_requests), 1);

    get_device(&rtc->dev);
    {
        cpu_ktest::pinned_here here(raw_smp_processor_id());
        file_request req = { &file, 1, ATOMIC_INIT(0) };
        unregistration unreg = { rtc, ATOMIC_INIT(0) };
        struct task_struct *tr = locking_ktest::make_fifo_thread(make_request, &req, 10,
                                                                 "ktest-rtc-req");
        KASSERT(!IS_ERR(tr));
        struct task_struct *tu = locking_ktest::make_fifo_thread(unregister_rtc, &unreg, 5,
                                                                 "ktest-rtc-unreg");
        KASSERT(!IS_ERR(tu));
        mutex_lock(&rtc->ops_lock);
        wake_up_process(tr);
        locking_ktest::wait_until_blocked_on_or_done(tr, &rtc->ops_lock.lock, &req.done);
        wake_up_process(tu);
        locking_ktest::wait_until_blocked_on_or_done(tu, &rtc->ops_lock.lock, &unreg.done);
        KEXPECT(!atomic_read(&req.done) && !atomic_read(&unreg.done));
        mutex_unlock(&rtc->ops_lock);
        KEXPECT(yield_until(&unreg.done, 1));
        KEXPECT(yield_until(&req.done, 1));
        kthread_stop(tu);
        kthread_stop(tr);
        f.rtc = nullptr;
        KEXPECT_EQ(req.ret, -ENOTTY);
        KEXPECT_EQ(atomic_read(&fake_requests), 1, "the driver that left was called");
    }
    put_device(&rtc->dev);
}

// A reader of an attribute file that waits for the device while its driver
// leaves: removing the file waits for that reader, so the unregistration
// must not hold the lock the reader waits for. The case holds the lock;
// the unregistration, of higher priority, would get it first.
KTEST(rtc, an_attribute_read_while_the_driver_leaves)
{
    ktest_fs::mounted_fs sys("/ktrtcsys", "sysfs");
    KASSERT(sys.ok(), "sysfs: %d", sys.err);
    fake_rtc f;
    KASSERT(f.rtc);
    struct rtc_device *rtc = f.rtc;
    attr_read rd = {};
    snprintf(rd.path, sizeof(rd.path), "/ktrtcsys/class/rtc/%s/date", dev_name(&rtc->dev));
    KASSERT(ktest_fs::path_io(rd.path, O_RDONLY, rd.buf, sizeof(rd.buf) - 1) == 11);

    get_device(&rtc->dev);
    cpu_ktest::pinned_here here(raw_smp_processor_id());
    unregistration unreg = { rtc, ATOMIC_INIT(0) };
    atomic_set(&rd.done, 0);
    struct task_struct *tr = locking_ktest::make_fifo_thread(read_attr, &rd, 10, "ktest-rtc-rd");
    KASSERT(!IS_ERR(tr));
    struct task_struct *tu = locking_ktest::make_fifo_thread(unregister_rtc, &unreg, 5,
                                                             "ktest-rtc-unreg");
    KASSERT(!IS_ERR(tu));
    mutex_lock(&rtc->ops_lock);
    wake_up_process(tr);
    locking_ktest::wait_until_blocked_on_or_done(tr, &rtc->ops_lock.lock, &rd.done);
    wake_up_process(tu);
    locking_ktest::wait_until_asleep(tu);
    KEXPECT(!atomic_read(&rd.done) && !atomic_read(&unreg.done));
    mutex_unlock(&rtc->ops_lock);
    bool finished = yield_until(&unreg.done, 1) && yield_until(&rd.done, 1);
    KEXPECT(finished, "the unregistration and the reader wait for each other");
    if (!finished) {
        // Both threads are stuck for good: leave them and their device.
        f.rtc = nullptr;
        f.pdev = nullptr;
        return;
    }
    kthread_stop(tu);
    kthread_stop(tr);
    f.rtc = nullptr;
    KEXPECT_EQ(rd.ret, (ssize_t)11, "the date, read before the files went");
    put_device(&rtc->dev);
}

// The open device file holds the device's record: unregistered meanwhile,
// the device keeps its number (a device registered then gets another) and
// answers -ENODEV until the file is closed.
KTEST(rtc, an_open_file_keeps_the_device_record)
{
    fake_rtc f;
    KASSERT(f.rtc);
    struct rtc_device *rtc = f.rtc;
    const struct file_operations *fops = rtc->char_dev.ops;
    KASSERT(fops && fops->open && fops->release);
    auto *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
    KASSERT(inode);
    inode->i_cdev = &rtc->char_dev;
    struct file file = {}, second = {};
    KASSERT(fops->open(inode, &file) == 0);
    KEXPECT_EQ(fops->open(inode, &second), -EBUSY);
    int id = rtc->id;
    rtc_device_unregister(rtc);
    f.rtc = nullptr;
    platform_device_unregister(f.pdev);
    f.pdev = nullptr;

    fake_rtc g;
    KASSERT(g.rtc);
    bool kept = g.rtc->id != id;
    KEXPECT(kept, "the record went while its file was open");
    if (kept) {
        KEXPECT_EQ(fops->unlocked_ioctl(&file, RTC_AIE_ON, 0), -ENODEV);
        KEXPECT_EQ(fops->release(inode, &file), 0);
    }
    kfree(inode);
}

namespace {

struct rtc_device *swap_alarm_rtc(struct rtc_device *rtc)
{
    spin_guard g(&rtcdev_lock);
    struct rtc_device *was = rtcdev;
    rtcdev = rtc;
    return was;
}

} // namespace

// Suspend programs the wake-up clock for the earliest alarm, 10 s ahead of
// the clock's own time; a clock whose time cannot be read refuses the
// suspend rather than being programmed from no time at all.
KTEST(rtc, suspend_programs_the_alarm_from_the_clocks_own_time)
{
    const struct {
        bool read_fails;
        int ret;
    } cases[] = { { false, 0 }, { true, -EIO } };
    for (const auto &c : cases) {
        fake_rtc f;
        KASSERT(f.rtc);
        fake.read_fails = c.read_fails;
        struct alarm a;
        alarm_init(&a, ALARM_BOOTTIME, nullptr);
        alarm_start_relative(&a, ktime_set(10, 0));
        struct rtc_device *was = swap_alarm_rtc(f.rtc);
        int ret = alarmtimer_suspend(nullptr);
        rtc_timer_cancel(f.rtc, &rtctimer);
        swap_alarm_rtc(was);
        alarm_cancel(&a);
        KEXPECT_EQ(ret, c.ret, "read fails %d", c.read_fails);
        if (c.ret == 0)
            KEXPECT(fake.alarms_set > 0 && fake.alarm >= T0 + 9 && fake.alarm <= T0 + 10,
                    "alarm at T0%+ld", (long)(fake.alarm - T0));
        else
            KEXPECT_EQ(fake.alarms_set, 0, "read fails %d", c.read_fails);
    }
}
