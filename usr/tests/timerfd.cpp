// Timer descriptors: relative and absolute one-shot timers, a periodic
// timer read late (the missed periods counted within what the elapsed time
// allows), getting and disarming, cancellation of absolute real-time timers
// when the clock is set (a blocked reader gets ECANCELED once), and bad
// input.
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

} // namespace

int main(int, char **, char **)
{
    // The programs run in any order: /proc may not be mounted yet.
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    one_shot_and_periodic();
    cancel_on_set();
    bad_input();
    return all_ok ? 0 : 1;
}
