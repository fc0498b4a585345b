// /dev/fbN from user space: the screen records, modes the device cannot
// do, reads and writes at and past the end, mappings of the screen memory
// and of the register window after it, colour maps past 256 entries.
// With a device path (the frame-buffer suite registers a 64x32x32 test
// frame buffer with one register page): the whole set; with "accel" after
// it the register window must be refused. Without arguments: a minor
// beyond the 32 slots opens nothing.
#include <tovra_user_check.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/fb.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr unsigned long P = 4096;
// 64 * 32 * 4 is 8192 bytes, exactly two pages, so the register window starts at page offset TOTAL
// / P = 2.
constexpr u32 TOTAL = 64 * 32 * 4;

bool is_err(long v)
{
    // Error codes fill the top 4095 values of the address range. A plain v < 0 would also reject a
    // valid mapping in the upper half of the address space.
    return (unsigned long)v >= (unsigned long)-4095;
}

long map(int fd, unsigned long len, unsigned long pgoff)
{
    // The offset of mmap2 counts pages, not bytes.
    return u_mmap2(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, pgoff);
}

void no_slot()
{
    // 0020600 is a character device with mode 0600, and the device number packs major 29 above
    // minor 40. Creating the node succeeds; the missing slot shows when it is opened.
    expect("make a node for minor 40", p_mknod("/tmp/fb40", 0020600, (29 << 8) | 40), 0);
    expect("minor 40: ENODEV", p_open("/tmp/fb40", P_O_RDWR), -ENODEV);
    expect("remove it", p_unlink("/tmp/fb40"), 0);
}

void records(int fd)
{
    fb_fix_screeninfo fix = {};
    expect("FBIOGET_FSCREENINFO", p_ioctl(fd, FBIOGET_FSCREENINFO, (long)&fix), 0);
    expect("screen memory", fix.smem_len, TOTAL);
    expect("line length", fix.line_length, 256);
    fb_var_screeninfo var = {};
    expect("FBIOGET_VSCREENINFO", p_ioctl(fd, FBIOGET_VSCREENINFO, (long)&var), 0);
    check("64x32 at 32 bits", var.xres == 64 && var.yres == 32 && var.bits_per_pixel == 32,
          "other mode");
    // The bad modes start from this copy and the final comparison uses it, so a refused request
    // that still altered the mode is noticed.
    const fb_var_screeninfo good = var;

    struct bad {
        const char *what;
        u32 xres, yres, yvirt, yoff, bpp;
    };
    static const bad bads[] = {
        { "4096x4096: EINVAL", 4096, 4096, 4096, 0, 32 },
        { "one line past the memory: EINVAL", 64, 33, 33, 0, 32 },
        { "an offset past the virtual screen: EINVAL", 64, 32, 32, 1, 32 },
        { "64 bits per pixel: EINVAL", 64, 32, 32, 0, 64 },
        { "no lines: EINVAL", 64, 0, 0, 0, 32 },
    };
    for (const bad &b : bads) {
        var = good;
        var.xres = var.xres_virtual = b.xres;
        var.yres = b.yres;
        var.yres_virtual = b.yvirt;
        var.yoffset = b.yoff;
        var.bits_per_pixel = b.bpp;
        expect(b.what, p_ioctl(fd, FBIOPUT_VSCREENINFO, (long)&var), -EINVAL);
    }
    expect("FBIOGET_VSCREENINFO again", p_ioctl(fd, FBIOGET_VSCREENINFO, (long)&var), 0);
    check("the mode is unchanged", u_memcmp(&var, &good, sizeof(var)) == 0, "changed");
    expect("FBIOPUT_VSCREENINFO from a bad address: EFAULT",
           p_ioctl(fd, FBIOPUT_VSCREENINFO, (long)P_KADDR), -EFAULT);
    expect("an unknown request: ENOTTY", p_ioctl(fd, 0x46fe, 0), -ENOTTY);
}

void colour_maps(int fd)
{
    // The arrays hold 300 entries so that the request for 300 has real memory behind it: it must
    // fail for its count, not for a bad address.
    static u16 r[300], g[300], b[300];
    fb_cmap_user cm = { 8, 4, r, g, b, nullptr };
    expect("FBIOGETCMAP of entries 8-11", p_ioctl(fd, FBIOGETCMAP, (long)&cm), 0);
    // The arrays are filled from index 0 whatever the start entry is, so r[0] holds entry 8.
    check("entry 8 of the default map", r[0] == 0x5555 && g[0] == 0x5555 && b[0] == 0x5555,
          "other colour");
    cm = { 0, 300, r, g, b, nullptr };
    expect("FBIOPUTCMAP of 300 entries: EINVAL", p_ioctl(fd, FBIOPUTCMAP, (long)&cm), -EINVAL);
    cm = { 255, 2, r, g, b, nullptr };
    expect("FBIOPUTCMAP past entry 255: EINVAL", p_ioctl(fd, FBIOPUTCMAP, (long)&cm), -EINVAL);
    // The count has to be refused before the tables are copied, since the arrays end long before
    // that many entries; a copy attempted first could end in EFAULT.
    cm = { 0, 0xffffffffu, r, g, b, nullptr };
    expect("FBIOPUTCMAP of 2^32 - 1 entries: EINVAL", p_ioctl(fd, FBIOPUTCMAP, (long)&cm), -EINVAL);
    cm = { 0, 16, (u16 *)P_KADDR, g, b, nullptr };
    expect("FBIOPUTCMAP from a bad address: EFAULT", p_ioctl(fd, FBIOPUTCMAP, (long)&cm), -EFAULT);
}

void reads_and_writes(int fd)
{
    static u8 buf[10000], back[10000];
    for (u32 i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 3 + 1);
    expect("write the whole screen and more: the screen", p_pwrite(fd, buf, 10000, 0), TOTAL);
    // Reads at or past the end give 0, while writes tell the two apart: ENOSPC exactly at the end,
    // EFBIG beyond it.
    expect("read at the end: 0", p_pread(fd, back, 10, TOTAL), 0);
    expect("read past the end: 0", p_pread(fd, back, 10, TOTAL + 100), 0);
    expect("read 10000 from 0: the screen", p_pread(fd, back, 10000, 0), TOTAL);
    check("what was written", u_memcmp(buf, back, TOTAL) == 0, "other bytes");
    // This overwrites the last four bytes of the screen, so it has to come after the comparison
    // with buf.
    expect("write 10 at the end - 4: 4", p_pwrite(fd, buf, 10, TOTAL - 4), 4);
    expect("write at the end: ENOSPC", p_pwrite(fd, buf, 1, TOTAL), -ENOSPC);
    expect("write past the end: EFBIG", p_pwrite(fd, buf, 1, TOTAL + 1), -EFBIG);
    expect("read to a bad address: EFAULT", p_pread(fd, (void *)P_KADDR, 16, 0), -EFAULT);
}

void mappings(int fd, bool accel)
{
    long a = map(fd, TOTAL, 0);
    check("map the screen", !is_err(a), "mmap failed");
    if (!is_err(a)) {
        volatile u32 *px = (volatile u32 *)a;
        // Pixel 100 is four bytes at offset 400, which is where the pread below looks. A short
        // read yields -1, which cannot equal the pixel.
        px[100] = 0x12345678;
        u32 v = 0;
        expect("a pixel written through the mapping reads back",
               p_pread(fd, &v, 4, 400) == 4 ? (long)v : -1, 0x12345678);
        u_munmap((void *)a, TOTAL);
    }
    expect("map a page more than the screen: EINVAL", map(fd, TOTAL + P, 0), -EINVAL);
    // Pages 1 and 2 both exist, but the first is screen memory and the second the register window;
    // one mapping may not span the two.
    expect("map from page 1 for two pages: EINVAL", map(fd, 2 * P, 1), -EINVAL);
    // Mapped before the branch because both modes make the same call and differ in the result they
    // expect.
    long m = map(fd, P, TOTAL / P);
    if (accel) {
        expect("the register window under acceleration: EINVAL", m, -EINVAL);
        return;
    }
    check("map the register window", !is_err(m), "mmap failed");
    if (!is_err(m)) {
        expect("the register page", *(volatile u8 *)m, 0xa5);
        u_munmap((void *)m, P);
    }
    // Page 3 lies after the single register page, so nothing is there to map.
    expect("map past the register window: EINVAL", map(fd, P, TOTAL / P + 1), -EINVAL);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc < 2) {
        no_slot();
        return all_ok ? 0 : 1;
    }
    // The presence of a second argument is what counts; its text is not compared.
    bool accel = argc > 2;
    long fd = p_open(argv[1], P_O_RDWR);
    check("open the test frame buffer", fd >= 0, "open failed");
    if (fd < 0)
        return 1;
    // Under acceleration the mapping checks alone are run.
    if (!accel) {
        records((int)fd);
        colour_maps((int)fd);
        reads_and_writes((int)fd);
    }
    mappings((int)fd, accel);
    p_close((int)fd);
    return all_ok ? 0 : 1;
}
