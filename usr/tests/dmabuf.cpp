// dma-bufs from a process: a buffer of the test image's exporter
// (/dev/dmabuf_test) found by seeking to its end, mapped through its
// descriptor within and past its pages, refused reads and writes, and its
// release when the last descriptor and mapping go.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mman.h>

namespace {

// Obtains buffers from the exporter's ioctl and checks what their descriptors allow: seeking only
// to either end, read-only shared mappings inside the buffer, and no read or write. The first
// buffer serves the size, range and content checks, then is closed while still mapped to show that
// the mapping alone holds it. Later cases export fresh buffers through dev, which stays open until
// the end.
constexpr unsigned long PAGE = 4096;
constexpr long DMABUF_TEST_EXPORT = 0x6401;

long sys_open(const char *p, int flags) { return u_sys(__NR_open, (long)p, flags, 0); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_lseek(long fd, long off, int whence) { return u_sys(__NR_lseek, fd, off, whence); }
long sys_ioctl(long fd, long cmd) { return u_sys(__NR_ioctl, fd, cmd, 0); }
long sys_read(long fd, void *b, unsigned long n) { return u_sys(__NR_read, fd, (long)b, (long)n); }
long sys_write(long fd, const void *b, unsigned long n)
{
    return u_sys(__NR_write, fd, (long)b, (long)n);
}

long mapping(long fd, unsigned long pages, unsigned long pgoff)
{
    // pgoff counts pages, not bytes, so offset 1 starts 4096 bytes into the buffer.
    return u_mmap2(0, pages * PAGE, PROT_READ, MAP_SHARED, fd, pgoff);
}

} // namespace

int main(int, char **, char **)
{
    long r = u_sys(__NR_mkdir, (long)"/dev", 0755);
    check("mkdir /dev", r == 0 || r == -17, "expected 0 or -EEXIST");
    r = u_sys(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    check("mount devtmpfs on /dev", r == 0 || r == -16, "expected 0 or -EBUSY");
    long dev = sys_open("/dev/dmabuf_test", O_RDWR);
    // Nothing below can run without the exporter, so the error is reported and the program ends
    // here.
    if (dev < 0) {
        expect("open /dev/dmabuf_test", dev, 0);
        return 1;
    }
    long fd = sys_ioctl(dev, DMABUF_TEST_EXPORT);
    check("export a buffer", fd >= 0, "no descriptor");
    if (fd < 0)
        return 1;

    // The buffer has three pages, 12288 bytes. Only a zero offset from the start or the end is
    // accepted.
    expect("lseek(0, SEEK_END) is the size", sys_lseek(fd, 0, SEEK_END), 3 * PAGE);
    expect("lseek(1, SEEK_END)", sys_lseek(fd, 1, SEEK_END), -EINVAL);
    expect("lseek(0, SEEK_CUR)", sys_lseek(fd, 0, SEEK_CUR), -EINVAL);
    expect("lseek(0, SEEK_SET)", sys_lseek(fd, 0, SEEK_SET), 0);

    // Pages 2 and 3 are asked for, but the last one is page 2.
    expect("two pages from page 2 of 3", mapping(fd, 2, 2), -EINVAL);
    expect("four pages", mapping(fd, 4, 0), -EINVAL);
    // Both ranges overflow 32 bits. Page 0xfffff begins at byte 0xFFFFF000, and two pages from
    // there end at 0x100001000; in the second case the page number itself wraps, 0xffffffff + 1
    // being 0.
    check("a page offset that wraps", mapping(fd, 2, 0xfffff) < 0 &&
                                          mapping(fd, 1, 0xffffffffUL) < 0, "mapped");
    // The largest range that fits from page 1: 1 + 2 equals the three pages.
    long a = mapping(fd, 2, 1);
    check("two pages from page 1", a > 0 || a < -4095, "refused");
    if (a > 0 || a < -4095) {
        const char *p = (const char *)a;
        // p starts at the buffer's page 1, so p[PAGE] is the first byte of its page 2. Distinct
        // letters show that the offset was honoured.
        check("page 1 holds b", p[0] == 'b' && p[PAGE - 1] == 'b', "wrong bytes");
        check("page 2 holds c", p[PAGE] == 'c', "wrong bytes");
        // The mapping keeps the buffer after its descriptor is closed.
        long fd2 = sys_ioctl(dev, DMABUF_TEST_EXPORT);
        // This buffer was never mapped, so closing its descriptor lets it go while the first is
        // still in use.
        expect("close a second buffer", sys_close(fd2), 0);
        expect("close the first", sys_close(fd), 0);
        check("its mapping stays", p[PAGE] == 'c', "wrong bytes");
        // The first descriptor is closed by now, so this drops the last hold on that buffer.
        expect("munmap", u_munmap((void *)a, 2 * PAGE), 0);
    }
    char c;
    // The first descriptor is used up, so the refusals need a new one. Any negative result passes.
    long fd3 = sys_ioctl(dev, DMABUF_TEST_EXPORT);
    check("read refused", sys_read(fd3, &c, 1) < 0, "read a byte");
    check("write refused", sys_write(fd3, &c, 1) < 0, "wrote a byte");
    sys_close(fd3);
    expect("an unknown ioctl", sys_ioctl(dev, 0x6402), -ENOTTY);
    sys_close(dev);
    return all_ok ? 0 : 1;
}
