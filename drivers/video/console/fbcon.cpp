// The frame-buffer console: a console driver that shows the virtual
// consoles on registered frame buffers. It binds consoles to frame buffers
// through the frame-buffer notifier, follows their modes, scrolls (by
// copying, panning, wrapping or redrawing), keeps a software scroll-back
// ring, loads fonts, blinks the cursor, blanks and sets the palette.
// Everything runs under the console lock.
#include "fbcon.h"
#include <tovra/console.h>
#include <tovra/consolemap.h>
#include <tovra/crc32.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/font.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/module.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vt_buffer.h>
#include <tovra/vt_kern.h>
#include <uapi/tovra/kd.h>

using namespace fbcon;

extern "C" {
struct display fb_display[FBCON_NR_CONSOLES];
signed char con2fb_map[FBCON_NR_CONSOLES];
signed char con2fb_map_boot[FBCON_NR_CONSOLES];
int info_idx = -1;
int primary_device = -1;
int first_fb_vc = 0;
int last_fb_vc = FBCON_NR_CONSOLES - 1;
int fbcon_is_default = 1;
int map_override;
int initial_rotation;
char fontname[40];
int fbcon_softback_size = 32768;
int fbcon_has_exited;
int fbcon_has_console_bind;
int fbcon_cursor_noblink;
int logo_shown = FBCON_LOGO_CANSHOW;
int logo_lines;
int scrollback_phys_max, scrollback_max, scrollback_current;
unsigned long softback_buf, softback_curr, softback_in, softback_top, softback_end;
int softback_lines;
}

namespace {

struct device *fbcon_device;
int fbcon_has_sysfs;

u16 palette_red[16], palette_green[16], palette_blue[16];
struct fb_cmap palette_cmap = { 0, 16, palette_red, palette_green, palette_blue, nullptr };

constexpr unsigned long BLINK_TICKS = HZ / 5;
const char display_desc[] = "frame buffer device";

struct fb_info *info_of(const struct vc_data *vc)
{
    int idx = con2fb_map[vc->vc_num];
    return idx < 0 ? nullptr : registered_fb[idx];
}

bool rotated_quarter(int rotate)
{
    return rotate == FB_ROTATE_CW || rotate == FB_ROTATE_CCW;
}

// Screen width and height as the console sees them.
u32 screen_w(const struct fb_info *info, int rotate)
{
    return rotated_quarter(rotate) ? info->var.yres : info->var.xres;
}
u32 screen_h(const struct fb_info *info, int rotate)
{
    return rotated_quarter(rotate) ? info->var.xres : info->var.yres;
}

// Whether the console's grid lies within the screen: a console that does
// not fit (its mode shrank, a resize failed half-way) draws nothing.
bool grid_fits(const struct vc_data *vc, const struct fb_info *info, const struct fbcon_ops *ops)
{
    if (!vc->vc_font.width || !vc->vc_font.height || !vc->vc_font.data)
        return false;
    return (u64)vc->vc_cols * vc->vc_font.width <= screen_w(info, ops->rotate) &&
           (u64)vc->vc_rows * vc->vc_font.height <= screen_h(info, ops->rotate);
}

bool fbcon_is_inactive(const struct vc_data *vc, const struct fb_info *info)
{
    if (!info || !info->fbcon_par)
        return true;
    const struct fbcon_ops *ops = ops_of(info);
    if (!grid_fits(vc, info, ops))
        return true;
    return (info->state != FB_STATE_RUNNING || vc->vc_mode != KD_TEXT || ops->graphics) &&
           !(oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0);
}

int get_color(const struct vc_data *vc, const struct fb_info *info, u16 c, bool is_fg)
{
    int depth = fb_get_color_depth(const_cast<struct fb_var_screeninfo *>(&info->var),
                                   const_cast<struct fb_fix_screeninfo *>(&info->fix));
    int color = 0;
    if (console_blanked)
        c = vc->vc_video_erase_char & glyph_mask(vc);
    if (depth != 1)
        color = is_fg ? attr_fgcol(fg_shift(vc), c) : attr_bgcol(fg_shift(vc), c);
    switch (depth) {
    case 1: {
        int col = mono_col(info);
        bool zero_white = info->fix.visual == FB_VISUAL_MONO01;
        int fg = zero_white ? 0 : col, bg = zero_white ? col : 0;
        if (console_blanked)
            fg = bg;
        color = is_fg ? fg : bg;
        break;
    }
    case 2:
        // Four grey levels for the sixteen colours.
        if (color == 0)
            color = 0;
        else if (color <= 6)
            color = 2;
        else if (color <= 8)
            color = 1;
        else
            color = 3;
        break;
    case 3:
        color &= 7;
        break;
    }
    return color;
}

// ---- modes of a console ----

int var_to_display(struct display *disp, const struct fb_var_screeninfo *var, struct fb_info *info)
{
    disp->xres_virtual = var->xres_virtual;
    disp->yres_virtual = var->yres_virtual;
    disp->bits_per_pixel = var->bits_per_pixel;
    disp->grayscale = var->grayscale;
    disp->nonstd = var->nonstd;
    disp->accel_flags = var->accel_flags;
    disp->height = var->height;
    disp->width = var->width;
    disp->red = var->red;
    disp->green = var->green;
    disp->blue = var->blue;
    disp->transp = var->transp;
    disp->rotate = var->rotate;
    disp->mode = fb_match_mode(var, &info->modelist);
    return disp->mode ? 0 : -EINVAL;
}

// The stored mode while it is still an entry of the frame buffer's list:
// entries are freed when the list is rebuilt.
const struct fb_videomode *live_mode(struct fb_info *info, const struct display *disp)
{
    struct fb_modelist *m;
    if (disp->mode)
        list_for_each_entry(m, &info->modelist, list)
            if (&m->mode == disp->mode)
                return disp->mode;
    return nullptr;
}

void display_to_var(struct fb_var_screeninfo *var, const struct display *disp, struct fb_info *info)
{
    if (const struct fb_videomode *mode = live_mode(info, disp))
        fb_videomode_to_var(var, mode);
    else
        *var = info->var;
    var->xres_virtual = disp->xres_virtual;
    var->yres_virtual = disp->yres_virtual;
    var->bits_per_pixel = disp->bits_per_pixel;
    var->grayscale = disp->grayscale;
    var->nonstd = disp->nonstd;
    var->accel_flags = disp->accel_flags;
    var->height = disp->height;
    var->width = disp->width;
    var->red = disp->red;
    var->green = disp->green;
    var->blue = disp->blue;
    var->transp = disp->transp;
    var->rotate = disp->rotate;
}

void set_blitting_type(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    ops->p = &fb_display[vc->vc_num];
    if (info->flags & FBI_TILEBLITTING) {
        fbcon_set_tileops(vc, info);
    } else {
        int r = ops->p->con_rotate;
        ops->rotate = r >= 0 && r < 4 ? r : 0;
        fbcon_set_bitops(ops);
    }
}

void rotate_font_or_upright(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    if (ops->rotate_font && ops->rotate_font(info, vc)) {
        ops->rotate = FB_ROTATE_UR;
        ops->p->con_rotate = FB_ROTATE_UR;
        set_blitting_type(vc, info);
    }
}

void set_par_once(struct fb_info *info, const char *who)
{
    struct fbcon_ops *ops = ops_of(info);
    if (!(ops->flags & FBCON_F_INIT)) {
        if (info->fbops->fb_set_par) {
            int ret = info->fbops->fb_set_par(info);
            if (ret)
                printk(KERN_ERR "%s: detected unhandled fb_set_par error, error code %d\n", who,
                       ret);
        }
        ops->flags |= FBCON_F_INIT;
    }
}

void set_par_report(struct fb_info *info, const char *who)
{
    if (!info->fbops->fb_set_par)
        return;
    if (int ret = info->fbops->fb_set_par(info); ret)
        printk(KERN_ERR "%s: detected unhandled fb_set_par error, error code %d\n", who, ret);
}

// ---- fonts ----

const struct font_desc *boot_font(const struct fb_info *info)
{
    const struct font_desc *font = fontname[0] ? find_font(fontname) : nullptr;
    if (!font)
        font = get_default_font(info->var.xres, info->var.yres, info->pixmap.blit_x,
                                info->pixmap.blit_y);
    return font;
}

void font_put(const u8 *data)
{
    if (data && --REFCOUNT(data) == 0)
        kfree(const_cast<u8 *>(data) - FONT_EXTRA_WORDS * sizeof(u32));
}

void take_font_of(struct vc_data *vc, struct display *p, const struct vc_data *svc,
                  const struct display *sp)
{
    vc->vc_font.data = const_cast<u8 *>(sp->fontdata);
    vc->vc_font.width = svc->vc_font.width;
    vc->vc_font.height = svc->vc_font.height;
    p->fontdata = sp->fontdata;
    p->userfont = sp->userfont;
    if (p->userfont)
        REFCOUNT(p->fontdata)++;
}

void set_colour_masks(struct vc_data *vc, const struct fb_info *info, int charcnt)
{
    vc->vc_can_do_color = fb_get_color_depth(const_cast<struct fb_var_screeninfo *>(&info->var),
                                             const_cast<struct fb_fix_screeninfo *>(&info->fix)) != 1;
    vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    if (charcnt == 256) {
        vc->vc_hi_font_mask = 0;
    } else {
        vc->vc_hi_font_mask = 0x100;
        if (vc->vc_can_do_color)
            vc->vc_complement_mask <<= 1;
    }
}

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

void fbcon_redraw_softback(struct vc_data *vc, int delta)
{
    int rows = static_cast<int>(vc->vc_rows);
    unsigned long row = vc->vc_size_row;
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
        u16 *start = s, *le = s + vc->vc_cols;
        int x = 0;
        u16 attr = 1;
        while (s < le) {
            u16 c = scr_readw(s);
            if (attr != (c & 0xff00)) {
                attr = c & 0xff00;
                if (s > start) {
                    fbcon_putcs_run(vc, start, static_cast<int>(s - start), line, x);
                    x += static_cast<int>(s - start);
                    start = s;
                }
            }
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
            s++;
            d++;
        }
        if (s > start)
            fbcon_putcs_run(vc, start, static_cast<int>(s - start), line, x);
        s = next_row(vc, le - vc->vc_cols);
        d = next_row(vc, d - vc->vc_cols);
        console_conditional_schedule();
    }
}

// ---- cursor blinking ----

void fb_flashcursor(struct work_struct *work)
{
    struct fb_info *info = container_of(work, struct fb_info, queue);
    if (!console_trylock())
        return;
    struct fbcon_ops *ops = ops_of(info);
    struct vc_data *vc = nullptr;
    if (ops && ops->currcon != -1)
        vc = vc_cons[ops->currcon].d;
    if (vc && con_is_visible(vc) && info_of(vc) == info && vc->vc_deccm == 1 &&
        !fbcon_is_inactive(vc, info)) {
        u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
        int mode = (!ops->cursor_flash || ops->cursor_state.enable) ? CM_ERASE : CM_DRAW;
        ops->cursor(vc, info, mode, softback_lines, get_color(vc, info, c, true),
                    get_color(vc, info, c, false));
    }
    console_unlock();
}

void cursor_timer_handler(unsigned long data)
{
    auto *info = reinterpret_cast<struct fb_info *>(data);
    struct fbcon_ops *ops = ops_of(info);
    queue_work(system_power_efficient_wq, &info->queue);
    mod_timer(&ops->cursor_timer, jiffies + BLINK_TICKS);
}

void fbcon_add_cursor_timer(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    if ((!info->queue.func || info->queue.func == fb_flashcursor) &&
        !(ops->flags & FBCON_F_CURSOR_TIMER) && !fbcon_cursor_noblink) {
        if (!info->queue.func)
            INIT_WORK(&info->queue, fb_flashcursor);
        setup_timer(&ops->cursor_timer, cursor_timer_handler, reinterpret_cast<unsigned long>(info));
        mod_timer(&ops->cursor_timer, jiffies + BLINK_TICKS);
        ops->flags |= FBCON_F_CURSOR_TIMER;
    }
}

void fbcon_del_cursor_timer(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    if (info->queue.func == fb_flashcursor && (ops->flags & FBCON_F_CURSOR_TIMER)) {
        del_timer_sync(&ops->cursor_timer);
        ops->flags &= ~FBCON_F_CURSOR_TIMER;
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
        unsigned short *start = s, *le = s + vc->vc_cols;
        int x = 0;
        u16 attr = 1;
        do {
            u16 c = scr_readw(s);
            if (attr != (c & 0xff00)) {
                attr = c & 0xff00;
                if (s > start) {
                    fbcon_putcs_run(vc, start, static_cast<int>(s - start), line, x);
                    x += static_cast<int>(s - start);
                    start = s;
                }
            }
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
            scr_writew(c, d);
            console_conditional_schedule();
            s++;
            d++;
        } while (s < le);
        if (s > start)
            fbcon_putcs_run(vc, start, static_cast<int>(s - start), line, x);
        console_conditional_schedule();
        if (offset > 0) {
            line++;
        } else {
            line--;
            // Upwards: back to the start of the row above.
            s -= vc->vc_cols * 2;
            d -= vc->vc_cols * 2;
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
    unsigned short *s = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * line);
    while (count--) {
        unsigned short *start = s, *le = s + vc->vc_cols;
        int x = 0;
        u16 attr = 1;
        do {
            u16 c = scr_readw(s);
            if (attr != (c & 0xff00)) {
                attr = c & 0xff00;
                if (s > start) {
                    fbcon_putcs_run(vc, start, static_cast<int>(s - start), dy, x);
                    x += static_cast<int>(s - start);
                    start = s;
                }
            }
            console_conditional_schedule();
            s++;
        } while (s < le);
        if (s > start)
            fbcon_putcs_run(vc, start, static_cast<int>(s - start), dy, x);
        console_conditional_schedule();
        dy++;
    }
}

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

void fbcon_cursor(struct vc_data *vc, int mode);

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
            if (big) {
                if (t > 0)
                    fbcon_bmove(vc, 0, 0, count, 0, t, cols);
                ywrap_up(vc, info, p, count);
                if (b < rows)
                    fbcon_bmove(vc, b - count, 0, b, 0, rows - b, cols);
            } else if (reads_fast) {
                fbcon_bmove(vc, t + count, 0, t, 0, n, cols);
            } else {
                return redraw_up();
            }
            fbcon_clear(vc, b - count, 0, count, cols);
            return 0;
        case FBCON_SCROLL_PAN_MOVE:
            if (pan_ok) {
                if (t > 0)
                    fbcon_bmove(vc, 0, 0, count, 0, t, cols);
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
            if (big) {
                if (b < rows)
                    fbcon_bmove(vc, b, 0, b - count, 0, rows - b, cols);
                ywrap_down(vc, info, p, count);
                if (t > 0)
                    fbcon_bmove(vc, count, 0, 0, 0, t, cols);
            } else if (reads_fast) {
                fbcon_bmove(vc, t, 0, t + count, 0, n, cols);
            } else {
                return redraw_down();
            }
            fbcon_clear(vc, t, 0, count, cols);
            return 0;
        case FBCON_SCROLL_PAN_MOVE:
            if (pan_ok) {
                if (b < rows)
                    fbcon_bmove(vc, b, 0, b - count, 0, rows - b, cols);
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

void redraw_all(struct vc_data *vc)
{
    update_region(vc, vc->vc_origin, static_cast<int>(vc->vc_size_row * vc->vc_rows / 2));
}

void fbcon_cursor(struct vc_data *vc, int mode)
{
    struct fb_info *info = info_of(vc);
    if (fbcon_is_inactive(vc, info) || vc->vc_deccm != 1)
        return;
    struct fbcon_ops *ops = ops_of(info);
    if (vc->vc_cursor_type & 0x10)
        fbcon_del_cursor_timer(info);
    else
        fbcon_add_cursor_timer(info);
    int y;
    if (mode & CURSOR_SOFTBACK) {
        mode &= ~CURSOR_SOFTBACK;
        y = softback_lines;
    } else {
        if (softback_lines)
            fbcon_set_origin(vc);
        y = 0;
    }
    ops->cursor_flash = mode != CM_ERASE;
    u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
    ops->cursor(vc, info, mode, y, get_color(vc, info, c, true), get_color(vc, info, c, false));
}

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
    scrollback_current -= lines;
    if (scrollback_current < 0)
        scrollback_current = 0;
    else if (scrollback_current > scrollback_max)
        scrollback_current = scrollback_max;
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

// ---- logo ----

void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows,
                        int new_cols, int new_rows)
{
    if (info->flags & FBI_MODULE) {
        logo_shown = FBCON_LOGO_DONTSHOW;
        return;
    }
    if (!vc->vc_can_do_color)
        vc->vc_video_erase_char &= ~0x0400;
    int logo_height = fb_prepare_logo(info, ops_of(info)->rotate);
    int gh = static_cast<int>(vc->vc_font.height);
    logo_lines = (logo_height + gh - 1) / gh;
    int step = logo_lines * new_cols;
    u16 erase = vc->vc_video_erase_char;
    u16 *r = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * rows);
    u16 *q = r - logo_lines * cols;
    u16 *save = nullptr;
    int cnt = 0;
    if (logo_lines > 0 && logo_lines <= rows) {
        for (; r != q; cnt++)
            if (scr_readw(--r) != erase)
                break;
    }
    if (logo_lines > 0 && r != q && new_rows >= rows + logo_lines) {
        save = static_cast<u16 *>(kmalloc(logo_lines * new_cols * 2, GFP_KERNEL));
        if (save) {
            int i = cols < new_cols ? cols : new_cols;
            scr_memsetw(save, erase, logo_lines * new_cols * 2);
            r = q - step;
            for (cnt = 0; cnt < logo_lines; cnt++, r += i)
                scr_memcpyw(save + cnt * new_cols, r, 2 * i);
            r = q;
        }
    }
    if (logo_lines > 0 && r == q) {
        // Push the text down below the logo.
        r = q - step - cols;
        for (cnt = rows - logo_lines; cnt > 0; cnt--) {
            scr_memcpyw(r + step, r, vc->vc_size_row);
            r -= cols;
        }
        if (!save) {
            int lines;
            if (static_cast<int>(vc->vc_y) + logo_lines >= rows)
                lines = rows - static_cast<int>(vc->vc_y) - 1;
            else
                lines = logo_lines;
            vc->vc_y += lines;
            vc->vc_pos += lines * vc->vc_size_row;
        }
    }
    if (logo_lines > 0) {
        scr_memsetw(reinterpret_cast<u16 *>(vc->vc_origin), erase, vc->vc_size_row * logo_lines);
        if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
            fbcon_clear_margins(vc, 0);
            redraw_all(vc);
        }
    }
    if (save) {
        q = reinterpret_cast<u16 *>(vc->vc_origin + vc->vc_size_row * rows);
        scr_memcpyw(q, save, logo_lines * new_cols * 2);
        vc->vc_y += logo_lines;
        vc->vc_pos += logo_lines * vc->vc_size_row;
        kfree(save);
    }
    if (logo_lines > static_cast<int>(vc->vc_bottom)) {
        logo_shown = FBCON_LOGO_CANSHOW;
        printk(KERN_INFO "fbcon_init: disable boot-logo (boot-logo bigger than screen).\n");
    } else if (logo_shown != FBCON_LOGO_DONTSHOW) {
        logo_shown = FBCON_LOGO_DRAW;
        vc->vc_top = logo_lines;
    }
}

// ---- driver start, consoles, switching ----

int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int unit, int oldidx);

const char *fbcon_startup(void)
{
    if (!num_registered_fb || info_idx == -1)
        return display_desc;
    struct fb_info *info = registered_fb[info_idx];
    if (!info)
        return nullptr;
    struct module *owner = info->fbops->owner;
    if (!try_module_get(owner))
        return nullptr;
    if (info->fbops->fb_open && info->fbops->fb_open(info, 0)) {
        module_put(owner);
        return nullptr;
    }
    auto *ops = static_cast<struct fbcon_ops *>(kzalloc(sizeof(struct fbcon_ops), GFP_KERNEL));
    if (!ops) {
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 0);
        module_put(owner);
        return nullptr;
    }
    ops->currcon = -1;
    ops->graphics = 1;
    ops->cur_rotate = -1;
    info->fbcon_par = ops;
    struct vc_data *vc = vc_cons[fg_console].d;
    struct display *p = &fb_display[fg_console];
    p->con_rotate = initial_rotation;
    set_blitting_type(vc, info);
    if (info->fix.type != FB_TYPE_TEXT) {
        if (fbcon_softback_size > 0) {
            if (!softback_buf) {
                softback_buf = reinterpret_cast<unsigned long>(
                    kmalloc(static_cast<size_t>(fbcon_softback_size), GFP_KERNEL));
                if (!softback_buf) {
                    fbcon_softback_size = 0;
                    softback_top = 0;
                }
            }
        } else if (softback_buf) {
            kfree(reinterpret_cast<void *>(softback_buf));
            softback_buf = 0;
            softback_top = 0;
        }
        if (softback_buf) {
            softback_end = softback_buf + static_cast<unsigned long>(fbcon_softback_size);
            softback_reset();
        }
        softback_lines = 0;
    }
    if (!p->fontdata && !vc->vc_font.data) {
        const struct font_desc *font = boot_font(info);
        vc->vc_font.width = font->width;
        vc->vc_font.height = font->height;
        vc->vc_font.data = const_cast<u8 *>(static_cast<const u8 *>(font->data));
        vc->vc_font.charcount = 256;
        p->fontdata = vc->vc_font.data;
    } else {
        p->fontdata = vc->vc_font.data;
    }
    u32 cols = screen_w(info, ops->rotate) / vc->vc_font.width;
    u32 rows = screen_h(info, ops->rotate) / vc->vc_font.height;
    if (!cols || !rows) {
        // A screen smaller than one glyph shows no text at all.
        info->fbcon_par = nullptr;
        kfree(ops);
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 0);
        module_put(owner);
        return nullptr;
    }
    vc_resize(vc, cols, rows);
    fbcon_add_cursor_timer(info);
    fbcon_has_exited = 0;
    return display_desc;
}

void fbcon_init(struct vc_data *vc, int init)
{
    if (info_idx == -1)
        return;
    struct fb_info *info = info_of(vc);
    if (!info)
        return;
    struct vc_data *svc = *vc->vc_display_fg;
    struct display *p = &fb_display[vc->vc_num];
    bool logo = vc == svc && logo_shown != FBCON_LOGO_DONTSHOW && info->fix.type != FB_TYPE_TEXT;
    if (var_to_display(p, &info->var, info))
        return;
    if (!info->fbcon_par && con2fb_acquire_newinfo(vc, info, vc->vc_num, -1))
        return;
    struct display *t = &fb_display[fg_console];
    if (!p->fontdata) {
        if (t->fontdata && svc) {
            take_font_of(vc, p, svc, t);
        } else {
            const struct font_desc *font = boot_font(info);
            vc->vc_font.width = font->width;
            vc->vc_font.height = font->height;
            vc->vc_font.data = const_cast<u8 *>(static_cast<const u8 *>(font->data));
            p->fontdata = vc->vc_font.data;
            p->userfont = 0;
        }
    }
    int charcnt = p->userfont ? static_cast<int>(FNTCHARCNT(p->fontdata)) : 256;
    vc->vc_font.charcount = charcnt;
    vc->vc_panic_force_write = info->flags & FBI_CAN_FORCE_OUTPUT;
    set_colour_masks(vc, info, charcnt);
    if (svc && !*svc->vc_uni_pagedir_loc)
        con_set_default_unimap(svc);
    if (svc && !*vc->vc_uni_pagedir_loc)
        con_copy_unimap(vc, svc);
    struct fbcon_ops *ops = ops_of(info);
    p->con_rotate = initial_rotation;
    set_blitting_type(vc, info);
    int cols = static_cast<int>(vc->vc_cols), rows = static_cast<int>(vc->vc_rows);
    int new_cols = static_cast<int>(screen_w(info, ops->rotate) / vc->vc_font.width);
    int new_rows = static_cast<int>(screen_h(info, ops->rotate) / vc->vc_font.height);
    if (con_is_visible(vc) && vc->vc_mode == KD_TEXT)
        set_par_once(info, "fbcon_init");
    ops->graphics = 0;
    p->scrollmode = ((info->flags & FBI_HWACCEL_COPYAREA) && !(info->flags & FBI_HWACCEL_DISABLED))
                        ? FBCON_SCROLL_MOVE
                        : FBCON_SCROLL_REDRAW;
    if (new_cols > 0 && new_rows > 0) {
        if (init) {
            vc->vc_cols = new_cols;
            vc->vc_rows = new_rows;
        } else {
            vc_resize(vc, new_cols, new_rows);
        }
    }
    if (logo)
        fbcon_prepare_logo(vc, info, cols, rows, new_cols, new_rows);
    if (vc == svc && softback_buf)
        fbcon_update_softback(vc);
    rotate_font_or_upright(vc, info);
    ops->p = &fb_display[fg_console];
}

void fbcon_free_font(struct display *p, bool freefont, struct vc_data *vc)
{
    if (freefont && p->userfont && p->fontdata) {
        font_put(p->fontdata);
        if (vc && vc->vc_font.data == p->fontdata)
            vc->vc_font.data = nullptr;
    }
    p->fontdata = nullptr;
    p->userfont = 0;
}

void fbcon_exit(void)
{
    if (fbcon_has_exited)
        return;
    kfree(reinterpret_cast<void *>(softback_buf));
    softback_buf = softback_top = softback_end = softback_in = softback_curr = 0;
    softback_lines = 0;
    for (int i = 0; i < FB_MAX; i++) {
        struct fb_info *info = registered_fb[i];
        if (!info)
            continue;
        if (info->queue.func)
            cancel_work_sync(&info->queue);
        int mapped = 0;
        for (int j = first_fb_vc; j <= last_fb_vc; j++)
            if (con2fb_map[j] == i) {
                mapped = 1;
                break;
            }
        if (!mapped)
            continue;
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 0);
        module_put(info->fbops->owner);
        if (struct fbcon_ops *ops = ops_of(info)) {
            fbcon_del_cursor_timer(info);
            kfree(ops->cursor_src);
            kfree(const_cast<char *>(ops->cursor_state.mask));
            kfree(ops->cursor_data);
            kfree(ops->fontbuffer);
            kfree(ops);
            info->fbcon_par = nullptr;
        }
        if (info->queue.func == fb_flashcursor)
            info->queue.func = nullptr;
    }
    fbcon_has_exited = 1;
}

void fbcon_deinit(struct vc_data *vc)
{
    struct display *p = &fb_display[vc->vc_num];
    struct fb_info *info = info_of(vc);
    if (info && info->fbcon_par) {
        if (con_is_visible(vc))
            fbcon_del_cursor_timer(info);
        ops_of(info)->flags &= ~FBCON_F_INIT;
    }
    fbcon_free_font(p, !(info && (info->flags & FBI_FIRMWARE)), vc);
    if (!con_is_bound(&fb_con))
        fbcon_exit();
}

void fbcon_set_palette_of(struct vc_data *vc);

int fbcon_switch(struct vc_data *vc)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 1;
    struct fbcon_ops *ops = ops_of(info);
    struct display *p = &fb_display[vc->vc_num];
    if (softback_on()) {
        if (softback_lines)
            fbcon_set_origin(vc);
        softback_reset();
        fbcon_update_softback(vc);
    }
    if (logo_shown >= 0) {
        struct vc_data *conp2 = vc_cons[logo_shown].d;
        if (conp2 && static_cast<int>(conp2->vc_top) == logo_lines &&
            conp2->vc_bottom == conp2->vc_rows)
            conp2->vc_top = 0;
        logo_shown = FBCON_LOGO_CANSHOW;
    }
    struct fb_info *old_info = nullptr;
    if (ops->currcon != -1 && con2fb_map[ops->currcon] >= 0)
        old_info = registered_fb[con2fb_map[ops->currcon]];
    for (int i = 0; i < FB_MAX; i++)
        if (registered_fb[i] && registered_fb[i]->fbcon_par)
            ops_of(registered_fb[i])->currcon = vc->vc_num;
    struct fb_var_screeninfo var = {};
    if (p->mode) {
        display_to_var(&var, p, info);
        var.activate = FB_ACTIVATE_NOW;
        var.vmode |= info->var.vmode & ~FB_VMODE_MASK;
        // An equal mode is then not applied again.
        info->var.activate = 0;
        fb_set_var(info, &var);
    }
    ops->var = info->var;
    if (old_info && (old_info != info || (info->flags & FBI_ALWAYS_SETPAR))) {
        set_par_report(info, "fbcon_switch");
        if (old_info != info && old_info->fbcon_par)
            fbcon_del_cursor_timer(old_info);
    }
    if (fbcon_is_inactive(vc, info) || ops->blank_state != FB_BLANK_UNBLANK)
        fbcon_del_cursor_timer(info);
    else
        fbcon_add_cursor_timer(info);
    set_blitting_type(vc, info);
    ops->cursor_reset = 1;
    rotate_font_or_upright(vc, info);
    vc->vc_can_do_color = fb_get_color_depth(&info->var, &info->fix) != 1;
    vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    if (p->userfont && p->fontdata && FNTCHARCNT(p->fontdata) > 256)
        vc->vc_complement_mask <<= 1;
    updatescrollmode(p, info, vc);
    switch (p->scrollmode) {
    case FBCON_SCROLL_WRAP_MOVE:
        scrollback_phys_max = p->vrows - static_cast<int>(vc->vc_rows);
        break;
    case FBCON_SCROLL_PAN_MOVE:
    case FBCON_SCROLL_PAN_REDRAW:
        scrollback_phys_max = p->vrows - 2 * static_cast<int>(vc->vc_rows);
        if (scrollback_phys_max < 0)
            scrollback_phys_max = 0;
        break;
    default:
        scrollback_phys_max = 0;
        break;
    }
    scrollback_max = 0;
    scrollback_current = 0;
    if (!fbcon_is_inactive(vc, info)) {
        ops->var.xoffset = ops->var.yoffset = 0;
        p->yscroll = 0;
        ops->update_start(info);
    }
    fbcon_set_palette_of(vc);
    fbcon_clear_margins(vc, 0);
    if (logo_shown == FBCON_LOGO_DRAW) {
        logo_shown = fg_console;
        fb_show_logo(info, ops->rotate);
        update_region(vc, vc->vc_origin + vc->vc_size_row * vc->vc_top,
                      static_cast<int>(vc->vc_size_row * (vc->vc_bottom - vc->vc_top) / 2));
        return 0;
    }
    return 1;
}

int fbcon_resize(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return -EINVAL;
    struct fbcon_ops *ops = ops_of(info);
    struct display *p = &fb_display[vc->vc_num];
    // A grid without rows or columns has nothing to draw on.
    if (!width || !height)
        return -EINVAL;
    u32 fw = vc->vc_font.width, fh = vc->vc_font.height;
    u32 w = width, h = height;
    if (rotated_quarter(ops->rotate)) {
        u32 tmp = w;
        w = h;
        h = tmp;
        tmp = fw;
        fw = fh;
        fh = tmp;
    }
    u64 virt_w = (u64)w * fw, virt_h = (u64)h * fh;
    if (virt_w > 0xffffffffu || virt_h > 0xffffffffu)
        return -EINVAL;
    u32 x_diff = info->var.xres - static_cast<u32>(virt_w);
    u32 y_diff = info->var.yres - static_cast<u32>(virt_h);
    if (info->var.xres < virt_w || info->var.yres < virt_h || x_diff >= fw || y_diff >= fh) {
        struct fb_var_screeninfo var = info->var;
        var.xres = static_cast<u32>(virt_w);
        var.yres = static_cast<u32>(virt_h);
        const struct fb_videomode *mode = fb_find_best_mode(&var, &info->modelist);
        if (!mode)
            return -EINVAL;
        display_to_var(&var, p, info);
        fb_videomode_to_var(&var, mode);
        if (virt_w > var.xres / fw * fw || virt_h > var.yres / fh * fh)
            return -EINVAL;
        if (con_is_visible(vc)) {
            var.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE;
            if (int err = fb_set_var(info, &var); err)
                return err;
        }
        var_to_display(p, &info->var, info);
        ops->var = info->var;
    }
    updatescrollmode(p, info, vc);
    return 0;
}

int fbcon_blank(struct vc_data *vc, int blank, int mode_switch);
int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned int flags);
int fbcon_get_font(struct vc_data *vc, struct console_font *font);
int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name);
int fbcon_copy_font(struct vc_data *vc, int con);
int fbcon_set_palette(struct vc_data *vc, const unsigned char *table);
int fbcon_debug_enter(struct vc_data *vc);
int fbcon_debug_leave(struct vc_data *vc);

} // namespace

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

namespace {

// ---- fonts ----

// Whether glyphs of w x h leave at least one row and one column.
bool font_fits(const struct fb_info *info, int rotate, u32 w, u32 h)
{
    return w && h && screen_w(info, rotate) / w && screen_h(info, rotate) / h;
}

void shift_cells(struct vc_data *vc, bool up)
{
    u16 *cp = vc->vc_screenbuf;
    for (unsigned int i = 0; i < vc->vc_screenbuf_size / 2; i++, cp++) {
        u16 c = scr_readw(cp);
        c = up ? static_cast<u16>(((c & 0xff00) << 1) | (c & 0xff))
               : static_cast<u16>(((c & 0xfe00) >> 1) | (c & 0xff));
        scr_writew(c, cp);
    }
    u16 c = vc->vc_video_erase_char;
    vc->vc_video_erase_char = up ? static_cast<u16>(((c & 0xff00) << 1) | (c & 0xff))
                                 : static_cast<u16>(((c & 0xfe00) >> 1) | (c & 0xff));
    vc->vc_attr = up ? static_cast<u8>(vc->vc_attr << 1) : static_cast<u8>(vc->vc_attr >> 1);
}

void clear_hi_bit(struct vc_data *vc)
{
    u16 *cp = vc->vc_screenbuf;
    for (unsigned int i = 0; i < vc->vc_screenbuf_size / 2; i++, cp++)
        scr_writew(scr_readw(cp) & ~0x100, cp);
    vc->vc_video_erase_char &= ~0x100;
}

// What a glyph switch changes, so that a failed resize can put it back.
struct font_state {
    const u8 *fontdata;
    int userfont;
    struct console_font font;
    u16 hi_font_mask, complement_mask, s_complement_mask, erase_char;
    u8 attr;
    u16 *cells;             // copy of the buffer when the attribute bits move
};

int fbcon_do_set_font(struct vc_data *vc, u32 w, u32 h, const u8 *data, int userfont)
{
    struct fb_info *info = info_of(vc);
    struct fbcon_ops *ops = ops_of(info);
    struct display *p = &fb_display[vc->vc_num];
    if (!font_fits(info, ops->rotate, w, h)) {
        // A glyph larger than the screen would leave no grid to draw on.
        if (userfont && !REFCOUNT(data))
            kfree(const_cast<u8 *>(data) - FONT_EXTRA_WORDS * sizeof(u32));
        return -EINVAL;
    }
    if (con_is_visible(vc) && softback_lines)
        fbcon_set_origin(vc);
    bool resize = w != vc->vc_font.width || h != vc->vc_font.height;
    u32 cnt = userfont ? FNTCHARCNT(data) : 256;
    bool to_256 = vc->vc_hi_font_mask && cnt == 256;
    bool to_512 = !vc->vc_hi_font_mask && cnt == 512;
    struct font_state old = { p->fontdata, p->userfont, vc->vc_font, vc->vc_hi_font_mask,
                              vc->vc_complement_mask, vc->vc_s_complement_mask,
                              vc->vc_video_erase_char, vc->vc_attr, nullptr };
    if (resize && (to_256 || to_512)) {
        old.cells = static_cast<u16 *>(kmalloc(vc->vc_screenbuf_size, GFP_KERNEL));
        if (!old.cells) {
            if (userfont && !REFCOUNT(data))
                kfree(const_cast<u8 *>(data) - FONT_EXTRA_WORDS * sizeof(u32));
            return -ENOMEM;
        }
        memcpy(old.cells, vc->vc_screenbuf, vc->vc_screenbuf_size);
    }
    const u8 *old_data = p->userfont ? p->fontdata : nullptr;
    vc->vc_font.data = const_cast<u8 *>(data);
    p->fontdata = data;
    p->userfont = userfont;
    if (userfont)
        REFCOUNT(data)++;
    vc->vc_font.width = w;
    vc->vc_font.height = h;
    vc->vc_font.charcount = cnt;
    if (to_256) {
        vc->vc_hi_font_mask = 0;
        if (vc->vc_can_do_color) {
            vc->vc_complement_mask >>= 1;
            vc->vc_s_complement_mask >>= 1;
            shift_cells(vc, false);
        }
    } else if (to_512) {
        vc->vc_hi_font_mask = 0x100;
        if (vc->vc_can_do_color) {
            vc->vc_complement_mask <<= 1;
            vc->vc_s_complement_mask <<= 1;
            shift_cells(vc, true);
        } else {
            clear_hi_bit(vc);
        }
    }
    if (resize) {
        u32 cols = screen_w(info, ops->rotate) / w, rows = screen_h(info, ops->rotate) / h;
        if (int err = vc_resize(vc, cols, rows); err) {
            // The old glyphs go back with the grid that still stands.
            if (userfont)
                font_put(data);
            p->fontdata = old.fontdata;
            p->userfont = old.userfont;
            vc->vc_font = old.font;
            vc->vc_hi_font_mask = old.hi_font_mask;
            vc->vc_complement_mask = old.complement_mask;
            vc->vc_s_complement_mask = old.s_complement_mask;
            vc->vc_video_erase_char = old.erase_char;
            vc->vc_attr = old.attr;
            if (old.cells) {
                memcpy(vc->vc_screenbuf, old.cells, vc->vc_screenbuf_size);
                kfree(old.cells);
            }
            return err;
        }
        kfree(old.cells);
        if (con_is_visible(vc) && softback_buf)
            fbcon_update_softback(vc);
    } else if (con_is_visible(vc) && vc->vc_mode == KD_TEXT) {
        fbcon_clear_margins(vc, 0);
        redraw_all(vc);
    }
    font_put(old_data);
    return 0;
}

int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned int)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return -EINVAL;
    u32 charcount = font->charcount;
    u32 w = font->width, h = font->height;
    if (charcount != 256 && charcount != 512)
        return -EINVAL;
    if (w < 1 || w > 32 || h < 1 || h > 32 || !font->data)
        return -EINVAL;
    if (!(info->pixmap.blit_x & (1u << (w - 1))) || !(info->pixmap.blit_y & (1u << (h - 1))))
        return -EINVAL;
    if ((info->flags & FBI_TILEBLITTING) &&
        (!info->tileops->fb_get_tilemax || info->tileops->fb_get_tilemax(info) < static_cast<int>(charcount)))
        return -EINVAL;
    u32 pitch = glyph_pitch(w), size = h * pitch * charcount;
    auto *block = static_cast<u8 *>(kmalloc(FONT_EXTRA_WORDS * sizeof(u32) + size, GFP_USER));
    if (!block)
        return -ENOMEM;
    u8 *new_data = block + FONT_EXTRA_WORDS * sizeof(u32);
    for (u32 i = 0; i < charcount; i++)
        memcpy(new_data + i * h * pitch, font->data + i * 32 * pitch, h * pitch);
    u32 csum = crc32_le(0, new_data, size);
    reinterpret_cast<u32 *>(new_data)[-1] = csum;
    reinterpret_cast<u32 *>(new_data)[-2] = size;
    reinterpret_cast<u32 *>(new_data)[-3] = charcount;
    REFCOUNT(new_data) = 0;
    // One block for every console that loaded the same glyphs.
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        struct vc_data *tmp = vc_cons[i].d;
        const u8 *fd = fb_display[i].fontdata;
        if (tmp && fb_display[i].userfont && fd && FNTCHKSUM(fd) == csum && FNTSIZE(fd) == size &&
            FNTCHARCNT(fd) == charcount && tmp->vc_font.width == w && tmp->vc_font.height == h &&
            !memcmp(fd, new_data, size)) {
            kfree(block);
            new_data = const_cast<u8 *>(fd);
            break;
        }
    }
    return fbcon_do_set_font(vc, w, h, new_data, 1);
}

int fbcon_get_font(struct vc_data *vc, struct console_font *font)
{
    const u8 *fontdata = fb_display[vc->vc_num].fontdata;
    font->width = vc->vc_font.width;
    font->height = vc->vc_font.height;
    font->charcount = vc->vc_hi_font_mask ? 512 : 256;
    if (!font->data || !fontdata)
        return 0;
    u32 pitch = glyph_pitch(font->width);
    u32 slot_pitch = pitch <= 1 ? 1 : pitch <= 2 ? 2 : pitch <= 3 ? 3 : 4;
    u32 cells = font->charcount;
    if (fb_display[vc->vc_num].userfont && FNTCHARCNT(fontdata) < cells)
        cells = FNTCHARCNT(fontdata);
    u8 *out = font->data;
    for (u32 i = 0; i < font->charcount; i++) {
        u8 *slot = out + i * 32 * slot_pitch;
        memset(slot, 0, 32 * slot_pitch);
        if (i >= cells)
            continue;
        for (u32 j = 0; j < font->height && j < 32; j++)
            memcpy(slot + j * slot_pitch, fontdata + (i * font->height + j) * pitch, pitch);
    }
    return 0;
}

int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return -EINVAL;
    const struct font_desc *f;
    if (!name)
        f = get_default_font(info->var.xres, info->var.yres, info->pixmap.blit_x,
                             info->pixmap.blit_y);
    else if (!(f = find_font(name)))
        return -ENOENT;
    font->width = f->width;
    font->height = f->height;
    return fbcon_do_set_font(vc, f->width, f->height, static_cast<const u8 *>(f->data), 0);
}

int fbcon_copy_font(struct vc_data *vc, int con)
{
    if (con < 0 || con >= FBCON_NR_CONSOLES)
        return -EINVAL;
    struct display *od = &fb_display[con];
    struct console_font *f = &vc->vc_font;
    if (!od->fontdata || od->fontdata == f->data)
        return 0;
    // Another console's glyphs at this console's size: only when they match.
    struct vc_data *ovc = vc_cons[con].d;
    if (!ovc || ovc->vc_font.width != f->width || ovc->vc_font.height != f->height)
        return -EINVAL;
    return fbcon_do_set_font(vc, f->width, f->height, od->fontdata, od->userfont);
}

// ---- blanking, palette, debugger ----

void fbcon_generic_blank(struct vc_data *vc, struct fb_info *info, int blank)
{
    if (blank) {
        u16 oldc = vc->vc_video_erase_char;
        vc->vc_video_erase_char &= glyph_mask(vc);
        fbcon_clear(vc, 0, 0, static_cast<int>(vc->vc_rows), static_cast<int>(vc->vc_cols));
        vc->vc_video_erase_char = oldc;
    }
    // Only when free: the device paths take this lock before the console lock.
    if (!mutex_trylock(&info->lock))
        return;
    if (info->fbops) {
        struct fb_event event = { info, &blank };
        fb_notifier_call_chain(FB_EV_CONSOLE_BLANK, &event);
    }
    mutex_unlock(&info->lock);
}

int fbcon_blank(struct vc_data *vc, int blank, int mode_switch)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 0;
    struct fbcon_ops *ops = ops_of(info);
    if (mode_switch) {
        struct fb_var_screeninfo var = info->var;
        ops->graphics = 1;
        if (!blank) {
            var.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE;
            fb_set_var(info, &var);
            ops->graphics = 0;
            ops->var = info->var;
        }
    }
    if (!fbcon_is_inactive(vc, info)) {
        if (ops->blank_state != blank) {
            ops->blank_state = blank;
            fbcon_cursor(vc, blank ? CM_ERASE : CM_DRAW);
            ops->cursor_flash = !blank;
            if (!(info->flags & FBI_USER_EVENT) && fb_blank(info, blank))
                fbcon_generic_blank(vc, info, blank);
        }
        if (!blank)
            redraw_all(vc);
    }
    if (mode_switch || fbcon_is_inactive(vc, info) || ops->blank_state != FB_BLANK_UNBLANK)
        fbcon_del_cursor_timer(info);
    else
        fbcon_add_cursor_timer(info);
    return 0;
}

int fbcon_set_palette(struct vc_data *vc, const unsigned char *table)
{
    struct fb_info *info = info_of(vc);
    if (fbcon_is_inactive(vc, info))
        return -EINVAL;
    if (!con_is_visible(vc))
        return 0;
    int depth = fb_get_color_depth(&info->var, &info->fix);
    if (depth > 3) {
        for (int i = 0, j = 0; i < 16; i++) {
            int k = table[i] & 15;
            u16 v = vc->vc_palette[j++];
            palette_red[k] = static_cast<u16>((v << 8) | v);
            v = vc->vc_palette[j++];
            palette_green[k] = static_cast<u16>((v << 8) | v);
            v = vc->vc_palette[j++];
            palette_blue[k] = static_cast<u16>((v << 8) | v);
        }
        palette_cmap.len = 16;
    } else {
        palette_cmap.len = 1u << depth;
        if (const struct fb_cmap *def = fb_default_cmap(1 << depth))
            fb_copy_cmap(def, &palette_cmap);
    }
    palette_cmap.start = 0;
    return fb_set_cmap(&palette_cmap, info);
}

void fbcon_set_palette_of(struct vc_data *vc)
{
    fbcon_set_palette(vc, color_table);
}

int fbcon_debug_enter(struct vc_data *vc)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 0;
    struct fbcon_ops *ops = ops_of(info);
    ops->save_graphics = ops->graphics;
    ops->graphics = 0;
    if (info->fbops->fb_debug_enter)
        info->fbops->fb_debug_enter(info);
    fbcon_set_palette(vc, color_table);
    return 0;
}

int fbcon_debug_leave(struct vc_data *vc)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 0;
    struct fbcon_ops *ops = ops_of(info);
    ops->graphics = ops->save_graphics;
    if (info->fbops->fb_debug_leave)
        info->fbops->fb_debug_leave(info);
    return 0;
}

} // namespace

extern "C" const struct consw fb_con = {
    .owner = nullptr,
    .con_startup = fbcon_startup,
    .con_init = fbcon_init,
    .con_deinit = fbcon_deinit,
    .con_clear = fbcon_clear,
    .con_putc = fbcon_putc,
    .con_putcs = fbcon_putcs,
    .con_cursor = fbcon_cursor,
    .con_scroll = fbcon_scroll,
    .con_bmove = fbcon_bmove,
    .con_switch = fbcon_switch,
    .con_blank = fbcon_blank,
    .con_font_set = fbcon_set_font,
    .con_font_get = fbcon_get_font,
    .con_font_default = fbcon_set_def_font,
    .con_font_copy = fbcon_copy_font,
    .con_resize = fbcon_resize,
    .con_set_palette = fbcon_set_palette,
    .con_scrolldelta = fbcon_scrolldelta,
    .con_set_origin = fbcon_set_origin,
    .con_save_screen = nullptr,
    .con_build_attr = nullptr,
    .con_invert_region = fbcon_invert_region,
    .con_screen_pos = fbcon_screen_pos,
    .con_getxy = fbcon_getxy,
    .con_debug_enter = fbcon_debug_enter,
    .con_debug_leave = fbcon_debug_leave,
};
EXPORT_SYMBOL(fb_con);

// ---- boot option, take-over, mapping ----

namespace {

int do_fbcon_takeover(int show_logo)
{
    if (!num_registered_fb)
        return -ENODEV;
    if (!show_logo)
        logo_shown = FBCON_LOGO_DONTSHOW;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        con2fb_map[i] = static_cast<signed char>(info_idx);
    int err = do_take_over_console(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
    if (err) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            con2fb_map[i] = -1;
        info_idx = -1;
    } else {
        fbcon_has_console_bind = 1;
    }
    return err;
}

// A one-based console number as an index within the 63 consoles.
int clamp_vc(unsigned long v)
{
    return v == 0 ? 0 : v > FBCON_NR_CONSOLES ? FBCON_NR_CONSOLES - 1 : static_cast<int>(v) - 1;
}

} // namespace

extern "C" int fb_console_setup(char *this_opt)
{
    if (!this_opt || !*this_opt)
        return 1;
    char *options;
    while ((options = strsep(&this_opt, ",")) != nullptr) {
        if (!strncmp(options, "font:", 5))
            strlcpy(fontname, options + 5, sizeof(fontname));
        if (!strncmp(options, "scrollback:", 11)) {
            options += 11;
            if (!*options)
                return 1;
            unsigned long size = simple_strtoul(options, &options, 0);
            if (*options == 'k' || *options == 'K') {
                size *= 1024;
                options++;
            }
            // At most a megabyte: the ring is one allocation.
            fbcon_softback_size = size > (1ul << 20) ? 1 << 20 : static_cast<int>(size);
        }
        if (!strncmp(options, "map:", 4)) {
            options += 4;
            if (*options) {
                for (int i = 0, j = 0; i < FBCON_NR_CONSOLES; i++) {
                    if (!options[j])
                        j = 0;
                    con2fb_map_boot[i] = static_cast<signed char>((options[j++] - '0') % FB_MAX);
                }
                map_override = 1;
            }
            return 1;
        }
        if (!strncmp(options, "vc:", 3)) {
            options += 3;
            // One-based numbers; a range past the 63 consoles is clamped.
            if (*options)
                first_fb_vc = clamp_vc(simple_strtoul(options, &options, 10));
            if (*options++ == '-')
                last_fb_vc = clamp_vc(simple_strtoul(options, &options, 10));
            if (last_fb_vc < first_fb_vc)
                last_fb_vc = first_fb_vc;
            fbcon_is_default = 0;
        }
        if (!strncmp(options, "rotate:", 7)) {
            options += 7;
            if (*options) {
                unsigned long r = simple_strtoul(options, &options, 0);
                initial_rotation = r > 3 ? 0 : static_cast<int>(r);
            }
        }
    }
    return 1;
}
__setup("fbcon=", fb_console_setup);

namespace {

int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int, int)
{
    if (!try_module_get(info->fbops->owner))
        return -ENODEV;
    if (info->fbops->fb_open && info->fbops->fb_open(info, 0)) {
        module_put(info->fbops->owner);
        return -ENODEV;
    }
    auto *ops = static_cast<struct fbcon_ops *>(kzalloc(sizeof(struct fbcon_ops), GFP_KERNEL));
    if (!ops) {
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 0);
        module_put(info->fbops->owner);
        return -ENOMEM;
    }
    ops->currcon = -1;
    ops->cur_rotate = -1;
    info->fbcon_par = ops;
    if (vc)
        set_blitting_type(vc, info);
    return 0;
}

void free_ops(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    fbcon_del_cursor_timer(info);
    kfree(const_cast<char *>(ops->cursor_state.mask));
    kfree(ops->cursor_data);
    kfree(ops->cursor_src);
    kfree(ops->fontbuffer);
    kfree(ops);
    info->fbcon_par = nullptr;
}

int con2fb_release_oldinfo(struct vc_data *vc, struct fb_info *oldinfo, struct fb_info *newinfo,
                           int unit, int oldidx, bool found)
{
    if (oldinfo->fbops->fb_release && oldinfo->fbops->fb_release(oldinfo, 0)) {
        con2fb_map[unit] = static_cast<signed char>(oldidx);
        if (!found && newinfo->fbops->fb_release)
            newinfo->fbops->fb_release(newinfo, 0);
        if (!found) {
            free_ops(newinfo);
            module_put(newinfo->fbops->owner);
        }
        return -ENODEV;
    }
    if (oldinfo->fbcon_par)
        free_ops(oldinfo);
    module_put(oldinfo->fbops->owner);
    // Both may drive the same hardware.
    if (newinfo->fbops->fb_set_par)
        set_par_report(newinfo, "con2fb_release_oldinfo");
    (void)vc;
    return 0;
}

bool search_fb_in_map(int idx)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] == idx)
            return true;
    return false;
}

bool search_for_mapped_con(void)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] != -1)
            return true;
    return false;
}

void fbcon_set_disp(struct fb_info *info, struct fb_var_screeninfo *var, int unit)
{
    struct display *p = &fb_display[unit];
    if (var_to_display(p, var, info))
        return;
    struct vc_data *vc = vc_cons[unit].d;
    if (!vc)
        return;
    struct vc_data *svc = *vc->vc_display_fg;
    struct display *t = &fb_display[svc->vc_num];
    if (!vc->vc_font.data) {
        take_font_of(vc, p, svc, t);
    }
    var->activate = FB_ACTIVATE_NOW;
    info->var.activate = var->activate;
    var->yoffset = info->var.yoffset;
    var->xoffset = info->var.xoffset;
    fb_set_var(info, var);
    struct fbcon_ops *ops = ops_of(info);
    ops->var = info->var;
    int charcnt = p->userfont && p->fontdata ? static_cast<int>(FNTCHARCNT(p->fontdata)) : 256;
    set_colour_masks(vc, info, charcnt);
    if (!*svc->vc_uni_pagedir_loc)
        con_set_default_unimap(svc);
    if (!*vc->vc_uni_pagedir_loc)
        con_copy_unimap(vc, svc);
    u32 cols = screen_w(info, ops->rotate) / vc->vc_font.width;
    u32 rows = screen_h(info, ops->rotate) / vc->vc_font.height;
    if (cols && rows)
        vc_resize(vc, cols, rows);
    if (con_is_visible(vc)) {
        redraw_screen(vc, 0);
        if (softback_buf)
            fbcon_update_softback(vc);
    }
}

void con2fb_init_display(struct vc_data *vc, struct fb_info *info, int unit, bool show_logo)
{
    struct fbcon_ops *ops = ops_of(info);
    ops->currcon = fg_console;
    set_par_once(info, "con2fb_init_display");
    ops->graphics = 0;
    fbcon_set_disp(info, &info->var, unit);
    struct vc_data *fg_vc = vc_cons[fg_console].d;
    struct fb_info *fg_info = info_of(fg_vc);
    if (show_logo && fg_info && fg_info->fbcon_par) {
        fbcon_prepare_logo(fg_vc, fg_info, static_cast<int>(fg_vc->vc_cols),
                           static_cast<int>(fg_vc->vc_rows), static_cast<int>(fg_vc->vc_cols),
                           static_cast<int>(fg_vc->vc_rows));
    }
    redraw_screen(fg_vc, 0);
    (void)vc;
}

} // namespace

extern "C" int set_con2fb_map(int unit, int newidx, int user)
{
    if (unit < first_fb_vc || unit > last_fb_vc || newidx < 0 || newidx >= FB_MAX)
        return -EINVAL;
    struct vc_data *vc = vc_cons[unit].d;
    int oldidx = con2fb_map[unit];
    struct fb_info *info = registered_fb[newidx];
    if (oldidx == newidx)
        return 0;
    if (!info)
        return -EINVAL;
    if (!search_for_mapped_con() || !con_is_bound(&fb_con)) {
        info_idx = newidx;
        return do_fbcon_takeover(0);
    }
    struct fb_info *oldinfo = oldidx >= 0 ? registered_fb[oldidx] : nullptr;
    bool found = search_fb_in_map(newidx);
    int err = 0;
    con2fb_map[unit] = static_cast<signed char>(newidx);
    if (!found) {
        err = con2fb_acquire_newinfo(vc, info, unit, oldidx);
        if (err)
            con2fb_map[unit] = static_cast<signed char>(oldidx);
    }
    if (!err && oldinfo && !search_fb_in_map(oldidx))
        err = con2fb_release_oldinfo(vc, oldinfo, info, unit, oldidx, found);
    if (!err) {
        bool show_logo = fg_console == 0 && !user && logo_shown != FBCON_LOGO_DONTSHOW;
        if (!found)
            fbcon_add_cursor_timer(info);
        con2fb_map_boot[unit] = static_cast<signed char>(newidx);
        con2fb_init_display(vc, info, unit, show_logo);
    }
    if (!search_fb_in_map(info_idx))
        info_idx = newidx;
    return err;
}

// ---- frame-buffer events ----

namespace {

bool shown_here(const struct fb_info *info, const struct vc_data *vc)
{
    return vc && vc->vc_mode == KD_TEXT && info_of(vc) == info;
}

struct vc_data *current_vc(const struct fb_info *info)
{
    const struct fbcon_ops *ops = ops_of(info);
    if (!ops || ops->currcon < 0)
        return nullptr;
    return vc_cons[ops->currcon].d;
}

void fbcon_modechanged(struct fb_info *info)
{
    struct vc_data *vc = current_vc(info);
    if (!shown_here(info, vc))
        return;
    struct fbcon_ops *ops = ops_of(info);
    struct display *p = &fb_display[vc->vc_num];
    set_blitting_type(vc, info);
    if (!con_is_visible(vc))
        return;
    var_to_display(p, &info->var, info);
    ops->var = info->var;
    u32 cols = screen_w(info, ops->rotate) / vc->vc_font.width;
    u32 rows = screen_h(info, ops->rotate) / vc->vc_font.height;
    if (cols && rows)
        vc_resize(vc, cols, rows);
    rotate_font_or_upright(vc, info);
    updatescrollmode(p, info, vc);
    scrollback_max = 0;
    scrollback_current = 0;
    if (!fbcon_is_inactive(vc, info)) {
        ops->var.xoffset = ops->var.yoffset = 0;
        p->yscroll = 0;
        ops->update_start(info);
    }
    fbcon_set_palette(vc, color_table);
    redraw_screen(vc, 0);
    if (softback_buf)
        fbcon_update_softback(vc);
}

void fbcon_set_all_vcs(struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    if (!ops || ops->currcon < 0)
        return;
    bool fg = false;
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        struct vc_data *vc = vc_cons[i].d;
        if (!shown_here(info, vc))
            continue;
        if (con_is_visible(vc)) {
            fg = true;
            continue;
        }
        struct display *p = &fb_display[vc->vc_num];
        set_blitting_type(vc, info);
        var_to_display(p, &info->var, info);
        u32 cols = screen_w(info, ops->rotate) / vc->vc_font.width;
        u32 rows = screen_h(info, ops->rotate) / vc->vc_font.height;
        if (cols && rows)
            vc_resize(vc, cols, rows);
    }
    if (fg)
        fbcon_modechanged(info);
}

void fbcon_new_modelist(struct fb_info *info)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        struct vc_data *vc = vc_cons[i].d;
        if (!vc || info_of(vc) != info || !fb_display[i].mode)
            continue;
        struct fb_var_screeninfo var = {};
        display_to_var(&var, &fb_display[i], info);
        struct fb_videomode vmode;
        fb_var_to_videomode(&vmode, &var);
        const struct fb_videomode *mode = fb_find_nearest_mode(&vmode, &info->modelist);
        if (!mode)
            continue;
        fb_videomode_to_var(&var, mode);
        fbcon_set_disp(info, &var, vc->vc_num);
    }
}

int fbcon_mode_deleted(struct fb_info *info, const struct fb_videomode *mode)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        if (!vc_cons[i].d || con2fb_map[i] < 0 || registered_fb[con2fb_map[i]] != info)
            continue;
        const struct fb_videomode *shown = live_mode(info, &fb_display[i]);
        if (shown && fb_mode_is_equal(shown, mode))
            return 1;
    }
    return 0;
}

void fbcon_remap_all(int idx)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        set_con2fb_map(i, idx, 0);
    if (con_is_bound(&fb_con)) {
        printk(KERN_INFO "fbcon: Remapping primary device, fb%i, to tty %i-%i\n", idx,
               first_fb_vc + 1, last_fb_vc + 1);
        info_idx = idx;
    }
}

int fbcon_fb_registered(struct fb_info *info)
{
    int idx = info->node;
    if (!map_override && primary_device == -1 && fb_is_primary_device(info)) {
        printk(KERN_INFO "fbcon: %s (fb%i) is primary device\n", info->fix.id, idx);
        primary_device = idx;
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            con2fb_map_boot[i] = static_cast<signed char>(primary_device);
        if (con_is_bound(&fb_con)) {
            printk(KERN_INFO "fbcon: Remapping primary device, fb%i, to tty %i-%i\n", idx,
                   first_fb_vc + 1, last_fb_vc + 1);
            info_idx = primary_device;
        }
    }
    if (info_idx == -1) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map_boot[i] == idx) {
                info_idx = idx;
                break;
            }
        if (info_idx != -1)
            return do_fbcon_takeover(1);
        return 0;
    }
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map_boot[i] == idx)
            set_con2fb_map(i, idx, 0);
    return 0;
}

int fbcon_fb_unregistered(struct fb_info *info)
{
    int idx = info->node;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] == idx)
            con2fb_map[i] = -1;
    if (idx == info_idx) {
        info_idx = -1;
        for (int i = 0; i < FB_MAX; i++)
            if (registered_fb[i] && registered_fb[i] != info) {
                info_idx = i;
                break;
            }
    }
    if (info_idx != -1)
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map[i] == -1)
                con2fb_map[i] = static_cast<signed char>(info_idx);
    if (primary_device == idx)
        primary_device = -1;
    // The frame buffer's console record goes with it.
    if (info->fbcon_par) {
        if (info->queue.func == fb_flashcursor)
            fbcon_del_cursor_timer(info);
        free_ops(info);
        if (info->queue.func == fb_flashcursor)
            info->queue.func = nullptr;
    }
    bool others = false;
    for (int i = 0; i < FB_MAX; i++)
        if (registered_fb[i] && registered_fb[i] != info)
            others = true;
    if (!others)
        do_unregister_con_driver(&fb_con);
    return 0;
}

int fbcon_fb_unbind(int idx)
{
    if (!fbcon_has_console_bind)
        return 0;
    int new_idx = -1;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] != idx && con2fb_map[i] != -1) {
            new_idx = con2fb_map[i];
            break;
        }
    if (new_idx != -1) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map[i] == idx)
                set_con2fb_map(i, new_idx, 0);
        return 0;
    }
    int ret = do_unbind_con_driver(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
    if (!ret)
        fbcon_has_console_bind = 0;
    return ret;
}

void fbcon_get_requirement(struct fb_info *info, struct fb_blit_caps *caps)
{
    if (caps->flags) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++) {
            struct vc_data *vc = vc_cons[i].d;
            if (!shown_here(info, vc) || !vc->vc_font.width || !vc->vc_font.height)
                continue;
            caps->x |= 1u << (vc->vc_font.width - 1);
            caps->y |= 1u << (vc->vc_font.height - 1);
            u32 charcnt = fb_display[i].userfont && fb_display[i].fontdata
                              ? FNTCHARCNT(fb_display[i].fontdata) : 256;
            if (caps->len < charcnt)
                caps->len = charcnt;
        }
    } else {
        struct vc_data *vc = vc_cons[fg_console].d;
        if (shown_here(info, vc) && vc->vc_font.width && vc->vc_font.height) {
            caps->x = 1u << (vc->vc_font.width - 1);
            caps->y = 1u << (vc->vc_font.height - 1);
            caps->len = fb_display[fg_console].userfont && fb_display[fg_console].fontdata
                            ? FNTCHARCNT(fb_display[fg_console].fontdata) : 256;
        }
    }
}

} // namespace

extern "C" int fbcon_event_notify(struct notifier_block *, unsigned long action, void *data)
{
    auto *event = static_cast<struct fb_event *>(data);
    struct fb_info *info = event->info;
    if (fbcon_has_exited && action != FB_EV_REGISTERED && action != FB_EV_UNREGISTERED)
        return 0;
    int ret = 0;
    switch (action) {
    case FB_EV_SUSPEND:
    case FB_EV_RESUME:
        if (struct vc_data *vc = current_vc(info); vc && info->fbcon_par) {
            if (action == FB_EV_SUSPEND)
                fbcon_cursor(vc, CM_ERASE);
            else
                redraw_screen(vc, 0);
        }
        break;
    case FB_EV_MODE_CHANGE:
        fbcon_modechanged(info);
        break;
    case FB_EV_MODE_CHANGE_ALL:
        fbcon_set_all_vcs(info);
        break;
    case FB_EV_MODE_DELETE:
        ret = fbcon_mode_deleted(info, static_cast<const struct fb_videomode *>(event->data));
        break;
    case FB_EV_UNBIND:
        ret = fbcon_fb_unbind(info->node);
        break;
    case FB_EV_REGISTERED:
        ret = fbcon_fb_registered(info);
        break;
    case FB_EV_UNREGISTERED:
        ret = fbcon_fb_unregistered(info);
        break;
    case FB_EV_SET_CONSOLE_MAP: {
        auto *con2fb = static_cast<struct fb_con2fbmap *>(event->data);
        ret = set_con2fb_map(static_cast<int>(con2fb->console) - 1,
                             static_cast<int>(con2fb->framebuffer), 1);
        break;
    }
    case FB_EV_GET_CONSOLE_MAP: {
        auto *con2fb = static_cast<struct fb_con2fbmap *>(event->data);
        if (con2fb->console >= 1 && con2fb->console <= FBCON_NR_CONSOLES)
            con2fb->framebuffer = con2fb_map[con2fb->console - 1];
        break;
    }
    case FB_EV_BLANK: {
        struct vc_data *vc = current_vc(info);
        if (!info->fbcon_par || !shown_here(info, vc))
            break;
        int blank = *static_cast<int *>(event->data);
        if (con_is_visible(vc)) {
            if (blank)
                do_blank_screen(0);
            else
                do_unblank_screen(0);
        }
        ops_of(info)->blank_state = blank;
        break;
    }
    case FB_EV_GET_REQUIREMENTS:
        fbcon_get_requirement(info, static_cast<struct fb_blit_caps *>(event->data));
        break;
    case FB_EV_NEW_MODELIST:
        fbcon_new_modelist(info);
        break;
    case FB_EV_REMAP_ALL_CONSOLES:
        fbcon_remap_all(info->node);
        break;
    }
    return ret;
}

struct notifier_block fbcon_event_notifier = {
    .notifier_call = fbcon_event_notify,
};

// ---- sysfs and start-up ----

namespace {

struct fb_info *fg_info(void)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    return vc ? info_of(vc) : nullptr;
}

ssize_t store_rotate(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    if (fbcon_has_exited)
        return static_cast<ssize_t>(count);
    console_lock();
    struct fb_info *info = fg_info();
    if (info && info->fbcon_par) {
        unsigned long rotate = simple_strtoul(buf, nullptr, 0);
        struct fbcon_ops *ops = ops_of(info);
        int c = ops->currcon;
        if (c >= 0 && info_of(vc_cons[c].d) == info) {
            fb_display[c].con_rotate = rotate < 4 ? static_cast<int>(rotate) : 0;
            fbcon_modechanged(info);
        }
    }
    console_unlock();
    return static_cast<ssize_t>(count);
}

ssize_t store_rotate_all(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    if (fbcon_has_exited)
        return static_cast<ssize_t>(count);
    console_lock();
    struct fb_info *info = fg_info();
    if (info && info->fbcon_par) {
        unsigned long rotate = simple_strtoul(buf, nullptr, 0);
        struct fbcon_ops *ops = ops_of(info);
        if (rotate <= 3 && ops->currcon >= 0) {
            for (int i = first_fb_vc; i <= last_fb_vc; i++)
                if (shown_here(info, vc_cons[i].d))
                    fb_display[i].con_rotate = static_cast<int>(rotate);
            fbcon_set_all_vcs(info);
        }
    }
    console_unlock();
    return static_cast<ssize_t>(count);
}

ssize_t show_rotate(struct device *, struct device_attribute *, char *buf)
{
    if (fbcon_has_exited)
        return 0;
    int rotate = 0;
    console_lock();
    struct fb_info *info = fg_info();
    if (info && info->fbcon_par)
        rotate = ops_of(info)->rotate;
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%d\n", rotate);
}

ssize_t show_cursor_blink(struct device *, struct device_attribute *, char *buf)
{
    if (fbcon_has_exited)
        return 0;
    int blink = -1;
    console_lock();
    struct fb_info *info = fg_info();
    if (info && info->fbcon_par)
        blink = (ops_of(info)->flags & FBCON_F_CURSOR_TIMER) ? 1 : 0;
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%d\n", blink);
}

ssize_t store_cursor_blink(struct device *, struct device_attribute *, const char *buf,
                           size_t count)
{
    if (fbcon_has_exited)
        return static_cast<ssize_t>(count);
    console_lock();
    struct fb_info *info = fg_info();
    if (info && info->fbcon_par) {
        if (simple_strtoul(buf, nullptr, 0)) {
            fbcon_cursor_noblink = 0;
            fbcon_add_cursor_timer(info);
        } else {
            fbcon_cursor_noblink = 1;
            fbcon_del_cursor_timer(info);
        }
    }
    console_unlock();
    return static_cast<ssize_t>(count);
}

const struct device_attribute device_attrs[] = {
    __ATTR(rotate, 0644, show_rotate, store_rotate),
    __ATTR(rotate_all, 0200, nullptr, store_rotate_all),
    __ATTR(cursor_blink, 0644, show_cursor_blink, store_cursor_blink),
};

void fbcon_init_device(void)
{
    fbcon_has_sysfs = 1;
    unsigned int i;
    for (i = 0; i < sizeof(device_attrs) / sizeof(device_attrs[0]); i++)
        if (device_create_file(fbcon_device, &device_attrs[i]) < 0)
            break;
    if (i < sizeof(device_attrs) / sizeof(device_attrs[0])) {
        while (i--)
            device_remove_file(fbcon_device, &device_attrs[i]);
        fbcon_has_sysfs = 0;
    }
}

} // namespace

extern "C" int fb_console_init(void)
{
    console_lock();
    fb_register_client(&fbcon_event_notifier);
    fbcon_device = device_create(fb_class, nullptr, MKDEV(0, 0), nullptr, "fbcon");
    if (IS_ERR_OR_NULL(fbcon_device)) {
        printk(KERN_WARNING "Unable to create device for fbcon; errno = %ld\n",
               fbcon_device ? PTR_ERR(fbcon_device) : -ENOMEM);
        fbcon_device = nullptr;
    } else {
        fbcon_init_device();
    }
    for (int i = 0; i < FBCON_NR_CONSOLES; i++)
        con2fb_map[i] = -1;
    console_unlock();
    if (num_registered_fb) {
        console_lock();
        for (int i = 0; i < FB_MAX; i++)
            if (registered_fb[i]) {
                info_idx = i;
                break;
            }
        do_fbcon_takeover(0);
        console_unlock();
    }
    return 0;
}
device_initcall(fb_console_init);
