// Timer descriptors: relative and absolute one-shot timers, a periodic
// timer read late (the missed periods counted within what the elapsed time
// allows), getting and disarming, cancellation of absolute real-time timers
// when the clock is set (a blocked reader gets ECANCELED once), settings
// of one timer from several threads racing a clock being set, an expiry
// the clock was put back over, and bad input.
#include <tovra_user_timers.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/timerfd.h>

P_DEFINE_RESTORER;

namespace {

constexpr int CLK_BOOTTIME = 7;

long tfd(int clock, int flags = 0) { return u_sys(__NR_timerfd_create, clock, flags); }

uts ts_of(long long ns) { return { (long)(ns / SEC), (long)(ns % SEC) }; }

long settime(long fd, int flags, long long value, long long interval, uitimerspec *old = nullptr)
{
    uitimerspec t = { ts_of(interval), ts_of(value) };
    return u_sys(__NR_timerfd_settime, fd, flags, (long)&t, (long)old);
}

// The expiry count read, or 0 with *err set to the result.
uint64_t ticks(long fd, long *err)
{
    uint64_t v = 0;
    *err = p_read((int)fd, &v, sizeof(v));
    return *err == 8 ? v : 0;
}

void one_shot_and_periodic()
{
    long err;
    long fd = tfd(CLK_MONOTONIC);
    check("monotonic timerfd", fd >= 0, "create failed");
    long long t0 = now(CLK_MONOTONIC);
    expect("relative 20 ms", settime(fd, 0, 20 * MS, 0), 0);
    expect("blocking read: one expiry", (long)ticks(fd, &err), 1);
    check("not before its time", now(CLK_MONOTONIC) - t0 >= 20 * MS, "early");
    p_fcntl((int)fd, 4 /* F_SETFL */, P_O_NONBLOCK);
    expect("one-shot read again: EAGAIN", (ticks(fd, &err), err), -EAGAIN);

    // Absolute on the monotonic clock.
    long long target = now(CLK_MONOTONIC) + 30 * MS;
    expect("absolute monotonic", settime(fd, TFD_TIMER_ABSTIME, target, 0), 0);
    struct pollfd p = { (int)fd, POLLIN, 0 };
    expect("poll waits for it", p_poll(&p, 1, 10000), 1);
    check("at or after the target", now(CLK_MONOTONIC) >= target, "early");
    expect("then one expiry", (long)ticks(fd, &err), 1);

    // Periodic, 10 ms, read after about 100 ms: every period that passed
    // between the setting and the read, at once.
    long long s0 = now(CLK_MONOTONIC);
    settime(fd, 0, 10 * MS, 10 * MS);
    long long s1 = now(CLK_MONOTONIC);
    p_sleep_ms(100);
    long long r0 = now(CLK_MONOTONIC);
    uint64_t n = ticks(fd, &err);
    long long r1 = now(CLK_MONOTONIC);
    long lo = (long)((r0 - s1) / (10 * MS)), hi = (long)((r1 - s0) / (10 * MS));
    check("late read counts the missed periods", (long)n >= lo && (long)n <= hi && n >= 10,
               "count outside what the elapsed time allows");
    uitimerspec cur;
    expect("gettime", u_sys(__NR_timerfd_gettime, fd, (long)&cur), 0);
    expect("interval kept", cur.interval.nsec, 10 * MS);
    check("next expiry within a period", cur.value.sec == 0 && cur.value.nsec <= 10 * MS, "too far");

    uitimerspec old;
    expect("disarm with 0", settime(fd, 0, 0, 0, &old), 0);
    expect("returns the old interval", old.interval.nsec, 10 * MS);
    check("and the old remaining time", old.value.sec == 0 && old.value.nsec <= 10 * MS, "too far");
    expect("disarmed: gettime 0", (u_sys(__NR_timerfd_gettime, fd, (long)&cur), cur.value.nsec), 0);
    p_sleep_ms(20);
    expect("disarmed: nothing", (ticks(fd, &err), err), -EAGAIN);
    p_close((int)fd);
}

long long rt_now() { return now(CLK_REALTIME); }

long set_realtime(long long ns)
{
    uts t = ts_of(ns);
    return u_sys(__NR_clock_settime, CLK_REALTIME, (long)&t);
}

volatile long clock_set_result = 1;
void on_usr1(int) {}

// Sets the clock while the parent sleeps in its read; if it cannot, it
// interrupts the read so that the failure shows instead of a hang.
int step_clock(void *arg)
{
    long parent = (long)arg;
    if (!u_wait_asleep(parent)) {
        p_kill(parent, SIGUSR1);
        return 1;
    }
    clock_set_result = set_realtime(rt_now() + SEC);
    if (clock_set_result != 0)
        p_kill(parent, SIGUSR1);
    return 0;
}

void cancel_on_set()
{
    long err;
    long fd = tfd(CLK_REALTIME);
    long plain = tfd(CLK_REALTIME, TFD_NONBLOCK), mono = tfd(CLK_MONOTONIC, TFD_NONBLOCK);
    const int both = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
    long long far = rt_now() + 3600 * SEC;
    expect("absolute real-time with cancel-on-set", settime(fd, both, far, 0), 0);
    expect("cancel flag without absolute: accepted", settime(plain, TFD_TIMER_CANCEL_ON_SET, 3600 * SEC, 0), 0);
    expect("cancel flags on the monotonic clock", settime(mono, both, now(CLK_MONOTONIC) + 3600 * SEC, 0), 0);

    p_handle(SIGUSR1, on_usr1);
    long pid = u_spawn(step_clock, (void *)u_getpid(), 0, nullptr);
    expect("blocked reader: ECANCELED", (ticks(fd, &err), err), -ECANCELED);
    int status = -1;
    u_waitpid(pid, &status, 0);
    expect("the clock was set", clock_set_result, 0);
    expect("no effect without the absolute flag", (ticks(plain, &err), err), -EAGAIN);
    expect("no effect on the monotonic clock", (ticks(mono, &err), err), -EAGAIN);

    p_fcntl((int)fd, 4 /* F_SETFL */, P_O_NONBLOCK);
    expect("reported once: the next read is normal", (ticks(fd, &err), err), -EAGAIN);
    // Put the clock back: that is a setting too, which the next setting
    // of the timer reports.
    set_realtime(rt_now() - SEC);
    expect("a setting after a clock set: ECANCELED", settime(fd, both, far, 0), -ECANCELED);
    expect("then the timer is set normally", settime(fd, both, far, 0), 0);
    expect("and stays quiet", (ticks(fd, &err), err), -EAGAIN);
    // Leaving the list: a plain setting is not cancelled any more.
    settime(fd, TFD_TIMER_ABSTIME, far, 0);
    set_realtime(rt_now());
    expect("off the cancel list", (ticks(fd, &err), err), -EAGAIN);
    p_close((int)fd);
    p_close((int)plain);
    p_close((int)mono);
}

// Two threads set one absolute real-time timer at once, one always
// cancellable, one alternating that with a plain relative setting, while
// a third sets the clock and a fourth reads: the timer enters and leaves
// the cancel list from both at once. A second addition makes the list a
// cycle (the next clock setting never ends), a second removal writes
// through a poisoned link.
struct race {
    long fd;
    int iters;
    volatile int stop;
    volatile long sets;         // clock settings made
    volatile long bad;          // results outside what the call may give
    volatile long bad_result;
};

const int both = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;

void note_bad(race *r, long got)
{
    r->bad_result = got;
    __atomic_add_fetch(&r->bad, 1, __ATOMIC_RELAXED);
}

// Each setter goes on until it made its count and the clock was set at
// least a few times meanwhile, so that the settings overlap the list's walks.
template <bool alternate> int racing_setter(void *arg)
{
    auto *r = (race *)arg;
    long sets0 = r->sets;
    long long far = rt_now() + 3600 * SEC;
    for (int i = 0; i < r->iters || r->sets - sets0 < 8; i++) {
        long got = alternate && (i & 1) ? settime(r->fd, 0, 3600 * SEC, 0) : settime(r->fd, both, far, 0);
        if (got != 0 && got != -ECANCELED)
            note_bad(r, got);
    }
    return 0;
}

int racing_clock(void *arg)
{
    auto *r = (race *)arg;
    while (!r->stop) {
        if (long got = set_realtime(rt_now()))
            note_bad(r, got);
        __atomic_add_fetch(&r->sets, 1, __ATOMIC_RELAXED);
    }
    return 0;
}

int racing_reader(void *arg)
{
    auto *r = (race *)arg;
    long err;
    while (!r->stop) {
        ticks(r->fd, &err);
        if (err != -EAGAIN && err != -ECANCELED)
            note_bad(r, err);
    }
    return 0;
}

// After a round, alone: the timer still follows the rules, and what is
// wrong goes into *why.
bool cancel_rules_hold(long fd, const char **why)
{
    long err;
    long long far = rt_now() + 3600 * SEC;
    long first = settime(fd, both, far, 0);
    if (first != 0 && first != -ECANCELED)
        return *why = "cancellable setting failed", false;
    if (settime(fd, both, far, 0) != 0)
        return *why = "second cancellable setting not 0", false;
    set_realtime(rt_now());
    if ((ticks(fd, &err), err) != -ECANCELED)
        return *why = "clock set: no ECANCELED", false;
    if ((ticks(fd, &err), err) != -EAGAIN)
        return *why = "ECANCELED more than once", false;
    if (settime(fd, 0, 3600 * SEC, 0) != 0)
        return *why = "plain setting not 0", false;
    set_realtime(rt_now());
    if ((ticks(fd, &err), err) != -EAGAIN)
        return *why = "plain timer still cancelled", false;
    return true;
}

void settings_race_the_cancel_list()
{
    uint32_t mine = 0, masks[2];
    u_sched_getaffinity(0, sizeof(mine), &mine);
    int sets = race_cpu_sets(masks);
    for (int m = 0; m < sets; m++) {
        u_sched_setaffinity(0, sizeof(masks[m]), &masks[m]);
        long bad = 0, bad_result = 0, clock_sets = 0;
        const char *why = "";
        int failed_round = -1;
        for (int round = 0; round < 12; round++) {
            race r = {};
            r.fd = tfd(CLK_REALTIME, TFD_NONBLOCK);
            r.iters = 1500;
            const unsigned long share = 0x400 /* CLONE_FILES */;
            long pids[4] = { u_spawn(racing_clock, &r, share, nullptr),
                             u_spawn(racing_reader, &r, share, nullptr),
                             u_spawn(racing_setter<false>, &r, share, nullptr),
                             u_spawn(racing_setter<true>, &r, share, nullptr) };
            int status;
            u_waitpid(pids[2], &status, 0);
            u_waitpid(pids[3], &status, 0);
            r.stop = 1;
            u_waitpid(pids[0], &status, 0);
            u_waitpid(pids[1], &status, 0);
            bad += r.bad;
            if (r.bad)
                bad_result = r.bad_result;
            clock_sets += r.sets;
            if (failed_round < 0 && !cancel_rules_hold(r.fd, &why))
                failed_round = round;
            p_close((int)r.fd);
        }
        // Closed timers left on the list would be met here.
        set_realtime(rt_now());
        char name[80];
        expect(on_cpus(name, "racing settings give only 0 or ECANCELED", masks[m]), bad, 0);
        if (bad)
            expect(on_cpus(name, "the last bad result", masks[m]), bad_result, 0);
        check(on_cpus(name, "cancel-on-set holds after each race", masks[m]), failed_round < 0, why);
        check(on_cpus(name, "the clock was set during the races", masks[m]), clock_sets >= 12 * 8, "too few settings");
    }
    u_sched_setaffinity(0, sizeof(mine), &mine);
}

void bad_input()
{
    expect("boot-time clock: EINVAL", tfd(CLK_BOOTTIME), -EINVAL);
    expect("process CPU clock: EINVAL", tfd(CLK_PROCESS), -EINVAL);
    expect("bad creation flag: EINVAL", tfd(CLK_MONOTONIC, 1), -EINVAL);
    long fd = tfd(CLK_MONOTONIC, TFD_CLOEXEC);
    expect("TFD_CLOEXEC", p_fcntl((int)fd, P_F_GETFD), 1);
    expect("bad setting flag: EINVAL", settime(fd, 4, MS, 0), -EINVAL);
    uitimerspec t = { { 0, 0 }, { 0, 1000000000 } };
    expect("it_value nsec 1e9: EINVAL", u_sys(__NR_timerfd_settime, fd, 0, (long)&t, 0), -EINVAL);
    t = { { -1, 0 }, { 1, 0 } };
    expect("negative interval: EINVAL", u_sys(__NR_timerfd_settime, fd, 0, (long)&t, 0), -EINVAL);
    expect("new value at a bad address: EFAULT", u_sys(__NR_timerfd_settime, fd, 0, (long)P_KADDR, 0), -EFAULT);
    expect("old value at a bad address: EFAULT", settime(fd, 0, SEC, 0, (uitimerspec *)P_KADDR), -EFAULT);
    expect("gettime to a bad address: EFAULT", u_sys(__NR_timerfd_gettime, fd, (long)P_KADDR), -EFAULT);
    uint32_t small;
    expect("4-byte read: EINVAL", p_read((int)fd, &small, 4), -EINVAL);
    int pfd[2];
    p_pipe(pfd);
    expect("settime on a pipe: EINVAL", settime(pfd[0], 0, MS, 0), -EINVAL);
    expect("gettime on a pipe: EINVAL", u_sys(__NR_timerfd_gettime, pfd[0], (long)&t), -EINVAL);
    expect("settime on a closed descriptor: EBADF", settime(999, 0, MS, 0), -EBADF);
    p_close(pfd[0]);
    p_close(pfd[1]);
    // Closing an armed periodic timer stops it.
    settime(fd, 0, MS, MS);
    p_close((int)fd);
}

// A periodic real-time timer expires, then the clock is put back behind
// that expiry before anyone reads it: the expiry is still counted, once,
// whether a read or a gettime is the first to look at it.
void clock_put_back_over_an_expiry()
{
    constexpr int CLK_REALTIME_ALARM = 8;
    static const struct {
        const char *what;
        int clock;
        bool gettime_first;
    } cases[] = {
        { "clock put back, then read: the expiry", CLK_REALTIME, false },
        { "clock put back, gettime, then read: the expiry", CLK_REALTIME, true },
        { "alarm: clock put back, then read: the expiry", CLK_REALTIME_ALARM, false },
    };
    for (const auto &c : cases) {
        long err;
        long fd = tfd(c.clock, TFD_NONBLOCK);
        // Due at once, then every hour.
        settime(fd, TFD_TIMER_ABSTIME, rt_now(), 3600 * SEC);
        struct pollfd p = { (int)fd, POLLIN, 0 };
        long ready = p_poll(&p, 1, 10000);
        long back = set_realtime(rt_now() - 60 * SEC);
        if (c.gettime_first) {
            uitimerspec cur;
            u_sys(__NR_timerfd_gettime, fd, (long)&cur);
        }
        uint64_t n = ticks(fd, &err);
        set_realtime(rt_now() + 60 * SEC);
        if (ready != 1 || back != 0)
            check(c.what, false, "the timer did not expire or the clock was not set");
        else
            expect(c.what, (long)n, 1);
        p_close((int)fd);
    }
}

} // namespace

int main(int, char **, char **)
{
    // The programs run in any order: /proc may not be mounted yet.
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    one_shot_and_periodic();
    cancel_on_set();
    settings_race_the_cancel_list();
    clock_put_back_over_an_expiry();
    bad_input();
    return all_ok ? 0 : 1;
}
