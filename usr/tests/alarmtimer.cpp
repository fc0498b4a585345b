// Alarm clocks (real-time and boot-time alarm, backed by the CMOS clock):
// reading them, POSIX timers on them firing once and periodically,
// disarming, sleeps (relative, absolute, interrupted with the remaining
// time), timer descriptors on them, and the wake-alarm privilege.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_timers.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/timerfd.h>

P_DEFINE_RESTORER;

namespace {

constexpr int CLK_BOOTTIME = 7, CLK_RT_ALARM = 8, CLK_BT_ALARM = 9;
constexpr int ALARM_CLOCKS[] = { 8, 9 };
// Guards against a hang only.
constexpr long GUARD_SEC = 15;

long timer_settime(int id, int flags, long long value, long long interval, uitimerspec *old = nullptr)
{
    uitimerspec t = { { (long)(interval / SEC), (long)(interval % SEC) },
                      { (long)(value / SEC), (long)(value % SEC) } };
    return u_sys(__NR_timer_settime, id, flags, (long)&t, (long)old);
}

long nsleep(int clock, int flags, long long ns_, uts *rem = nullptr)
{
    uts t = { (long)(ns_ / SEC), (long)(ns_ % SEC) };
    return u_sys(__NR_clock_nanosleep, clock, flags, (long)&t, (long)rem);
}

// The next SIGUSR1 (blocked by the caller), or 0 when none came in time.
int wait_sig(int sig)
{
    uint32_t set[2] = { 1u << (sig - 1), 0 };
    uts guard = { GUARD_SEC, 0 };
    return (int)u_sys(__NR_rt_sigtimedwait, (long)set, 0, (long)&guard, 8);
}

void block(int sig)
{
    uint32_t set[2] = { 1u << (sig - 1), 0 };
    p_sigmask(0 /* SIG_BLOCK */, set, nullptr);
}

void clocks_read()
{
    uts t = {}, r = {};
    long long rt0 = now(CLK_REALTIME);
    expect("clock_gettime real-time alarm", clock_gettime(CLK_RT_ALARM, &t), 0);
    long long rt1 = now(CLK_REALTIME);
    check("follows the real-time clock", ns(t) >= rt0 && ns(t) <= rt1, "differs");
    long long bt0 = now(CLK_BOOTTIME);
    expect("clock_gettime boot-time alarm", clock_gettime(CLK_BT_ALARM, &t), 0);
    long long bt1 = now(CLK_BOOTTIME);
    check("follows the boot-time clock", ns(t) >= bt0 && ns(t) <= bt1, "differs");
    expect("clock_getres real-time alarm", u_sys(__NR_clock_getres, CLK_RT_ALARM, (long)&r), 0);
    check("a resolution", r.sec == 0 && r.nsec > 0 && r.nsec <= 10 * MS, "none");
    expect("clock_settime on an alarm clock: EINVAL",
           u_sys(__NR_clock_settime, CLK_RT_ALARM, (long)&t), -EINVAL);
}

void posix_timers()
{
    block(SIGUSR1);
    usigevent ev = {};
    ev.signo = SIGUSR1;
    ev.notify = SIGEV_SIGNAL_;
    for (int clock : ALARM_CLOCKS) {
        const char *which = clock == CLK_RT_ALARM ? "real-time alarm" : "boot-time alarm";
        int id = -1;
        expect(which, timer_create(clock, &ev, &id), 0);
        long long t0 = now(CLK_MONOTONIC);
        expect("one-shot 30 ms", timer_settime(id, 0, 30 * MS, 0), 0);
        expect("fires", wait_sig(SIGUSR1), SIGUSR1);
        check("not before its time", now(CLK_MONOTONIC) - t0 >= 30 * MS, "early");
        uitimerspec cur = {};
        u_sys(__NR_timer_gettime, id, (long)&cur);
        check("a fired one-shot timer has nothing left", cur.value.sec == 0 && cur.value.nsec == 0,
              "time left");

        // Periodic: three periods, then disarmed.
        t0 = now(CLK_MONOTONIC);
        expect("periodic 20 ms", timer_settime(id, 0, 20 * MS, 20 * MS), 0);
        int got = 0;
        for (int i = 0; i < 3; i++)
            got += wait_sig(SIGUSR1) == SIGUSR1;
        expect("three periods", got, 3);
        check("no sooner than three periods", now(CLK_MONOTONIC) - t0 >= 60 * MS, "early");
        u_sys(__NR_timer_gettime, id, (long)&cur);
        expect("gettime: the interval", cur.interval.nsec, 20 * MS);
        check("gettime: within a period", cur.value.sec == 0 && cur.value.nsec <= 20 * MS, "too far");
        uitimerspec old = {};
        expect("disarm with 0", timer_settime(id, 0, 0, 0, &old), 0);
        expect("old interval", old.interval.nsec, 20 * MS);
        u_sys(__NR_timer_gettime, id, (long)&cur);
        check("disarmed: nothing left", cur.value.sec == 0 && cur.value.nsec == 0, "armed");
        // Whatever was queued before the disarm is taken; then silence.
        uts zero = { 0, 0 };
        uint32_t set[2] = { 1u << (SIGUSR1 - 1), 0 };
        u_sys(__NR_rt_sigtimedwait, (long)set, 0, (long)&zero, 8);
        p_sleep_ms(60);
        expect("no signal after the disarm", u_sys(__NR_rt_sigtimedwait, (long)set, 0, (long)&zero, 8),
               -EAGAIN);

        // A period of a microsecond expires at most once a jiffy (4 ms):
        // the expiries while its signal waits count in the signal's
        // overrun.
        t0 = now(CLK_MONOTONIC);
        expect("periodic 1 us", timer_settime(id, 0, 1000, 1000), 0);
        p_sleep_ms(40);
        expect("disarmed again", timer_settime(id, 0, 0, 0), 0);
        long long span = now(CLK_MONOTONIC) - t0;
        int info[32] = {};     // signo, errno, code, then the timer's id and overrun
        expect("its signal", u_sys(__NR_rt_sigtimedwait, (long)set, (long)info, (long)&zero, 8), SIGUSR1);
        long expiries = (long)info[4] + 1, most = (long)(span / (4 * MS)) + 2;
        char counts[64] = "expiries ", *c = u_put_decimal(counts + 9, (unsigned long)expiries);
        for (const char *w = ", at most "; *w; w++)
            *c++ = *w;
        *u_put_decimal(c, (unsigned long)most) = 0;
        check("at most one expiry a jiffy", expiries >= 1 && expiries <= most, counts);

        // Absolute.
        long long base = now(clock == CLK_RT_ALARM ? CLK_REALTIME : CLK_BOOTTIME);
        expect("absolute", timer_settime(id, 1, base + 30 * MS, 0), 0);
        expect("absolute fires", wait_sig(SIGUSR1), SIGUSR1);
        check("at or after the target",
              now(clock == CLK_RT_ALARM ? CLK_REALTIME : CLK_BOOTTIME) >= base + 30 * MS, "early");
        expect("bad flag: EINVAL", timer_settime(id, 2, MS, 0), -EINVAL);
        expect("timer_delete", timer_delete(id), 0);
    }
}

volatile int handled;
void on_usr2(int) { handled = handled + 1; }

int poke_when_asleep(void *pid)
{
    long p = *(long *)pid;
    if (!u_wait_asleep(p))
        return 1;
    return p_kill(p, SIGUSR2) == 0 ? 0 : 2;
}

void sleeps()
{
    for (int clock : ALARM_CLOCKS) {
        long long t0 = now(CLK_MONOTONIC);
        expect("relative sleep", nsleep(clock, 0, 30 * MS), 0);
        check("slept its time", now(CLK_MONOTONIC) - t0 >= 30 * MS, "short");
        long long target = now(clock == CLK_RT_ALARM ? CLK_REALTIME : CLK_BOOTTIME) + 30 * MS;
        expect("absolute sleep", nsleep(clock, 1, target), 0);
        check("woke at or after the target",
              now(clock == CLK_RT_ALARM ? CLK_REALTIME : CLK_BOOTTIME) >= target, "early");
    }
    expect("bad flag: EINVAL", nsleep(CLK_BT_ALARM, 2, MS), -EINVAL);
    uts bad = { 0, 1000000000 };
    expect("bad time: EINVAL", u_sys(__NR_clock_nanosleep, CLK_BT_ALARM, 0, (long)&bad, 0), -EINVAL);

    // A signal with a handler ends a relative sleep early with the time
    // left, and an absolute one with EINTR. A child sends it once this
    // process sleeps in the call: a timer started before the call could
    // fire before it on a loaded host.
    p_handle(SIGUSR2, on_usr2);
    long self = u_getpid();
    uts rem = { -1, -1 };
    long poker = u_fork_child(poke_when_asleep, &self);
    long long t0 = now(CLK_MONOTONIC);
    expect("interrupted relative sleep: EINTR", nsleep(CLK_BT_ALARM, 0, 5 * SEC, &rem), -EINTR);
    long long slept = now(CLK_MONOTONIC) - t0;
    expect("the handler ran", handled, 1);
    expect("the signal's sender", u_reap(poker), 0);
    long long left = ns(rem);
    // The figures in microseconds and the clock source, for a report that
    // says what was wrong. On a coarse clock source (jiffies without an
    // HPET) a signal within the sleep's first tick leaves the whole time.
    char source[32];
    p_read_text("/sys/devices/system/clocksource/clocksource0/current_clocksource", source,
                sizeof(source));
    char detail[128] = "left us ", *e = detail + 8;
    e = u_put_decimal(e, (unsigned long)(left < 0 ? 0 : left / 1000));
    for (const char *w = left < 0 ? " (negative), slept us " : ", slept us "; *w; w++)
        *e++ = *w;
    e = u_put_decimal(e, (unsigned long)(slept / 1000));
    for (const char *w = ", clock source "; *w; w++)
        *e++ = *w;
    for (const char *w = source; *w && *w != '\n' && e < detail + sizeof(detail) - 1; w++)
        *e++ = *w;
    *e = 0;
    check("reports the time left", left > 0 && left <= 5 * SEC && left + slept >= 5 * SEC - 5 * MS, detail);
    poker = u_fork_child(poke_when_asleep, &self);
    long long target = now(CLK_REALTIME) + 5 * SEC;
    expect("interrupted absolute sleep: EINTR", nsleep(CLK_RT_ALARM, 1, target, &rem), -EINTR);
    expect("the handler ran again", handled, 2);
    expect("the signal's sender again", u_reap(poker), 0);
}

void timer_descriptors()
{
    for (int clock : ALARM_CLOCKS) {
        long fd = u_sys(__NR_timerfd_create, clock, 0);
        check("timerfd on an alarm clock", fd >= 0, "refused");
        uitimerspec t = { { 0, 0 }, { 0, 20 * MS } };
        long long t0 = now(CLK_MONOTONIC);
        expect("timerfd_settime 20 ms", u_sys(__NR_timerfd_settime, fd, 0, (long)&t, 0), 0);
        struct pollfd p = { (int)fd, POLLIN, 0 };
        expect("poll sees it", p_poll(&p, 1, (int)(GUARD_SEC * 1000)), 1);
        uint64_t ticks = 0;
        expect("one expiry", p_read((int)fd, &ticks, 8), 8);
        expect("count", (long)ticks, 1);
        check("not before its time", now(CLK_MONOTONIC) - t0 >= 20 * MS, "early");

        // Periodic, read late: the missed periods are counted.
        t = { { 0, 10 * MS }, { 0, 10 * MS } };
        u_sys(__NR_timerfd_settime, fd, 0, (long)&t, 0);
        p_sleep_ms(55);
        p_read((int)fd, &ticks, 8);
        check("missed periods counted", ticks >= 5, "too few");
        uitimerspec cur = {};
        u_sys(__NR_timerfd_gettime, fd, (long)&cur);
        expect("interval kept", cur.interval.nsec, 10 * MS);
        check("next within a period", cur.value.sec == 0 && cur.value.nsec <= 10 * MS, "too far");
        p_close((int)fd);
    }
}

int unprivileged(void *)
{
    // The child judges itself alone: an earlier failure is the parent's.
    all_ok = true;
    u_setresuid(65534, 65534, 65534);
    usigevent ev = {};
    ev.signo = SIGUSR1;
    ev.notify = SIGEV_NONE_;
    int id;
    expect("timer_create without CAP_WAKE_ALARM: EPERM", timer_create(CLK_RT_ALARM, &ev, &id), -EPERM);
    expect("boot-time alarm too: EPERM", timer_create(CLK_BT_ALARM, &ev, &id), -EPERM);
    expect("clock_nanosleep without CAP_WAKE_ALARM: EPERM", nsleep(CLK_BT_ALARM, 0, MS), -EPERM);
    uts t;
    expect("reading the clock needs nothing", clock_gettime(CLK_RT_ALARM, &t), 0);
    return all_ok ? 0 : 1;
}

} // namespace

int main(int, char **, char **)
{
    clocks_read();
    posix_timers();
    sleeps();
    timer_descriptors();
    expect("unprivileged", u_fork_wait(unprivileged, nullptr), 0);
    return all_ok ? 0 : 1;
}
