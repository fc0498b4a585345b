// /dev/agpgart from a process, over the 8 MiB test bridge its suite sets
// up (one AGP card beside it): information, taking the bridge, transfer
// set-up, allocation, binding and unbinding, the whole aperture mapped,
// freeing and giving the bridge back; refusals for overlapping bindings,
// bindings past the aperture, unknown keys, sizes past the aperture and
// callers that do not hold the bridge.
#include <tovra_user.h>
#include <tovra_user_check.h>
#include <uapi/tovra/agpgart.h>
#include <uapi/tovra/errno.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/stat.h>

namespace {

constexpr const char *NODE = "/tmp/agpgart";
constexpr unsigned long APER_MIB = 8;
// The aperture in 4 KiB pages, 256 to the MiB: 8 * 256 = 2048, so bindings may cover pages 0 to
// 2047.
constexpr long APER_PAGES = APER_MIB * 256;

long sys_open(const char *p, int flags) { return u_sys(__NR_open, (long)p, flags, 0); }
long sys_close(long fd) { return u_sys(__NR_close, fd); }
long sys_ioctl(long fd, unsigned long cmd, long arg) { return u_sys(__NR_ioctl, fd, (long)cmd, arg); }
long sys_mknod(const char *p, int mode, unsigned dev) { return u_sys(__NR_mknod, (long)p, mode, (long)dev); }
long sys_unlink(const char *p) { return u_sys(__NR_unlink, (long)p); }
long sys_read(long fd, void *b, unsigned long n) { return u_sys(__NR_read, fd, (long)b, (long)n); }

// Copies the key out whatever the result. It starts at 0 in the request, so the caller must look
// at the return value before using it.
long allocate(long fd, unsigned int pages, unsigned int type, int *key)
{
    struct agp_allocate a = { 0, pages, type, 0 };
    long r = sys_ioctl(fd, AGPIOC_ALLOCATE, (long)&a);
    *key = a.key;
    return r;
}

long bind(long fd, int key, int pg_start)
{
    struct agp_bind b = { key, pg_start };
    return sys_ioctl(fd, AGPIOC_BIND, (long)&b);
}

long unbind(long fd, int key)
{
    struct agp_unbind u = { key, 0 };
    return sys_ioctl(fd, AGPIOC_UNBIND, (long)&u);
}

// The bridge's AGP command word as its configuration space shows it.
long bridge_command()
{
    // Returns the 32-bit word at offset 0xA8, or a negative value when the file cannot be opened
    // or read far enough.
    long fd = sys_open("/sys/bus/pci/devices/0007:00:00.0/config", O_RDONLY);
    if (fd < 0)
        return fd;
    unsigned char cfg[256];
    long n = sys_read(fd, cfg, sizeof(cfg));
    sys_close(fd);
    // The word ends at byte 0xAB, so at least 0xAC (172) bytes must have arrived; a shorter read
    // would leave part of it uninitialised.
    if (n < 0xA0 + 12)
        return -1;
    // The lowest byte comes first. The top one is widened before the shift because a value of 0x80
    // or more, moved up by 24, does not fit a signed int.
    return (long)(cfg[0xA8] | cfg[0xA9] << 8 | cfg[0xAA] << 16 | (unsigned long)cfg[0xAB] << 24);
}

} // namespace

int main(int, char **, char **)
{
    // A node left by an earlier run would make mknod fail with -EEXIST. Usually there is none, so
    // the result is ignored.
    sys_unlink(NODE);
    expect("mknod", sys_mknod(NODE, S_IFCHR | 0600, 10 << 8 | AGPGART_MINOR), 0);
    long fd = sys_open(NODE, O_RDWR);
    check("open /dev/agpgart", fd >= 0, "the test bridge registered");
    if (fd < 0)
        return 1;
    // This second file stays without the bridge until the first releases it, and serves for the
    // refusals in between.
    long other = sys_open(NODE, O_RDWR);
    check("a second open", other >= 0, "");

    struct agp_info info;
    int key = 0;
    // With no holder at all the calls give -EINVAL; once another file holds the bridge they give
    // -EPERM.
    expect("info before acquire", sys_ioctl(fd, AGPIOC_INFO, (long)&info), -EINVAL);
    expect("allocate before acquire", allocate(fd, 1, 0, &key), -EINVAL);
    expect("acquire", sys_ioctl(fd, AGPIOC_ACQUIRE, 0), 0);
    expect("acquire again elsewhere", sys_ioctl(other, AGPIOC_ACQUIRE, 0), -EBUSY);
    expect("info from a file that does not hold it", sys_ioctl(other, AGPIOC_INFO, (long)&info),
           -EPERM);
    expect("allocate from a file that does not hold it", allocate(other, 1, 0, &key), -EPERM);

    expect("info", sys_ioctl(fd, AGPIOC_INFO, (long)&info), 0);
    expect("bridge id", info.bridge_id, 0x1106 | 0x3099 << 16);
    expect("aperture size", info.aper_size, (long)APER_MIB);
    expect("aperture base", info.aper_base, 0x80000000l);
    // Major and minor folded into one number: 0 * 1000 + 103 is version 0.103.
    expect("interface version", info.version.major * 1000 + info.version.minor, 103);
    expect("info to a bad address", sys_ioctl(fd, AGPIOC_INFO, 16), -EFAULT);

    struct agp_setup setup = { 0x1F000207 };
    expect("setup", sys_ioctl(fd, AGPIOC_SETUP, (long)&setup), 0);
    long cmd = bridge_command();
    // Bit 0x100 is not in the word passed in, whose low part is 0x207, so finding it set shows
    // that the set-up call added it.
    check("setup enabled the bridge's AGP", cmd >= 0 && (cmd & 0x100), "");

    int a = 0, b = 0, c = 0, big = 0;
    expect("allocate 4 pages", allocate(fd, 4, 0, &a), 0);
    expect("allocate 2 pages", allocate(fd, 2, 0, &b), 0);
    check("distinct keys", a != b, "");
    expect("allocate of a size that overflows", allocate(fd, 0xffffffffu, 0, &big), -ENOMEM);
    // More than the aperture holds: memory the bridge can never map.
    expect("allocate past the aperture", allocate(fd, (unsigned int)APER_PAGES + 1, 0, &big), 0);
    // The block has 2049 pages, one more than the aperture, so it fits nowhere, not even from page
    // 0.
    expect("bind of a block past the aperture", bind(fd, big, 0), -EINVAL);
    expect("deallocate it", sys_ioctl(fd, AGPIOC_DEALLOCATE, big), 0);
    expect("allocate of a user type", allocate(fd, 1, 0x10000, &big), -EINVAL);
    expect("allocate of an unknown type", allocate(fd, 1, 0x7777, &big), -ENOMEM);

    // The order of the rows matters: the first binds a to pages 0 to 3, which the next two run
    // into. b has 2 pages, so starting at 2047 it would end past the aperture, while 2046 just
    // fits. It stays bound there.
    struct {
        const char *name;
        int key, pg_start;
        long result;
    } binds[] = {
        { "bind", 0, 0, 0 },
        { "bind of a bound block", 0, 100, -EINVAL },
        { "overlapping bind", 1, 3, -EBUSY },
        { "bind past the aperture", 1, (int)APER_PAGES - 1, -EINVAL },
        { "bind at a negative page", 1, -2, -EINVAL },
        { "bind of an unknown key", 4242, 10, -EINVAL },
        { "bind at the end", 1, (int)APER_PAGES - 2, 0 },
    };
    int keys[] = { a, b };
    for (auto &t : binds) {
        // Keys 0 and 1 in the table are indexes into keys[], as the real ones are known only at
        // run time; a larger number is passed on as it is.
        int k = t.key < 2 ? keys[t.key] : t.key;
        expect(t.name, bind(fd, k, t.pg_start), t.result);
    }
    // b is already bound, which would give the holder -EINVAL; -EPERM shows that ownership is
    // checked first.
    expect("bind from a file that does not hold it", bind(other, b, 20), -EPERM);

    // The whole aperture, shared: the controller's view of the bound pages.
    unsigned long len = APER_MIB << 20;
    long at = u_mmap2(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    // Errors come back as small negative numbers, which as unsigned lie at or above this limit.
    bool mapped = (unsigned long)at < 0xfffff000ul;
    check("mmap of the aperture", mapped, "");
    if (mapped)
        expect("munmap", u_munmap((void *)at, len), 0);
    at = u_mmap2(0, len / 2, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    expect("mmap of half the aperture", at, -EINVAL);
    at = u_mmap2(0, len, PROT_READ, MAP_SHARED, (int)other, 0);
    expect("mmap from a file that does not hold it", at, -EPERM);

    expect("unbind", unbind(fd, a), 0);
    expect("unbind again", unbind(fd, a), -EINVAL);
    expect("unbind of an unknown key", unbind(fd, 4242), -EINVAL);
    // Unbinding kept the block allocated, so its key still works. It now covers pages 1 to 4.
    expect("bind again over scratch entries", bind(fd, a, 1), 0);
    expect("deallocate of a bound block", sys_ioctl(fd, AGPIOC_DEALLOCATE, a), 0);
    expect("deallocate again", sys_ioctl(fd, AGPIOC_DEALLOCATE, a), -EINVAL);
    expect("bind of a freed key", bind(fd, a, 1), -EINVAL);
    // Page 1 belonged to the block just freed while bound, so this succeeds only if freeing it
    // also cleared its binding. The comma drops the allocation's own result.
    expect("bind where it was", (allocate(fd, 1, 0, &c), bind(fd, c, 1)), 0);

    expect("release", sys_ioctl(fd, AGPIOC_RELEASE, 0), 0);
    expect("bind after release", bind(fd, b, 30), -EINVAL);
    expect("info after release", sys_ioctl(fd, AGPIOC_INFO, (long)&info), -EINVAL);
    expect("the other file takes it", sys_ioctl(other, AGPIOC_ACQUIRE, 0), 0);
    expect("release by the other", sys_ioctl(other, AGPIOC_RELEASE, 0), 0);
    expect("acquire back", sys_ioctl(fd, AGPIOC_ACQUIRE, 0), 0);
    sys_close(other);
    // Closing the controller's file frees the pool, the bound block too.
    expect("close", sys_close(fd), 0);
    fd = sys_open(NODE, O_RDWR);
    expect("acquire after close", sys_ioctl(fd, AGPIOC_ACQUIRE, 0), 0);
    expect("the pool went with the file", bind(fd, b, 30), -EINVAL);
    expect("info after close", sys_ioctl(fd, AGPIOC_INFO, (long)&info), 0);
    // The count rests at 1, not 0, with nothing allocated. b and c were still allocated at the
    // close, so pages kept from them would raise it.
    expect("no pages left in use", info.pg_used, 1);
    sys_close(fd);
    sys_unlink(NODE);
    return all_ok ? 0 : 1;
}
