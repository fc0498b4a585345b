// Block-device files: the test disk opened through a device node, a pattern
// written and read back through read/write and through a shared mapping,
// with the device cache dropped in between (the last close drops it) so
// that what comes back was on the device; reads at and across the end.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>
#include <tovra_user_disk.h>

namespace {

constexpr unsigned long P = 4096;

bool is_err(long v) { return (unsigned long)v >= -4095UL; }

unsigned char pat(unsigned long off, int round)
{
    return (unsigned char)((off * 13 + (off >> 12) + (unsigned long)round * 101) & 0xff);
}

const char node[] = "/tmp/blockdev.disk";

void buffered_and_mapped_io(unsigned long size)
{
    static unsigned char buf[4 * P];
    long fd = p_open(node, O_RDWR);
    check("the disk opens read-write", fd >= 0, "open failed");
    if (fd < 0)
        return;
    // Four pages from an odd offset in the middle of the disk (clear of
    // any partition table), written with one call.
    unsigned long base = (size / 2) & ~(P - 1);
    unsigned long off = base + 3 * P + 512;
    for (unsigned long i = 0; i < sizeof(buf); i++)
        buf[i] = pat(off + i, 1);
    expect("pwrite of 16 KiB", p_pwrite(fd, buf, sizeof(buf), off), (long)sizeof(buf));
    expect("fsync", p_fsync(fd), 0);
    expect("close", p_close(fd), 0);

    // The last close dropped the cache: this read comes from the device.
    fd = p_open(node, O_RDONLY);
    for (unsigned long i = 0; i < sizeof(buf); i++)
        buf[i] = 0;
    expect("pread after reopening", p_pread(fd, buf, sizeof(buf), off), (long)sizeof(buf));
    bool same = true;
    for (unsigned long i = 0; i < sizeof(buf); i++)
        same &= buf[i] == pat(off + i, 1);
    check("the pattern came back from the device", same, "bytes differ");

    // Reads at and across the device's end.
    expect("read at the exact end gives 0", p_pread(fd, buf, 16, size), 0);
    expect("read across the end stops at it", p_pread(fd, buf, 1024, size - 100), 100);
    expect("seek to the end", p_lseek(fd, 0, 2 /* SEEK_END */), (long)size);
    p_close(fd);

    // A shared mapping's writes reach the device after msync.
    fd = p_open(node, O_RDWR);
    long addr = u_mmap2(0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, base / P + 8);
    check("the disk maps shared", !is_err(addr), "mmap failed");
    if (is_err(addr)) {
        p_close(fd);
        return;
    }
    unsigned char *m = (unsigned char *)addr;
    for (unsigned long i = 0; i < 2 * P; i++)
        m[i] = pat(base + 8 * P + i, 2);
    expect("msync", u_msync(m, 2 * P, MS_SYNC), 0);
    u_munmap(m, 2 * P);
    p_close(fd);

    fd = p_open(node, O_RDONLY);
    expect("pread of the mapped range", p_pread(fd, buf, 2 * P, base + 8 * P), (long)(2 * P));
    same = true;
    for (unsigned long i = 0; i < 2 * P; i++)
        same &= buf[i] == pat(base + 8 * P + i, 2);
    check("writes through the mapping reached the device", same, "bytes differ");

    // read() and a mapping of the same open device agree.
    addr = u_mmap2(0, P, PROT_READ, MAP_SHARED, (int)fd, base / P + 3);
    check("the disk maps read-only", !is_err(addr), "mmap failed");
    if (!is_err(addr)) {
        unsigned char *r = (unsigned char *)addr;
        expect("pread of page 3", p_pread(fd, buf, P, base + 3 * P), (long)P);
        check("mapping and read agree", u_memcmp(r, buf, P) == 0, "bytes differ");
        check("the mapping shows the written pattern", r[512] == pat(base + 3 * P + 512, 1),
              "old byte");
        u_munmap(r, P);
    }
    p_close(fd);
}

void bad_uses(unsigned long size)
{
    static unsigned char buf[P];
    long fd = p_open(node, O_RDWR);
    if (fd < 0)
        return;
    expect("write at the end: no space", p_pwrite(fd, buf, 512, size), -ENOSPC);
    // Exclusive opens: the second exclusive open of the disk is refused.
    long ex = p_open(node, O_RDONLY | O_EXCL);
    check("an exclusive open succeeds", ex >= 0, "refused");
    expect("a second exclusive open is busy", p_open(node, O_RDONLY | O_EXCL), -EBUSY);
    if (ex >= 0)
        p_close(ex);
    long ex2 = p_open(node, O_RDONLY | O_EXCL);
    check("the claim ends with the close", ex2 >= 0, "still busy");
    if (ex2 >= 0)
        p_close(ex2);
    p_close(fd);
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    unsigned long kib = 0;
    if (!make_disk_node(node, &kib))
        return 1;
    buffered_and_mapped_io(kib * 1024);
    bad_uses(kib * 1024);
    p_unlink(node);
    return all_ok ? 0 : 1;
}
