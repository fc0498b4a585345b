// The EFI frame buffer: the graphics output an EFI loader left, described
// in the screen record (sizes in bytes); the PCI display whose memory
// window holds it becomes the default VGA device.
#include <tovra/bootfb.h>
#include <tovra/errno.h>
#include <tovra/fb.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/screen_info.h>
#include <tovra/string.h>
#include <tovra/vgaarb.h>
#include <x86/boot_info.h>
#include <x86/io.h>

// Turns the screen an EFI loader left running into a registered frame buffer device. The probe
// works on its own copy of the screen record: the options below may overwrite it first, then the
// default VGA device is looked up, and after that the record is checked and completed. Memory is
// reserved, mapped and described in an fb_info, whose driver data pointer links it to the platform
// device. Remove merely unregisters; mapping, colour map and region are given back in the destroy
// callback, when the last user is gone.
void efifb_parse_options(const char *options, struct screen_info *si)
{
    // Model names would pick a machine's known screen; this build knows no
    // machine's figures, so they are ignored like any other word.
    bootfb_for_each_word(options, [si](const char *w) {
        // A word whose number does not parse or is too large matches no branch and leaves the
        // record as it was.
        unsigned int n;
        // The stride is given in pixels of four bytes: stride:1024 stores 4096. The limit 0xffff /
        // 4 = 16383 keeps the product, at most 65532, within 16 bits.
        if (!strncmp(w, "base:", 5) && !kstrtouint(w + 5, 0, &n))
            si->lfb_base = n;
        else if (!strncmp(w, "stride:", 7) && !kstrtouint(w + 7, 0, &n) && n <= 0xffff / 4)
            si->lfb_linelength = n * 4;
        else if (!strncmp(w, "height:", 7) && !kstrtouint(w + 7, 0, &n) && n <= 0xffff)
            si->lfb_height = n;
        else if (!strncmp(w, "width:", 6) && !kstrtouint(w + 6, 0, &n) && n <= 0xffff)
            si->lfb_width = n;
    });
}

namespace {

struct efifb_par {
    // Pixel values for the first 16 colour registers, reached by the drawing code through
    // info->pseudo_palette.
    u32 pseudo_palette[16];
    // Records whether the probe got the memory region, so that destroy does not release a range
    // that someone else holds.
    bool region_reserved;
};
static_assert(sizeof(u32[16]) == 64);

// Registers 16 and up within the colour map are accepted without being stored, because the palette
// has 16 slots. Beyond the map the result is 1, a refusal.
int efifb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue,
                    unsigned transp, struct fb_info *info)
{
    if (regno >= info->cmap.len)
        return 1;
    if (regno < 16)
        ((u32 *)info->pseudo_palette)[regno] = bootfb_truecolor(red, green, blue, &info->var);
    return 0;
}

void efifb_destroy(struct fb_info *info)
{
    // The private data lives in the same allocation as info, so par and the apertures must be used
    // before framebuffer_release at the end.
    auto *par = (struct efifb_par *)info->par;
    if (info->screen_base)
        iounmap(info->screen_base);
    if (par->region_reserved)
        release_mem_region(info->apertures->ranges[0].base, info->apertures->ranges[0].size);
    fb_dealloc_cmap(&info->cmap);
    // Removed by a driver that took the memory over: the device's remove
    // must not find it.
    if (info->device)
        dev_set_drvdata(info->device, nullptr);
    framebuffer_release(info);
}

constinit struct fb_ops efifb_ops = [] {
    struct fb_ops o = {};
    o.fb_destroy = efifb_destroy;
    o.fb_setcolreg = efifb_setcolreg;
    o.fb_fillrect = cfb_fillrect;
    o.fb_copyarea = cfb_copyarea;
    o.fb_imageblit = cfb_imageblit;
    return o;
}();

// The display whose memory window holds the frame buffer (the last one).
void efifb_find_default_vga(const struct screen_info *si)
{
    struct pci_dev *found = nullptr, *pdev = nullptr;
    // pci_get_class drops the reference on the device passed in and returns the next one with a
    // new reference. The match therefore needs a reference of its own, and the loop must run to
    // its end rather than break out.
    while ((pdev = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, pdev))) {
        for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
            const struct resource *r = &pdev->resource[i];
            if (!(r->flags & IORESOURCE_MEM) || !r->start || !r->end || r->start > 0xffffffffull)
                continue;
            // The sum is made in 64 bits: 0xff000000 + 0x01000000 would wrap to 0 in 32 bits and
            // appear to lie below the window's end.
            if (r->start <= si->lfb_base && (u64)si->lfb_base + si->lfb_size < r->end) {
                pci_dev_put(found);
                found = pci_dev_get(pdev);
            }
        }
    }
    if (found) {
        // The search's own reference is dropped only after the device has been handed over.
        vga_set_default_device(found);
        pci_dev_put(found);
    }
}

int efifb_probe(struct platform_device *dev)
{
    if (!dev->dev.platform_data)
        return -ENODEV;
    // Our own copy: the options may change it.
    struct screen_info si = *(const struct screen_info *)dev->dev.platform_data;
    if (si.orig_video_isVGA != VIDEO_TYPE_EFI)
        return -ENODEV;
    char *options = nullptr;
    if (fb_get_options("efifb", &options))
        return -ENODEV;
    // Options come before the lookup and the checks, so an overridden base or size is what gets
    // searched for and validated.
    efifb_parse_options(options, &si);
    efifb_find_default_vga(&si);

    if (!si.lfb_linelength)
        return -ENODEV;
    if (!si.lfb_depth)
        si.lfb_depth = 32;
    if (!si.pages)
        si.pages = 1;
    if (!si.lfb_base) {
        pr_debug("efifb: invalid framebuffer address\n");
        return -ENODEV;
    }
    // The rest of the arithmetic divides by these and trusts the lines.
    if (!si.lfb_width || !si.lfb_height ||
        si.lfb_linelength < si.lfb_width * ((si.lfb_depth + 7) / 8))
        return -ENODEV;
    pr_info("efifb: probing for efifb\n");
    // No blue size means the record gives no channel layout; assume 32-bit pixels with blue in the
    // lowest byte, then green, red and the reserved byte.
    if (!si.blue_size) {
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = 8;
        si.blue_pos = 0;
        si.green_pos = 8;
        si.red_pos = 16;
        si.rsvd_pos = 24;
    }

    struct fb_fix_screeninfo fix = {};
    strlcpy(fix.id, "EFI VGA", sizeof(fix.id));
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = FB_VISUAL_TRUECOLOR;
    fix.smem_start = si.lfb_base;
    fix.line_length = si.lfb_linelength;
    struct fb_var_screeninfo var = {};
    var.bits_per_pixel = si.lfb_depth;
    var.xres = var.xres_virtual = si.lfb_width;
    var.yres = var.yres_virtual = si.lfb_height;
    var.height = var.width = ~0u;
    var.right_margin = 32;
    var.upper_margin = 16;
    var.lower_margin = 4;
    var.vsync_len = 4;

    // Map up to two screens, but no more than the memory there is, in whole pages. With 800x600, a
    // 3200-byte line and 4 MiB of memory, one screen is 1920000 bytes, two are 3840000, and
    // rounding up gives 3842048.
    u64 size_vmode = (u64)var.yres * fix.line_length;
    u64 size_total = max((u64)si.lfb_size, size_vmode);
    u64 size_remap = (min(size_total, 2 * size_vmode) + 4095) & ~4095ull;
    // The last mapped byte must lie below 4 GiB.
    if (fix.smem_start + size_remap - 1 > 0xffffffffull)
        return -ENODEV;
    fix.smem_len = size_remap;
    // Failing to reserve is not fatal; the outcome is kept for the error path and for destroy.
    bool reserved = request_mem_region(fix.smem_start, size_remap, "efifb");
    if (!reserved)
        pr_warn("efifb: cannot reserve video memory at 0x%lx\n", fix.smem_start);

    struct fb_info *info = framebuffer_alloc(sizeof(struct efifb_par), &dev->dev);
    if (!info) {
        pr_err("efifb: cannot allocate framebuffer\n");
        if (reserved)
            release_mem_region(fix.smem_start, size_remap);
        return -ENOMEM;
    }
    platform_set_drvdata(dev, info);
    auto *par = (struct efifb_par *)info->par;
    par->region_reserved = reserved;
    info->pseudo_palette = par->pseudo_palette;
    // Stands for the two allocation failures below, apertures and colour map; the other failures
    // set their own code.
    int err = -ENOMEM;
    info->apertures = alloc_apertures(1);
    if (!info->apertures)
        goto err_release;
    // The aperture tells the frame buffer core which memory this screen occupies, so a driver for
    // the real hardware can displace it. Destroy also takes the region's base and size from here.
    info->apertures->ranges[0].base = fix.smem_start;
    info->apertures->ranges[0].size = size_remap;
    info->screen_base = (char *)ioremap_wc(fix.smem_start, fix.smem_len);
    if (!info->screen_base) {
        pr_err("efifb: abort, cannot ioremap video memory 0x%x @ 0x%lx\n", fix.smem_len,
               fix.smem_start);
        err = -EIO;
        goto err_release;
    }
    pr_info("efifb: framebuffer at 0x%lx, mapped to 0x%p, using %dk, total %dk\n",
            fix.smem_start, info->screen_base, fix.smem_len / 1024, (int)(size_total / 1024));
    pr_info("efifb: mode is %dx%dx%d, linelength=%d, pages=%d\n", var.xres, var.yres,
            var.bits_per_pixel, fix.line_length, si.pages);
    pr_info("efifb: scrolling: redraw\n");
    bootfb_placeholder_timings(&var);
    var.red.offset = si.red_pos;
    var.red.length = si.red_size;
    var.green.offset = si.green_pos;
    var.green.length = si.green_size;
    var.blue.offset = si.blue_pos;
    var.blue.length = si.blue_size;
    var.transp.offset = si.rsvd_pos;
    var.transp.length = si.rsvd_size;
    pr_info("efifb: %s: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n", "Truecolor", si.rsvd_size,
            si.red_size, si.green_size, si.blue_size, si.rsvd_pos, si.red_pos, si.green_pos,
            si.blue_pos);
    info->fbops = &efifb_ops;
    info->var = var;
    info->fix = fix;
    info->flags = FBI_FIRMWARE;
    // Must precede registration: efifb_setcolreg checks against cmap.len and would refuse each
    // register while the map is empty.
    if (fb_alloc_cmap(&info->cmap, 256, 0) < 0) {
        pr_err("efifb: cannot allocate colormap\n");
        goto err_unmap;
    }
    err = register_framebuffer(info);
    if (err < 0) {
        pr_err("efifb: cannot register framebuffer\n");
        fb_dealloc_cmap(&info->cmap);
        goto err_unmap;
    }
    pr_info("fb%d: %s frame buffer device\n", info->node, info->fix.id);
    return 0;

// Undone in reverse order. The local flag decides about the region here, since par is gone once
// info is released.
err_unmap:
    iounmap(info->screen_base);
err_release:
    framebuffer_release(info);
    if (reserved)
        release_mem_region(fix.smem_start, size_remap);
    return err;
}

// A device that goes away takes its frame buffer with it.
int efifb_remove(struct platform_device *dev)
{
    // The pointer is null when destroy already ran because another driver took over; then nothing
    // is left to unregister.
    if (auto *info = (struct fb_info *)platform_get_drvdata(dev))
        unregister_framebuffer(info);
    return 0;
}

constinit struct platform_driver efifb_driver = [] {
    struct platform_driver d = {};
    // The platform bus binds the driver to a device by this name.
    d.driver.name = "efi-framebuffer";
    d.probe = efifb_probe;
    d.remove = efifb_remove;
    return d;
}();

int __init efifb_init(void)
{
    return platform_driver_register(&efifb_driver);
}
device_initcall(efifb_init);

} // namespace
