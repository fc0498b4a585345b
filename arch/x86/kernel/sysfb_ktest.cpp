// The boot frame buffer: the screen record that the real-mode setup filled
// against the mode QEMU's standard VGA reports in its own registers, the
// first frame buffer's pixels read back by the runner at the device's
// physical address, and crafted screen records (bad lines, sizes, formats)
// that the boot code must not hand to a driver.
#include <tovra/errno.h>
#include <tovra/fb.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fb.h>
#include <tovra/pci.h>
#include <tovra/screen_info.h>
#include <tovra/simplefb.h>
#include <tovra/string.h>
#include <tovra/sysfb.h>
#include <x86/boot_info.h>
#include <x86/io.h>

namespace {

// The standard VGA's own mode registers, independent of the BIOS's reports.
u16 dispi(u16 index)
{
    outw(index, 0x1ce);
    return inw(0x1cf);
}

constexpr u16 DISPI_XRES = 1, DISPI_YRES = 2, DISPI_BPP = 3, DISPI_ENABLE = 4,
              DISPI_VIRT_WIDTH = 6, DISPI_VIDEO_MEMORY_64K = 0xa;
constexpr u16 DISPI_ENABLED = 0x01, DISPI_LFB_ENABLED = 0x40;

// The mode "vga=" asked for, or 0.
unsigned int asked_mode()
{
    const char *p = strstr(saved_command_line, "vga=0x");
    if (!p)
        return 0;
    unsigned long v = simple_strtoul(p + 4, nullptr, 16);
    return v >= VIDEO_MODE_VESA && v < VIDEO_MODE_VESA_END ? v - VIDEO_MODE_VESA : 0;
}

struct vesa_mode {
    unsigned int number, width, height, depth;
};
// The modes of QEMU's VGA BIOS the boots use.
constexpr vesa_mode known_modes[] = {
    { 0x144, 1024, 768, 32 }, { 0x118, 1024, 768, 24 }, { 0x117, 1024, 768, 16 },
    { 0x105, 1024, 768, 8 },
};

KTEST(sysfb, screen_record_describes_the_mode_set)
{
    unsigned int mode = asked_mode();
    const struct screen_info &si = screen_info;
    if (!mode) {
        KEXPECT(si.orig_video_isVGA != VIDEO_TYPE_VLFB, "text unless asked");
        return;
    }
    const vesa_mode *want = nullptr;
    for (const auto &m : known_modes)
        if (m.number == mode)
            want = &m;
    KASSERT(want, "mode %#x is not one this suite knows", mode);
    KASSERT(si.orig_video_isVGA == VIDEO_TYPE_VLFB, "type %#x", si.orig_video_isVGA);
    KEXPECT_EQ(si.lfb_width, want->width);
    KEXPECT_EQ(si.lfb_height, want->height);
    KEXPECT_EQ(si.lfb_depth, want->depth);
    // What the card itself was set to.
    KEXPECT_EQ(dispi(DISPI_ENABLE) & (DISPI_ENABLED | DISPI_LFB_ENABLED),
               DISPI_ENABLED | DISPI_LFB_ENABLED);
    KEXPECT_EQ(dispi(DISPI_XRES), si.lfb_width);
    KEXPECT_EQ(dispi(DISPI_YRES), si.lfb_height);
    KEXPECT_EQ(dispi(DISPI_BPP), si.lfb_depth);
    KEXPECT_EQ(si.lfb_linelength, dispi(DISPI_VIRT_WIDTH) * ((si.lfb_depth + 7) / 8));
    KEXPECT_EQ(si.lfb_size, dispi(DISPI_VIDEO_MEMORY_64K));
    struct pci_dev *vga = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(2, 0));
    KASSERT(vga);
    KEXPECT_EQ(si.lfb_base, pci_resource_start(vga, 0));
    KEXPECT_EQ((u64)si.lfb_size << 16, pci_resource_len(vga, 0));
    pci_dev_put(vga);
    KEXPECT((si.capabilities & VIDEO_CAPABILITY_NOT_VGA) == 0, "QEMU's card is VGA compatible");
    KEXPECT(si.pages >= 1);
    if (want->depth == 8) {
        // Through the palette: 6 bits per channel, no fields.
        KEXPECT_EQ(si.red_size, 6);
        KEXPECT_EQ(si.green_size, 6);
        KEXPECT_EQ(si.blue_size, 6);
    } else {
        const struct simplefb_format *f = sysfb_simple_format(&si);
        KASSERT(f, "no simple format for %u bits", si.lfb_depth);
        KEXPECT_EQ(f->bits_per_pixel, want->depth);
    }
}

KTEST(sysfb, first_frame_buffer_draws_into_the_device)
{
    if (!asked_mode())
        return;
    struct fb_info *info = registered_fb[0];
    KASSERT(info && info->fbops && info->fbops->fb_fillrect);
    KEXPECT_EQ(info->fix.smem_start, screen_info.lfb_base);
    KEXPECT_EQ(info->fix.line_length, screen_info.lfb_linelength);
    KEXPECT(info->flags & FBI_FIRMWARE);
    u32 bpp = info->var.bits_per_pixel;
    u32 bytes = bpp / 8;
    KASSERT(bytes >= 1 && bytes <= 4, "%u bits", bpp);
    // A corner far from the console's text and cursor.
    constexpr u32 w = 64, h = 32;
    u32 x = info->var.xres - w, y = info->var.yres - h;
    static u8 expect[w * 4];
    struct { u16 r, g, b; } colours[] = { { 0xffff, 0, 0 }, { 0, 0xffff, 0 }, { 0x8000, 0x4000, 0xc000 } };
    for (u32 colour = 1; colour <= 3; colour++) {
        const auto &c = colours[colour - 1];
        KASSERT(info->fbops->fb_setcolreg(colour, c.r, c.g, c.b, 0xffff, info) == 0);
        u32 pixel = colour;
        if (info->fix.visual == FB_VISUAL_TRUECOLOR) {
            auto field = [](u16 v, const struct fb_bitfield &f) {
                return f.length ? (u32)(v >> (16 - f.length)) << f.offset : 0;
            };
            const struct fb_var_screeninfo &v = info->var;
            pixel = field(c.r, v.red) | field(c.g, v.green) | field(c.b, v.blue) |
                    (v.transp.length ? ((1u << v.transp.length) - 1) << v.transp.offset : 0);
            KEXPECT_EQ(((u32 *)info->pseudo_palette)[colour], pixel, "colour %u", colour);
        }
        for (u32 i = 0; i < w; i++)
            for (u32 b = 0; b < bytes; b++)
                expect[i * bytes + b] = pixel >> (8 * b);
        struct fb_fillrect r = { x, y, w, h, colour, ROP_COPY };
        KASSERT(lock_fb_info(info));
        info->fbops->fb_fillrect(info, &r);
        unlock_fb_info(info);
        u32 crc = ~0u;
        for (u32 row = 0; row < h; row++)
            crc = crc32_le(crc, expect, w * bytes);
        crc = ~crc;
        u32 at = info->fix.smem_start + y * info->fix.line_length + x * bytes;
        KEXPECT(ktest_fb_check(at, w * bytes, info->fix.line_length, h, crc), "colour %u", colour);
    }
    char name[32];
    snprintf(name, sizeof(name), "sysfb-%ubpp", bpp);
    KEXPECT(ktest_fb_dump(name, info->fix.smem_start, info->fix.line_length * info->var.yres));
}

struct screen_info good_record()
{
    struct screen_info si = {};
    si.orig_video_isVGA = VIDEO_TYPE_VLFB;
    si.lfb_width = 800;
    si.lfb_height = 600;
    si.lfb_depth = 32;
    si.lfb_linelength = 3200;
    si.lfb_base = 0xfd000000;
    si.lfb_size = 256;                       // 16 MiB in 64 KiB units
    si.red_size = si.green_size = si.blue_size = 8;
    si.red_pos = 16;
    si.green_pos = 8;
    si.rsvd_size = 8;
    si.rsvd_pos = 24;
    return si;
}

KTEST(sysfb, crafted_records)
{
    struct {
        const char *what;
        void (*change)(struct screen_info &);
        const char *format;         // none: refused
    } cases[] = {
        { "as set", [](struct screen_info &) {}, "a8r8g8b8" },
        { "no reserved bits", [](struct screen_info &s) { s.rsvd_size = s.rsvd_pos = 0; }, "x8r8g8b8" },
        { "15 bits is 16", [](struct screen_info &s) {
              s.lfb_depth = 15; s.lfb_linelength = 1600; s.red_size = s.green_size = s.blue_size = 5;
              s.red_pos = 10; s.green_pos = 5; s.rsvd_size = s.rsvd_pos = 0; }, "x1r5g5b5" },
        { "EFI sizes in bytes", [](struct screen_info &s) {
              s.orig_video_isVGA = VIDEO_TYPE_EFI; s.lfb_size = 800 * 600 * 4; }, "a8r8g8b8" },
        { "lines shorter than their pixels", [](struct screen_info &s) { s.lfb_linelength = 3196; }, nullptr },
        { "screen past its memory", [](struct screen_info &s) { s.lfb_size = 29; }, nullptr },
        { "EFI screen past its memory", [](struct screen_info &s) {
              s.orig_video_isVGA = VIDEO_TYPE_EFI; s.lfb_size = 800 * 600 * 4 - 1; }, nullptr },
        { "memory past 4 GiB", [](struct screen_info &s) { s.lfb_base = 0xfff00000; }, nullptr },
        { "no width", [](struct screen_info &s) { s.lfb_width = 0; }, nullptr },
        { "no base", [](struct screen_info &s) { s.lfb_base = 0; }, nullptr },
        { "a format nobody knows", [](struct screen_info &s) { s.green_pos = 9; }, nullptr },
        { "8 bits: the VESA driver's", [](struct screen_info &s) {
              s.lfb_depth = 8; s.lfb_linelength = 800; s.red_size = s.green_size = s.blue_size = 6;
              s.red_pos = s.green_pos = s.blue_pos = 0; s.rsvd_size = s.rsvd_pos = 0; }, nullptr },
    };
    for (const auto &c : cases) {
        struct screen_info si = good_record();
        c.change(si);
        struct simplefb_platform_data mode;
        struct resource res;
        int rc = sysfb_simple_mode(&si, &mode, &res);
        if (!c.format) {
            KEXPECT_EQ(rc, -EINVAL, "%s", c.what);
            continue;
        }
        KEXPECT_EQ(rc, 0, "%s", c.what);
        if (rc)
            continue;
        KEXPECT(!strcmp(mode.format, c.format), "%s: %s", c.what, mode.format);
        KEXPECT_EQ(mode.width, si.lfb_width, "%s", c.what);
        KEXPECT_EQ(mode.height, si.lfb_height, "%s", c.what);
        KEXPECT_EQ(mode.stride, si.lfb_linelength, "%s", c.what);
        KEXPECT_EQ(res.start, si.lfb_base, "%s", c.what);
        KEXPECT(resource_size(&res) >= (u64)si.lfb_height * si.lfb_linelength, "%s", c.what);
        KEXPECT(res.flags & IORESOURCE_MEM, "%s", c.what);
    }
    struct screen_info text = good_record();
    text.orig_video_isVGA = VIDEO_TYPE_VGAC;
    KEXPECT(!sysfb_create(&text), "a text screen has no frame-buffer device");
}

} // namespace
