// Colour maps: allocation, the default 2-, 4-, 8- and 16-colour palettes,
// copies between maps and to and from user space, and loading a map into
// a frame buffer.
#include <tovra/fb.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace {

// The largest palette any supported visual has.
constexpr u32 FB_CMAP_MAX = 256;

u16 red2[] = { 0x0000, 0xaaaa };
u16 green2[] = { 0x0000, 0xaaaa };
u16 blue2[] = { 0x0000, 0xaaaa };
u16 red4[] = { 0x0000, 0xaaaa, 0x5555, 0xffff };
u16 green4[] = { 0x0000, 0xaaaa, 0x5555, 0xffff };
u16 blue4[] = { 0x0000, 0xaaaa, 0x5555, 0xffff };
u16 red8[] = { 0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa };
u16 green8[] = { 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa };
u16 blue8[] = { 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa };
u16 red16[] = { 0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
                0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff };
u16 green16[] = { 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                  0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff };
u16 blue16[] = { 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff };

struct fb_cmap default_2 = { 0, 2, red2, green2, blue2, nullptr };
struct fb_cmap default_4 = { 0, 4, red4, green4, blue4, nullptr };
struct fb_cmap default_8 = { 0, 8, red8, green8, blue8, nullptr };
struct fb_cmap default_16 = { 0, 16, red16, green16, blue16, nullptr };

// The overlap of two index ranges: entries to skip in each and the count.
struct overlap {
    u32 from_off, to_off;
    long long size;
};

overlap cmap_overlap(u32 from_start, u32 from_len, u32 to_start, u32 to_len)
{
    overlap o = {};
    if (to_start > from_start)
        o.from_off = to_start - from_start;
    else
        o.to_off = from_start - to_start;
    long long a = (long long)from_len - o.from_off, b = (long long)to_len - o.to_off;
    o.size = a < b ? a : b;
    return o;
}

} // namespace

const struct fb_cmap *fb_default_cmap(int len)
{
    if (len <= 2)
        return &default_2;
    if (len <= 4)
        return &default_4;
    if (len <= 8)
        return &default_8;
    return &default_16;
}
EXPORT_SYMBOL(fb_default_cmap);

void fb_dealloc_cmap(struct fb_cmap *cmap)
{
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transp);
    cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
    cmap->start = cmap->len = 0;
}
EXPORT_SYMBOL(fb_dealloc_cmap);

int fb_alloc_cmap_gfp(struct fb_cmap *cmap, int len, int transp, gfp_t flags)
{
    if (len < 0)
        return -EINVAL;
    flags |= __GFP_NOWARN;
    // Same length: the arrays stay, but the transparency array must match the request.
    if (cmap->len != (u32)len || !cmap->transp != !transp) {
        fb_dealloc_cmap(cmap);
        if (!len)
            return 0;
        size_t size = (size_t)len * sizeof(u16);
        cmap->red = (u16 *)kzalloc(size, flags);
        cmap->green = (u16 *)kzalloc(size, flags);
        cmap->blue = (u16 *)kzalloc(size, flags);
        if (transp)
            cmap->transp = (u16 *)kzalloc(size, flags);
        if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) {
            fb_dealloc_cmap(cmap);
            return -ENOMEM;
        }
    }
    if (!len)
        return 0;
    cmap->start = 0;
    cmap->len = len;
    if (int err = fb_copy_cmap(fb_default_cmap(len), cmap); err) {
        fb_dealloc_cmap(cmap);
        return err;
    }
    return 0;
}
EXPORT_SYMBOL(fb_alloc_cmap_gfp);

int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp)
{
    return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC);
}
EXPORT_SYMBOL(fb_alloc_cmap);

int fb_copy_cmap(const struct fb_cmap *from, struct fb_cmap *to)
{
    overlap o = cmap_overlap(from->start, from->len, to->start, to->len);
    if (o.size <= 0)
        return -EINVAL;
    size_t size = (size_t)o.size * sizeof(u16);
    memcpy(to->red + o.to_off, from->red + o.from_off, size);
    memcpy(to->green + o.to_off, from->green + o.from_off, size);
    memcpy(to->blue + o.to_off, from->blue + o.from_off, size);
    if (from->transp && to->transp)
        memcpy(to->transp + o.to_off, from->transp + o.from_off, size);
    return 0;
}
EXPORT_SYMBOL(fb_copy_cmap);

int fb_cmap_to_user(const struct fb_cmap *from, struct fb_cmap_user *to)
{
    overlap o = cmap_overlap(from->start, from->len, to->start, to->len);
    if (o.size <= 0)
        return -EINVAL;
    size_t size = (size_t)o.size * sizeof(u16);
    if (copy_to_user(to->red + o.to_off, from->red + o.from_off, size) ||
        copy_to_user(to->green + o.to_off, from->green + o.from_off, size) ||
        copy_to_user(to->blue + o.to_off, from->blue + o.from_off, size))
        return -EFAULT;
    if (from->transp && to->transp &&
        copy_to_user(to->transp + o.to_off, from->transp + o.from_off, size))
        return -EFAULT;
    return 0;
}
EXPORT_SYMBOL(fb_cmap_to_user);

int fb_set_cmap(struct fb_cmap *cmap, struct fb_info *info)
{
    const struct fb_ops *ops = info->fbops;
    if ((int)cmap->start < 0 || (!ops->fb_setcmap && !ops->fb_setcolreg))
        return -EINVAL;
    if (ops->fb_setcmap) {
        if (int err = ops->fb_setcmap(cmap, info); err)
            return err;
    } else {
        for (u32 i = 0; i < cmap->len; i++) {
            u16 transp = cmap->transp ? cmap->transp[i] : 0xffff;
            if (ops->fb_setcolreg(cmap->start + i, cmap->red[i], cmap->green[i], cmap->blue[i],
                                  transp, info))
                break;
        }
    }
    // A map outside the frame buffer's own range leaves it unchanged.
    if (cmap != &info->cmap)
        (void)fb_copy_cmap(cmap, &info->cmap);
    return 0;
}
EXPORT_SYMBOL(fb_set_cmap);

int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info)
{
    // No palette has more than 256 entries: a longer map would only make the
    // kernel allocate what user space asks and hand drivers indexes past
    // their tables.
    if (cmap->start >= FB_CMAP_MAX || cmap->len > FB_CMAP_MAX - cmap->start)
        return -EINVAL;
    if (!cmap->len)
        return 0;
    struct fb_cmap umap = {};
    if (int err = fb_alloc_cmap_gfp(&umap, cmap->len, !!cmap->transp, GFP_KERNEL); err)
        return err;
    size_t size = cmap->len * sizeof(u16);
    int rc = 0;
    if (copy_from_user(umap.red, cmap->red, size) ||
        copy_from_user(umap.green, cmap->green, size) ||
        copy_from_user(umap.blue, cmap->blue, size) ||
        (cmap->transp && copy_from_user(umap.transp, cmap->transp, size))) {
        rc = -EFAULT;
    } else {
        umap.start = cmap->start;
        if (!lock_fb_info(info)) {
            rc = -ENODEV;
        } else {
            rc = fb_set_cmap(&umap, info);
            unlock_fb_info(info);
        }
    }
    fb_dealloc_cmap(&umap);
    return rc;
}
EXPORT_SYMBOL(fb_set_user_cmap);

void fb_invert_cmaps(void)
{
    struct fb_cmap *maps[] = { &default_2, &default_4, &default_8, &default_16 };
    for (struct fb_cmap *m : maps)
        for (u32 i = 0; i < m->len; i++) {
            m->red[i] = ~m->red[i];
            m->green[i] = ~m->green[i];
            m->blue[i] = ~m->blue[i];
        }
}
EXPORT_SYMBOL(fb_invert_cmaps);
