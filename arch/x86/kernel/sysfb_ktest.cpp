// The boot frame buffer: the screen record that the real-mode setup filled
// against the mode QEMU's standard VGA reports in its own registers, the
// first frame buffer's pixels read back by the runner at the device's
// physical address, and crafted screen records (bad lines, sizes, formats)
// that the boot code must not hand to a driver.
#include <tovra/bootfb.h>
#include <tovra/errno.h>
#include <tovra/platform_device.h>
#include <tovra/vgaarb.h>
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

namespace {

KTEST(sysfb, boot_driver_options)
{
    struct {
        const char *options;
        vesafb_settings want;
    } vesa[] = {
        { "ywrap,mtrr:3", { 2, true, false, 3, 0, 0, false } },
        { "ypan,vgapal,inverse", { 1, false, true, 0, 0, 0, false } },
        { "redraw,pmipal,vtotal:16,vremap:6", { 0, true, false, 0, 16, 6, false } },
        { "mtrr:2,nomtrr,mtrr:x,vtotal:,bogus,,", { 0, true, false, 0, 0, 0, false } },
    };
    for (const auto &c : vesa) {
        vesafb_settings s = { 0, true, false, 0, 0, 0, false };
        vesafb_parse_options(c.options, &s);
        KEXPECT(s.ypan == c.want.ypan && s.pmi_setpal == c.want.pmi_setpal &&
                s.inverse == c.want.inverse && s.mtrr == c.want.mtrr &&
                s.vram_total == c.want.vram_total && s.vram_remap == c.want.vram_remap,
                "vesafb:%s gives %d %d %d %d %u %u", c.options, s.ypan, s.pmi_setpal, s.inverse,
                s.mtrr, s.vram_total, s.vram_remap);
    }
    struct {
        const char *options;
        u32 base;
        u16 line, width, height;
    } efi[] = {
        { "stride:1440", 0xfd000000, 5760, 800, 600 },
        { "base:0xe0000000,width:1024,height:768", 0xe0000000, 3200, 1024, 768 },
        { "imac7,stride:99999,height:70000,width:x", 0xfd000000, 3200, 800, 600 },
    };
    for (const auto &c : efi) {
        struct screen_info si = good_record();
        efifb_parse_options(c.options, &si);
        KEXPECT(si.lfb_base == c.base && si.lfb_linelength == c.line && si.lfb_width == c.width &&
                si.lfb_height == c.height, "efifb:%s gives %#x %u %ux%u", c.options, si.lfb_base,
                si.lfb_linelength, si.lfb_width, si.lfb_height);
    }
}

struct fb_info *fb_named(const char *id)
{
    for (int i = 0; i < FB_MAX; i++)
        if (registered_fb[i] && !strcmp(registered_fb[i]->fix.id, id))
            return registered_fb[i];
    return nullptr;
}

// A test board: the driver's device with a crafted record over QEMU's frame
// buffer; the frame buffer it registered, or none.
// Its frame buffer takes the memory over from the boot's (both are the
// firmware's: the newer one wins); at the end the boot's device is probed
// again.
struct board {
    struct platform_device *pdev = nullptr;
    struct fb_info *info = nullptr;
    struct device *boot = nullptr;
    board(const char *driver, const struct screen_info &si, const char *id)
    {
        if (registered_fb[0])
            boot = registered_fb[0]->device;
        pdev = platform_device_register_data(nullptr, driver, 7, &si, sizeof(si));
        if (IS_ERR(pdev))
            pdev = nullptr;
        info = fb_named(id);
    }
    ~board()
    {
        if (pdev)
            platform_device_unregister(pdev);
        if (boot && !dev_get_drvdata(boot)) {
            device_release_driver(boot);
            device_attach(boot);
        }
    }
};

struct screen_info live_record(u8 type)
{
    struct screen_info si = good_record();
    si.orig_video_isVGA = type;
    si.lfb_base = screen_info.lfb_base;
    si.lfb_size = type == VIDEO_TYPE_EFI ? 16u << 20 : 256;
    si.lfb_width = 640;
    si.lfb_height = 480;
    si.lfb_linelength = 4096;
    return si;
}

// Fills a rectangle through the frame buffer and has the runner compare
// the device's memory with the colour's pixel.
bool draws(struct fb_info *info, u32 colour, u32 pixel)
{
    constexpr u32 w = 32, h = 16;
    u32 bytes = info->var.bits_per_pixel / 8;
    u32 x = info->var.xres - w, y = info->var.yres - h;
    static u8 row[w * 4];
    for (u32 i = 0; i < w * bytes; i++)
        row[i] = pixel >> (8 * (i % bytes));
    struct fb_fillrect r = { x, y, w, h, colour, ROP_COPY };
    if (!lock_fb_info(info))
        return false;
    info->fbops->fb_fillrect(info, &r);
    unlock_fb_info(info);
    u32 crc = ~0u;
    for (u32 i = 0; i < h; i++)
        crc = crc32_le(crc, row, w * bytes);
    return ktest_fb_check(info->fix.smem_start + y * info->fix.line_length + x * bytes, w * bytes,
                          info->fix.line_length, h, ~crc);
}

KTEST(sysfb, efi_frame_buffer_board)
{
    if (!asked_mode())
        return;
    int before = num_registered_fb;
    {
        board b("efi-framebuffer", live_record(VIDEO_TYPE_EFI), "EFI VGA");
        KASSERT(b.info, "no EFI frame buffer registered");
        struct fb_info *info = b.info;
        KEXPECT_EQ(num_registered_fb, before, "in the boot frame buffer's place");
        KEXPECT_EQ(info->var.xres, 640u);
        KEXPECT_EQ(info->var.yres_virtual, 480u);
        KEXPECT_EQ(info->fix.line_length, 4096u);
        // Twice the screen, within the 16 MiB.
        KEXPECT_EQ(info->fix.smem_len, 2u * 480 * 4096);
        KEXPECT_EQ(info->fix.visual, (u32)FB_VISUAL_TRUECOLOR);
        KEXPECT(info->flags & FBI_FIRMWARE);
        KEXPECT_EQ(info->var.red.offset, 16u);
        KEXPECT_EQ(info->var.transp.length, 8u);
        KEXPECT(vga_default_device() &&
                vga_default_device() == pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(2, 0)) &&
                (pci_dev_put(vga_default_device()), true), "the card holding it is the default");
        KASSERT(info->fbops->fb_setcolreg(2, 0x1234, 0xabcd, 0xff00, 0, info) == 0);
        u32 pixel = ((u32 *)info->pseudo_palette)[2];
        KEXPECT_EQ(pixel, 0x12abffu);
        KEXPECT_EQ(info->fbops->fb_setcolreg(256, 0, 0, 0, 0, info), 1);
        KEXPECT(draws(info, 2, pixel));
    }
    KEXPECT_EQ(num_registered_fb, before, "the board's removal took its frame buffer");
    KEXPECT(registered_fb[0] && registered_fb[0]->device && !fb_named("EFI VGA"),
            "the boot's frame buffer is back");

    // Records that describe no screen register nothing.
    struct {
        const char *what;
        void (*change)(struct screen_info &);
    } bad[] = {
        { "no line length", [](struct screen_info &s) { s.lfb_linelength = 0; } },
        { "no base", [](struct screen_info &s) { s.lfb_base = 0; } },
        { "no width", [](struct screen_info &s) { s.lfb_width = 0; } },
        { "lines shorter than pixels", [](struct screen_info &s) { s.lfb_width = 2000; } },
        { "past 4 GiB", [](struct screen_info &s) { s.lfb_base = 0xfff00000; } },
        { "a VESA record", [](struct screen_info &s) { s.orig_video_isVGA = VIDEO_TYPE_VLFB; } },
    };
    for (const auto &c : bad) {
        struct screen_info si = live_record(VIDEO_TYPE_EFI);
        c.change(si);
        board b("efi-framebuffer", si, "EFI VGA");
        KEXPECT(!b.info, "%s", c.what);
        KEXPECT_EQ(num_registered_fb, before, "%s", c.what);
    }
}

KTEST(sysfb, vesa_frame_buffer_board)
{
    if (!asked_mode())
        return;
    int before = num_registered_fb;
    struct screen_info si = live_record(VIDEO_TYPE_VLFB);
    if (fb_named("VESA VGA"))
        return;     // the boot's own (8 bits): the boot lines show it
    {
        board b("vesa-framebuffer", si, "VESA VGA");
        KASSERT(b.info, "no VESA frame buffer registered");
        struct fb_info *info = b.info;
        KEXPECT_EQ(info->fix.visual, (u32)FB_VISUAL_TRUECOLOR);
        KEXPECT_EQ(info->var.yres_virtual, 480u, "redraw: no panning");
        KEXPECT_EQ(info->fix.ypanstep, 0);
        KEXPECT_EQ(info->fix.smem_len, 2u * 480 * 4096);
        KEXPECT_EQ(info->var.pixclock, 10000000u / 640 * 1000 / 480);
        KEXPECT_EQ(info->var.left_margin, 80u);
        KASSERT(info->fbops->fb_setcolreg(3, 0xffff, 0x8000, 0x0100, 0, info) == 0);
        KEXPECT_EQ(((u32 *)info->pseudo_palette)[3], 0xff8001u);
        KEXPECT(draws(info, 3, 0xff8001));
    }
    KEXPECT_EQ(num_registered_fb, before);
    // An 8-bit mode on a card that is not VGA compatible: its palette
    // cannot be set without the BIOS, which is never called.
    si.lfb_depth = 8;
    si.lfb_linelength = 1024;
    si.red_size = si.green_size = si.blue_size = 6;
    si.red_pos = si.green_pos = si.blue_pos = si.rsvd_size = si.rsvd_pos = 0;
    si.capabilities = VIDEO_CAPABILITY_NOT_VGA;
    si.vesapm_seg = 0xc000;
    {
        board b("vesa-framebuffer", si, "VESA VGA");
        KASSERT(b.info);
        KEXPECT_EQ(b.info->fix.visual, (u32)FB_VISUAL_STATIC_PSEUDOCOLOR);
        KEXPECT_EQ(b.info->fbops->fb_setcolreg(1, 0, 0, 0, 0, b.info), -EINVAL);
    }
    si.lfb_linelength = 0;
    board none("vesa-framebuffer", si, "VESA VGA");
    KEXPECT(!none.info, "no line length");
}

} // namespace
