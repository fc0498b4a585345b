// In-kernel tests of alarm timers: forwarding a late periodic alarm, a
// kernel alarm firing and restarting through its callback, cancelling one
// whose callback runs, and suspend refused while an alarm is near.
#include <tovra/ktest.h>
#include <tovra/alarmtimer.h>
#include <tovra/completion.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/ktest_threads.h>
#include <tovra/wait.h>
#include <tovra/timekeeping.h>

namespace {

constexpr s64 SEC = NSEC_PER_SEC, MSEC = NSEC_PER_MSEC;

struct counted_alarm {
    struct alarm alarm;
    int runs;
    int restarts;               // how many more times it restarts
    struct completion done;
};

enum alarmtimer_restart count_and_restart(struct alarm *a, ktime_t now)
{
    auto *c = container_of(a, struct counted_alarm, alarm);
    c->runs++;
    if (c->restarts-- > 0) {
        alarm_forward(a, now, ktime_t{ 10 * MSEC });
        return ALARMTIMER_RESTART;
    }
    complete(&c->done);
    return ALARMTIMER_NORESTART;
}

// An alarm whose callback stays inside until it sees the canceller asleep
// on the timer base's queue (or a hang guard ends it).
struct cancel_race {
    struct alarm alarm;
    struct completion in_callback, cancelled;
    atomic_t cancelling;
    bool fired, saw_waiter;
    int cancel_ret;
};

enum alarmtimer_restart hold_until_canceller_sleeps(struct alarm *a, ktime_t)
{
    auto *r = container_of(a, struct cancel_race, alarm);
    complete(&r->in_callback);
    unsigned long guard = jiffies + msecs_to_jiffies(10000);
    while (time_before(jiffies, guard)) {
        if (atomic_read(&r->cancelling) && waitqueue_active(&a->timer.base->cpu_base->wait)) {
            r->saw_waiter = true;
            break;
        }
        cpu_relax();
    }
    return ALARMTIMER_NORESTART;
}

int start_race_alarm(void *data)
{
    alarm_start_relative(&((cancel_race *)data)->alarm, ktime_t{ MSEC });
    return locking_ktest::wait_for_stop();
}

int cancel_race_alarm(void *data)
{
    auto *r = (cancel_race *)data;
    if (wait_for_completion_timeout(&r->in_callback, msecs_to_jiffies(15000)) > 0) {
        r->fired = true;
        atomic_set(&r->cancelling, 1);
        r->cancel_ret = alarm_cancel(&r->alarm);
    }
    complete(&r->cancelled);
    return locking_ktest::wait_for_stop();
}

} // namespace

// An alarm expiring at E forwarded at now by interval I: the periods added
// and the next expiry.
KTEST(alarmtimer, forward_counts_the_periods_missed)
{
    static const struct {
        s64 expires, now, interval, overruns, next;
    } cases[] = {
        { 10 * SEC, 9 * SEC, SEC, 0, 10 * SEC },                    // not yet due
        { 10 * SEC, 10 * SEC, SEC, 1, 11 * SEC },                   // due now
        { 10 * SEC, 10 * SEC + SEC / 2, SEC, 1, 11 * SEC },         // late by less than a period
        { 10 * SEC, 13 * SEC + SEC / 2, SEC, 4, 14 * SEC },         // 3.5 s late: 3 missed + this one
        { 10 * SEC, 13 * SEC, SEC, 4, 14 * SEC },                   // on a boundary: the next one
        { 0, 7 * MSEC, 3 * MSEC, 3, 9 * MSEC },
    };
    for (const auto &c : cases) {
        struct alarm a;
        alarm_init(&a, ALARM_BOOTTIME, nullptr);
        a.node.expires.tv64 = c.expires;
        KEXPECT_EQ((s64)alarm_forward(&a, ktime_t{ c.now }, ktime_t{ c.interval }), c.overruns);
        KEXPECT_EQ(a.node.expires.tv64, c.next);
    }
}

// A kernel alarm on each clock fires, restarts itself twice through its
// callback and stops; none is left queued, so suspend has nothing to wait
// for.
KTEST(alarmtimer, kernel_alarm_fires_and_restarts)
{
    static const enum alarmtimer_type types[] = { ALARM_REALTIME, ALARM_BOOTTIME };
    for (auto type : types) {
        counted_alarm c = {};
        init_completion(&c.done);
        c.restarts = 2;
        alarm_init(&c.alarm, type, count_and_restart);
        ktime_t t0 = ktime_get();
        alarm_start_relative(&c.alarm, ktime_t{ 5 * MSEC });
        KASSERT(wait_for_completion_timeout(&c.done, msecs_to_jiffies(15000)) > 0, "never fired");
        KEXPECT_EQ(c.runs, 3);
        KEXPECT(ktime_get().tv64 - t0.tv64 >= 25 * MSEC, "three expiries came early");
        KEXPECT_EQ(alarm_cancel(&c.alarm), 0);
        KEXPECT_EQ(c.alarm.state & ALARMTIMER_STATE_ENQUEUED, 0);
    }
    KEXPECT_EQ(alarmtimer_suspend(nullptr), 0);
}

// Cancelling an alarm whose callback runs (in the timer softirq's thread)
// waits asleep for the callback to end rather than spinning: a spinner of
// a higher priority on the callback's CPU would never let it end. The
// callback runs on one CPU, the canceller on another.
KTEST(alarmtimer, cancel_sleeps_while_the_callback_runs)
{
    if (num_online_cpus() < 2)
        return;
    static cancel_race r;
    r = {};
    init_completion(&r.in_callback);
    init_completion(&r.cancelled);
    alarm_init(&r.alarm, ALARM_BOOTTIME, hold_until_canceller_sleeps);

    struct task_struct *starter = kthread_create(start_race_alarm, &r, "alarm-start");
    KASSERT(!IS_ERR(starter));
    struct task_struct *canceller = kthread_create(cancel_race_alarm, &r, "alarm-cancel");
    if (IS_ERR(canceller)) {
        kthread_stop(starter);
        KASSERT(false, "no canceller thread");
    }
    int first = (int)cpumask_first(cpu_online_mask);
    kthread_bind(starter, (unsigned)first);
    kthread_bind(canceller, cpumask_next(first, cpu_online_mask));
    wake_up_process(canceller);
    wake_up_process(starter);

    KASSERT(wait_for_completion_timeout(&r.cancelled, msecs_to_jiffies(60000)) > 0,
            "the cancel never returned");
    KASSERT(r.fired, "the alarm never fired");
    KEXPECT(r.saw_waiter, "the canceller never slept while the callback ran");
    KEXPECT_EQ(r.cancel_ret, 0);
    KEXPECT_EQ(r.alarm.state & ALARMTIMER_STATE_ENQUEUED, 0);
    kthread_stop(starter);
    kthread_stop(canceller);
}

// An alarm less than two seconds away refuses suspend; a cancelled one
// leaves it free.
KTEST(alarmtimer, suspend_refused_near_an_alarm)
{
    struct alarm a;
    alarm_init(&a, ALARM_REALTIME, nullptr);
    alarm_start_relative(&a, ktime_t{ 1500 * MSEC });
    KEXPECT(alarm_expires_remaining(&a).tv64 > 0 && alarm_expires_remaining(&a).tv64 <= 1500 * MSEC,
            "remaining %lld", (long long)alarm_expires_remaining(&a).tv64);
    // Without a wake-capable RTC nothing could wake the system anyway.
    KEXPECT_EQ(alarmtimer_suspend(nullptr), alarmtimer_get_rtcdev() ? -EBUSY : 0);
    KEXPECT_EQ(alarm_cancel(&a), 1);
    KEXPECT_EQ(alarmtimer_suspend(nullptr), 0);
}
