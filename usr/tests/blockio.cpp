// Direct and buffered I/O on the second RAM test disk through a device
// node, with the driver's own counters (/sys/block/testblk1/testblk/) as
// the witness of what reached the disk: O_DIRECT round trips and their
// alignment rules, what a direct read sees after a buffered write and the
// other way round, fsync and sync writing dirty pages (syncfs of another
// file system does not), drop_caches making the next read go to the disk,
// and injected device errors reaching read, write and fsync.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

namespace {

constexpr unsigned long P = 4096;
constexpr const char *NODE = "/tmp/blockio.disk";
constexpr const char *SYS = "/sys/block/testblk1/testblk/";

unsigned long parse(const char *p)
{
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (unsigned long)(*p++ - '0');
    return v;
}

// The path of one of the driver's files ("writes", "fail", ...).
const char *driver_file(char (&path)[96], const char *name)
{
    size_t n = 0;
    for (const char *s = SYS; *s; s++)
        path[n++] = *s;
    for (const char *s = name; *s; s++)
        path[n++] = *s;
    path[n] = 0;
    return path;
}

// A counter of the driver ("writes", "reads", "write_sectors", ...).
unsigned long counter(const char *name)
{
    char path[96], buf[32];
    if (p_read_text(driver_file(path, name), buf, sizeof(buf)) <= 0)
        return ~0UL;
    return parse(buf);
}

long fail(const char *what)
{
    char path[96];
    return p_write_text(driver_file(path, "fail"), what);
}

unsigned char pat(unsigned long off, int round)
{
    return (unsigned char)((off * 29 + (off >> 9) + (unsigned long)round * 71) & 0xff);
}

void fill(unsigned char *b, size_t n, unsigned long off, int round)
{
    for (size_t i = 0; i < n; i++)
        b[i] = pat(off + i, round);
}

bool holds(const unsigned char *b, size_t n, unsigned long off, int round)
{
    for (size_t i = 0; i < n; i++)
        if (b[i] != pat(off + i, round))
            return false;
    return true;
}

unsigned char *buffers;     // 64 KiB + 64 KiB, page aligned
unsigned long disk_size;
char bdi_stats[64];         // the disk's backing-device statistics file

// A field of the backing device's statistics ("b_dirty", ...), or ~0.
unsigned long bdi_stat(const char *field)
{
    static char buf[1024];
    if (p_read_text(bdi_stats, buf, sizeof(buf)) <= 0)
        return ~0UL;
    size_t n = u_strlen(field);
    for (const char *p = buf; *p; p++) {
        if ((p == buf || p[-1] == '\n') && u_memcmp(p, field, n) == 0 && p[n] == ':') {
            p += n + 1;
            while (*p == ' ')
                p++;
            return parse(p);
        }
    }
    return ~0UL;
}

void direct_round_trips()
{
    unsigned char *out = buffers, *in = buffers + 16 * P;
    long fd = p_open(NODE, O_RDWR | O_DIRECT);
    check("the disk opens for direct I/O", fd >= 0, "open failed");
    if (fd < 0)
        return;
    const unsigned long off = 1 << 20;
    fill(out, 16 * P, off, 1);
    unsigned long w = counter("writes");
    expect("direct write of 64 KiB", p_pwrite(fd, out, 16 * P, off), (long)(16 * P));
    check("the direct write reached the disk at once", counter("writes") > w, "no write");
    unsigned long r = counter("reads");
    expect("direct read of 64 KiB", p_pread(fd, in, 16 * P, off), (long)(16 * P));
    check("the pattern came back", holds(in, 16 * P, off, 1), "bytes differ");
    expect("the same direct read again", p_pread(fd, in, 16 * P, off), (long)(16 * P));
    check("each direct read went to the disk", counter("reads") >= r + 2, "served from a cache");

    // Sector granularity: 512-byte offsets, addresses and lengths.
    fill(out + 512, 1536, off + 512, 2);
    expect("direct write at a sector offset", p_pwrite(fd, out + 512, 1536, off + 512), 1536);
    expect("direct read into a sector-aligned buffer", p_pread(fd, in + 1024, 1536, off + 512),
           1536);
    check("sector-aligned data came back", holds(in + 1024, 1536, off + 512, 2), "bytes differ");

    static const struct {
        const char *name;
        unsigned long off;
        unsigned addr;
        size_t len;
    } bad[] = {
        {"half-sector offset", off + 256, 0, 512},
        {"half-sector address", off, 256, 512},
        {"odd length", off, 0, 100},
    };
    for (auto &b : bad) {
        w = counter("writes");
        expect(b.name, p_pwrite(fd, out + b.addr, b.len, b.off), -EINVAL);
        expect(b.name, p_pread(fd, in + b.addr, b.len, b.off), -EINVAL);
        check("a refused direct write wrote nothing", counter("writes") == w, "written");
    }
    // The end of the disk.
    expect("direct read at the end gives 0", p_pread(fd, in, P, disk_size), 0);
    expect("direct read across the end stops at it", p_pread(fd, in, 2 * P, disk_size - P),
           (long)P);
    expect("direct write at the end: no space", p_pwrite(fd, out, P, disk_size), -ENOSPC);
    p_close(fd);
}

// Buffered and direct views of the disk agree both ways.
void direct_and_buffered_agree()
{
    unsigned char *out = buffers, *in = buffers + 16 * P;
    long bfd = p_open(NODE, O_RDWR);
    long dfd = p_open(NODE, O_RDWR | O_DIRECT);
    check("buffered and direct opens", bfd >= 0 && dfd >= 0, "open failed");
    if (bfd < 0 || dfd < 0)
        return;
    const unsigned long off = 2 << 20;
    // A buffered write, not yet written back: the direct read writes the
    // range back first.
    fill(out, 4 * P, off, 3);
    expect("buffered write", p_pwrite(bfd, out, 4 * P, off), (long)(4 * P));
    expect("direct read after it", p_pread(dfd, in, 4 * P, off), (long)(4 * P));
    check("the direct read sees the buffered write", holds(in, 4 * P, off, 3), "old data");
    // A direct write over cached pages: the buffered read sees it.
    expect("buffered read fills the cache", p_pread(bfd, in, 4 * P, off), (long)(4 * P));
    fill(out, 4 * P, off, 4);
    expect("direct write over cached pages", p_pwrite(dfd, out, 4 * P, off), (long)(4 * P));
    expect("buffered read after it", p_pread(bfd, in, 4 * P, off), (long)(4 * P));
    check("the buffered read sees the direct write", holds(in, 4 * P, off, 4), "stale cache");
    p_close(dfd);
    p_close(bfd);
}

// fsync and sync write the dirty pages (the driver counts the sectors);
// syncfs of the root file system leaves the disk alone; drop_caches makes
// the next buffered read go to the disk.
void sync_calls_and_drop_caches()
{
    unsigned char *out = buffers, *in = buffers + 16 * P;
    long fd = p_open(NODE, O_RDWR);
    long rootfd = p_open("/", O_RDONLY);
    if (fd < 0 || rootfd < 0) {
        check("opens for the sync calls", false, "open failed");
        return;
    }
    // No periodic writeback meanwhile: only the calls write.
    char saved[16];
    const char *interval = "/proc/sys/vm/dirty_writeback_centisecs";
    if (p_read_text(interval, saved, sizeof(saved)) <= 0)
        saved[0] = 0;
    expect("periodic writeback off", p_write_text(interval, "0\n"), 2);
    const unsigned long off = 3 << 20;
    fill(out, 8 * P, off, 5);
    expect("buffered write of 8 pages", p_pwrite(fd, out, 8 * P, off), (long)(8 * P));
    // The device's inode waits on the disk's own flusher list (the page
    // counts of the file are approximate: not checked).
    unsigned long listed = bdi_stat("b_dirty");
    check("the disk's backing device lists its dirty inode", listed >= 1 && listed != ~0UL,
          "not listed");
    unsigned long ws = counter("write_sectors");
    expect("syncfs of the root file system", u_sys(__NR_syncfs, rootfd), 0);
    expect("syncfs of another file system wrote no sector", (long)(counter("write_sectors") - ws),
           0);
    expect("fsync", p_fsync(fd), 0);
    check("fsync wrote the 64 dirty sectors", counter("write_sectors") >= ws + 64, "too few");
    ws = counter("write_sectors");
    expect("fsync with nothing dirty", p_fsync(fd), 0);
    expect("it wrote nothing", (long)(counter("write_sectors") - ws), 0);

    fill(out, 8 * P, off, 6);
    expect("buffered write again", p_pwrite(fd, out, 8 * P, off), (long)(8 * P));
    ws = counter("write_sectors");
    expect("sync", u_sys(__NR_sync), 0);
    check("sync wrote the dirty sectors", counter("write_sectors") >= ws + 64, "too few");

    // Cached now: a buffered read needs no disk read until the cache is
    // dropped.
    unsigned long r = counter("reads");
    expect("buffered read of the written pages", p_pread(fd, in, 8 * P, off), (long)(8 * P));
    expect("served from the cache", (long)(counter("reads") - r), 0);
    expect("drop_caches", p_write_text("/proc/sys/vm/drop_caches", "1"), 1);
    r = counter("reads");
    expect("buffered read after dropping", p_pread(fd, in, 8 * P, off), (long)(8 * P));
    check("it went to the disk", counter("reads") > r, "still cached");
    check("and read what sync wrote", holds(in, 8 * P, off, 6), "bytes differ");
    if (saved[0])
        p_write_text(interval, saved);
    p_close(rootfd);
    p_close(fd);
}

// A failing sector range: direct reads and writes, and fsync after a
// buffered write, report -EIO; nothing reports success.
void device_errors()
{
    unsigned char *out = buffers;
    const unsigned long off = 4 << 20;
    char arm[48] = "rw ";
    {
        // "rw START 8": the page at off.
        unsigned long s = off / 512;
        char digits[16];
        int n = 0;
        do {
            digits[n++] = (char)('0' + s % 10);
            s /= 10;
        } while (s);
        int k = 3;
        while (n)
            arm[k++] = digits[--n];
        arm[k++] = ' ';
        arm[k++] = '8';
        arm[k] = 0;
    }
    check("arm a failing range", fail(arm) > 0, "refused");
    long dfd = p_open(NODE, O_RDWR | O_DIRECT);
    long bfd = p_open(NODE, O_RDWR);
    if (dfd >= 0) {
        expect("direct write into it", p_pwrite(dfd, out, 2 * P, off), -EIO);
        expect("direct read of it", p_pread(dfd, out, 2 * P, off), -EIO);
        p_close(dfd);
    }
    if (bfd >= 0) {
        fill(out, P, off, 7);
        expect("buffered write into it", p_pwrite(bfd, out, P, off), (long)P);
        expect("fsync reports the error", p_fsync(bfd), -EIO);
        p_close(bfd);
    }
    check("disarm", fail("clear") > 0, "refused");
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    expect("proc", t_mount_fs("/proc", "proc"), 0);
    expect("sysfs", t_mount_fs("/sys", "sysfs"), 0);
    char dev[32], size[32];
    bool found = p_read_text("/sys/block/testblk1/dev", dev, sizeof(dev)) > 0 &&
                 p_read_text("/sys/block/testblk1/size", size, sizeof(size)) > 0;
    check("the second test disk is in /sys/block", found, "none");
    if (!found)
        return 1;
    const char *p = dev;
    unsigned long major = parse(p);
    while (*p && *p != ':')
        p++;
    unsigned long minor = *p ? parse(p + 1) : 0;
    disk_size = parse(size) * 512;
    expect("debugfs", t_mount_fs("/sys/kernel/debug", "debugfs"), 0);
    {
        size_t n = 0;
        for (const char *s = "/sys/kernel/debug/bdi/"; *s; s++)
            bdi_stats[n++] = *s;
        for (const char *s = dev; *s && *s != '\n'; s++)
            bdi_stats[n++] = *s;
        for (const char *s = "/stats"; *s; s++)
            bdi_stats[n++] = *s;
        bdi_stats[n] = 0;
    }
    p_unlink(NODE);
    long r = p_mknod(NODE, S_IFBLK | 0600,
                     (unsigned)((major << 8) | (minor & 0xff) | ((minor & ~0xffUL) << 12)));
    check("mknod of the disk's node", r == 0, "mknod failed");
    buffers = (unsigned char *)u_mmap(nullptr, 32 * P, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS);
    check("buffers", (unsigned long)buffers < -4095UL, "mmap failed");
    if (r != 0 || (unsigned long)buffers >= -4095UL)
        return 1;
    check("the disk is big enough", disk_size >= (8UL << 20), "too small");
    direct_round_trips();
    direct_and_buffered_agree();
    sync_calls_and_drop_caches();
    device_errors();
    p_unlink(NODE);
    return all_ok ? 0 : 1;
}
