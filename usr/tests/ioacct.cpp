// Storage I/O charged to the process that caused it, on the second RAM test
// disk: direct reads and writes, buffered reads of pages not cached and
// buffered writes that dirty pages, seen in /proc/self/io ("read_bytes",
// "write_bytes") and in getrusage's 512-byte block counts, for the process,
// one of its threads and a reaped child (also in the parent's io file). Writeback of pages already charged
// and reads served from the cache charge nothing.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/resource.h>

namespace {

constexpr unsigned long P = 4096;
constexpr const char *DISK = "/dev/testblk1";
constexpr const char *READ_AHEAD = "/sys/block/testblk1/queue/read_ahead_kb";
constexpr const char *INTERVAL = "/proc/sys/vm/dirty_writeback_centisecs";
constexpr unsigned long BASE = 5UL << 20;     // a stretch no other program uses

unsigned char *buf;     // 64 KiB, page aligned
long dfd = -1, bfd = -1;

struct counts {
    long long read_bytes, write_bytes;      // from an io file
    long inblock, oublock;                  // from getrusage
};

long long field(const char *text, const char *name)
{
    size_t n = u_strlen(name);
    for (const char *p = text; *p; p++) {
        if ((p == text || p[-1] == '\n') && u_memcmp(p, name, n) == 0 && p[n] == ':') {
            p += n + 1;
            while (*p == ' ')
                p++;
            long long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
    }
    return -1;
}

// The two storage counters of an io file; -1 each when unreadable.
void io_file(const char *path, counts *c)
{
    char text[512];
    c->read_bytes = c->write_bytes = -1;
    if (p_read_text(path, text, sizeof(text)) <= 0)
        return;
    c->read_bytes = field(text, "read_bytes");
    c->write_bytes = field(text, "write_bytes");
}

counts now(long who = RUSAGE_SELF, const char *io = "/proc/self/io")
{
    counts c;
    io_file(io, &c);
    rusage ru = {};
    if (u_sys(__NR_getrusage, who, (long)&ru) != 0)
        ru.ru_inblock = ru.ru_oublock = -1;
    c.inblock = ru.ru_inblock;
    c.oublock = ru.ru_oublock;
    return c;
}

// The difference of two readings matches the bytes read and written, in
// the io file and as blocks.
void expect_moved(const char *what, const counts &a, const counts &b, long long rd, long long wr)
{
    char name[160];
    char *p = name;
    for (const char *s = what; *s && p < name + 100; s++)
        *p++ = *s;
    const struct {
        const char *tail;
        long long got, want;
    } rows[] = {
        {": read_bytes", b.read_bytes - a.read_bytes, rd},
        {": write_bytes", b.write_bytes - a.write_bytes, wr},
        {": ru_inblock", b.inblock - a.inblock, rd / 512},
        {": ru_oublock", b.oublock - a.oublock, wr / 512},
    };
    for (auto &r : rows) {
        char *q = p;
        for (const char *s = r.tail; *s; s++)
            *q++ = *s;
        *q = 0;
        expect(name, (long)r.got, (long)r.want);
    }
}

void fill(unsigned long n, int round)
{
    for (unsigned long i = 0; i < n; i++)
        buf[i] = (unsigned char)(i * 7 + (unsigned long)round * 31);
}

// The process's own I/O, one kind at a time: what each moves.
void own_io()
{
    const struct {
        const char *what;
        long (*op)();
        long long rd, wr;
    } cases[] = {
        {"direct read of 64 KiB",
         [] { return p_pread((int)dfd, buf, 16 * P, BASE) == (long)(16 * P) ? 0L : -1L; },
         16 * P, 0},
        {"direct write of 32 KiB",
         [] {
             fill(8 * P, 1);
             return p_pwrite((int)dfd, buf, 8 * P, BASE) == (long)(8 * P) ? 0L : -1L;
         },
         0, 8 * P},
        // Nothing of the stretch is cached (dropped at the start) and read
        // ahead is off: exactly the pages asked for are read.
        {"buffered read of 8 pages not cached",
         [] { return p_pread((int)bfd, buf, 8 * P, BASE + 16 * P) == (long)(8 * P) ? 0L : -1L; },
         8 * P, 0},
        {"buffered read of the same pages, cached",
         [] { return p_pread((int)bfd, buf, 8 * P, BASE + 16 * P) == (long)(8 * P) ? 0L : -1L; },
         0, 0},
        {"buffered write dirtying 4 clean pages",
         [] {
             fill(4 * P, 2);
             return p_pwrite((int)bfd, buf, 4 * P, BASE + 16 * P) == (long)(4 * P) ? 0L : -1L;
         },
         0, 4 * P},
        {"buffered write over the same dirty pages",
         [] { return p_pwrite((int)bfd, buf, 4 * P, BASE + 16 * P) == (long)(4 * P) ? 0L : -1L; },
         0, 0},
        {"fsync writing them back", [] { return p_fsync((int)bfd); }, 0, 0},
    };
    for (auto &c : cases) {
        counts a = now();
        expect(c.what, c.op(), 0);
        counts b = now();
        expect_moved(c.what, a, b, c.rd, c.wr);
    }
    // The data went where the counters say.
    expect("direct read of what the buffered write left", p_pread((int)dfd, buf + 8 * P, 4 * P,
                                                                  BASE + 16 * P),
           (long)(4 * P));
    fill(4 * P, 2);
    check("the buffered write reached the disk", u_memcmp(buf, buf + 8 * P, 4 * P) == 0,
          "bytes differ");
}

volatile uint32_t thread_go;
volatile uint32_t thread_done;

int reading_thread(void *)
{
    long r = p_pread((int)dfd, buf + 8 * P, 4 * P, BASE + 32 * P);
    thread_done = r == (long)(4 * P) ? 1 : 2;
    u_futex(&thread_done, 1 /* FUTEX_WAKE */, 1);
    while (!thread_go)
        u_futex(&thread_go, 0 /* FUTEX_WAIT */, 0);
    return 0;
}

char *path_of(char *out, long tid)
{
    char *p = out;
    for (const char *s = "/proc/self/task/"; *s; s++)
        *p++ = *s;
    p = u_put_decimal(p, (unsigned long)tid);
    for (const char *s = "/io"; *s; s++)
        *p++ = *s;
    *p = 0;
    return out;
}

// A thread's reads count for the process (while it runs and after it has
// gone) but not for the other thread.
void thread_io()
{
    char mine[48], its[48];
    path_of(mine, u_gettid());
    counts self0 = now(), me0 = now(RUSAGE_THREAD, mine);
    int ctid = 1;
    thread_go = 0;
    thread_done = 0;
    long tid = u_spawn(reading_thread, nullptr,
                       0x10000 /* CLONE_THREAD */ | 0x800 /* CLONE_SIGHAND */ |
                           0x200000 /* CLONE_CHILD_CLEARTID */,
                       &ctid);
    check("spawn a thread", tid > 0, "spawn failed");
    if (tid <= 0)
        return;
    while (!thread_done)
        u_futex(&thread_done, 0 /* FUTEX_WAIT */, 0);
    expect("the thread's direct read", thread_done, 1);
    expect_moved("process, thread alive", self0, now(), 4 * P, 0);
    expect_moved("other thread", me0, now(RUSAGE_THREAD, mine), 0, 0);
    counts t;
    io_file(path_of(its, tid), &t);
    expect("the thread's own io file", (long)t.read_bytes, (long)(4 * P));
    thread_go = 1;
    u_futex(&thread_go, 1 /* FUTEX_WAKE */, 1);
    while (ctid != 0)
        u_futex((volatile uint32_t *)&ctid, 0 /* FUTEX_WAIT */, (uint32_t)ctid);
    // Gone (or going): getrusage keeps its blocks in the group's record.
    counts after = now();
    expect("process blocks read, thread gone", after.inblock - self0.inblock, (long)(4 * P / 512));
}

// A reaped child's blocks reach wait4 and RUSAGE_CHILDREN.
void child_io()
{
    rusage c0 = {}, c1 = {}, waited = {};
    expect("getrusage children", u_sys(__NR_getrusage, RUSAGE_CHILDREN, (long)&c0), 0);
    counts io0, io1;
    io_file("/proc/self/io", &io0);
    long pid = u_fork();
    if (pid == 0) {
        fill(2 * P, 3);
        bool ok = p_pwrite((int)dfd, buf, 2 * P, BASE + 40 * P) == (long)(2 * P) &&
                  p_pread((int)dfd, buf, 3 * P, BASE + 40 * P) == (long)(3 * P);
        u_exit(ok ? 0 : 1);
    }
    int status = -1;
    expect("wait4 of the child", u_wait4(pid, &status, 0, &waited), pid);
    expect("the child's I/O worked", status, 0);
    expect("wait4: the child's blocks in", waited.ru_inblock, (long)(3 * P / 512));
    expect("wait4: the child's blocks out", waited.ru_oublock, (long)(2 * P / 512));
    expect("getrusage children again", u_sys(__NR_getrusage, RUSAGE_CHILDREN, (long)&c1), 0);
    expect("children: blocks in", c1.ru_inblock - c0.ru_inblock, (long)(3 * P / 512));
    expect("children: blocks out", c1.ru_oublock - c0.ru_oublock, (long)(2 * P / 512));
    // The process's io file takes in what its reaped child did.
    io_file("/proc/self/io", &io1);
    expect("io file: the child's bytes read", (long)(io1.read_bytes - io0.read_bytes),
           (long)(3 * P));
    expect("io file: the child's bytes written", (long)(io1.write_bytes - io0.write_bytes),
           (long)(2 * P));
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    expect("proc", t_mount_fs("/proc", "proc"), 0);
    expect("sysfs", t_mount_fs("/sys", "sysfs"), 0);
    expect("devtmpfs", t_mount_dev(), 0);
    buf = (unsigned char *)u_mmap(nullptr, 16 * P, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS);
    check("buffer", (unsigned long)buf < -4095UL, "mmap failed");
    char saved_ra[16];
    bool ra = p_read_text(READ_AHEAD, saved_ra, sizeof(saved_ra)) > 0;
    check("the disk's read-ahead setting", ra, "unreadable");
    if ((unsigned long)buf >= -4095UL || !ra)
        return 1;
    expect("read ahead off", p_write_text(READ_AHEAD, "0\n"), 2);
    // No periodic writeback either: pages stay dirty until fsync.
    char saved_interval[16];
    if (p_read_text(INTERVAL, saved_interval, sizeof(saved_interval)) <= 0)
        saved_interval[0] = 0;
    expect("periodic writeback off", p_write_text(INTERVAL, "0\n"), 2);
    // Clean and then drop every cached page: the buffered reads below go to
    // the disk.
    expect("sync", u_sys(__NR_sync), 0);
    expect("drop_caches", p_write_text("/proc/sys/vm/drop_caches", "1"), 1);
    dfd = p_open(DISK, O_RDWR | O_DIRECT);
    bfd = p_open(DISK, O_RDWR);
    check("the disk opens direct and buffered", dfd >= 0 && bfd >= 0, "open failed");
    if (dfd >= 0 && bfd >= 0) {
        own_io();
        thread_io();
        child_io();
    }
    if (bfd >= 0)
        p_close((int)bfd);
    if (dfd >= 0)
        p_close((int)dfd);
    p_write_text(READ_AHEAD, saved_ra);
    if (saved_interval[0])
        p_write_text(INTERVAL, saved_interval);
    return all_ok ? 0 : 1;
}
