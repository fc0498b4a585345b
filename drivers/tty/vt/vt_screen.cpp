// Screen buffers of the virtual consoles: attributes, the cursor, region
// redraws, scrolling, cursor movement, resizing and cell access. Portable:
// the host tests run the emulator on it.
#include "vt_internal.h"
#include <tovra/errno.h>
#include <tovra/selection.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/tty.h>
#include <tovra/vt_buffer.h>

extern "C" {

struct vc vc_cons[MAX_NR_CONSOLES];
int fg_console, last_console, want_console = -1;
int console_blanked;
struct vc_data *master_display_fg;
const struct consw *conswitchp;
int softcursor_original = -1;
int printable;

const unsigned char color_table[16] = { 0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15 };
int default_red[16] = { 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
                        0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff };
int default_grn[16] = { 0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
                        0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff };
int default_blu[16] = { 0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
                        0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff };
int default_utf8 = 1;
int global_cursor_default = -1;
int default_color = 7, default_underline_color = 3, default_italic_color = 2;
int cur_default = CUR_DEFAULT;

ATOMIC_NOTIFIER_HEAD(vt_notifier_list);

int register_vt_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&vt_notifier_list, nb);
}

int unregister_vt_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}

bool vc_cons_allocated(unsigned int i)
{
    return i < MAX_NR_CONSOLES && vc_cons[i].d;
}

} // extern "C"

namespace vt {

void notify_write(struct vc_data *vc, unsigned int c)
{
    // Every byte on the screen comes here: skip the walk while nobody listens.
    if (!READ_ONCE(vt_notifier_list.head))
        return;
    struct vt_notifier_param param = { .vc = vc, .c = c };
    atomic_notifier_call_chain(&vt_notifier_list, VT_WRITE, &param);
}

void notify_update(struct vc_data *vc)
{
    struct vt_notifier_param param = { .vc = vc, .c = 0 };
    atomic_notifier_call_chain(&vt_notifier_list, VT_UPDATE, &param);
}

u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
              u8 italic)
{
    if (vc->vc_sw && vc->vc_sw->con_build_attr)
        return vc->vc_sw->con_build_attr(vc, color, intensity, blink, underline, reverse, italic);
    u8 a = color;
    if (!vc->vc_can_do_color)
        return intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) |
               (blink ? 0x80 : 0);
    if (italic)
        a = (a & 0xf0) | vc->vc_itcolor;
    else if (underline)
        a = (a & 0xf0) | vc->vc_ulcolor;
    else if (intensity == 0)
        a = (a & 0xf0) | vc->vc_halfcolor;
    if (reverse)
        a = (a & 0x88) | (((a >> 4) | (a << 4)) & 0x77);
    if (blink)
        a ^= 0x80;
    if (intensity == 2)
        a ^= 0x08;
    if (vc->vc_hi_font_mask == 0x100)
        a <<= 1;
    return a;
}

extern "C" {

void do_update_region(struct vc_data *vc, unsigned long start, int count)
{
    u16 *p = cell(start);
    int xx, yy;
    unsigned long offset;
    if (!vc->vc_sw->con_getxy) {
        offset = (start - vc->vc_origin) / 2;
        xx = offset % vc->vc_cols;
        yy = offset / vc->vc_cols;
    } else {
        int nxx, nyy;
        start = vc->vc_sw->con_getxy(vc, start, &nxx, &nyy);
        xx = nxx;
        yy = nyy;
    }
    for (;;) {
        u16 attrib = scr_readw(p) & 0xff00;
        int startx = xx;
        u16 *q = p;
        while (xx < (int)vc->vc_cols && count) {
            if (attrib != (scr_readw(p) & 0xff00)) {
                if (p > q)
                    vc->vc_sw->con_putcs(vc, q, p - q, yy, startx);
                startx = xx;
                q = p;
                attrib = scr_readw(p) & 0xff00;
            }
            p++;
            xx++;
            count--;
        }
        if (p > q)
            vc->vc_sw->con_putcs(vc, q, p - q, yy, startx);
        if (!count)
            break;
        xx = 0;
        yy++;
        if (vc->vc_sw->con_getxy) {
            p = cell(start);
            start = vc->vc_sw->con_getxy(vc, start, nullptr, nullptr);
        }
    }
}

void lf(struct vc_data *vc)
{
    if (vc->vc_y + 1 == vc->vc_bottom)
        scrup(vc, vc->vc_top, vc->vc_bottom, 1);
    else if (vc->vc_y < vc->vc_rows - 1) {
        vc->vc_y++;
        vc->vc_pos += vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
    notify_write(vc, '\n');
}

void ri(struct vc_data *vc)
{
    if (vc->vc_y == vc->vc_top)
        scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
    else if (vc->vc_y > 0) {
        vc->vc_y--;
        vc->vc_pos -= vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
}

void cr(struct vc_data *vc)
{
    vc->vc_pos -= vc->vc_x << 1;
    vc->vc_need_wrap = vc->vc_x = 0;
    notify_write(vc, '\r');
}

void bs(struct vc_data *vc)
{
    if (vc->vc_x) {
        vc->vc_pos -= 2;
        vc->vc_x--;
        vc->vc_need_wrap = 0;
        notify_write(vc, '\b');
    }
}

void insert_char(struct vc_data *vc, unsigned int nr)
{
    u16 *p = cell(vc->vc_pos);
    unsigned int rest = vc->vc_cols - vc->vc_x;
    nr = min(nr, rest);
    scr_memmovew(p + nr, p, (rest - nr) * 2);
    scr_memsetw(p, vc->vc_video_erase_char, nr * 2);
    vc->vc_need_wrap = 0;
    if (drawable(vc))
        do_update_region(vc, vc->vc_pos, rest);
}

} // extern "C"

void delete_char(struct vc_data *vc, unsigned int nr)
{
    u16 *p = cell(vc->vc_pos);
    unsigned int rest = vc->vc_cols - vc->vc_x;
    nr = min(nr, rest);
    scr_memcpyw(p, p + nr, (rest - nr) * 2);
    scr_memsetw(p + rest - nr, vc->vc_video_erase_char, nr * 2);
    vc->vc_need_wrap = 0;
    if (drawable(vc))
        do_update_region(vc, vc->vc_pos, rest);
}

void csi_K(struct vc_data *vc, int vpar)
{
    unsigned int count;
    u16 *start = cell(vc->vc_pos);
    switch (vpar) {
    case 0:
        count = vc->vc_cols - vc->vc_x;
        break;
    case 1:
        start -= vc->vc_x;
        count = vc->vc_x + 1;
        break;
    case 2:
        start -= vc->vc_x;
        count = vc->vc_cols;
        break;
    default:
        return;
    }
    scr_memsetw(start, vc->vc_video_erase_char, 2 * count);
    vc->vc_need_wrap = 0;
    if (drawable(vc))
        do_update_region(vc, addr_of(start), count);
}

void csi_X(struct vc_data *vc, int vpar)
{
    unsigned int count = vpar ? (unsigned int)vpar : 1;
    count = min(count, vc->vc_cols - vc->vc_x);
    scr_memsetw(cell(vc->vc_pos), vc->vc_video_erase_char, 2 * count);
    if (drawable(vc))
        vc->vc_sw->con_clear(vc, vc->vc_y, vc->vc_x, 1, count);
    vc->vc_need_wrap = 0;
}

void default_attr(struct vc_data *vc)
{
    vc->vc_intensity = 1;
    vc->vc_italic = 0;
    vc->vc_underline = 0;
    vc->vc_reverse = 0;
    vc->vc_blink = 0;
    vc->vc_color = vc->vc_def_color;
}

void save_cur(struct vc_data *vc)
{
    vc->vc_saved_x = vc->vc_x;
    vc->vc_saved_y = vc->vc_y;
    vc->vc_s_intensity = vc->vc_intensity;
    vc->vc_s_italic = vc->vc_italic;
    vc->vc_s_underline = vc->vc_underline;
    vc->vc_s_blink = vc->vc_blink;
    vc->vc_s_reverse = vc->vc_reverse;
    vc->vc_s_charset = vc->vc_charset;
    vc->vc_s_color = vc->vc_color;
    vc->vc_saved_G0 = vc->vc_G0_charset;
    vc->vc_saved_G1 = vc->vc_G1_charset;
}

void set_origin_raw(struct vc_data *vc)
{
    vc->vc_origin = addr_of(vc->vc_screenbuf);
    vc->vc_visible_origin = vc->vc_origin;
    vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
    vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

} // namespace vt

using namespace vt;

extern "C" {

void update_attr(struct vc_data *vc)
{
    vc->vc_attr = build_attr(vc, vc->vc_color, vc->vc_intensity, vc->vc_blink, vc->vc_underline,
                             vc->vc_reverse ^ vc->vc_decscnm, vc->vc_italic);
    vc->vc_video_erase_char =
        (build_attr(vc, vc->vc_color, 1, vc->vc_blink, 0, vc->vc_decscnm, 0) << 8) | ' ';
}

void clear_buffer_attributes(struct vc_data *vc)
{
    u16 *p = cell(vc->vc_origin);
    int count = vc->vc_screenbuf_size / 2;
    int mask = vc->vc_hi_font_mask | 0xff;
    for (; count > 0; count--, p++)
        scr_writew((scr_readw(p) & mask) | (vc->vc_video_erase_char & ~mask), p);
}

void update_region(struct vc_data *vc, unsigned long start, int count)
{
    WARN_CONSOLE_UNLOCKED();
    if (drawable(vc)) {
        hide_cursor(vc);
        do_update_region(vc, start, count);
        set_cursor(vc);
    }
}

void set_origin(struct vc_data *vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (!con_is_visible(vc) || !vc->vc_sw->con_set_origin || !vc->vc_sw->con_set_origin(vc))
        vc->vc_origin = addr_of(vc->vc_screenbuf);
    vc->vc_visible_origin = vc->vc_origin;
    vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
    vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

void save_screen(struct vc_data *vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (vc->vc_sw->con_save_screen)
        vc->vc_sw->con_save_screen(vc);
}

static void add_softcursor(struct vc_data *vc)
{
    int i = scr_readw(cell(vc->vc_pos));
    u32 type = vc->vc_cursor_type;
    if (!(type & 0x10))
        return;
    if (softcursor_original != -1)
        return;
    softcursor_original = i;
    i |= (type >> 8) & 0xff00;
    i ^= type & 0xff00;
    if ((type & 0x20) && (softcursor_original & 0x7000) == (i & 0x7000))
        i ^= 0x7000;
    if ((type & 0x40) && (i & 0x700) == ((i & 0x7000) >> 4))
        i ^= 0x0700;
    scr_writew(i, cell(vc->vc_pos));
    if (drawable(vc))
        vc->vc_sw->con_putc(vc, i, vc->vc_y, vc->vc_x);
}

void hide_cursor(struct vc_data *vc)
{
    if (vc_is_sel(vc))
        clear_selection();
    vc->vc_sw->con_cursor(vc, CM_ERASE);
    if (softcursor_original != -1) {
        scr_writew(softcursor_original, cell(vc->vc_pos));
        if (drawable(vc))
            vc->vc_sw->con_putc(vc, softcursor_original, vc->vc_y, vc->vc_x);
        softcursor_original = -1;
    }
}

void set_cursor(struct vc_data *vc)
{
    if (!con_is_visible(vc) || vc->vc_num != fg_console || console_blanked || vc->vc_mode == KD_GRAPHICS)
        return;
    if (vc->vc_deccm) {
        if (vc_is_sel(vc))
            clear_selection();
        add_softcursor(vc);
        if ((vc->vc_cursor_type & 0x0f) != CUR_NONE)
            vc->vc_sw->con_cursor(vc, CM_DRAW);
    } else {
        hide_cursor(vc);
    }
}

void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
    if (t + nr >= b)
        nr = b - t - 1;
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (con_is_visible(vc) && vc->vc_sw->con_scroll(vc, t, b, SM_UP, nr))
        return;
    u16 *d = cell(vc->vc_origin + vc->vc_size_row * t);
    u16 *s = cell(vc->vc_origin + vc->vc_size_row * (t + nr));
    scr_memmovew(d, s, (b - t - nr) * vc->vc_size_row);
    scr_memsetw(d + (b - t - nr) * vc->vc_cols, vc->vc_video_erase_char, vc->vc_size_row * nr);
}

void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
    if (t + nr >= b)
        nr = b - t - 1;
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (con_is_visible(vc) && vc->vc_sw->con_scroll(vc, t, b, SM_DOWN, nr))
        return;
    u16 *s = cell(vc->vc_origin + vc->vc_size_row * t);
    unsigned int step = vc->vc_cols * nr;
    scr_memmovew(s + step, s, (b - t - nr) * vc->vc_size_row);
    scr_memsetw(s, vc->vc_video_erase_char, 2 * step);
}

void gotoxy(struct vc_data *vc, int new_x, int new_y)
{
    int min_y, max_y;
    if (new_x < 0)
        vc->vc_x = 0;
    else if (new_x >= (int)vc->vc_cols)
        vc->vc_x = vc->vc_cols - 1;
    else
        vc->vc_x = new_x;
    if (vc->vc_decom) {
        min_y = vc->vc_top;
        max_y = vc->vc_bottom;
    } else {
        min_y = 0;
        max_y = vc->vc_rows;
    }
    if (new_y < min_y)
        vc->vc_y = min_y;
    else if (new_y >= max_y)
        vc->vc_y = max_y - 1;
    else
        vc->vc_y = new_y;
    vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
    vc->vc_need_wrap = 0;
}

void gotoxay(struct vc_data *vc, int new_x, int new_y)
{
    gotoxy(vc, new_x, vc->vc_decom ? (int)vc->vc_top + new_y : new_y);
}

void csi_J(struct vc_data *vc, int vpar)
{
    unsigned int count;
    u16 *start;
    switch (vpar) {
    case 0:
        count = (vc->vc_scr_end - vc->vc_pos) >> 1;
        start = cell(vc->vc_pos);
        break;
    case 1:
        count = ((vc->vc_pos - vc->vc_origin) >> 1) + 1;
        start = cell(vc->vc_origin);
        break;
    case 3:
        // The buffer as a whole, including what a scrolled-back view shows.
        scr_memsetw(vc->vc_screenbuf, vc->vc_video_erase_char, vc->vc_screenbuf_size);
        set_origin(vc);
        if (con_is_visible(vc))
            redraw_screen(vc, 0);
        [[fallthrough]];
    case 2:
        count = vc->vc_cols * vc->vc_rows;
        start = cell(vc->vc_origin);
        break;
    default:
        return;
    }
    scr_memsetw(start, vc->vc_video_erase_char, 2 * count);
    if (drawable(vc))
        do_update_region(vc, addr_of(start), count);
    vc->vc_need_wrap = 0;
}

void invert_screen(struct vc_data *vc, int offset, int count, int viewed)
{
    WARN_CONSOLE_UNLOCKED();
    if (offset < 0 || count <= 0)
        return;
    count /= 2;
    if (offset / 2 + count > (int)(vc->vc_screenbuf_size / 2))
        count = vc->vc_screenbuf_size / 2 - offset / 2;
    if (count <= 0)
        return;
    u16 *p = screen_pos(vc, offset / 2, viewed);
    if (vc->vc_sw->con_invert_region) {
        vc->vc_sw->con_invert_region(vc, p, count);
    } else {
        u16 *q = p;
        for (int cnt = count; cnt--; q++) {
            u16 a = scr_readw(q);
            if (!vc->vc_can_do_color)
                a ^= 0x0800;
            else if (vc->vc_hi_font_mask == 0x100)
                a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
            else
                a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
            scr_writew(a, q);
        }
    }
    if (drawable(vc))
        do_update_region(vc, addr_of(p), count);
    notify_update(vc);
}

// The pointer mark: only the shown console has one.
static int old_offset = -1;
static unsigned short old_cell;
static unsigned short oldx, oldy;

void complement_pos(struct vc_data *vc, int offset)
{
    WARN_CONSOLE_UNLOCKED();
    if (old_offset != -1 && old_offset >= 0 && old_offset < (int)vc->vc_screenbuf_size) {
        scr_writew(old_cell, screen_pos(vc, old_offset / 2, 1));
        if (drawable(vc))
            vc->vc_sw->con_putc(vc, old_cell, oldy, oldx);
        notify_update(vc);
    }
    old_offset = offset;
    if (offset != -1 && offset >= 0 && offset < (int)vc->vc_screenbuf_size) {
        u16 *p = screen_pos(vc, offset / 2, 1);
        old_cell = scr_readw(p);
        u16 n = old_cell ^ vc->vc_complement_mask;
        scr_writew(n, p);
        // Kept even when nothing is drawn now: the restore may be drawn.
        oldx = (offset >> 1) % vc->vc_cols;
        oldy = (offset >> 1) / vc->vc_cols;
        if (drawable(vc))
            vc->vc_sw->con_putc(vc, n, oldy, oldx);
        notify_update(vc);
    }
}

u16 screen_glyph(struct vc_data *vc, int offset)
{
    u16 w = scr_readw(screen_pos(vc, offset / 2, 1));
    u16 c = w & 0xff;
    if (w & vc->vc_hi_font_mask)
        c |= 0x100;
    return c;
}

unsigned short *screen_pos(struct vc_data *vc, int w_offset, int viewed)
{
    if (!viewed)
        return cell(vc->vc_origin) + w_offset;
    if (vc->vc_sw->con_screen_pos)
        return vc->vc_sw->con_screen_pos(vc, w_offset * 2);
    return cell(vc->vc_visible_origin) + w_offset;
}

void getconsxy(struct vc_data *vc, unsigned char *p)
{
    p[0] = vc->vc_x;
    p[1] = vc->vc_y;
}

void putconsxy(struct vc_data *vc, unsigned char *p)
{
    hide_cursor(vc);
    gotoxy(vc, p[0], p[1]);
    set_cursor(vc);
}

u16 vcs_scr_readw(struct vc_data *vc, const u16 *org)
{
    if (addr_of(org) == vc->vc_pos && softcursor_original != -1)
        return softcursor_original;
    return scr_readw(org);
}

void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org)
{
    scr_writew(val, org);
    if (addr_of(org) == vc->vc_pos) {
        softcursor_original = -1;
        add_softcursor(vc);
    }
}

void vcs_scr_updated(struct vc_data *vc)
{
    notify_update(vc);
}

void set_palette(struct vc_data *vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_set_palette)
        vc->vc_sw->con_set_palette(vc, color_table);
}

void reset_palette(struct vc_data *vc)
{
    for (int j = 0, k = 0; j < 16; j++) {
        vc->vc_palette[k++] = default_red[j];
        vc->vc_palette[k++] = default_grn[j];
        vc->vc_palette[k++] = default_blu[j];
    }
    set_palette(vc);
}

void redraw_screen(struct vc_data *vc, int is_switch)
{
    WARN_CONSOLE_UNLOCKED();
    if (!vc)
        return;
    int redraw = 0;
    if (is_switch) {
        struct vc_data *old_vc = vc_cons[fg_console].d;
        if (old_vc == vc)
            return;
        if (!con_is_visible(vc))
            redraw = 1;
        *vc->vc_display_fg = vc;
        fg_console = vc->vc_num;
        if (old_vc) {
            hide_cursor(old_vc);
            if (!con_is_visible(old_vc)) {
                save_screen(old_vc);
                set_origin(old_vc);
            }
        }
        switch_notify_active();
    } else {
        hide_cursor(vc);
        redraw = 1;
    }
    if (redraw) {
        int old_was_color = vc->vc_can_do_color;
        set_origin(vc);
        int update = vc->vc_sw->con_switch(vc);
        set_palette(vc);
        if (old_was_color != vc->vc_can_do_color) {
            update_attr(vc);
            clear_buffer_attributes(vc);
        }
        if (update && (vc->vc_mode != KD_GRAPHICS || forced_output(vc)))
            do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
    }
    set_cursor(vc);
    if (is_switch)
        switch_done(vc);
}

// The largest console we agree to: a driver's window must hold the cells
// rows x columns x 2 bytes, and the buffer size must not wrap.
static constexpr unsigned int VC_MAXCOL = 32767, VC_MAXROW = 32767;

int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols, unsigned int lines)
{
    WARN_CONSOLE_UNLOCKED();
    if (!vc)
        return -ENXIO;
    unsigned int user = vc->vc_resize_user;
    vc->vc_resize_user = 0;
    if (cols > VC_MAXCOL || lines > VC_MAXROW)
        return -EINVAL;
    unsigned int new_cols = cols ? cols : vc->vc_cols;
    unsigned int new_rows = lines ? lines : vc->vc_rows;
    unsigned int new_row_size = new_cols << 1;
    unsigned int new_screen_size = new_row_size * new_rows;
    if (new_cols == vc->vc_cols && new_rows == vc->vc_rows)
        return 0;
    if (new_screen_size > (4 << 20))
        return -EINVAL;
    u16 *newscreen = (u16 *)kzalloc(new_screen_size, GFP_USER);
    if (!newscreen)
        return -ENOMEM;
    if (vc->vc_mode == KD_TEXT && vc->vc_sw->con_resize) {
        if (int err = vc->vc_sw->con_resize(vc, new_cols, new_rows, user); err) {
            kfree(newscreen);
            return err;
        }
    }
    // A visible console may draw into its driver's memory: keep the buffer
    // current before copying from it.
    if (con_is_visible(vc))
        save_screen(vc);
    unsigned int old_rows = vc->vc_rows;
    unsigned int old_row_size = vc->vc_size_row;
    unsigned int old_y = vc->vc_y;
    vc->vc_rows = new_rows;
    vc->vc_cols = new_cols;
    vc->vc_size_row = new_row_size;
    vc->vc_screenbuf_size = new_screen_size;

    unsigned int first_copied_row = 0;
    if (old_y > new_rows) {
        if (old_rows - old_y < new_rows)
            first_copied_row = old_rows - new_rows;
        else
            first_copied_row = old_y - new_rows / 2;
    }
    unsigned int rlth = min(old_row_size, new_row_size);
    unsigned int rrem = new_row_size - rlth;
    const u16 *old_origin = vc->vc_screenbuf + first_copied_row * (old_row_size / 2);
    const u16 *old_end = vc->vc_screenbuf + old_rows * (old_row_size / 2);
    u16 *newp = newscreen;
    u16 *new_end = newscreen + new_screen_size / 2;
    update_attr(vc);
    while (old_origin < old_end && newp < new_end) {
        scr_memcpyw(newp, old_origin, rlth);
        newp += rlth / 2;
        if (rrem) {
            scr_memsetw(newp, vc->vc_video_erase_char, rrem);
            newp += rrem / 2;
        }
        old_origin += old_row_size / 2;
    }
    if (new_end > newp)
        scr_memsetw(newp, vc->vc_video_erase_char, (new_end - newp) * 2);
    kfree(vc->vc_screenbuf);
    vc->vc_screenbuf = newscreen;
    set_origin(vc);
    vc->vc_top = 0;
    vc->vc_bottom = vc->vc_rows;
    gotoxy(vc, vc->vc_x, vc->vc_y > first_copied_row ? vc->vc_y - first_copied_row : 0);
    save_cur(vc);
    if (tty) {
        struct winsize ws = {};
        ws.ws_row = vc->vc_rows;
        ws.ws_col = vc->vc_cols;
        ws.ws_ypixel = vc->vc_scan_lines;
        tty_do_resize(tty, &ws);
    }
    if (con_is_visible(vc))
        redraw_screen(vc, 0);
    vt_event_post(VT_EVENT_RESIZE, vc->vc_num, vc->vc_num);
    return 0;
}

int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows)
{
    return vc_do_resize(vc->port.tty, vc, cols, rows);
}

} // extern "C"
