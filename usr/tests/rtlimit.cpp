// The limit on real-time running without a sleep (RLIMIT_RTTIME): a FIFO
// process that never sleeps gets SIGXCPU at the soft limit, again a second
// later (the soft limit moves up by a second each time), and SIGKILL at the
// hard limit, the soft limit never moving past the hard one.
#include <tovra_user.h>
#include <uapi/tovra/signal.h>

extern "C" void sig_restorer();
asm(".text\n.globl sig_restorer\nsig_restorer:\n\tpopl %eax\n\tmovl $119, %eax\n\tint $0x80\n");

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

void check_true(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

struct k_sigaction {
    unsigned long handler, flags, restorer;
    uint32_t mask[2];
};
struct k_rlimit {
    unsigned long cur, max;
};
struct k_timespec {
    long sec, nsec;
};
struct k_rusage {
    long utime_sec, utime_usec, stime_sec, stime_usec;
    long rest[14];
};
static_assert(sizeof(k_rusage) == 72);

constexpr int RLIMIT_RTTIME_ = 15;
// The calling thread's user and system time: charged by the ticks that
// find it running, the ticks the limit counts.
constexpr int CLOCK_MONOTONIC_ = 1, CLOCK_THREAD_TICKS = (~0 << 3) | 0 /* PROF */ | 4 /* thread */;
constexpr int WNOHANG_ = 1;
constexpr long long MS = 1000000;
constexpr unsigned long SOFT_US = 100000, HARD_US = 1300000;

long long clock_ns(int clock)
{
    k_timespec t = {};
    u_sys(__NR_clock_gettime, clock, (long)&t);
    return (long long)t.sec * 1000 * MS + t.nsec;
}

void sleep_ms(long ms)
{
    k_timespec t = { ms / 1000, (long)((ms % 1000) * MS) };
    u_sys(__NR_nanosleep, (long)&t, 0);
}

// Shared with the child (same address space): when its SIGXCPUs came, in
// its own ticked CPU time.
volatile int xcpu_count;
volatile long long xcpu_at[8];
// The soft limit as getrlimit read it in each handler.
volatile unsigned long xcpu_soft[8];
volatile int child_failed;

void on_xcpu(int)
{
    int n = xcpu_count;
    if (n < 8) {
        xcpu_at[n] = clock_ns(CLOCK_THREAD_TICKS);
        k_rlimit r = {};
        u_sys(__NR_ugetrlimit, RLIMIT_RTTIME_, (long)&r);
        xcpu_soft[n] = r.cur;
    }
    xcpu_count = n + 1;
}

int fifo_spinner(void *)
{
    k_sigaction a = { (unsigned long)on_xcpu, SA_RESTORER, (unsigned long)sig_restorer, { 0, 0 } };
    k_rlimit r = { SOFT_US, HARD_US };
    u_sched_param p = { 10 };
    if (u_sys(__NR_rt_sigaction, SIGXCPU, (long)&a, 0, 8) ||
        u_sys(__NR_setrlimit, RLIMIT_RTTIME_, (long)&r) ||
        u_sched_setscheduler(0, U_SCHED_FIFO, &p)) {
        child_failed = 1;
        return 1;
    }
    for (;;)
        asm volatile("" ::: "memory");
}

void watchdog()
{
    long pid = u_spawn(fifo_spinner, nullptr, 0, nullptr);
    check_true("spawn", pid > 0, "no child");
    if (pid <= 0)
        return;
    int status = 0;
    k_rusage ru = {};
    long r = 0;
    // Generous: the child should be gone after 1.3 s of CPU time.
    long long end = clock_ns(CLOCK_MONOTONIC_) + 20000 * MS;
    while ((r = u_wait4(pid, &status, WNOHANG_, &ru)) == 0 && clock_ns(CLOCK_MONOTONIC_) < end)
        sleep_ms(50);
    if (r == 0) {
        u_sys(__NR_kill, pid, SIGKILL);
        r = u_wait4(pid, &status, 0, &ru);
        check_true("the hard limit kills", false, "still running after 20 s");
    }
    check("reaped", r, pid);
    check("child set up", child_failed, 0);
    check("killed by SIGKILL", status & 0x7f, SIGKILL);
    check("SIGXCPU at the soft limit and a second later", xcpu_count, 2);
    check("the soft limit moved a second up", (long)xcpu_soft[0], (long)(SOFT_US + 1000000));
    check("then only as far as the hard limit", (long)xcpu_soft[1], (long)HARD_US);
    long long first = xcpu_at[0], second = xcpu_at[1];
    long long used = ((long long)(ru.utime_sec + ru.stime_sec) * 1000000 + ru.utime_usec + ru.stime_usec) * 1000;
    // The SIGXCPU times are on the limit's own ticks: a tick charges a
    // whole tick, more when others wake at the tick (generous below). The
    // run time of the report is measured, and a host that stops the
    // machine between ticks adds to it: only an early kill is checked
    // there (a late one is the watchdog's).
    check_true("first SIGXCPU after about 100 ms", first >= 50 * MS && first <= 300 * MS, "out of range");
    check_true("next one a second later", second - first >= 800 * MS && second - first <= 1500 * MS,
               "out of range");
    check_true("not killed before about 1.3 s of CPU time", used >= 800 * MS, "too early");
}

} // namespace

int main(int, char **, char **)
{
    watchdog();
    return all_ok ? 0 : 1;
}
