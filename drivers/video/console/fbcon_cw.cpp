// The console turned clockwise: row 0 at the right edge of the frame
// buffer, columns running downwards.
#include "fbcon.h"
#include <tovra/export.h>
#include <tovra/vt_buffer.h>

using namespace fbcon;

namespace {

// Rotated glyphs are gw rows of ceil(gh / 8) bytes; column 0 is the bottom row.
void cw_update_attr(u8 *dst, const u8 *src, u16 c, const struct vc_data *vc)
{
    u32 width = glyph_pitch(vc->vc_font.height);
    u32 cellsize = width * vc->vc_font.width;
    // The glyph's bottom row is the top bit of the first byte in each turned row, so the mask
    // needs no shift for heights that are not a multiple of 8. Below height 10 one row is
    // underlined, otherwise two.
    u8 uline = vc->vc_font.height < 10 ? 0x80 : 0xc0;
    for (u32 i = 0; i < cellsize; i++) {
        u8 b = src[i];
        if (attr_underline(c) && !(i % width))
            b |= uline;
        // Bold takes in the pixel one column to the left, which is the turned row before. It reads
        // src and not dst, so a pixel widens by one column and no further; the first row has no
        // left neighbour.
        if (attr_bold(c) && i >= width)
            b |= src[i - width];
        // Inversion comes last so that underline and bold are inverted together with the glyph.
        if (attr_reverse(c))
            b = static_cast<u8>(~b);
        dst[i] = b;
    }
}

} // namespace

extern "C" {

// Rows grow leftwards from the right edge, so the left edge of a block is that of its last row:
// with vx 640 and glyphs 16 high, rows 2 to 4 start at 640 - 5 * 16 = 560. Columns map straight to
// y.
static void cw_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
              int height, int width)
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    u32 vx = vxres(info, ops_of(info)->p);
    struct fb_copyarea area = {};
    area.sx = vx - (sy + height) * gh;
    area.sy = sx * gw;
    area.dx = vx - (dy + height) * gh;
    area.dy = dx * gw;
    area.width = height * gh;
    area.height = width * gw;
    info->fbops->fb_copyarea(info, &area);
}

static void cw_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    u32 vx = vxres(info, ops_of(info)->p);
    struct fb_fillrect region = {};
    region.color = erase_bgcolor(vc, info);
    region.dx = vx - (sy + height) * gh;
    region.dy = sx * gw;
    region.width = height * gh;
    region.height = width * gw;
    region.rop = ROP_COPY;
    info->fbops->fb_fillrect(info, &region);
}

static void cw_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
              int yy, int xx, int fg, int bg)
{
    struct fbcon_ops *ops = ops_of(info);
    // Column order matches the downward pixel order, so the run starts at its first cell and is
    // walked forwards. One row fills gh pixels of width, which is why yy + 1 is subtracted.
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    struct glyph_run run = { ops->fontbuffer, vxres(info, ops->p) - (yy + 1) * gh, xx * gw,
                             true, false, cw_update_attr };
    draw_glyph_run(vc, info, s, count, fg, bg, run);
}

static void cw_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
    u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
    u32 rw = info->var.yres - vc->vc_cols * cw;
    u32 bh = info->var.xres - vc->vc_rows * ch;
    struct fb_fillrect region = {};
    region.color = erase_bgcolor(vc, info);
    region.rop = ROP_COPY;
    // Pixels beyond the last column lie below the text; the strip spans the whole virtual width,
    // so it stays clear for every x offset.
    if (rw && !bottom_only) {
        region.dx = 0;
        region.dy = info->var.yoffset + vc->vc_cols * cw;
        region.width = info->var.xres_virtual;
        region.height = rw;
        info->fbops->fb_fillrect(info, &region);
    }
    // Space below the last text row is at the left edge of the visible window, because row 0 is at
    // the right.
    if (bh) {
        region.dx = info->var.xoffset;
        region.dy = info->var.yoffset;
        region.width = bh;
        region.height = info->var.yres;
        info->fbops->fb_fillrect(info, &region);
    }
}

} // extern "C"

namespace {

bool cw_mask(u8 *mask, const struct vc_data *vc)
{
    return turned_mask(mask, vc, rotate_cw);
}

} // namespace

extern "C" {

static void cw_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
               int bg)
{
    struct fbcon_ops *ops = ops_of(info);
    // Leaves before src is computed when there are no turned glyphs.
    if (!ops->fontbuffer)
        return;
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    int y = real_y(ops->p, static_cast<int>(vc->vc_y));
    // cursor_row may move y into the scroll-back view or report that the cursor is off the screen,
    // so the geometry below has to use y after this call.
    if (!cursor_row(vc, ops, &y, softback_lines))
        return;
    u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
    const u8 *src = ops->fontbuffer + (c & glyph_mask(vc)) * (glyph_pitch(gh) * gw);
    struct cursor_geometry g = { vxres(info, ops->p) - (y + 1) * gh, vc->vc_x * gw, gh, gw, fg, bg };
    cursor_request(vc, info, mode, src, c, g, cw_update_attr, cw_mask);
}

static int cw_update_start(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    u32 vx = vxres(info, ops->p);
    // Scrolling down in the text moves the window left. With vx 1280, xres 640 and a console y
    // offset of 16, x becomes 1280 - 656 = 624; at offset 0 it is 640, with row 0 at the right
    // edge.
    u32 xoffset = vx - (info->var.xres + ops->var.yoffset);
    return pan_from_ops(info, ops, xoffset, ops->var.xoffset);
}

} // extern "C"

// Replaces the six operations that depend on the turn as one set, leaving rotate_font and all
// other state in ops unchanged.
extern "C" void fbcon_rotate_cw(struct fbcon_ops *ops)
{
    ops->bmove = cw_bmove;
    ops->clear = cw_clear;
    ops->putcs = cw_putcs;
    ops->clear_margins = cw_clear_margins;
    ops->cursor = cw_cursor;
    ops->update_start = cw_update_start;
}
EXPORT_SYMBOL(fbcon_rotate_cw);
