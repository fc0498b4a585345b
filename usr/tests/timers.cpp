// POSIX timers, CPU-time clocks, interval timers and alarm from user space:
// the error rules, settings read back, and CPU clocks that advance only
// while the process runs. Nothing here lets a signal fire: delivery to a
// handler is tested with the signal calls.
#include <tovra_user.h>
#include <tovra_user_timers.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    bool ok = got == want;
    u_report(name, ok, ok ? "" : "unexpected result");
    all_ok &= ok;
}

void check_true(const char *name, bool ok)
{
    u_report(name, ok, ok ? "" : "condition false");
    all_ok &= ok;
}

// A failure's detail: "clock C: X and Y us".
void check_times(const char *name, bool ok, int clock, long long x_ns, long long y_ns)
{
    char detail[64], *p = detail;
    for (const char *t = "clock "; *t;)
        *p++ = *t++;
    if (clock < 0) {
        *p++ = '-';
        clock = -clock;
    }
    p = u_put_decimal(p, (unsigned long)clock);
    *p++ = ':';
    *p++ = ' ';
    p = u_put_decimal(p, (unsigned long)(x_ns / 1000));
    for (const char *t = " and "; *t;)
        *p++ = *t++;
    p = u_put_decimal(p, (unsigned long)(y_ns / 1000));
    for (const char *t = " us"; *t;)
        *p++ = *t++;
    *p = 0;
    u_report(name, ok, detail);
    all_ok &= ok;
}


constexpr long KERNEL_ADDR = 0xc0000000L;


long timer_settime(int id, int flags, const uitimerspec *n, uitimerspec *o)
{
    return u_sys(__NR_timer_settime, id, flags, (long)n, (long)o);
}
long timer_gettime(int id, uitimerspec *cur) { return u_sys(__NR_timer_gettime, id, (long)cur); }
long clock_settime(int clock, const uts *tp) { return u_sys(__NR_clock_settime, clock, (long)tp); }
long clock_getres(int clock, uts *tp) { return u_sys(__NR_clock_getres, clock, (long)tp); }
long clock_nanosleep(int clock, int flags, const uts *rq, uts *rm)
{
    return u_sys(__NR_clock_nanosleep, clock, flags, (long)rq, (long)rm);
}
long setitimer(int which, const uitimerval *v, uitimerval *o)
{
    return u_sys(__NR_setitimer, which, (long)v, (long)o);
}
long getitimer(int which, uitimerval *v) { return u_sys(__NR_getitimer, which, (long)v); }
long alarm(unsigned int s) { return u_sys(__NR_alarm, (long)s); }

long long us(const utv &t) { return (long long)t.sec * 1000000 + t.usec; }


// Monotonic time since start, in microseconds, rounded up: what a timer set
// at start may have run down by now.
long long us_since(long long start) { return (now(CLK_MONOTONIC) - start + 999) / 1000; }

void sleep_ms(long ms)
{
    uts t = { ms / 1000, (long)((ms % 1000) * MS) };
    clock_nanosleep(CLK_MONOTONIC, 0, &t, nullptr);
}

// Mostly user time: the clock is read only every so often.
void busy_ms(long ms)
{
    long long end = now(CLK_MONOTONIC) + ms * MS;
    do {
        for (int i = 0; i < 20000; i++)
            asm volatile("" ::: "memory");
    } while (now(CLK_MONOTONIC) < end);
}

// Burns CPU until advanced() reaches want or 3 s of wall time pass: a loaded
// host gives the guest less CPU than wall time, so a fixed burn may not do.
template <typename F> long long busy_until(F advanced, long long want)
{
    long long end = now(CLK_MONOTONIC) + 3 * SEC;
    long long got;
    while ((got = advanced()) < want && now(CLK_MONOTONIC) < end)
        busy_ms(4);
    return got;
}

void timer_calls()
{
    static const int bad_clocks[] = { 10, 12, 16, -1 - 0x7ffff, cpuclock(0, 3, false) };
    int id = -1;
    for (int c : bad_clocks)
        check("timer_create bad clock", timer_create(c, nullptr, &id), -EINVAL);
    check("timer_create clock without timers", timer_create(4, nullptr, &id), -EOPNOTSUPP);

    static const struct {
        int notify, signo;
        long want;
    } events[] = {
        { SIGEV_SIGNAL_, 9, -EINVAL }, { SIGEV_SIGNAL_, 19, -EINVAL }, { SIGEV_SIGNAL_, 65, -EINVAL },
        { SIGEV_SIGNAL_, 0, -EINVAL }, { 3, 10, -EINVAL }, { SIGEV_SIGNAL_, 64, 0 }, { SIGEV_NONE_, 0, 0 },
    };
    int ids[8], n = 0;
    for (const auto &e : events) {
        usigevent ev = { 0, e.signo, e.notify, {} };
        long r = timer_create(CLK_MONOTONIC, &ev, &id);
        check("timer_create sigevent", r, e.want);
        if (r == 0)
            ids[n++] = id;
    }
    check("timer_create default", timer_create(CLK_REALTIME, nullptr, &id), 0);
    ids[n++] = id;
    check("timer_create bad id pointer", timer_create(CLK_MONOTONIC, nullptr, (int *)KERNEL_ADDR), -EFAULT);
    check("timer_create bad sigevent pointer",
          timer_create(CLK_MONOTONIC, (const usigevent *)KERNEL_ADDR, &id), -EFAULT);
    bool distinct = true;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            distinct &= ids[i] != ids[j] && ids[i] >= 0;
    check_true("timer ids distinct", distinct);

    // Round trip, and the time left going down.
    int t = ids[n - 1];
    uitimerspec set = { { 1, 0 }, { 5, 0 } }, cur = {}, old = {};
    // A loaded host may stall between the calls: the value read back is
    // bounded by the time that really passed.
    long long set_at = now(CLK_MONOTONIC);
    check("timer_settime", timer_settime(t, 0, &set, nullptr), 0);
    check("timer_gettime", timer_gettime(t, &cur), 0);
    check("interval read back", ns(cur.interval), SEC);
    check_true("value read back",
               ns(cur.value) >= 5 * SEC - (now(CLK_MONOTONIC) - set_at) && ns(cur.value) <= 5 * SEC);
    long long first = ns(cur.value);
    sleep_ms(30);
    timer_gettime(t, &cur);
    check_true("time left goes down", ns(cur.value) <= first - 20 * MS);
    uitimerspec zero = {};
    check("timer_settime old value", timer_settime(t, 0, &zero, &old), 0);
    check("old interval", ns(old.interval), SEC);
    check_true("old value", ns(old.value) >= 5 * SEC - (now(CLK_MONOTONIC) - set_at));
    timer_gettime(t, &cur);
    check("disarmed", ns(cur.value), 0);
    check("timer_getoverrun of a fresh timer", timer_getoverrun(t), 0);

    static const uitimerspec bad[] = { { { 0, 0 }, { -1, 0 } }, { { 0, 0 }, { 0, (long)SEC } },
                                       { { 0, -1 }, { 1, 0 } } };
    for (const auto &b : bad)
        check("timer_settime bad value", timer_settime(t, 0, &b, nullptr), -EINVAL);
    check("timer_settime null", timer_settime(t, 0, nullptr, nullptr), -EINVAL);
    check("timer_settime bad pointer", timer_settime(t, 0, (const uitimerspec *)KERNEL_ADDR, nullptr), -EFAULT);
    check("timer_gettime bad pointer", timer_gettime(t, (uitimerspec *)KERNEL_ADDR), -EFAULT);

    for (int i = 0; i < n; i++) {
        check("timer_delete", timer_delete(ids[i]), 0);
        check("gettime after delete", timer_gettime(ids[i], &cur), -EINVAL);
        check("settime after delete", timer_settime(ids[i], 0, &set, nullptr), -EINVAL);
        check("getoverrun after delete", timer_getoverrun(ids[i]), -EINVAL);
        check("delete after delete", timer_delete(ids[i]), -EINVAL);
    }
    check("timer_delete unknown id", timer_delete(12345), -EINVAL);
    check("timer_getoverrun negative id", timer_getoverrun(-1), -EINVAL);
}

void itimer_calls()
{
    uitimerval v = { { 2, 0 }, { 3, 0 } }, g = {}, o = {};
    long long set_at = now(CLK_MONOTONIC);
    check("setitimer real", setitimer(0, &v, nullptr), 0);
    check("getitimer real", getitimer(0, &g), 0);
    check("itimer interval back", us(g.interval), 2000000);
    check_true("itimer value back", us(g.value) >= 3000000 - us_since(set_at) && us(g.value) <= 3000000);
    uitimerval zero = {};
    check("setitimer disarm", setitimer(0, &zero, &o), 0);
    check_true("setitimer old value", us(o.value) >= 3000000 - us_since(set_at) && us(o.interval) == 2000000);
    getitimer(0, &g);
    check("disarmed itimer", us(g.value), 0);

    uitimerval badv = { { 0, 0 }, { 0, 1000000 } };
    check("setitimer usec 1000000", setitimer(0, &badv, nullptr), -EINVAL);
    check("setitimer which 3", setitimer(3, &v, nullptr), -EINVAL);
    check("getitimer which 3", getitimer(3, &g), -EINVAL);
    check("getitimer null", getitimer(0, nullptr), -EFAULT);
    check("getitimer bad pointer", getitimer(0, (uitimerval *)KERNEL_ADDR), -EFAULT);
    check("setitimer bad pointer", setitimer(0, (const uitimerval *)KERNEL_ADDR, nullptr), -EFAULT);
    set_at = now(CLK_MONOTONIC);
    check("setitimer null value disarms", setitimer(0, &v, nullptr), 0);
    check("setitimer null value", setitimer(0, nullptr, &o), 0);
    check_true("setitimer null value old", us(o.value) >= 3000000 - us_since(set_at) && us(o.value) > 0);
    getitimer(0, &g);
    check("null value disarmed", us(g.value), 0);

    check("alarm none pending", alarm(100), 0);
    check("alarm returns the old seconds", alarm(0), 100);
    check("alarm cancelled", alarm(0), 0);
    // Just under a second: a stalled host does not let it fire first.
    uitimerval small = { { 0, 0 }, { 0, 999999 } };
    setitimer(0, &small, nullptr);
    check("alarm with microseconds left", alarm(0), 1);

    // Virtual time is this process's user time only.
    uitimerval virt = { { 0, 0 }, { 10, 0 } };
    check("setitimer virtual", setitimer(1, &virt, nullptr), 0);
    getitimer(1, &g);
    long long before = us(g.value);
    sleep_ms(60);
    getitimer(1, &g);
    check_true("virtual timer still while asleep", before - us(g.value) <= 20000);
    long long ran = busy_until([&] { getitimer(1, &g); return before - us(g.value); }, 40000);
    check_true("virtual timer runs while busy", ran >= 40000);
    check("virtual disarm", setitimer(1, &zero, nullptr), 0);
}

void cpu_clocks()
{
    uts res = {};
    check("getres process clock", clock_getres(CLK_PROCESS, &res), 0);
    check("process clock in ns", ns(res), 1);
    check("getres profiling clock", clock_getres(cpuclock(0, 0, false), &res), 0);
    check("profiling clock in ticks", ns(res), 4 * MS);
    check("getres null pointer", clock_getres(CLK_MONOTONIC, nullptr), 0);
    uts t = {};
    check("settime process clock id", clock_settime(CLK_PROCESS, &t), -EINVAL);
    check("settime cpu clock", clock_settime(cpuclock(0, 2, false), &t), -EPERM);
    check("gettime clock 10", clock_gettime(10, &t), -EINVAL);
    check("gettime bad pointer", clock_gettime(CLK_PROCESS, (uts *)KERNEL_ADDR), -EFAULT);
    check("gettime other process", clock_gettime(cpuclock(0x3ffff, 2, false), &t), -EINVAL);
    uts rq = { 0, (long)MS };
    check("nanosleep own thread clock", clock_nanosleep(cpuclock(0, 2, true), 0, &rq, nullptr), -EINVAL);
    check("nanosleep own thread clock by id",
          clock_nanosleep(cpuclock((int)u_gettid(), 2, true), 0, &rq, nullptr), -EINVAL);
    check("nanosleep thread clock id 3", clock_nanosleep(CLK_THREAD, 0, &rq, nullptr), -EOPNOTSUPP);
    check("nanosleep raw clock", clock_nanosleep(4, 0, &rq, nullptr), -EOPNOTSUPP);
    uts badrq = { 0, (long)SEC };
    check("nanosleep bad request", clock_nanosleep(CLK_MONOTONIC, 0, &badrq, nullptr), -EINVAL);

    const int clocks[] = { CLK_PROCESS, CLK_THREAD, cpuclock((int)u_getpid(), 2, false),
                           cpuclock(0, 0, false), cpuclock(0, 1, true) };
    for (int c : clocks) {
        // What the process ran around the sleep counts, and a loaded host
        // may stretch it at will: the clock must fall behind the monotonic
        // one by most of the sleep, which it would not if it ran asleep.
        long long m = now(CLK_MONOTONIC);
        long long a = now(c);
        sleep_ms(60);
        long long b = now(c);
        long long elapsed = now(CLK_MONOTONIC) - m;
        long long ran = busy_until([&] { return now(c) - b; }, 40 * MS);
        check_times("cpu clock still while asleep", b - a <= elapsed - 30 * MS, c, b - a, elapsed);
        check_times("cpu clock runs while busy", ran >= 40 * MS, c, ran, 40 * MS);
    }

    // A CPU-time timer fires only as the process runs.
    usigevent none = { 0, 0, SIGEV_NONE_, {} };
    int id;
    check("cpu timer create", timer_create(CLK_PROCESS, &none, &id), 0);
    uitimerspec set = { { 0, 0 }, { 0, (long)(30 * MS) } }, cur = {};
    long long m = now(CLK_MONOTONIC), p = now(CLK_PROCESS);
    check("cpu timer set", timer_settime(id, 0, &set, nullptr), 0);
    sleep_ms(60);
    timer_gettime(id, &cur);
    long long ran = now(CLK_PROCESS) - p, elapsed = now(CLK_MONOTONIC) - m;
    // Only what it ran around the sleep counts: the timer is left running
    // unless the host stretched that to the timer's whole time, and the
    // sleep never counts.
    check_true("cpu timer waits while asleep",
               (ns(cur.value) > 0 || ran >= 30 * MS) && ran <= elapsed - 30 * MS);
    long long end = now(CLK_MONOTONIC) + 3 * SEC;
    do {
        busy_ms(4);
        timer_gettime(id, &cur);
    } while (ns(cur.value) != 0 && now(CLK_MONOTONIC) < end);
    check("cpu timer expired", ns(cur.value), 0);
    check("cpu timer delete", timer_delete(id), 0);
}

} // namespace

int main(int, char **, char **)
{
    timer_calls();
    itimer_calls();
    cpu_clocks();
    return all_ok ? 0 : 1;
}
