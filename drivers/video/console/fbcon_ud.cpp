// The console upside down: row 0 at the bottom, column 0 at the right.
#include "fbcon.h"
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/vt_buffer.h>

using namespace fbcon;

namespace {

// The glyph is upside down: its underline is at the top, bold smears left.
void ud_update_attr(u8 *dst, const u8 *src, u16 c, const struct vc_data *vc)
{
    // The pitch is the number of bytes in one glyph row, so cellsize covers the whole glyph, and i
    // < offset * width selects its first rows: one row for fonts under 10 high, otherwise two.
    u32 width = glyph_pitch(vc->vc_font.width);
    u32 cellsize = width * vc->vc_font.height;
    u32 offset = vc->vc_font.height < 10 ? 1 : 2;
    for (u32 i = 0; i < cellsize; i++) {
        // The three effects stack in this order, so a reversed cell also inverts its underline.
        // The bold shift stays within one byte: 0x18 becomes 0x38, and a bit shifted out at the
        // left is dropped, not carried into the neighbouring byte.
        u8 b = src[i];
        if (attr_underline(c) && i < offset * width)
            b = 0xff;
        if (attr_bold(c))
            b |= static_cast<u8>(b << 1);
        if (attr_reverse(c))
            b = static_cast<u8>(~b);
        dst[i] = b;
    }
}

void ud_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
              int height, int width)
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    struct display *p = ops_of(info)->p;
    u32 vx = vxres(info, p), vy = vyres(info, p);
    struct fb_copyarea area = {};
    // Turning a rectangle makes its far corner the pixel origin, hence start plus size. With vx
    // 640 and 8-pixel glyphs, 3 cells from column 2 begin at pixel 640 - (2 + 3) * 8 = 600. Width
    // and height stay as they are.
    area.sx = vx - (sx + width) * gw;
    area.sy = vy - (sy + height) * gh;
    area.dx = vx - (dx + width) * gw;
    area.dy = vy - (dy + height) * gh;
    area.width = width * gw;
    area.height = height * gh;
    info->fbops->fb_copyarea(info, &area);
}

void ud_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    struct display *p = ops_of(info)->p;
    struct fb_fillrect region = {};
    region.color = erase_bgcolor(vc, info);
    // The origin follows the same far-corner rule as in ud_bmove, so a cleared area and a moved
    // one line up exactly.
    region.dx = vxres(info, p) - (sx + width) * gw;
    region.dy = vyres(info, p) - (sy + height) * gh;
    region.width = width * gw;
    region.height = height * gh;
    region.rop = ROP_COPY;
    info->fbops->fb_fillrect(info, &region);
}

void ud_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
              int yy, int xx, int fg, int bg)
{
    struct fbcon_ops *ops = ops_of(info);
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    // The last cell of the run lies leftmost on the panel, so the origin comes from xx + count
    // rather than xx. ud_update_attr goes along because underline and bold have to follow the
    // turned glyph.
    struct glyph_run run = { ops->fontbuffer, vxres(info, ops->p) - (xx + count) * gw,
                             vyres(info, ops->p) - (yy + 1) * gh, false, true, ud_update_attr };
    draw_glyph_run(vc, info, s, count, fg, bg, run);
}

void ud_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
    u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
    // These are the pixels left over when the resolution is no multiple of the cell size: yres 768
    // with 45 rows of 17 leaves 3. Cells are measured from the right and bottom edges, so the
    // leftovers lie at the left and the top.
    u32 rw = info->var.xres - vc->vc_cols * cw;
    u32 bh = info->var.yres - vc->vc_rows * ch;
    struct fb_fillrect region = {};
    region.color = erase_bgcolor(vc, info);
    region.rop = ROP_COPY;
    if (rw && !bottom_only) {
        region.dx = info->var.xoffset;
        region.dy = 0;
        region.width = rw;
        // Filling the whole virtual height keeps the side strip blank at each vertical pan
        // position.
        region.height = info->var.yres_virtual;
        info->fbops->fb_fillrect(info, &region);
    }
    if (bh) {
        region.dx = info->var.xoffset;
        region.dy = info->var.yoffset;
        region.width = info->var.xres;
        region.height = bh;
        info->fbops->fb_fillrect(info, &region);
    }
}

// Filled rows first: the cursor hangs from the top of the turned cell.
bool ud_mask(u8 *mask, const struct vc_data *vc)
{
    u32 pitch = glyph_pitch(vc->vc_font.width);
    int h = static_cast<int>(vc->vc_font.height);
    int filled = cursor_filled_rows(static_cast<int>(vc->vc_cursor_type), h);
    // The two fills split the mask at filled, which must lie between 0 and h because h - filled
    // becomes an unsigned size. With one byte per row, h 16 and filled 2, bytes 0 and 1 are set
    // and 2 to 15 are zero.
    memset(mask, 0xff, pitch * static_cast<u32>(filled));
    memset(mask + pitch * static_cast<u32>(filled), 0, pitch * static_cast<u32>(h - filled));
    return true;
}

void ud_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
               int bg)
{
    struct fbcon_ops *ops = ops_of(info);
    if (!ops->fontbuffer)
        return;
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    int y = real_y(ops->p, static_cast<int>(vc->vc_y));
    // cursor_row receives y by address, so the geometry below is computed only after it has
    // accepted the row.
    if (!cursor_row(vc, ops, &y, softback_lines))
        return;
    u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
    // Glyphs lie back to back, so the character's index times the bytes per glyph finds the image.
    // The mask strips the attribute bits from the cell first.
    const u8 *src = ops->fontbuffer + (c & glyph_mask(vc)) * (glyph_pitch(gw) * gh);
    struct cursor_geometry g = { vxres(info, ops->p) - (vc->vc_x + 1) * gw,
                                 vyres(info, ops->p) - (y + 1) * gh, gw, gh, fg, bg };
    cursor_request(vc, info, mode, src, c, g, ud_update_attr, ud_mask);
}

int ud_update_start(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    int vx = static_cast<int>(vxres(info, ops->p)), vy = static_cast<int>(vyres(info, ops->p));
    // The pan offset is mirrored as well: what was measured from the top is now measured from the
    // bottom. With vy 1536, yres 768 and a stored yoffset of 1000 the result is -232, which wraps
    // to 1304.
    int xoffset = vx - static_cast<int>(info->var.xres) - static_cast<int>(ops->var.xoffset);
    int yoffset = vy - static_cast<int>(info->var.yres) - static_cast<int>(ops->var.yoffset);
    if (yoffset < 0)
        yoffset += vy;
    return pan_from_ops(info, ops, static_cast<u32>(xoffset), static_cast<u32>(yoffset));
}

} // namespace

extern "C" void fbcon_rotate_ud(struct fbcon_ops *ops)
{
    // Installs the whole drawing set together, since the functions share one mirrored coordinate
    // system and mixing in one from another rotation would draw in the wrong place.
    ops->bmove = ud_bmove;
    ops->clear = ud_clear;
    ops->putcs = ud_putcs;
    ops->clear_margins = ud_clear_margins;
    ops->cursor = ud_cursor;
    ops->update_start = ud_update_start;
}
EXPORT_SYMBOL(fbcon_rotate_ud);
