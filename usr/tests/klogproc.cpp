// The kernel's /proc files of the log and of page frames: /proc/kmsg as a
// consuming, pollable reader, and the 8-byte entries of /proc/kpagecount
// and /proc/kpageflags with their framing errors, end and rights.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/poll.h>

namespace {

long sys_open(const char *path, int flags, int mode = 0) { return u_sys(__NR_open, (long)path, flags, mode); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_read(long fd, void *buf, unsigned long n) { return u_sys(__NR_read, fd, (long)buf, (long)n); }
long sys_poll(struct pollfd *p, unsigned n, int ms) { return u_sys(__NR_poll, (long)p, n, ms); }

// pread64 with the 64-bit offset split in two registers.
long sys_pread(long fd, void *buf, unsigned long n, unsigned long long off)
{
    return u_sys(__NR_pread64, fd, (long)buf, (long)n, (long)(off & 0xffffffff), (long)(off >> 32));
}

bool contains(const char *s, long n, const char *t)
{
    long tl = (long)u_strlen(t);
    for (long i = 0; i + tl <= n; i++)
        if (!u_memcmp(s + i, t, tl))
            return true;
    return false;
}

constexpr int KPF_SLAB = 7;
constexpr int KPF_BUDDY = 10;
constexpr int KPF_MMAP = 11;
constexpr int KPF_ANON = 12;
constexpr int KPF_NOPAGE = 20;
constexpr int KPF_RESERVED = 32;

void proc_kmsg()
{
    long fd = sys_open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
    check("open /proc/kmsg", fd >= 0, "open failed");
    if (fd < 0)
        return;

    // Program output goes to the terminal, not into the log: the marker
    // record is written through a /dev/kmsg node of our own.
    u_sys(__NR_unlink, (long)"/klogproc-kmsg");
    long kmsg = u_sys(__NR_mknod, (long)"/klogproc-kmsg", 020600, (1 << 8) | 11);
    if (kmsg == 0)
        kmsg = sys_open("/klogproc-kmsg", O_WRONLY);
    check("open a /dev/kmsg node", kmsg >= 0, "mknod or open failed");

    // Consume everything unread, then the file is empty.
    static char buf[8192];
    long n;
    int rounds = 0;
    while ((n = sys_read(fd, buf, sizeof(buf))) > 0 && rounds < 10000)
        rounds++;
    struct pollfd p = { (int)fd, POLLIN | POLLRDNORM, 0 };
    long polled = sys_poll(&p, 1, 0);
    expect("drained: non-blocking read", n, -EAGAIN);
    expect("drained: not readable", polled, 0);

    u_sys(__NR_write, kmsg, (long)"klog-proc-kmsg-marker\n", 22);
    expect("a new record makes it readable", sys_poll(&p, 1, 0), 1);
    expect("readable events", p.revents, POLLIN | POLLRDNORM);
    n = sys_read(fd, buf, sizeof(buf));
    check("the read holds the record with its prefix",
          n > 0 && buf[0] == '<' && contains(buf, n, "klog-proc-kmsg-marker"), "missing");
    expect("read into kernel memory", sys_read(fd, (void *)0xc0000000, 64), -EFAULT);
    sys_close(fd);
    if (kmsg >= 0)
        sys_close(kmsg);
    u_sys(__NR_unlink, (long)"/klogproc-kmsg");
}

void page_files()
{
    long flags = sys_open("/proc/kpageflags", O_RDONLY);
    long count = sys_open("/proc/kpagecount", O_RDONLY);
    check("open kpageflags and kpagecount", flags >= 0 && count >= 0, "open failed");
    if (flags < 0 || count < 0)
        return;

    unsigned long long e[2];
    struct {
        const char *name;
        long fd;
        unsigned long n;
        unsigned long long off;
        long want;
    } framing[] = {
        { "kpageflags: 12 bytes", flags, 12, 0, -EINVAL },
        { "kpageflags: offset 4", flags, 8, 4, -EINVAL },
        { "kpagecount: 12 bytes", count, 12, 0, -EINVAL },
        { "kpagecount: offset 4", count, 8, 4, -EINVAL },
        { "kpageflags: one entry", flags, 8, 0, 8 },
        { "kpagecount: two entries", count, 16, 8, 16 },
        { "kpageflags: past the end", flags, 8, 8ULL << 32, 0 },
        { "kpagecount: past the end", count, 8, 8ULL << 32, 0 },
        { "kpageflags: into kernel memory", flags, 8, 0, -EFAULT },
    };
    for (auto &c : framing) {
        void *dst = c.want == -EFAULT ? (void *)0xc0000000 : (void *)e;
        expect(c.name, sys_pread(c.fd, dst, c.n, c.off), c.want);
    }

    sys_pread(flags, e, 8, 0);
    check("frame 0 exists", !((e[0] >> KPF_NOPAGE) & 1), "bit 20 set");

    // Scan every frame: free pages carry the buddy bit and the buddy marker
    // as their count; slab pages count 0; some pages are mapped.
    static unsigned long long fl[512], ct[512];
    int buddy = 0, buddy_count_ok = 0, mapped = 0, anon = 0, slab = 0, slab_zero = 0, reserved = 0;
    for (unsigned long long pfn = 0; pfn < (1ULL << 24); pfn += 512) {
        long a = sys_pread(flags, fl, sizeof(fl), pfn * 8);
        long b = sys_pread(count, ct, sizeof(ct), pfn * 8);
        if (a <= 0 || a != b)
            break;
        for (int i = 0; i < a / 8; i++) {
            if ((fl[i] >> KPF_BUDDY) & 1) {
                buddy++;
                buddy_count_ok += ct[i] == (unsigned long long)(-127LL);
            }
            mapped += (fl[i] >> KPF_MMAP) & 1;
            anon += (fl[i] >> KPF_ANON) & 1;
            reserved += (fl[i] >> KPF_RESERVED) & 1;
            if ((fl[i] >> KPF_SLAB) & 1) {
                slab++;
                slab_zero += ct[i] == 0 && !((fl[i] >> KPF_MMAP) & 1);
            }
        }
    }
    check("free pages show the buddy bit", buddy > 0, "none");
    check("their count is the buddy marker plus one", buddy_count_ok * 10 >= buddy * 9, "mismatch");
    check("the kernel's pages are reserved", reserved > 0, "none");
    check("some pages are mapped", mapped > 0, "none");
    check("some mapped pages are anonymous", anon > 0, "none");
    // Flags and counts are two snapshots: a page may change between them.
    check("slab pages count 0 and are not mapped", slab > 0 && slab_zero * 10 >= slab * 9, "nonzero");
    sys_close(flags);
    sys_close(count);
}

int unprivileged(void *)
{
    if (u_setresuid(1000, 1000, 1000))
        return 10;
    if (sys_open("/proc/kpageflags", O_RDONLY) != -EACCES)
        return 1;
    if (sys_open("/proc/kpagecount", O_RDONLY) != -EACCES)
        return 2;
    if (sys_open("/proc/kmsg", O_RDONLY) != -EACCES)
        return 3;
    return 0;
}

} // namespace

int main(int, char **, char **)
{
    u_sys(__NR_mkdir, (long)"/proc", 0555);
    u_sys(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    proc_kmsg();
    page_files();
    expect("owner-only files refuse another user", u_fork_wait(unprivileged, nullptr), 0);
    return all_ok ? 0 : 1;
}
