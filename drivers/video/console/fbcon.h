#pragma once
// The frame-buffer console: per-console display state, the per-frame-buffer
// drawing record and the drawing sets (upright, tile, three rotations).
// Everything here is guarded by the console lock.
#include <tovra/console_struct.h>
#include <tovra/fb.h>
#include <tovra/timer.h>

// Scroll modes of a console.
#define FBCON_SCROLL_MOVE       1
#define FBCON_SCROLL_PAN_MOVE   2
#define FBCON_SCROLL_WRAP_MOVE  3
#define FBCON_SCROLL_REDRAW     4
#define FBCON_SCROLL_PAN_REDRAW 5

// logo_shown: a console number while the logo is on it, or one of these.
#define FBCON_LOGO_CANSHOW  (-1)
#define FBCON_LOGO_DRAW     (-2)
#define FBCON_LOGO_DONTSHOW (-3)

// fbcon_ops.flags
#define FBCON_F_INIT         0x1
#define FBCON_F_CURSOR_TIMER 0x2

// Cursor operation modes (CM_* of the console layer), plus the scroll-back view.
#define CURSOR_DRAW     1
#define CURSOR_ERASE    2
#define CURSOR_MOVE     3
#define CURSOR_SOFTBACK 8

#define FBCON_NR_CONSOLES 63

// Requests of the tile drawing set; positions and sizes in character cells.
struct fb_tilemap {
    u32 width, height;          // glyph size in pixels
    u32 depth;                  // 1
    u32 length;                 // glyph count
    const u8 *data;
};
struct fb_tilearea {
    u32 sx, sy, dx, dy, width, height;
};
struct fb_tilerect {
    u32 sx, sy, width, height;
    u32 index;                  // glyph
    u32 fg, bg;
    u32 rop;
};
struct fb_tileblit {
    u32 sx, sy, width, height;
    u32 fg, bg;
    u32 length;
    u32 *indices;               // length glyph numbers
};
#define FB_TILE_CURSOR_NONE        0
#define FB_TILE_CURSOR_UNDERLINE   1
#define FB_TILE_CURSOR_LOWER_THIRD 2
#define FB_TILE_CURSOR_LOWER_HALF  3
#define FB_TILE_CURSOR_TWO_THIRDS  4
#define FB_TILE_CURSOR_FULL        5
struct fb_tilecursor {
    u32 sx, sy;
    u32 mode;                   // 0 erase, 1 draw
    u32 shape;                  // FB_TILE_CURSOR_*
    u32 fg, bg;
};

struct display {
    const u8 *fontdata;
    int userfont;               // fontdata is a user font block
    u16 scrollmode;
    u16 inverse;
    s16 yscroll;                // virtual row shown at the top
    int vrows;                  // rows of the virtual screen
    int cursor_shape;
    int con_rotate;
    u32 xres_virtual;
    u32 yres_virtual;
    u32 height;
    u32 width;
    u32 bits_per_pixel;
    u32 grayscale;
    u32 nonstd;
    u32 accel_flags;
    u32 rotate;
    struct fb_bitfield red;
    struct fb_bitfield green;
    struct fb_bitfield blue;
    struct fb_bitfield transp;
    const struct fb_videomode *mode;
};

struct fbcon_ops {
    void (*bmove)(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
                  int height, int width);
    void (*clear)(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width);
    void (*putcs)(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
                  int yy, int xx, int fg, int bg);
    void (*clear_margins)(struct vc_data *vc, struct fb_info *info, int bottom_only);
    void (*cursor)(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines,
                   int fg, int bg);
    int (*update_start)(struct fb_info *info);
    int (*rotate_font)(struct fb_info *info, struct vc_data *vc);
    struct fb_var_screeninfo var;   // the console's copy, for panning
    struct timer_list cursor_timer;
    struct fb_cursor cursor_state;  // last cursor request sent
    struct display *p;
    int currcon;                    // console shown, -1 none
    int cursor_flash;
    int cursor_reset;
    int blank_state;
    int graphics;                   // not in text use
    int save_graphics;
    int flags;
    int rotate;
    int cur_rotate;                 // rotation of the glyphs in fontbuffer
    u8 *cursor_data;
    u8 *fontbuffer;
    const u8 *fontdata;             // glyphs fontbuffer was rotated from
    u8 *cursor_src;
    u32 cursor_size;
    u32 fd_size;
};

// A user font block: four 32-bit words before the glyph data.
#define FNTCHKSUM(fd) (((const u32 *)(fd))[-1])
#define FNTSIZE(fd)   (((const u32 *)(fd))[-2])
#define FNTCHARCNT(fd) (((const u32 *)(fd))[-3])
#define REFCOUNT(fd)  (((u32 *)(fd))[-4])
#define FONT_EXTRA_WORDS 4

extern "C" {
extern struct display fb_display[FBCON_NR_CONSOLES];
extern signed char con2fb_map[FBCON_NR_CONSOLES];
extern signed char con2fb_map_boot[FBCON_NR_CONSOLES];
extern int info_idx, primary_device, first_fb_vc, last_fb_vc, fbcon_is_default;
extern int map_override, initial_rotation, fbcon_softback_size;
extern char fontname[40];
extern int fbcon_has_exited, fbcon_has_console_bind, fbcon_cursor_noblink;
extern int logo_shown, logo_lines;
extern int scrollback_phys_max, scrollback_max, scrollback_current;
extern unsigned long softback_buf, softback_curr, softback_in, softback_top, softback_end;
extern int softback_lines;
extern const struct consw fb_con;
extern struct notifier_block fbcon_event_notifier;

int fb_console_setup(char *options);
int fb_console_init(void);
int fbcon_event_notify(struct notifier_block *self, unsigned long action, void *data);
int set_con2fb_map(int unit, int newidx, int user);
void updatescrollmode(struct display *p, struct fb_info *info, struct vc_data *vc);
void fbcon_clear_margins(struct vc_data *vc, int bottom_only);
int fbcon_set_origin(struct vc_data *vc);

// The drawing sets.
void fbcon_set_bitops(struct fbcon_ops *ops);
void fbcon_set_tileops(struct vc_data *vc, struct fb_info *info);
int soft_cursor(struct fb_info *info, struct fb_cursor *cursor);
void fbcon_set_rotate(struct fbcon_ops *ops);
int fbcon_rotate_font(struct fb_info *info, struct vc_data *vc);
void fbcon_rotate_cw(struct fbcon_ops *ops);
void fbcon_rotate_ud(struct fbcon_ops *ops);
void fbcon_rotate_ccw(struct fbcon_ops *ops);
}

// Helpers shared by the drawing sets.
namespace fbcon {

inline int attr_fgcol(int shift, u16 c) { return (c >> shift) & 0x0f; }
inline int attr_bgcol(int shift, u16 c) { return (c >> (shift + 4)) & 0x0f; }
inline bool attr_underline(u16 c) { return c & 0x0400; }
inline bool attr_reverse(u16 c) { return c & 0x0800; }
inline bool attr_bold(u16 c) { return c & 0x0200; }
inline int fg_shift(const struct vc_data *vc) { return vc->vc_hi_font_mask ? 9 : 8; }
inline u16 glyph_mask(const struct vc_data *vc) { return vc->vc_hi_font_mask ? 0x1ff : 0xff; }
inline u32 glyph_pitch(u32 w) { return (w + 7) / 8; }
inline struct fbcon_ops *ops_of(const struct fb_info *info)
{
    return static_cast<struct fbcon_ops *>(info->fbcon_par);
}
inline bool rotated_quarter(int rotate)
{
    return rotate == FB_ROTATE_CW || rotate == FB_ROTATE_CCW;
}
// The virtual row of screen row y.
inline int real_y(const struct display *p, int y)
{
    int rows = p->vrows;
    y += p->yscroll;
    return y < rows ? y : y - rows;
}

// The monochrome colour value: low bits set up to the widest colour field.
int mono_col(const struct fb_info *info);
// Colours of the erase character: background, or the tile set's foreground.
int erase_bgcolor(const struct vc_data *vc, const struct fb_info *info);
int erase_fgcolor(const struct vc_data *vc, const struct fb_info *info);
// Whether monochrome attributes apply to this frame buffer.
bool mono_attributes(const struct fb_info *info);
// Applies underline, bold and reverse of `c` to an upright glyph copy.
void update_attr(u8 *dst, const u8 *src, u16 c, const struct vc_data *vc);
// The cursor shape mask rows for glyph height h and cursor type.
int cursor_filled_rows(int cursor_type, int h);
// Builds the upright cursor mask (pitch bytes x h rows) for the type.
void build_cursor_mask(u8 *mask, int cursor_type, u32 pitch, int h);
// Rotates one glyph (or mask) of w x h bits into dst.
void rotate_cw(const u8 *in, u8 *out, u32 w, u32 h);
void rotate_ud(const u8 *in, u8 *out, u32 w, u32 h);
void rotate_ccw(const u8 *in, u8 *out, u32 w, u32 h);
// The virtual extents the rotated sets draw in.
u32 vxres(const struct fb_info *info, const struct display *p);
u32 vyres(const struct fb_info *info, const struct display *p);
// Shared by the console's core (fbcon.cpp) and its scrolling (fbcon_scroll.cpp).
struct fb_info *info_of(const struct vc_data *vc);
// Whether drawing on the console is off (not running, not in text mode,
// in graphics, or a grid that does not fit), unless an oops forces it.
bool fbcon_is_inactive(const struct vc_data *vc, const struct fb_info *info);
extern "C" {
int get_color(const struct vc_data *vc, const struct fb_info *info, u16 c, bool is_fg);
void fbcon_cursor(struct vc_data *vc, int mode);
}
bool softback_on();
void softback_reset();
void softback_fit(unsigned long row);
void fbcon_update_softback(struct vc_data *vc);
void redraw_all(struct vc_data *vc);
extern "C" {
void fbcon_putc(struct vc_data *vc, int c, int ypos, int xpos);
void fbcon_putcs(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos);
void fbcon_clear(struct vc_data *vc, int sy, int sx, int height, int width);
void fbcon_bmove(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
int fbcon_scroll(struct vc_data *vc, int t, int b, int dir, int count);
int fbcon_scrolldelta(struct vc_data *vc, int lines);
unsigned short *fbcon_screen_pos(struct vc_data *vc, int offset);
unsigned long fbcon_getxy(struct vc_data *vc, unsigned long pos, int *px, int *py);
void fbcon_invert_region(struct vc_data *vc, u16 *p, int cnt);
}
// Screen width and height as the console sees them.
inline u32 screen_w(const struct fb_info *info, int rotate)
{
    return rotated_quarter(rotate) ? info->var.yres : info->var.xres;
}
inline u32 screen_h(const struct fb_info *info, int rotate)
{
    return rotated_quarter(rotate) ? info->var.xres : info->var.yres;
}
// The frame buffer's lock while the console changes its mode or calls its
// driver's set_par, taken after the console lock as the device paths take
// it: a set_par may resize the colour map that a reader holding only this
// lock is copying. The frame-buffer core sends its events with the lock
// held, so a task that holds it already goes on under its own hold.
// held: the lock is held and the frame buffer still has its driver.
struct fb_locked {
    struct fb_info *info;
    bool taken = false;
    bool held = false;
    explicit fb_locked(struct fb_info *i);
    ~fb_locked();
    fb_locked(const fb_locked &) = delete;
    fb_locked &operator=(const fb_locked &) = delete;
};
// Shared by the core and fonts, cursor, logo, blanking and palette (fbcon_font.cpp).
void font_put(const u8 *data);
extern "C" {
void fb_flashcursor(struct work_struct *work);
}
void fbcon_add_cursor_timer(struct fb_info *info);
void fbcon_del_cursor_timer(struct fb_info *info);
extern "C" {
void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows,
                        int new_cols, int new_rows);
int fbcon_blank(struct vc_data *vc, int blank, int mode_switch);
int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned int flags);
int fbcon_get_font(struct vc_data *vc, struct console_font *font);
int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name);
int fbcon_copy_font(struct vc_data *vc, int con);
int fbcon_set_palette(struct vc_data *vc, const unsigned char *table);
}
void fbcon_set_palette_of(struct vc_data *vc);
extern "C" {
int fbcon_debug_enter(struct vc_data *vc);
int fbcon_debug_leave(struct vc_data *vc);
}
// Picks the drawing set for the console's frame buffer and rotation.
void set_blitting_type(struct vc_data *vc, struct fb_info *info);
// Turns the console's glyphs for its rotation; upright when that fails.
void rotate_font_or_upright(struct vc_data *vc, struct fb_info *info);
// Shared tail of every update_start: pan and read the offsets back.
int pan_from_ops(struct fb_info *info, struct fbcon_ops *ops, u32 xoffset, u32 yoffset);
// The cursor's virtual row in the scroll-back view; false: not on screen.
bool cursor_row(struct vc_data *vc, struct fbcon_ops *ops, int *y, int softback_lines);
// Where and how big the cursor image is, in pixels, and its colours.
struct cursor_geometry {
    u32 x, y, width, height;
    int fg, bg;
};
using attr_fn = void (*)(u8 *dst, const u8 *src, u16 c, const struct vc_data *vc);
// Fills a zeroed mask of the image's size; false when it cannot.
using mask_fn = bool (*)(u8 *mask, const struct vc_data *vc);
bool upright_mask(u8 *mask, const struct vc_data *vc);
// One cursor request with only the changed parts marked, to the driver's
// cursor or, failing that, the software cursor.
void cursor_request(struct vc_data *vc, struct fb_info *info, int mode, const u8 *src, u16 c,
                    const struct cursor_geometry &g, attr_fn attr, mask_fn make_mask);
// Whether cell attribute `c` changes the glyph bits (monochrome only).
bool attr_applies(const struct fb_info *info, u16 c);
// How a drawing set lays out a run of cells: its glyphs (in the set's
// orientation), the run's first pixel, whether glyphs stack downwards
// (quarter turns) or sit side by side, and whether the run is walked from
// its last cell (the sets turned so that it is drawn first).
struct glyph_run {
    const u8 *font;
    u32 dx, dy;
    bool stacked;
    bool backwards;
    attr_fn attr;
};
// Draws `count` cells from s as image requests, as many glyphs at a time as
// the pixmap holds.
void draw_glyph_run(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
                    int fg, int bg, const struct glyph_run &run);
// A cursor mask for the quarter turns: the upright mask turned by `rotate`.
bool turned_mask(u8 *mask, const struct vc_data *vc, void (*rotate)(const u8 *, u8 *, u32, u32));

} // namespace fbcon
