// The boot frame buffer as a platform device: the real-mode setup (or an EFI
// loader) left a linear frame buffer described in the screen record; one of
// the simple, VESA or EFI frame-buffer drivers takes it from here.
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/screen_info.h>
#include <tovra/simplefb.h>
#include <tovra/sysfb.h>
#include <x86/boot_info.h>

namespace {

bool field_is(u8 size, u8 pos, decltype(simplefb_formats[0].red) f)
{
    return size == f.length && pos == f.offset;
}

} // namespace

const struct simplefb_format *sysfb_simple_format(const struct screen_info *si)
{
    u32 depth = si->lfb_depth == 15 ? 16 : si->lfb_depth;
    for (const auto &f : simplefb_formats) {
        if (depth == f.bits_per_pixel && field_is(si->red_size, si->red_pos, f.red) &&
            field_is(si->green_size, si->green_pos, f.green) &&
            field_is(si->blue_size, si->blue_pos, f.blue) &&
            field_is(si->rsvd_size, si->rsvd_pos, f.transp))
            return &f;
    }
    return nullptr;
}

int sysfb_simple_mode(const struct screen_info *si, struct simplefb_platform_data *mode,
                      struct resource *res)
{
    const struct simplefb_format *f = sysfb_simple_format(si);
    if (!f || !si->lfb_width || !si->lfb_height || !si->lfb_base)
        return -EINVAL;
    // A line shorter than its pixels would have the driver draw past it.
    if (si->lfb_linelength < (u32)si->lfb_width * f->bits_per_pixel / 8)
        return -EINVAL;
    u64 size = si->orig_video_isVGA == VIDEO_TYPE_VLFB ? (u64)si->lfb_size << 16 : si->lfb_size;
    u64 length = (u64)si->lfb_height * si->lfb_linelength;
    if (length > size || si->lfb_base + length - 1 > 0xffffffffull)
        return -EINVAL;
    *mode = { si->lfb_width, si->lfb_height, si->lfb_linelength, f->name };
    *res = {};
    res->name = "BOOTFB";
    res->flags = IORESOURCE_MEM;
    res->start = si->lfb_base;
    res->end = si->lfb_base + length - 1;
    return 0;
}

struct platform_device *sysfb_create(const struct screen_info *si)
{
    if (si->orig_video_isVGA != VIDEO_TYPE_VLFB && si->orig_video_isVGA != VIDEO_TYPE_EFI)
        return nullptr;
    struct simplefb_platform_data mode;
    struct resource res;
    if (!sysfb_simple_mode(si, &mode, &res))
        return platform_device_register_resndata(nullptr, "simple-framebuffer", 0, &res, 1,
                                                 &mode, sizeof(mode));
    const char *name = si->orig_video_isVGA == VIDEO_TYPE_VLFB ? "vesa-framebuffer"
                                                                : "efi-framebuffer";
    // The driver reads the record it was made from, not the global one.
    return platform_device_register_resndata(nullptr, name, 0, nullptr, 0, si, sizeof(*si));
}

extern "C" {
static int __init sysfb_init(void)
{
    u16 asked = boot_params.hdr.vid_mode;
    if (asked >= VIDEO_MODE_VESA && asked < VIDEO_MODE_VESA_END &&
        screen_info.orig_video_isVGA != VIDEO_TYPE_VLFB)
        pr_warn("video: VESA mode %#x is not available: text mode kept\n",
                asked - VIDEO_MODE_VESA);
    struct platform_device *pd = sysfb_create(&screen_info);
    return IS_ERR(pd) ? PTR_ERR(pd) : 0;
}
} // extern "C"
device_initcall(sysfb_init);
