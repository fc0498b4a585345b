// The distribution's stress-ng memory, shared-memory and IPC stressors, run
// unchanged for a bounded number of operations (a generous --timeout only
// guards a hang) with swap on the RAM test disk and tmpfs mounts of their
// own: each run must exit 0, and the harness fails the case on any
// kernel report. Then, with swap off, a memory hog started from a shell:
// the killer takes the hog, the largest by score, and the shell lives on to
// report how it ended. "memstress hog" is the hog; "memstress shm" runs
// the shared-memory stressors alone, without swap (shm_only). The hole
// punch stressor runs for its time rather than a count: its processes
// count their operations apart from the one that ends the run.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <tovra_user_tty.h>
#include <tovra_user_swap.h>
#include <uapi/tovra/sysinfo.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/capability.h>

namespace {

constexpr const char *DISK = "/tmp/memstress.disk";
constexpr const char *STRESS = "/usr/bin/stress-ng";
constexpr unsigned long P = 4096;
constexpr int SIGKILL_NR = 9;
const char *const envp[] = { "PATH=/bin:/usr/bin", "HOME=/", nullptr };

struct sysinfo info()
{
    struct sysinfo si = {};
    u_sys(__NR_sysinfo, (long)&si);
    if (!si.mem_unit)
        si.mem_unit = 1;
    return si;
}

unsigned long free_mib()
{
    struct sysinfo si = info();
    return (unsigned long)((unsigned long long)si.freeram * si.mem_unit >> 20);
}

unsigned long swap_mib()
{
    struct sysinfo si = info();
    return (unsigned long)((unsigned long long)si.totalswap * si.mem_unit >> 20);
}

int cpus()
{
    unsigned long mask[4] = {};
    long n = u_sched_getaffinity(0, sizeof(mask), mask);
    int c = 0;
    for (long i = 0; i < n / 4; i++)
        c += __builtin_popcountl(mask[i]);
    return c > 0 ? c : 1;
}

// Decimal text kept in a small pool, for argument lists.
const char *num(unsigned long v, const char *suffix = "")
{
    static char pool[16][24];
    static int next;
    char *b = pool[next++ & 15];
    char *e = u_put_decimal(b, v);
    while (*suffix)
        *e++ = *suffix++;
    *e = 0;
    return b;
}

// The last part of a child's output, for the report of a failure.
char out[6144];
long out_len;

// Runs path with argv, its standard output and error into `out`; the
// wait status.
int run(const char *path, const char *const *argv, int drop_cap = -1)
{
    int fds[2];
    if (p_pipe(fds) != 0)
        return -1;
    long pid = u_fork();
    if (pid == 0) {
        u_sys(__NR_dup2, fds[1], 1);
        u_sys(__NR_dup2, fds[1], 2);
        p_close(fds[0]);
        p_close(fds[1]);
        // Out of the bounding set, the capability is not regained at exec.
        if (drop_cap >= 0 && u_sys(__NR_prctl, PR_CAPBSET_DROP, drop_cap) != 0)
            u_exit(126);
        u_execve(path, argv, envp);
        u_exit(127);
    }
    p_close(fds[1]);
    out_len = 0;
    char buf[512];
    long n;
    while ((n = p_read(fds[0], buf, sizeof buf)) > 0) {
        // Keep the tail: drop the oldest bytes when the buffer is full.
        if (out_len + n > (long)sizeof out) {
            long drop = out_len + n - (long)sizeof out;
            for (long i = drop; i < out_len; i++)
                out[i - drop] = out[i];
            out_len -= drop;
        }
        for (long i = 0; i < n; i++)
            out[out_len++] = buf[i];
    }
    p_close(fds[0]);
    int status = -1;
    if (u_wait4(pid, &status, 0, nullptr) != pid)
        return -1;
    return status;
}

// The child's output as lines of the case's report (each fails it).
void show_output(const char *what)
{
    for (long i = 0; i < out_len;) {
        long j = i;
        while (j < out_len && out[j] != '\n')
            j++;
        u_puts(what);
        u_puts(" said: ");
        u_write(1, out + i, (size_t)(j - i));
        u_puts("\n");
        i = j + 1;
    }
}

// text copied to e, up to end: where it stops.
char *put_text(char *e, const char *text, const char *end)
{
    while (*text && e < end)
        *e++ = *text++;
    return e;
}

// A line in the kernel's log (not the case's output): how long each run
// took, for the boots' time budget.
void log_line(const char *what, long long ns)
{
    char line[128] = "<6>memstress: ";
    char *e = put_text(put_text(line + 14, what, line + 90), " took ", line + 96);
    e = put_text(u_put_decimal(e, (unsigned long)(ns / 1000000)), " ms\n", line + 127);
    p_mknod("/tmp/memstress.kmsg", 0020600, (1 << 8) | 11);
    long fd = p_open("/tmp/memstress.kmsg", P_O_WRONLY);
    if (fd >= 0) {
        p_write((int)fd, line, (size_t)(e - line));
        p_close((int)fd);
    }
}

// stress-ng with the common options, then `extra` (nullptr-ended):
// whether it exited 0.
bool stress(const char *what, const char *const *extra, int drop_cap = -1)
{
    const char *argv[32] = { "stress-ng", "--timeout", "120s", "--temp-path", "/scratch",
                             "--oomable", "--metrics-brief" };
    int n = 7;
    for (; *extra && n < 31; extra++)
        argv[n++] = *extra;
    argv[n] = nullptr;
    long long start = p_now_ns();
    int status = run(STRESS, argv, drop_cap);
    log_line(what, p_now_ns() - start);
    char detail[48] = "exit status ";
    u_put_decimal(detail + 12, (unsigned long)(status & 0xffff))[0] = 0;
    check(what, status == 0, detail);
    if (status != 0)
        show_output(what);
    return status == 0;
}

bool contains(const char *hay, long len, const char *needle)
{
    long n = u_strlen(needle);
    for (long i = 0; i + n <= len; i++)
        if (u_memcmp(hay + i, needle, (size_t)n) == 0)
            return true;
    return false;
}

// The number after the first `key` in text, past blanks; -1 without one.
long number_after(const char *text, long len, const char *key)
{
    long n = u_strlen(key);
    for (long i = 0; i + n < len; i++) {
        if (u_memcmp(text + i, key, (size_t)n) != 0)
            continue;
        for (i += n; i < len && text[i] == ' ';)
            i++;
        if (i == len || text[i] < '0' || text[i] > '9')
            return -1;
        long v = 0;
        for (; i < len && text[i] >= '0' && text[i] <= '9'; i++)
            v = v * 10 + (text[i] - '0');
        return v;
    }
    return -1;
}

// The number after `key` in the child's output.
long after(const char *key)
{
    return number_after(out, out_len, key);
}

// POSIX shared memory lives in /dev/shm, the stressors' files in
// /scratch: a tmpfs of its own each (stress-ng's tmpfs stressor passes over
// mounts under /dev), of the sizes given.
const char *const tmpfs_dirs[] = { "/dev/shm", "/scratch" };
long mounted[2];
unsigned long scratch_size_mib;

void mount_work_dirs(unsigned long shm_mib, unsigned long scratch_mib)
{
    const unsigned long mib[] = { shm_mib, scratch_mib };
    scratch_size_mib = scratch_mib;
    for (int i = 0; i < 2; i++) {
        char opts[32] = "size=";
        u_put_decimal(opts + 5, mib[i])[0] = 'm';
        p_mkdir(tmpfs_dirs[i], 01777);
        mounted[i] = u_sys(__NR_mount, (long)"tmpfs", (long)tmpfs_dirs[i], (long)"tmpfs", 0,
                           (long)opts);
        check(tmpfs_dirs[i], mounted[i] == 0 || mounted[i] == -EBUSY, "tmpfs mount failed");
    }
    // stress-ng learns the mounts from /etc/mtab; without it, it weighs
    // only the root.
    p_mkdir("/etc", 0755);
    long mtab = u_sys(__NR_symlink, (long)"/proc/self/mounts", (long)"/etc/mtab");
    check("/etc/mtab", mtab == 0 || mtab == -EEXIST, "symlink failed");
}

void umount_work_dirs()
{
    for (int i = 0; i < 2; i++)
        if (mounted[i] == 0)
            t_umount(tmpfs_dirs[i]);
}

// Hole punches into a tmpfs file that the stressor's other processes write,
// preallocate and fault in again through their mappings at the same time,
// each run three seconds; the stressor ends its processes with SIGKILL
// wherever they are, inside a punch or a preallocation too. Each run must
// end: a call that never ends keeps the file's lock, and its siblings wait
// for it for good.
// Each stressor instance takes a 16-MiB file of the scratch mount: two only
// where two fit, or the second is refused for want of space.
void fpunch(int rounds)
{
    bool two_fit = scratch_size_mib >= 2 * 16;
    for (int round = 0; round < rounds; round++) {
        const char *a[] = { "--fpunch", round & 1 && two_fit ? "2" : "1", "--timeout", "3s",
                            nullptr };
        stress("stress-ng --fpunch", a);
    }
}

void stressors()
{
    int w = cpus() < 2 ? 2 : cpus();
    const char *workers = num((unsigned long)w);
    // Per worker: three quarters of free memory with a share of swap.
    unsigned long share = (free_mib() * 3 / 4 + swap_mib() / 4) / (unsigned long)w;
    const char *vm_bytes = num(share, "M");
    // The other stressors' mappings and files: a quarter of that, at most
    // 8 MiB each, which keeps the rounds short under emulation.
    const char *small = num(share / 4 + 1 < 8 ? share / 4 + 1 : 8, "M");
    {
        const char *a[] = { "--vm", workers, "--vm-bytes", vm_bytes, "--vm-ops", "8", "--verify",
                            nullptr };
        stress("stress-ng --vm", a);
    }
    {
        const char *a[] = { "--mmap", workers, "--mmap-bytes", small, "--mmap-ops", "16",
                            nullptr };
        stress("stress-ng --mmap", a);
    }
    {
        const char *a[] = { "--shm", workers, "--shm-bytes", small, "--shm-ops", "16", nullptr };
        stress("stress-ng --shm", a);
    }
    {
        // Its file grows with the RAM, not the mount: one round for each
        // of two workers.
        const char *a[] = { "--tmpfs", "2", "--tmpfs-ops", "2", nullptr };
        stress("stress-ng --tmpfs", a);
    }
    {
        // Two workers of one round each: a round is thousands of calls from
        // eight threads of one process, slow under contention for its
        // address-space lock. Without CAP_SYS_ADMIN: allowed to, the
        // stressor poisons pages of its buffer (MADV_HWPOISON) that its
        // worker threads, which block every signal, may still touch, and
        // the forced SIGBUS then ends it (seen under load). Poisoning has
        // its own cases (uprog.hwpoison, uprog_mem.hugetlb).
        const char *a[] = { "--madvise", "2", "--madvise-ops", "2", nullptr };
        stress("stress-ng --madvise", a, CAP_SYS_ADMIN);
    }
    // Punching against faults with swap in play: one round of each size.
    fpunch(2);
    // Same-page merging: ksmd runs fast while the workers' buffers are
    // mergeable; unmerging afterwards gives every page back.
    p_write_text("/sys/kernel/mm/ksm/pages_to_scan", "1000");
    p_write_text("/sys/kernel/mm/ksm/sleep_millisecs", "1");
    expect("ksmd on", p_write_text("/sys/kernel/mm/ksm/run", "1"), 1);
    {
        const char *a[] = { "--vm", workers, "--vm-bytes", small, "--vm-ops", "8",
                            "--vm-madvise", "mergeable", "--verify", nullptr };
        stress("stress-ng --vm --vm-madvise mergeable", a);
    }
    expect("ksmd off, pages unmerged", p_write_text("/sys/kernel/mm/ksm/run", "2"), 1);
    p_write_text("/sys/kernel/mm/ksm/run", "0");
    p_write_text("/sys/kernel/mm/ksm/pages_to_scan", "100");
    p_write_text("/sys/kernel/mm/ksm/sleep_millisecs", "20");
}

// The IPC stressors, a fixed number of rounds each: System V queues between
// a sender and a receiver process, semaphore sets shared by several
// processes, segments created, attached, checked and removed, and POSIX
// message queues between a sender and a receiver.
void ipc_stressors()
{
    {
        // One instance: an instance fills the whole queue table while it
        // tries the limit, and a second one starting meanwhile would find
        // no free identifier for its own queue.
        const char *a[] = { "--msg", "1", "--msg-ops", "4000", nullptr };
        stress("stress-ng --msg", a);
    }
    {
        const char *a[] = { "--sem-sysv", "2", "--sem-sysv-ops", "4000", nullptr };
        stress("stress-ng --sem-sysv", a);
    }
    {
        const char *a[] = { "--shm-sysv", "2", "--shm-sysv-ops", "8", "--shm-sysv-bytes", "1M",
                            nullptr };
        stress("stress-ng --shm-sysv", a);
    }
    {
        const char *a[] = { "--mq", "2", "--mq-ops", "4000", nullptr };
        stress("stress-ng --mq", a);
    }
}

// A field of /proc/meminfo in kB; -1 without it.
long meminfo_kb(const char *field)
{
    static char text[4096];
    long n = p_read_text("/proc/meminfo", text, sizeof text);
    return n > 0 ? number_after(text, n, field) : -1;
}

// What the shared-memory stressors hold while they run and must give back.
struct held {
    long shmem_kb, committed_kb, segments;
};

held now_held()
{
    static char text[4096];
    long n = p_read_text("/proc/sysvipc/shm", text, sizeof text);
    long lines = 0;
    for (long i = 0; i < n; i++)
        lines += text[i] == '\n';
    // The table's first line is its header.
    return { meminfo_kb("Shmem:"), meminfo_kb("Committed_AS:"), n > 0 ? lines - 1 : -1 };
}

// "what: tail" as a check's name.
const char *named(char (&buf)[96], const char *what, const char *tail)
{
    *put_text(put_text(put_text(buf, what, buf + 40), ": ", buf + 42), tail, buf + 95) = 0;
    return buf;
}

void expect_back(const char *what, const char *tail, long before, long after_kb, long slack)
{
    char name[96], detail[64] = "before ";
    char *e = u_put_decimal(detail + 7, (unsigned long)(before < 0 ? 0 : before));
    e = u_put_decimal(put_text(e, " kB, after ", detail + 40),
                      (unsigned long)(after_kb < 0 ? 0 : after_kb));
    *put_text(e, " kB", detail + 63) = 0;
    check(named(name, what, tail), before >= 0 && after_kb >= 0 && after_kb <= before + slack,
          detail);
}

// stress() of `ops` operations of stressor `name`: every one done, no
// failure reported on the way (a worker's failure does not always reach
// the exit status), and what the run held given back: its shared memory,
// its commit charge (both read through per-CPU counters, whose batches
// the kernel keeps under 1/256 of memory), and its segments.
void stress_gives_back(const char *what, const char *name, long ops, const char *const *extra)
{
    held before = now_held();
    bool exited = stress(what, extra);
    char key[32] = "] ", buf[96];
    *put_text(put_text(key + 2, name, key + 30), " ", key + 31) = 0;
    long done = after(key);
    bool clean = !contains(out, out_len, " fail: ");
    expect(named(buf, what, "every operation done"), done, ops);
    check(named(buf, what, "no failure reported"), clean, "a \"fail:\" line");
    if (exited && (done != ops || !clean))
        show_output(what);
    held later = now_held();
    long slack = meminfo_kb("MemTotal:") / 128;
    expect_back(what, "shared memory given back", before.shmem_kb, later.shmem_kb, slack);
    expect_back(what, "commit charge given back", before.committed_kb, later.committed_kb, slack);
    expect(named(buf, what, "no segment left"), later.segments, before.segments);
}

// The shared-memory stressors on their own, without swap, where nothing
// they keep can be pushed out of sight: two workers through two rounds
// each of their 32 objects, every object a file in /dev/shm as large as
// the private mapping that the stressor writes beside it (1 MiB: 128 MiB
// at the height of a round), then System V segments.
int shm_only()
{
    check("stress-ng present", p_open(STRESS, P_O_RDONLY) >= 0, "not in the archive");
    if (!all_ok)
        return 1;
    mount_work_dirs(free_mib() / 2, 16);
    {
        const char *a[] = { "--shm", "2", "--shm-bytes", "2M", "--shm-ops", "128", nullptr };
        stress_gives_back("stress-ng --shm", "shm", 128, a);
    }
    {
        const char *a[] = { "--shm-sysv", "2", "--shm-sysv-ops", "32", "--shm-sysv-bytes", "1M",
                            nullptr };
        stress_gives_back("stress-ng --shm-sysv", "shm-sysv", 32, a);
    }
    fpunch(4);
    umount_work_dirs();
    return all_ok ? 0 : 1;
}

// Takes memory a megabyte at a time until the killer ends it.
[[noreturn]] void hog()
{
    for (int i = 0; i < 4096; i++) {
        auto *p = (char *)u_mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS);
        if ((unsigned long)p >= -4095UL)
            u_exit(3);
        for (unsigned long off = 0; off < (1 << 20); off += P)
            p[off] = 1;
    }
    u_exit(4);
}

char logbuf[64 * 1024];

void oom_from_shell()
{
    char old_mode[8] = {};
    p_read_text("/proc/sys/vm/overcommit_memory", old_mode, sizeof old_mode);
    // The hog's mappings must not be refused before it runs memory dry.
    check("overcommit always", p_write_text("/proc/sys/vm/overcommit_memory", "1") == 1,
          "sysctl write failed");
    const char *argv[] = { "busybox", "sh", "-c",
                           "/bin/memstress hog & echo \"hog $!\"; wait $!; echo \"status $?\"",
                           nullptr };
    int status = run("/bin/busybox", argv);
    p_write_text("/proc/sys/vm/overcommit_memory", old_mode);
    expect("the shell lives on and exits 0", status, 0);
    long hog_pid = after("hog ");
    // 128 + SIGKILL: the killer's signal.
    expect("the hog was killed", after("status "), 128 + SIGKILL_NR);
    if (!all_ok)
        show_output("shell");
    long n = u_sys(__NR_syslog, 3, (long)logbuf, sizeof logbuf);
    char line[64] = "Killed process ";
    char *e = u_put_decimal(line + 15, (unsigned long)(hog_pid > 0 ? hog_pid : 0));
    *e++ = ' ';
    *e = 0;
    check("the killer's report names the hog", n > 0 && contains(logbuf, n, line), line);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && argv[1][0] == 'h')
        hog();
    t_mount_fs("/proc", "proc");
    t_mount_fs("/sys", "sysfs");
    if (argc > 1 && argv[1][0] == 's')
        return shm_only();
    check("stress-ng present", p_open(STRESS, P_O_RDONLY) >= 0, "not in the archive");
    unsigned long pages = sw_make_node(0, DISK);
    check("test disk present", pages >= 256, "no testblk0");
    if (!all_ok)
        return 1;
    // A quarter of the free memory, at most 32 MiB, for each: the root
    // file system may be full of the unpacked archives.
    unsigned long tmpfs_mib = free_mib() / 4 < 32 ? free_mib() / 4 : 32;
    mount_work_dirs(tmpfs_mib, tmpfs_mib);
    check("mkswap", sw_make_swap(DISK, pages), "header not written");
    expect("swapon", sw_swapon(DISK), 0);
    expect("drop_caches", p_write_text("/proc/sys/vm/drop_caches", "3"), 1);

    stressors();
    ipc_stressors();

    expect("swapoff brings everything back", sw_swapoff(DISK), 0);
    p_unlink(DISK);
    oom_from_shell();
    umount_work_dirs();
    return all_ok ? 0 : 1;
}
