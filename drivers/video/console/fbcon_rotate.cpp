// Rotated glyphs for the turned drawing sets: every glyph of the console's
// font is rotated once into the frame buffer's glyph buffer.
#include "fbcon.h"
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace fbcon {

namespace {

bool pattern_test_bit(u32 x, u32 y, u32 pitch, const u8 *pat)
{
    u32 index = y * pitch + x;
    return pat[index / 8] & (0x80 >> (index % 8));
}

void pattern_set_bit(u32 x, u32 y, u32 pitch, u8 *pat)
{
    u32 index = y * pitch + x;
    pat[index / 8] |= static_cast<u8>(0x80 >> (index % 8));
}

u32 pad8(u32 v) { return (v + 7) & ~7u; }

} // namespace

// Mirrored in both directions; the glyph still starts at bit 7 of its rows.
void rotate_ud(const u8 *in, u8 *out, u32 w, u32 h)
{
    u32 pw = pad8(w), shift = (8 - w % 8) % 8;
    for (u32 i = 0; i < h; i++)
        for (u32 j = 0; j < w; j++)
            if (pattern_test_bit(j, i, pw, in))
                pattern_set_bit(pw - 1 - j - shift, h - 1 - i, pw, out);
}

// Source row 0 becomes the rightmost column: w rows of h bits.
void rotate_cw(const u8 *in, u8 *out, u32 w, u32 h)
{
    u32 pw = pad8(w), ph = pad8(h), shift = (8 - h % 8) % 8;
    for (u32 i = 0; i < h; i++)
        for (u32 j = 0; j < w; j++)
            if (pattern_test_bit(j, i, pw, in))
                pattern_set_bit(ph - 1 - i - shift, j, ph, out);
}

// Source column 0 becomes the bottom row: w rows of h bits.
void rotate_ccw(const u8 *in, u8 *out, u32 w, u32 h)
{
    u32 pw = pad8(w), ph = pad8(h), shift = (8 - w % 8) % 8;
    for (u32 i = 0; i < h; i++)
        for (u32 j = 0; j < w; j++)
            if (pattern_test_bit(j, i, pw, in))
                pattern_set_bit(i, pw - 1 - j - shift, ph, out);
}

u32 vxres(const struct fb_info *info, const struct display *p)
{
    if (p->scrollmode == FBCON_SCROLL_MOVE || p->scrollmode == FBCON_SCROLL_REDRAW ||
        !info->fix.xpanstep)
        return info->var.xres;
    return info->var.xres_virtual;
}

u32 vyres(const struct fb_info *info, const struct display *p)
{
    if (p->scrollmode == FBCON_SCROLL_MOVE || p->scrollmode == FBCON_SCROLL_REDRAW)
        return info->var.yres;
    return info->var.yres_virtual;
}

} // namespace fbcon

using namespace fbcon;

extern "C" int fbcon_rotate_font(struct fb_info *info, struct vc_data *vc)
{
    struct fbcon_ops *ops = ops_of(info);
    struct display *p = ops->p;
    if (!vc->vc_font.data)
        return 0;
    if (vc->vc_font.data == ops->fontdata && p->con_rotate == ops->cur_rotate)
        return 0;
    const u8 *src = vc->vc_font.data;
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    u32 len = p->userfont ? FNTCHARCNT(p->fontdata) : 256;
    u32 s_cellsize = glyph_pitch(w) * h;
    u32 d_cellsize = ops->rotate == FB_ROTATE_UD ? s_cellsize : glyph_pitch(h) * w;
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    if (ops->fd_size < d_cellsize * len) {
        u8 *dst = static_cast<u8 *>(kmalloc(d_cellsize * len, GFP_KERNEL));
        if (!dst) {
            // Nothing valid is left in the buffer's record: retry next time.
            ops->fontdata = nullptr;
            return -ENOMEM;
        }
        kfree(ops->fontbuffer);
        ops->fontbuffer = dst;
        ops->fd_size = d_cellsize * len;
    }
    ops->fontdata = src;
    ops->cur_rotate = p->con_rotate;
    u8 *dst = ops->fontbuffer;
    memset(dst, 0, ops->fd_size);
    for (u32 i = 0; i < len; i++, src += s_cellsize, dst += d_cellsize) {
        switch (ops->rotate) {
        case FB_ROTATE_UD: rotate_ud(src, dst, w, h); break;
        case FB_ROTATE_CW: rotate_cw(src, dst, w, h); break;
        case FB_ROTATE_CCW: rotate_ccw(src, dst, w, h); break;
        default: break;
        }
    }
    return 0;
}
EXPORT_SYMBOL(fbcon_rotate_font);

extern "C" void fbcon_set_rotate(struct fbcon_ops *ops)
{
    ops->rotate_font = fbcon_rotate_font;
    switch (ops->rotate) {
    case FB_ROTATE_CW: fbcon_rotate_cw(ops); break;
    case FB_ROTATE_UD: fbcon_rotate_ud(ops); break;
    case FB_ROTATE_CCW: fbcon_rotate_ccw(ops); break;
    default: break;
    }
}
EXPORT_SYMBOL(fbcon_set_rotate);
