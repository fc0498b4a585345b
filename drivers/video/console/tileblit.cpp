// The drawing set for drivers that draw whole glyph tiles themselves.
#include "fbcon.h"
#include <tovra/export.h>
#include <tovra/vt_buffer.h>

using namespace fbcon;

extern "C" {

static void tile_bmove(struct vc_data *, struct fb_info *info, int sy, int sx, int dy, int dx,
                int height, int width)
{
    // Tile operations count in character cells, so the console's coordinates pass through without
    // being multiplied by the font size.
    struct fb_tilearea area = {};
    area.sx = sx;
    area.sy = sy;
    area.dx = dx;
    area.dy = dy;
    area.height = height;
    area.width = width;
    info->tileops->fb_tilecopy(info, &area);
}

static void tile_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
    struct fb_tilerect rect = {};
    // The erase character also carries attribute bits. The mask leaves the glyph number, while the
    // colours travel separately in fg and bg.
    rect.index = vc->vc_video_erase_char & glyph_mask(vc);
    rect.fg = erase_fgcolor(vc, info);
    rect.bg = erase_bgcolor(vc, info);
    rect.sx = sx;
    rect.sy = sy;
    rect.width = width;
    rect.height = height;
    rect.rop = ROP_COPY;
    info->tileops->fb_tilefill(info, &rect);
}

static void tile_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
                int yy, int xx, int fg, int bg)
{
    // A row of narrow glyphs on a wide screen may have more cells than the
    // pixmap holds numbers: it goes in pieces.
    const int maxcnt = static_cast<int>(info->pixmap.size / sizeof(u32));
    // A limit of zero would give pieces of length zero, and the loop below would never finish.
    if (count <= 0 || maxcnt <= 0)
        return;
    struct fb_tileblit blit = {};
    blit.sy = yy;
    blit.height = 1;
    blit.fg = fg;
    blit.bg = bg;
    // The step uses the length of the piece just drawn, so count and xx advance together. The
    // pointer s has already moved on in the inner loop.
    for (; count > 0; count -= static_cast<int>(blit.length), xx += static_cast<int>(blit.length)) {
        u32 n = static_cast<u32>(count < maxcnt ? count : maxcnt);
        u32 *dst = reinterpret_cast<u32 *>(fb_get_buffer_offset(info, &info->pixmap,
                                                                n * sizeof(u32)));
        blit.sx = xx;
        blit.width = n;
        blit.length = n;
        blit.indices = dst;
        for (u32 i = 0; i < n; i++)
            dst[i] = scr_readw(s++) & glyph_mask(vc);
        info->tileops->fb_tileblit(info, &blit);
    }
}

// Tiles are addressed by whole cells, so this set draws nothing in the leftover pixels.
static void tile_clear_margins(struct vc_data *, struct fb_info *, int) {}

static void tile_cursor(struct vc_data *vc, struct fb_info *info, int mode, int, int fg, int bg)
{
    struct fb_tilecursor cursor = {};
    cursor.sx = vc->vc_x;
    cursor.sy = vc->vc_y;
    // Mode 0 hides the cursor. It is chosen for an erase and also when bit 0x10 of the cursor type
    // is set, whatever shape is selected below.
    cursor.mode = (mode == CM_ERASE || (vc->vc_cursor_type & 0x10)) ? 0 : 1;
    cursor.fg = fg;
    cursor.bg = bg;
    switch (vc->vc_cursor_type & CUR_HWMASK) {
    case CUR_NONE: cursor.shape = FB_TILE_CURSOR_NONE; break;
    case CUR_UNDERLINE: cursor.shape = FB_TILE_CURSOR_UNDERLINE; break;
    case CUR_LOWER_THIRD: cursor.shape = FB_TILE_CURSOR_LOWER_THIRD; break;
    case CUR_LOWER_HALF: cursor.shape = FB_TILE_CURSOR_LOWER_HALF; break;
    case CUR_TWO_THIRDS: cursor.shape = FB_TILE_CURSOR_TWO_THIRDS; break;
    default: cursor.shape = FB_TILE_CURSOR_FULL; break;
    }
    info->tileops->fb_tilecursor(info, &cursor);
}

static int tile_update_start(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    // Nothing is mirrored here, so the stored offsets are passed on unchanged.
    return pan_from_ops(info, ops, ops->var.xoffset, ops->var.yoffset);
}

} // extern "C"

extern "C" void fbcon_set_tileops(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    ops->bmove = tile_bmove;
    ops->clear = tile_clear;
    ops->putcs = tile_putcs;
    ops->clear_margins = tile_clear_margins;
    ops->cursor = tile_cursor;
    ops->update_start = tile_update_start;
    // Clears a rotation hook that an earlier drawing set may have left, as this set supplies no
    // function for it.
    ops->rotate_font = nullptr;
    // The tile map is loaded only when a display is attached, because the font data comes from it.
    // A user font states its own glyph count, and otherwise 256 is assumed.
    if (ops->p) {
        struct fb_tilemap map = {};
        map.width = vc->vc_font.width;
        map.height = vc->vc_font.height;
        map.depth = 1;
        map.length = ops->p->userfont ? FNTCHARCNT(ops->p->fontdata) : 256;
        map.data = ops->p->fontdata;
        info->tileops->fb_settile(info, &map);
    }
}
EXPORT_SYMBOL(fbcon_set_tileops);
