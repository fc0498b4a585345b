// In-kernel tests of alarm timers: forwarding a late periodic alarm, a
// kernel alarm firing and restarting through its callback, and suspend
// refused while an alarm is near.
#include <tovra/ktest.h>
#include <tovra/alarmtimer.h>
#include <tovra/completion.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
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
