// Operations on a registered RTC device: time, alarm, and the queue of RTC
// timers behind them. The hardware has one alarm; it always holds the
// earliest timer of the queue, and the update interrupt is a periodic RTC
// timer. The periodic interrupt is emulated with a high-resolution timer.
#include <tovra/rtc.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs_file.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/delay.h>
#include <tovra/math64.h>

namespace {

// The caller must hold ops_lock, which keeps ops from being cleared between the check and the
// call. A device that is gone gives -ENODEV, a driver without a clock read gives -EINVAL.
int rtc_read_time_locked(struct rtc_device *rtc, struct rtc_time *tm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_time)
        return -EINVAL;
    // Fields the driver leaves alone come out as zero: the CMOS driver, for one, fills seconds
    // through year and never sets the weekday or the day of the year.
    memset(tm, 0, sizeof(*tm));
    return rtc->ops->read_time(rtc->dev.parent, tm);
}

// A timer may have come due by a change of the time or of the queue.
// Called under ops_lock with ops present, or from the driver's interrupt
// while it is registered: unregistration clears ops under the lock, then
// cancels the work, so no work outlives the device.
void rtc_kick_work(struct rtc_device *rtc)
{
    // The wakeup hold comes before the work is queued, so the system cannot fall asleep with a due
    // timer still unreported. rtc_timer_do_work drops it when the queue is settled.
    pm_stay_awake(rtc->dev.parent);
    schedule_work(&rtc->irqwork);
}

// Used by rtc_set_mmss to stay away from the last minute of the day, both on the clock and in the
// time to be written.
bool at_2359(const struct rtc_time &tm)
{
    return tm.tm_hour == 23 && tm.tm_min == 59;
}

} // namespace

extern "C" {

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
    // A signal can end the wait for the lock; the caller then gets the error and tm has not been
    // touched.
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    err = rtc_read_time_locked(rtc, tm);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_read_time);

int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
    // Checked before the lock is taken, so a driver never sees an impossible date and its callback
    // need not test for one.
    int err = rtc_valid_tm(tm);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (rtc->ops->set_time) {
        err = rtc->ops->set_time(rtc->dev.parent, tm);
    } else if (rtc->ops->set_mmss) {
        // A driver without set_time gets the time as seconds since 1970 through its narrower
        // callback.
        unsigned long secs;
        rtc_tm_to_time(tm, &secs);
        err = rtc->ops->set_mmss(rtc->dev.parent, secs);
    } else {
        err = -EINVAL;
    }
    // Done even when the write failed, which costs one harmless pass over the queue. After a
    // forward jump the pass expires what came due; after any jump it programs the hardware for the
    // earliest timer again.
    if (rtc->ops)
        rtc_kick_work(rtc);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_set_time);

int rtc_set_mmss(struct rtc_device *rtc, unsigned long secs)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (rtc->ops->set_mmss) {
        err = rtc->ops->set_mmss(rtc->dev.parent, secs);
    } else if (rtc->ops->read_time && rtc->ops->set_time) {
        // Without set_mmss the whole date is written, so the present time is read first. With the
        // clock at 23:59:30 and secs meaning 00:00:10, nothing is written and err keeps the 0 of
        // the successful read.
        struct rtc_time now, neu;
        err = rtc->ops->read_time(rtc->dev.parent, &now);
        if (!err) {
            rtc_time_to_tm(secs, &neu);
            // Near midnight the day might change under the write: a later
            // call does it.
            if (!at_2359(now) && !at_2359(neu))
                err = rtc->ops->set_time(rtc->dev.parent, &neu);
        }
    } else {
        err = -EINVAL;
    }
    if (rtc->ops)
        rtc_kick_work(rtc);
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_set_mmss);

static int rtc_read_alarm_internal(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_alarm) {
        err = -EINVAL;
    } else {
        memset(alarm, 0, sizeof(*alarm));
        // Minus one marks a field the hardware cannot supply. Zero would not do, as it is a real
        // second, minute, hour and month (January); __rtc_read_alarm looks for these marks.
        alarm->time.tm_sec = -1;
        alarm->time.tm_min = -1;
        alarm->time.tm_hour = -1;
        alarm->time.tm_mday = -1;
        alarm->time.tm_mon = -1;
        alarm->time.tm_year = -1;
        alarm->time.tm_wday = -1;
        alarm->time.tm_yday = -1;
        alarm->time.tm_isdst = -1;
        err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

// Turns a partial hardware alarm into a full date: the alarm is read between two clock readings,
// gaps are filled from the clock, and a result that is not in the future is moved on by the
// smallest unit the hardware left out. ops_lock is taken anew for each read, so the clock can move
// in between.
int __rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    struct rtc_time before, now;
    int err = rtc_read_time(rtc, &before);
    if (err)
        return err;
    for (;;) {
        err = rtc_read_alarm_internal(rtc, alarm);
        if (err)
            return err;
        // The driver supplied a complete date, so there is nothing to fill in or roll over.
        if (!rtc_valid_tm(&alarm->time))
            return 0;
        err = rtc_read_time(rtc, &now);
        if (err)
            return err;
        // The alarm's missing fields are taken from a time that did not
        // roll over a minute while the alarm was read.
        if (before.tm_min == now.tm_min && before.tm_hour == now.tm_hour &&
            before.tm_mon == now.tm_mon && before.tm_year == now.tm_year)
            break;
        // The next round compares with the newest reading, so one minute rollover costs one more
        // round and not an endless mismatch.
        before = now;
    }

    int missing = 0;
    if (alarm->time.tm_sec == -1)
        alarm->time.tm_sec = now.tm_sec;
    if (alarm->time.tm_min == -1)
        alarm->time.tm_min = now.tm_min;
    if (alarm->time.tm_hour == -1)
        alarm->time.tm_hour = now.tm_hour;
    // The first gap found, from day up to year, decides the rollover. A CMOS chip with no day
    // register lacks day, month and year and gives DAY; with a day register alone it gives MONTH;
    // with day and month registers it gives YEAR.
    enum { NONE, DAY, MONTH, YEAR };
    if (alarm->time.tm_mday < 1 || alarm->time.tm_mday > 31) {
        alarm->time.tm_mday = now.tm_mday;
        missing = DAY;
    }
    // The unsigned comparison catches -1 as well as values above 11.
    if ((unsigned int)alarm->time.tm_mon >= 12) {
        alarm->time.tm_mon = now.tm_mon;
        if (!missing)
            missing = MONTH;
    }
    if (alarm->time.tm_year == -1) {
        alarm->time.tm_year = now.tm_year;
        if (!missing)
            missing = YEAR;
    }

    unsigned long t_now, t_alm;
    rtc_tm_to_time(&now, &t_now);
    rtc_tm_to_time(&alarm->time, &t_alm);
    // An alarm still ahead is complete as filled. Equality falls through and is rolled over, since
    // that second has already begun.
    if (t_now < t_alm)
        return 0;

    switch (missing) {
    case DAY:
        dev_dbg(&rtc->dev, "alarm rollover: %s\n", "day");
        // Adding in seconds lets the conversion carry into month and year. At 10:00 on January 31
        // an alarm for 07:00 is first filled as today, lies in the past, and becomes 07:00 on
        // February 1.
        t_alm += 24 * 60 * 60;
        rtc_time_to_tm(t_alm, &alarm->time);
        break;
    case MONTH:
        dev_dbg(&rtc->dev, "alarm rollover: %s\n", "month");
        // Months too short for the day are passed over: an alarm for the 31st that has gone by in
        // January skips February and lands on March 31. rtc_month_days takes the full year, hence
        // the 1900.
        do {
            if (alarm->time.tm_mon < 11) {
                alarm->time.tm_mon++;
            } else {
                alarm->time.tm_mon = 0;
                alarm->time.tm_year++;
            }
        } while (rtc_month_days(alarm->time.tm_mon, alarm->time.tm_year + 1900) <
                 alarm->time.tm_mday);
        break;
    case YEAR: {
        dev_dbg(&rtc->dev, "alarm rollover: %s\n", "year");
        // Only February 29 needs more than one year; a field no year makes
        // valid ends the search after a leap cycle.
        int tries = 8;
        // Eight steps also span a century year without a leap day: February 29 of 2096 moves on to
        // February 29 of 2104.
        do {
            alarm->time.tm_year++;
        } while (--tries && rtc_valid_tm(&alarm->time));
        break;
    }
    // Reached when day, month and year all came from the driver, so there is no unit to advance
    // by; the alarm is returned as it stands.
    default:
        dev_warn(&rtc->dev, "alarm rollover not handled\n");
    }
    return 0;
}

// Answers from the alarm's software timer and not from the chip, because the hardware may at that
// moment hold the expiry of another timer, such as the update timer. The driver's read_alarm is
// tested only as a sign that alarms are supported.
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (!rtc->ops) {
        err = -ENODEV;
    } else if (!rtc->ops->read_alarm) {
        err = -EINVAL;
    } else {
        memset(alarm, 0, sizeof(*alarm));
        alarm->enabled = (unsigned char)rtc->aie_timer.enabled;
        alarm->time = rtc_ktime_to_tm(rtc->aie_timer.node.expires);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_read_alarm);

// Programs the hardware alarm; -ETIME when it is not in the future.
static int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    unsigned long scheduled, now;
    rtc_tm_to_time(&alarm->time, &scheduled);
    struct rtc_time tm;
    err = rtc_read_time_locked(rtc, &tm);
    rtc_tm_to_time(&tm, &now);
    // An alarm for the current second counts as past, because its match may already have gone by.
    // Callers take -ETIME as a request to run the queue, not as a failure.
    if (!err && scheduled <= now)
        return -ETIME;
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_alarm)
        return -EINVAL;
    return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

static int rtc_program_alarm(struct rtc_device *rtc, ktime_t expires)
{
    struct rtc_wkalrm alarm = {};
    alarm.time = rtc_ktime_to_tm(expires);
    alarm.enabled = 1;
    return __rtc_set_alarm(rtc, &alarm);
}

// Called when the queue has run empty. The callback is optional; without it the hardware alarm
// stays as it was.
static void rtc_alarm_off(struct rtc_device *rtc)
{
    if (rtc->ops && rtc->ops->alarm_irq_enable)
        rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

// ops_lock held.
static int rtc_timer_enqueue(struct rtc_device *rtc, struct rtc_timer *timer)
{
    timer->enabled = 1;
    timerqueue_add(&rtc->timerqueue, &timer->node);
    // Only the head of the queue occupies the hardware. A later timer gets its turn when
    // rtc_timer_remove or rtc_timer_do_work programs the new head.
    if (timerqueue_getnext(&rtc->timerqueue) != &timer->node)
        return 0;
    int err = rtc_program_alarm(rtc, timer->node.expires);
    // A timer that is already due stays queued and the work expires it, so the caller sees
    // success. On any other error the insertion is undone, which keeps enabled equal to membership
    // in the queue.
    if (err == -ETIME) {
        rtc_kick_work(rtc);
    } else if (err) {
        timerqueue_del(&rtc->timerqueue, &timer->node);
        timer->enabled = 0;
        return err;
    }
    return 0;
}

// ops_lock held.
static void rtc_timer_remove(struct rtc_device *rtc, struct rtc_timer *timer)
{
    // The head is noted before the deletion, because the hardware needs a change only if the
    // removed timer was the one it held.
    struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
    timerqueue_del(&rtc->timerqueue, &timer->node);
    timer->enabled = 0;
    if (next != &timer->node)
        return;
    next = timerqueue_getnext(&rtc->timerqueue);
    if (!next) {
        rtc_alarm_off(rtc);
        return;
    }
    // The new head may have come due while it waited behind the removed timer; the work then
    // reports it.
    if (rtc_program_alarm(rtc, next->expires) == -ETIME)
        rtc_kick_work(rtc);
}

int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // The queue is sorted by expiry, so a timer must be out of it before its expiry changes.
    if (rtc->aie_timer.enabled)
        rtc_timer_remove(rtc, &rtc->aie_timer);
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    // A zero period makes the alarm one-shot: rtc_timer_do_work does not queue it again.
    rtc->aie_timer.period = ktime_set(0, 0);
    // The time is stored even for a disabled alarm, so rtc_read_alarm can report it and
    // rtc_alarm_irq_enable can switch it on later.
    if (alarm->enabled)
        err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
    // A disabled alarm programs nothing, yet the driver's absence counts.
    if (!err && !rtc->ops)
        err = -ENODEV;
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_set_alarm);

int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
    int err = rtc_valid_tm(&alarm->time);
    if (err)
        return err;
    struct rtc_time now;
    // Read before ops_lock is taken below, since rtc_read_time takes the same lock itself.
    err = rtc_read_time(rtc, &now);
    if (err)
        return err;
    err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    rtc->aie_timer.node.expires = rtc_tm_to_ktime(alarm->time);
    rtc->aie_timer.period = ktime_set(0, 0);
    // The timer is queued without programming the driver, which suits an alarm the hardware
    // already holds. It must not be in the queue yet. An alarm that has passed is only recorded
    // and stays disabled.
    if (alarm->enabled && rtc_tm_to_ktime(now).tv64 < rtc->aie_timer.node.expires.tv64) {
        rtc->aie_timer.enabled = 1;
        timerqueue_add(&rtc->timerqueue, &rtc->aie_timer.node);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_initialize_alarm);

int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    if (rtc->aie_timer.enabled != (int)enabled) {
        if (enabled)
            err = rtc_timer_enqueue(rtc, &rtc->aie_timer);
        else
            rtc_timer_remove(rtc, &rtc->aie_timer);
    }
    if (!err) {
        if (!rtc->ops)
            err = -ENODEV;
        else if (!rtc->ops->alarm_irq_enable)
            err = -EINVAL;
        else
            err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_alarm_irq_enable);

int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // Any nonzero argument counts as one, so a repeated request changes nothing and the timer is
    // not queued twice.
    if (rtc->uie_rtctimer.enabled != !!enabled) {
        if (rtc->uie_unsupported) {
            err = -EINVAL;
        } else if (enabled) {
            // The first report falls on the next whole second: with the clock at 12:00:05 the
            // timer expires at 12:00:06 and then repeats every second through its period.
            struct rtc_time tm;
            rtc_read_time_locked(rtc, &tm);
            ktime_t onesec = ktime_set(1, 0);
            rtc->uie_rtctimer.node.expires = ktime_add(rtc_tm_to_ktime(tm), onesec);
            rtc->uie_rtctimer.period = onesec;
            err = rtc_timer_enqueue(rtc, &rtc->uie_rtctimer);
        } else {
            rtc_timer_remove(rtc, &rtc->uie_rtctimer);
        }
    }
    if (!err && !rtc->ops)
        err = -ENODEV;
    mutex_unlock(&rtc->ops_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_update_irq_enable);

void rtc_handle_legacy_irq(struct rtc_device *rtc, int num, int mode)
{
    {
        spin_guard g(&rtc->irq_lock);
        // The low byte gathers event flags and the bits above it count events. From 0, one alarm
        // gives 0x1a0; one update after that gives 0x2b0, two events with both flags set.
        rtc->irq_data = (rtc->irq_data + ((unsigned long)num << 8)) | (RTC_IRQF | mode);
    }
    {
        // The callback runs under irq_task_lock, so once rtc_irq_unregister returns it is no
        // longer running. It must not call back into functions that take this lock.
        spin_guard g(&rtc->irq_task_lock);
        if (rtc->irq_task)
            rtc->irq_task->func(rtc->irq_task->private_data);
    }
    wake_up_interruptible(&rtc->irq_queue);
    kill_fasync(&rtc->async_queue, SIGIO, POLL_IN);
}

void rtc_aie_update_irq(void *private_data)
{
    rtc_handle_legacy_irq((struct rtc_device *)private_data, 1, RTC_AF);
}

void rtc_uie_update_irq(void *private_data)
{
    rtc_handle_legacy_irq((struct rtc_device *)private_data, 1, RTC_UF);
}

enum hrtimer_restart rtc_pie_update_irq(struct hrtimer *timer)
{
    struct rtc_device *rtc = container_of(timer, struct rtc_device, pie_timer);
    // Computed afresh at each expiry; 1024 Hz gives 976562 ns. irq_freq must be nonzero, which
    // rtc_irq_set_freq ensures for the values it stores.
    ktime_t period = ktime_set(0, NSEC_PER_SEC / rtc->irq_freq);
    // The return value is the number of periods gone by, so a callback that comes three periods
    // late reports three events at once.
    int count = (int)hrtimer_forward_now(timer, period);
    rtc_handle_legacy_irq(rtc, count, RTC_PF);
    // The plain read spares each tick an atomic write. The exchange then hands the hook to a
    // single callback, so it runs once for each time it is set.
    if (unlikely(READ_ONCE(rtc_detail::pie_expired_hook))) {
        void (*hook)(struct rtc_device *) = xchg(&rtc_detail::pie_expired_hook, nullptr);
        if (hook)
            hook(rtc);
    }
    return HRTIMER_RESTART;
}

void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events)
{
    // num and events are not needed: the work compares the queue with the clock to find what is
    // due. Nothing here sleeps, so a driver may call it from an interrupt or under its own
    // spinlock.
    rtc_kick_work(rtc);
}
EXPORT_SYMBOL_GPL(rtc_update_irq);

int rtc_irq_register(struct rtc_device *rtc, struct rtc_task *task)
{
    if (!task || !task->func)
        return -EINVAL;
    // The bit is taken without waiting and held just for the registration; if somebody else has
    // it, the device is in use.
    if (test_and_set_bit_lock(RTC_DEV_BUSY, &rtc->flags))
        return -EBUSY;
    int ret = 0;
    {
        spin_guard g(&rtc->irq_task_lock);
        if (rtc->irq_task)
            ret = -EBUSY;
        else
            rtc->irq_task = task;
    }
    clear_bit_unlock(RTC_DEV_BUSY, &rtc->flags);
    return ret;
}
EXPORT_SYMBOL_GPL(rtc_irq_register);

void rtc_irq_unregister(struct rtc_device *rtc, struct rtc_task *task)
{
    spin_guard g(&rtc->irq_task_lock);
    // A task that is not the registered one leaves the present owner in place.
    if (rtc->irq_task == task)
        rtc->irq_task = nullptr;
}
EXPORT_SYMBOL_GPL(rtc_irq_unregister);

} // extern "C"

namespace rtc_detail {
pause_point_of<struct rtc_device *> pie_callback_wait_pause;
void (*pie_expired_hook)(struct rtc_device *rtc);
}

extern "C" {

// irq_task_lock held. Restarts the periodic timer (when enabled), or false
// while its callback runs, which takes the lock too.
static bool rtc_update_hrtimer(struct rtc_device *rtc, int enabled)
{
    // The cancel must not wait here: a running callback may itself be waiting for irq_task_lock,
    // and both would hang.
    if (hrtimer_try_to_cancel(&rtc->pie_timer) < 0)
        return false;
    if (enabled) {
        ktime_t period = ktime_set(0, NSEC_PER_SEC / rtc->irq_freq);
        hrtimer_start(&rtc->pie_timer, period, HRTIMER_MODE_REL);
    }
    return true;
}

// Lets irq_task_lock go while a running callback ends. Whoever took it
// meanwhile may have changed the owner or the state: the caller looks at
// both again.
static void rtc_wait_pie_callback(struct rtc_device *rtc)
{
    // Interrupts are switched on without regard to their earlier state, so callers must come from
    // a context that has them enabled.
    spin_unlock_irq(&rtc->irq_task_lock);
    rtc_detail::pie_callback_wait_pause.reached(rtc);
    cpu_chill();
    spin_lock_irq(&rtc->irq_task_lock);
}

static int rtc_irq_task_check(struct rtc_device *rtc, struct rtc_task *task)
{
    // No task given stands for a user without a registration, who is refused while a task owns the
    // interrupt. A task that is not the owner gets -EACCES, also when nobody is registered.
    if (rtc->irq_task && !task)
        return -EBUSY;
    if (rtc->irq_task != task)
        return -EACCES;
    return 0;
}

int rtc_irq_set_state(struct rtc_device *rtc, struct rtc_task *task, int enabled)
{
    int err;
    spin_lock_irq(&rtc->irq_task_lock);
    // Ownership is tested again after every wait, before the timer is touched.
    while (!(err = rtc_irq_task_check(rtc, task)) && !rtc_update_hrtimer(rtc, enabled))
        rtc_wait_pie_callback(rtc);
    if (!err)
        rtc->pie_enabled = enabled;
    spin_unlock_irq(&rtc->irq_task_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_irq_set_state);

int rtc_irq_set_freq(struct rtc_device *rtc, struct rtc_task *task, int freq)
{
    if (freq <= 0 || freq > RTC_MAX_FREQ)
        return -EINVAL;
    int err;
    spin_lock_irq(&rtc->irq_task_lock);
    while (!(err = rtc_irq_task_check(rtc, task))) {
        // Stored before the restart, which derives the period from it, and stored again in each
        // round because another caller may have changed it while the lock was free. With the
        // periodic interrupt off, the value just waits for the next start.
        rtc->irq_freq = freq;
        if (!rtc->pie_enabled || rtc_update_hrtimer(rtc, 1))
            break;
        rtc_wait_pie_callback(rtc);
    }
    spin_unlock_irq(&rtc->irq_task_lock);
    return err;
}
EXPORT_SYMBOL_GPL(rtc_irq_set_freq);

// Periods of a periodic timer reported one by one after the clock jumped.
static constexpr s64 RTC_CATCH_UP_PERIODS = 64;

// Expires due timers in order, then programs the hardware for the first one left. Everything runs
// under ops_lock, so queue and clock cannot change through the functions here meanwhile.
void rtc_timer_do_work(struct work_struct *work)
{
    struct rtc_device *rtc = container_of(work, struct rtc_device, irqwork);
    mutex_lock(&rtc->ops_lock);
    for (;;) {
        if (!rtc->ops)
            break;
        struct rtc_time tm;
        rtc_read_time_locked(rtc, &tm);
        ktime_t now = rtc_tm_to_ktime(tm);
        struct timerqueue_node *next;
        while ((next = timerqueue_getnext(&rtc->timerqueue))) {
            if (next->expires.tv64 > now.tv64)
                break;
            struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
            timerqueue_del(&rtc->timerqueue, &timer->node);
            timer->enabled = 0;
            // Called with ops_lock held, so a task must not start or cancel an RTC timer itself.
            // The timer is already out of the queue at this point.
            if (timer->task.func)
                timer->task.func(timer->task.private_data);
            if (timer->period.tv64) {
                // The next expiry counts from the last one, not from now, so the phase does not
                // drift. With a period of 1 s, an expiry at 100 and the clock at 1100, the next is
                // 101; 999 periods are too many, so it moves to 1100, is reported once more, and
                // goes on at 1101.
                s64 period = timer->period.tv64;
                s64 expires = timer->node.expires.tv64 + period;
                // A clock set far ahead would run this loop once for every
                // period it skipped (a day is 86,400 update reports): past a
                // few, the timer goes on from its last period before now.
                if (now.tv64 - expires > RTC_CATCH_UP_PERIODS * period)
                    expires += (s64)div64_u64((u64)(now.tv64 - expires), (u64)period) * period;
                timer->node.expires.tv64 = expires;
                timer->enabled = 1;
                timerqueue_add(&rtc->timerqueue, &timer->node);
            }
        }
        if (!next) {
            rtc_alarm_off(rtc);
            break;
        }
        // With -ETIME the clock overtook the next timer while the callbacks ran, so the clock is
        // read again and another pass follows. Any other result ends the work.
        if (rtc_program_alarm(rtc, next->expires) != -ETIME)
            break;
    }
    pm_relax(rtc->dev.parent);
    mutex_unlock(&rtc->ops_lock);
}

void rtc_timer_init(struct rtc_timer *timer, void (*f)(void *p), void *data)
{
    // Must come before the first rtc_timer_start, which reads enabled to decide whether the timer
    // has to leave the queue.
    timerqueue_init(&timer->node);
    timer->enabled = 0;
    timer->task.func = f;
    timer->task.private_data = data;
}
EXPORT_SYMBOL_GPL(rtc_timer_init);

int rtc_timer_start(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires,
                    ktime_t period)
{
    mutex_guard g(&rtc->ops_lock);
    // A running timer is restarted with the new times; it leaves the queue first to keep the sort
    // order. If programming fails, it ends up disabled and the error is returned.
    if (timer->enabled)
        rtc_timer_remove(rtc, timer);
    timer->node.expires = expires;
    timer->period = period;
    return rtc_timer_enqueue(rtc, timer);
}
EXPORT_SYMBOL_GPL(rtc_timer_start);

int rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
    // Callbacks run under the same lock, so after the return the timer's task is not running and
    // will not run until it is started again.
    mutex_guard g(&rtc->ops_lock);
    if (timer->enabled)
        rtc_timer_remove(rtc, timer);
    return 0;
}
EXPORT_SYMBOL_GPL(rtc_timer_cancel);

} // extern "C"
