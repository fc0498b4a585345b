// Resource limits (get, set, prlimit64, the old call's clipping), the usage
// reports getrusage and times, prctl's per-process options, and the system
// names (uname in three forms, sethostname, setdomainname).
#include <tovra_user.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/resource.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/utsname.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>

namespace {

// Running verdict of one process. in_child forks for a test function, child_trampoline sets this
// back to true in the child, the checks gather failures here, and the function returns it as exit
// code 0 or 1. The parent then checks that status, so a failure in a child also clears the
// parent's flag. Limits, dropped capabilities and prctl settings end with the child that made
// them, which keeps the tests apart.
bool all_ok = true;

void check(const char *name, long got, long want)
{
    // The call is evaluated even when all_ok is already false, so a failed check does not stop the
    // later ones from running and being reported.
    all_ok &= u_expect(name, got, want);
}

// Start of the range user code may not pass as a buffer. On a 32-bit long the value becomes
// negative, but the cast to a pointer or argument gives the same bits back. Subtracting a little
// from it makes a buffer that begins in user space and ends outside it.
constexpr long KERNEL_ADDR = 0xc0000000L;
constexpr long UNMAPPED = 0x1000;
// With a 32-bit long this is 0xffffffff, while prlimit64 reports infinity as 64 one bits, so the
// two constants do not compare equal without a conversion.
constexpr unsigned long INF = ~0UL;
constexpr unsigned long long INF64 = ~0ULL;
// Highest accepted RLIMIT_NOFILE value: round_trips sets exactly 1048576, and the other tests
// expect 1048577 to be refused.
constexpr unsigned long NR_OPEN = 1024 * 1024;

// Kept in read-only data: a store into it faults.
const char ro_buf[512] = { 1 };

// The pointers in these wrappers are const void * even where the kernel writes, so that ro_buf and
// bare addresses can be passed as bad destinations.
long getrlimit(long r, const void *p) { return u_sys(__NR_ugetrlimit, r, (long)p); }
long old_getrlimit(long r, const void *p) { return u_sys(__NR_getrlimit, r, (long)p); }
long setrlimit(long r, const void *p) { return u_sys(__NR_setrlimit, r, (long)p); }
// A null n only reads and a null o only sets; with both given, o receives the value from before
// the change. A pid of 0 means the caller.
long prlimit(long pid, long r, const void *n, const void *o)
{
    return u_sys(__NR_prlimit64, pid, r, (long)n, (long)o);
}
// Some options refuse a non-zero value in an argument they do not use, so the arguments left out
// must reach the kernel as 0.
long prctl(long opt, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    return u_sys(__NR_prctl, opt, a2, a3, a4, a5);
}
long getrusage(long who, const void *ru) { return u_sys(__NR_getrusage, who, (long)ru); }

// The limit as getrlimit reports it, packed for comparing.
bool limit_is(long r, unsigned long cur, unsigned long max)
{
    rlimit x = {};
    // A failed getrlimit also gives false, so comparing the result with 1 covers both the call and
    // the values.
    return getrlimit(r, &x) == 0 && x.rlim_cur == cur && x.rlim_max == max;
}

// Drops the capabilities given from the effective set.
long drop_caps(unsigned long mask0)
{
    __user_cap_header_struct h = { _TOVRA_CAPABILITY_VERSION_3, 0 };
    // Version 3 of the interface spreads its 64-bit sets over two 32-bit records, so the kernel
    // fills both.
    __user_cap_data_struct d[2];
    if (u_capget(&h, d))
        return -1;
    // Only the first word changes, so mask0 can name capabilities numbered below 32. Reading the
    // sets first keeps the permitted and inheritable ones as they were.
    d[0].effective &= ~(uint32_t)mask0;
    return u_capset(&h, d);
}

// Sleeps until the parent writes a byte. The child has its own copy of the write end, so the
// parent closing its end would not wake it; the byte has to be sent.
int read_one_byte(void *arg)
{
    char c;
    return p_read(((int *)arg)[0], &c, 1) == 1 ? 0 : 1;
}

int round_trips(void *)
{
    // The order has a cost: RLIMIT_NOFILE goes from a hard limit of 128 up to 1048576, and
    // RLIMIT_CORE from 200 up to 0xfffffffe. Those raises need CAP_SYS_RESOURCE, so this must run
    // before any drop of it in the same process.
    static const struct {
        int resource;
        unsigned long cur, max;
    } cases[] = {
        { RLIMIT_CORE, 100, 200 },     { RLIMIT_STACK, 1 << 20, 8 << 20 },
        { RLIMIT_NOFILE, 64, 128 },    { RLIMIT_MSGQUEUE, 0, 0 },
        { RLIMIT_RTTIME, 5000000, INF },     { RLIMIT_NOFILE, NR_OPEN, NR_OPEN },
        { RLIMIT_CORE, 0x80000000UL, 0xfffffffeUL },
    };
    for (const auto &c : cases) {
        rlimit n = { c.cur, c.max };
        check("setrlimit round trip", setrlimit(c.resource, &n), 0);
        check("getrlimit reads it back", limit_is(c.resource, c.cur, c.max), 1);
        struct rlimit64 o = {};
        check("prlimit64 reads it", prlimit(0, c.resource, nullptr, &o), 0);
        // Infinity must be widened and not merely zero-extended: a soft or hard limit of
        // 0xffffffff has to come back as 64 one bits, while 100 comes back as 100.
        check("prlimit64 soft", o.rlim_cur == (c.cur == INF ? INF64 : c.cur), 1);
        check("prlimit64 hard", o.rlim_max == (c.max == INF ? INF64 : c.max), 1);
        rlimit old = {};
        check("old getrlimit", old_getrlimit(c.resource, &old), 0);
        // The old call reports at most 0x7fffffff. A stored 0x80000000 therefore reads as
        // 0x7fffffff, and so does infinity, while 100 passes unchanged.
        check("old getrlimit clips soft", old.rlim_cur, c.cur > 0x7fffffff ? 0x7fffffff : (long)c.cur);
        check("old getrlimit clips hard", old.rlim_max, c.max > 0x7fffffff ? 0x7fffffff : (long)c.max);
    }

    // 64-bit values of 2^32 and above are infinity.
    struct rlimit64 big = { 0x100000000ULL, 0x100000001ULL }, o = {};
    check("prlimit64 with 2^32", prlimit(0, RLIMIT_DATA, &big, &o), 0);
    check("2^32 stored as infinity", limit_is(RLIMIT_DATA, INF, INF), 1);
    big = { 0xffffffffULL - 1, 0xffffffffULL };
    // Here o must hold the infinity stored by the previous call and not the new 0xfffffffe, which
    // shows that the old value is taken before the new one is stored.
    check("prlimit64 sets and reads at once", prlimit(0, RLIMIT_DATA, &big, &o), 0);
    check("old value infinity reads as 64-bit ones", o.rlim_cur == INF64 && o.rlim_max == INF64, 1);
    // The hard limit was given as 0xffffffff, which is the 32-bit infinity, so it is expected as
    // INF although the soft limit one below it stays a number.
    check("0xfffffffe stays finite", limit_is(RLIMIT_DATA, 0xfffffffeUL, INF), 1);

    // A CPU soft limit of 0 means 1 second; the hard limit never ends below
    // it. Set on a child asleep in a read: on a slow machine a process may
    // have run a second already, and a limit of 1 would signal it at its
    // next tick. The child never runs under it.
    int fds[2];
    check("pipe", p_pipe(fds), 0);
    long child = u_fork_child(read_one_byte, fds);
    check("the child sleeps in its read", u_wait_asleep(child), 1);
    struct rlimit64 cpu = { 0, 100 }, got = {};
    check("RLIMIT_CPU soft 0", prlimit(child, RLIMIT_CPU, &cpu, nullptr), 0);
    check("RLIMIT_CPU soft 0 stored as 1", prlimit(child, RLIMIT_CPU, nullptr, &got), 0);
    check("  1/100", got.rlim_cur == 1 && got.rlim_max == 100, 1);
    cpu = { 0, 0 };
    check("RLIMIT_CPU 0/0", prlimit(child, RLIMIT_CPU, &cpu, nullptr), 0);
    check("RLIMIT_CPU 0/0 stored as 1/1", prlimit(child, RLIMIT_CPU, nullptr, &got), 0);
    check("  1/1", got.rlim_cur == 1 && got.rlim_max == 1, 1);
    // Raising a hard limit takes CAP_SYS_RESOURCE, which this test has.
    cpu = { INF64, INF64 };
    // The limit has to be lifted before the byte is written, because that write wakes the child
    // and lets it use CPU time again.
    check("RLIMIT_CPU back to infinity", prlimit(child, RLIMIT_CPU, &cpu, nullptr), 0);
    p_write(fds[1], "x", 1);
    check("the child ends unsignalled", u_reap(child), 0);
    p_close(fds[0]);
    p_close(fds[1]);
    return all_ok ? 0 : 1;
}

int refusals(void *)
{
    // Known values that the refused calls must not disturb. The last check reads 10 and 20 back,
    // so a call that failed but still stored something would show.
    rlimit keep = { 10, 20 };
    check("setup", setrlimit(RLIMIT_CORE, &keep), 0);
    rlimit soft_above = { 30, 20 }, nofile_big = { 16, NR_OPEN + 1 }, ok = { 1, 2 };
    const struct rlimit64 soft_above64 = { 30, 20 };
    struct rlimit64 o64;
    rlimit o;
    // The calls are made while this table is being initialised, from top to bottom, and the loop
    // below only compares the saved results. Each row should break one rule only: ok, for example,
    // is a valid pair, so its refusal must come from resource number 16.
    const struct {
        const char *name;
        long got;
        long want;
    } cases[] = {
        { "getrlimit resource 16", getrlimit(16, &o), -EINVAL },
        { "getrlimit resource -1", getrlimit(-1, &o), -EINVAL },
        { "old getrlimit resource 16", old_getrlimit(16, &o), -EINVAL },
        { "setrlimit resource 16", setrlimit(16, &ok), -EINVAL },
        { "prlimit64 resource 16", prlimit(0, 16, nullptr, &o64), -EINVAL },
        { "soft above hard", setrlimit(RLIMIT_CORE, &soft_above), -EINVAL },
        { "soft above hard via prlimit64", prlimit(0, RLIMIT_CORE, &soft_above64, nullptr), -EINVAL },
        { "RLIMIT_NOFILE above the ceiling", setrlimit(RLIMIT_NOFILE, &nofile_big), -EPERM },
        { "getrlimit to the kernel", getrlimit(RLIMIT_CORE, (void *)KERNEL_ADDR), -EFAULT },
        { "getrlimit to nowhere", getrlimit(RLIMIT_CORE, (void *)UNMAPPED), -EFAULT },
        { "getrlimit to read-only data", getrlimit(RLIMIT_CORE, ro_buf), -EFAULT },
        { "getrlimit straddling the kernel", getrlimit(RLIMIT_CORE, (void *)(KERNEL_ADDR - 4)), -EFAULT },
        { "old getrlimit to the kernel", old_getrlimit(RLIMIT_CORE, (void *)KERNEL_ADDR), -EFAULT },
        { "setrlimit from nowhere", setrlimit(RLIMIT_CORE, (void *)UNMAPPED), -EFAULT },
        { "setrlimit from null", setrlimit(RLIMIT_CORE, nullptr), -EFAULT },
        { "prlimit64 new from the kernel", prlimit(0, RLIMIT_CORE, (void *)KERNEL_ADDR, nullptr), -EFAULT },
        { "prlimit64 old to read-only data", prlimit(0, RLIMIT_CORE, nullptr, ro_buf), -EFAULT },
        { "prlimit64 missing process", prlimit(999999, RLIMIT_CORE, nullptr, &o64), -ESRCH },
    };
    for (const auto &c : cases)
        check(c.name, c.got, c.want);
    check("refused calls left the limit", limit_is(RLIMIT_CORE, 10, 20), 1);
    return all_ok ? 0 : 1;
}

// The argument is the parent's process ID itself, carried in the pointer, and not an address to
// read from.
int without_resource_cap(void *parent)
{
    check("drop CAP_SYS_RESOURCE", drop_caps(1U << CAP_SYS_RESOURCE), 0);
    rlimit r = { 50, 100 };
    // This relies on the inherited hard limit being at least 100; from a smaller one it would be a
    // raise and be refused. The tests that lowered RLIMIT_CORE earlier did so in children of their
    // own.
    check("lowering the hard limit needs nothing", setrlimit(RLIMIT_CORE, &r), 0);
    r = { 50, 200 };
    check("raising it back needs the capability", setrlimit(RLIMIT_CORE, &r), -EPERM);
    struct rlimit64 r64 = { 50, INF64 };
    check("so does raising it through prlimit64", prlimit(0, RLIMIT_CORE, &r64, nullptr), -EPERM);
    check("the refused raise left it", limit_is(RLIMIT_CORE, 50, 100), 1);
    r = { 100, 100 };
    // The soft limit may equal the hard one: going from 50/100 to 100/100 leaves the hard limit
    // alone, so no capability is involved.
    check("raising the soft limit up to hard", setrlimit(RLIMIT_CORE, &r), 0);
    r = { 10, NR_OPEN + 1 };
    check("RLIMIT_NOFILE above the ceiling", setrlimit(RLIMIT_NOFILE, &r), -EPERM);
    // The parent has the same user and group IDs.
    struct rlimit64 o = {};
    // It runs after the drop, so CAP_SYS_RESOURCE cannot be what permits it; the matching IDs are.
    check("prlimit64 reads a process with the same IDs", prlimit((long)parent, RLIMIT_CORE, nullptr, &o), 0);
    return all_ok ? 0 : 1;
}

// The limits reach the code that enforces them.
int limits_enforced(void *)
{
    // A process with CAP_IPC_LOCK is not held to RLIMIT_MEMLOCK, so the mlock refusals below would
    // not appear while it is effective.
    check("drop CAP_IPC_LOCK and CAP_SYS_RESOURCE",
          drop_caps((1U << CAP_IPC_LOCK) | (1U << CAP_SYS_RESOURCE)), 0);
    // The alignment matters because mlock works on whole pages: 4096 bytes from an unaligned start
    // would touch two pages and exceed the one-page limit.
    static char page[2 * 4096] __attribute__((aligned(4096)));
    rlimit r = { 4096, 4096 };
    check("RLIMIT_MEMLOCK one page", setrlimit(RLIMIT_MEMLOCK, &r), 0);
    check("mlock of one page", u_mlock(page, 4096), 0);
    // The range covers 8192 bytes against a limit of 4096. Over a non-zero limit the error is
    // ENOMEM; with a limit of 0, as checked below, it is EPERM.
    check("mlock of two pages", u_mlock(page, 2 * 4096), -ENOMEM);
    r = { 0, 0 };
    check("RLIMIT_MEMLOCK 0", setrlimit(RLIMIT_MEMLOCK, &r), 0);
    check("mlock with a limit of 0", u_mlock(page + 4096, 4096), -EPERM);

    unsigned long brk0 = (unsigned long)u_brk(0);
    check("RLIMIT_DATA 0", setrlimit(RLIMIT_DATA, &r), 0);
    // The raw brk call reports failure by returning the unchanged break and not an error number,
    // so the expected result is brk0.
    check("brk cannot grow past RLIMIT_DATA", (long)u_brk(brk0 + 8 * 4096), (long)brk0);

    r = { 1 << 20, 1 << 20 };
    check("RLIMIT_AS 1 MiB", setrlimit(RLIMIT_AS, &r), 0);
    // The 2 MiB request is larger than the whole 1 MiB limit, so the refusal does not depend on
    // how much is mapped already.
    check("mmap of 2 MiB past RLIMIT_AS",
          (long)u_mmap(nullptr, 2 << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), -ENOMEM);
    return all_ok ? 0 : 1;
}

// Anonymous memory gets its pages on first access, so one write per page causes the faults being
// counted. The mapping is left in place, and the 0 returned serves as an exit code in the forked
// child.
int touch_pages(void *)
{
    char *p = (char *)u_mmap(nullptr, 64 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    for (int i = 0; i < 64; i++)
        p[i * 4096] = 1;
    return 0;
}

bool timeval_ok(const timeval &t)
{
    return t.tv_sec >= 0 && t.tv_usec >= 0 && t.tv_usec < 1000000;
}

int usage_reports(void *)
{
    rusage self = {}, thread = {}, children = {}, before = {};
    // This has to come before the fork below: the zero values hold only while the process has
    // reaped no child.
    check("getrusage RUSAGE_CHILDREN with none reaped", getrusage(RUSAGE_CHILDREN, &children), 0);
    check("no children: no high-water mark of our own", children.ru_maxrss, 0);
    check("no children: no faults", children.ru_minflt, 0);
    check("getrusage RUSAGE_SELF", getrusage(RUSAGE_SELF, &before), 0);
    touch_pages(nullptr);
    check("getrusage RUSAGE_SELF again", getrusage(RUSAGE_SELF, &self), 0);
    // The process has faulted before, so only the difference counts. It is compared with at least
    // 64 because other pages may fault in between.
    check("touching 64 pages counts 64 faults", self.ru_minflt - before.ru_minflt >= 64, 1);
    // ru_maxrss is in KiB, so 64 pages of 4 KiB make 256.
    check("self maximum RSS in KiB covers them", self.ru_maxrss >= 64 * 4, 1);
    check("self times are timevals", timeval_ok(self.ru_utime) && timeval_ok(self.ru_stime), 1);
    check("getrusage RUSAGE_THREAD", getrusage(RUSAGE_THREAD, &thread), 0);
    // The thread's figures are read after the process's, and these counters do not shrink, so they
    // may be larger but not smaller.
    check("one thread: its faults are the process's", thread.ru_minflt >= self.ru_minflt, 1);
    check("thread maximum RSS", thread.ru_maxrss >= self.ru_maxrss, 1);
    check("thread times are timevals", timeval_ok(thread.ru_utime) && timeval_ok(thread.ru_stime), 1);

    rusage waited = {};
    long pid = u_fork();
    // The child must leave here through u_exit; otherwise it would go on into the parent's checks.
    if (pid == 0)
        u_exit(touch_pages(nullptr));
    int status = 0;
    check("wait4 with usage", u_wait4(pid, &status, 0, &waited), pid);
    check("wait4 reports the child's faults", waited.ru_minflt >= 64, 1);
    check("wait4 reports the child's high-water mark", waited.ru_maxrss >= 64 * 4, 1);
    // Only children that have been waited for enter these totals, so the read comes after wait4.
    check("getrusage RUSAGE_CHILDREN after the reap", getrusage(RUSAGE_CHILDREN, &children), 0);
    check("children: the reaped child's faults", children.ru_minflt >= 64, 1);
    check("children: its high-water mark", children.ru_maxrss >= 64 * 4, 1);
    check("children: times are timevals", timeval_ok(children.ru_utime) && timeval_ok(children.ru_stime), 1);

    check("getrusage RUSAGE_BOTH is for the kernel", getrusage(RUSAGE_BOTH, &self), -EINVAL);
    check("getrusage who 2", getrusage(2, &self), -EINVAL);
    check("getrusage to nowhere", getrusage(RUSAGE_SELF, (void *)UNMAPPED), -EFAULT);
    check("getrusage children to the kernel", getrusage(RUSAGE_CHILDREN, (void *)KERNEL_ADDR), -EFAULT);
    check("getrusage thread to read-only data", getrusage(RUSAGE_THREAD, ro_buf), -EFAULT);

    // Starting from -1 makes a field the kernel did not write fail the check for values of 0 or
    // more.
    tms t = { -1, -1, -1, -1 };
    // With a null pointer the call fills no record and just returns the tick count.
    long t0 = u_sys(__NR_times, 0);
    long t1 = u_sys(__NR_times, (long)&t);
    check("times counts clock ticks since boot", t0 > 0, 1);
    check("times does not go back", t1 - t0 >= 0, 1);
    check("times fills the record", t.tms_utime >= 0 && t.tms_stime >= 0 && t.tms_cutime >= 0 &&
                                     t.tms_cstime >= 0, 1);
    check("times to nowhere", u_sys(__NR_times, UNMAPPED), -EFAULT);
    check("times to read-only data", u_sys(__NR_times, (long)ro_buf), -EFAULT);
    return all_ok ? 0 : 1;
}

int prctl_options(void *)
{
    // Names: at most 15 bytes are kept.
    char name[32];
    check("PR_SET_NAME with 20 bytes", prctl(PR_SET_NAME, (long)"abcdefghijklmnopqrst"), 0);
    // The filler marks what the kernel leaves alone: name[16] must still be 'x' after a 16-byte
    // copy.
    for (char &c : name)
        c = 'x';
    check("PR_GET_NAME", prctl(PR_GET_NAME, (long)name), 0);
    // Comparing 16 bytes takes in the NUL that ends the literal, so the kept name must be 15
    // letters and terminated.
    check("the first 15 bytes were kept", u_memcmp(name, "abcdefghijklmno", 16), 0);
    check("PR_GET_NAME writes exactly 16 bytes", name[16], 'x');
    check("PR_SET_NAME short", prctl(PR_SET_NAME, (long)"lim"), 0);
    check("PR_GET_NAME short", prctl(PR_GET_NAME, (long)name), 0);
    // The fourth byte is the NUL; without it, letters left from the longer name would go
    // unnoticed.
    check("short name", u_memcmp(name, "lim", 4), 0);
    check("PR_SET_NAME from nowhere", prctl(PR_SET_NAME, UNMAPPED), -EFAULT);
    check("PR_GET_NAME to the kernel", prctl(PR_GET_NAME, KERNEL_ADDR), -EFAULT);
    check("PR_GET_NAME to read-only data", prctl(PR_GET_NAME, (long)ro_buf), -EFAULT);

    int v = -1;
    // Read before the table changes it, because setting a slack of 0 returns to the default and a
    // later row expects this value.
    long slack = prctl(PR_GET_TIMERSLACK);
    // Unlike the table in refusals, this one stores arguments, and the loop below makes the calls
    // in row order. The rows depend on each other: a GET row expects what the SET row before it
    // left. No-new-privileges cannot be cleared once set, so the rows expecting 0 come before the
    // one that sets it.
    const struct {
        const char *name;
        long opt, a2, a3, a4, a5;
        long want;
    } steps[] = {
        { "PDEATHSIG 65", PR_SET_PDEATHSIG, 65, 0, 0, 0, -EINVAL },
        { "PDEATHSIG 64", PR_SET_PDEATHSIG, 64, 0, 0, 0, 0 },
        { "PDEATHSIG 0", PR_SET_PDEATHSIG, 0, 0, 0, 0, 0 },
        { "DUMPABLE 2", PR_SET_DUMPABLE, 2, 0, 0, 0, -EINVAL },
        { "DUMPABLE 1", PR_SET_DUMPABLE, 1, 0, 0, 0, 0 },
        { "GET_DUMPABLE after 1", PR_GET_DUMPABLE, 0, 0, 0, 0, 1 },
        { "DUMPABLE 0", PR_SET_DUMPABLE, 0, 0, 0, 0, 0 },
        { "GET_DUMPABLE after 0", PR_GET_DUMPABLE, 0, 0, 0, 0, 0 },
        { "GET_TIMING", PR_GET_TIMING, 0, 0, 0, 0, 0 },
        { "SET_TIMING 1", PR_SET_TIMING, 1, 0, 0, 0, -EINVAL },
        { "SET_TIMING 0", PR_SET_TIMING, 0, 0, 0, 0, 0 },
        { "GET_KEEPCAPS", PR_GET_KEEPCAPS, 0, 0, 0, 0, 0 },
        { "SET_KEEPCAPS 2", PR_SET_KEEPCAPS, 2, 0, 0, 0, -EINVAL },
        { "SET_KEEPCAPS 1", PR_SET_KEEPCAPS, 1, 0, 0, 0, 0 },
        { "GET_KEEPCAPS after 1", PR_GET_KEEPCAPS, 0, 0, 0, 0, 1 },
        { "SET_KEEPCAPS 0", PR_SET_KEEPCAPS, 0, 0, 0, 0, 0 },
        { "GET_KEEPCAPS after 0", PR_GET_KEEPCAPS, 0, 0, 0, 0, 0 },
        { "SET_CHILD_SUBREAPER 5", PR_SET_CHILD_SUBREAPER, 5, 0, 0, 0, 0 },
        { "GET_CHILD_SUBREAPER to nowhere", PR_GET_CHILD_SUBREAPER, UNMAPPED, 0, 0, 0, -EFAULT },
        { "SET_TIMERSLACK 12345", PR_SET_TIMERSLACK, 12345, 0, 0, 0, 0 },
        { "GET_TIMERSLACK", PR_GET_TIMERSLACK, 0, 0, 0, 0, 12345 },
        { "SET_TIMERSLACK 0", PR_SET_TIMERSLACK, 0, 0, 0, 0, 0 },
        { "GET_TIMERSLACK back to the default", PR_GET_TIMERSLACK, 0, 0, 0, 0, slack },
        { "MCE_KILL_GET with an argument", PR_MCE_KILL_GET, 1, 0, 0, 0, -EINVAL },
        { "MCE_KILL_GET: default", PR_MCE_KILL_GET, 0, 0, 0, 0, 2 },
        { "MCE_KILL set early", PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0, 0 },
        { "MCE_KILL_GET: early", PR_MCE_KILL_GET, 0, 0, 0, 0, 1 },
        { "MCE_KILL set late", PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_LATE, 0, 0, 0 },
        { "MCE_KILL_GET: late", PR_MCE_KILL_GET, 0, 0, 0, 0, 0 },
        { "MCE_KILL set policy 3", PR_MCE_KILL, PR_MCE_KILL_SET, 3, 0, 0, -EINVAL },
        { "MCE_KILL set default", PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_DEFAULT, 0, 0, 0 },
        { "MCE_KILL_GET: default again", PR_MCE_KILL_GET, 0, 0, 0, 0, 2 },
        { "MCE_KILL clear with a policy", PR_MCE_KILL, PR_MCE_KILL_CLEAR, 1, 0, 0, -EINVAL },
        { "MCE_KILL clear", PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0, 0, 0, 0 },
        { "MCE_KILL argument 4", PR_MCE_KILL, PR_MCE_KILL_SET, 1, 1, 0, -EINVAL },
        { "MCE_KILL how 2", PR_MCE_KILL, 2, 0, 0, 0, -EINVAL },
        { "SET_TSC 3", PR_SET_TSC, 3, 0, 0, 0, -EINVAL },
        { "PERF_EVENTS_DISABLE", PR_TASK_PERF_EVENTS_DISABLE, 0, 0, 0, 0, 0 },
        { "PERF_EVENTS_ENABLE", PR_TASK_PERF_EVENTS_ENABLE, 0, 0, 0, 0, 0 },
        { "GET_NO_NEW_PRIVS with an argument", PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0, -EINVAL },
        { "GET_NO_NEW_PRIVS", PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 0 },
        { "SET_NO_NEW_PRIVS 0", PR_SET_NO_NEW_PRIVS, 0, 0, 0, 0, -EINVAL },
        { "SET_NO_NEW_PRIVS argument 5", PR_SET_NO_NEW_PRIVS, 1, 0, 0, 1, -EINVAL },
        { "SET_NO_NEW_PRIVS", PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0 },
        { "GET_NO_NEW_PRIVS after", PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 1 },
        { "option 0", 0, 0, 0, 0, 0, -EINVAL },
        { "option 5", 5, 0, 0, 0, 0, -EINVAL },
        { "option 41", 41, 0, 0, 0, 0, -EINVAL },
        { "option -1", -1, 0, 0, 0, 0, -EINVAL },
        { "option 1000", 1000, 0, 0, 0, 0, -EINVAL },
    };
    for (const auto &s : steps)
        check(s.name, prctl(s.opt, s.a2, s.a3, s.a4, s.a5), s.want);

    check("PDEATHSIG 9", prctl(PR_SET_PDEATHSIG, 9), 0);
    check("GET_PDEATHSIG", prctl(PR_GET_PDEATHSIG, (long)&v), 0);
    check("death signal read back", v, 9);
    check("GET_PDEATHSIG to read-only data", prctl(PR_GET_PDEATHSIG, (long)ro_buf), -EFAULT);
    // The table set this option with 5, yet 1 is expected: the flag is stored as on or off and not
    // as the number given.
    check("GET_CHILD_SUBREAPER", prctl(PR_GET_CHILD_SUBREAPER, (long)&v), 0);
    check("subreaper read back as 1", v, 1);
    check("SET_CHILD_SUBREAPER 0", prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    check("GET_CHILD_SUBREAPER after 0", prctl(PR_GET_CHILD_SUBREAPER, (long)&v), 0);
    check("subreaper cleared", v, 0);
    check("GET_TSC", prctl(PR_GET_TSC, (long)&v), 0);
    check("the counter is readable", v, PR_TSC_ENABLE);
    int tid_word = 0;
    unsigned long tid_addr = 0;
    u_set_tid_address(&tid_word);
    check("GET_TID_ADDRESS", prctl(PR_GET_TID_ADDRESS, (long)&tid_addr), 0);
    // The option reports which address was registered, so the comparison is with the address of
    // tid_word and not its content.
    check("the clear-child-tid address", (long)tid_addr, (long)&tid_word);

    // Address-space description: refused shapes first, then without the capability.
    unsigned long auxv[47] = {};
    for (unsigned long &a : auxv)
        a = 0x5a;
    check("SET_MM argument 5", prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x10000, 0, 1), -EINVAL);
    check("SET_MM length outside AUXV", prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x10000, 4), -EINVAL);
    check("SET_MM kernel address", prctl(PR_SET_MM, PR_SET_MM_START_CODE, KERNEL_ADDR), -EINVAL);
    check("SET_MM below the lowest mapping address", prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x1000), -EINVAL);
    check("SET_MM sub-option 14", prctl(PR_SET_MM, 14, 0x10000), -EINVAL);
    // With 4-byte longs auxv is 188 bytes, so 185 bytes can all be read and the refusal is about
    // the length alone; 184 bytes, or 46 longs, are accepted.
    check("SET_MM_AUXV 185 bytes", prctl(PR_SET_MM, PR_SET_MM_AUXV, (long)auxv, 185), -EINVAL);
    check("SET_MM_AUXV 184 bytes", prctl(PR_SET_MM, PR_SET_MM_AUXV, (long)auxv, 184), 0);
    // The address is 0x11000, above the range that SET_MM refuses with EINVAL, so the call gets as
    // far as the copy and fails there.
    check("SET_MM_AUXV from nowhere", prctl(PR_SET_MM, PR_SET_MM_AUXV, UNMAPPED + 0x10000, 16), -EFAULT);
    check("SET_MM_BRK at or below the data end", prctl(PR_SET_MM, PR_SET_MM_BRK, 0x10000), -EINVAL);
    check("SET_MM_EXE_FILE with no descriptor", prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, 1000), -EBADF);
    // The program link takes only an executable regular file, and not while
    // the old program is still mapped (this one runs from it).
    {
        long dir = u_sys(__NR_open, (long)"/", O_RDONLY | O_DIRECTORY, 0);
        // A file left from an earlier run would keep its old mode, since the 0644 given to open
        // applies only when the file is created.
        u_sys(__NR_unlink, (long)"/tmp/limits-noexec");
        long plain = u_sys(__NR_open, (long)"/tmp/limits-noexec", O_RDWR | O_CREAT | O_TRUNC, 0644);
        long self = u_sys(__NR_open, (long)"/proc/self/exe", O_RDONLY, 0);
        check("descriptors for SET_MM_EXE_FILE", dir >= 0 && plain >= 0 && self >= 0, 1);
        check("SET_MM_EXE_FILE to a directory", prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, dir), -EACCES);
        check("SET_MM_EXE_FILE to a file nobody may execute",
              prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, plain), -EACCES);
        // This descriptor is an executable regular file, so it passes the checks that stop the two
        // before it and reaches the one for a mapped program.
        check("SET_MM_EXE_FILE while the program is mapped",
              prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, self), -EBUSY);
        u_sys(__NR_close, dir);
        u_sys(__NR_close, plain);
        u_sys(__NR_close, self);
        u_sys(__NR_unlink, (long)"/tmp/limits-noexec");
    }
    // Dropped last, because without the capability the earlier SET_MM checks would get EPERM in
    // place of the errors they look for.
    check("drop CAP_SYS_RESOURCE", drop_caps(1U << CAP_SYS_RESOURCE), 0);
    check("SET_MM without the capability", prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x10000), -EPERM);
    return all_ok ? 0 : 1;
}

int tsc_off(void *)
{
    int v = 0;
    if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV) || prctl(PR_GET_TSC, (long)&v) || v != PR_TSC_SIGSEGV)
        return 1;
    unsigned lo, hi;
    // volatile keeps the instruction although its results are unused. The process should die here
    // by a signal; code 1 means the setup failed and 2 that the counter could still be read.
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return 2;   // not reached: the read faults
}

int tsc_back_on(void *)
{
    unsigned lo, hi;
    // The counter is first turned off and then on in the same process, so the read below tests the
    // way back and not just the initial state.
    if (prctl(PR_SET_TSC, PR_TSC_SIGSEGV) || prctl(PR_SET_TSC, PR_TSC_ENABLE))
        return 1;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return 0;
}

// Callers count the terminating NUL in n, as in "Tovra" with 6, which makes this an exact match
// and not a prefix test.
bool field_is(const char *f, const char *want, size_t n)
{
    return u_memcmp(f, want, n) == 0;
}

// Runs in the main process. It changes the host and domain names and leaves both as "(none)",
// which names_without_admin later expects of the host name.
void names()
{
    new_utsname u;
    check("uname", u_sys(__NR_uname, (long)&u), 0);
    check("system name", field_is(u.sysname, "Tovra", 6), 1);
    check("release is terminated", u_strlen(u.release) > 0 && u_strlen(u.release) < 65, 1);
    check("machine i[3-6]86", u.machine[0] == 'i' && u.machine[1] >= '3' && u.machine[1] <= '6' &&
                                  field_is(u.machine + 2, "86", 3), 1);
    old_utsname o;
    check("old uname", u_sys(__NR_olduname, (long)&o), 0);
    // The old record is a leading part of the new one, so comparing sizeof(o) bytes covers it
    // whole.
    check("old uname is the first five fields", u_memcmp(&o, &u, sizeof(o)), 0);
    oldold_utsname oo;
    for (char &c : (char(&)[45])oo)
        c = 'z';
    check("oldest uname", u_sys(__NR_oldolduname, (long)&oo), 0);
    bool ok = true;
    for (int i = 0; i < 5; i++) {
        // The fields are 9 bytes apart in the oldest record and 65 in the new one: field 2 starts
        // at offset 18 in one and 130 in the other.
        const char *mine = (const char *)&oo + i * 9, *full = (const char *)&u + i * 65;
        ok &= u_memcmp(mine, full, 8) == 0 && mine[8] == 0;
    }
    check("oldest uname: 8 bytes and a NUL per field", ok, 1);
    check("uname to the kernel", u_sys(__NR_uname, KERNEL_ADDR), -EFAULT);
    check("uname to read-only data", u_sys(__NR_uname, (long)ro_buf), -EFAULT);
    check("old uname null", u_sys(__NR_olduname, 0), -EFAULT);
    check("old uname straddling the kernel", u_sys(__NR_olduname, KERNEL_ADDR - 100), -EFAULT);
    check("oldest uname null", u_sys(__NR_oldolduname, 0), -EFAULT);
    // The record is 45 bytes long, so starting 44 below the boundary puts just its last byte out
    // of reach.
    check("oldest uname straddling the kernel", u_sys(__NR_oldolduname, KERNEL_ADDR - 44), -EFAULT);

    char host[80];
    // At 80 bytes the buffer is longer than the 65-byte request, so that refusal is about the
    // length and not about unreadable memory.
    for (int i = 0; i < 80; i++)
        host[i] = (char)('a' + i % 26);
    static const struct {
        long nr;
        size_t field;
    } setters[] = {
        { __NR_sethostname, __builtin_offsetof(new_utsname, nodename) },
        { __NR_setdomainname, __builtin_offsetof(new_utsname, domainname) },
    };
    for (const auto &s : setters) {
        // This points into u, so every check of a stored name needs a fresh uname call first;
        // otherwise it would see the previous contents.
        const char *field = (const char *)&u + s.field;
        check("set 64 bytes", u_sys(s.nr, (long)host, 64), 0);
        u_sys(__NR_uname, (long)&u);
        check("64 bytes stored with a NUL after", u_memcmp(field, host, 64) == 0 && field[64] == 0, 1);
        check("set 65 bytes", u_sys(s.nr, (long)host, 65), -EINVAL);
        check("set -1 bytes", u_sys(s.nr, (long)host, -1), -EINVAL);
        check("set from nowhere", u_sys(s.nr, UNMAPPED, 4), -EFAULT);
        u_sys(__NR_uname, (long)&u);
        check("refusals left the name", u_memcmp(field, host, 64), 0);
        check("set 3 bytes", u_sys(s.nr, (long)"box", 3), 0);
        u_sys(__NR_uname, (long)&u);
        // After the 64-byte name, bytes 10 and 63 held 'k' and 'l', so finding zeros there shows
        // that the tail was cleared and not just terminated.
        check("3 bytes stored, the rest zeroed", field_is(field, "box", 4) && field[10] == 0 && field[63] == 0, 1);
        check("set 0 bytes", u_sys(s.nr, (long)host, 0), 0);
        u_sys(__NR_uname, (long)&u);
        check("0 bytes clear the name", field[0], 0);
        check("restore", u_sys(s.nr, (long)"(none)", 6), 0);
    }
}

int names_without_admin(void *)
{
    check("drop CAP_SYS_ADMIN", drop_caps(1U << CAP_SYS_ADMIN), 0);
    check("sethostname without CAP_SYS_ADMIN", u_sys(__NR_sethostname, (long)"x", 1), -EPERM);
    check("setdomainname without CAP_SYS_ADMIN", u_sys(__NR_setdomainname, (long)"x", 1), -EPERM);
    // A length of 100 is over the limit of 64 and would give EINVAL by itself, so EPERM shows
    // which check comes first.
    check("the permission comes before the length", u_sys(__NR_sethostname, (long)"x", 100), -EPERM);
    new_utsname u;
    check("uname needs nothing", u_sys(__NR_uname, (long)&u), 0);
    check("the name stayed", field_is(u.nodename, "(none)", 7), 1);
    return all_ok ? 0 : 1;
}

// u_fork_wait hands its function one pointer, so the test and its argument travel together in this
// record.
struct child_call {
    int (*fn)(void *);
    void *arg;
};

// A child's verdict is its own: earlier failures of the parent do not count.
int child_trampoline(void *p)
{
    auto *c = (child_call *)p;
    all_ok = true;
    return c->fn(c->arg);
}

void in_child(const char *name, int (*fn)(void *), void *arg = nullptr)
{
    child_call c = { fn, arg };
    // The result is a wait status, so 0 means that the child exited with code 0 and that no signal
    // ended it.
    check(name, u_fork_wait(child_trampoline, &c), 0);
}

// The historical slots never built and the optional calls left out.
void unbuilt_slots()
{
    static const long slots[] = { 17,  31,  32,  35,  44,  53,  56,  58,  98,  112, 127, 130, 137, 167,
                                  169, 188, 189, 222, 223, 251, 273, 274, 275, 276, 285, 294, 317 };
    bool ok = true;
    for (long nr : slots) {
        long r = u_sys(nr, 1, 2, 3, 4, 5, 6);
        if (r != -ENOSYS) {
            // Called directly to report the slot number of a failure; its result is not used, and
            // ok carries the failure to the single check after the loop.
            u_expect("unbuilt slot", nr, -1);
            ok = false;
        }
    }
    check("every unbuilt slot is -ENOSYS", ok, 1);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    in_child("limit round trips", round_trips);
    in_child("limit refusals", refusals);
    in_child("limits without CAP_SYS_RESOURCE", without_resource_cap, (void *)u_getpid());
    in_child("limits reach their enforcers", limits_enforced);
    in_child("usage reports", usage_reports);
    in_child("prctl options", prctl_options);
    // The low seven bits of a wait status hold the signal that ended the child, and 11 is SIGSEGV.
    // If tsc_off returns 1 or 2 these bits are 0, so both cases fail the check. It bypasses
    // in_child because that expects a status of 0.
    check("PR_TSC_SIGSEGV: reading the counter kills", u_fork_wait(tsc_off, nullptr) & 0x7f, 11);
    in_child("PR_TSC_ENABLE makes it readable again", tsc_back_on);
    // This must stay ahead of names_without_admin, which relies on the host name it restores.
    names();
    unbuilt_slots();
    in_child("names without CAP_SYS_ADMIN", names_without_admin);
    return all_ok ? 0 : 1;
}
