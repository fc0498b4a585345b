// Scrolling and redraw of the frame-buffer console: the scroll modes
// (copying, panning, wrapping the window through a taller virtual screen,
// redrawing what changed), clear, block moves and text in character cells,
// the hardware scroll-back and the software scroll-back ring, under the
// console lock.
#include "fbcon.h"
#include <tovra/console.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/vt_buffer.h>
#include <tovra/vt_kern.h>
#include <uapi/tovra/kd.h>

extern "C" {
int scrollback_phys_max, scrollback_max, scrollback_current;
unsigned long softback_buf, softback_curr, softback_in, softback_top, softback_end;
int softback_lines;
}

namespace fbcon {

// ---- scroll-back ring ----

bool softback_on() { return softback_top != 0; }

void softback_reset()
{
    softback_in = softback_top = softback_curr = softback_buf;
    softback_lines = 0;
}

// After a change of the foreground console's row size: rows of another
// size cannot be shown, and would not tile the ring, so it starts empty.
void softback_fit(unsigned long row)
{
    if (!softback_buf || fbcon_softback_size <= 0 || !row)
        return;
    int l = fbcon_softback_size / static_cast<int>(row);
    if (l > 5) {
        unsigned long end = softback_buf + static_cast<unsigned long>(l) * row;
        if (end != softback_end || !softback_top) {
            softback_end = end;
            softback_reset();
        }
    } else {
        softback_top = 0;
    }
}

void fbcon_update_softback(struct vc_data *vc)
{
    softback_fit(vc->vc_size_row);
}

u16 *next_row(const struct vc_data *vc, u16 *row)
{
    unsigned long a = reinterpret_cast<unsigned long>(row) + vc->vc_size_row;
    if (a == softback_end)
        a = softback_buf;
    if (a == softback_in)
        a = vc->vc_origin;
    return reinterpret_cast<u16 *>(a);
}

u16 *view_start(const struct vc_data *vc, unsigned long at)
{
    return reinterpret_cast<u16 *>(at == softback_in ? vc->vc_origin : at);
}

void fbcon_putcs_run(struct vc_data *vc, const u16 *s, int count, int y, int x);

namespace {

// Draws screen row `line` from s in runs of one attribute. With d, cells
// equal to what d holds are skipped, and `store` copies s into d as it goes.
void redraw_row(struct vc_data *vc, const u16 *s, u16 *d, int line, bool store)
{
    const u16 *start = s, *le = s + vc->vc_cols;
    int x = 0;
    u16 attr = 1;
    for (; s < le; s++) {
        u16 c = scr_readw(s);
        if (attr != (c & 0xff00)) {
            attr = c & 0xff00;
            if (s > start) {
                fbcon_putcs_run(vc, start, static_cast<int>(s - start), line, x);
                x += static_cast<int>(s - start);
                start = s;
            }
        }
        if (d) {
            if (c == scr_readw(d)) {
                if (s > start) {
                    fbcon_putcs_run(vc, start, static_cast<int>(s - start), line, x);
                    x += static_cast<int>(s - start) + 1;
                    start = s + 1;
                } else {
                    x++;
                    start++;
                }
            }
            if (store)
                scr_writew(c, d);
            d++;
        }
        console_conditional_schedule();
    }
    if (s > start)
        fbcon_putcs_run(vc, start, static_cast<int>(s - start), line, x);
}

} // namespace

void fbcon_redraw_softback(struct vc_data *vc, int delta)
{
    int rows = static_cast<int>(vc->vc_rows);
    unsigned long row = vc->vc_size_row;
    // A count from user space may be any int: one past the ring's length
    // ends at its top or its bottom all the same, and would overflow the
    // offset below.
    const int ring_rows = static_cast<int>((softback_end - softback_buf) / row);
    delta = clamp(delta, -ring_rows, ring_rows);
    u16 *d = view_start(vc, softback_curr);
    unsigned long n = softback_curr + static_cast<long>(delta) * static_cast<long>(row);
    softback_lines -= delta;
    if (delta < 0) {
        if (softback_curr < softback_top && n < softback_buf) {
            n += softback_end - softback_buf;
            if (n < softback_top) {
                softback_lines -= static_cast<int>((softback_top - n) / row);
                n = softback_top;
            }
        } else if (softback_curr >= softback_top && n < softback_top) {
            softback_lines -= static_cast<int>((softback_top - n) / row);
            n = softback_top;
        }
    } else {
        if (softback_curr > softback_in && n >= softback_end) {
            n += softback_buf - softback_end;
            if (n > softback_in) {
                n = softback_in;
                softback_lines = 0;
            }
        } else if (softback_curr <= softback_in && n > softback_in) {
            n = softback_in;
            softback_lines = 0;
        }
    }
    if (n == softback_curr)
        return;
    softback_curr = n;
    u16 *s = view_start(vc, softback_curr);
    for (int line = 0; line < rows; line++) {
        redraw_row(vc, s, d, line, false);
        s = next_row(vc, s);
        d = next_row(vc, d);
        console_conditional_schedule();
    }
}

// ---- drawing entry points ----

void fbcon_putcs_run(struct vc_data *vc, const u16 *s, int count, int y, int x)
{
    struct fb_info *info = info_of(vc);
    if (!count || fbcon_is_inactive(vc, info))
        return;
    struct fbcon_ops *ops = ops_of(info);
    struct display *p = &fb_display[vc->vc_num];
    u16 c = scr_readw(s);
    ops->putcs(vc, info, s, count, real_y(p, y), x, get_color(vc, info, c, true),
               get_color(vc, info, c, false));
}

extern "C" {

void fbcon_putcs(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos)
{
    fbcon_putcs_run(vc, s, count, ypos, xpos);
}

void fbcon_putc(struct vc_data *vc, int c, int ypos, int xpos)
{
    u16 chr;
    scr_writew(static_cast<u16>(c), &chr);
    fbcon_putcs(vc, &chr, 1, ypos, xpos);
}

void fbcon_clear(struct vc_data *vc, int sy, int sx, int height, int width)
{
    struct fb_info *info = info_of(vc);
    if (fbcon_is_inactive(vc, info) || !height || !width)
        return;
    struct fbcon_ops *ops = ops_of(info);
    struct display *p = &fb_display[vc->vc_num];
    // The logo may reach into the margins.
    if (sy < static_cast<int>(vc->vc_top) && static_cast<int>(vc->vc_top) == logo_lines) {
        vc->vc_top = 0;
        fbcon_clear_margins(vc, 0);
    }
    int y_break = p->vrows - p->yscroll;
    if (sy < y_break && sy + height - 1 >= y_break) {
        int b = y_break - sy;
        ops->clear(vc, info, real_y(p, sy), sx, b, width);
        ops->clear(vc, info, real_y(p, sy + b), sx, height - b, width);
    } else {
        ops->clear(vc, info, real_y(p, sy), sx, height, width);
    }
}

} // extern "C"

void fbcon_bmove_rec(struct vc_data *vc, struct display *p, int sy, int sx, int dy, int dx,
                     int height, int width, int y_break)
{
    struct fb_info *info = info_of(vc);
    struct fbcon_ops *ops = ops_of(info);
    if (sy < y_break && sy + height > y_break) {
        int b = y_break - sy;
        if (dy < sy) {
            fbcon_bmove_rec(vc, p, sy, sx, dy, dx, b, width, y_break);
            fbcon_bmove_rec(vc, p, sy + b, sx, dy + b, dx, height - b, width, y_break);
        } else {
            fbcon_bmove_rec(vc, p, sy + b, sx, dy + b, dx, height - b, width, y_break);
            fbcon_bmove_rec(vc, p, sy, sx, dy, dx, b, width, y_break);
        }
        return;
    }
    if (dy < y_break && dy + height > y_break) {
        int b = y_break - dy;
        if (dy < sy) {
            fbcon_bmove_rec(vc, p, sy, sx, dy, dx, b, width, y_break);
            fbcon_bmove_rec(vc, p, sy + b, sx, dy + b, dx, height - b, width, y_break);
        } else {
            fbcon_bmove_rec(vc, p, sy + b, sx, dy + b, dx, height - b, width, y_break);
            fbcon_bmove_rec(vc, p, sy, sx, dy, dx, b, width, y_break);
        }
        return;
    }
    ops->bmove(vc, info, real_y(p, sy), sx, real_y(p, dy), dx, height, width);
}

extern "C" {

void fbcon_bmove(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width)
{
    struct fb_info *info = info_of(vc);
    if (fbcon_is_inactive(vc, info) || !width || !height)
        return;
    struct display *p = &fb_display[vc->vc_num];
    fbcon_bmove_rec(vc, p, sy, sx, dy, dx, height, width, p->vrows - p->yscroll);
}

// Draws the rows of the buffer that differ from what the screen shows,
// moving the buffer by `offset` cells as it goes.
void fbcon_redraw(struct vc_data *vc, int line, int count, int offset)
{
    unsigned short *d = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * line);
    unsigned short *s = d + offset;
    while (count--) {
        redraw_row(vc, s, d, line, true);
        console_conditional_schedule();
        if (offset > 0) {
            line++;
            s += vc->vc_cols;
            d += vc->vc_cols;
        } else {
            line--;
            // Upwards: to the start of the row above.
            s -= vc->vc_cols;
            d -= vc->vc_cols;
        }
    }
}

// As fbcon_redraw, but moves differing runs on the screen instead of drawing.
void fbcon_redraw_blit(struct vc_data *vc, struct fb_info *info, int line, int count, int ycount)
{
    struct fbcon_ops *ops = ops_of(info);
    unsigned short *d = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * line);
    unsigned short *s = d + ycount * static_cast<int>(vc->vc_cols);
    int offset = ycount;
    while (count--) {
        unsigned short *start = s, *le = s + vc->vc_cols;
        int x = 0;
        do {
            u16 c = scr_readw(s);
            if (c == scr_readw(d)) {
                if (s > start) {
                    ops->bmove(vc, info, line + ycount, x, line, x, 1, static_cast<int>(s - start));
                    x += static_cast<int>(s - start) + 1;
                    start = s + 1;
                } else {
                    x++;
                    start++;
                }
            }
            scr_writew(c, d);
            console_conditional_schedule();
            s++;
            d++;
        } while (s < le);
        if (s > start)
            ops->bmove(vc, info, line + ycount, x, line, x, 1, static_cast<int>(s - start));
        console_conditional_schedule();
        if (offset > 0) {
            line++;
        } else {
            line--;
            s -= vc->vc_cols * 2;
            d -= vc->vc_cols * 2;
        }
    }
}

void fbcon_redraw_move(struct vc_data *vc, int line, int count, int dy)
{
    const u16 *s = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * line);
    for (; count--; s += vc->vc_cols, dy++) {
        redraw_row(vc, s, nullptr, dy, false);
        console_conditional_schedule();
    }
}

} // extern "C"

void update_start_at(struct vc_data *vc, struct fb_info *info, struct display *p)
{
    struct fbcon_ops *ops = ops_of(info);
    ops->var.xoffset = 0;
    ops->var.yoffset = p->yscroll * vc->vc_font.height;
    ops->update_start(info);
}

void scrollback_up(int count)
{
    scrollback_max += count;
    if (scrollback_max > scrollback_phys_max)
        scrollback_max = scrollback_phys_max;
    scrollback_current = 0;
}

void scrollback_down(int count)
{
    scrollback_max -= count;
    if (scrollback_max < 0)
        scrollback_max = 0;
    scrollback_current = 0;
}

void ywrap_up(struct vc_data *vc, struct fb_info *info, struct display *p, int count)
{
    struct fbcon_ops *ops = ops_of(info);
    p->yscroll += count;
    if (p->yscroll >= p->vrows)
        p->yscroll -= p->vrows;
    ops->var.vmode |= FB_VMODE_YWRAP;
    update_start_at(vc, info, p);
    scrollback_up(count);
}

void ywrap_down(struct vc_data *vc, struct fb_info *info, struct display *p, int count)
{
    struct fbcon_ops *ops = ops_of(info);
    p->yscroll -= count;
    if (p->yscroll < 0)
        p->yscroll += p->vrows;
    ops->var.vmode |= FB_VMODE_YWRAP;
    update_start_at(vc, info, p);
    scrollback_down(count);
}

void ypan_up(struct vc_data *vc, struct fb_info *info, struct display *p, int count, bool redraw,
             int t)
{
    struct fbcon_ops *ops = ops_of(info);
    int rows = static_cast<int>(vc->vc_rows);
    bool reset = false;
    p->yscroll += count;
    if (p->yscroll > p->vrows - rows) {
        if (!redraw)
            ops->bmove(vc, info, p->vrows - rows, 0, 0, 0, rows, static_cast<int>(vc->vc_cols));
        p->yscroll -= p->vrows - rows;
        reset = true;
    }
    ops->var.vmode &= ~FB_VMODE_YWRAP;
    update_start_at(vc, info, p);
    fbcon_clear_margins(vc, 1);
    // Only rows the buffer holds: those below the region are redrawn after.
    if (redraw && reset && rows - count - t > 0)
        fbcon_redraw_move(vc, t + count, rows - count - t, t);
    scrollback_up(count);
}

void ypan_down(struct vc_data *vc, struct fb_info *info, struct display *p, int count, bool redraw,
               int t)
{
    struct fbcon_ops *ops = ops_of(info);
    int rows = static_cast<int>(vc->vc_rows);
    bool reset = false;
    p->yscroll -= count;
    if (p->yscroll < 0) {
        if (!redraw)
            ops->bmove(vc, info, 0, 0, p->vrows - rows, 0, rows, static_cast<int>(vc->vc_cols));
        p->yscroll += p->vrows - rows;
        reset = true;
    }
    ops->var.vmode &= ~FB_VMODE_YWRAP;
    update_start_at(vc, info, p);
    fbcon_clear_margins(vc, 1);
    if (redraw && reset && rows - count - t > 0)
        fbcon_redraw_move(vc, t, rows - count - t, t + count);
    scrollback_down(count);
}

void fill_rows(struct vc_data *vc, int from, int count)
{
    scr_memsetw(reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * from),
                vc->vc_video_erase_char, vc->vc_size_row * count);
}

void softback_push(struct vc_data *vc, int t, int count)
{
    const u16 *src = reinterpret_cast<const u16 *>(vc->vc_origin + vc->vc_size_row * t);
    if ((softback_end - softback_buf) % vc->vc_size_row)
        softback_fit(vc->vc_size_row);
    if (!softback_on())
        return;
    for (int l = 0; l < count; l++) {
        memcpy(reinterpret_cast<void *>(softback_in), src, vc->vc_size_row);
        src += vc->vc_cols;
        softback_in += vc->vc_size_row;
        if (softback_in == softback_end)
            softback_in = softback_buf;
        if (softback_in == softback_top) {
            softback_top += vc->vc_size_row;
            if (softback_top == softback_end)
                softback_top = softback_buf;
        }
    }
    softback_curr = softback_in;
}

extern "C" {

int fbcon_scroll(struct vc_data *vc, int t, int b, int dir, int count)
{
    struct fb_info *info = info_of(vc);
    if (fbcon_is_inactive(vc, info))
        return -EINVAL;
    struct display *p = &fb_display[vc->vc_num];
    int rows = static_cast<int>(vc->vc_rows), cols = static_cast<int>(vc->vc_cols);
    fbcon_cursor(vc, CM_ERASE);
    if (t < 0 || b > rows || t >= b || count <= 0)
        return 0;
    // Never more rows than the region holds: the copies stay inside it.
    if (count > b - t)
        count = b - t;
    int n = b - t - count;
    bool partial = info->flags & FBI_PARTIAL_PAN_OK;
    bool big = n > (3 * rows) / 4;
    bool reads_fast = info->flags & FBI_READS_FAST;
    bool whole = b - t == rows;
    // The two move modes differ only in how the view moves: wrapping or panning.
    bool wrap = p->scrollmode == FBCON_SCROLL_WRAP_MOVE;
    if (dir == SM_UP) {
        if (softback_on() && con_is_visible(vc))
            softback_push(vc, t, count);
        auto redraw_up = [&] {
            fbcon_redraw(vc, t, n, count * cols);
            fbcon_clear(vc, b - count, 0, count, cols);
            fill_rows(vc, b - count, count);
            return 1;
        };
        if (logo_shown >= 0)
            return redraw_up();
        bool pan_ok = p->yscroll + count <= 2 * (p->vrows - rows) &&
                      ((!partial && whole) || (partial && big));
        switch (p->scrollmode) {
        case FBCON_SCROLL_MOVE:
            fbcon_redraw_blit(vc, info, t, n, count);
            fbcon_clear(vc, b - count, 0, count, cols);
            fill_rows(vc, b - count, count);
            return 1;
        case FBCON_SCROLL_WRAP_MOVE:
        case FBCON_SCROLL_PAN_MOVE:
            if (wrap ? big : pan_ok) {
                if (t > 0)
                    fbcon_bmove(vc, 0, 0, count, 0, t, cols);
                if (wrap)
                    ywrap_up(vc, info, p, count);
                else
                    ypan_up(vc, info, p, count, false, t);
                if (b < rows)
                    fbcon_bmove(vc, b - count, 0, b, 0, rows - b, cols);
            } else if (reads_fast) {
                fbcon_bmove(vc, t + count, 0, t, 0, n, cols);
            } else {
                return redraw_up();
            }
            fbcon_clear(vc, b - count, 0, count, cols);
            return 0;
        case FBCON_SCROLL_PAN_REDRAW:
            if (pan_ok) {
                if (t > 0)
                    fbcon_redraw_move(vc, 0, t, count);
                ypan_up(vc, info, p, count, true, t);
                if (b < rows)
                    fbcon_redraw_move(vc, b, rows - b, b);
            } else {
                fbcon_redraw_move(vc, t + count, n, t);
            }
            fbcon_clear(vc, b - count, 0, count, cols);
            return 0;
        case FBCON_SCROLL_REDRAW:
            return redraw_up();
        default:
            return 0;
        }
    }
    if (dir == SM_DOWN) {
        auto redraw_down = [&] {
            fbcon_redraw(vc, b - 1, n, -count * cols);
            fbcon_clear(vc, t, 0, count, cols);
            fill_rows(vc, t, count);
            return 1;
        };
        if (logo_shown >= 0)
            return redraw_down();
        bool pan_ok = count - p->yscroll <= p->vrows - rows &&
                      ((!partial && whole) || (partial && big));
        switch (p->scrollmode) {
        case FBCON_SCROLL_MOVE:
            fbcon_redraw_blit(vc, info, b - 1, n, -count);
            fbcon_clear(vc, t, 0, count, cols);
            fill_rows(vc, t, count);
            return 1;
        case FBCON_SCROLL_WRAP_MOVE:
        case FBCON_SCROLL_PAN_MOVE:
            if (wrap ? big : pan_ok) {
                if (b < rows)
                    fbcon_bmove(vc, b, 0, b - count, 0, rows - b, cols);
                if (wrap)
                    ywrap_down(vc, info, p, count);
                else
                    ypan_down(vc, info, p, count, false, t);
                if (t > 0)
                    fbcon_bmove(vc, count, 0, 0, 0, t, cols);
            } else if (reads_fast) {
                fbcon_bmove(vc, t, 0, t + count, 0, n, cols);
            } else {
                return redraw_down();
            }
            fbcon_clear(vc, t, 0, count, cols);
            return 0;
        case FBCON_SCROLL_PAN_REDRAW:
            if (pan_ok) {
                if (b < rows)
                    fbcon_redraw_move(vc, b, rows - b, b - count);
                ypan_down(vc, info, p, count, true, t);
                if (t > 0)
                    fbcon_redraw_move(vc, count, t, 0);
            } else {
                fbcon_redraw_move(vc, t, n, t + count);
            }
            fbcon_clear(vc, t, 0, count, cols);
            return 0;
        case FBCON_SCROLL_REDRAW:
            return redraw_down();
        default:
            return 0;
        }
    }
    return 0;
}

} // extern "C"

void redraw_all(struct vc_data *vc)
{
    update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_size_row * vc->vc_rows / 2));
}

extern "C" {

int fbcon_scrolldelta(struct vc_data *vc, int lines)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 0;
    struct fbcon_ops *ops = ops_of(info);
    struct display *disp = &fb_display[fg_console];
    if (softback_on()) {
        if (vc->vc_num != fg_console || vc->vc_mode != KD_TEXT || !lines)
            return 0;
        if (logo_shown >= 0) {
            struct vc_data *conp2 = vc_cons[logo_shown].d;
            if (conp2 && static_cast<int>(conp2->vc_top) == logo_lines &&
                conp2->vc_bottom == conp2->vc_rows)
                conp2->vc_top = 0;
            if (logo_shown == vc->vc_num && logo_lines > 0) {
                // The rows the logo covered come back from the ring.
                int i = logo_lines - 1;
                unsigned long p = softback_in;
                u16 *q = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * logo_lines);
                for (; i >= 0 && p != softback_top; i--) {
                    if (p == softback_buf)
                        p = softback_end;
                    p -= vc->vc_size_row;
                    q -= vc->vc_cols;
                    scr_memcpyw(q, reinterpret_cast<u16 *>(p), vc->vc_size_row);
                }
                softback_in = softback_curr = p;
                update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_cols) * logo_lines);
            }
            logo_shown = FBCON_LOGO_CANSHOW;
        }
        fbcon_cursor(vc, CM_ERASE | CURSOR_SOFTBACK);
        fbcon_redraw_softback(vc, lines);
        fbcon_cursor(vc, CM_DRAW | CURSOR_SOFTBACK);
        return 0;
    }
    if (!scrollback_phys_max)
        return -ENOSYS;
    int old = scrollback_current;
    // A count from user space may be any int: the difference does not fit one.
    scrollback_current = static_cast<int>(
        clamp(static_cast<long long>(old) - lines, 0LL, static_cast<long long>(scrollback_max)));
    if (scrollback_current == old || fbcon_is_inactive(vc, info))
        return 0;
    fbcon_cursor(vc, CM_ERASE);
    int offset = disp->yscroll - scrollback_current;
    int limit = disp->vrows;
    switch (disp->scrollmode) {
    case FBCON_SCROLL_WRAP_MOVE:
        info->var.vmode |= FB_VMODE_YWRAP;
        break;
    case FBCON_SCROLL_PAN_MOVE:
    case FBCON_SCROLL_PAN_REDRAW:
        limit -= static_cast<int>(vc->vc_rows);
        info->var.vmode &= ~FB_VMODE_YWRAP;
        break;
    }
    if (offset < 0)
        offset += limit;
    else if (offset >= limit)
        offset -= limit;
    ops->var.xoffset = 0;
    ops->var.yoffset = offset * vc->vc_font.height;
    ops->update_start(info);
    if (!scrollback_current)
        fbcon_cursor(vc, CM_DRAW);
    return 0;
}

unsigned short *fbcon_screen_pos(struct vc_data *vc, int offset)
{
    if (vc->vc_num != fg_console || !softback_lines)
        return reinterpret_cast<u16 *>(vc->vc_origin + offset);
    int line = offset / static_cast<int>(vc->vc_size_row);
    if (line >= softback_lines)
        return reinterpret_cast<u16 *>(vc->vc_origin + offset -
                                        softback_lines * vc->vc_size_row);
    unsigned long p = softback_curr + offset;
    if (p >= softback_end)
        p += softback_buf - softback_end;
    return reinterpret_cast<u16 *>(p);
}

unsigned long fbcon_getxy(struct vc_data *vc, unsigned long pos, int *px, int *py)
{
    unsigned long ret;
    int x, y;
    if (pos >= vc->vc_origin && pos < vc->vc_scr_end) {
        unsigned long offset = (pos - vc->vc_origin) / 2;
        x = static_cast<int>(offset % vc->vc_cols);
        y = static_cast<int>(offset / vc->vc_cols);
        if (vc->vc_num == fg_console)
            y += softback_lines;
        ret = pos + (vc->vc_cols - x) * 2;
    } else if (vc->vc_num == fg_console && softback_lines && softback_on() &&
               pos >= softback_buf && pos < softback_end) {
        unsigned long offset = pos >= softback_curr ? pos - softback_curr
                                                    : pos - softback_buf + softback_end - softback_curr;
        offset /= 2;
        x = static_cast<int>(offset % vc->vc_cols);
        y = static_cast<int>(offset / vc->vc_cols);
        ret = pos + (vc->vc_cols - x) * 2;
        if (ret == softback_end)
            ret = softback_buf;
        if (ret == softback_in)
            ret = vc->vc_origin;
    } else {
        // Should not happen.
        x = y = 0;
        ret = vc->vc_origin;
    }
    if (px)
        *px = x;
    if (py)
        *py = y;
    return ret;
}

void fbcon_invert_region(struct vc_data *vc, u16 *p, int cnt)
{
    while (cnt-- > 0) {
        u16 a = scr_readw(p);
        if (!vc->vc_can_do_color)
            a ^= 0x0800;
        else if (vc->vc_hi_font_mask == 0x100)
            a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
        else
            a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
        scr_writew(a, p++);
        if (softback_end && p == reinterpret_cast<u16 *>(softback_end))
            p = reinterpret_cast<u16 *>(softback_buf);
        if (softback_in && p == reinterpret_cast<u16 *>(softback_in))
            p = reinterpret_cast<u16 *>(vc->vc_origin);
    }
}

} // extern "C"

} // namespace fbcon

using namespace fbcon;

extern "C" void fbcon_clear_margins(struct vc_data *vc, int bottom_only)
{
    struct fb_info *info = info_of(vc);
    if (!fbcon_is_inactive(vc, info))
        ops_of(info)->clear_margins(vc, info, bottom_only);
}

extern "C" int fbcon_set_origin(struct vc_data *vc)
{
    if (softback_lines)
        fbcon_scrolldelta(vc, softback_lines);
    return 0;
}

extern "C" void updatescrollmode(struct display *p, struct fb_info *info, struct vc_data *vc)
{
    struct fbcon_ops *ops = ops_of(info);
    int fh = static_cast<int>(vc->vc_font.height);
    bool upright = !rotated_quarter(ops->rotate);
    int cap = info->flags;
    u16 t = upright ? info->fix.ypanstep : info->fix.xpanstep;
    u16 t2 = upright ? info->fix.ywrapstep : 0;
    int yres = static_cast<int>(upright ? info->var.yres : info->var.xres);
    int vyres = static_cast<int>(upright ? info->var.yres_virtual : info->var.xres_virtual);
    if (!fh) {
        p->vrows = 0;
        p->scrollmode = FBCON_SCROLL_REDRAW;
        return;
    }
    bool good_pan = (cap & FBI_HWACCEL_YPAN) && t && !(fh % t) && vyres > yres;
    bool good_wrap = (cap & FBI_HWACCEL_YWRAP) && t2 && !(fh % t2) && !(vyres % fh) &&
                     !(yres % fh);
    bool reading_fast = cap & FBI_READS_FAST;
    bool fast_copyarea = (cap & FBI_HWACCEL_COPYAREA) && !(cap & FBI_HWACCEL_DISABLED);
    bool fast_imageblit = (cap & FBI_HWACCEL_IMAGEBLIT) && !(cap & FBI_HWACCEL_DISABLED);
    int rows = static_cast<int>(vc->vc_rows);
    p->vrows = vyres / fh;
    if (yres > fh * (rows + 1))
        p->vrows -= (yres - fh * rows) / fh;
    if ((yres % fh) && (vyres % fh < yres % fh))
        p->vrows--;
    // Never fewer virtual rows than the screen shows: real_y must stay inside.
    if (p->vrows < rows)
        p->vrows = rows;
    if (good_wrap || good_pan) {
        if (reading_fast || fast_copyarea)
            p->scrollmode = good_wrap ? FBCON_SCROLL_WRAP_MOVE : FBCON_SCROLL_PAN_MOVE;
        else
            p->scrollmode = good_wrap ? FBCON_SCROLL_REDRAW : FBCON_SCROLL_PAN_REDRAW;
    } else {
        if (reading_fast || (fast_copyarea && !fast_imageblit))
            p->scrollmode = FBCON_SCROLL_MOVE;
        else
            p->scrollmode = FBCON_SCROLL_REDRAW;
    }
}

