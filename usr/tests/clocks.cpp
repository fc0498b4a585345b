// The clock calls: every system clock reads and reports a resolution, the
// monotonic ones never go back, sleeps last at least what was asked, and bad
// ids, times, pointers and missing permission get their errors.
#include <tovra_user.h>
#include <uapi/tovra/time.h>
#include <uapi/tovra/timex.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/wait.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

void check_true(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, ok ? "" : detail);
    all_ok &= ok;
}

// "what (clock)": the result lines name the clock they are about.
const char *on(const char *what, const char *clock)
{
    static char buf[96];
    size_t n = 0;
    for (const char *p = what; *p && n < sizeof(buf) - 1; p++)
        buf[n++] = *p;
    for (const char *p = " ("; *p && n < sizeof(buf) - 1; p++)
        buf[n++] = *p;
    for (const char *p = clock; *p && n < sizeof(buf) - 2; p++)
        buf[n++] = *p;
    buf[n++] = ')';
    buf[n] = 0;
    return buf;
}

long clock_gettime(long id, void *tp) { return u_sys(__NR_clock_gettime, id, (long)tp); }
long clock_getres(long id, void *tp) { return u_sys(__NR_clock_getres, id, (long)tp); }
long clock_settime(long id, const void *tp) { return u_sys(__NR_clock_settime, id, (long)tp); }
long clock_nanosleep(long id, int flags, const void *rq, void *rm)
{
    return u_sys(__NR_clock_nanosleep, id, flags, (long)rq, (long)rm);
}
long clock_adjtime(long id, void *tx) { return u_sys(__NR_clock_adjtime, id, (long)tx); }
long nanosleep(const void *rq, void *rm) { return u_sys(__NR_nanosleep, (long)rq, (long)rm); }
long gettimeofday(void *tv, void *tz) { return u_sys(__NR_gettimeofday, (long)tv, (long)tz); }
long settimeofday(const void *tv, const void *tz) { return u_sys(__NR_settimeofday, (long)tv, (long)tz); }
long adjtimex(void *tx) { return u_sys(__NR_adjtimex, (long)tx); }

constexpr long NSEC = 1000000000L;
constexpr long KERNEL_ADDR = 0xc0000000L;
constexpr long UNMAPPED = 0x1000;       // below the lowest mapping a program gets
// The last one straddles the end of user space.
const long bad_pointers[] = { KERNEL_ADDR, UNMAPPED, (long)0xfffffffcUL, KERNEL_ADDR - 2 };
// Kept in read-only data: a store into it faults.
const struct timespec ro_ts = { 1, 2 };

long long ns(const struct timespec &t) { return (long long)t.tv_sec * NSEC + t.tv_nsec; }

long long now(long id)
{
    struct timespec t = {};
    clock_gettime(id, &t);
    return ns(t);
}

struct clock_case {
    long id;
    const char *name;
    bool monotonic;
    bool sleeps;        // has high-resolution timers: nanosleep works on it
    long max_res;       // the coarsest resolution it may report
};

const clock_case clocks[] = {
    { CLOCK_REALTIME, "realtime", false, true, 4000000 },
    { CLOCK_MONOTONIC, "monotonic", true, true, 4000000 },
    { CLOCK_MONOTONIC_RAW, "monotonic raw", true, false, 4000000 },
    { CLOCK_REALTIME_COARSE, "realtime coarse", false, false, 4000000 },
    { CLOCK_MONOTONIC_COARSE, "monotonic coarse", true, false, 4000000 },
    { CLOCK_BOOTTIME, "boottime", true, true, 4000000 },
    { CLOCK_TAI, "tai", false, true, 4000000 },
};

constexpr unsigned NCLOCKS = sizeof(clocks) / sizeof(clocks[0]);

// Never registered, or beyond the table.
const long invalid_ids[] = { 10, 12, 15, 16, 100, 0x7fffffff };

void every_clock_reads()
{
    for (const auto &c : clocks) {
        struct timespec t = { -1, -1 };
        check(on("gettime", c.name), clock_gettime(c.id, &t), 0);
        check_true(on("gettime is a valid time", c.name), t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < NSEC,
                   "time out of range");
        struct timespec r = { -1, -1 };
        check(on("getres", c.name), clock_getres(c.id, &r), 0);
        check_true(on("resolution is above 0 and at most one tick", c.name),
                   r.tv_sec == 0 && r.tv_nsec > 0 && r.tv_nsec <= c.max_res, "bad resolution");
        check(on("getres without a buffer", c.name), clock_getres(c.id, nullptr), 0);
        for (long bad : bad_pointers) {
            check(on("gettime to a bad pointer", c.name), clock_gettime(c.id, (void *)bad), -EFAULT);
            check(on("getres to a bad pointer", c.name), clock_getres(c.id, (void *)bad), -EFAULT);
        }
        check(on("gettime into read-only data", c.name), clock_gettime(c.id, (void *)&ro_ts), -EFAULT);
        if (!c.monotonic)
            continue;
        long long prev = now(c.id), back = 0;
        for (int i = 0; i < 20000; i++) {
            long long cur = now(c.id);
            if (cur < prev)
                back++;
            prev = cur;
        }
        check(on("never goes back across many reads", c.name), back, 0);
    }
    // The coarse clocks count ticks.
    struct timespec r = {};
    clock_getres(CLOCK_MONOTONIC_COARSE, &r);
    check("coarse resolution is one tick", r.tv_nsec, 4000000);
}

void invalid_clock_ids()
{
    struct timespec t = { 0, 1000 };
    struct timex tx = {};
    for (long id : invalid_ids) {
        check("gettime of an invalid clock", clock_gettime(id, &t), -EINVAL);
        check("getres of an invalid clock", clock_getres(id, &t), -EINVAL);
        check("settime of an invalid clock", clock_settime(id, &t), -EINVAL);
        check("nanosleep on an invalid clock", clock_nanosleep(id, 0, &t, nullptr), -EINVAL);
        check("adjtime of an invalid clock", clock_adjtime(id, &tx), -EINVAL);
    }
    // Clocks that read but cannot be set, adjusted or slept on.
    for (const auto &c : clocks) {
        if (c.id != CLOCK_REALTIME) {
            struct timespec cur = {};
            clock_gettime(c.id, &cur);
            check("settime of a clock that cannot be set", clock_settime(c.id, &cur), -EINVAL);
            check("adjtime of a clock that cannot be adjusted", clock_adjtime(c.id, &tx), -EOPNOTSUPP);
        }
        if (!c.sleeps)
            check("nanosleep on a clock without timers", clock_nanosleep(c.id, 0, &t, nullptr), -EOPNOTSUPP);
    }
}

// A sleep lasts at least what was asked, on every clock that sleeps,
// relative and absolute; the monotonic clocks move at least as far.
void sleeps_last_long_enough()
{
    constexpr long REQ = 20000000;      // 20 ms, five ticks
    constexpr long SHORT = 500000000;
    struct timespec zero = { 0, 0 };
    long long t0 = now(CLOCK_MONOTONIC);
    check("nanosleep of zero", nanosleep(&zero, nullptr), 0);
    // Generous bounds: a busy host may stall the machine for a while.
    check_true("nanosleep of zero does not sleep", now(CLOCK_MONOTONIC) - t0 < SHORT, "slept");

    long long before[NCLOCKS];
    for (unsigned i = 0; i < NCLOCKS; i++)
        before[i] = now(clocks[i].id);
    struct timespec rq = { 0, REQ }, rm = { 7, 7 };
    check("nanosleep 20 ms", nanosleep(&rq, &rm), 0);
    for (unsigned i = 0; i < NCLOCKS; i++) {
        if (!clocks[i].monotonic)
            continue;
        long long slack = clocks[i].id == CLOCK_MONOTONIC_COARSE ? 4000000 : 0;
        check_true(on("moved at least the sleep", clocks[i].name),
                   now(clocks[i].id) - before[i] >= REQ - slack,
                   "clock moved less than the sleep");
    }
    check("an uninterrupted sleep leaves the remainder alone", rm.tv_sec, 7);

    for (const auto &c : clocks) {
        if (!c.sleeps)
            continue;
        long long a = now(CLOCK_MONOTONIC);
        check(on("relative clock_nanosleep", c.name), clock_nanosleep(c.id, 0, &rq, nullptr), 0);
        check_true(on("relative sleep lasted", c.name), now(CLOCK_MONOTONIC) - a >= REQ, "woke early");
        long long target = now(c.id) + REQ;
        struct timespec abs = { (long)(target / NSEC), (long)(target % NSEC) };
        check(on("absolute clock_nanosleep", c.name), clock_nanosleep(c.id, TIMER_ABSTIME, &abs, nullptr), 0);
        check_true(on("absolute sleep reached its time", c.name), now(c.id) >= target, "woke early");
        a = now(CLOCK_MONOTONIC);
        abs = { 0, 1 };     // long past on every clock
        check(on("absolute time in the past", c.name),
              clock_nanosleep(c.id, TIMER_ABSTIME, &abs, nullptr), 0);
        check_true(on("past time does not sleep", c.name), now(CLOCK_MONOTONIC) - a < SHORT, "slept");
    }
}

void invalid_times()
{
    static const struct timespec bad[] = {
        { 0, NSEC }, { 0, -1 }, { -1, 0 }, { -1, -1 }, { 0, 0x7fffffff }, { (long)0x80000000UL, 0 },
    };
    for (const auto &t : bad) {
        check("nanosleep of an invalid time", nanosleep(&t, nullptr), -EINVAL);
        check("clock_nanosleep of an invalid time", clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr),
              -EINVAL);
        check("absolute clock_nanosleep of an invalid time",
              clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr), -EINVAL);
        check("clock_settime of an invalid time", clock_settime(CLOCK_REALTIME, &t), -EINVAL);
    }
    static const struct timeval bad_tv[] = { { 5, 1000000 }, { 5, -1 }, { 5, 4294968 }, { -1, 0 } };
    for (const auto &tv : bad_tv)
        check("settimeofday of an invalid time", settimeofday(&tv, nullptr), -EINVAL);
    for (long bad : bad_pointers) {
        check("nanosleep from a bad pointer", nanosleep((void *)bad, nullptr), -EFAULT);
        check("clock_nanosleep from a bad pointer", clock_nanosleep(CLOCK_MONOTONIC, 0, (void *)bad, nullptr),
              -EFAULT);
        check("clock_settime from a bad pointer", clock_settime(CLOCK_REALTIME, (void *)bad), -EFAULT);
        check("gettimeofday to a bad time", gettimeofday((void *)bad, nullptr), -EFAULT);
        struct timeval tv;
        check("gettimeofday to a bad zone", gettimeofday(&tv, (void *)bad), -EFAULT);
        check("settimeofday from a bad time", settimeofday((void *)bad, nullptr), -EFAULT);
        check("time to a bad pointer", u_sys(__NR_time, bad), -EFAULT);
        check("stime from a bad pointer", u_sys(__NR_stime, bad), -EFAULT);
        check("adjtimex on a bad pointer", adjtimex((void *)bad), -EFAULT);
        check("clock_adjtime on a bad pointer", clock_adjtime(CLOCK_REALTIME, (void *)bad), -EFAULT);
    }
}

void time_of_day()
{
    struct timeval tv = {};
    struct timezone tz = { -1, -1 };
    check("gettimeofday", gettimeofday(&tv, &tz), 0);
    check_true("microseconds in range", tv.tv_usec >= 0 && tv.tv_usec < 1000000, "out of range");
    // time() is the coarse clock: the last tick's second, never ahead of
    // the precise one, and late by as much as a loaded host delays ticks.
    long t = u_sys(__NR_time, 0);
    struct timeval after = {};
    gettimeofday(&after, nullptr);
    check_true("time without a pointer matches gettimeofday",
               t >= tv.tv_sec - 5 && t <= after.tv_sec, "seconds differ");
    long stored = 0;
    long r = u_sys(__NR_time, (long)&stored);
    check("time stores what it returns", stored, r);
    struct timespec rt = {};
    clock_gettime(CLOCK_REALTIME, &rt);
    check_true("realtime clock matches gettimeofday", rt.tv_sec >= tv.tv_sec && rt.tv_sec <= tv.tv_sec + 1,
               "seconds differ");

    // With the right to: set the clock to what it reads (nothing else moves).
    check("gettimeofday again", gettimeofday(&tv, nullptr), 0);
    check("settimeofday to now", settimeofday(&tv, nullptr), 0);
    clock_gettime(CLOCK_REALTIME, &rt);
    check("clock_settime to now", clock_settime(CLOCK_REALTIME, &rt), 0);
    check_true("the clock stays where it was", now(CLOCK_REALTIME) - ns(rt) < NSEC, "clock moved");
}

// A test time daemon's read-only query and the modes that are refused.
void adjtimex_queries()
{
    struct timex tx = {};
    long state = adjtimex(&tx);
    check_true("adjtimex read-only query", state >= TIME_OK && state <= TIME_ERROR, "bad clock state");
    check("reports the tolerance", tx.tolerance, 32768000);
    check("reports the precision", tx.precision, 1);
    check("reports the tick", tx.tick, 10000);
    check_true("reports the time", tx.time.tv_sec > 0, "no time");
    struct timex tx2 = {};
    check("clock_adjtime of realtime agrees", clock_adjtime(CLOCK_REALTIME, &tx2), state);
    check("same tick", tx2.tick, tx.tick);
    tx = {};
    tx.modes = ADJ_OFFSET_SS_READ;
    check("reading the remaining slew", adjtimex(&tx), state);

    static const struct {
        unsigned int modes;
        long tick;
        long ret;
    } bad[] = {
        { 0x8000, 10000, -EINVAL },         // old style without single shot
        { 0xa000, 10000, -EINVAL },
        { ADJ_TICK, 8999, -EINVAL },
        { ADJ_TICK, 11001, -EINVAL },
        { ADJ_TICK, -1, -EINVAL },
    };
    for (const auto &b : bad) {
        tx = {};
        tx.modes = b.modes;
        tx.tick = b.tick;
        check("adjtimex refuses bad modes", adjtimex(&tx), b.ret);
    }
    tx = {};
    check("tick unchanged", (adjtimex(&tx), tx.tick), 10000);
}

int without_sys_time(void *)
{
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct d[2];
    if (u_sys(__NR_capget, (long)&h, (long)d))
        return 100;
    d[0].effective &= ~(1U << CAP_SYS_TIME);
    if (u_sys(__NR_capset, (long)&h, (long)d))
        return 101;
    int fails = 0;
    auto expect = [&](const char *name, long got, long want) { fails += !u_expect(name, got, want); };
    struct timeval tv = {};
    gettimeofday(&tv, nullptr);
    expect("settimeofday without the capability", settimeofday(&tv, nullptr), -EPERM);
    struct timezone tz = { 0, 0 };
    expect("settimeofday of the zone without the capability", settimeofday(nullptr, &tz), -EPERM);
    long t = tv.tv_sec;
    expect("stime without the capability", u_sys(__NR_stime, (long)&t), -EPERM);
    struct timespec ts = { tv.tv_sec, 0 };
    expect("clock_settime without the capability", clock_settime(CLOCK_REALTIME, &ts), -EPERM);
    struct timex tx = {};
    tx.modes = ADJ_TICK;
    tx.tick = 10000;
    expect("adjtimex setting the tick without the capability", adjtimex(&tx), -EPERM);
    tx = {};
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    expect("adjtime slew without the capability", adjtimex(&tx), -EPERM);
    tx = {};
    tx.modes = ADJ_OFFSET_SS_READ | ADJ_SETOFFSET;
    expect("stepping the clock without the capability", clock_adjtime(CLOCK_REALTIME, &tx), -EPERM);
    tx = {};
    long state = adjtimex(&tx);
    fails += !u_expect("adjtimex query without the capability", state >= 0 && state <= TIME_ERROR, 1);
    tx = {};
    tx.modes = ADJ_OFFSET_SS_READ;
    fails += !u_expect("slew read without the capability", adjtimex(&tx) >= 0, 1);
    return fails;
}

// The signal interface as i386 user space sees it, for the one case that
// needs a handler.
struct user_sigaction {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    unsigned long mask[2];
};

extern "C" void clocks_restorer();
asm(".text\n"
    ".globl clocks_restorer\n"
    "clocks_restorer:\n"
    "    movl $173, %eax\n"    // rt_sigreturn
    "    int $0x80\n");

void on_usr1(int) {}

int interrupted_sleeper(void *)
{
    struct timespec rq = { 5, 0 }, rm = { -1, -1 }, t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    long r = nanosleep(&rq, &rm);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    int fails = 0;
    fails += !u_expect("interrupted nanosleep returns -EINTR", r, -EINTR);
    // The remainder is what was left when the signal came: no more than
    // the request less the time slept, however slow the host.
    long long left = ns(rm), slept = ns(t1) - ns(t0);
    fails += !u_expect("remainder is less than the request and at least what was not slept",
                       left > 0 && left < 5LL * NSEC && left >= 5LL * NSEC - slept, 1);
    return fails;
}

void interrupted_sleep_reports_the_remainder()
{
    // An SA_SIGINFO frame: the restorer calls rt_sigreturn.
    user_sigaction sa = { (unsigned long)on_usr1, SA_RESTORER | SA_SIGINFO, (unsigned long)clocks_restorer,
                          { 0, 0 } };
    long r = u_sys(__NR_rt_sigaction, SIGUSR1, (long)&sa, 0, 8);
    check("rt_sigaction", r, 0);
    long pid = u_fork();
    if (pid == 0)
        u_exit(interrupted_sleeper(nullptr));
    // Once the child sleeps: a signal before the call would be handled
    // first and the sleep then last its full five seconds.
    static_assert(__NR_nanosleep == 162);
    int status = -1;
    bool gone = false;
    while (!u_in_syscall(pid, __NR_nanosleep) && !gone) {
        gone = u_wait4(pid, &status, WNOHANG, nullptr) == pid;
        u_sched_yield();
    }
    check("the sleeper sleeps", gone, false);
    if (gone)
        return;
    check("signal the sleeper", u_sys(__NR_kill, pid, SIGUSR1), 0);
    check("reap the sleeper", u_wait4(pid, &status, 0, nullptr), pid);
    check("the sleeper saw its remainder", status, 0);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    every_clock_reads();
    invalid_clock_ids();
    sleeps_last_long_enough();
    invalid_times();
    time_of_day();
    adjtimex_queries();
    check("permission checks in a child without CAP_SYS_TIME", u_fork_wait(without_sys_time, nullptr), 0);
    interrupted_sleep_reports_the_remainder();
    return all_ok ? 0 : 1;
}
