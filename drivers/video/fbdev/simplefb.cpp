// The simple frame buffer: a linear screen that someone else set up, in one
// of a few pixel formats, described by platform data (the boot code makes it
// from the screen record). Nothing to program: draw and keep the palette.
#include <tovra/errno.h>
#include <tovra/fb.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/simplefb.h>
#include <tovra/string.h>
#include <x86/io.h>

// Registers a frame buffer for a screen described by platform data and one memory resource. The
// probe looks the format name up in a shared table, checks the geometry against the memory, fills
// an fb_info from two constant templates and maps the memory. Colours are then converted through
// the channel layout copied from the table. The fb_info hangs on the platform device as driver
// data until the destroy callback clears it, so remove can tell whether the screen is still there.
const struct simplefb_format *simplefb_find_format(const char *name)
{
    // The match is exact. The result points into the table itself, so callers do not free it.
    for (const auto &f : simplefb_formats)
        if (!strcmp(f.name, name))
            return &f;
    return nullptr;
}

namespace {

// Sets both the room allocated behind fb_info and the bound in simplefb_setcolreg; the two must
// stay equal.
constexpr unsigned PSEUDO_PALETTE_SIZE = 16;

constinit const struct fb_fix_screeninfo simplefb_fix = [] {
    struct fb_fix_screeninfo f = {};
    // Copied by a loop because constinit demands a value computed at compile time. sizeof(id) is
    // 7, so the terminating zero goes along.
    const char id[] = "simple";
    for (size_t i = 0; i < sizeof(id); i++)
        f.id[i] = id[i];
    f.type = FB_TYPE_PACKED_PIXELS;
    f.visual = FB_VISUAL_TRUECOLOR;
    f.accel = 0;
    return f;
}();

constinit const struct fb_var_screeninfo simplefb_var = [] {
    struct fb_var_screeninfo v = {};
    // All ones in height and width mean that the physical size is unknown.
    v.height = ~0u;
    v.width = ~0u;
    v.activate = FB_ACTIVATE_NOW;
    v.vmode = FB_VMODE_NONINTERLACED;
    return v;
}();

// Keeps the top bits of a 16-bit colour value and moves them to the channel's place: 0xffff with
// length 5 and offset 11 gives 31 << 11 = 0xf800. A channel of length 0 contributes nothing.
u32 channel(unsigned value, const struct fb_bitfield &f)
{
    return f.length ? (value >> (16 - f.length)) << f.offset : 0;
}

int simplefb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue,
                       unsigned transp, struct fb_info *info)
{
    if (regno >= PSEUDO_PALETTE_SIZE)
        return -EINVAL;
    u32 *pal = (u32 *)info->pseudo_palette;
    u32 v = channel(red, info->var.red) | channel(green, info->var.green) |
            channel(blue, info->var.blue);
    // Formats with an alpha channel get it filled with ones, whatever transp says, so that drawn
    // pixels are opaque: length 8 at offset 24 adds 0xff000000.
    if (info->var.transp.length)
        v |= ((1u << info->var.transp.length) - 1) << info->var.transp.offset;
    pal[regno] = v;
    return 0;
}

// The last reference may be an open /dev/fbN closed after the device went
// away: the record is freed here, not at removal.
void simplefb_destroy(struct fb_info *info)
{
    // The probe reserves no memory region, so the mapping and the record are what has to be
    // undone.
    if (info->screen_base)
        iounmap(info->screen_base);
    // Removed by a driver that took the memory over: the device's remove
    // must not find it.
    if (info->device)
        dev_set_drvdata(info->device, nullptr);
    framebuffer_release(info);
}

constinit struct fb_ops simplefb_ops = [] {
    struct fb_ops o = {};
    o.fb_destroy = simplefb_destroy;
    o.fb_setcolreg = simplefb_setcolreg;
    o.fb_fillrect = cfb_fillrect;
    o.fb_copyarea = cfb_copyarea;
    o.fb_imageblit = cfb_imageblit;
    return o;
}();

// The table has its own bit-field type, named here through decltype; members it does not supply
// stay zero.
struct fb_bitfield bitfield_of(decltype(simplefb_formats[0].red) f)
{
    struct fb_bitfield b = {};
    b.offset = f.offset;
    b.length = f.length;
    return b;
}

int simplefb_probe(struct platform_device *pdev)
{
    // Without a place for the options, this just asks whether the driver has been disabled.
    if (fb_get_options("simplefb", nullptr))
        return -ENODEV;
    const auto *pd = (const struct simplefb_platform_data *)pdev->dev.platform_data;
    if (!pd) {
        // Only a device-tree node could describe it otherwise, and there are none.
        dev_err(&pdev->dev, "Can't parse width property\n");
        return -ENODEV;
    }
    // A missing name ends in the same error as an unknown one.
    const struct simplefb_format *format = pd->format ? simplefb_find_format(pd->format) : nullptr;
    if (!format) {
        dev_err(&pdev->dev, "Invalid format value\n");
        return -EINVAL;
    }
    struct resource *mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!mem) {
        dev_err(&pdev->dev, "No memory resource\n");
        return -EINVAL;
    }
    // Data from elsewhere: a screen that does not fit its memory would be
    // drawn past it.
    u64 len = resource_size(mem);
    // Both products are 64-bit so that large values cannot wrap and pass. At 1024x768 with 16 bits
    // per pixel, a line needs at least 2048 bytes, and with that stride the memory must hold
    // 1572864.
    if (!pd->width || !pd->height || pd->stride < (u64)pd->width * format->bits_per_pixel / 8 ||
        (u64)pd->stride * pd->height > len) {
        dev_err(&pdev->dev, "Invalid mode %ux%u, stride %u for %llu bytes\n", pd->width,
                pd->height, pd->stride, (unsigned long long)len);
        return -EINVAL;
    }

    struct fb_info *info = framebuffer_alloc(sizeof(u32) * PSEUDO_PALETTE_SIZE, &pdev->dev);
    if (!info)
        return -ENOMEM;
    platform_set_drvdata(pdev, info);
    info->fix = simplefb_fix;
    info->fix.smem_start = mem->start;
    // The whole resource is announced and mapped, even where the visible screen is smaller.
    info->fix.smem_len = len;
    info->fix.line_length = pd->stride;
    info->var = simplefb_var;
    info->var.xres = info->var.xres_virtual = pd->width;
    info->var.yres = info->var.yres_virtual = pd->height;
    info->var.bits_per_pixel = format->bits_per_pixel;
    info->var.red = bitfield_of(format->red);
    info->var.green = bitfield_of(format->green);
    info->var.blue = bitfield_of(format->blue);
    info->var.transp = bitfield_of(format->transp);

    info->apertures = alloc_apertures(1);
    if (!info->apertures) {
        framebuffer_release(info);
        return -ENOMEM;
    }
    // Names the memory in use, so that a driver for the real hardware can find this screen and
    // have it removed.
    info->apertures->ranges[0].base = info->fix.smem_start;
    info->apertures->ranges[0].size = info->fix.smem_len;
    info->fbops = &simplefb_ops;
    info->flags = FBI_FIRMWARE;
    info->screen_base = (char *)ioremap_wc(info->fix.smem_start, info->fix.smem_len);
    if (!info->screen_base) {
        framebuffer_release(info);
        return -ENODEV;
    }
    // The extra room behind the record serves as the palette itself. It belongs to the same
    // allocation, so clearing par leaks nothing.
    info->pseudo_palette = info->par;
    info->par = nullptr;

    dev_info(&pdev->dev, "framebuffer at 0x%lx, 0x%x bytes, mapped to 0x%p\n",
             info->fix.smem_start, info->fix.smem_len, info->screen_base);
    dev_info(&pdev->dev, "format=%s, mode=%dx%dx%d, linelength=%d\n", format->name,
             info->var.xres, info->var.yres, info->var.bits_per_pixel, info->fix.line_length);
    int ret = register_framebuffer(info);
    if (ret < 0) {
        dev_err(&pdev->dev, "Unable to register simplefb: %d\n", ret);
        // A failed registration does not run simplefb_destroy; its steps are done here by hand.
        iounmap(info->screen_base);
        framebuffer_release(info);
        return ret;
    }
    dev_info(&pdev->dev, "fb%d: simplefb registered!\n", info->node);
    return 0;
}

int simplefb_remove(struct platform_device *pdev)
{
    // Null after a takeover, when destroy has already cleared the pointer.
    if (auto *info = (struct fb_info *)platform_get_drvdata(pdev))
        unregister_framebuffer(info);
    return 0;
}

constinit struct platform_driver simplefb_driver = [] {
    struct platform_driver d = {};
    d.driver.name = "simple-framebuffer";
    d.probe = simplefb_probe;
    d.remove = simplefb_remove;
    return d;
}();

int __init simplefb_init(void)
{
    return platform_driver_register(&simplefb_driver);
}
device_initcall(simplefb_init);

} // namespace
