// Timers, clocks and limits as signals carry them: a POSIX timer's record
// and its overrun count, interval timers and alarm reaching a handler,
// the CPU limit's SIGXCPU and SIGKILL, CPU-time clocks of other threads
// and processes, and the hang-up of a stopped group that loses its parent.
#include <tovra_user.h>
#include <tovra_user_timers.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/resource.h>
#include <uapi/tovra/prctl.h>

extern "C" void ts_restorer();
extern "C" void ts_rt_restorer();
asm(".text\n.globl ts_restorer\nts_restorer:\n\tpopl %eax\n\tmovl $119, %eax\n\tint $0x80\n"
    ".globl ts_rt_restorer\nts_rt_restorer:\n\tmovl $173, %eax\n\tint $0x80\n");

// A second thread of this process on the given stack: it calls getpid
// until *stop is set, then exits. The caller gets clone's result.
extern "C" long ts_thread(void *stack_top, volatile int *stop);
asm(".text\n.globl ts_thread\nts_thread:\n"
    "\tpushl %ebx\n\tpushl %esi\n\tpushl %edi\n\tpushl %ebp\n"
    "\tmovl $120, %eax\n"                  // clone
    "\tmovl $0x10900, %ebx\n"              // VM | SIGHAND | THREAD
    "\tmovl 20(%esp), %ecx\n"
    "\tmovl 24(%esp), %ebp\n"
    "\txorl %edx, %edx\n\txorl %esi, %esi\n\txorl %edi, %edi\n"
    "\tint $0x80\n"
    "\ttestl %eax, %eax\n\tjnz 1f\n"
    "2:\tcmpl $0, (%ebp)\n\tjne 3f\n"
    "\tmovl $20, %eax\n\tint $0x80\n\tjmp 2b\n"
    "3:\tmovl $1, %eax\n\txorl %ebx, %ebx\n\tint $0x80\n"
    "1:\tpopl %ebp\n\tpopl %edi\n\tpopl %esi\n\tpopl %ebx\n\tret\n");

namespace {

bool all_ok = true;

void check(const char *name, long got, long want) { all_ok &= u_expect(name, got, want); }

void check_true(const char *name, bool ok)
{
    u_report(name, ok, ok ? "" : "condition false");
    all_ok &= ok;
}

// Appends text or a number to a line buffer.
struct line {
    char buf[160];
    size_t n;
    line &operator<<(const char *t)
    {
        while (*t && n + 1 < sizeof(buf))
            buf[n++] = *t++;
        buf[n] = 0;
        return *this;
    }
    line &operator<<(long long v)
    {
        char d[24];
        int k = 0;
        bool neg = v < 0;
        unsigned long long u = neg ? -(unsigned long long)v : (unsigned long long)v;
        do
            d[k++] = (char)('0' + u % 10);
        while (u /= 10);
        if (neg)
            d[k++] = '-';
        while (k && n + 1 < sizeof(buf))
            buf[n++] = d[--k];
        buf[n] = 0;
        return *this;
    }
};

// "prefix: what", valid until the next call.
const char *at(const char *prefix, const char *what)
{
    static line l;
    l = line{};
    l << prefix << ": " << what;
    return l.buf;
}

void check_range(const char *name, long long got, long long lo, long long hi)
{
    bool ok = got >= lo && got <= hi;
    line detail{};
    detail << "got " << got << ", want " << lo << ".." << hi;
    u_report(name, ok, ok ? "" : detail.buf);
    all_ok &= ok;
}

struct k_sigaction {
    unsigned long handler, flags, restorer;
    uint32_t mask[2];
};
// The timer's view of the record: tid, overrun, value.
struct k_siginfo {
    int signo, err, code;
    int tid, overrun, value;
    int pad[26];
};
static_assert(sizeof(k_siginfo) == 128);
struct urlimit64 {
    uint64_t cur, max;
};

constexpr int RTSIG = 40;

constexpr uint32_t bit(int sig) { return 1u << ((sig - 1) % 32); }

long install(int sig, void *handler, unsigned long flags)
{
    unsigned long restorer = (unsigned long)(flags & SA_SIGINFO ? ts_rt_restorer : ts_restorer);
    k_sigaction a = { (unsigned long)handler, flags | SA_RESTORER, restorer, { 0, 0 } };
    return u_sys(__NR_rt_sigaction, sig, (long)&a, 0, 8);
}
void set_blocked(uint32_t w0, uint32_t w1)
{
    uint32_t set[2] = { w0, w1 };
    u_sys(__NR_rt_sigprocmask, SIG_SETMASK, (long)set, 0, 8);
}
long kill(long pid, int sig) { return u_sys(__NR_kill, pid, sig); }
long timer_settime(int id, const uitimerspec *n) { return u_sys(__NR_timer_settime, id, 0, (long)n, 0); }
long setitimer(int which, const uitimerval *v) { return u_sys(__NR_setitimer, which, (long)v, 0); }
long timedwait(int sig, k_siginfo *info, long long wait_ns)
{
    uint32_t set[2] = { sig <= 32 ? bit(sig) : 0, sig > 32 ? bit(sig) : 0 };
    uts ts = { (long)(wait_ns / SEC), (long)(wait_ns % SEC) };
    return u_sys(__NR_rt_sigtimedwait, (long)set, (long)info, (long)&ts, 8);
}

// Sleeps on through handlers until the time has passed.
void sleep_ms(long ms)
{
    long long end = now(CLK_MONOTONIC) + ms * MS;
    for (long long left; (left = end - now(CLK_MONOTONIC)) > 0;) {
        uts t = { (long)(left / SEC), (long)(left % SEC) };
        u_sys(__NR_nanosleep, (long)&t, 0);
    }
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

volatile int hits, last_sig, last_code, last_value, last_overrun, last_tid;

void count_handler(int sig)
{
    hits = hits + 1;
    last_sig = sig;
}

// Keeps the first record: a periodic timer may come again meanwhile.
void info_handler(int sig, k_siginfo *info, void *)
{
    // The first delivery's details are written before the count that
    // another thread waits on: it reads them once it sees the count.
    if (hits == 0) {
        last_sig = sig;
        last_code = info->code;
        last_value = info->value;
        last_overrun = info->overrun;
        last_tid = (int)u_gettid();
    }
    asm volatile("" ::: "memory");
    hits = hits + 1;
}

void reset()
{
    hits = 0;
    last_sig = 0;
    last_code = 0;
    last_value = 0;
    last_overrun = 0;
    last_tid = 0;
}

// A periodic timer whose signal stays blocked for several periods: one
// record, its overrun the periods missed, whether taken by a wait or by a
// handler once unblocked.
void timer_overrun()
{
    constexpr long long PERIOD = 20 * MS;
    static const struct {
        const char *name;
        bool by_handler;
    } ways[] = { { "overrun via sigtimedwait", false }, { "overrun via handler", true } };
    install(RTSIG, (void *)info_handler, SA_SIGINFO);
    for (const auto &w : ways) {
        reset();
        set_blocked(0, bit(RTSIG));
        usigevent ev = { 0x1234, RTSIG, SIGEV_SIGNAL_, 0, {} };
        int id = -1;
        check(at(w.name, "timer_create"), timer_create(CLK_MONOTONIC, &ev, &id), 0);
        uitimerspec set = { { 0, (long)PERIOD }, { 0, (long)PERIOD } };
        long long start = now(CLK_MONOTONIC);
        check(at(w.name, "timer_settime"), timer_settime(id, &set), 0);
        sleep_ms(210);
        k_siginfo info = {};
        long long before = now(CLK_MONOTONIC);
        if (w.by_handler) {
            set_blocked(0, 0);
            info.signo = last_sig;
            info.code = last_code;
            info.value = last_value;
            info.overrun = last_overrun;
            // The queued one at once; later periods as time passes, however
            // slowly the machine runs.
            check_range(at(w.name, "handler ran"), hits, 1, 1 + (now(CLK_MONOTONIC) - before) / PERIOD + 1);
        } else {
            check(at(w.name, "sigtimedwait takes it"), timedwait(RTSIG, &info, 0), RTSIG);
        }
        long long after = now(CLK_MONOTONIC);
        check(at(w.name, "signal number"), info.signo, RTSIG);
        check(at(w.name, "si_code SI_TIMER"), info.code, SI_TIMER);
        check(at(w.name, "si_value from the sigevent"), info.value, 0x1234);
        // One signal went out at the first expiry; every later expiry up
        // to the take is an overrun.
        long long lo = (before - start) / PERIOD - 2, hi = (after - start) / PERIOD;
        check_range(at(w.name, "si_overrun counts missed periods"), info.overrun, lo < 5 ? 5 : lo, hi);
        // Unless a second signal was taken before the call.
        long ov = timer_getoverrun(id);
        if (hits <= 1)
            check(at(w.name, "timer_getoverrun agrees"), ov, info.overrun);
        // Re-armed on the take: the next period comes by itself, soon,
        // with no backlog of missed ones.
        set_blocked(0, bit(RTSIG));
        info = {};
        check(at(w.name, "next period signalled"), timedwait(RTSIG, &info, 30 * SEC), RTSIG);
        // Only the periods missed since the take (after before) count, not
        // the old backlog.
        check_range(at(w.name, "next period: overrun since the take only"), info.overrun, 0,
                    (now(CLK_MONOTONIC) - before) / PERIOD + 1);
        check(at(w.name, "timer_delete"), timer_delete(id), 0);
        timedwait(RTSIG, &info, 0);     // one queued before the delete stays
        check(at(w.name, "deleted: nothing more"), timedwait(RTSIG, &info, 3 * PERIOD), -EAGAIN);
        set_blocked(0, 0);
    }

    // SIGEV_NONE: the timer runs, nothing is sent.
    reset();
    usigevent none = { 7, RTSIG, SIGEV_NONE_, 0, {} };
    int id = -1;
    check("SIGEV_NONE create", timer_create(CLK_MONOTONIC, &none, &id), 0);
    uitimerspec fast = { { 0, (long)(5 * MS) }, { 0, (long)(5 * MS) } };
    timer_settime(id, &fast);
    sleep_ms(50);
    check("SIGEV_NONE sends no signal", hits, 0);
    uint32_t pend[2] = { 1, 1 };
    u_sys(__NR_rt_sigpending, (long)pend, 8);
    check("SIGEV_NONE leaves nothing pending", pend[1] & bit(RTSIG), 0);
    timer_delete(id);
}

// SIGEV_THREAD_ID: the signal goes to the named thread, not to the
// process (whose main thread would take a shared one first).
void timer_to_thread()
{
    static char stack[16384] __attribute__((aligned(16)));
    static volatile int stop;
    stop = 0;
    reset();
    install(RTSIG, (void *)info_handler, SA_SIGINFO);
    set_blocked(0, 0);
    long tid = ts_thread(stack + sizeof(stack), &stop);
    check_true("thread started", tid > 0);
    if (tid <= 0)
        return;
    usigevent ev = { 99, RTSIG, SIGEV_THREAD_ID_ | SIGEV_SIGNAL_, (int)tid, {} };
    int id = -1;
    check("SIGEV_THREAD_ID create", timer_create(CLK_MONOTONIC, &ev, &id), 0);
    uitimerspec once = { { 0, 0 }, { 0, (long)(20 * MS) } };
    timer_settime(id, &once);
    long long end = now(CLK_MONOTONIC) + 30 * SEC;
    while (hits == 0 && now(CLK_MONOTONIC) < end)
        sleep_ms(10);
    check("thread's handler ran", hits, 1);
    check("ran on the named thread", last_tid, tid);
    check("SIGEV_THREAD_ID value", last_value, 99);
    timer_delete(id);
    usigevent other = { 0, RTSIG, SIGEV_THREAD_ID_, (int)u_getppid(), {} };
    check("SIGEV_THREAD_ID outside the group", timer_create(CLK_MONOTONIC, &other, &id), -EINVAL);

    // The process clock counts the other thread; this thread's does not.
    // Long sleeps: each wake-up and clock read is this thread's run time,
    // milliseconds of it on a slow machine, and must stay a small part of
    // what the spinning thread gets meanwhile.
    long long p0 = now(CLK_PROCESS), t0 = now(CLK_THREAD), p1, t1;
    long long end_p = now(CLK_MONOTONIC) + 30 * SEC;
    do {
        sleep_ms(100);
        p1 = now(CLK_PROCESS);
        t1 = now(CLK_THREAD);
    } while (p1 - p0 < 100 * MS && now(CLK_MONOTONIC) < end_p);
    check_true("process clock counts the spinning thread", p1 - p0 >= 100 * MS);
    // Its own calls count, and a loaded host stretches them: less than
    // the spinning thread got is what tells asleep from running.
    check_true("thread clock still while asleep", t1 - t0 < (p1 - p0) - (t1 - t0));
    stop = 1;
    sleep_ms(20);

    // A named thread that blocks the signal keeps it: this thread, which
    // would take a process-wide one, never sees it.
    static char stack2[16384] __attribute__((aligned(16)));
    static volatile int stop2;
    stop2 = 0;
    reset();
    set_blocked(0, bit(RTSIG));
    tid = ts_thread(stack2 + sizeof(stack2), &stop2);      // inherits the mask
    set_blocked(0, 0);
    check_true("blocking thread started", tid > 0);
    if (tid <= 0)
        return;
    ev.tid = (int)tid;
    check("SIGEV_THREAD_ID create", timer_create(CLK_MONOTONIC, &ev, &id), 0);
    timer_settime(id, &once);
    sleep_ms(80);
    uint32_t pend[2] = { 1, 1 };
    u_sys(__NR_rt_sigpending, (long)pend, 8);
    check("blocked in the named thread: not ours", hits, 0);
    check("blocked in the named thread: not pending here", pend[1] & bit(RTSIG), 0);
    timer_delete(id);
    stop2 = 1;
    sleep_ms(20);
}

// ITIMER_REAL repeats; alarm fires once; the CPU-time interval timers
// fire only while the process runs.
void itimers()
{
    install(SIGALRM, (void *)count_handler, 0);
    reset();
    uitimerval real = { { 0, 20000 }, { 0, 20000 } }, zero = {};
    check("setitimer real", setitimer(0, &real), 0);
    long long end = now(CLK_MONOTONIC) + 30 * SEC;
    while (hits < 4 && now(CLK_MONOTONIC) < end)
        sleep_ms(10);
    setitimer(0, &zero);
    check_true("ITIMER_REAL delivered SIGALRM repeatedly", hits >= 4);
    check("ITIMER_REAL signal", last_sig, SIGALRM);
    int seen = hits;
    sleep_ms(60);
    check("disarmed: no more SIGALRM", hits, seen);

    reset();
    check("alarm", u_sys(__NR_alarm, 1), 0);
    end = now(CLK_MONOTONIC) + 30 * SEC;
    while (hits == 0 && now(CLK_MONOTONIC) < end)
        sleep_ms(20);
    check("alarm delivered SIGALRM", hits, 1);
    sleep_ms(50);
    check("alarm fires once", hits, 1);

    // Each timer runs on its own sampled clock: user time, or user and
    // system time, charged a tick at a time.
    static const struct {
        const char *name;
        int which, sig, clock;
    } cpu[] = { { "ITIMER_VIRTUAL", 1, SIGVTALRM, cpuclock(0, 1, false) },
                { "ITIMER_PROF", 2, SIGPROF, cpuclock(0, 0, false) } };
    for (const auto &c : cpu) {
        install(c.sig, (void *)count_handler, 0);
        reset();
        uitimerval v = { { 0, 20000 }, { 0, 20000 } };
        long long c0 = now(c.clock);
        check(at(c.name, "setitimer"), setitimer(c.which, &v), 0);
        sleep_ms(100);
        // The sleep loop's own calls, which a loaded host may stretch (and
        // a tick that lands on one charges whole), are all the CPU time
        // there is to signal for.
        check_range(at(c.name, "no signal while asleep"), hits, 0, (now(c.clock) - c0) / (20 * MS));
        end = now(CLK_MONOTONIC) + 30 * SEC;
        while (hits < 3 && now(CLK_MONOTONIC) < end)
            busy_ms(10);
        setitimer(c.which, &zero);
        check_true(at(c.name, "signals while busy"), hits >= 3);
        check(at(c.name, "signal number"), last_sig, c.sig);
    }
}

// Shared with the children that share the address space: [0] the SIGXCPU
// count, [1] the pid of a group member to clean up.
volatile int shared[2];
// The limited child's last look at its own clocks (32-bit stores: the kill
// may come between any two instructions): the profiling clock, which the
// limit counts in ticks, and the run time, which its usage reports.
volatile int child_prof_ms, child_run_us, child_prof_gap_ms, child_run_gap_us;
constexpr long long TICK_MS = 4;    // the kernel's tick, HZ 250

// The CPU limit: SIGXCPU at the soft limit, SIGKILL at the hard one.
void xcpu_handler(int) { shared[0] = shared[0] + 1; }

int cpu_limit_child(void *)
{
    install(SIGXCPU, (void *)xcpu_handler, 0);
    urlimit64 lim = { 1, 2 };
    if (u_sys(__NR_prlimit64, 0, RLIMIT_CPU, (long)&lim, 0) != 0)
        return 3;
    for (int prof = 0, run = 0;;) {
        // The run time first: the kill may land in between, and then the
        // later profiling reading is the one that is lost.
        child_run_us = (int)(now(cpuclock(0, 2, false)) / 1000);
        child_prof_ms = (int)(now(cpuclock(0, 0, false)) / MS);
        // How far each clock may move between two looks: a slow machine
        // spends ticks on one.
        if (child_prof_ms - prof > child_prof_gap_ms)
            child_prof_gap_ms = child_prof_ms - prof;
        if (child_run_us - run > child_run_gap_us)
            child_run_gap_us = child_run_us - run;
        prof = child_prof_ms;
        run = child_run_us;
    }
}

void cpu_limit()
{
    shared[0] = 0;
    child_prof_ms = 0;
    child_run_us = 0;
    child_prof_gap_ms = 0;
    child_run_gap_us = 0;
    long pid = u_spawn(cpu_limit_child, nullptr, 0, nullptr);
    int status = 0;
    long ru[18] = {};
    long r = 0;
    long long end = now(CLK_MONOTONIC) + 60 * SEC;
    while ((r = u_wait4(pid, &status, WNOHANG, ru)) == 0 && now(CLK_MONOTONIC) < end)
        sleep_ms(50);
    if (r == 0) {
        kill(pid, SIGKILL);
        u_wait4(pid, &status, 0, ru);
    }
    check("limited child reaped", r, pid);
    check("killed by SIGKILL at the hard limit", status & 0x7f, SIGKILL);
    check_true("SIGXCPU at the soft limit", shared[0] >= 1);
    // The limit counts the ticks that found the child running; its usage
    // is its measured run time. The two part when other work runs between
    // the ticks (the tick's own aftermath, timers, a slow machine): the
    // child is still the one each tick finds, so the run time can fall well
    // short of the limit, or exceed it when a descheduled machine loses
    // ticks. Each is checked against the child's own last look at it.
    long long run_ms = child_run_us / 1000;
    check_range("profiling clock at the kill about the hard limit (ms)", child_prof_ms,
                2000 - child_prof_gap_ms - TICK_MS, 2000 + TICK_MS);
    long long cpu_us = (long long)(ru[0] + ru[2]) * 1000000 + ru[1] + ru[3];
    // Reported in whole ticks; the child ran a little after its last look.
    check_range("child's usage is its run time (ms)", cpu_us / 1000, run_ms - TICK_MS - 1,
                run_ms + child_run_gap_us / 1000 + 10 * TICK_MS);
}

// CPU-time clocks of another process by pid.
int busy_child(void *)
{
    for (;;)
        asm volatile("" ::: "memory");
}
// Sleeps through the whole measurement: once asleep it never runs again.
int sleepy_child(void *)
{
    for (;;)
        sleep_ms(3600 * 1000);
}

void other_clocks()
{
    static const struct {
        const char *name;
        int (*fn)(void *);
        long long lo, hi;
    } kids[] = { { "busy child's clock runs", busy_child, 30 * MS, 0 },
                 { "sleeping child's clock still", sleepy_child, 0, 5 * MS } };
    for (const auto &k : kids) {
        long pid = u_fork();
        if (pid == 0)
            u_exit(k.fn(nullptr));
        int clk = cpuclock((int)pid, 2, false);
        uts t = {};
        // The sleeper is measured once its start (the fork's return, its
        // first faults: milliseconds on a slow machine) is over.
        if (k.fn == sleepy_child)
            check_true("the sleeping child sleeps", u_wait_asleep(pid));
        else
            sleep_ms(30);
        // The wall clock first: the child may run between the two reads,
        // and what it runs then must fall inside the measured wall time.
        long long w = now(CLK_MONOTONIC);
        check("child's clock readable", clock_gettime(clk, &t), 0);
        long long a = ns(t);
        sleep_ms(100);
        // A busy child's clock moves, but a loaded host may not run it for
        // a while: wait for the motion, and bound it by the time that went by.
        long long end = w + 30 * SEC;
        for (;;) {
            clock_gettime(clk, &t);
            if (ns(t) - a >= k.lo || now(CLK_MONOTONIC) >= end)
                break;
            sleep_ms(10);
        }
        long long waited = now(CLK_MONOTONIC) - w;
        check_range(k.name, ns(t) - a, k.lo, k.hi ? k.hi : waited + 10 * MS);
        check("another process's thread clock", clock_gettime(cpuclock((int)pid, 2, true), &t), -EINVAL);
        kill(pid, SIGKILL);
        int status = 0;
        u_wait4(pid, &status, 0, nullptr);
        check("dead child's clock", clock_gettime(clk, &t), -EINVAL);
    }
}

// A stopped group whose last link to another group of its session goes
// away is sent SIGHUP and SIGCONT; a group with nobody stopped is not.
volatile int hup_seen;
int stop_mark;      // its address, passed as the argument, asks for the stop
void hup_handler(int sig) { hup_seen = hup_seen | (sig == SIGHUP ? 1 : sig == SIGCONT ? 2 : 4); }

int member(void *stop_arg)
{
    bool stop = stop_arg != nullptr;
    if (u_setpgid(0, 0) != 0)
        return 10;
    install(SIGHUP, (void *)hup_handler, 0);
    install(SIGCONT, (void *)hup_handler, 0);
    long parent = u_getppid();
    if (stop)
        kill(u_getpid(), SIGSTOP);
    // Wait for the leader to be gone, then a little more.
    long long end = now(CLK_MONOTONIC) + 30 * SEC;
    while (u_getppid() == parent && now(CLK_MONOTONIC) < end)
        sleep_ms(5);
    end = now(CLK_MONOTONIC) + (stop ? 30 * SEC : 100 * MS);
    while (hup_seen != 3 && now(CLK_MONOTONIC) < end)
        sleep_ms(5);
    return hup_seen;
}

int leader(void *stop_arg)
{
    bool stop = stop_arg != nullptr;
    long me = u_getpid();
    if (u_setsid() != me)
        return 20;
    if (u_getsid(0) != me || u_getpgrp() != me)
        return 21;
    if (u_setsid() != -EPERM)
        return 22;
    long pid = u_spawn(member, stop ? &stop_mark : nullptr, 0, nullptr);
    shared[1] = (int)pid;
    int status = 0;
    if (stop && (u_wait4(pid, &status, WUNTRACED, nullptr) != pid || status != ((SIGSTOP << 8) | 0x7f)))
        return 23;
    if (!stop)
        sleep_ms(20);
    if (u_getsid(pid) != me || u_getpgid(pid) != pid)
        return 24;
    return 0;
}

void orphaned_group()
{
    check("subreaper", u_sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1), 0);
    static const struct {
        const char *name;
        bool stop;
        int want;
    } cases[] = { { "stopped group orphaned: SIGHUP and SIGCONT", true, 3 },
                  { "running group orphaned: no signal", false, 0 } };
    for (const auto &c : cases) {
        hup_seen = 0;       // the children see this very variable
        long pid = u_spawn(leader, c.stop ? &stop_mark : nullptr, 0, nullptr);
        int status = 0;
        check("session leader", u_wait4(pid, &status, 0, nullptr), pid);
        check("session leader's checks", status, 0);
        // The member comes to us, the subreaper.
        long r = 0;
        long long end = now(CLK_MONOTONIC) + 60 * SEC;
        while ((r = u_wait4(-1, &status, WNOHANG, nullptr)) == 0 && now(CLK_MONOTONIC) < end)
            sleep_ms(10);
        check_true("member reaped", r > 0);
        if (r == 0) {
            kill(shared[1], SIGKILL);
            u_wait4(shared[1], &status, 0, nullptr);
            continue;
        }
        check(c.name, status, c.want << 8);
    }
    u_sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace

int main(int, char **, char **)
{
    timer_overrun();
    timer_to_thread();
    itimers();
    other_clocks();
    orphaned_group();
    cpu_limit();
    return all_ok ? 0 : 1;
}
