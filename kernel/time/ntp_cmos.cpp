// While NTP keeps the clock synchronised, the system time goes back to the
// battery-backed clock about every 11 minutes. adjtimex holds a raw lock with
// interrupts off, so it only wakes "kcmosdelayd"; the write happens there.
#include <tovra/timex.h>
#include <tovra/timekeeping.h>
#include <tovra/time.h>
#include <tovra/kthread.h>
#include <tovra/workqueue.h>
#include <tovra/sched.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/panic.h>
#include <tovra/rtc.h>

namespace {

// Not re-queued: the clock is not synchronised.
constexpr long SYNC_NONE = -1;

struct task_struct *cmos_delay_task;

} // namespace

extern "C" {

int do_cmos_delay;

// One sync attempt. Returns the jiffies until the next one, or SYNC_NONE.
// In the work item of sync_cmos_clock.
// The write lands half a second into a second, as the clock chip's own
// update starts there; a failed write is retried in half a second, a good
// one in 11 minutes.
static long sync_cmos_attempt(void)
{
    if (time_status & STA_UNSYNC)
        return SYNC_NONE;

    struct timespec now;
    getnstimeofday(&now);
    int fail = 1;
    long from_half = now.tv_nsec - NSEC_PER_SEC / 2;
    if (from_half < 0)
        from_half = -from_half;
    if ((unsigned long)from_half <= tick_nsec * 5) {
        struct timespec adjust = now;
        if (persistent_clock_is_local)
            adjust.tv_sec -= sys_tz.tz_minuteswest * 60;
        fail = update_persistent_clock(adjust);
        // A platform without a clock of its own goes through "rtc0".
        if (fail == -ENODEV)
            fail = rtc_set_ntp_time(adjust);
    }

    struct timespec next;
    next.tv_nsec = (NSEC_PER_SEC / 2) - now.tv_nsec - (TICK_NSEC / 2);
    if (next.tv_nsec <= 0)
        next.tv_nsec += NSEC_PER_SEC;
    next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
    if (next.tv_nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        next.tv_nsec -= NSEC_PER_SEC;
    }
    return (long)timespec_to_jiffies(&next);
}

static void sync_cmos_clock(struct work_struct *work);
DECLARE_DELAYED_WORK(sync_cmos_work, sync_cmos_clock);

static void sync_cmos_clock(struct work_struct *)
{
    long delay = sync_cmos_attempt();
    if (delay != SYNC_NONE)
        schedule_delayed_work(&sync_cmos_work, (unsigned long)delay);
}

// Queues the work for the caller of ntp_notify_cmos_timer, which holds a
// raw lock with interrupts off and so cannot queue it itself.
static int cmos_delay_thread(void *unused)
{
    (void)unused;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        if (READ_ONCE(do_cmos_delay)) {
            __set_current_state(TASK_RUNNING);
            WRITE_ONCE(do_cmos_delay, 0);
            schedule_delayed_work(&sync_cmos_work, 0);
            continue;
        }
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

void ntp_notify_cmos_timer(void)
{
    WRITE_ONCE(do_cmos_delay, 1);
    if (struct task_struct *t = READ_ONCE(cmos_delay_task))
        wake_up_process(t);
}

static int __init ntp_cmos_init(void)
{
    struct task_struct *t = kthread_run(cmos_delay_thread, nullptr, "kcmosdelayd");
    if (IS_ERR_OR_NULL(t))
        panic("Failed to create kcmosdelayd thread\n");
    WRITE_ONCE(cmos_delay_task, t);
    return 0;
}
early_initcall(ntp_cmos_init);

} // extern "C"
