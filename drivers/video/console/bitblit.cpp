// The upright drawing set of the frame-buffer console: character cells
// turned into the driver's fill, copy, image and cursor requests, and the
// helpers every drawing set shares (erase colours, attributes, cursor masks).
#include "fbcon.h"
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vt_buffer.h>

namespace fbcon {

// Sets as many low bits as the longest of the three colour fields has. Lengths above 8 count as 8,
// so the result fits one byte: a longest field of 1 gives 0x01, 5 gives 0x1f and 8 gives 0xff.
int mono_col(const struct fb_info *info)
{
    u32 max_len = info->var.green.length;
    if (info->var.red.length > max_len)
        max_len = info->var.red.length;
    if (info->var.blue.length > max_len)
        max_len = info->var.blue.length;
    if (max_len > 8)
        max_len = 8;
    return static_cast<int>(~(0xfffu << max_len) & 0xff);
}

namespace {

// Picks the colour out of the console's erase character. With colour, the attribute bits decide;
// without it, the pair follows from the reverse bit and the visual. A null console gives 0.
int erase_color(const struct vc_data *vc, const struct fb_info *info, bool is_fg)
{
    if (!vc)
        return 0;
    u16 c = vc->vc_video_erase_char;
    int shift = fg_shift(vc);
    if (vc->vc_can_do_color)
        return is_fg ? attr_fgcol(shift, c) : attr_bgcol(shift, c);
    // The erase background is black unless the character is reversed;
    // black is all ones where 0 shows white, 0 elsewhere (as text draws).
    int col = mono_col(info);
    int fg = 0, bg = col;
    bool zero_is_white = info->fix.visual == FB_VISUAL_MONO01;
    // The two flags cancel out: plain text where 0 shows black gives fg = col and bg = 0, and so
    // does reversed text where 0 shows white. When just one of them is true, the defaults above
    // stay, with fg = 0 and bg = col.
    if (attr_reverse(c) == zero_is_white) {
        fg = col;
        bg = 0;
    }
    return is_fg ? fg : bg;
}

} // namespace

int erase_bgcolor(const struct vc_data *vc, const struct fb_info *info)
{
    return erase_color(vc, info, false);
}

int erase_fgcolor(const struct vc_data *vc, const struct fb_info *info)
{
    return erase_color(vc, info, true);
}

bool mono_attributes(const struct fb_info *info)
{
    return fb_get_color_depth(const_cast<struct fb_var_screeninfo *>(&info->var),
                              const_cast<struct fb_fix_screeninfo *>(&info->fix)) == 1;
}

// On deeper displays the colours carry the attributes, so this is false and the glyph is used
// straight from the font. A true result costs the callers a scratch cell for the altered glyph.
bool attr_applies(const struct fb_info *info, u16 c)
{
    return mono_attributes(info) && (attr_underline(c) || attr_reverse(c) || attr_bold(c));
}

// Writes an altered copy of one upright glyph to dst, which must hold pitch times height bytes.
// Underline comes first and reverse last, so a reversed cell has its underline inverted too. For
// an 8x16 glyph, width is 1 and cellsize 16, so the underline fills bytes 14 and 15.
void update_attr(u8 *dst, const u8 *src, u16 c, const struct vc_data *vc)
{
    u32 width = glyph_pitch(vc->vc_font.width);
    u32 cellsize = width * vc->vc_font.height;
    u32 offset = vc->vc_font.height < 10 ? 1 : 2;
    for (u32 i = 0; i < cellsize; i++) {
        u8 b = src[i];
        if (attr_underline(c) && i >= cellsize - offset * width)
            b = 0xff;
        // Bold smears the bits one pixel to the right within a byte: 0x18 becomes 0x1c. The lowest
        // bit does not carry into the next byte of a wide glyph.
        if (attr_bold(c))
            b |= b >> 1;
        if (attr_reverse(c))
            b = static_cast<u8>(~b);
        dst[i] = b;
    }
}

// Counts the rows, from the bottom of the cell, that the cursor shape covers. Division rounds
// down, so 16 rows give 5 for the lower third, 8 for the half and 10 for two thirds. An unlisted
// shape fills the cell.
int cursor_filled_rows(int cursor_type, int h)
{
    switch (cursor_type & CUR_HWMASK) {
    case CUR_NONE: return 0;
    case CUR_UNDERLINE: return h < 10 ? 1 : 2;
    case CUR_LOWER_THIRD: return h / 3;
    case CUR_LOWER_HALF: return h / 2;
    case CUR_TWO_THIRDS: return (h << 1) / 3;
    default: return h;
    }
}

// Writes the whole mask, so the buffer need not be zeroed first. With pitch 1, h 16 and an
// underline, 14 zero bytes are followed by two of 0xff.
void build_cursor_mask(u8 *mask, int cursor_type, u32 pitch, int h)
{
    int filled = cursor_filled_rows(cursor_type, h);
    memset(mask, 0, pitch * static_cast<u32>(h - filled));
    memset(mask + pitch * static_cast<u32>(h - filled), 0xff, pitch * static_cast<u32>(filled));
}

// The offsets are read back from info->var after the call, so ops->var ends up describing what the
// frame buffer holds even when panning failed and the error is returned.
int pan_from_ops(struct fb_info *info, struct fbcon_ops *ops, u32 xoffset, u32 yoffset)
{
    ops->var.xoffset = xoffset;
    ops->var.yoffset = yoffset;
    int err = fb_pan_display(info, &ops->var);
    ops->var.xoffset = info->var.xoffset;
    ops->var.yoffset = info->var.yoffset;
    ops->var.vmode = info->var.vmode;
    return err;
}

namespace {

// Rounds v up to a multiple of align, which must be a power of two for the mask to work; 0 and 1
// mean no alignment. With align 4, 5 becomes 8.
u32 align_up(u32 v, u32 align)
{
    return align > 1 ? (v + align - 1) & ~(align - 1) : v;
}

} // namespace

// Draws the characters in batches, one image request per batch; upright runs grow to the right and
// stacked ones downwards. The attributes are read once, from the first character, so a run must
// share one attribute.
void draw_glyph_run(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
                    int fg, int bg, const struct glyph_run &run)
{
    if (!run.font || count <= 0)
        return;
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    // A stacked (turned) glyph is gw rows of gh bits.
    u32 bits = run.stacked ? gh : gw, rows = run.stacked ? gw : gh;
    u32 idx = glyph_pitch(bits), cellsize = idx * rows;
    // The pixmap buffer's size limits how many glyphs go into one batch. If not even one glyph
    // fits, nothing is drawn.
    u32 maxcnt = info->pixmap.size / cellsize;
    if (!maxcnt)
        return;
    u16 charmask = glyph_mask(vc);
    u16 first = scr_readw(s);
    u8 *scratch = nullptr;
    if (attr_applies(info, first)) {
        // Drawing may run from printk with interrupts off.
        scratch = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
        if (!scratch)
            return;
    }
    struct fb_image image = {};
    image.fg_color = fg;
    image.bg_color = bg;
    image.dx = run.dx;
    image.dy = run.dy;
    image.depth = 1;
    if (run.backwards)
        s += count - 1;
    // Stacked rows are whole bytes; side by side, glyphs may share a byte.
    u32 mod = run.stacked ? 0 : gw % 8;
    for (u32 n = static_cast<u32>(count); n;) {
        u32 cnt = n < maxcnt ? n : maxcnt;
        image.width = run.stacked ? bits : bits * cnt;
        image.height = run.stacked ? rows * cnt : rows;
        // Lines are padded to the driver's scan alignment: ten 12-pixel glyphs make 120 bits or 15
        // bytes, which become 16 with an alignment of 4.
        u32 pitch = align_up((image.width + 7) >> 3, info->pixmap.scan_align);
        u32 size = align_up(pitch * image.height, info->pixmap.buf_align);
        u8 *dst = fb_get_buffer_offset(info, &info->pixmap, size);
        image.data = reinterpret_cast<const char *>(dst);
        u32 shift_low = 0, shift_high = 8;
        for (u32 k = 0; k < cnt; k++) {
            const u8 *src = run.font + (scr_readw(s) & charmask) * cellsize;
            s = run.backwards ? s - 1 : s + 1;
            if (scratch) {
                run.attr(scratch, src, first, vc);
                src = scratch;
            }
            // Glyphs that fill whole bytes can be copied next to each other; the others have to be
            // shifted into place and merged with their neighbour.
            if (!mod) {
                if (idx == 1)
                    for (u32 i = 0; i < rows; i++)
                        dst[i * pitch] = src[i];
                else
                    fb_pad_aligned_buffer(dst, pitch, const_cast<u8 *>(src), idx, rows);
                dst += run.stacked ? pitch * rows : idx;
            } else {
                fb_pad_unaligned_buffer(dst, pitch, const_cast<u8 *>(src), idx, rows, shift_high,
                                        shift_low, mod);
                // Carries the bit position on to the next glyph. With 12-pixel glyphs idx is 2 and
                // mod 4: the second glyph starts at byte 1 with a shift of 4, the third at byte 3
                // with a shift of 0. The step is idx - 1 when the last byte still has room for the
                // next glyph.
                shift_low += mod;
                dst += shift_low >= 8 ? idx : idx - 1;
                shift_low &= 7;
                shift_high = 8 - shift_low;
            }
        }
        info->fbops->fb_imageblit(info, &image);
        if (run.stacked)
            image.dy += image.height;
        else
            image.dx += image.width;
        n -= cnt;
    }
    kfree(scratch);
}

// Builds the upright mask in a temporary buffer and lets rotate write the turned one into mask.
// Returns false, with mask untouched, if the buffer cannot be allocated; a mask function that
// passes this on makes cursor_request give up.
bool turned_mask(u8 *mask, const struct vc_data *vc, void (*rotate)(const u8 *, u8 *, u32, u32))
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    u8 *upright = static_cast<u8 *>(kmalloc(glyph_pitch(gw) * gh, GFP_ATOMIC));
    if (!upright)
        return false;
    upright_mask(upright, vc);
    rotate(upright, mask, gw, gh);
    kfree(upright);
    return true;
}

// Moves the cursor down by the lines scrolled back. With 25 rows and 3 lines, row 10 becomes 13,
// while row 22 would become 25 and is off the screen; the caller must then draw no cursor.
bool cursor_row(struct vc_data *vc, struct fbcon_ops *ops, int *y, int softback_lines)
{
    if (!softback_lines)
        return true;
    if (*y + softback_lines >= static_cast<int>(vc->vc_rows)) {
        // Scrolled back so far that the cursor lies below the screen.
        ops->cursor_flash = 0;
        return false;
    }
    *y += softback_lines;
    return true;
}

// Has the form of a mask_fn so that cursor_request can call it. It allocates nothing and so cannot
// fail.
bool upright_mask(u8 *mask, const struct vc_data *vc)
{
    build_cursor_mask(mask, static_cast<int>(vc->vc_cursor_type), glyph_pitch(vc->vc_font.width),
                      static_cast<int>(vc->vc_font.height));
    return true;
}

// Compares the wanted cursor with the remembered state and flags the parts that differ, so the
// driver can tell what to reprogram. A pending reset flags them all. The geometry is in pixels.
void cursor_request(struct vc_data *vc, struct fb_info *info, int mode, const u8 *src, u16 c,
                    const struct cursor_geometry &g, attr_fn attr, mask_fn make_mask)
{
    struct fbcon_ops *ops = ops_of(info);
    // The state is the driver's view of its cursor: it is changed only
    // once the request is sure to be made, or a failed allocation below
    // would leave it describing a cursor never set.
    struct fb_cursor st = ops->cursor_state;
    u32 cellsize = glyph_pitch(g.width) * g.height;
    bool reset = ops->cursor_reset;
    struct fb_cursor cursor = {};
    const char *glyph = reinterpret_cast<const char *>(src);
    // The state remembers the address of the glyph in the font, not that of the altered copy made
    // below, so the comparison tells whether the glyph changed.
    if (st.image.data != glyph || reset) {
        st.image.data = glyph;
        cursor.set |= FB_CUR_SETIMAGE;
    }
    if (attr_applies(info, c)) {
        u8 *dst = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC));
        if (!dst)
            return;
        // The old copy is freed only once the new one exists. The new one stays owned by ops, so
        // the image data outlives this call.
        kfree(ops->cursor_data);
        ops->cursor_data = dst;
        attr(dst, src, c, vc);
        src = dst;
    }
    if (st.image.fg_color != static_cast<u32>(g.fg) || st.image.bg_color != static_cast<u32>(g.bg) ||
        reset) {
        st.image.fg_color = g.fg;
        st.image.bg_color = g.bg;
        cursor.set |= FB_CUR_SETCMAP;
    }
    if (st.image.dx != g.x || st.image.dy != g.y || reset) {
        st.image.dx = g.x;
        st.image.dy = g.y;
        cursor.set |= FB_CUR_SETPOS;
    }
    if (st.image.width != g.width || st.image.height != g.height || reset) {
        st.image.width = g.width;
        st.image.height = g.height;
        cursor.set |= FB_CUR_SETSIZE;
    }
    if (st.hot.x || st.hot.y || reset) {
        st.hot.x = st.hot.y = 0;
        cursor.set |= FB_CUR_SETHOT;
    }
    // The mask depends on the cell size and the cursor type, so a change in either builds a new
    // one. If that fails, the old mask is still in place, because it is freed only after the new
    // one is ready.
    if ((cursor.set & FB_CUR_SETSIZE) || static_cast<int>(vc->vc_cursor_type) != ops->p->cursor_shape ||
        !st.mask || reset) {
        u8 *mask = static_cast<u8 *>(kzalloc(cellsize, GFP_ATOMIC));
        if (!mask || !make_mask(mask, vc)) {
            kfree(mask);
            return;
        }
        kfree(const_cast<char *>(ops->cursor_state.mask));
        st.mask = reinterpret_cast<const char *>(mask);
        ops->p->cursor_shape = static_cast<int>(vc->vc_cursor_type);
        cursor.set |= FB_CUR_SETSHAPE;
    }
    st.enable = mode != CM_ERASE && !(vc->vc_cursor_type & 0x10);
    ops->cursor_state = st;
    cursor.image = st.image;
    cursor.image.data = reinterpret_cast<const char *>(src);
    cursor.image.depth = 1;
    cursor.hot = st.hot;
    cursor.mask = st.mask;
    cursor.enable = st.enable;
    cursor.rop = ROP_XOR;
    // The same request is drawn in software when the driver has no cursor hook or its hook returns
    // non-zero.
    if (!info->fbops->fb_cursor || info->fbops->fb_cursor(info, &cursor))
        soft_cursor(info, &cursor);
    ops->cursor_reset = 0;
}

} // namespace fbcon

using namespace fbcon;

extern "C" {

static void bit_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
               int height, int width)
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    struct fb_copyarea area = {};
    area.sx = sx * gw;
    area.sy = sy * gh;
    area.dx = dx * gw;
    area.dy = dy * gh;
    area.width = width * gw;
    area.height = height * gh;
    info->fbops->fb_copyarea(info, &area);
}

static void bit_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    struct fb_fillrect region = {};
    region.color = erase_bgcolor(vc, info);
    region.dx = sx * gw;
    region.dy = sy * gh;
    region.width = width * gw;
    region.height = height * gh;
    region.rop = ROP_COPY;
    info->fbops->fb_fillrect(info, &region);
}

static void bit_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
               int yy, int xx, int fg, int bg)
{
    struct glyph_run run = { vc->vc_font.data, xx * vc->vc_font.width, yy * vc->vc_font.height,
                             false, false, update_attr };
    draw_glyph_run(vc, info, s, count, fg, bg, run);
}

// Fills the strips that the text grid leaves at the right and the bottom. The grid must fit the
// screen, since the subtractions are unsigned. With 1366 pixels and 170 columns of 8, rw is 6 and
// rs is 1360.
static void bit_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
    u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
    u32 rw = info->var.xres - vc->vc_cols * cw;
    u32 bh = info->var.yres - vc->vc_rows * ch;
    u32 rs = info->var.xres - rw, bs = info->var.yres - bh;
    struct fb_fillrect region = {};
    region.color = erase_bgcolor(vc, info);
    region.rop = ROP_COPY;
    if (rw && !bottom_only) {
        // The right strip spans the whole virtual height, so it stays filled whatever yoffset is
        // panned to. The bottom strip follows the present offsets and ends at rs, leaving the
        // corner to the right strip.
        region.dx = info->var.xoffset + rs;
        region.dy = 0;
        region.width = rw;
        region.height = info->var.yres_virtual;
        info->fbops->fb_fillrect(info, &region);
    }
    if (bh) {
        region.dx = info->var.xoffset;
        region.dy = info->var.yoffset + bs;
        region.width = rs;
        region.height = bh;
        info->fbops->fb_fillrect(info, &region);
    }
}

static void bit_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
                int bg)
{
    struct fbcon_ops *ops = ops_of(info);
    u32 gw = vc->vc_font.width, gh = vc->vc_font.height;
    int y = real_y(ops->p, static_cast<int>(vc->vc_y));
    if (!cursor_row(vc, ops, &y, softback_lines))
        return;
    u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
    // The character number without its attribute bits indexes the font: with 8x16 glyphs,
    // character 65 starts at byte 1040.
    const u8 *src = vc->vc_font.data + (c & glyph_mask(vc)) * (glyph_pitch(gw) * gh);
    struct cursor_geometry g = { vc->vc_x * gw, static_cast<u32>(y) * gh, gw, gh, fg, bg };
    cursor_request(vc, info, mode, src, c, g, update_attr, upright_mask);
}

static int bit_update_start(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    return pan_from_ops(info, ops, ops->var.xoffset, ops->var.yoffset);
}

} // extern "C"

// Installs the upright set and then lets fbcon_set_rotate change it when ops->rotate is not 0, so
// rotate must be set before this call. A null rotate_font tells rotate_font_or_upright that no
// glyphs need turning.
extern "C" void fbcon_set_bitops(struct fbcon_ops *ops)
{
    ops->bmove = bit_bmove;
    ops->clear = bit_clear;
    ops->putcs = bit_putcs;
    ops->clear_margins = bit_clear_margins;
    ops->cursor = bit_cursor;
    ops->update_start = bit_update_start;
    ops->rotate_font = nullptr;
    if (ops->rotate)
        fbcon_set_rotate(ops);
}
EXPORT_SYMBOL(fbcon_set_bitops);
