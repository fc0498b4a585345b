// The CPU-accounting controller from a process: mounted alone and beside
// the cpu controller, its files and their refusals, and the charges of a
// CPU-bound task moved between groups and CPUs: each group's time per CPU
// lies between what the task ran after joining it and what it ran in all,
// a parent group sums its child's time, a group the task left is charged
// no more, and the tick counts land in "stat".
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_cgroup.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr int MAX_CPUS = 32;
constexpr long long MS = 1000000;

long sys_mkdir(const char *p) { return u_sys(__NR_mkdir, (long)p, 0755); }
long sys_rmdir(const char *p) { return u_sys(__NR_rmdir, (long)p); }
bool exists(const char *p)
{
    long fd = u_sys(__NR_open, (long)p, 0);
    if (fd >= 0)
        u_sys(__NR_close, fd);
    return fd >= 0;
}

void sleep_10ms()
{
    const long ts[2] = { 0, 10000000 };
    u_sys(__NR_nanosleep, (long)ts, 0);
}

long long cpu_clock_of(long pid)
{
    long ts[2] = {};
    // The process clock of pid: (~pid << 3) | CPUCLOCK_SCHED.
    if (u_sys(__NR_clock_gettime, (~pid << 3) | 2, (long)ts) < 0)
        return -1;
    return (long long)ts[0] * 1000000000LL + ts[1];
}

// The unsigned numbers of a file's text, in order: their count, or -errno.
int read_numbers(const char *path, unsigned long long *out, int max)
{
    char buf[1024];
    long n = cg_read(path, buf, sizeof buf);
    if (n < 0)
        return (int)n;
    int k = 0;
    bool in = false;
    for (const char *s = buf; *s; s++) {
        if (*s >= '0' && *s <= '9') {
            if (!in && k < max)
                out[k++] = 0;
            if (k <= max)
                out[k - 1] = out[k - 1] * 10 + (unsigned)(*s - '0');
            in = true;
        } else {
            in = false;
        }
    }
    return k;
}

char *put(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    *p = 0;
    return p;
}

// pid's voluntary context switches (/proc/PID/status), -1 without them.
long voluntary_switches(long pid)
{
    char path[32], buf[4096];
    *u_put_decimal(put(path, "/proc/"), (unsigned long)pid) = 0;
    put(path + u_strlen(path), "/status");
    long n = cg_read(path, buf, sizeof buf);
    static const char key[] = "\nvoluntary_ctxt_switches:";
    for (long i = 0; n > 0 && i + (long)sizeof key - 1 <= n; i++) {
        if (u_memcmp(buf + i, key, sizeof key - 1))
            continue;
        long v = 0;
        for (const char *d = buf + i + sizeof key - 1; *d == '\t' || *d == ' ' || (*d >= '0' && *d <= '9'); d++)
            if (*d >= '0')
                v = v * 10 + (*d - '0');
        return v;
    }
    return -1;
}

struct usage {
    int n;
    unsigned long long cpu[MAX_CPUS];
    unsigned long long total;
};

usage read_usage(const char *dir)
{
    char p[96];
    usage u{};
    put(put(put(p, dir), "/"), "cpuacct.usage_percpu");
    u.n = read_numbers(p, u.cpu, MAX_CPUS);
    put(put(put(p, dir), "/"), "cpuacct.usage");
    unsigned long long t = 0;
    if (read_numbers(p, &t, 1) == 1)
        u.total = t;
    return u;
}

// Waits until dir's usage on cpu reaches want ns; false after 60 s (a hang).
bool wait_usage(const char *dir, int cpu, unsigned long long want)
{
    for (int i = 0; i < 6000; i++) {
        usage u = read_usage(dir);
        if (u.n > cpu && u.cpu[cpu] >= want)
            return true;
        sleep_10ms();
    }
    return false;
}

// Spins until dir's usage grew by want ns; false after about ten seconds of
// spinning (the charges never came).
bool spin_until_charged(const char *dir, unsigned long long want)
{
    unsigned long long start = read_usage(dir).total;
    for (int i = 0; i < 100000; i++) {
        for (int k = 0; k < 10000; k++)
            asm volatile("" ::: "memory");
        if (read_usage(dir).total >= start + want)
            return true;
    }
    return false;
}

int online_cpus()
{
    unsigned long mask[MAX_CPUS / 32] = {};
    if (u_sched_getaffinity(0, sizeof mask, mask) < 0)
        return 1;
    int n = 0;
    for (int c = 0; c < MAX_CPUS; c++)
        n += (mask[c / 32] >> (c % 32)) & 1;
    return n;
}

int nth_allowed_cpu(int which)
{
    unsigned long mask[MAX_CPUS / 32] = {};
    u_sched_getaffinity(0, sizeof mask, mask);
    for (int c = 0; c < MAX_CPUS; c++) {
        if ((mask[c / 32] >> (c % 32)) & 1 && which-- == 0)
            return c;
    }
    return 0;
}

long pin(long pid, int cpu)
{
    unsigned long mask[MAX_CPUS / 32] = {};
    mask[cpu / 32] = 1ul << (cpu % 32);
    return u_sched_setaffinity(pid, sizeof mask, mask);
}

// Whether the controller is bound to no hierarchy in /proc/cgroups (name,
// hierarchy, cgroups, enabled).
bool is_free(const char *name)
{
    char buf[1024];
    if (cg_read("/proc/cgroups", buf, sizeof buf) <= 0)
        return false;
    size_t n = u_strlen(name);
    for (const char *line = buf; *line;) {
        if (!u_memcmp(line, name, n) && line[n] == '\t')
            return line[n + 1] == '0' && line[n + 2] == '\t';
        while (*line && *line++ != '\n') {
        }
    }
    return false;
}

// A hierarchy ends after its last group's free, a grace period after the
// unmount: until then its controllers stay bound. False after 20 s.
bool wait_free(const char *name)
{
    for (int i = 0; i < 2000; i++) {
        if (is_free(name))
            return true;
        sleep_10ms();
    }
    return false;
}

void mounting()
{
    expect("mount cpuacct alone", cg_mount("/cg1", "cpuacct"), 0);
    check("its files at the top", exists("/cg1/cpuacct.usage") &&
              exists("/cg1/cpuacct.usage_percpu") && exists("/cg1/cpuacct.stat") &&
              !exists("/cg1/cpu.shares"), "");
    expect("a group", sys_mkdir("/cg1/g"), 0);
    static const struct {
        const char *what, *text;
        long result;
    } writes[] = {
        { "usage 5", "5", -EINVAL },
        { "usage garbage", "x", -EINVAL },
        { "usage 0", "0", 1 },
        { "usage 0 with a newline", "0\n", 2 },
    };
    for (const auto &w : writes)
        expect(w.what, cg_write("/cg1/g/cpuacct.usage", w.text), w.result);
    usage u = read_usage("/cg1/g");
    check("an empty group ran nothing", u.n >= 1 && u.total == 0, "");
    char buf[64];
    cg_read("/cg1/g/cpuacct.stat", buf, sizeof buf);
    check("an empty group's stat", cg_same(buf, "user 0\nsystem 0\n"), buf);
    usage top = read_usage("/cg1");
    check("the top group counts the system's time", top.n == u.n && top.total > 0, "");
    // The first group below the top one: its task's charges go to it (and
    // to the top), no longer to the top group alone.
    expect("into the first group", cg_write("/cg1/g/tasks", "0"), 1);
    check("the first group's task is charged there", spin_until_charged("/cg1/g", 2 * MS), "");
    expect("back to the top", cg_write("/cg1/tasks", "0"), 1);
    expect("rmdir g", sys_rmdir("/cg1/g"), 0);
    check("the top group is charged once the last group is gone",
          spin_until_charged("/cg1", 2 * MS), "");
    expect("umount", cg_umount("/cg1"), 0);
    check("cpuacct is free again", wait_free("cpuacct"), "");

    expect("mount cpu,cpuacct", cg_mount("/cg1", "cpu,cpuacct"), 0);
    check("both controllers' files", exists("/cg1/cpuacct.usage") && exists("/cg1/cpu.shares"),
          "");
    expect("cpuacct alone while it is bound with cpu", cg_mount("/cg2", "cpuacct"), -EBUSY);
}

struct shared {
    volatile long long before_join, after_join;
    volatile int joined;
};

shared *sh;

[[noreturn]] void hog()
{
    pin(0, nth_allowed_cpu(online_cpus() - 1));
    u_nice(5);
    sh->before_join = cpu_clock_of(u_getpid());
    long r = cg_write("/cg1/a/in/tasks", "0");
    sh->after_join = cpu_clock_of(u_getpid());
    sh->joined = r == 1 ? 1 : -1;
    for (;;)
        __asm__ volatile("" ::: "memory");
}

void charges_follow_a_moved_task()
{
    expect("group a", sys_mkdir("/cg1/a"), 0);
    expect("group a/in", sys_mkdir("/cg1/a/in"), 0);
    expect("group b", sys_mkdir("/cg1/b"), 0);
    sh = (shared *)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    int ncpu = online_cpus();
    int c1 = nth_allowed_cpu(ncpu - 1), c2 = nth_allowed_cpu(0);
    long pid = u_fork();
    if (pid == 0)
        hog();
    for (int i = 0; i < 6000 && !sh->joined; i++)
        sleep_10ms();
    expect("the hog joined a/in", sh->joined, 1);
    check("it runs in a/in on its first CPU", wait_usage("/cg1/a/in", c1, 200 * MS), "");

    char num[16];
    *u_put_decimal(num, (unsigned long)pid) = 0;
    expect("moved to b", cg_write("/cg1/b/tasks", num), (long)u_strlen(num));
    usage a_left = read_usage("/cg1/a/in");
    expect("then to its second CPU", pin(pid, c2), 0);
    check("it runs in b on its second CPU", wait_usage("/cg1/b", c2, 200 * MS), "");
    // The parent hears of the stop before the task leaves its CPU, and its
    // last charges come as it leaves: the reads wait for that switch (a
    // spinning task switches voluntarily only to stop).
    long switches = voluntary_switches(pid);
    u_sys(__NR_kill, pid, 19);
    int status = 0;
    expect("stopped", u_waitpid(pid, &status, 2), pid);
    bool off = false;
    for (int i = 0; i < 6000 && !(off = voluntary_switches(pid) > switches); i++)
        sleep_10ms();
    check("the stopped task leaves its CPU", switches >= 0 && off, "");
    long long ran = cpu_clock_of(pid);

    usage in = read_usage("/cg1/a/in"), a = read_usage("/cg1/a"), b = read_usage("/cg1/b");
    char detail[160], *p = detail;
    p = put(p, "a/in ");
    p = u_put_decimal(p, (unsigned long)(in.total / MS));
    p = put(p, " ms, b ");
    p = u_put_decimal(p, (unsigned long)(b.total / MS));
    p = put(p, " ms, the task ran ");
    p = u_put_decimal(p, (unsigned long)(ran / MS));
    p = put(p, " ms, ");
    u_put_decimal(p, (unsigned long)((ran - sh->after_join) / MS));
    put(p + u_strlen(p), " ms after joining");
    bool same_cpus = in.n == a.n && in.n == b.n && in.n > c1 && in.n > c2;
    check("the groups list the same CPUs", same_cpus, "");
    if (!same_cpus)
        return;
    bool per_cpu = true, sums = true, parent = true, left = true;
    unsigned long long s_in = 0, s_b = 0;
    for (int c = 0; c < in.n; c++) {
        per_cpu &= (c == c1 || in.cpu[c] == 0) && (c == c1 || c == c2 || b.cpu[c] == 0);
        parent &= a.cpu[c] == in.cpu[c];
        left &= a_left.cpu[c] == in.cpu[c];
        s_in += in.cpu[c];
        s_b += b.cpu[c];
    }
    sums = s_in == in.total && s_b == b.total && a.total == in.total;
    check("charged only on the CPUs the task ran on in each group", per_cpu, "");
    check("the parent group's time is its child's", parent, "");
    check("a group the task left is charged no more", left, "");
    check("usage is the sum of usage_percpu", sums, "");
    long long charged = (long long)(in.total + b.total);
    check("the groups' time lies within the task's", charged <= ran &&
              charged >= ran - sh->after_join && sh->before_join >= 0, detail);

    unsigned long long st_in[2] = {}, st_a[2] = {}, st_b[2] = {};
    char buf[64];
    cg_read("/cg1/b/cpuacct.stat", buf, sizeof buf);
    check("stat's two lines", !u_memcmp(buf, "user ", 5) && u_strlen(buf) > 14, buf);
    read_numbers("/cg1/a/in/cpuacct.stat", st_in, 2);
    read_numbers("/cg1/a/cpuacct.stat", st_a, 2);
    read_numbers("/cg1/b/cpuacct.stat", st_b, 2);
    check("a spinning task at nice 5 gets user ticks", st_in[0] > 0 && st_b[0] > 0, buf);
    check("the parent group's ticks are its child's",
          st_a[0] == st_in[0] && st_a[1] == st_in[1], "");

    u_sys(__NR_kill, pid, 9);
    u_reap(pid);
    expect("reset a/in", cg_write("/cg1/a/in/cpuacct.usage", "0"), 1);
    check("  zero", read_usage("/cg1/a/in").total == 0 && read_usage("/cg1/a").total == a.total,
          "");
    expect("rmdir a/in", sys_rmdir("/cg1/a/in"), 0);
    expect("rmdir a", sys_rmdir("/cg1/a"), 0);
    expect("rmdir b", sys_rmdir("/cg1/b"), 0);
}

} // namespace

int main(int, char **, char **)
{
    mounting();
    charges_follow_a_moved_task();
    expect("umount", cg_umount("/cg1"), 0);
    // Free for the programs that follow.
    check("cpu and cpuacct are free again", wait_free("cpu") && wait_free("cpuacct"), "");
    sys_rmdir("/cg1");
    sys_rmdir("/cg2");
    u_report("cpuacct", all_ok, "");
    return all_ok ? 0 : 1;
}
