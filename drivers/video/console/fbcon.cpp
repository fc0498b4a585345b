// The frame-buffer console's core: a console driver that shows the virtual
// consoles on registered frame buffers. It binds consoles to frame buffers
// through the frame-buffer notifier, reads the "fbcon=" options, starts,
// switches and resizes consoles, follows mode changes, and offers the
// rotate and cursor_blink files. Scrolling: fbcon_scroll.cpp; fonts,
// cursor, logo, blanking and palette: fbcon_font.cpp. Everything runs under
// the console lock.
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
// State kept for each virtual console, such as its font, stored mode, scroll method and wanted
// rotation, indexed by vc_num.
struct display fb_display[FBCON_NR_CONSOLES];
// Frame buffer index for each console, with -1 for none. Static storage starts as 0, which is a
// valid index, so fb_console_init fills it with -1.
signed char con2fb_map[FBCON_NR_CONSOLES];
// The wanted mapping, consulted when a frame buffer registers. It is written by the map: option,
// by the choice of a primary device and by set_con2fb_map. Left at zero, it makes the consoles
// wait for frame buffer 0.
signed char con2fb_map_boot[FBCON_NR_CONSOLES];
// The frame buffer that a take-over maps the consoles to. While it is -1, fbcon_init does nothing.
int info_idx = -1;
int primary_device = -1;
// First and last console handled here, zero-based and inclusive; the vc: option can narrow the
// range.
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
// Holds either one of the FBCON_LOGO_ states or, when 0 or more, the number of the console that
// shows the logo.
int logo_shown = FBCON_LOGO_CANSHOW;
int logo_lines;
}

extern "C" {

struct device *fbcon_device;

} // extern "C"

namespace {
int fbcon_has_sysfs;

const char display_desc[] = "frame buffer device";

// Whether the console's grid lies within the screen: a console that does
// not fit (its mode shrank, a resize failed half-way) draws nothing.
bool grid_fits(const struct vc_data *vc, const struct fb_info *info, const struct fbcon_ops *ops)
{
    if (!vc->vc_font.width || !vc->vc_font.height || !vc->vc_font.data)
        return false;
    // The products are formed in 64 bits, so a huge grid cannot wrap round and seem to fit.
    return (u64)vc->vc_cols * vc->vc_font.width <= screen_w(info, ops->rotate) &&
           (u64)vc->vc_rows * vc->vc_font.height <= screen_h(info, ops->rotate);
}

} // namespace

namespace fbcon {

// The result is null both for an unmapped console and for an index whose registration slot is
// empty.
struct fb_info *info_of(const struct vc_data *vc)
{
    int idx = con2fb_map[vc->vc_num];
    return idx < 0 ? nullptr : registered_fb[idx];
}

// True when nothing may be drawn. A missing record or a grid that does not fit forbids drawing
// even during an oops. The other reasons, such as graphics mode, give way when the kernel is
// crashing and the console allows forced output.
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

extern "C" {

// Turns the attribute of c into a value that the display's depth can show. While the screen is
// blanked, the erase character takes the place of c with its attribute bits masked off, so on
// colour depths both foreground and background come out as 0.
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
        // On a blanked monochrome screen the text is hidden by drawing it in the background value.
        if (console_blanked)
            fg = bg;
        color = is_fg ? fg : bg;
        break;
    }
    // Dividing by four would turn colours 1 to 3 into 0 and hide them on black. Here 1 to 6 give
    // 2, 7 and 8 give 1, and 9 to 15 give 3.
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
        // Eight colours remain, so the brightness bit is dropped: colour 12 becomes 4.
        color &= 7;
        break;
    }
    return color;
}

} // extern "C"

// Drops one reference to a loaded font and frees it with the last one. The count lies in the
// header words in front of the glyphs, so the allocation starts FONT_EXTRA_WORDS words before
// data. Built-in fonts have no such header and must not be passed.
void font_put(const u8 *data)
{
    if (data && --REFCOUNT(data) == 0)
        kfree(const_cast<u8 *>(data) - FONT_EXTRA_WORDS * sizeof(u32));
}

// Holds the frame buffer's lock for the length of a scope. Callers must test held before using
// fbops: false means that the lock was not obtained or that the driver's operations are gone.
fb_locked::fb_locked(struct fb_info *i) : info(i)
{
    // The lock is left as it is when already held, since taking it a second time would deadlock.
    if (lock_is_held(&info->lock)) {
        held = info->fbops != nullptr;
        return;
    }
    // The holder may be the task that crashed.
    if (oops_in_progress) {
        taken = mutex_trylock(&info->lock);
        held = taken && info->fbops;
        return;
    }
    taken = held = lock_fb_info(info);
}

fb_locked::~fb_locked()
{
    if (taken)
        unlock_fb_info(info);
}

} // namespace fbcon

namespace {

// ---- modes of a console ----

} // namespace

extern "C" {

// Saves the parts of a mode that a console needs when it is shown again. The fields are copied
// before the mode is looked up, so the -EINVAL for a mode missing from the list still leaves them
// updated, with mode null.
static int var_to_display(struct display *disp, const struct fb_var_screeninfo *var, struct fb_info *info)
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

} // extern "C"

namespace {

// The stored mode while it is still an entry of the frame buffer's list:
// entries are freed when the list is rebuilt.
const struct fb_videomode *live_mode(struct fb_info *info, const struct display *disp)
{
    struct fb_modelist *m;
    // Only addresses are compared. The stored pointer is not read through, because its entry may
    // have been freed.
    if (disp->mode)
        list_for_each_entry(m, &info->modelist, list)
            if (&m->mode == disp->mode)
                return disp->mode;
    return nullptr;
}

} // namespace

extern "C" {

// The reverse of var_to_display. Resolution and timing come from the stored list entry, or from
// the current mode if that entry is gone. The saved fields are written last so that they win over
// what was filled in before.
static void display_to_var(struct fb_var_screeninfo *var, const struct display *disp, struct fb_info *info)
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

} // extern "C"

namespace fbcon {

// Points the shared record at this console's display and picks its drawing operations.
// fbcon_set_bitops reads ops->rotate, so the rotation is stored first; a value outside 0 to 3
// counts as upright.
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

// Turns the font if the drawing set needs it. On failure con_rotate is cleared before
// set_blitting_type runs again, since that function takes the rotation from there and would
// otherwise choose the turned set once more.
void rotate_font_or_upright(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    if (ops->rotate_font && ops->rotate_font(info, vc)) {
        ops->rotate = FB_ROTATE_UR;
        ops->p->con_rotate = FB_ROTATE_UR;
        set_blitting_type(vc, info);
    }
}

} // namespace fbcon

namespace {

// An error from the driver is logged and not returned, so callers carry on regardless. A driver
// without fb_set_par is skipped.
void set_par_report(struct fb_info *info, const char *who)
{
    fb_locked l(info);
    if (!l.held || !info->fbops->fb_set_par)
        return;
    if (int ret = info->fbops->fb_set_par(info); ret)
        printk(KERN_ERR "%s: detected unhandled fb_set_par error, error code %d\n", who, ret);
}

// The flag is set even when the driver reported an error, so the call is not repeated until
// fbcon_deinit clears the flag.
void set_par_once(struct fb_info *info, const char *who)
{
    struct fbcon_ops *ops = ops_of(info);
    if (!(ops->flags & FBCON_F_INIT)) {
        set_par_report(info, who);
        ops->flags |= FBCON_F_INIT;
    }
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

// Shares another console's glyph data instead of copying it. A loaded font gains a reference,
// which fbcon_free_font drops later; a built-in font is not counted. The font that p had before is
// not released, so this is for consoles that have none.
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

// With more than 256 glyphs, bit 8 belongs to the character number and the colour bits move up by
// one. The complement mask 0x7700 then becomes 0xee00.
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

// ---- driver start, consoles, switching ----

} // namespace

extern "C" {

static int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int unit, int oldidx);

// Opens the chosen frame buffer, attaches a new record to it and sizes the foreground console. The
// module reference, fb_open and the record are obtained in that order, and a failure gives back
// whatever was obtained so far. Null reports failure; having no frame buffer yet is not one.
static const char *fbcon_startup(void)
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
    // Marked as busy with graphics until fbcon_init clears this, so fbcon_is_inactive holds back
    // normal drawing while the console is half set up.
    ops->graphics = 1;
    ops->cur_rotate = -1;
    info->fbcon_par = ops;
    struct vc_data *vc = vc_cons[fg_console].d;
    struct display *p = &fb_display[fg_console];
    p->con_rotate = initial_rotation;
    set_blitting_type(vc, info);
    if (info->fix.type != FB_TYPE_TEXT) {
        // A ring left from an earlier start is used again. If the allocation fails, the size
        // becomes 0 and the console runs without scrollback.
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
    // A font the console already has is kept and recorded in the display; otherwise the boot font
    // is installed and counted as 256 glyphs.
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
    // A 1024x768 screen with an 8x16 font gives 128 columns and 48 rows. Pixels left over become
    // the margins that clear_margins fills.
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

// Attaches one console to its mapped frame buffer. The size is computed late because it depends on
// both the font and the rotation, which are settled first. Nothing is set up if the current mode
// matches no entry of the frame buffer's list.
static void fbcon_init(struct vc_data *vc, int init)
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
    // The first console on a frame buffer opens it and creates the record; later ones share that
    // record.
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
    // FNTCHARCNT reads the header that only loaded fonts have, so userfont must be tested first.
    int charcnt = p->userfont ? static_cast<int>(FNTCHARCNT(p->fontdata)) : 256;
    vc->vc_font.charcount = charcnt;
    vc->vc_panic_force_write = info->flags & FBI_CAN_FORCE_OUTPUT;
    set_colour_masks(vc, info, charcnt);
    // The foreground console's Unicode map is made sure of first, because vc then copies it.
    if (svc && !*svc->vc_uni_pagedir_loc)
        con_set_default_unimap(svc);
    if (svc && !*vc->vc_uni_pagedir_loc)
        con_copy_unimap(vc, svc);
    struct fbcon_ops *ops = ops_of(info);
    p->con_rotate = initial_rotation;
    set_blitting_type(vc, info);
    // The size before the change is kept because fbcon_prepare_logo is given both the old and the
    // new one.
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
        // On the first set-up it is enough to store the size. A live console has a text buffer
        // that must change with it, hence vc_resize.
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
    // set_blitting_type pointed the shared record at vc, which may be a hidden console, so it is
    // pointed back at the foreground one.
    ops->p = &fb_display[fg_console];
}

} // extern "C"

namespace {

// Detaches a display from its font. font_put may free the data, so the console's own pointer is
// cleared when it names the same font. Without freefont the reference is kept and just the display
// forgets the font.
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

// Releases the scrollback ring and the frame buffers that consoles are mapped to. The flag set at
// the end turns a second call into a no-op, and the event handler and the sysfs functions test it
// too; fbcon_startup clears it.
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
        // Waits for a blink that is queued or running, since it would use the record freed further
        // down.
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

} // namespace

extern "C" {

// Lets one console go. Clearing FBCON_F_INIT makes the next set_par_once program the hardware
// again. When no console is bound to this driver any more, the shared resources go as well.
static void fbcon_deinit(struct vc_data *vc)
{
    struct display *p = &fb_display[vc->vc_num];
    struct fb_info *info = info_of(vc);
    if (info && info->fbcon_par) {
        if (con_is_visible(vc))
            fbcon_del_cursor_timer(info);
        ops_of(info)->flags &= ~FBCON_F_INIT;
    }
    // On a firmware frame buffer a loaded font is not released, so the console's pointer to it
    // stays usable.
    fbcon_free_font(p, !(info && (info->flags & FBI_FIRMWARE)), vc);
    if (!con_is_bound(&fb_con))
        fbcon_exit();
}

// Makes vc the shown console: its mode is restored, the cursor timer moved, the drawing set and
// scroll method chosen and the panning reset. Returns 0 only when the logo path has drawn the text
// itself, and 1 otherwise.
static int fbcon_switch(struct vc_data *vc)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 1;
    struct fbcon_ops *ops = ops_of(info);
    struct display *p = &fb_display[vc->vc_num];
    // The scrollback held the text of the console being left, so it is rewound and started again
    // for the new one.
    if (softback_on()) {
        if (softback_lines)
            fbcon_set_origin(vc);
        softback_reset();
        fbcon_update_softback(vc);
    }
    // The logo's rows were kept out of scrolling through vc_top. They are given back only while
    // the margins are still as the logo left them; margins changed since then stay.
    if (logo_shown >= 0) {
        struct vc_data *conp2 = vc_cons[logo_shown].d;
        if (conp2 && static_cast<int>(conp2->vc_top) == logo_lines &&
            conp2->vc_bottom == conp2->vc_rows)
            conp2->vc_top = 0;
        logo_shown = FBCON_LOGO_CANSHOW;
    }
    // The previous frame buffer has to be found here, because the loop below overwrites currcon in
    // the records.
    struct fb_info *old_info = nullptr;
    if (ops->currcon != -1 && con2fb_map[ops->currcon] >= 0)
        old_info = registered_fb[con2fb_map[ops->currcon]];
    for (int i = 0; i < FB_MAX; i++)
        if (registered_fb[i] && registered_fb[i]->fbcon_par)
            ops_of(registered_fb[i])->currcon = vc->vc_num;
    struct fb_var_screeninfo var = {};
    // A display whose mode matched no list entry has nothing to restore and keeps the mode in
    // force.
    if (p->mode) {
        display_to_var(&var, p, info);
        var.activate = FB_ACTIVATE_NOW;
        fb_locked l(info);
        var.vmode |= info->var.vmode & ~FB_VMODE_MASK;
        // An equal mode is then not applied again.
        info->var.activate = 0;
        if (l.held)
            fb_set_var(info, &var);
    }
    ops->var = info->var;
    // The hardware is programmed again when another frame buffer comes to the front, or when the
    // driver asks for it at each switch. The frame buffer left behind must stop its blink timer.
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
    // Makes the next cursor request send all its parts, since the remembered state describes the
    // cursor of the console left behind.
    ops->cursor_reset = 1;
    rotate_font_or_upright(vc, info);
    vc->vc_can_do_color = fb_get_color_depth(&info->var, &info->fix) != 1;
    vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    if (p->userfont && p->fontdata && FNTCHARCNT(p->fontdata) > 256)
        vc->vc_complement_mask <<= 1;
    updatescrollmode(p, info, vc);
    // Works out how many rows the hardware can scroll back over. With 100 virtual rows and 25
    // shown, wrapping gives 75 and panning 50; a negative panning result counts as 0, and the
    // redrawing or moving methods have none.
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
        // The pan offsets and yscroll describe the same scroll position, so they are reset
        // together.
        ops->var.xoffset = ops->var.yoffset = 0;
        p->yscroll = 0;
        ops->update_start(info);
    }
    fbcon_set_palette_of(vc);
    fbcon_clear_margins(vc, 0);
    if (logo_shown == FBCON_LOGO_DRAW) {
        logo_shown = fg_console;
        fb_show_logo(info, ops->rotate);
        // vc_size_row counts bytes and a character cell takes two, so half of the product is the
        // number of characters: 80 columns and 20 rows give 160 * 20 / 2 = 1600.
        update_region(vc, vc->vc_origin + vc->vc_size_row * vc->vc_top,
                      static_cast<int>(vc->vc_size_row * (vc->vc_bottom - vc->vc_top) / 2));
        return 0;
    }
    return 1;
}

// Keeps the mode if the new grid fits and wastes no more than one glyph each way, and otherwise
// looks for a better one. With 8x16 glyphs on an 800x600 screen, 100x37 needs 800x592 and changes
// nothing, while 80x30 needs 640x480 and starts a search.
static int fbcon_resize(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int)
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
    // On a quarter turn the columns run along the height of the screen, so the grid and glyph
    // sizes are swapped together.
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
    // These differences wrap when the screen is too small. The test below compares the sizes
    // themselves first, so a wrapped value cannot make the grid seem to fit.
    u32 x_diff = info->var.xres - static_cast<u32>(virt_w);
    u32 y_diff = info->var.yres - static_cast<u32>(virt_h);
    if (info->var.xres < virt_w || info->var.yres < virt_h || x_diff > fw || y_diff > fh) {
        struct fb_var_screeninfo var = info->var;
        var.xres = static_cast<u32>(virt_w);
        var.yres = static_cast<u32>(virt_h);
        const struct fb_videomode *mode = fb_find_best_mode(&var, &info->modelist);
        if (!mode)
            return -EINVAL;
        // The console's saved fields go in first and the found mode on top, so the new resolution
        // replaces the old one.
        display_to_var(&var, p, info);
        fb_videomode_to_var(&var, mode);
        // The best mode in the list may still be too small; its size is rounded down to whole
        // glyphs for the comparison.
        if (virt_w > var.xres / fw * fw || virt_h > var.yres / fh * fh)
            return -EINVAL;
        if (con_is_visible(vc)) {
            var.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE;
            fb_locked l(info);
            if (!l.held)
                return -ENODEV;
            if (int err = fb_set_var(info, &var); err)
                return err;
        }
        // A hidden console did not change the mode, so what is stored is the mode really in force
        // and not the one found.
        var_to_display(p, &info->var, info);
        ops->var = info->var;
    }
    updatescrollmode(p, info, vc);
    return 0;
}

} // extern "C"

// The table through which the console layer calls this driver. Its address also identifies the
// driver in take-over, unbinding and con_is_bound.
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

extern "C" {

// Maps the whole range to info_idx and then takes the consoles over. The map must be filled first,
// because fbcon_init finds its frame buffer through it. If the take-over fails, the map and
// info_idx return to -1.
static int do_fbcon_takeover(int show_logo)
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

} // extern "C"

namespace {

// A one-based console number as an index within the 63 consoles.
int clamp_vc(unsigned long v)
{
    return v == 0 ? 0 : v > FBCON_NR_CONSOLES ? FBCON_NR_CONSOLES - 1 : static_cast<int>(v) - 1;
}

} // namespace

// Splits the option string at its commas in place, so the string is modified. An empty scrollback:
// ends the parsing, and so does map:, which means that options placed after them are not read.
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
            // simple_strtoul moves options past the digits, so the suffix comes next: 64k gives
            // 65536.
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
                // The digits are used in turn and start again at their end, so 01 maps the
                // consoles to 0, 1, 0, 1 and so on.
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
            // Only a '-' is stepped over: past the option's end lies the
            // next option, or whatever follows the string.
            if (*options == '-')
                last_fb_vc = clamp_vc(simple_strtoul(options + 1, &options, 10));
            // vc:2-5 gives the indices 1 to 4, while the reversed vc:5-2 shrinks to index 4 alone.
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

extern "C" {

// Opens a frame buffer and gives it a fresh record, which then belongs to info->fbcon_par until
// free_ops or fbcon_exit frees it. On an error the steps done so far are undone. vc may be null
// for a console not yet created; no drawing set is chosen then.
static int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int, int)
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

} // extern "C"

namespace {

// The timer is stopped before the record is freed, since it is kept up on behalf of that record.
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

// Closes a frame buffer that no console maps to any longer. If its driver refuses, the old mapping
// is restored, and the new frame buffer is closed again if it was opened for this change, which is
// when found is false.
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

} // namespace

extern "C" {

// Stores a mode for one console, sets it on the frame buffer and fits the grid to it. It stops
// early if the mode matches no list entry. A console not yet created gets just its display filled
// in.
static void fbcon_set_disp(struct fb_info *info, struct fb_var_screeninfo *var, int unit)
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
    {
        fb_locked l(info);
        var->activate = FB_ACTIVATE_NOW;
        info->var.activate = var->activate;
        // The present panning is carried over, so setting the mode does not move the view.
        var->yoffset = info->var.yoffset;
        var->xoffset = info->var.xoffset;
        if (l.held)
            fb_set_var(info, var);
    }
    struct fbcon_ops *ops = ops_of(info);
    ops->var = info->var;
    int charcnt = p->userfont && p->fontdata ? static_cast<int>(FNTCHARCNT(p->fontdata)) : 256;
    set_colour_masks(vc, info, charcnt);
    // As in fbcon_init, the foreground console needs a map before vc can copy it.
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

} // extern "C"

namespace {

// Brings a newly mapped console into use. graphics is cleared before the redraw, because
// fbcon_is_inactive would otherwise hold the drawing back.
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

// Moves one console to another frame buffer. The new one is opened only if no console used it, and
// the old one closed only if none is left on it; a failure of either puts the old mapping back. A
// request through the console-map event passes user as 1, which keeps the logo away.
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
    // With nothing mapped, or with the driver not bound, there is no console to move, so the whole
    // range is taken over and not just this unit.
    if (!search_for_mapped_con() || !con_is_bound(&fb_con)) {
        info_idx = newidx;
        return do_fbcon_takeover(0);
    }
    struct fb_info *oldinfo = oldidx >= 0 ? registered_fb[oldidx] : nullptr;
    // This has to be searched before the map changes, or the new entry itself would be found.
    bool found = search_fb_in_map(newidx);
    int err = 0;
    con2fb_map[unit] = static_cast<signed char>(newidx);
    if (!found) {
        err = con2fb_acquire_newinfo(vc, info, unit, oldidx);
        if (err)
            con2fb_map[unit] = static_cast<signed char>(oldidx);
    }
    // The map has changed by now, so the search tells whether another console still needs the old
    // frame buffer.
    if (!err && oldinfo && !search_fb_in_map(oldidx))
        err = con2fb_release_oldinfo(vc, oldinfo, info, unit, oldidx, found);
    if (!err) {
        bool show_logo = fg_console == 0 && !user && logo_shown != FBCON_LOGO_DONTSHOW;
        if (!found)
            fbcon_add_cursor_timer(info);
        con2fb_map_boot[unit] = static_cast<signed char>(newidx);
        con2fb_init_display(vc, info, unit, show_logo);
    }
    // A later take-over relies on info_idx, so it must not keep naming a frame buffer that no
    // console uses.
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

// currcon stays -1 until a switch or a mapping sets it, so a null result is normal for a new
// record.
struct vc_data *current_vc(const struct fb_info *info)
{
    const struct fbcon_ops *ops = ops_of(info);
    if (!ops || ops->currcon < 0)
        return nullptr;
    return vc_cons[ops->currcon].d;
}

} // namespace

extern "C" {

// Fits the current console to a changed mode or rotation. The drawing set comes first, because it
// settles ops->rotate, on which screen_w and screen_h depend. For a hidden console the work ends
// there.
static void fbcon_modechanged(struct fb_info *info)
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

// Hidden consoles are resized one by one, and each sets the shared record up for itself. The
// visible console is therefore left to the end, where fbcon_modechanged sets the record up for it
// again.
static void fbcon_set_all_vcs(struct fb_info *info)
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

} // extern "C"

namespace {

// After the list was rebuilt, moves each console that had a stored mode to the nearest entry of
// the new list. If its old entry is gone, display_to_var starts from the current mode instead.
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

// Returns 1 while a console still uses the mode, which lets the sender of the event know that it
// is needed. Modes are compared by content, as the one asked about need not be the list entry
// itself.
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

// The results of the single mappings are dropped, so one failure does not keep the other consoles
// from being moved.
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

// The first primary device claims the whole boot map, unless map: was given. If no frame buffer is
// in use yet, this one starts the take-over when the boot map names it; otherwise just the
// consoles that want it are moved.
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

// Unmaps the consoles of a frame buffer that is going away and hands them to another registered
// one, if there is one. Its own slot may still be filled at this point, so the searches skip it
// explicitly.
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
    }
    // A blink the timer queued before it stopped would run without its
    // function, or after the record is freed. The blink only tries the
    // console lock, so waiting for it here cannot deadlock.
    if (info->queue.func == fb_flashcursor) {
        cancel_work_sync(&info->queue);
        info->queue.func = nullptr;
    }
    // Without another frame buffer there is nothing left to show consoles on, so the driver is
    // unregistered.
    bool others = false;
    for (int i = 0; i < FB_MAX; i++)
        if (registered_fb[i] && registered_fb[i] != info)
            others = true;
    if (!others)
        do_unregister_con_driver(&fb_con);
    return 0;
}

// Takes the consoles off one frame buffer. If some console uses another one, the rest follow it
// there. Otherwise the driver itself is unbound, and the bind flag is cleared only on success, so
// that a later request can try again.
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

// Reports the fonts in use as bit masks: a width of 8 sets bit 7 of x, a height of 16 sets bit 15
// of y, and len is the glyph count. With flags set, the text consoles on this frame buffer are
// combined and the largest count wins; otherwise the foreground console alone is described.
void fbcon_get_requirement(struct fb_info *info, struct fb_blit_caps *caps)
{
    if (caps->flags) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++) {
            struct vc_data *vc = vc_cons[i].d;
            // A width or height of 0 would make the shift counts below wrap, so such consoles are
            // left out.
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

// Passes frame-buffer events to their handlers. After fbcon_exit only registration and its reverse
// get through, as a new frame buffer can start the console again. Events without a result of their
// own return 0.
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
        // The request counts consoles from 1. A 0 turns into -1, which the range test in
        // set_con2fb_map refuses.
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
        // Recorded for a hidden console as well, since fbcon_switch reads it to decide whether the
        // cursor timer may run.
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

// A number above 3 means upright, and text that is no number reads as 0. The full count is
// returned even when nothing changed, so the writer sees its data as consumed.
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

// Unlike store_rotate, this ignores a value above 3. The rotation is stored for the text consoles
// on this frame buffer first, and then fbcon_set_all_vcs applies it to them in one pass.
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

// Shows the rotation in force, which is 0 after a font could not be turned, whatever was asked
// for.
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

// Prints -1 when the foreground console has no frame buffer record, as opposed to 0 for a cursor
// that does not blink.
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

// 0, or text that is no number, stops the blinking; another number starts it.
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

// rotate_all can be written but not read, hence its null show function.
const struct device_attribute device_attrs[] = {
    __ATTR(rotate, 0644, show_rotate, store_rotate),
    __ATTR(rotate_all, 0200, nullptr, store_rotate_all),
    __ATTR(cursor_blink, 0644, show_cursor_blink, store_cursor_blink),
};

// Creates all of the files or none. If the third one fails, i is 2 and the loop removes entries 1
// and 0.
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

// Registers for frame-buffer events and adopts a frame buffer that is already there. Failing to
// create the device is logged and no more, because the console works without its sysfs files.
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
    // This must precede the take-over and the mapping requests, which would read the initial zeros
    // as consoles mapped to frame buffer 0.
    for (int i = 0; i < FBCON_NR_CONSOLES; i++)
        con2fb_map[i] = -1;
    console_unlock();
    // Frame buffers registered before this client did not reach it through an event, so the first
    // one found is taken over here, without the logo.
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
