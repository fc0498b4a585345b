// The VESA frame buffer: a linear mode the real-mode setup set through the
// VESA BIOS, described in the screen record; 8-bit modes keep their palette
// in the VGA's DAC. The BIOS's protected-mode interface is never called:
// it would run firmware code in kernel mode, so panning and the BIOS
// palette call stay off and the screen scrolls by redrawing.
#include <tovra/bootfb.h>
#include <tovra/errno.h>
#include <tovra/fb.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/screen_info.h>
#include <tovra/string.h>
#include <uapi/tovra/mtrr.h>
#include <x86/boot_info.h>
#include <x86/io.h>
#include <x86/mtrr.h>

// Registers the linear VESA mode found in the screen record as a frame buffer. Options are
// gathered into a settings struct, which the probe uses for memory sizes and cache type. The probe
// then checks the mode, reserves the memory, fills private data and fb_info, maps the screen and
// registers it. Colour setting depends on that private data: 8-bit modes write the VGA's palette
// registers, deeper ones store pixel values in a table. Removal unregisters, and the destroy
// callback frees what the probe acquired once the last user has gone.
void vesafb_parse_options(const char *options, struct vesafb_settings *s)
{
    bootfb_for_each_word(options, [s](const char *w) {
        // A number that does not parse changes nothing. The sizes after vtotal: and vremap: are in
        // MiB, and the probe takes 0 as not given.
        unsigned int n;
        if (!strcmp(w, "inverse"))
            s->inverse = true;
        else if (!strcmp(w, "redraw"))
            s->ypan = 0;
        else if (!strcmp(w, "ypan"))
            s->ypan = 1;
        else if (!strcmp(w, "ywrap"))
            s->ypan = 2;
        else if (!strcmp(w, "vgapal"))
            s->pmi_setpal = false;
        else if (!strcmp(w, "pmipal"))
            s->pmi_setpal = true;
        else if (!strncmp(w, "mtrr:", 5) && !kstrtouint(w + 5, 0, &n))
            s->mtrr = n;
        else if (!strcmp(w, "nomtrr"))
            s->mtrr = 0;
        else if (!strncmp(w, "vtotal:", 7) && !kstrtouint(w + 7, 0, &n))
            s->vram_total = n;
        else if (!strncmp(w, "vremap:", 7) && !kstrtouint(w + 7, 0, &n))
            s->vram_remap = n;
    });
}

namespace {

struct vesafb_par {
    u32 pseudo_palette[256];
    // Set when the probe obtained the memory region; destroy releases it only then.
    bool region_reserved;
    // True when the record does not flag the adapter as lacking VGA registers; without them an
    // 8-bit palette cannot be changed.
    bool vga_compat;
    // Used to scale 16-bit colour values for the DAC; the probe sets it for modes of 8 bits or
    // fewer.
    int depth;              // palette bits per channel
};
static_assert(sizeof(u32[256]) == 1024);

int vesafb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue,
                     unsigned transp, struct fb_info *info)
{
    auto *par = (struct vesafb_par *)info->par;
    if (regno >= info->cmap.len)
        return 1;
    if (info->var.bits_per_pixel == 8) {
        // Only the VGA's own DAC: the BIOS palette call is never made.
        if (!par->vga_compat)
            return -EINVAL;
        // The DAC takes the top bits of each value: with 6 bits per channel the shift is 10 and
        // 0xffff becomes 63.
        int shift = 16 - par->depth;
        // The first port selects the palette entry; the data port then expects red, green and blue
        // in this order.
        outb(regno, 0x3c8);
        outb(red >> shift, 0x3c9);
        outb(green >> shift, 0x3c9);
        outb(blue >> shift, 0x3c9);
        return 0;
    }
    // Deeper modes use the table for the 16 console colours; higher registers are accepted and
    // ignored.
    if (regno >= 16)
        return 0;
    u32 *pal = (u32 *)info->pseudo_palette;
    switch (info->var.bits_per_pixel) {
    case 16:
        // Modes of 15 bits are also reported as 16, so the red offset tells them apart. Red at bit
        // 10 means 5:5:5, where white is 0x7c00 | 0x3e0 | 0x1f = 0x7fff; otherwise green gets 6
        // bits and white is 0xffff.
        if (info->var.red.offset == 10)
            pal[regno] = ((red & 0xf800) >> 1) | ((green & 0xf800) >> 6) | (blue >> 11);
        else
            pal[regno] = (red & 0xf800) | ((green & 0xfc00) >> 5) | (blue >> 11);
        break;
    case 24:
    case 32:
        pal[regno] = bootfb_truecolor(red, green, blue, &info->var);
        break;
    }
    return 0;
}

void vesafb_destroy(struct fb_info *info)
{
    // par and the apertures go away with info, so framebuffer_release has to stay last.
    auto *par = (struct vesafb_par *)info->par;
    fb_dealloc_cmap(&info->cmap);
    if (info->screen_base)
        iounmap(info->screen_base);
    if (par->region_reserved)
        release_mem_region(info->apertures->ranges[0].base, info->apertures->ranges[0].size);
    // Removed by a driver that took the memory over: the device's remove
    // must not find it.
    if (info->device)
        dev_set_drvdata(info->device, nullptr);
    framebuffer_release(info);
}

constinit struct fb_ops vesafb_ops = [] {
    struct fb_ops o = {};
    o.fb_destroy = vesafb_destroy;
    o.fb_setcolreg = vesafb_setcolreg;
    o.fb_fillrect = cfb_fillrect;
    o.fb_copyarea = cfb_copyarea;
    o.fb_imageblit = cfb_imageblit;
    return o;
}();

// Cuts an overlong name to the field and keeps it terminated.
void set_id(struct fb_fix_screeninfo *fix, const char *id)
{
    strlcpy(fix->id, id, sizeof(fix->id));
}

// Adds a processor memory-type range over the frame buffer, halving the
// size while the processor refuses it.
void vesafb_add_mtrr(int mtrr, unsigned long start, unsigned long total)
{
    unsigned int type;
    switch (mtrr) {
    case 2: type = MTRR_TYPE_WRBACK; break;
    case 3: type = MTRR_TYPE_WRCOMB; break;
    case 4: type = MTRR_TYPE_WRTHROUGH; break;
    // Other numbers, 0 among them, ask for no range.
    default: return;
    }
    // Memory-type ranges have power-of-two sizes, so the total is rounded up: 5 MiB starts as 8
    // MiB. The second condition ends the loop if the shift overflows to 0.
    unsigned long size = 1;
    while (size < total && size)
        size <<= 1;
    int rc;
    // Only -EINVAL leads to a smaller try, down to 4096 bytes; success or another error stops at
    // once. The outcome is not reported, as the screen can be drawn without the range.
    do {
        rc = mtrr_add(start, size, type, true);
        size >>= 1;
    } while (rc == -EINVAL && size >= 4096);
}

int vesafb_probe(struct platform_device *dev)
{
    struct vesafb_settings set = { 0, true, false, 0, 0, 0, false };
    char *options = nullptr;
    fb_get_options("vesafb", &options);
    vesafb_parse_options(options, &set);
    // A device without platform data falls back to the global boot record. The record is only
    // read, never changed.
    const struct screen_info *si = dev->dev.platform_data
                                       ? (const struct screen_info *)dev->dev.platform_data
                                       : &screen_info;
    if (si->orig_video_isVGA != VIDEO_TYPE_VLFB)
        return -ENODEV;
    // The record is the firmware's word: one that cannot describe a screen
    // would have the arithmetic below divide by zero.
    if (!si->lfb_width || !si->lfb_height || !si->lfb_linelength || !si->lfb_depth ||
        si->lfb_linelength < si->lfb_width * ((si->lfb_depth + 7) / 8)) {
        dev_err(&dev->dev, "vesafb: the boot record describes no usable mode\n");
        return -ENODEV;
    }
    // A 15-bit pixel still takes two bytes in memory; vesafb_setcolreg recognises it by its red
    // offset.
    u32 bpp = si->lfb_depth == 15 ? 16 : si->lfb_depth;
    bool vga_compat = !(si->capabilities & VIDEO_CAPABILITY_NOT_VGA);

    struct fb_var_screeninfo var = {};
    var.bits_per_pixel = bpp;
    var.xres = si->lfb_width;
    var.yres = si->lfb_height;
    var.height = var.width = ~0u;
    var.right_margin = 32;
    var.upper_margin = 16;
    var.lower_margin = 4;
    var.vsync_len = 4;
    struct fb_fix_screeninfo fix = {};
    set_id(&fix, "VESA VGA");
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.line_length = si->lfb_linelength;
    fix.smem_start = si->lfb_base;
    fix.visual = bpp == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;

    u64 size_vmode = (u64)var.yres * fix.line_length;
    // The record counts this size in units of 64 KiB and the option in MiB, so 64 in the record
    // means 4 MiB. The total is then raised to at least one screen.
    u64 size_total = set.vram_total ? (u64)set.vram_total << 20 : (u64)si->lfb_size << 16;
    size_total = max(size_total, size_vmode);
    // Two screens are mapped unless the option says otherwise. At 1024x768 with 1024-byte lines
    // and 4 MiB of memory that is 1572864 bytes, while vremap:8 is cut to 4 MiB. As the total
    // already covers one screen, the upper limit cannot push the mapping below that.
    u64 size_remap = set.vram_remap ? (u64)set.vram_remap << 20 : 2 * size_vmode;
    size_remap = min(max(size_remap, size_vmode), size_total);
    if (fix.smem_start + size_total - 1 > 0xffffffffull)
        return -ENODEV;
    fix.smem_len = size_remap;

    // The entire video memory is claimed, though perhaps only part of it is mapped. Error path and
    // destroy must release this same size_total.
    bool reserved = request_mem_region(fix.smem_start, size_total, "vesafb");
    if (!reserved)
        pr_warn("vesafb: cannot reserve video memory at 0x%lx\n", fix.smem_start);

    struct fb_info *info = framebuffer_alloc(sizeof(struct vesafb_par), &dev->dev);
    if (!info) {
        if (reserved)
            release_mem_region(fix.smem_start, size_total);
        return -ENOMEM;
    }
    platform_set_drvdata(dev, info);
    auto *par = (struct vesafb_par *)info->par;
    par->region_reserved = reserved;
    par->vga_compat = vga_compat;
    info->pseudo_palette = par->pseudo_palette;
    info->apertures = alloc_apertures(1);
    int err = -ENOMEM;
    if (!info->apertures)
        goto err_release;
    info->apertures->ranges[0].base = fix.smem_start;
    info->apertures->ranges[0].size = size_total;

    pr_info("vesafb: mode is %dx%dx%d, linelength=%d, pages=%d\n", var.xres, var.yres,
            var.bits_per_pixel, fix.line_length, si->pages);
    if (si->vesapm_seg)
        pr_info("vesafb: protected mode interface info at %04x:%04x\n", si->vesapm_seg,
                si->vesapm_off);
    // The BIOS's protected-mode entries are never called: they are option-ROM
    // code that would run with the kernel's privileges and segments it does
    // not set up. Without them there is no panning and no BIOS palette.
    set.ypan = 0;
    set.pmi_setpal = false;

    // Must match the refusal in vesafb_setcolreg: the static visual tells users that the palette
    // is fixed.
    if (var.bits_per_pixel == 8 && !set.pmi_setpal && !vga_compat) {
        pr_warn("vesafb: hardware palette is unchangeable,\n"
                "        colors may be incorrect\n");
        fix.visual = FB_VISUAL_STATIC_PSEUDOCOLOR;
    }
    // The virtual screen equals the visible one, leaving nothing to pan over; the zero pan and
    // wrap steps further down agree with that.
    var.xres_virtual = var.xres;
    var.yres_virtual = var.yres;
    pr_info("vesafb: scrolling: redraw\n");
    bootfb_placeholder_timings(&var);

    var.red.offset = si->red_pos;
    var.red.length = si->red_size;
    var.green.offset = si->green_pos;
    var.green.length = si->green_size;
    var.blue.offset = si->blue_pos;
    var.blue.length = si->blue_size;
    var.transp.offset = si->rsvd_pos;
    var.transp.length = si->rsvd_size;
    if (var.bits_per_pixel <= 8) {
        // The DAC width has to be saved before the next line overwrites it. With a green size of 6
        // in an 8-bit mode, depth becomes 6 and the lengths become 8, since there a pixel is an
        // index and not a set of channels.
        par->depth = var.green.length;
        var.red.length = var.green.length = var.blue.length = var.bits_per_pixel;
    }
    pr_info("vesafb: %s: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n",
            var.bits_per_pixel > 8 ? "Truecolor"
            : vga_compat || set.pmi_setpal ? "Pseudocolor" : "Static Pseudocolor",
            si->rsvd_size, si->red_size, si->green_size, si->blue_size, si->rsvd_pos,
            si->red_pos, si->green_pos, si->blue_pos);
    fix.ypanstep = 0;
    fix.ywrapstep = 0;
    request_region(0x3c0, 32, "vesafb");

    vesafb_add_mtrr(set.mtrr, fix.smem_start, size_total);
    // The mapping type follows the same number as the range: 2 is cached, 3 write-combining, and
    // any other value, 4 included, maps uncached.
    if (set.mtrr == 2)
        info->screen_base = (char *)ioremap_cache(fix.smem_start, fix.smem_len);
    else if (set.mtrr == 3)
        info->screen_base = (char *)ioremap_wc(fix.smem_start, fix.smem_len);
    else
        info->screen_base = (char *)ioremap_nocache(fix.smem_start, fix.smem_len);
    if (!info->screen_base) {
        pr_err("vesafb: abort, cannot ioremap video memory 0x%x @ 0x%lx\n", fix.smem_len,
               fix.smem_start);
        err = -EIO;
        goto err_release;
    }
    pr_info("vesafb: framebuffer at 0x%lx, mapped to 0x%p, using %dk, total %dk\n",
            fix.smem_start, info->screen_base, fix.smem_len / 1024, (int)(size_total / 1024));

    info->fbops = &vesafb_ops;
    info->var = var;
    info->fix = fix;
    info->flags = FBI_FIRMWARE;
    // Comes before registration because vesafb_setcolreg refuses registers beyond cmap.len, which
    // is 0 until the map exists.
    if (fb_alloc_cmap(&info->cmap, 256, 0) < 0) {
        err = -ENOMEM;
        goto err_unmap;
    }
    if (register_framebuffer(info) < 0) {
        err = -EINVAL;
        fb_dealloc_cmap(&info->cmap);
        goto err_unmap;
    }
    pr_info("fb%d: %s frame buffer device\n", info->node, info->fix.id);
    return 0;

// Later steps are undone first; the region is judged by the local flag because par no longer
// exists after the release.
err_unmap:
    iounmap(info->screen_base);
err_release:
    framebuffer_release(info);
    if (reserved)
        release_mem_region(fix.smem_start, size_total);
    return err;
}

// Not in the firmware's plan, but a device that goes away must take its
// frame buffer with it; the record goes with its last user.
int vesafb_remove(struct platform_device *dev)
{
    // Null if another driver took over and destroy has already cleared it.
    if (auto *info = (struct fb_info *)platform_get_drvdata(dev))
        unregister_framebuffer(info);
    return 0;
}

constinit struct platform_driver vesafb_driver = [] {
    struct platform_driver d = {};
    // Matching on the platform bus goes by this name.
    d.driver.name = "vesa-framebuffer";
    d.probe = vesafb_probe;
    d.remove = vesafb_remove;
    return d;
}();

int __init vesafb_init(void)
{
    return platform_driver_register(&vesafb_driver);
}
device_initcall(vesafb_init);

} // namespace
