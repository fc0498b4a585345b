// Process accounting: who may switch it on and on what, the records of
// ending processes read back and decoded (command, IDs, exit status, flags,
// times), the last record of a process that switches files or stops, the
// pause and resumption on a nearly full file system, and an unmount that
// closes the accounting file.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_timers.h>
#include <uapi/tovra/acct.h>

namespace {

constexpr const char *MNT = "/tmp/acctfs";
constexpr const char *LOG_A = "/tmp/acctfs/a";
constexpr const char *LOG_B = "/tmp/acctfs/b";
constexpr const char *FILLER = "/tmp/acctfs/filler";
constexpr const char *EXIT3 = "/tmp/acctfs/exit3";
constexpr const char *LOG_C = "/tmp/acctfs/c";
constexpr long OTHER_UID = 1000, OTHER_GID = 100;

long acct(const char *path) { return u_sys(__NR_acct, (long)path); }
long now() { return u_sys(__NR_time, 0); }

// A comp_t back to its value.
unsigned long comp(comp_t c)
{
    unsigned long v = c & 0x1fff;
    for (unsigned e = c >> 13; e; e--)
        v <<= 3;
    return v;
}

// The integer part of a single-precision value given by its bits.
unsigned long float_bits(uint32_t f)
{
    int e = (int)((f >> 23) & 0xff);
    uint32_t m = (f & 0x7fffff) | 0x800000;
    if (!f || e < 127)
        return 0;
    return e >= 150 ? (unsigned long)m << (e - 150) : m >> (150 - e);
}

struct acct_v3 recs[64];

// The records of a file; their number.
int read_records(const char *path)
{
    long fd = p_open(path, P_O_RDONLY);
    if (fd < 0)
        return (int)fd;
    long n = p_read((int)fd, recs, sizeof recs);
    p_close((int)fd);
    return n < 0 ? (int)n : (int)(n / (long)sizeof(struct acct_v3));
}

const struct acct_v3 *find(int n, long pid)
{
    for (int i = 0; i < n; i++)
        if ((long)recs[i].ac_pid == pid)
            return &recs[i];
    return nullptr;
}

bool same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// The kernel log's count of a message.
int log_count(const char *msg)
{
    static char buf[65536];
    long n = u_sys(__NR_syslog, 3, (long)buf, sizeof buf);
    int count = 0;
    size_t len = u_strlen(msg);
    for (long i = 0; i + (long)len <= n; i++)
        if (!u_memcmp(buf + i, msg, len))
            count++;
    return count;
}

void bad_input()
{
    expect("directory", acct("/tmp"), -EACCES);
    p_mknod("/tmp/acctfs/fifo", P_S_IFIFO | 0600);
    expect("FIFO", acct("/tmp/acctfs/fifo"), -EACCES);
    expect("missing file", acct("/tmp/acctfs/none"), -ENOENT);
    expect("bad pointer", acct((const char *)P_KADDR), -EFAULT);
    expect("off while off", acct(nullptr), 0);
    expect("unprivileged (child)", u_fork_wait([](void *) -> int {
        if (u_setresuid(OTHER_UID, OTHER_UID, OTHER_UID))
            return 10;
        bool ok = u_expect("unprivileged on", acct(LOG_A), -EPERM);
        ok &= u_expect("unprivileged off", acct(nullptr), -EPERM);
        return ok ? 0 : 1;
    }, nullptr), 0);
}

// Runs 0.2 s by the monotonic clock the record's elapsed time is measured
// on, and until the ticks have sampled it five times: the record keeps the
// ticks' user and system counts in hundredths, each rounded down, so one
// of them holds three ticks (12 ms), one hundredth. times() is no such
// event: it scales the ticks to the precise runtime, which a host that
// stalls the vCPU fills while hardly a tick lands on the burner.
int burner(void *)
{
    long long start = p_now_ns();
    uts prof = {};
    do
        u_sys(__NR_clock_gettime, cpuclock(0, 0, true), (long)&prof);
    while (p_now_ns() - start < 200000000LL || ns(prof) < 5 * 4 * MS);
    return 7;
}

int other_ids(void *)
{
    if (u_setresgid(OTHER_GID, OTHER_GID, OTHER_GID) || u_setresuid(OTHER_UID, OTHER_UID, OTHER_UID))
        return 10;
    return 0;
}

int sleeper(void *)
{
    for (;;)
        u_sys(__NR_pause);
}

int exec_exit3(void *)
{
    const char *const argv[] = { EXIT3, nullptr };
    const char *const envp[] = { nullptr };
    u_execve(EXIT3, argv, envp);
    return 99;
}

void records()
{
    unsigned char elf[U_EXIT_ELF_SIZE];
    unsigned size = u_exit_elf(elf, 3);
    long fd = p_open(EXIT3, P_O_WRONLY | P_O_CREAT, 0755);
    p_write((int)fd, elf, size);
    p_close((int)fd);
    p_close((int)p_open(LOG_A, P_O_WRONLY | P_O_CREAT, 0600));
    p_close((int)p_open(LOG_B, P_O_WRONLY | P_O_CREAT, 0600));

    long self = u_getpid();
    long t0 = now();
    expect("on", acct(LOG_A), 0);
    long burn = u_fork_child(burner, nullptr);
    expect("burner", u_reap(burn), 7);
    long ids = u_fork_child(other_ids, nullptr);
    expect("other ids", u_reap(ids), 0);
    long killed = u_fork_child(sleeper, nullptr);
    u_wait_asleep(killed);
    p_kill(killed, 9);
    expect("killed", u_reap(killed), 109);
    long execed = u_fork_child(exec_exit3, nullptr);
    expect("exec'ed", u_reap(execed), 3);
    long t1 = now();
    // Switching leaves this process's record in the old file.
    expect("switch", acct(LOG_B), 0);
    long quick = u_fork_child([](void *) { return 5; }, nullptr);
    expect("quick", u_reap(quick), 5);
    expect("off", acct(nullptr), 0);

    int n = read_records(LOG_A);
    expect("records in the first file", n, 5);
    const struct acct_v3 *r = find(n, burn);
    check("burner's record", r, "missing");
    if (r) {
        expect("version", r->ac_version, ACCT_VERSION);
        check("command", same(r->ac_comm, "acct"), r->ac_comm);
        expect("exit status", r->ac_exitcode, 7 << 8);
        expect("forked, no exec", r->ac_flag & (AFORK | AXSIG), AFORK);
        expect("uid", r->ac_uid, 0);
        expect("gid", r->ac_gid, 0);
        expect("parent", r->ac_ppid, self);
        unsigned long cpu = comp(r->ac_utime) + comp(r->ac_stime);
        // It ran 0.2 s by the monotonic clock, so at least that long; the
        // record's CPU time is what the ticks sampled.
        unsigned long elapsed = float_bits(r->ac_etime);
        check("elapsed at least 0.2 s", elapsed >= 20, "less");
        check("CPU time sampled", cpu >= 1 && cpu <= elapsed + 1, "none or more than elapsed");
        check("start time", (long)r->ac_btime >= t0 - 1 && (long)r->ac_btime <= t1, "outside the run");
        check("memory", comp(r->ac_mem) > 0, "none");
        check("faults", comp(r->ac_minflt) > 0, "none");
        expect("io", r->ac_io | r->ac_rw | r->ac_swaps, 0);
    }
    r = find(n, ids);
    check("other ids' record", r, "missing");
    if (r) {
        expect("other uid", r->ac_uid, OTHER_UID);
        expect("other gid", r->ac_gid, OTHER_GID);
        expect("used privileges", r->ac_flag & ASU, ASU);
    }
    r = find(n, killed);
    check("killed one's record", r, "missing");
    if (r) {
        expect("killed status", r->ac_exitcode, 9);
        expect("killed flag", r->ac_flag & AXSIG, AXSIG);
    }
    r = find(n, execed);
    check("exec'ed one's record", r, "missing");
    if (r) {
        check("exec'ed command", same(r->ac_comm, "exit3"), r->ac_comm);
        expect("exec'ed status", r->ac_exitcode, 3 << 8);
        expect("exec'ed flags", r->ac_flag & AFORK, 0);
    }
    r = find(n, self);
    check("switcher's record in the old file", r == &recs[4], "missing or not last");

    n = read_records(LOG_B);
    expect("records in the second file", n, 2);
    check("quick one", find(n, quick) && find(n, quick)->ac_exitcode == 5 << 8, "missing");
    check("stopper's record", find(n, self) == &recs[1], "missing or not last");
}

// statfs: [2] blocks, [4] blocks available.
void fs_blocks(long *blocks, long *avail)
{
    long s[16] = {};
    u_sys(__NR_statfs, (long)MNT, (long)s);
    *blocks = s[2];
    *avail = s[4];
}

int exit_with(void *arg) { return (int)(long)arg; }

// Parameters out of range: a negative percentage pauses nothing, and an
// interval too long for a jiffies count still defers the check.
void odd_parameters()
{
    static const struct {
        const char *parm;
        const char *what;
    } cases[] = {
        { "-1 -1 0", "negative percentages" },
        { "100 100 2147483647", "longest interval" },
    };
    int paused = log_count("Process accounting paused\n");
    for (const auto &c : cases) {
        p_unlink(LOG_C);
        p_close((int)p_open(LOG_C, P_O_WRONLY | P_O_CREAT, 0600));
        expect(c.what, p_write_text("/proc/sys/kernel/acct", c.parm), (long)u_strlen(c.parm));
        expect("on", acct(LOG_C), 0);
        long child = u_fork_child(exit_with, (void *)21);
        u_reap(child);
        expect("off", acct(nullptr), 0);
        int n = read_records(LOG_C);
        check(c.what, n > 0 && find(n, child) != nullptr, "record missing");
    }
    expect("nothing paused", log_count("Process accounting paused\n") - paused, 0);
    expect("restore parameters", p_write_text("/proc/sys/kernel/acct", "4 2 30"), 6);
    p_unlink(LOG_C);
}

void free_space()
{
    char sysctl[32];
    p_read_text("/proc/sys/kernel/acct", sysctl, sizeof sysctl);
    check("default parameters", same(sysctl, "4\t2\t30\n"), sysctl);
    // Checked at every record from now on.
    expect("parameters", p_write_text("/proc/sys/kernel/acct", "4 2 0"), 5);
    p_unlink(LOG_A);
    p_close((int)p_open(LOG_A, P_O_WRONLY | P_O_CREAT, 0600));
    int paused = log_count("Process accounting paused\n");
    int resumed = log_count("Process accounting resumed\n");
    expect("on", acct(LOG_A), 0);
    long first = u_fork_child(exit_with, (void *)11);
    u_reap(first);

    // Fill the file system to 1 % free.
    long blocks, avail;
    fs_blocks(&blocks, &avail);
    static char page[4096];
    long fd = p_open(FILLER, P_O_WRONLY | P_O_CREAT, 0600);
    for (long left = avail - blocks / 100; left > 0; left--)
        p_write((int)fd, page, sizeof page);
    p_close((int)fd);
    fs_blocks(&blocks, &avail);
    check("nearly full", avail * 100 <= blocks * 2, "not filled");
    long lost1 = u_fork_child(exit_with, (void *)12);
    u_reap(lost1);
    long lost2 = u_fork_child(exit_with, (void *)13);
    u_reap(lost2);
    expect("paused once", log_count("Process accounting paused\n") - paused, 1);

    p_unlink(FILLER);
    long back = u_fork_child(exit_with, (void *)14);
    u_reap(back);
    expect("resumed once", log_count("Process accounting resumed\n") - resumed, 1);

    int n = read_records(LOG_A);
    expect("records kept", n, 2);
    check("before the pause", find(n, first) != nullptr, "missing");
    check("none while paused", !find(n, lost1) && !find(n, lost2), "written");
    check("after the resumption", find(n, back) != nullptr, "missing");
    expect("restore parameters", p_write_text("/proc/sys/kernel/acct", "4 2 30"), 6);

    // Unmounting closes the file; the mount is not held busy by it.
    expect("unmount with accounting on", u_sys(__NR_umount2, (long)MNT, 0), 0);
    expect("off after the unmount", acct(nullptr), 0);
}

} // namespace

int main(int, char **, char **)
{
    p_mkdir(MNT, 0755);
    if (u_sys(__NR_mount, (long)"tmpfs", (long)MNT, (long)"tmpfs", 0, (long)"size=4m")) {
        check("mount", false, "tmpfs refused");
        return 1;
    }
    bad_input();
    records();
    odd_parameters();
    free_space();
    return all_ok ? 0 : 1;
}
