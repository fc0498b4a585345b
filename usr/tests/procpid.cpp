// The per-process files of /proc seen from a process: a known child's
// status, stat and statm, the maps line of a fresh mapping, descriptor
// links and their modes, cmdline and environ, limits, mem, comm and the
// out-of-memory scales, a process that exits while its file is open, the
// namespace links and the mount tables.
#include <tovra_user.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/stat.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/prctl.h>
#include <uapi/tovra/resource.h>

namespace {

bool all_ok = true;

void expect(const char *name, long got, long want)
{
    all_ok &= u_expect(name, got, want);
}

void check(const char *name, bool ok, const char *detail)
{
    u_report(name, ok, detail);
    all_ok &= ok;
}

long sys_open(const char *p, int flags, int mode = 0) { return u_sys(__NR_open, (long)p, flags, mode); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *b, unsigned long n) { return u_sys(__NR_read, fd, (long)b, (long)n); }
long sys_write(long fd, const void *b, unsigned long n) { return u_sys(__NR_write, fd, (long)b, (long)n); }
long sys_lseek(long fd, long off, int whence) { return u_sys(__NR_lseek, fd, off, whence); }
long sys_readlink(const char *p, char *b, long n) { return u_sys(__NR_readlink, (long)p, (long)b, n); }
long sys_stat64(const char *p, struct stat64 *st) { return u_sys(__NR_stat64, (long)p, (long)st); }
long sys_lstat64(const char *p, struct stat64 *st) { return u_sys(__NR_lstat64, (long)p, (long)st); }
long sys_pipe(int *fds) { return u_sys(__NR_pipe, (long)fds); }

// ---- Small text helpers ------------------------------------------------------------

char *fmt_num(char *out, unsigned long v)
{
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *out++ = tmp[--n];
    *out = 0;
    return out;
}

char *fmt_hex(char *out, unsigned long v, int width)
{
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    while (n < width)
        tmp[n++] = '0';
    while (n)
        *out++ = tmp[--n];
    *out = 0;
    return out;
}

char *cat(char *out, const char *s)
{
    while (*s)
        *out++ = *s++;
    *out = 0;
    return out;
}

// "/proc/<pid>/<leaf>" (leaf may be empty).
const char *pid_path(long pid, const char *leaf)
{
    static char buf[4][96];
    static int next;
    char *b = buf[next++ & 3];
    char *p = cat(b, "/proc/");
    p = fmt_num(p, (unsigned long)pid);
    if (*leaf) {
        p = cat(p, "/");
        cat(p, leaf);
    }
    return b;
}

// The whole file (at most n - 1 bytes), NUL-terminated; length or error.
long read_file(const char *path, char *buf, long n)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long r = sys_read(fd, buf + total, (unsigned long)(n - 1 - total));
        if (r <= 0) {
            if (r < 0)
                total = r;
            break;
        }
        total += r;
        if (total >= n - 1)
            break;
    }
    sys_close(fd);
    if (total >= 0)
        buf[total] = 0;
    return total;
}

const char *find(const char *hay, const char *needle)
{
    size_t n = u_strlen(needle);
    for (const char *p = hay; *p; p++)
        if (u_memcmp(p, needle, n) == 0)
            return p;
    return nullptr;
}

// The line that starts with prefix, copied without its newline.
bool line_with_prefix(const char *text, const char *prefix, char *out, size_t n)
{
    size_t pl = u_strlen(prefix);
    const char *p = text;
    while (*p) {
        if (u_memcmp(p, prefix, pl) == 0) {
            size_t i = 0;
            while (p[i] && p[i] != '\n' && i + 1 < n) {
                out[i] = p[i];
                i++;
            }
            out[i] = 0;
            return true;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return false;
}

bool same_str(const char *a, const char *b)
{
    size_t n = u_strlen(b);
    return u_strlen(a) == n && u_memcmp(a, b, n) == 0;
}

// Field i (1-based) of a stat line after the parenthesised name.
long stat_field(const char *line, int i, bool *ok)
{
    *ok = false;
    if (i == 1) {
        long v = 0;
        for (const char *p = line; *p >= '0' && *p <= '9'; p++)
            v = v * 10 + (*p - '0');
        *ok = true;
        return v;
    }
    const char *p = line;
    const char *close = nullptr;
    for (; *p; p++)
        if (*p == ')')
            close = p;
    if (!close)
        return 0;
    p = close + 1;  // " S ppid ..."
    int field = 2;
    while (*p && field < i) {
        while (*p == ' ')
            p++;
        field++;
        if (field == i)
            break;
        while (*p && *p != ' ' && *p != '\n')
            p++;
    }
    bool neg = false;
    if (*p == '-') {
        neg = true;
        p++;
    }
    if (*p < '0' || *p > '9')
        return 0;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    *ok = true;
    return neg ? -v : v;
}

char stat_state(const char *line)
{
    const char *close = nullptr;
    for (const char *p = line; *p; p++)
        if (*p == ')')
            close = p;
    return close ? close[2] : 0;
}

// False when the kernel has no proc file system to test.
bool mount_proc()
{
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    long r = u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    if (r == -ENODEV) {
        u_report("no proc file system: nothing to test", true, "");
        return false;
    }
    check("mount proc", r == 0 || r == -EBUSY, "mount failed");
    return true;
}

char big[16384];

// ---- A known child --------------------------------------------------------------------

struct child {
    long pid;
    int to_child[2];
};

// The child names itself, then blocks reading the pipe until told to exit.
child start_child(const char *name)
{
    child c;
    sys_pipe(c.to_child);
    long pid = u_fork();
    if (pid == 0) {
        sys_close(c.to_child[1]);
        u_sys(__NR_prctl, PR_SET_NAME, (long)name);
        char b;
        sys_read(c.to_child[0], &b, 1);
        u_sys(__NR_exit, 7);
    }
    sys_close(c.to_child[0]);
    c.pid = pid;
    // Wait until the child sleeps in its read.
    for (int i = 0; i < 2000; i++) {
        char line[512];
        if (read_file(pid_path(pid, "stat"), line, sizeof line) > 0 && stat_state(line) == 'S' &&
            find(line, name))
            break;
        u_sched_yield();
    }
    return c;
}

void stop_child(child &c)
{
    sys_write(c.to_child[1], "x", 1);
    sys_close(c.to_child[1]);
    int status = 0;
    u_waitpid(c.pid, &status, 0);
}

void status_stat_statm_of_child()
{
    child c = start_child("pp-kid");
    char line[256];
    long n = read_file(pid_path(c.pid, "status"), big, sizeof big);
    check("status readable", n > 0, "empty or error");

    char want[64];
    struct {
        const char *prefix;
        const char *value;
    } rows[] = {
        {"Name:", "Name:\tpp-kid"},
        {"State:", "State:\tS (sleeping)"},
        {"Tgid:", nullptr},
        {"Pid:", nullptr},
        {"PPid:", nullptr},
        {"Uid:", "Uid:\t0\t0\t0\t0"},
        {"Gid:", "Gid:\t0\t0\t0\t0"},
        {"Threads:", "Threads:\t1"},
        {"CapBnd:", nullptr},
        {"VmSize:", nullptr},
        {"SigBlk:", "SigBlk:\t0000000000000000"},
        {"Cpus_allowed_list:", nullptr},
        {"voluntary_ctxt_switches:", nullptr},
    };
    char *w = cat(want, "Tgid:\t");
    fmt_num(w, (unsigned long)c.pid);
    char pidrow[32], ppidrow[32];
    cat(fmt_num(cat(pidrow, "Pid:\t"), (unsigned long)c.pid), "");
    cat(fmt_num(cat(ppidrow, "PPid:\t"), (unsigned long)u_getpid()), "");
    rows[2].value = want;
    rows[3].value = pidrow;
    rows[4].value = ppidrow;
    for (auto &r : rows) {
        bool found = line_with_prefix(big, r.prefix, line, sizeof line);
        check(r.prefix, found && (!r.value || same_str(line, r.value)), line);
    }
    check("capability lines start with six zeros",
          line_with_prefix(big, "CapEff:", line, sizeof line) && u_memcmp(line, "CapEff:\t000000", 14) == 0,
          line);

    n = read_file(pid_path(c.pid, "stat"), line, sizeof line);
    check("stat ends with a newline", n > 0 && line[n - 1] == '\n', "no newline");
    check("stat name in parentheses", find(line, " (pp-kid) S ") != nullptr, line);
    bool ok;
    expect("stat field 1 is the pid", stat_field(line, 1, &ok), c.pid);
    expect("stat field 4 is the parent", stat_field(line, 4, &ok), u_getpid());
    expect("stat field 5 is the process group", stat_field(line, 5, &ok), u_getpgid(c.pid));
    expect("stat field 6 is the session", stat_field(line, 6, &ok), u_getsid(c.pid));
    expect("stat field 20 is the thread count", stat_field(line, 20, &ok), 1);
    long vsize = stat_field(line, 23, &ok);
    check("stat field 23 (vsize) is positive", ok && vsize > 0, line);
    int fields = 0;
    for (const char *p = find(line, ") ") + 1; *p; p++)
        if (*p == ' ')
            fields++;
    expect("stat has 52 fields", fields + 2, 52);

    char statm[128];
    n = read_file(pid_path(c.pid, "statm"), statm, sizeof statm);
    bool ok2;
    long size = stat_field(statm, 1, &ok2);
    expect("statm size in pages equals stat vsize / 4096", size, vsize / 4096);

    // A process that exits while its file is open: the next read fails.
    long fd = sys_open(pid_path(c.pid, "stat"), O_RDONLY);
    check("open stat of a live child", fd >= 0, "open failed");
    stop_child(c);
    expect("read of an exited process's stat", sys_read(fd, line, sizeof line), -ESRCH);
    sys_close(fd);
    struct stat64 st;
    expect("its directory is gone", sys_stat64(pid_path(c.pid, ""), &st), -ENOENT);
}

void directory_shape()
{
    long me = u_getpid();
    struct stat64 st;
    expect("stat /proc/<pid>", sys_stat64(pid_path(me, ""), &st), 0);
    expect("process directory link count", (long)st.st_nlink, 9);
    char tpath[96];
    char *p = cat(tpath, pid_path(me, "task/"));
    fmt_num(p, (unsigned long)u_gettid());
    expect("stat task/<tid>", sys_stat64(tpath, &st), 0);
    expect("thread directory link count", (long)st.st_nlink, 6);

    char lead0[64];
    cat(fmt_num(cat(lead0, "/proc/0"), (unsigned long)me), "");
    expect("a leading zero names no process", sys_stat64(lead0, &st), -ENOENT);

    char buf[32];
    long n = sys_readlink("/proc/self", buf, sizeof buf);
    char want[16];
    fmt_num(want, (unsigned long)me);
    check("/proc/self names the caller", n > 0 && (buf[n] = 0, same_str(buf, want)), buf);
    expect("chmod of a per-process file", u_sys(__NR_chmod, (long)pid_path(me, "status"), 0600),
           -EPERM);
}

void maps_after_mmap()
{
    char *a = (char *)u_mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS);
    a[0] = 1;
    char want[64];
    char *p = fmt_hex(want, (unsigned long)a, 8);
    p = cat(p, "-");
    p = fmt_hex(p, (unsigned long)a + 3 * 4096, 8);
    cat(p, " rw-p 00000000 00:00 0 \n");
    long n = read_file("/proc/self/maps", big, sizeof big);
    check("maps readable", n > 0, "empty");
    const char *hit = find(big, want);
    check("maps has the new anonymous mapping", hit != nullptr, want);
    check("maps names the stack", find(big, "[stack]\n") != nullptr, "no [stack]");

    u_mprotect(a + 4096, 4096, PROT_READ);
    read_file("/proc/self/maps", big, sizeof big);
    p = fmt_hex(want, (unsigned long)a + 4096, 8);
    p = cat(p, "-");
    p = fmt_hex(p, (unsigned long)a + 2 * 4096, 8);
    cat(p, " r--p ");
    check("mprotect splits the line", find(big, want) != nullptr, want);
    u_munmap(a, 3 * 4096);

    n = read_file("/proc/self/smaps", big, sizeof big);
    check("smaps has Rss and VmFlags lines",
          n > 0 && find(big, "\nRss:            ") && find(big, "\nVmFlags: "), "missing lines");
}

void descriptor_links()
{
    const char *file = "/procpid-file";
    long fd = sys_open(file, O_CREAT | O_RDWR | O_TRUNC, 0644);
    long ro = sys_open(file, O_RDONLY | O_CLOEXEC);
    check("open test files", fd >= 0 && ro >= 0, "open failed");
    char path[64], buf[64];
    char *p = cat(path, "/proc/self/fd/");
    fmt_num(p, (unsigned long)ro);
    long n = sys_readlink(path, buf, sizeof buf);
    check("fd link names the file", n == (long)u_strlen(file) && u_memcmp(buf, file, n) == 0, buf);
    expect("readlink into 4 bytes", sys_readlink(path, buf, 4), 4);
    struct stat64 st;
    sys_lstat64(path, &st);
    expect("read-only descriptor link mode", (long)(st.st_mode & 07777), 0500);
    p = cat(path, "/proc/self/fd/");
    fmt_num(p, (unsigned long)fd);
    sys_lstat64(path, &st);
    expect("read-write descriptor link mode", (long)(st.st_mode & 07777), 0700);

    // Following the link reaches the very file, even after unlink.
    sys_write(fd, "abc", 3);
    u_sys(__NR_unlink, (long)file);
    long again = sys_open(path, O_RDONLY);
    n = again >= 0 ? sys_read(again, buf, sizeof buf) : again;
    check("fd link of a deleted file opens it", n == 3 && u_memcmp(buf, "abc", 3) == 0, "wrong data");
    if (again >= 0)
        sys_close(again);

    p = cat(path, "/proc/self/fdinfo/");
    fmt_num(p, (unsigned long)ro);
    char info[128];
    read_file(path, info, sizeof info);
    check("fdinfo shows close-on-exec", find(info, "pos:\t0\nflags:\t02") != nullptr, info);
    expect("fd/ of a closed descriptor", sys_lstat64("/proc/self/fd/999", &st), -ENOENT);
    sys_close(fd);
    sys_close(ro);
}

void cmdline_environ(int argc, char **argv, char **envp)
{
    long n = read_file("/proc/self/cmdline", big, sizeof big);
    long want = 0;
    bool same = true;
    for (int i = 0; i < argc; i++) {
        long l = (long)u_strlen(argv[i]) + 1;
        same &= want + l <= n && u_memcmp(big + want, argv[i], (size_t)l) == 0;
        want += l;
    }
    check("cmdline is argv with NULs", same && n == want, "differs");

    n = read_file("/proc/self/environ", big, sizeof big);
    want = 0;
    same = true;
    for (char **e = envp; *e; e++) {
        long l = (long)u_strlen(*e) + 1;
        same &= want + l <= n && u_memcmp(big + want, *e, (size_t)l) == 0;
        want += l;
    }
    check("environ is envp with NULs", same && n == want, "differs");
}

void limits_file()
{
    struct {
        unsigned long cur, max;
    } lim = {37, 101}, old;
    u_sys(__NR_ugetrlimit, RLIMIT_NOFILE, (long)&old);
    u_sys(__NR_setrlimit, RLIMIT_NOFILE, (long)&lim);
    read_file("/proc/self/limits", big, sizeof big);
    u_sys(__NR_setrlimit, RLIMIT_NOFILE, (long)&old);
    char line[128];
    check("limits header",
          line_with_prefix(big, "Limit", line, sizeof line) &&
              same_str(line, "Limit                     Soft Limit           Hard Limit           Units     "),
          line);
    check("limits open files row",
          line_with_prefix(big, "Max open files", line, sizeof line) &&
              same_str(line, "Max open files            37                   101                  files     "),
          line);
    check("limits nice row has no unit",
          line_with_prefix(big, "Max nice priority", line, sizeof line) &&
              same_str(line, "Max nice priority         0                    0                    "),
          line);
}

void mem_file()
{
    static volatile char target[8] = "mem-abc";
    long fd = sys_open("/proc/self/mem", O_RDWR);
    check("open /proc/self/mem", fd >= 0, "open failed");
    char buf[8] = {};
    sys_lseek(fd, (long)(unsigned long)target, 0);
    expect("read at a variable", sys_read(fd, buf, 7), 7);
    check("read gives its bytes", u_memcmp(buf, (const void *)target, 7) == 0, buf);
    sys_lseek(fd, (long)(unsigned long)target, 0);
    expect("write through mem", sys_write(fd, "MEM", 3), 3);
    check("memory changed", target[0] == 'M' && target[3] == '-', "unchanged");
    sys_lseek(fd, 0x1000, 0);
    expect("read at an unmapped address", sys_read(fd, buf, 4), -EIO);
    expect("mem seek with whence 2", sys_lseek(fd, 0, 2), -EINVAL);
    sys_close(fd);
}

void comm_and_oom()
{
    long fd = sys_open("/proc/self/comm", O_WRONLY);
    expect("comm write reports every byte", sys_write(fd, "abcdefghijklmnopqrst", 20), 20);
    sys_close(fd);
    char buf[32];
    read_file("/proc/self/comm", buf, sizeof buf);
    check("comm keeps 15 bytes", same_str(buf, "abcdefghijklmno\n"), buf);
    u_sys(__NR_prctl, PR_SET_NAME, (long)"procpid");

    struct {
        const char *adj;
        const char *score;
    } rows[] = {{"15", "1000\n"}, {"5", "294\n"}, {"-17", "-1000\n"}, {"0", "0\n"}};
    for (auto &r : rows) {
        fd = sys_open("/proc/self/oom_adj", O_WRONLY);
        sys_write(fd, r.adj, u_strlen(r.adj));
        sys_close(fd);
        read_file("/proc/self/oom_score_adj", buf, sizeof buf);
        check(r.adj, same_str(buf, r.score), buf);
    }
    fd = sys_open("/proc/self/oom_score_adj", O_WRONLY);
    expect("oom_score_adj out of range", sys_write(fd, "1001", 4), -EINVAL);
    expect("oom_score_adj garbage", sys_write(fd, "x1", 2), -EINVAL);
    sys_close(fd);
}

void namespace_links()
{
    char a[64], b[64];
    long n = sys_readlink("/proc/self/ns/mnt", a, sizeof a - 1);
    check("ns/mnt reads mnt:[N]", n > 6 && u_memcmp(a, "mnt:[", 5) == 0 && a[n - 1] == ']', a);
    a[n > 0 ? n : 0] = 0;
    child c = start_child("pp-ns");
    char path[64];
    cat(path, pid_path(c.pid, "ns/mnt"));
    long m = sys_readlink(path, b, sizeof b - 1);
    b[m > 0 ? m : 0] = 0;
    check("a child reads the same text", same_str(a, b), b);
    struct stat64 s1, s2;
    expect("stat through ns/mnt", sys_stat64("/proc/self/ns/mnt", &s1), 0);
    sys_stat64(path, &s2);
    check("both links reach one inode", s1.st_ino == s2.st_ino && s1.st_dev == s2.st_dev, "differs");
    stop_child(c);
    n = read_file("/proc/self/ns", big, sizeof big);
    expect("ns is a directory", n, -EISDIR);
}

void mount_tables()
{
    long n = read_file("/proc/self/mounts", big, sizeof big);
    check("mounts lists proc", n > 0 && find(big, "proc /proc proc rw") != nullptr, big);
    check("mounts lines end with 0 0", find(big, " 0 0\n") != nullptr, big);
    n = read_file("/proc/self/mountinfo", big, sizeof big);
    check("mountinfo lists proc", n > 0 && find(big, " /proc rw") && find(big, " - proc proc rw"),
          big);
    n = read_file("/proc/self/mountstats", big, sizeof big);
    check("mountstats line", find(big, "device proc mounted on /proc with fstype proc\n") != nullptr,
          big);
}

void task_listing()
{
    char path[64];
    long fd = sys_open(pid_path(u_getpid(), "task"), O_RDONLY | O_DIRECTORY);
    check("open task/", fd >= 0, "open failed");
    long n = u_sys(__NR_getdents64, fd, (long)big, sizeof big);
    check("task/ lists", n > 0, "nothing");
    char name[16];
    fmt_num(name, (unsigned long)u_gettid());
    bool found = false;
    for (long off = 0; off < n;) {
        unsigned short reclen = *(unsigned short *)(big + off + 16);
        const char *d = big + off + 19;
        found |= same_str(d, name);
        off += reclen;
    }
    check("task/ holds the thread", found, name);
    sys_close(fd);
    (void)path;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (!mount_proc())
        return 0;
    directory_shape();
    status_stat_statm_of_child();
    maps_after_mmap();
    descriptor_links();
    cmdline_environ(argc, argv, envp);
    limits_file();
    mem_file();
    comm_and_oom();
    namespace_links();
    mount_tables();
    task_listing();
    return all_ok ? 0 : 1;
}
