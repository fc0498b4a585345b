// The console turned counter-clockwise: row 0 at the left edge of the frame
// buffer, column 0 at the bottom.
#include "fbcon.h"
#include <tovra/export.h>
#include <tovra/vt_buffer.h>

using namespace fbcon;

namespace {

// Rotated glyphs are gw rows of ceil(gh / 8) bytes; the glyph's bottom row
// is the last used bit of each row, its right edge the first row.
void ccw_update_attr(u8 *dst, const u8 *src, u16 c, const struct vc_data *vc)
{
    u32 gh = vc->vc_font.height;
    u32 width = glyph_pitch(gh);
    u32 cellsize = width * vc->vc_font.width;
    // Underline thickness is one glyph row below height 10 and two from there on. At height 12
    // each turned row takes 2 bytes, mod is 4 and msk becomes 0x03 << 4 = 0x30, the bits of glyph
    // rows 10 and 11.
    u32 rows = gh < 10 ? 1 : 2;
    u32 mod = gh % 8;
    u8 msk = rows == 1 ? 0x01 : 0x03;
    if (mod)
        msk = static_cast<u8>(msk << (8 - mod));
    for (u32 i = 0; i < cellsize; i++) {
        u8 b = src[i];
        if (attr_underline(c)) {
            if (i % width == width - 1)
                b |= msk;
            // At height 17 the last byte has one used bit, so msk is cut to 0x80 and the second
            // underline row falls on bit 0 of the byte before it.
            if (width > 1 && i % width == width - 2 && rows > mod && mod)
                b |= 0x01;
        }
        dst[i] = b;
    }
    // Bold smears each pixel one column to the right as read, which is one turned row up. Walking
    // forward reads dst[i + width] before it is changed; walking backward would spread one pixel
    // across the whole glyph.
    if (attr_bold(c))
        for (u32 i = 0; i + width < cellsize; i++)
            dst[i] |= dst[i + width];
    if (attr_reverse(c))
        for (u32 i = 0; i < cellsize; i++)
            dst[i] = static_cast<u8>(~dst[i]);
}

// Cell columns grow upwards, so a block's top edge is that of its last column: with vy 480 and
// 8-pixel glyphs, columns 10 to 14 start at 480 - 15 * 8 = 360. Cell height becomes pixel width
// and cell width pixel height.
void ccw_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
               int height, int width)
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    u32 vy = vyres(info, ops_of(info)->p);
    struct fb_copyarea area = {};
    area.sx = sy * gh;
    area.sy = vy - (sx + width) * gw;
    area.dx = dy * gh;
    area.dy = vy - (dx + width) * gw;
    area.width = height * gh;
    area.height = width * gw;
    info->fbops->fb_copyarea(info, &area);
}

void ccw_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    u32 vy = vyres(info, ops_of(info)->p);
    struct fb_fillrect region = {};
    region.color = erase_bgcolor(vc, info);
    region.dx = sy * gh;
    region.dy = vy - (sx + width) * gw;
    region.width = height * gh;
    region.height = width * gw;
    region.rop = ROP_COPY;
    info->fbops->fb_fillrect(info, &region);
}

void ccw_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
               int yy, int xx, int fg, int bg)
{
    struct fbcon_ops *ops = ops_of(info);
    // The topmost pixel of the run belongs to its last cell, hence xx + count below and a
    // backwards walk over the cells.
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    struct glyph_run run = { ops->fontbuffer, yy * gh,
                             vyres(info, ops->p) - (xx + count) * gw, true, true, ccw_update_attr };
    draw_glyph_run(vc, info, s, count, fg, bg, run);
}

void ccw_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
    u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
    u32 rw = info->var.yres - vc->vc_cols * cw;
    u32 bh = info->var.xres - vc->vc_rows * ch;
    struct fb_fillrect region = {};
    region.color = erase_bgcolor(vc, info);
    region.rop = ROP_COPY;
    // Column 0 is at the bottom, so the pixels left over beyond the last column form a strip at
    // the top of the visible area. With 8-pixel glyphs, 484 lines give 60 columns and a strip of
    // 4.
    if (rw && !bottom_only) {
        region.dx = 0;
        region.dy = info->var.yoffset;
        region.width = info->var.xres_virtual;
        region.height = rw;
        info->fbops->fb_fillrect(info, &region);
    }
    // The space below the last text row is at the right edge here, past vc_rows * ch pixels.
    if (bh) {
        region.dx = info->var.xoffset + vc->vc_rows * ch;
        region.dy = 0;
        region.width = bh;
        region.height = info->var.yres_virtual;
        info->fbops->fb_fillrect(info, &region);
    }
}

bool ccw_mask(u8 *mask, const struct vc_data *vc)
{
    return turned_mask(mask, vc, rotate_ccw);
}

void ccw_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
                int bg)
{
    struct fbcon_ops *ops = ops_of(info);
    // The cursor image is made from a turned glyph; without the buffer src would be computed from
    // a null pointer.
    if (!ops->fontbuffer)
        return;
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    int y = real_y(ops->p, static_cast<int>(vc->vc_y));
    if (!cursor_row(vc, ops, &y, softback_lines))
        return;
    u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
    // A turned glyph takes gw rows of glyph_pitch(gh) bytes, so 8 x 16 glyphs are 8 * 2 = 16 bytes
    // apart.
    const u8 *src = ops->fontbuffer + (c & glyph_mask(vc)) * (glyph_pitch(gh) * gw);
    struct cursor_geometry g = { static_cast<u32>(y) * gh,
                                 vyres(info, ops->p) - (vc->vc_x + 1) * gw, gh, gw, fg, bg };
    cursor_request(vc, info, mode, src, c, g, ccw_update_attr, ccw_mask);
}

int ccw_update_start(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    u32 vy = vyres(info, ops->p);
    // Panning changes axes: the console's row offset becomes the x offset, while y counts back
    // from the far end. With vy 960, yres 480 and a console x offset of 0, the window starts at
    // 480, which keeps column 0 in view.
    u32 yoffset = (vy - info->var.yres) - ops->var.xoffset;
    return pan_from_ops(info, ops, ops->var.yoffset, yoffset);
}

} // namespace

// Installs the six drawing operations together, since they share one coordinate mapping; mixing
// them with another set would put text and cursor in different places. The rotate_font pointer is
// left as it was.
extern "C" void fbcon_rotate_ccw(struct fbcon_ops *ops)
{
    ops->bmove = ccw_bmove;
    ops->clear = ccw_clear;
    ops->putcs = ccw_putcs;
    ops->clear_margins = ccw_clear_margins;
    ops->cursor = ccw_cursor;
    ops->update_start = ccw_update_start;
}
EXPORT_SYMBOL(fbcon_rotate_ccw);
