// Alarm timers: while the system runs they are high-resolution timers on
// the real-time or boot-time clock, kept also in a per-clock queue so that
// suspend can program a wake-capable RTC for the earliest one. They serve
// the POSIX clocks CLOCK_REALTIME_ALARM and CLOCK_BOOTTIME_ALARM and
// timerfd.
#include <tovra/freezer.h>
#include <tovra/alarmtimer.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/platform_device.h>
#include <tovra/pm_wakeup.h>
#include <tovra/posix-timers.h>
#include <tovra/rtc.h>
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/math64.h>
#include <uapi/tovra/time.h>

namespace {

// Every alarm is kept twice, as an hrtimer that fires it and as a node in its clock's queue, and
// the base lock keeps the two in step. Arming enters both. On expiry alarmtimer_fired takes the
// alarm off the queue, calls its function without the lock and requeues it if asked to restart.
// Suspend compares the head of each queue with freezer_delta, the remainder left by sleepers that
// freezing has interrupted, then programs the RTC or refuses. The POSIX timers and sleeps are
// built on the same start and cancel calls and are refused until an RTC has been chosen.
struct alarm_base {
    // Guards the queue and the ENQUEUED bit of the alarms on it.
    spinlock_t lock;
    // Ordered by node.expires, so an expiry may not change while its alarm stays queued, except
    // under the lock with a requeue right after.
    struct timerqueue_head timerqueue;
    // Reads the same clock as base_clockid, which makes its result comparable with node.expires.
    ktime_t (*gettime)(void);
    clockid_t base_clockid;
};

struct alarm_base alarm_bases[ALARM_NUMTYPE];

} // namespace

extern "C" {

// The RTC that wakes the system for the earliest alarm; referenced.
struct rtc_device *rtcdev;
DEFINE_SPINLOCK(rtcdev_lock);
// Programmed at suspend.
struct rtc_timer rtctimer;

// The shortest remaining alarm sleep of tasks frozen while sleeping.
ktime_t freezer_delta;
DEFINE_SPINLOCK(freezer_delta_lock);

} // extern "C"

namespace {

// Arguments of an interrupted alarm sleep, in restart_block.args.
struct alarm_nsleep_restart {
    // Selects the clock that the saved expiry is measured on.
    enum alarmtimer_type type;
    unsigned long rmtp;
    // The absolute expiry in nanoseconds, split in halves: 5000000000 is kept as hi 1 and lo
    // 705032704.
    u32 expires_lo, expires_hi;
};

// base->lock held.
void alarmtimer_enqueue(struct alarm_base *base, struct alarm *alarm)
{
    // An alarm may be started again while still queued. It is unlinked first, because adding a
    // linked node twice would corrupt the tree, and the new insertion sorts it by its current
    // expiry.
    if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->timerqueue, &alarm->node);
    timerqueue_add(&base->timerqueue, &alarm->node);
    alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

// Called with base->lock held. Does nothing for an alarm that is not queued, so cancelling an idle
// or already fired alarm is harmless.
void alarmtimer_dequeue(struct alarm_base *base, struct alarm *alarm)
{
    if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->timerqueue, &alarm->node);
    alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

enum alarmtimer_type clock2alarm(clockid_t clockid)
{
    // Every other id maps to the boot-time base, so this relies on being called for the two alarm
    // clocks alone.
    return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

} // namespace

extern "C" {

// Null until the last step of alarmtimer_init, hence the test in alarmtimer_fired.
struct wakeup_source *ws;

static enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
    struct alarm *alarm = container_of(timer, struct alarm, timer);
    struct alarm_base *base = &alarm_bases[alarm->type];
    {
        // Dequeued before the callback runs, so that a suspend does not count an alarm that has
        // already expired. The lock is dropped again because the callback may take it, for
        // instance through alarm_start.
        spin_guard g(&base->lock);
        alarmtimer_dequeue(base, alarm);
    }
    // An alarm is a wake-up event: it ends suspend to idle, where the
    // timers keep running, and aborts a suspend on its way down.
    if (ws)
        __pm_wakeup_event(ws, 0);
    enum alarmtimer_restart restart = ALARMTIMER_NORESTART;
    if (alarm->function)
        restart = alarm->function(alarm, base->gettime());
    if (restart == ALARMTIMER_NORESTART)
        return HRTIMER_NORESTART;
    spin_guard g(&base->lock);
    // The callback has moved node.expires, usually with alarm_forward. The hrtimer must get the
    // same value, or the queue and the timer would disagree about the next expiry.
    hrtimer_set_expires(&alarm->timer, alarm->node.expires);
    alarmtimer_enqueue(base, alarm);
    return HRTIMER_RESTART;
}

// Negative once the expiry has passed; callers that need a length of time clamp it themselves.
ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    return ktime_sub(alarm->node.expires, base->gettime());
}
EXPORT_SYMBOL_GPL(alarm_expires_remaining);

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
    timerqueue_init(&alarm->node);
    // Absolute mode on the base's own clock lets node.expires serve both the hrtimer and the queue
    // unchanged.
    hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
    alarm->timer.function = alarmtimer_fired;
    alarm->function = function;
    alarm->type = type;
    // Clears the ENQUEUED bit without unlinking anything, so an alarm must not be initialized
    // again while it is queued.
    alarm->state = 0;
}
EXPORT_SYMBOL_GPL(alarm_init);

// The start time is absolute on the alarm's clock. An alarm already armed is moved to the new
// time.
int alarm_start(struct alarm *alarm, ktime_t start)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    spin_guard g(&base->lock);
    // This may change the key of a queued node; alarmtimer_enqueue relinks it before the lock is
    // released, so no one sees the queue out of order.
    alarm->node.expires = start;
    alarmtimer_enqueue(base, alarm);
    return hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
}
EXPORT_SYMBOL_GPL(alarm_start);

int alarm_start_relative(struct alarm *alarm, ktime_t start)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    return alarm_start(alarm, ktime_add(start, base->gettime()));
}
EXPORT_SYMBOL_GPL(alarm_start_relative);

// Arms the alarm again for the expiry already in node.expires, which the caller sets beforehand.
void alarm_restart(struct alarm *alarm)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    spin_guard g(&base->lock);
    hrtimer_set_expires(&alarm->timer, alarm->node.expires);
    hrtimer_restart(&alarm->timer);
    alarmtimer_enqueue(base, alarm);
}
EXPORT_SYMBOL_GPL(alarm_restart);

// Returns 1 if the alarm was armed, 0 if it was idle and -1 if its callback is running.
int alarm_try_to_cancel(struct alarm *alarm)
{
    struct alarm_base *base = &alarm_bases[alarm->type];
    spin_guard g(&base->lock);
    int ret = hrtimer_try_to_cancel(&alarm->timer);
    // With the callback running the queue is left alone: alarmtimer_fired has done its own dequeue
    // and may yet requeue the alarm. It needs this lock for that, so waiting for it here would
    // deadlock.
    if (ret >= 0)
        alarmtimer_dequeue(base, alarm);
    return ret;
}
EXPORT_SYMBOL_GPL(alarm_try_to_cancel);

// Waits for a running callback, so it must not be called from the alarm's own callback or with a
// lock which that callback takes.
int alarm_cancel(struct alarm *alarm)
{
    for (;;) {
        int ret = alarm_try_to_cancel(alarm);
        if (ret >= 0)
            return ret;
        // The callback runs in a thread: a canceller that spun at a higher
        // priority on its CPU would keep it from ever finishing.
        hrtimer_wait_for_timer(&alarm->timer);
    }
}
EXPORT_SYMBOL_GPL(alarm_cancel);

// Moves the expiry past now in whole periods and returns how many were added, 0 if it is not yet
// due. The interval must be positive since it is a divisor. The alarm must not be queued, as in
// its own callback, because the sort key changes without the lock.
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
    ktime_t delta = ktime_sub(now, alarm->node.expires);
    if (delta.tv64 < 0)
        return 0;
    u64 overrun = 1;
    if (delta.tv64 >= interval.tv64) {
        // Dividing avoids a loop over a long run of missed periods. With expiry 100, now 135 and
        // interval 10, the quotient 3 moves the expiry to 130; that is still not after now, so one
        // more period gives 140 and a result of 4.
        overrun = div64_u64((u64)delta.tv64, (u64)interval.tv64);
        alarm->node.expires.tv64 += (s64)overrun * interval.tv64;
        if (alarm->node.expires.tv64 > now.tv64)
            return overrun;
        overrun++;
    }
    alarm->node.expires = ktime_add(alarm->node.expires, interval);
    return overrun;
}
EXPORT_SYMBOL_GPL(alarm_forward);

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
    return alarm_forward(alarm, alarm_bases[alarm->type].gettime(), interval);
}
EXPORT_SYMBOL_GPL(alarm_forward_now);

struct rtc_device *alarmtimer_get_rtcdev(void)
{
    spin_guard g(&rtcdev_lock);
    return rtcdev;
}
EXPORT_SYMBOL_GPL(alarmtimer_get_rtcdev);

static int alarmtimer_rtc_add_device(struct device *dev, struct class_interface *)
{
    struct rtc_device *rtc = to_rtc_device(dev);
    // An early way out only; the choice is settled by the second test below, made under the lock.
    if (alarmtimer_get_rtcdev())
        return -EBUSY;
    if (!rtc->ops || !rtc->ops->set_alarm)
        return -1;
    // The ability to wake the system belongs to the hardware device, which is the RTC's parent.
    if (!device_may_wakeup(rtc->dev.parent))
        return -1;
    spin_guard g(&rtcdev_lock);
    // Two devices can both get past the first test. The first to take the lock wins, and the
    // reference keeps its device from being freed while rtcdev points to it.
    if (!rtcdev) {
        rtcdev = rtc;
        get_device(dev);
    }
    return 0;
}

static struct class_interface alarmtimer_rtc_interface = {
    .add_dev = alarmtimer_rtc_add_device,
};

// Returns 0 to let the suspend go on, or a negative error that stops it.
int alarmtimer_suspend(struct device *dev)
{
    ktime_t min;
    {
        spin_guard g(&freezer_delta_lock);
        // Read and cleared in one step, so that a remainder from this freeze does not carry over
        // into a later suspend.
        min = freezer_delta;
        freezer_delta = ktime_set(0, 0);
    }
    struct rtc_device *rtc = alarmtimer_get_rtcdev();
    if (!rtc)
        return 0;
    for (int i = 0; i < ALARM_NUMTYPE; i++) {
        struct alarm_base *base = &alarm_bases[i];
        ktime_t delta;
        {
            // The earliest alarm may be cancelled and freed (a sleeper's
            // alarm lives on its stack) once the lock is dropped.
            spin_guard g(&base->lock);
            struct timerqueue_node *next = timerqueue_getnext(&base->timerqueue);
            if (!next)
                continue;
            // Remaining times are compared, not expiries, because the two bases run on different
            // clocks.
            delta = ktime_sub(next->expires, base->gettime());
        }
        // Zero means no candidate yet. With a frozen sleeper at 30 s and a queued alarm at 10 s,
        // min ends up as 10 s.
        if (!min.tv64 || delta.tv64 < min.tv64)
            min = delta;
    }
    if (min.tv64 == 0)
        return 0;
    // An alarm 1.5 s away, or one already overdue with a negative remainder, refuses the suspend,
    // and the wakeup event holds off another attempt for two seconds.
    if (ktime_to_ns(min) < 2 * (s64)NSEC_PER_SEC) {
        __pm_wakeup_event(ws, 2 * MSEC_PER_SEC);
        return -EBUSY;
    }
    // The timer may still be set from an earlier suspend and has to be off the RTC's list before
    // it is started again.
    rtc_timer_cancel(rtc, &rtctimer);
    struct rtc_time tm;
    // Without the clock's time the alarm would be set from no time at all
    // and the system might never wake for it: refuse the suspend instead.
    int ret = rtc_read_time(rtc, &tm);
    if (ret < 0) {
        __pm_wakeup_event(ws, MSEC_PER_SEC);
        return ret;
    }
    // The RTC keeps its own time, so the remaining time is added to its reading: at 12:00:00 with
    // 10 s left, it is set for 12:00:10.
    ktime_t now = rtc_tm_to_ktime(tm);
    ret = rtc_timer_start(rtc, &rtctimer, ktime_add(now, min), ktime_set(0, 0));
    if (ret < 0)
        __pm_wakeup_event(ws, MSEC_PER_SEC);
    return ret;
}

// ---- POSIX clocks 8 and 9 ----

static int alarm_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    return hrtimer_get_res(alarm_bases[clock2alarm(which_clock)].base_clockid, tp);
}

static int alarm_clock_get(const clockid_t which_clock, struct timespec *tp)
{
    if (!alarmtimer_get_rtcdev())
        return -EINVAL;
    *tp = ktime_to_timespec(alarm_bases[clock2alarm(which_clock)].gettime());
    return 0;
}

static enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
    struct k_itimer *ptr = container_of(alarm, struct k_itimer, it.alarm.alarmtimer);
    spin_guard g(&ptr->it_lock);
    // A nonzero result counts as one overrun, so an expiry without a queued signal is still
    // accounted for.
    if (posix_timer_event(ptr, 0) != 0)
        ptr->it_overrun = posix_timer_add_overrun(ptr->it_overrun, 1);
    ktime_t interval = ptr->it.alarm.interval;
    if (!interval.tv64)
        return ALARMTIMER_NORESTART;
    // Restarted at every expiry, its signal queued or not: a period under a
    // jiffy is pushed a jiffy out, so that the timer cannot eat the CPU (the
    // periods passed over still count).
    if (interval.tv64 < TICK_NSEC)
        now = ktime_add_ns(now, TICK_NSEC);
    // With a 1 ms tick and a 250 us period handled right at its expiry, now is moved 1 ms ahead:
    // four periods only reach it, so a fifth is added, giving 5 overruns and the next expiry 1.25
    // ms later.
    ptr->it_overrun = posix_timer_add_overrun(ptr->it_overrun, alarm_forward(alarm, now, interval));
    return ALARMTIMER_RESTART;
}

static int alarm_timer_create(struct k_itimer *new_timer)
{
    if (!alarmtimer_get_rtcdev())
        return -ENOTSUPP;
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    alarm_init(&new_timer->it.alarm.alarmtimer, clock2alarm(new_timer->it_clock),
               alarm_handle_timer);
    return 0;
}

// A disarmed timer, or one whose expiry passed before its restart, has
// nothing left.
static void alarm_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
    struct alarm *alarm = &timr->it.alarm.alarmtimer;
    cur_setting->it_interval = ktime_to_timespec(timr->it.alarm.interval);
    ktime_t rem = { 0 };
    if (alarm->state & ALARMTIMER_STATE_ENQUEUED) {
        rem = alarm_expires_remaining(alarm);
        if (rem.tv64 < 0)
            rem.tv64 = 0;
    }
    cur_setting->it_value = ktime_to_timespec(rem);
}

static int alarm_timer_del(struct k_itimer *timr)
{
    if (!rtcdev)
        return -ENOTSUPP;
    // The callback takes it_lock, so a running one is reported for a retry and not waited for.
    if (alarm_try_to_cancel(&timr->it.alarm.alarmtimer) < 0)
        return TIMER_RETRY;
    return 0;
}

static int alarm_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
                           struct itimerspec *old_setting)
{
    if (!rtcdev)
        return -ENOTSUPP;
    if (flags & ~TIMER_ABSTIME)
        return -EINVAL;
    // Read before the cancel, which dequeues the alarm and would make the old setting look
    // disarmed.
    if (old_setting)
        alarm_timer_get(timr, old_setting);
    if (alarm_try_to_cancel(&timr->it.alarm.alarmtimer) < 0)
        return TIMER_RETRY;
    timr->it.alarm.interval = timespec_to_ktime(new_setting->it_interval);
    ktime_t exp = timespec_to_ktime(new_setting->it_value);
    // A zero it_value disarms the timer; the cancel above has already done that.
    if (!exp.tv64)
        return 0;
    if (flags != TIMER_ABSTIME)
        exp = ktime_add(exp, alarm_bases[timr->it.alarm.alarmtimer.type].gettime());
    alarm_start(&timr->it.alarm.alarmtimer, exp);
    return 0;
}

static enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t now)
{
    auto *task = (struct task_struct *)alarm->data;
    // Cleared before the wake-up, because the sleeper takes a null data as the sign that its time
    // is up.
    alarm->data = nullptr;
    if (task)
        wake_up_process(task);
    return ALARMTIMER_NORESTART;
}

// True when woken by the alarm.
static bool alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp)
{
    alarm->data = (void *)current;
    do {
        // Set before the alarm starts. An alarm that fires before schedule() then puts the task
        // back to running, and its wake-up is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        alarm_start(alarm, absexp);
        if (likely(alarm->data))
            schedule();
        // After this no callback is running or pending, so data can be tested and the alarm, which
        // lives on the caller's stack, can go away. A spurious wake-up loops and arms the same
        // absolute expiry, so the sleep does not grow.
        alarm_cancel(alarm);
    } while (alarm->data && !signal_pending_flag(current));
    __set_current_state(TASK_RUNNING);
    // An alarm that fired counts even if a signal came as well.
    return alarm->data == nullptr;
}

// 0 when the time is up, 1 once the time left is stored; -EFAULT when it
// cannot be stored.
static int update_rmtp(ktime_t exp, enum alarmtimer_type type, user_ptr<struct timespec> rmtp)
{
    ktime_t rem = ktime_sub(exp, alarm_bases[type].gettime());
    // The time ran out between the interruption and this check, so the sleep is reported as
    // complete.
    if (rem.tv64 <= 0)
        return 0;
    struct timespec rmt = ktime_to_timespec(rem);
    if (copy_to_user(rmtp, &rmt, sizeof(rmt)))
        return -EFAULT;
    return 1;
}

static long alarm_timer_nsleep_restart(struct restart_block *restart);

// The sleep was interrupted: remaining time and the restart.
static long alarm_nsleep_interrupted(enum alarmtimer_type type, ktime_t exp,
                                     user_ptr<struct timespec> rmtp, bool absolute)
{
    // A sleeper being frozen for suspend leaves its remaining time for the
    // suspend's wake-up alarm.
    if (freezing(current)) {
        // alarmtimer_do_nsleep has cancelled the alarm by now, so suspend would not find it in the
        // queue.
        ktime_t delta = ktime_sub(exp, alarm_bases[type].gettime());
        spin_guard g(&freezer_delta_lock);
        if (!freezer_delta.tv64 || delta.tv64 < freezer_delta.tv64)
            freezer_delta = delta;
    }
    // An absolute expiry stays valid when the call is made again with the same arguments, so no
    // state is saved and rmtp is not written.
    if (absolute)
        return -ERESTARTNOHAND;
    if (rmtp.addr()) {
        int ret = update_rmtp(exp, type, rmtp);
        if (ret <= 0)
            return ret;
    }
    // A relative sleep resumes from its absolute expiry. Repeating the call with the original
    // length would start the whole wait over.
    struct restart_block *restart = &current_thread_info()->restart_block;
    struct alarm_nsleep_restart args = { type, rmtp.addr(), (u32)exp.tv64,
                                         (u32)((u64)exp.tv64 >> 32) };
    restart->fn = alarm_timer_nsleep_restart;
    memcpy(restart->args, &args, sizeof(args));
    return -ERESTART_RESTARTBLOCK;
}

static long alarm_timer_nsleep_restart(struct restart_block *restart)
{
    struct alarm_nsleep_restart args;
    memcpy(&args, restart->args, sizeof(args));
    ktime_t exp = { (s64)((u64)args.expires_hi << 32 | args.expires_lo) };
    struct alarm alarm;
    alarm_init(&alarm, args.type, alarmtimer_nsleep_wakeup);
    if (alarmtimer_do_nsleep(&alarm, exp))
        return 0;
    // Only relative sleeps save a restart block, hence false; a further interruption saves the
    // same expiry again.
    return alarm_nsleep_interrupted(args.type, exp, user_ptr<struct timespec>(args.rmtp), false);
}

static int alarm_timer_nsleep(const clockid_t which_clock, int flags, struct timespec *tsreq,
                              user_ptr<struct timespec> rmtp)
{
    if (!alarmtimer_get_rtcdev())
        return -ENOTSUPP;
    if (flags & ~TIMER_ABSTIME)
        return -EINVAL;
    // Holding off or ending a suspend affects the whole system, so sleepers need the same
    // capability as timer creators.
    if (!capable(CAP_WAKE_ALARM))
        return -EPERM;
    enum alarmtimer_type type = clock2alarm(which_clock);
    struct alarm alarm;
    alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
    ktime_t exp = timespec_to_ktime(*tsreq);
    // The check above leaves 0 or TIMER_ABSTIME as the only flags, so this is the relative case.
    if (flags != TIMER_ABSTIME)
        exp = ktime_add(exp, alarm_bases[type].gettime());
    if (alarmtimer_do_nsleep(&alarm, exp))
        return 0;
    return (int)alarm_nsleep_interrupted(type, exp, rmtp, flags == TIMER_ABSTIME);
}

// The arguments are copied into restart_block.args with memcpy, which would overrun it if they
// grew larger.
static_assert(sizeof(struct alarm_nsleep_restart) <= sizeof(((struct restart_block *)nullptr)->args));

// Shared by both alarm clocks; the clock id passed in, or stored in the timer, selects the base.
static struct k_clock alarm_clock = {
    .clock_getres = alarm_clock_getres,
    .clock_get = alarm_clock_get,
    .timer_create = alarm_timer_create,
    .nsleep = alarm_timer_nsleep,
    .nsleep_restart = alarm_timer_nsleep_restart,
    .timer_set = alarm_timer_set,
    .timer_del = alarm_timer_del,
    .timer_get = alarm_timer_get,
};

static const struct dev_pm_ops alarmtimer_pm_ops = {
    .suspend = alarmtimer_suspend,
};

static struct platform_driver alarmtimer_driver = {
    .driver = { .name = "alarmtimer", .pm = &alarmtimer_pm_ops },
};

static int __init alarmtimer_init(void)
{
    // No handler is given: the RTC only has to wake the system, and the hrtimers then run the
    // alarms.
    rtc_timer_init(&rtctimer, nullptr, nullptr);
    posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
    posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

    // The bases must be ready before the class interface is registered, since that also reports
    // RTCs already present. The clocks registered above refuse to create timers or sleep until one
    // of them is chosen.
    alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
    alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
    alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
    alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
    for (auto &base : alarm_bases) {
        timerqueue_init_head(&base.timerqueue);
        spin_lock_init(&base.lock);
    }

    int error = -ENODEV;
    if (rtc_class) {
        alarmtimer_rtc_interface.class_ = rtc_class;
        error = class_interface_register(&alarmtimer_rtc_interface);
    }
    if (error)
        return error;
    error = platform_driver_register(&alarmtimer_driver);
    if (error)
        goto out_if;
    {
        // This device has no hardware behind it. It exists to bind to the driver, so that power
        // management calls alarmtimer_suspend.
        struct platform_device *pdev = platform_device_register_simple("alarmtimer", -1,
                                                                       nullptr, 0);
        if (IS_ERR(pdev)) {
            error = (int)PTR_ERR(pdev);
            goto out_drv;
        }
    }
    ws = wakeup_source_register("alarmtimer");
    return 0;
// The labels undo the registrations in reverse order, each falling through to the next.
out_drv:
    platform_driver_unregister(&alarmtimer_driver);
out_if:
    class_interface_unregister(&alarmtimer_rtc_interface);
    return error;
}
device_initcall(alarmtimer_init);

} // extern "C"
