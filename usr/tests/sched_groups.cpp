// Groups of tasks in the scheduler. Autogroups: a new session gets an
// autogroup with the next number, which its later children share; the
// per-process file "autogroup" shows it and sets its nice level within the
// limits; and with autogroups on, CPU time is divided between sessions
// before the tasks of a session. The "cpu" controller divides the CPU by
// its groups' shares and refuses what the Part refuses. The real-time
// runtime cannot drop below the deadline bandwidth already admitted.
#include <tovra_user.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mman.h>

namespace {

bool all_ok = true;

void check(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

void check_true(const char *name, bool ok, const char *detail = "")
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

long open(const char *p, int flags) { return u_sys(__NR_open, (long)p, flags, 0); }
long close(long fd) { return u_sys(__NR_close, fd); }
long read(long fd, void *b, size_t n) { return u_sys(__NR_read, fd, (long)b, (long)n); }
long write(long fd, const void *b, size_t n) { return u_sys(__NR_write, fd, (long)b, (long)n); }
long kill(long pid, int sig) { return u_sys(__NR_kill, pid, sig); }

struct timespec_ {
    long sec, nsec;
};

long long clock_ns(long clock)
{
    timespec_ ts{};
    if (u_sys(__NR_clock_gettime, clock, (long)&ts) < 0)
        return -1;
    return (long long)ts.sec * 1000000000LL + ts.nsec;
}

void sleep_ms(long ms)
{
    timespec_ ts{ ms / 1000, (ms % 1000) * 1000000 };
    u_sys(__NR_nanosleep, (long)&ts, 0);
}

// The whole process's CPU time: the clock of the process pid.
long long cpu_time_of(long pid)
{
    return clock_ns((~pid << 3) | 2);
}

char *put_num(char *p, long v)
{
    char digits[16];
    int n = 0;
    bool neg = v < 0;
    unsigned long u = neg ? (unsigned long)-v : (unsigned long)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg)
        *p++ = '-';
    while (n)
        *p++ = digits[--n];
    *p = 0;
    return p;
}

void autogroup_path(char *buf, long pid)
{
    const char *a = "/proc/";
    while (*a)
        *buf++ = *a++;
    buf = put_num(buf, pid);
    const char *b = "/autogroup";
    while (*b)
        *buf++ = *b++;
    *buf = 0;
}

// A small file, NUL-terminated; its length or an error.
long read_text(const char *path, char *text, size_t n)
{
    long fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = read(fd, text, n - 1);
    close(fd);
    text[len < 0 ? 0 : len] = 0;
    return len;
}

// One write of the whole value: its result.
long write_text(const char *path, const char *value)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = write(fd, value, u_strlen(value));
    close(fd);
    return r;
}

long read_autogroup(long pid, char *text, size_t n)
{
    char path[64];
    autogroup_path(path, pid);
    return read_text(path, text, n);
}

long write_autogroup(long pid, const char *value)
{
    char path[64];
    autogroup_path(path, pid);
    return write_text(path, value);
}

// "/autogroup-<id> nice <n>\n" exactly: the id, or -1 for any other text.
long parse_autogroup(const char *s, long *nice)
{
    const char *prefix = "/autogroup-";
    size_t n = u_strlen(prefix);
    if (u_memcmp(s, prefix, n))
        return -1;
    s += n;
    long id = 0;
    if (*s < '1' || *s > '9')
        return -1;
    while (*s >= '0' && *s <= '9')
        id = id * 10 + (*s++ - '0');
    if (u_memcmp(s, " nice ", 6))
        return -1;
    s += 6;
    bool neg = *s == '-';
    if (neg)
        s++;
    long v = 0;
    if (*s < '0' || *s > '9')
        return -1;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    if (s[0] != '\n' || s[1])
        return -1;
    *nice = neg ? -v : v;
    return id;
}

// What the children report through shared memory.
struct shared {
    long id[4];
    long nice[4];
};
shared *sh;

long own_autogroup(int slot)
{
    char text[64];
    long nice = 99;
    if (read_autogroup(u_getpid(), text, sizeof(text)) < 0)
        return -1;
    sh->id[slot] = parse_autogroup(text, &nice);
    sh->nice[slot] = nice;
    return sh->id[slot];
}

int child_of_session(void *)
{
    return own_autogroup(1) > 0 ? 0 : 1;
}

int new_session(void *slot)
{
    if (u_setsid() != u_getpid())
        return 2;
    if (own_autogroup((int)(long)slot) <= 0)
        return 3;
    // A child forked after the session began shares its autogroup.
    if ((long)slot == 0)
        return u_fork_wait(child_of_session, nullptr) == 0 ? 0 : 4;
    return 0;
}

void sessions_get_the_next_autogroup()
{
    check("a new session", u_fork_wait(new_session, (void *)0), 0);
    check_true("it shows its autogroup with nice 0", sh->id[0] > 0 && sh->nice[0] == 0);
    check("its later child shares it", sh->id[1], sh->id[0]);
    check("another new session", u_fork_wait(new_session, (void *)2), 0);
    check("it gets the next number", sh->id[2], sh->id[0] + 1);
}

// Two writes less than 100 ms apart by an unprivileged writer: the second
// is refused. Judged only when the clock shows the two were that close; a
// machine too slow for that in any of the tries leaves the rule unjudged
// (said so), rather than failing on its speed.
bool second_nice_write_refused()
{
    for (int attempt = 0; attempt < 5; attempt++) {
        sleep_ms(150);
        long long t0 = clock_ns(1);
        long first = write_autogroup(u_getpid(), "3");
        long second = write_autogroup(u_getpid(), "4");
        long long t1 = clock_ns(1);
        if (first != 1)
            return false;
        if (t1 - t0 < 100000000LL)
            return second == -EAGAIN;
    }
    u_puts("sched_groups: no two writes came within 100 ms: the limit is not judged\n");
    return true;
}

int nice_rules(void *)
{
    if (u_setsid() != u_getpid())
        return 2;
    long pid = u_getpid();
    bool ok = u_expect("nice 5", write_autogroup(pid, "5\n"), 2);
    ok &= own_autogroup(3) > 0 && u_expect("  read back", sh->nice[3], 5);
    ok &= u_expect("nice 20", write_autogroup(pid, "20"), -EINVAL);
    ok &= u_expect("nice -21", write_autogroup(pid, "-21"), -EINVAL);
    ok &= u_expect("not a number", write_autogroup(pid, "five"), -EINVAL);
    ok &= u_expect("  unchanged", own_autogroup(3) > 0 ? sh->nice[3] : -99, 5);
    // The administrator is not rate-limited.
    ok &= u_expect("nice -5 by root", write_autogroup(pid, " -5 "), 4);
    ok &= u_expect("and again at once", write_autogroup(pid, "-6"), 2);
    ok &= own_autogroup(3) > 0 && u_expect("  read back", sh->nice[3], -6);
    // An ordinary user: no negative nice, and one change per 100 ms.
    ok &= u_expect("drop to user 1000", u_setresuid(1000, 1000, 1000), 0);
    ok &= u_expect("still dumpable", u_sys(__NR_prctl, 4 /* PR_SET_DUMPABLE */, 1), 0);
    sleep_ms(150);
    ok &= u_expect("nice -1 by a user", write_autogroup(pid, "-1"), -EPERM);
    bool refused = second_nice_write_refused();
    u_report("a user's second change within 100 ms", refused, "");
    ok &= refused;
    return ok ? 0 : 1;
}

// ---- CPU time between sessions ----

[[noreturn]] void hog()
{
    for (;;)
        __asm__ volatile("" ::: "memory");
}

// A session of n hogs; its leader writes the hogs' pids to fd once all
// run. Its pid.
long hog_session(int n, int fd)
{
    long pid = u_fork();
    if (pid)
        return pid;
    u_setsid();
    long hogs[3];
    for (int i = 0; i < n; i++) {
        hogs[i] = u_fork();
        if (hogs[i] == 0)
            hog();
    }
    write(fd, hogs, n * sizeof(hogs[0]));
    // The session leader waits to be killed with its hogs.
    for (;;)
        sleep_ms(1000);
}

// The pids a session leader sends: whether all n came.
bool read_hogs(int fd, long *out, int n)
{
    return read(fd, out, n * sizeof(out[0])) == (long)(n * sizeof(out[0]));
}

void autogroups_share_the_cpu_between_sessions()
{
    char old[8] = "0";
    long fd = open("/proc/sys/kernel/sched_autogroup_enabled", O_RDWR);
    check_true("the switch", fd >= 0);
    if (fd < 0)
        return;
    long n = read(fd, old, sizeof(old) - 1);
    old[n > 0 ? n : 0] = 0;
    check("autogroups on", write(fd, "1\n", 2), 2);

    // Everything on CPU 0: one hog in one session, three in another.
    unsigned long cpu0 = 1, all = ~0ul;
    u_sched_setaffinity(0, sizeof(cpu0), &cpu0);
    // Measured from the moment all four hogs run: the division is fair
    // over all of their time, while a part of it (after a host stall
    // charged to one of them) can be anything.
    int pipefd[2];
    check("a pipe for the pids", u_sys(__NR_pipe, (long)pipefd), 0);
    long leader[2], hogs[4] = {};
    leader[0] = hog_session(1, pipefd[1]);
    bool sent = read_hogs(pipefd[0], &hogs[0], 1);
    leader[1] = hog_session(3, pipefd[1]);
    sent = read_hogs(pipefd[0], &hogs[1], 3) && sent;
    check_true("the sessions' hogs run", sent);
    close(pipefd[0]);
    close(pipefd[1]);
    long long t0[4], t1[4];
    for (int i = 0; i < 4; i++)
        t0[i] = cpu_time_of(hogs[i]);
    sleep_ms(2000);
    for (int i = 0; i < 4; i++)
        t1[i] = cpu_time_of(hogs[i]);
    for (long h : hogs)
        if (h > 0)
            kill(h, 9);
    for (long l : leader) {
        kill(l, 9);
        u_reap(l);
    }
    u_sched_setaffinity(0, sizeof(all), &all);
    long w = write(fd, old, u_strlen(old));
    check_true("the switch restored", w > 0);
    close(fd);

    // Half the CPU each: the lone hog about as much as the three together
    // (a quarter, a third of them, when tasks shared it alike). Wide bounds:
    // a host stall is charged to the task it hit (a loaded host gave the
    // lone hog 1.64 times the three).
    long long one = t1[0] - t0[0], three = t1[1] - t0[1] + t1[2] - t0[2] + t1[3] - t0[3];
    bool ok = sent && t0[0] >= 0 && one > 0 && three > 0 && one * 100 >= three * 60 &&
              one * 100 <= three * 200;
    char detail[96] = "lone hog ", *p = detail + 9;
    p = put_num(p, (long)(one / 1000000));
    const char *mid = " ms, three hogs ";
    while (*mid)
        *p++ = *mid++;
    p = put_num(p, (long)(three / 1000000));
    *p++ = ' ';
    *p++ = 'm';
    *p++ = 's';
    *p = 0;
    check_true("sessions share the CPU alike", ok, detail);
}

// ---- The cpu controller ----

long mkdir(const char *p) { return u_sys(__NR_mkdir, (long)p, 0755); }
long rmdir(const char *p) { return u_sys(__NR_rmdir, (long)p); }

bool text_is(const char *path, const char *want);

void write_pid(const char *path, long pid, long want)
{
    char num[16];
    put_num(num, pid);
    check("  a task into the group", write_text(path, num), want < 0 ? want : (long)u_strlen(num));
}

void cpu_controller_divides_by_shares()
{
    const char *top = "/tmp/cpucg";
    mkdir(top);
    check("mount the cpu controller", u_sys(__NR_mount, (long)"cgroup", (long)top, (long)"cgroup", 0,
                                            (long)"cpu"), 0);
    check("group a", mkdir("/tmp/cpucg/a"), 0);
    check("group b", mkdir("/tmp/cpucg/b"), 0);
    check_true("a new group's shares", text_is("/tmp/cpucg/a/cpu.shares", "1024\n"));
    const char *bs = "/tmp/cpucg/b/cpu.shares";
    static const struct {
        const char *what, *write;
        long result;
        const char *stored;
    } cases[] = {
        { "shares 256", "256", 3, "256\n" },
        { "shares 1", "1", 1, "2\n" },
        { "shares 1000000", "1000000", 7, "262144\n" },
        { "shares past 32 bits", "99999999999", 11, "262144\n" },
        { "not a number", "abc", -EINVAL, "262144\n" },
        { "negative", "-5", -EINVAL, "262144\n" },
        { "with a newline", "256\n", 4, "256\n" },
    };
    for (const auto &c : cases) {
        check(c.what, write_text(bs, c.write), c.result);
        check_true("  stored", text_is(bs, c.stored));
    }
    check("the top group's shares", write_text("/tmp/cpucg/cpu.shares", "2048"), -EINVAL);
    check_true("  unchanged", text_is("/tmp/cpucg/cpu.shares", "1024\n"));

    // A real-time task cannot join.
    long rt = u_fork();
    if (rt == 0) {
        for (;;)
            sleep_ms(1000);
    }
    int prio = 1;
    check("a FIFO task", u_sched_setscheduler(rt, U_SCHED_FIFO, &prio), 0);
    write_pid("/tmp/cpucg/a/tasks", rt, -EINVAL);
    kill(rt, 9);
    u_reap(rt);

    // One hog in each group, both on CPU 0: 1024 : 256.
    unsigned long cpu0 = 1, all = ~0ul;
    u_sched_setaffinity(0, sizeof(cpu0), &cpu0);
    long hogs[2];
    for (long &h : hogs) {
        h = u_fork();
        if (h == 0)
            hog();
    }
    write_pid("/tmp/cpucg/a/tasks", hogs[0], 0);
    write_pid("/tmp/cpucg/b/tasks", hogs[1], 0);
    // From the moment both are in their groups: fair over all their time
    // there, not over any part of it (a host stall charged to the hog of
    // b before a later start left b owing four times that stall).
    long long t0[2], t1[2];
    for (int i = 0; i < 2; i++)
        t0[i] = cpu_time_of(hogs[i]);
    sleep_ms(2000);
    for (int i = 0; i < 2; i++)
        t1[i] = cpu_time_of(hogs[i]);
    for (long h : hogs) {
        kill(h, 9);
        u_reap(h);
    }
    u_sched_setaffinity(0, sizeof(all), &all);
    // 4 : 1 within wide bounds: a host stall is charged to the task it
    // hit, and a busy host gave 2.5 : 1. An equal split still fails; the
    // exact ratio is judged under icount by the in-kernel suite.
    long long a = t1[0] - t0[0], b = t1[1] - t0[1];
    bool ok = t0[0] >= 0 && b > 0 && a * 10 >= b * 20 && a * 10 <= b * 60;
    char detail[96] = "shares 1024 ran ", *p = detail + 16;
    p = put_num(p, (long)(a / 1000000));
    const char *mid = " ms, shares 256 ";
    while (*mid)
        *p++ = *mid++;
    p = put_num(p, (long)(b / 1000000));
    *p++ = ' ';
    *p++ = 'm';
    *p++ = 's';
    *p = 0;
    check_true("the groups share the CPU 4 : 1", ok, detail);
    check("remove group a", rmdir("/tmp/cpucg/a"), 0);
    check("remove group b", rmdir("/tmp/cpucg/b"), 0);
    check("unmount", u_sys(__NR_umount2, (long)top, 0), 0);
    rmdir(top);
}

// ---- Real-time runtime and admitted deadline bandwidth ----

bool text_is(const char *path, const char *want)
{
    char text[32];
    return read_text(path, text, sizeof(text)) > 0 && !u_memcmp(text, want, u_strlen(want) + 1);
}

void rt_runtime_stays_above_admitted_deadline_bandwidth()
{
    const char *runtime = "/proc/sys/kernel/sched_rt_runtime_us";
    long pid = u_fork();
    if (pid == 0) {
        for (;;)
            sleep_ms(1000);
    }
    // 30 % of every CPU's time admitted to a deadline task.
    u_sched_attr a = {};
    a.size = sizeof(a);
    a.sched_policy = U_SCHED_DEADLINE;
    a.sched_runtime = 30000000;
    a.sched_deadline = a.sched_period = 100000000;
    check("a deadline task of 30 %", u_sched_setattr(pid, &a, 0), 0);
    check("a runtime of 20 %", write_text(runtime, "200000"), -EBUSY);
    check_true("  the old runtime stays", text_is(runtime, "950000\n"));
    check("a runtime of 40 %", write_text(runtime, "400000"), 6);
    check_true("  taken", text_is(runtime, "400000\n"));
    check("back to 95 %", write_text(runtime, "950000"), 6);
    kill(pid, 9);
    u_reap(pid);
}

} // namespace

int main(int, char **, char **)
{
    // Not left to an earlier program of the suite.
    check("mount /proc", t_mount_fs("/proc", "proc"), 0);
    sh = (shared *)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    sessions_get_the_next_autogroup();
    check("the nice rules", u_fork_wait(nice_rules, nullptr), 0);
    autogroups_share_the_cpu_between_sessions();
    rt_runtime_stays_above_admitted_deadline_bandwidth();
    cpu_controller_divides_by_shares();
    u_report("sched_groups", all_ok, "");
    return all_ok ? 0 : 1;
}
