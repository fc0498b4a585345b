// The scheduling calls from a process: policy and priority round trips and
// refusals, the attribute structure's sizes, deadline parameters, the
// privilege rules after dropping the right to raise priorities, nice,
// affinity (with a check that a pinned process really stays on its CPU)
// and the round-robin interval.
#include <tovra_user.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/time.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

constexpr long KERNEL_ADDR = 0xc0000000L;
constexpr long NO_SUCH_PID = 999999;
constexpr long CLONE_VM_FLAG = 0x100;
constexpr long SIGCHLD_NR = 17;

long setsched(long policy, int prio, long pid = 0)
{
    u_sched_param p = { prio };
    return u_sched_setscheduler(pid, policy, &p);
}

long getprio(long pid = 0)
{
    u_sched_param p = { -1 };
    long r = u_sched_getparam(pid, &p);
    return r ? r : p.sched_priority;
}

long nice_now()
{
    u_sched_attr a = {};
    long r = u_sched_getattr(0, &a, sizeof(a), 0);
    return r ? r - 1000 : a.sched_nice;
}

int nr_cpus()
{
    unsigned long mask = 0;
    if (u_sched_getaffinity(0, sizeof(mask), &mask) != sizeof(mask))
        return 1;
    return __builtin_popcountl(mask);
}

void policies()
{
    struct {
        const char *what;
        long policy;
        int prio;
    } trips[] = {
        { "FIFO 1", U_SCHED_FIFO, 1 },
        { "FIFO 99", U_SCHED_FIFO, 99 },
        { "RR 50", U_SCHED_RR, 50 },
        { "batch", U_SCHED_BATCH, 0 },
        { "idle", U_SCHED_IDLE, 0 },
        { "FIFO 30 again", U_SCHED_FIFO, 30 },
        { "normal", U_SCHED_NORMAL, 0 },
    };
    for (auto &t : trips) {
        check(t.what, setsched(t.policy, t.prio), 0);
        check(t.what, u_sched_getscheduler(0), t.policy);
        check(t.what, getprio(), t.prio);
        check(t.what, getprio(u_getpid()), t.prio);
    }
    // sched_setparam keeps the policy.
    setsched(U_SCHED_RR, 10);
    u_sched_param p = { 20 };
    check("setparam RR 20", u_sched_setparam(0, &p), 0);
    check("setparam keeps RR", u_sched_getscheduler(0), U_SCHED_RR);
    check("setparam sets 20", getprio(), 20);
    p.sched_priority = 0;
    check("setparam 0 on RR", u_sched_setparam(0, &p), -EINVAL);

    struct {
        const char *what;
        long pid, policy;
        int prio;
        long want;
    } bad[] = {
        { "FIFO 0", 0, U_SCHED_FIFO, 0, -EINVAL },
        { "FIFO 100", 0, U_SCHED_FIFO, 100, -EINVAL },
        { "RR -1", 0, U_SCHED_RR, -1, -EINVAL },
        { "normal 5", 0, U_SCHED_NORMAL, 5, -EINVAL },
        { "idle 1", 0, U_SCHED_IDLE, 1, -EINVAL },
        { "policy 4", 0, 4, 0, -EINVAL },
        { "policy 7", 0, 7, 0, -EINVAL },
        { "policy -1", 0, -1, 0, -EINVAL },
        { "deadline through setscheduler", 0, U_SCHED_DEADLINE, 0, -EINVAL },
        { "negative pid", -1, U_SCHED_NORMAL, 0, -EINVAL },
        { "no such pid", NO_SUCH_PID, U_SCHED_NORMAL, 0, -ESRCH },
    };
    for (auto &b : bad)
        check(b.what, setsched(b.policy, b.prio, b.pid), b.want);
    check("a refusal changes nothing", u_sched_getscheduler(0), U_SCHED_RR);
    check("a refusal keeps the priority", getprio(), 20);

    check("setscheduler null param", u_sched_setscheduler(0, U_SCHED_FIFO, nullptr), -EINVAL);
    check("setscheduler kernel param", u_sched_setscheduler(0, U_SCHED_FIFO, (void *)KERNEL_ADDR), -EFAULT);
    check("getparam null", u_sched_getparam(0, nullptr), -EINVAL);
    check("getparam kernel pointer", u_sched_getparam(0, (void *)KERNEL_ADDR), -EFAULT);
    check("getparam no such pid", getprio(NO_SUCH_PID), -ESRCH);
    check("getscheduler negative pid", u_sched_getscheduler(-5), -EINVAL);
    check("getscheduler no such pid", u_sched_getscheduler(NO_SUCH_PID), -ESRCH);

    // Reset-on-fork: reported with the policy, and a child starts normal.
    check("FIFO 10 with reset-on-fork", setsched(U_SCHED_FIFO | U_SCHED_RESET_ON_FORK, 10), 0);
    check("reset-on-fork is reported", u_sched_getscheduler(0), U_SCHED_FIFO | U_SCHED_RESET_ON_FORK);
    int st = u_fork_wait([](void *) -> int {
        return u_sched_getscheduler(0) == U_SCHED_NORMAL && getprio() == 0 ? 0 : 1;
    }, nullptr);
    check("the child of reset-on-fork starts normal", st, 0);
    check("back to normal", setsched(U_SCHED_NORMAL, 0), 0);
    check("reset-on-fork cleared", u_sched_getscheduler(0), U_SCHED_NORMAL);

    struct {
        long policy, max, min;
    } ranges[] = {
        { U_SCHED_NORMAL, 0, 0 }, { U_SCHED_FIFO, 99, 1 }, { U_SCHED_RR, 99, 1 },
        { U_SCHED_BATCH, 0, 0 }, { 4, -EINVAL, -EINVAL }, { U_SCHED_IDLE, 0, 0 },
        { U_SCHED_DEADLINE, 0, 0 }, { 7, -EINVAL, -EINVAL }, { -1, -EINVAL, -EINVAL },
    };
    for (auto &r : ranges) {
        check("priority max", u_sys(__NR_sched_get_priority_max, r.policy), r.max);
        check("priority min", u_sys(__NR_sched_get_priority_min, r.policy), r.min);
    }
}

void attributes()
{
    u_sched_attr a = {};
    a.size = 40;
    a.sched_policy = U_SCHED_NORMAL;
    check("setattr size 40", u_sched_setattr(0, &a, 0), -E2BIG);
    check("size 40 is answered with 48", a.size, 48);
    a.size = 4097;
    check("setattr size 4097", u_sched_setattr(0, &a, 0), -E2BIG);
    check("size 4097 is answered with 48", a.size, 48);

    // A newer, larger structure: accepted while its tail is zero.
    struct {
        u_sched_attr a;
        unsigned char tail[8];
    } big = {};
    big.a.size = 56;
    big.a.sched_policy = U_SCHED_RR;
    big.a.sched_priority = 7;
    check("setattr size 56, zero tail", u_sched_setattr(0, &big, 0), 0);
    check("size 56 set RR", u_sched_getscheduler(0), U_SCHED_RR);
    big.tail[7] = 1;
    big.a.sched_priority = 8;
    check("setattr size 56, non-zero tail", u_sched_setattr(0, &big, 0), -E2BIG);
    check("the refusal answers 48", big.a.size, 48);
    check("the refusal keeps priority 7", getprio(), 7);

    a = {};
    a.sched_policy = U_SCHED_NORMAL;
    a.sched_nice = 3;
    check("setattr size 0 is version 0", u_sched_setattr(0, &a, 0), 0);
    check("nice 3 through setattr", nice_now(), 3);
    a.sched_nice = 100;
    check("setattr clamps nice", u_sched_setattr(0, &a, 0), 0);
    check("nice clamped to 19", nice_now(), 19);
    check("setattr flags", u_sched_setattr(0, &a, 1), -EINVAL);
    check("setattr null", u_sched_setattr(0, nullptr, 0), -EINVAL);
    check("setattr negative pid", u_sched_setattr(-1, &a, 0), -EINVAL);
    check("setattr kernel pointer", u_sched_setattr(0, (void *)KERNEL_ADDR, 0), -EFAULT);
    a.sched_flags = 2;
    check("setattr unknown flag", u_sched_setattr(0, &a, 0), -EINVAL);
    a.sched_flags = 0;
    a.sched_policy = 0x80000000u;
    check("setattr negative policy", u_sched_setattr(0, &a, 0), -EINVAL);

    // Deadline parameters.
    struct {
        const char *what;
        uint64_t runtime, deadline, period;
        long want;
    } dl[] = {
        { "deadline runtime 1000 ns", 1000, 10000000, 0, -EINVAL },
        { "deadline 0", 1000000, 0, 0, -EINVAL },
        { "deadline below runtime", 2000000, 1000000, 0, -EINVAL },
        { "period below deadline", 1000000, 10000000, 5000000, -EINVAL },
        { "deadline with bit 63", 1000000, 1ULL << 63, 0, -EINVAL },
        { "period with bit 63", 1000000, 10000000, 1ULL << 63, -EINVAL },
        { "deadline 1 ms of 10 ms", 1000000, 10000000, 0, 0 },
        { "the same again", 1000000, 10000000, 0, 0 },
        { "deadline 2 ms of 10 ms, period 20 ms", 2000000, 10000000, 20000000, 0 },
    };
    for (auto &d : dl) {
        a = {};
        a.sched_policy = U_SCHED_DEADLINE;
        a.sched_runtime = d.runtime;
        a.sched_deadline = d.deadline;
        a.sched_period = d.period;
        check(d.what, u_sched_setattr(0, &a, 0), d.want);
    }
    if (nr_cpus() == 1) {
        // Beyond the real-time share of the only CPU.
        a.sched_runtime = a.sched_deadline = a.sched_period = 10000000;
        check("all of the only CPU", u_sched_setattr(0, &a, 0), -EBUSY);
    }
    u_sched_attr got = {};
    got.sched_nice = 77;
    check("getattr of a deadline task", u_sched_getattr(0, &got, sizeof(got), 0), 0);
    check("getattr size", got.size, 48);
    check("getattr policy", got.sched_policy, U_SCHED_DEADLINE);
    check("getattr runtime", (long)got.sched_runtime, 2000000);
    check("getattr deadline", (long)got.sched_deadline, 10000000);
    check("getattr period", (long)got.sched_period, 20000000);
    check("getattr nice is 0 for deadline", got.sched_nice, 0);
    check("deadline priority range", getprio(), 0);
    check("leaving deadline", setsched(U_SCHED_NORMAL, 0), 0);
    check("getattr normal nice", nice_now(), 19);

    check("getattr size 47", u_sched_getattr(0, &got, 47, 0), -EINVAL);
    check("getattr size 4097", u_sched_getattr(0, &got, 4097, 0), -EINVAL);
    check("getattr flags", u_sched_getattr(0, &got, 48, 1), -EINVAL);
    check("getattr null", u_sched_getattr(0, nullptr, 48, 0), -EINVAL);
    check("getattr kernel pointer", u_sched_getattr(0, (void *)KERNEL_ADDR, 48, 0), -EFAULT);
    check("getattr no such pid", u_sched_getattr(NO_SUCH_PID, &got, 48, 0), -ESRCH);
    // A buffer that must be writable for its whole size though 48 bytes are written.
    check("getattr size past the user range",
          u_sched_getattr(0, (void *)(KERNEL_ADDR - 64), 128, 0), -EFAULT);

    // Back to nice 0 with the right to raise it.
    a = {};
    check("nice back to 0", u_sched_setattr(0, &a, 0), 0);
}

void rr_interval()
{
    timespec ts = { -1, -1 };
    setsched(U_SCHED_RR, 5);
    check("rr_get_interval of RR", u_sys(__NR_sched_rr_get_interval, 0, (long)&ts), 0);
    check("RR slice is 100 ms", ts.tv_sec * 1000000000L + ts.tv_nsec, 100000000L);
    setsched(U_SCHED_FIFO, 5);
    check("rr_get_interval of FIFO", u_sys(__NR_sched_rr_get_interval, 0, (long)&ts), 0);
    check("FIFO has no slice", ts.tv_sec + ts.tv_nsec, 0);
    setsched(U_SCHED_NORMAL, 0);
    check("rr_get_interval negative pid", u_sys(__NR_sched_rr_get_interval, -1, (long)&ts), -EINVAL);
    check("rr_get_interval no such pid", u_sys(__NR_sched_rr_get_interval, NO_SUCH_PID, (long)&ts), -ESRCH);
    check("rr_get_interval kernel pointer", u_sys(__NR_sched_rr_get_interval, 0, KERNEL_ADDR), -EFAULT);
    check("sched_yield", u_sched_yield(), 0);
}

// Without the right to raise priorities (dropped from the effective and
// permitted sets) and with the default limits of 0, a process may only
// lower itself.
int unprivileged(void *)
{
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct d[2];
    if (u_capget(&h, d))
        return 10;
    d[0].effective &= ~(1U << CAP_SYS_NICE);
    d[0].permitted &= ~(1U << CAP_SYS_NICE);
    if (u_capset(&h, d))
        return 11;
    bool ok = true;
    ok &= u_expect("unprivileged FIFO", setsched(U_SCHED_FIFO, 1), -EPERM);
    ok &= u_expect("unprivileged RR", setsched(U_SCHED_RR, 1), -EPERM);
    u_sched_attr a = {};
    a.sched_policy = U_SCHED_DEADLINE;
    a.sched_runtime = 1000000;
    a.sched_deadline = 10000000;
    ok &= u_expect("unprivileged deadline", u_sched_setattr(0, &a, 0), -EPERM);
    ok &= u_expect("unprivileged nice -1", u_nice(-1), -EPERM);
    ok &= u_expect("unprivileged nice 0", u_nice(0), 0);
    ok &= u_expect("unprivileged nice +5", u_nice(5), 0);
    ok &= u_expect("nice is 5", nice_now(), 5);
    ok &= u_expect("unprivileged nice back down", u_nice(-1), -EPERM);
    ok &= u_expect("unprivileged idle policy", setsched(U_SCHED_IDLE, 0), 0);
    ok &= u_expect("leaving idle needs the right", setsched(U_SCHED_NORMAL, 0), -EPERM);
    ok &= u_expect("unprivileged batch from idle", setsched(U_SCHED_BATCH, 0), -EPERM);
    return ok ? 0 : 1;
}

void privileges()
{
    check("unprivileged rules (child)", u_fork_wait(unprivileged, nullptr), 0);
    struct {
        long inc, want_nice;
    } nices[] = { { 100, 19 }, { -100, -20 }, { 0, -20 }, { 45, 19 }, { -19, 0 } };
    for (auto &n : nices) {
        check("privileged nice", u_nice(n.inc), 0);
        check("nice level", nice_now(), n.want_nice);
    }
}

// ---- Affinity ----

void affinity_calls()
{
    unsigned long all = 0, m = 0;
    check("getaffinity", u_sched_getaffinity(0, sizeof(all), &all), 4);
    check("every CPU allowed", all == (1UL << nr_cpus()) - 1, 1);
    unsigned long two[2] = { ~0UL, ~0UL };
    check("getaffinity length 8 writes 4", u_sched_getaffinity(0, sizeof(two), two), 4);
    check("the second word is untouched", two[1] == ~0UL, 1);

    unsigned long last = 1UL << (nr_cpus() - 1);
    check("pin to the last CPU", u_sched_setaffinity(0, sizeof(last), &last), 0);
    check("pinned mask reads back", u_sched_getaffinity(0, 4, &m), 4);
    check("pinned mask", m == last, 1);

    // Refusals. A negative pid names no process: callers that grow their
    // buffer on -EINVAL would loop on it forever.
    enum class call { get, set };
    unsigned long empty = 0, missing = 1UL << 31;
    const struct {
        const char *what;
        call c;
        long pid;
        unsigned int len;
        void *mask;
        long want;
    } refusals[] = {
        { "getaffinity length 2", call::get, 0, 2, &m, -EINVAL },
        { "getaffinity length 5", call::get, 0, 5, two, -EINVAL },
        { "getaffinity length 0", call::get, 0, 0, &m, -EINVAL },
        { "getaffinity kernel pointer", call::get, 0, 4, (void *)KERNEL_ADDR, -EFAULT },
        { "getaffinity no such pid", call::get, NO_SUCH_PID, 4, &m, -ESRCH },
        { "getaffinity pid -1", call::get, -1, 4, &m, -ESRCH },
        { "getaffinity pid -1, bad length", call::get, -1, 2, &m, -EINVAL },
        { "getaffinity most negative pid", call::get, -0x7fffffffL - 1, 4, &m, -ESRCH },
        { "empty mask", call::set, 0, 4, &empty, -EINVAL },
        { "mask of a missing CPU", call::set, 0, 4, &missing, -EINVAL },
        { "length 0 is an empty mask", call::set, 0, 0, &all, -EINVAL },
        { "setaffinity kernel pointer", call::set, 0, 4, (void *)KERNEL_ADDR, -EFAULT },
        { "setaffinity no such pid", call::set, NO_SUCH_PID, 4, &all, -ESRCH },
        { "setaffinity pid -1", call::set, -1, 4, &all, -ESRCH },
        { "setaffinity pid -5", call::set, -5, 4, &all, -ESRCH },
    };
    for (auto &r : refusals) {
        long got = r.c == call::get ? u_sched_getaffinity(r.pid, r.len, r.mask)
                                    : u_sched_setaffinity(r.pid, r.len, r.mask);
        check(r.what, got, r.want);
    }
    check("the refusals kept the pin", u_sched_getaffinity(0, 4, &m) == 4 && m == last, 1);

    m = ~0UL;
    check("a mask with missing CPUs is cut", u_sched_setaffinity(0, sizeof(m), &m), 0);
    check("cut to the existing CPUs", u_sched_getaffinity(0, 4, &m) == 4 && m == all, 1);
}

// The counter a child shares with the parent through a common address space.
struct shared_counter {
    volatile unsigned long count;
    volatile int stop;
    volatile int elsewhere;     // the child ran on a CPU other than 0
} counter;

alignas(16) unsigned char child_stack[16384];

// Counts until told to stop, noting whether it ever ran off CPU 0.
void count_until_stopped(void *arg)
{
    auto *c = (shared_counter *)arg;
    while (!c->stop) {
        c->count = c->count + 1;
        unsigned int cpu = 0;
        if (u_sys(__NR_getcpu, (long)&cpu) == 0 && cpu != 0)
            c->elsewhere = 1;
    }
}

// A child process that shares the parent's memory and runs fn(arg) on
// child_stack, then exits; the parent waits for it as for any child.
long run_sharing_memory(void (*fn)(void *), void *arg)
{
    auto *sp = (unsigned long *)(child_stack + sizeof(child_stack));
    *--sp = (unsigned long)arg;
    *--sp = (unsigned long)fn;
    long r;
    asm volatile("int $0x80\n\t"
                 "testl %%eax, %%eax\n\t"
                 "jnz 1f\n\t"
                 "popl %%eax\n\t"          // fn; arg is its argument on the stack
                 "call *%%eax\n\t"
                 "movl %[exit], %%eax\n\t"
                 "xorl %%ebx, %%ebx\n\t"
                 "int $0x80\n"
                 "1:"
                 : "=a"(r)
                 : "a"(__NR_clone), "b"(CLONE_VM_FLAG | SIGCHLD_NR), "c"(sp), "d"(0), "S"(0), "D"(0),
                   [exit] "i"(__NR_exit)
                 : "memory");
    return r;
}

// Spins long enough for the other CPUs' balancers to pull a waiting task
// many times over, and short enough to stay inside the real-time share.
void spin()
{
    for (unsigned long i = 0; i < 20000000UL; i++)
        asm volatile("" ::: "memory");
}

// A child pinned to CPU 0 never runs elsewhere while the parent, a FIFO
// task on CPU 0, spins. The same child unpinned is pulled to an idle CPU
// (so the check can fail).
void pinned_really_stays(bool pin_child, const char *what)
{
    shared_counter *c = &counter;
    c->count = 0;
    c->stop = 0;
    c->elsewhere = 0;
    unsigned long cpu0 = 1, all = (1UL << nr_cpus()) - 1;
    check("parent on CPU 0", u_sched_setaffinity(0, 4, &cpu0), 0);
    long pid = run_sharing_memory(count_until_stopped, c);
    if (pid < 0) {
        check(what, pid, 0);
        return;
    }
    // The child inherited CPU 0 alone.
    check("set the child's mask by pid", u_sched_setaffinity(pid, 4, pin_child ? &cpu0 : &all), 0);
    // Let it start counting.
    while (c->count < 1000)
        u_sched_yield();
    check("FIFO parent", setsched(U_SCHED_FIFO, 50), 0);
    spin();
    // The pull of the unpinned child comes with a balancing pass, sooner or
    // later: wait for it, however slow the host. The count only guards
    // against a hang; the real-time share stops the parent now and then,
    // and the child then runs here, on CPU 0.
    for (int i = 0; !pin_child && !c->elsewhere && i < 500; i++)
        spin();
    int moved = c->elsewhere;
    check("normal parent", setsched(U_SCHED_NORMAL, 0), 0);
    c->stop = 1;
    int status = -1;
    check("the child ends", u_wait4(pid, &status, 0, nullptr), pid);
    check(what, moved, pin_child ? 0 : 1);
    check("parent free again", u_sched_setaffinity(0, 4, &all), 0);
}

// User time through times(), where the call exists: a spinning process
// gains user time; one blocked in wait while its child spins does not.
struct tms_times {
    long utime, stime, cutime, cstime;
};

void spin_for_a_while(void *)
{
    for (int i = 0; i < 5; i++)
        spin();
}

void cpu_time()
{
    tms_times a = {}, b = {};
    if (u_sys(__NR_times, (long)&a) == -ENOSYS)
        return;
    // The user and system shares split the precise run time in the ratio of
    // their ticks and never go back, so an earlier share held above its
    // ratio (system ticks came after user ones) keeps user time still until
    // the spinning catches up: spin until it moves, within a bound.
    int spins = 0;
    do {
        spin_for_a_while(nullptr);
        u_sys(__NR_times, (long)&b);
    } while (b.utime <= a.utime && ++spins < 40);
    check("spinning gains user time", b.utime > a.utime, 1);
    if (b.utime <= a.utime) {
        u_puts("schedcalls: times before user ");
        u_putnum(a.utime);
        u_puts(" system ");
        u_putnum(a.stime);
        u_puts(", after user ");
        u_putnum(b.utime);
        u_puts(" system ");
        u_putnum(b.stime);
        u_puts("\n");
    }
    long spun = b.utime - a.utime;
    long pid = run_sharing_memory(spin_for_a_while, nullptr);
    int status;
    u_sys(__NR_times, (long)&a);
    check("wait for the spinning child", u_wait4(pid, &status, 0, nullptr), pid);
    u_sys(__NR_times, (long)&b);
    // A tick may land while the parent runs between the calls: allow a
    // few, far fewer than the child's spinning earned.
    check("waiting gains (next to) no user time", b.utime - a.utime <= 1 + spun / 4, 1);
}

} // namespace

int main(int, char **, char **)
{
    // Whatever CPU the program was started on, it may use all.
    unsigned long any = ~0UL;
    check("allow every CPU", u_sched_setaffinity(0, sizeof(any), &any), 0);
    policies();
    attributes();
    rr_interval();
    privileges();
    affinity_calls();
    cpu_time();
    if (nr_cpus() > 1) {
        pinned_really_stays(true, "a pinned child never runs on another CPU");
        pinned_really_stays(false, "an unpinned child moves to another CPU");
    }
    return all_ok ? 0 : 1;
}
