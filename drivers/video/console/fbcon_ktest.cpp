// In-kernel tests of the frame-buffer console on a test frame buffer in
// vmalloc memory: every drawn cell is compared pixel by pixel with the
// glyph of the font it should show, in every rotation, while text scrolls,
// the view goes back through the scroll-back ring across a console switch
// and a resize, fonts change (and unfit ones are refused), the cursor
// blinks and the screen blanks; the boot options and the sysfs files; and
// writers on every CPU while the front console changes. In a graphics
// boot, the boot frame buffer as the device holds it, in each rotation.
#include "fbcon.h"
#include "../fbdev/core/fb_internal.h"
#include "../fbdev/core/fb_ktest.h"
#include "../../tty/vt/vt_ktest_fixture.h"
#include <tovra/delay.h>
#include <tovra/font.h>
#include <tovra/kthread.h>
#include <tovra/ktest_fb.h>
#include <tovra/tty.h>
#include <tovra/vmalloc.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/kd.h>
#include <uapi/tovra/vt.h>

namespace {

using fb_ktest::test_fb;

// A test frame buffer whose colour fields make it a true-colour (32 bits)
// or 8-bit indexed screen, registered so that the console takes it over.
struct con_fb : test_fb {
    con_fb(u32 w, u32 h, u32 bpp = 32, u32 yvirt = 0) : test_fb(w, h, bpp, 0u, yvirt)
    {
        if (!info)
            return;
        if (bpp == 32) {
            info->var.red = { 16, 8, 0 };
            info->var.green = { 8, 8, 0 };
            info->var.blue = { 0, 8, 0 };
        } else {
            info->var.red = info->var.green = info->var.blue = { 0, 8, 0 };
        }
    }
    // Registered and shown by the console on console 1: the boot map names
    // the slot it is to get, whatever "fbcon=map:" said.
    bool shown()
    {
        int slot = 0;
        while (slot < FB_MAX && registered_fb[slot])
            slot++;
        memset(con2fb_map_boot, slot, sizeof(con2fb_map_boot));
        if (reg())
            return false;
        console_lock();
        bool ok = con2fb_map[0] == info->node && info->fbcon_par &&
                  vc_cons[0].d->vc_sw == &fb_con;
        console_unlock();
        return ok;
    }
};

// Console state the cases change, put back at the end.
struct saved_globals {
    int rotation = initial_rotation, noblink = fbcon_cursor_noblink;
    int first = first_fb_vc, last = last_fb_vc, deflt = fbcon_is_default;
    int map_ovr = map_override, softback = fbcon_softback_size;
    signed char map_boot[FBCON_NR_CONSOLES];
    char font[sizeof(fontname)];
    saved_globals()
    {
        memcpy(map_boot, con2fb_map_boot, sizeof(map_boot));
        memcpy(font, fontname, sizeof(font));
        // The blink would draw between a case's steps.
        fbcon_cursor_noblink = 1;
    }
    ~saved_globals()
    {
        initial_rotation = rotation;
        fbcon_cursor_noblink = noblink;
        first_fb_vc = first;
        last_fb_vc = last;
        fbcon_is_default = deflt;
        map_override = map_ovr;
        fbcon_softback_size = softback;
        memcpy(con2fb_map_boot, map_boot, sizeof(map_boot));
        memcpy(fontname, font, sizeof(font));
    }
};

u32 pixel(const struct fb_info *info, u32 x, u32 y)
{
    const u8 *line = reinterpret_cast<const u8 *>(info->screen_base) + y * info->fix.line_length;
    switch (info->var.bits_per_pixel) {
    case 32: return reinterpret_cast<const u32 *>(line)[x];
    case 1: return (line[x / 8] >> (x % 8)) & 1;   // earlier pixels in lower bits
    default: return line[x];
    }
}

u32 colour_value(const struct fb_info *info, int col)
{
    return info->fix.visual == FB_VISUAL_TRUECOLOR
               ? static_cast<const u32 *>(info->pseudo_palette)[col] : static_cast<u32>(col);
}

struct glyphs {
    const u8 *data;
    u32 w, h;
};

// Where pixel (x, y) of the glyph of cell (row, col) lands for a rotation.
void place(const struct fb_info *info, int rot, const glyphs &f, u32 row, u32 col, u32 x, u32 y,
           u32 *px, u32 *py)
{
    u32 xres = info->var.xres, yres = info->var.yres;
    switch (rot) {
    case 1: *px = xres - (row + 1) * f.h + (f.h - 1 - y); *py = col * f.w + x; break;
    case 2: *px = xres - (col + 1) * f.w + (f.w - 1 - x); *py = yres - (row + 1) * f.h + (f.h - 1 - y); break;
    case 3: *px = row * f.h + y; *py = yres - (col + 1) * f.w + (f.w - 1 - x); break;
    default: *px = col * f.w + x; *py = row * f.h + y; break;
    }
}

// Pixels of the cell that differ from glyph ch in colours fg on bg.
int cell_errors(const struct fb_info *info, int rot, const glyphs &f, u32 row, u32 col, u32 ch,
                int fg, int bg)
{
    u32 pitch = (f.w + 7) / 8;
    const u8 *g = f.data + ch * pitch * f.h;
    u32 fgv = colour_value(info, fg), bgv = colour_value(info, bg);
    int bad = 0;
    for (u32 y = 0; y < f.h; y++)
        for (u32 x = 0; x < f.w; x++) {
            bool on = g[y * pitch + x / 8] & (0x80 >> (x % 8));
            u32 px, py;
            place(info, rot, f, row, col, x, y, &px, &py);
            bad += pixel(info, px, py) != (on ? fgv : bgv);
        }
    return bad;
}

// Cells of a screen row that differ from `cells` (the console's cell values).
int row_errors(const struct fb_info *info, int rot, const glyphs &f, u32 row, const u16 *cells,
               u32 n)
{
    int bad = 0;
    for (u32 c = 0; c < n; c++) {
        u16 v = cells[c];
        bad += cell_errors(info, rot, f, row, c, v & 0xff, (v >> 8) & 15, (v >> 12) & 15) != 0;
    }
    return bad;
}

// Cells of the whole console that differ from its screen buffer; an
// upright screen row is looked for where the virtual screen holds it.
int screen_errors(struct fb_info *info, struct vc_data *vc)
{
    const struct fbcon_ops *ops = fbcon::ops_of(info);
    const struct display *p = &fb_display[vc->vc_num];
    glyphs f = { vc->vc_font.data, vc->vc_font.width, vc->vc_font.height };
    char *base = info->screen_base;
    int bad = 0;
    for (u32 r = 0; r < vc->vc_rows; r++) {
        if (!ops->rotate)
            info->screen_base = base + (fbcon::real_y(p, static_cast<int>(r)) - static_cast<int>(r)) *
                                           static_cast<int>(f.h * info->fix.line_length);
        bad += row_errors(info, ops->rotate, f, r,
                          reinterpret_cast<const u16 *>(vc->vc_origin + r * vc->vc_size_row),
                          vc->vc_cols);
        info->screen_base = base;
    }
    return bad;
}

// The cells a row of text with the default colours would hold.
void text_cells(u16 *cells, u32 n, const char *text)
{
    size_t len = strlen(text);
    for (u32 i = 0; i < n; i++)
        cells[i] = static_cast<u16>(0x0700 | static_cast<u8>(i < len ? text[i] : ' '));
}

struct writer {
    struct tty_struct tty = {};
    explicit writer(int console) { tty.driver_data = vc_cons[console].d; }
    void put(const char *s) { do_con_write(&tty, reinterpret_cast<const unsigned char *>(s), static_cast<int>(strlen(s))); }
};

using vt_ktest::switch_to;

const glyphs font16 = { fontdata_8x16, 8, 16 };

} // namespace

// The option text, each option as it leaves the console's range and maps.
KTEST(fbcon, boot_options_parse_and_clamp)
{
    saved_globals saved;
    struct Case {
        const char *opt;
        int first, last, deflt, rotation, softback, map0, map1;
        const char *font;
    };
    const Case cases[] = {
        { "vc:2-6", 1, 5, 0, 0, 32768, 0, 0, "" },
        { "vc:60-100", 59, 62, 0, 0, 32768, 0, 0, "" },        // clamped to the 63 consoles
        { "vc:99", 62, 62, 0, 0, 32768, 0, 0, "" },
        { "vc:1-4294967295", 0, 62, 0, 0, 32768, 0, 0, "" },
        { "vc:0", 0, 62, 0, 0, 32768, 0, 0, "" },
        { "vc:5-2", 4, 4, 0, 0, 32768, 0, 0, "" },             // never an upside-down range
        { "rotate:7", 0, 62, 1, 0, 32768, 0, 0, "" },
        { "rotate:0x3", 0, 62, 1, 3, 32768, 0, 0, "" },
        { "scrollback:16k,font:VGA8x8", 0, 62, 1, 0, 16384, 0, 0, "VGA8x8" },
        { "scrollback:,rotate:2", 0, 62, 1, 0, 32768, 0, 0, "" },  // ends the parsing
        { "scrollback:99999999k", 0, 62, 1, 0, 1 << 20, 0, 0, "" },
        { "map:1,rotate:1", 0, 62, 1, 0, 32768, 1, 1, "" },    // map ends it too
        { "map:01", 0, 62, 1, 0, 32768, 0, 1, "" },
        { "map:/", 0, 62, 1, 0, 32768, -1, -1, "" },           // below '0': no frame buffer
    };
    for (const Case &k : cases) {
        first_fb_vc = 0;
        last_fb_vc = FBCON_NR_CONSOLES - 1;
        fbcon_is_default = 1;
        initial_rotation = 0;
        fbcon_softback_size = 32768;
        memset(con2fb_map_boot, 0, sizeof(con2fb_map_boot));
        fontname[0] = 0;
        char opt[64];
        strlcpy(opt, k.opt, sizeof(opt));
        KEXPECT_EQ(fb_console_setup(opt), 1, "%s", k.opt);
        KEXPECT_EQ(first_fb_vc, k.first, "%s", k.opt);
        KEXPECT_EQ(last_fb_vc, k.last, "%s", k.opt);
        KEXPECT_EQ(fbcon_is_default, k.deflt, "%s", k.opt);
        KEXPECT_EQ(initial_rotation, k.rotation, "%s", k.opt);
        KEXPECT_EQ(fbcon_softback_size, k.softback, "%s", k.opt);
        KEXPECT_EQ(con2fb_map_boot[0], k.map0, "%s", k.opt);
        KEXPECT_EQ(con2fb_map_boot[62], k.map0, "%s", k.opt);
        KEXPECT_EQ(con2fb_map_boot[1], k.map1, "%s", k.opt);
        KEXPECT(!strcmp(fontname, k.font), "%s: font %s", k.opt, fontname);
    }

    // A "vc:" option that ends the text: the bytes after its end (here the
    // next boot parameter) are not options of its own.
    struct Tail {
        char text[24];
        int first, last;
    };
    const Tail tails[] = {
        { "vc:3\0rotate:1", 2, 62 },
        { "vc:\0rotate:2", 0, 62 },
        { "vc:3-4\0rotate:3", 2, 3 },
    };
    for (const Tail &k : tails) {
        first_fb_vc = 0;
        last_fb_vc = FBCON_NR_CONSOLES - 1;
        initial_rotation = 0;
        char opt[sizeof(k.text)];
        memcpy(opt, k.text, sizeof(opt));
        KEXPECT_EQ(fb_console_setup(opt), 1, "%s", k.text);
        KEXPECT_EQ(first_fb_vc, k.first, "%s", k.text);
        KEXPECT_EQ(last_fb_vc, k.last, "%s", k.text);
        KEXPECT_EQ(initial_rotation, 0, "%s", k.text);
    }
}

// Coloured text in every rotation, with the grid the rotation gives and
// the margins cleared; the rotate files turn it afterwards.
KTEST(fbcon, text_in_every_rotation_matches_the_font)
{
    saved_globals saved;
    for (int rot = 0; rot < 4; rot++) {
        initial_rotation = rot;
        con_fb fb(644, 486);
        KASSERT(fb && fb.shown(), "rotation %d", rot);
        struct vc_data *vc = vc_cons[0].d;
        bool quarter = rot == 1 || rot == 3;
        KEXPECT_EQ(vc->vc_cols, quarter ? 486u / 8 : 644u / 8, "rotation %d", rot);
        KEXPECT_EQ(vc->vc_rows, quarter ? 644u / 16 : 486u / 16, "rotation %d", rot);
        writer w(0);
        w.put("\033[?25l\033[H\033[2J\033[31;44mTovra\033[0m fb!\r\n\033[1;33m@~\033[0m");
        console_lock();
        KEXPECT_EQ(fbcon::ops_of(fb.info)->rotate, rot);
        KEXPECT_EQ(screen_errors(fb.info, vc), 0, "rotation %d", rot);
        // 'T' in red (4) on blue (1), '~' in bright yellow, as the font draws them.
        KEXPECT_EQ(cell_errors(fb.info, rot, font16, 0, 0, 'T', 4, 1), 0, "rotation %d", rot);
        KEXPECT_EQ(cell_errors(fb.info, rot, font16, 1, 1, '~', 14, 0), 0, "rotation %d", rot);
        // A margin pixel: the far corner lies outside every grid.
        u32 corner_x = rot == 0 || rot == 3 ? 643 : 0, corner_y = rot == 2 || rot == 3 ? 0 : 485;
        if (rot == 1)
            corner_x = 0, corner_y = 485;
        KEXPECT_EQ(pixel(fb.info, corner_x, corner_y), colour_value(fb.info, 0), "rotation %d", rot);
        console_unlock();
    }
    // The files turn the console in front; rotate_all every console of it.
    initial_rotation = 0;
    con_fb fb(640, 480);
    KASSERT(fb && fb.shown());
    ktest_fs::kernel_ds ds;
    const char *mnt = "/ktsys-fbcon";
    sys_mkdir(as_user_ptr(mnt), 0700);
    KASSERT(sys_mount(as_user_ptr((char *)"sysfs"), as_user_ptr((char *)mnt),
                      as_user_ptr((char *)"sysfs"), 0, as_user_ptr((void *)nullptr)) == 0);
    char buf[16];
    KEXPECT_EQ(ktest_fs::write_text("/ktsys-fbcon/class/graphics/fbcon/rotate", "1"), 1);
    KEXPECT(ktest_fs::read_text("/ktsys-fbcon/class/graphics/fbcon/rotate", buf, sizeof(buf)) > 0 &&
            !strcmp(buf, "1\n"), "%s", buf);
    writer w(0);
    w.put("\033[?25l\033[H\033[2Jturned");
    console_lock();
    KEXPECT_EQ(vc_cons[0].d->vc_cols, 60u);
    KEXPECT_EQ(screen_errors(fb.info, vc_cons[0].d), 0);
    console_unlock();
    KEXPECT_EQ(ktest_fs::write_text("/ktsys-fbcon/class/graphics/fbcon/rotate", "9"), 1);
    KEXPECT(ktest_fs::read_text("/ktsys-fbcon/class/graphics/fbcon/rotate", buf, sizeof(buf)) > 0 &&
            !strcmp(buf, "0\n"), "%s", buf);
    KEXPECT_EQ(ktest_fs::write_text("/ktsys-fbcon/class/graphics/fbcon/rotate_all", "2"), 1);
    console_lock();
    KEXPECT_EQ(fbcon::ops_of(fb.info)->rotate, 2);
    redraw_screen(vc_cons[0].d, 0);
    KEXPECT_EQ(screen_errors(fb.info, vc_cons[0].d), 0);
    console_unlock();
    sys_umount(as_user_ptr((char *)mnt), 0);
}

// The glyph buffer of the turned sets: an 8x16 font turned a quarter has
// 2-byte rows, 8 of them, and 256 glyphs fill 4096 bytes; turning back and
// forth rebuilds it, the same rotation does not.
KTEST(fbcon, rotated_glyph_buffer)
{
    saved_globals saved;
    initial_rotation = 1;
    con_fb fb(640, 480);
    KASSERT(fb && fb.shown());
    console_lock();
    struct fbcon_ops *ops = fbcon::ops_of(fb.info);
    struct vc_data *vc = vc_cons[0].d;
    KEXPECT_EQ(ops->fd_size, 4096u);
    u8 turned[16] = {};
    fbcon::rotate_cw(fontdata_8x16 + 'A' * 16, turned, 8, 16);
    KEXPECT(!memcmp(ops->fontbuffer + 'A' * 16, turned, 16));
    const u8 *buffer = ops->fontbuffer;
    KEXPECT_EQ(fbcon_rotate_font(fb.info, vc), 0);
    KEXPECT_EQ(ops->fontbuffer, buffer, "same rotation, no rebuild");
    fb_display[0].con_rotate = 3;
    ops->rotate = 3;
    KEXPECT_EQ(fbcon_rotate_font(fb.info, vc), 0);
    memset(turned, 0, sizeof(turned));
    fbcon::rotate_ccw(fontdata_8x16 + 'A' * 16, turned, 8, 16);
    KEXPECT(!memcmp(ops->fontbuffer + 'A' * 16, turned, 16), "rebuilt for the new rotation");
    // A 12-wide glyph turned upside down still starts at the left of its rows.
    u8 wide[2 * 2] = { 0x40, 0x00, 0x10, 0x00 }, ud[4] = {};
    fbcon::rotate_ud(wide, ud, 12, 2);
    KEXPECT(ud[0] == 0x00 && ud[1] == 0x80 && ud[2] == 0x00 && ud[3] == 0x20,
            "%02x %02x %02x %02x", ud[0], ud[1], ud[2], ud[3]);
    fb_display[0].con_rotate = 1;
    ops->rotate = 1;
    fbcon_set_bitops(ops);
    console_unlock();
}

namespace {

bool row_shows(const struct fb_info *info, u32 row, const char *text, u32 cols)
{
    u16 cells[256];
    text_cells(cells, cols, text);
    return row_errors(info, 0, font16, row, cells, cols) == 0;
}

void write_lines(writer &w, int from, int to)
{
    char line[32];
    for (int i = from; i < to; i++) {
        snprintf(line, sizeof(line), "line %03d\r\n", i);
        w.put(line);
    }
}

// Shift-PgUp and Shift-PgDn as the keyboard asks for them: through the
// console work.
void shift_page(struct vc_data *vc, bool up)
{
    if (up)
        scrollback(vc, 0);
    else
        scrollfront(vc, 0);
    flush_scheduled_work();
}

} // namespace

// Text scrolls by copying on a screen that reads fast; the ring keeps the
// rows that leave the top; Shift-PgUp shows them, a switch empties the
// ring, and after a resize it holds rows of the new width.
KTEST(fbcon, scroll_and_scrollback_across_a_switch_and_a_resize)
{
    saved_globals saved;
    con_fb fb(640, 480);
    KASSERT(fb);
    fb.info->flags |= FBI_READS_FAST;
    KASSERT(fb.shown());
    console_lock();
    KASSERT(vc_allocate(1) == 0);
    struct vc_data *vc = vc_cons[0].d;
    // The logo (0 rows high) was drawn at the take-over's switch; while it
    // is on the screen, scrolling redraws.
    KEXPECT_EQ(logo_shown, 0);
    KEXPECT_EQ(logo_lines, 0);
    console_unlock();
    KASSERT(switch_to(1));
    KEXPECT_EQ(logo_shown, FBCON_LOGO_CANSHOW, "gone with the switch");
    KASSERT(switch_to(0));
    KEXPECT_EQ(fb_display[0].scrollmode, FBCON_SCROLL_MOVE);
    writer w(0);
    w.put("\033[?25l\033[H\033[2J");
    write_lines(w, 0, 100);
    console_lock();
    KEXPECT_EQ(screen_errors(fb.info, vc), 0);
    KEXPECT(row_shows(fb.info, 0, "line 071", 80));
    KEXPECT(row_shows(fb.info, 28, "line 099", 80));
    console_unlock();

    shift_page(vc, true);
    console_lock();
    KEXPECT_EQ(softback_lines, 15);
    KEXPECT(row_shows(fb.info, 0, "line 056", 80));
    KEXPECT(row_shows(fb.info, 14, "line 070", 80));
    KEXPECT(row_shows(fb.info, 15, "line 071", 80));
    console_unlock();
    shift_page(vc, true);
    shift_page(vc, false);
    console_lock();
    KEXPECT_EQ(softback_lines, 15);
    KEXPECT(row_shows(fb.info, 0, "line 056", 80));
    console_unlock();

    // A switch goes back to the live view and starts the ring anew.
    KASSERT(switch_to(1));
    KEXPECT_EQ(softback_lines, 0);
    KEXPECT_EQ(softback_in, softback_top);
    KASSERT(switch_to(0));
    console_lock();
    KEXPECT_EQ(screen_errors(fb.info, vc), 0);
    console_unlock();
    write_lines(w, 100, 110);
    shift_page(vc, true);
    console_lock();
    KEXPECT_EQ(softback_lines, 10, "only what left the screen since the switch");
    KEXPECT(row_shows(fb.info, 0, "line 071", 80));
    KEXPECT(row_shows(fb.info, 10, "line 081", 80));
    console_unlock();

    // A narrower console: rows of the old width are gone, new ones tile the ring.
    // 70 columns: rows of 140 bytes do not tile the old ring's end.
    console_lock();
    KASSERT(vc_resize(vc, 70, 20) == 0);
    KEXPECT_EQ(softback_lines, 0);
    KEXPECT_EQ(softback_in, softback_top, "the ring starts anew");
    KEXPECT_EQ((softback_end - softback_buf) % vc->vc_size_row, 0ul);
    console_unlock();
    write_lines(w, 200, 260);
    shift_page(vc, true);
    console_lock();
    KEXPECT_EQ(softback_lines, 10);
    KEXPECT(row_shows(fb.info, 0, "line 231", 70));
    KEXPECT(row_shows(fb.info, 10, "line 241", 70));
    KEXPECT(softback_in < softback_end && softback_top < softback_end);
    console_unlock();
    shift_page(vc, false);
    console_lock();
    KEXPECT_EQ(softback_lines, 0);
    KEXPECT_EQ(screen_errors(fb.info, vc), 0);
    // No grid at all is refused before anything changes.
    KEXPECT_EQ(fb_con.con_resize(vc, 0, 20, 0), -EINVAL);
    KEXPECT_EQ(fb_con.con_resize(vc, 70, 0, 0), -EINVAL);
    KEXPECT_EQ(vc->vc_cols, 70u);
    // A screen up to one glyph larger than the grid keeps its mode.
    int set_pars = fb.c().set_par;
    KEXPECT_EQ(fb_con.con_resize(vc, 79, 29, 0), 0);
    KEXPECT_EQ(fb.c().set_par, set_pars, "the mode was set again");
    KASSERT(vc_resize(vc, 80, 30) == 0);
    struct vc_data *gone = vc_deallocate(1);
    console_unlock();
    tty_port_put(&gone->port);
}

// A scroll-back count from user space may be any int: past the ring's
// length it stops at the oldest row kept or at the live view.
KTEST(fbcon, scrollback_by_any_count_stops_at_the_ring_ends)
{
    saved_globals saved;
    con_fb fb(640, 480);
    KASSERT(fb);
    fb.info->flags |= FBI_READS_FAST;
    KASSERT(fb.shown());
    struct vc_data *vc = vc_cons[0].d;
    writer w(0);
    w.put("\033[?25l\033[H\033[2J");
    write_lines(w, 0, 100);   // lines 000-070 leave the 30-row screen
    static const int counts[] = { 1000, 20000000, 0x7fffffff, INT_MIN };
    console_lock();
    for (int n : counts) {
        int back = n == INT_MIN ? INT_MIN : -n;
        fb_con.con_scrolldelta(vc, back);
        KEXPECT_EQ(softback_lines, 71, "back by %d", back);
        KEXPECT(row_shows(fb.info, 0, "line 000", 80), "back by %d", back);
        KEXPECT(softback_curr >= softback_buf && softback_curr < softback_end);
        if (n == INT_MIN)
            n = 0x7fffffff;
        fb_con.con_scrolldelta(vc, n);
        KEXPECT_EQ(softback_lines, 0, "forward by %d", n);
        KEXPECT(row_shows(fb.info, 0, "line 071", 80), "forward by %d", n);
    }
    console_unlock();
}

// Scrolling modes by the frame buffer's abilities, and the scroll that
// wraps the visible window through a virtual screen twice as tall: the
// screen still shows the buffer, and the split operations never read a
// row they overwrote.
KTEST(fbcon, wrap_and_pan_scrolling_keep_the_screen)
{
    saved_globals saved;
    struct Case {
        int flags;
        u16 ywrapstep, ypanstep;
        int mode;
    };
    const Case cases[] = {
        { FBI_HWACCEL_YWRAP | FBI_HWACCEL_COPYAREA, 1, 0, FBCON_SCROLL_WRAP_MOVE },
        { FBI_HWACCEL_YWRAP | FBI_READS_FAST, 1, 0, FBCON_SCROLL_WRAP_MOVE },
        { FBI_HWACCEL_YPAN | FBI_READS_FAST, 0, 1, FBCON_SCROLL_PAN_MOVE },
        { FBI_HWACCEL_YPAN, 0, 1, FBCON_SCROLL_PAN_REDRAW },
        { FBI_READS_FAST, 0, 0, FBCON_SCROLL_MOVE },
        { 0, 0, 0, FBCON_SCROLL_REDRAW },
    };
    for (const Case &k : cases) {
        con_fb fb(640, 480, 32, 960);
        KASSERT(fb);
        fb.info->flags |= k.flags;
        fb.info->fix.ywrapstep = k.ywrapstep;
        fb.info->fix.ypanstep = k.ypanstep;
        KASSERT(fb.shown());
        console_lock();
        KASSERT(vc_allocate(1) == 0);
        console_unlock();
        KASSERT(switch_to(1));
        KASSERT(switch_to(0));
        struct vc_data *vc = vc_cons[0].d;
        KEXPECT_EQ(fb_display[0].scrollmode, k.mode, "flags %#x", k.flags);
        if (k.mode == FBCON_SCROLL_WRAP_MOVE)
            KEXPECT_EQ(scrollback_phys_max, 60 - 30);
        writer w(0);
        w.put("\033[?25l\033[H\033[2J");
        // Whole-screen scrolls and regions that are not the whole screen:
        // a small one, and big ones with rows above or below them, each
        // moved across the row where the virtual screen wraps.
        write_lines(w, 0, 95);
        w.put("\033[5;20r\033[20;1H");
        write_lines(w, 300, 307);
        w.put("\033[2;30r\033[30;1H");
        write_lines(w, 400, 417);
        w.put("\033[1;26r\033[26;1H");
        write_lines(w, 500, 523);
        w.put("\033[r\033[30;1H");
        write_lines(w, 95, 100);
        console_lock();
        KEXPECT_EQ(screen_errors(fb.info, vc), 0, "mode %d, yscroll %d", k.mode,
                   fb_display[0].yscroll);
        KEXPECT_EQ(fb.info->var.yoffset, fb_display[0].yscroll * 16u, "mode %d", k.mode);
        if (k.mode == FBCON_SCROLL_WRAP_MOVE || k.mode == FBCON_SCROLL_PAN_MOVE)
            KEXPECT(fb_display[0].yscroll != 0, "mode %d moved the window", k.mode);
        if (k.mode == FBCON_SCROLL_WRAP_MOVE && scrollback_max > 1) {
            // Back through the virtual screen by counts at the ends of an
            // int (the ring off), and forward to the live view.
            unsigned long top = softback_top;
            softback_top = 0;
            fb_con.con_scrolldelta(vc, -1);
            KEXPECT_EQ(scrollback_current, 1);
            fb_con.con_scrolldelta(vc, INT_MIN);
            KEXPECT_EQ(scrollback_current, scrollback_max, "all the way back");
            fb_con.con_scrolldelta(vc, -INT_MAX);
            KEXPECT_EQ(scrollback_current, scrollback_max);
            fb_con.con_scrolldelta(vc, INT_MAX);
            KEXPECT_EQ(scrollback_current, 0, "live again");
            KEXPECT_EQ(fb.info->var.yoffset, fb_display[0].yscroll * 16u);
            softback_top = top;
        }
        struct vc_data *gone = vc_deallocate(1);
        console_unlock();
        tty_port_put(&gone->port);
    }
}

namespace {

// A font in the layout of the font ioctls: 32 rows per glyph.
u8 ioctl_font[512 * 32 * 2];

void fill_ioctl_font(const u8 *glyphs_data, u32 h, u32 count)
{
    memset(ioctl_font, 0, sizeof(ioctl_font));
    for (u32 i = 0; i < count; i++)
        memcpy(ioctl_font + i * 32, glyphs_data + (i % 256) * h, h);
}

long font_set(vt_ktest::node &t, u32 w, u32 h, u32 count)
{
    struct console_font_op op = { KD_FONT_OP_SET, 0, w, h, count, ioctl_font };
    return t.ioctl(KDFONTOP, &op);
}

} // namespace

// New glyphs of the same size (twice as many, one of them changed) are
// drawn without a resize: the turned buffer must follow them.
KTEST(fbcon, new_glyphs_of_the_same_size_rebuild_the_turned_buffer)
{
    saved_globals saved;
    initial_rotation = 1;
    con_fb fb(640, 480);
    KASSERT(fb && fb.shown());
    struct fbcon_ops *ops = fbcon::ops_of(fb.info);
    struct vc_data *vc = vc_cons[0].d;
    KEXPECT_EQ(ops->fd_size, 4096u);
    ktest_fs::mounted_fs devfs{ vt_ktest::DEVDIR, "devtmpfs" };
    vt_ktest::node t1{ "tty1" };
    KASSERT(!devfs.err && t1.f);
    fill_ioctl_font(fontdata_8x16, 16, 512);
    for (u32 i = 0; i < 16; i++)
        ioctl_font['A' * 32 + i] = static_cast<u8>(~ioctl_font['A' * 32 + i]);
    KEXPECT_EQ(font_set(t1, 8, 16, 512), 0);
    writer w(0);
    w.put("\033[?25l\033[H\033[2JAbc");
    console_lock();
    KEXPECT(ops->fontdata == vc->vc_font.data, "turned buffer holds the new glyphs");
    KEXPECT(ops->fd_size >= 512u * 16, "%u bytes for 512 glyphs", ops->fd_size);
    const glyphs loaded = { vc->vc_font.data, 8, 16 };
    for (u32 col = 0; col < 3; col++)
        KEXPECT_EQ(cell_errors(fb.info, 1, loaded, 0, col, "Abc"[col], 7, 0), 0, "column %u", col);
    console_unlock();
}

// Fonts through the font ioctls: drawn as loaded, shared by two consoles
// in one block, read back; geometry the frame buffer cannot draw or a
// screen cannot hold is refused with nothing changed; a resize that fails
// puts the old glyphs back on the grid that still stands.
KTEST(fbcon, fonts_load_share_refuse_and_undo)
{
    saved_globals saved;
    {
        con_fb fb(640, 480);
        KASSERT(fb && fb.shown());
        console_lock();
        KASSERT(vc_allocate(1) == 0);
        console_unlock();
        ktest_fs::mounted_fs devfs{ vt_ktest::DEVDIR, "devtmpfs" };
        vt_ktest::node t1{ "tty1" }, t2{ "tty2" };
        KASSERT(!devfs.err && t1.f && t2.f);
        fill_ioctl_font(fontdata_8x8, 8, 256);
        KEXPECT_EQ(font_set(t1, 8, 8, 256), 0);
        KEXPECT_EQ(font_set(t2, 8, 8, 256), 0);
        struct vc_data *vc = vc_cons[0].d;
        writer w(0);
        w.put("\033[?25l\033[H\033[2J8x8 glyphs");
        console_lock();
        KEXPECT_EQ(vc->vc_rows, 60u);
        const glyphs f8 = { fontdata_8x8, 8, 8 };
        KEXPECT_EQ(cell_errors(fb.info, 0, f8, 0, 0, '8', 7, 0), 0);
        KEXPECT_EQ(cell_errors(fb.info, 0, f8, 0, 4, 'g', 7, 0), 0);
        KEXPECT_EQ(screen_errors(fb.info, vc), 0);
        const u8 *block = fb_display[0].fontdata;
        KEXPECT(fb_display[0].userfont && block == fb_display[1].fontdata);
        KEXPECT_EQ(REFCOUNT(block), 2u);
        console_unlock();

        static u8 back[512 * 32];
        struct console_font_op get = { KD_FONT_OP_GET, 0, 32, 32, 512, back };
        KEXPECT_EQ(t1.ioctl(KDFONTOP, &get), 0);
        KEXPECT(get.width == 8 && get.height == 8 && get.charcount == 256);
        KEXPECT(!memcmp(back, ioctl_font, 256 * 32));

        // Refused: counts, a width the screen's blitter lacks, a height
        // above what the console takes.
        fb.info->pixmap.blit_x = 1u << 7;
        struct Bad {
            u32 w, h, count;
        };
        const Bad bad[] = { { 8, 16, 300 }, { 9, 16, 256 }, { 8, 16, 128 } };
        for (const Bad &b : bad)
            KEXPECT_EQ(font_set(t1, b.w, b.h, b.count), -EINVAL, "%ux%u x%u", b.w, b.h, b.count);
        fb.info->pixmap.blit_x = ~0u;
        console_lock();
        KEXPECT_EQ(fb_display[0].fontdata, block, "nothing changed");
        console_unlock();

        // Glyphs of another size are not taken over by a copy.
        struct console_font_op def8 = { KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, (unsigned char *)"VGA8x16" };
        vt_ktest::node t3{ "tty3" };
        console_lock();
        KASSERT(vc_allocate(2) == 0);
        console_unlock();
        KASSERT(t3.f);
        KEXPECT_EQ(t3.ioctl(KDFONTOP, &def8), 0);
        struct console_font_op copy = { KD_FONT_OP_COPY, 0, 0, 1, 0, nullptr };
        KEXPECT_EQ(t3.ioctl(KDFONTOP, &copy), -EINVAL, "8x8 glyphs on an 8x16 grid");
        t3.close();
        console_lock();
        struct vc_data *third = vc_deallocate(2);
        console_unlock();
        tty_port_put(&third->port);

        // Back to a built-in font on one console: the block keeps one user.
        const char name[] = "VGA8x16";
        struct console_font_op def = { KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, (unsigned char *)name };
        KEXPECT_EQ(t1.ioctl(KDFONTOP, &def), 0);
        console_lock();
        KEXPECT_EQ(vc->vc_rows, 30u);
        KEXPECT_EQ(REFCOUNT(block), 1u);
        KEXPECT_EQ(fb_display[1].fontdata, block);
        redraw_screen(vc, 0);
        KEXPECT_EQ(screen_errors(fb.info, vc), 0);
        struct vc_data *gone = vc_deallocate(1);
        console_unlock();
        tty_port_put(&gone->port);
    }
    {
        // A screen of one text row: a glyph taller than it is refused.
        con_fb fb(160, 24);
        KASSERT(fb && fb.shown());
        ktest_fs::mounted_fs devfs{ vt_ktest::DEVDIR, "devtmpfs" };
        vt_ktest::node t1{ "tty1" };
        KASSERT(!devfs.err && t1.f);
        console_lock();
        KEXPECT_EQ(vc_cons[0].d->vc_rows, 1u);
        console_unlock();
        fill_ioctl_font(fontdata_8x16, 16, 256);
        KEXPECT_EQ(font_set(t1, 8, 32, 256), -EINVAL);
        KEXPECT_EQ(font_set(t1, 32, 16, 256), 0, "a wide glyph still fits");
        console_lock();
        KEXPECT_EQ(vc_cons[0].d->vc_cols, 5u);
        console_unlock();
        const char name[] = "VGA8x16";
        struct console_font_op def = { KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, (unsigned char *)name };
        KEXPECT_EQ(t1.ioctl(KDFONTOP, &def), 0);
    }
    {
        // One-pixel glyphs on 2048x1040 would need a 4 MiB screen buffer,
        // more than a console may have: the resize fails, the glyphs go back.
        con_fb fb(2048, 1040, 8);
        KASSERT(fb && fb.shown());
        ktest_fs::mounted_fs devfs{ vt_ktest::DEVDIR, "devtmpfs" };
        vt_ktest::node t1{ "tty1" };
        KASSERT(!devfs.err && t1.f);
        memset(ioctl_font, 0xff, sizeof(ioctl_font));
        struct vc_data *vc = vc_cons[0].d;
        console_lock();
        const u8 *before = fb_display[0].fontdata;
        console_unlock();
        KEXPECT_EQ(font_set(t1, 1, 1, 256), -EINVAL);
        writer w(0);
        w.put("\033[?25l\033[H\033[2Jstill 8x16");
        console_lock();
        KEXPECT(vc->vc_font.width == 8 && vc->vc_font.height == 16);
        KEXPECT_EQ(fb_display[0].fontdata, before);
        KEXPECT_EQ(vc->vc_cols, 256u);
        KEXPECT_EQ(screen_errors(fb.info, vc), 0);
        console_unlock();
    }
}

namespace {

// Pixels of the cell's bottom `rows` rows that are not fg, and of the rows
// above that are not bg (an empty cell, upright).
int cursor_cell_errors(const struct fb_info *info, u32 row, u32 col, u32 rows, int fg, int bg)
{
    int bad = 0;
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 0; x < 8; x++)
            bad += pixel(info, col * 8 + x, row * 16 + y) !=
                   colour_value(info, y >= 16 - rows ? fg : bg);
    return bad;
}

} // namespace

// The cursor in software over an empty cell: its shape by type, erased
// again, and the blink that the cursor_blink file starts and stops.
KTEST(fbcon, cursor_shapes_and_blinking)
{
    saved_globals saved;
    con_fb fb(640, 480);
    KASSERT(fb && fb.shown());
    struct vc_data *vc = vc_cons[0].d;
    writer w(0);
    w.put("\033[H\033[2J\033[?25hab");
    struct Case {
        const char *type;
        u32 rows;
    };
    // Cursor types: underline, lower half, two thirds, full block.
    const Case cases[] = { { "\033[?2c", 2 }, { "\033[?4c", 8 }, { "\033[?5c", 10 }, { "\033[?6c", 16 } };
    for (const Case &k : cases) {
        w.put(k.type);
        console_lock();
        fb_con.con_cursor(vc, CM_DRAW);
        KEXPECT_EQ(cursor_cell_errors(fb.info, 0, 2, k.rows, 7, 0), 0, "%u rows", k.rows);
        KEXPECT_EQ(cell_errors(fb.info, 0, font16, 0, 1, 'b', 7, 0), 0, "the cell before stays");
        fb_con.con_cursor(vc, CM_ERASE);
        KEXPECT_EQ(cursor_cell_errors(fb.info, 0, 2, 0, 7, 0), 0, "erased");
        console_unlock();
    }

    ktest_fs::kernel_ds ds;
    const char *mnt = "/ktsys-fbcon";
    sys_mkdir(as_user_ptr(mnt), 0700);
    KASSERT(sys_mount(as_user_ptr((char *)"sysfs"), as_user_ptr((char *)mnt),
                      as_user_ptr((char *)"sysfs"), 0, as_user_ptr((void *)nullptr)) == 0);
    const char *blink = "/ktsys-fbcon/class/graphics/fbcon/cursor_blink";
    char buf[8];
    KEXPECT_EQ(ktest_fs::write_text(blink, "1"), 1);
    KEXPECT(ktest_fs::read_text(blink, buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"), "%s", buf);
    // The blink draws and erases the cursor in turn, every 200 ms.
    struct fbcon_ops *ops = fbcon::ops_of(fb.info);
    int changes = 0;
    console_lock();
    fb_con.con_cursor(vc, CM_DRAW);
    int was = ops->cursor_state.enable;
    console_unlock();
    for (int waited = 0; waited < 10000 && changes < 3; waited += 10) {
        msleep(10);
        console_lock();
        if (ops->cursor_state.enable != was) {
            changes++;
            was = ops->cursor_state.enable;
            KEXPECT_EQ(cursor_cell_errors(fb.info, 0, 2, was ? 16 : 0, 7, 0), 0, "blink %d", changes);
        }
        console_unlock();
    }
    KEXPECT_EQ(changes, 3, "the blink changed the cursor");
    KEXPECT_EQ(ktest_fs::write_text(blink, "0"), 1);
    KEXPECT(ktest_fs::read_text(blink, buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"), "%s", buf);
    console_lock();
    KEXPECT(!(ops->flags & FBCON_F_CURSOR_TIMER));
    console_unlock();
    sys_umount(as_user_ptr((char *)mnt), 0);
}

namespace {

struct fb_cursor last_hw_cursor;
int hw_cursors;

int rec_hw_cursor(struct fb_info *, struct fb_cursor *cursor)
{
    hw_cursors++;
    last_hw_cursor = *cursor;
    return 0;
}

bool no_mask(u8 *, const struct vc_data *) { return false; }

} // namespace

// A cursor request that fails part-way (its mask could not be made) sets
// nothing: the next one still tells the driver everything that changed,
// with a mask made for the new size.
KTEST(fbcon, failed_cursor_request_changes_no_state)
{
    saved_globals saved;
    con_fb fb(640, 480);
    KASSERT(fb && fb.shown());
    fb.info->fbops->fb_cursor = rec_hw_cursor;
    struct vc_data *vc = vc_cons[0].d;
    struct fbcon_ops *ops = fbcon::ops_of(fb.info);
    const u8 *a = fontdata_8x16 + 'a' * 16, *b = fontdata_8x16 + 'b' * 16;
    const fbcon::cursor_geometry small = { 8, 16, 8, 16, 7, 0 };
    const fbcon::cursor_geometry wide = { 40, 48, 16, 16, 4, 1 };
    console_lock();
    hw_cursors = 0;
    fbcon::cursor_request(vc, fb.info, CM_DRAW, a, 'a', small, fbcon::update_attr,
                          fbcon::upright_mask);
    KEXPECT_EQ(hw_cursors, 1);
    fbcon::cursor_request(vc, fb.info, CM_DRAW, b, 'b', wide, fbcon::update_attr, no_mask);
    KEXPECT_EQ(hw_cursors, 1, "nothing drawn without a mask");
    KEXPECT(ops->cursor_state.image.width == 8 && ops->cursor_state.image.dx == 8,
            "the state of the cursor last set");
    fbcon::cursor_request(vc, fb.info, CM_DRAW, b, 'b', wide, fbcon::update_attr,
                          fbcon::upright_mask);
    KEXPECT_EQ(hw_cursors, 2);
    const u16 want = FB_CUR_SETIMAGE | FB_CUR_SETCMAP | FB_CUR_SETPOS | FB_CUR_SETSIZE |
                     FB_CUR_SETSHAPE;
    KEXPECT_EQ(last_hw_cursor.set, want, "set %#x", last_hw_cursor.set);
    KEXPECT(last_hw_cursor.image.width == 16 && last_hw_cursor.image.dx == 40 &&
            last_hw_cursor.image.fg_color == 4);
    console_unlock();
}

// Blanking through the driver, and without one: the text is cleared,
// listeners hear of it, and unblanking draws the text again.
KTEST(fbcon, blanking_by_the_driver_and_by_clearing)
{
    saved_globals saved;
    for (int driver_blanks = 1; driver_blanks >= 0; driver_blanks--) {
        con_fb fb(640, 480);
        KASSERT(fb);
        if (!driver_blanks)
            fb_ktest::par_of(fb.info)->ops.fb_blank = nullptr;
        KASSERT(fb.shown());
        fb_ktest::event_log log(fb.info);
        struct vc_data *vc = vc_cons[0].d;
        writer w(0);
        w.put("\033[?25l\033[H\033[2Jvisible");
        console_lock();
        KEXPECT_EQ(fb_con.con_blank(vc, FB_BLANK_NORMAL, 0), 0);
        if (driver_blanks) {
            KEXPECT_EQ(fb.c().last_blank, FB_BLANK_NORMAL);
            KEXPECT_EQ(screen_errors(fb.info, vc), 0, "the driver blanks, the text stays");
        } else {
            KEXPECT_EQ(cell_errors(fb.info, 0, font16, 0, 0, ' ', 0, 0), 0, "cleared");
            KEXPECT_EQ(log.count(FB_EV_CONSOLE_BLANK), 1);
        }
        KEXPECT_EQ(fb_con.con_blank(vc, FB_BLANK_UNBLANK, 0), 0);
        KEXPECT_EQ(screen_errors(fb.info, vc), 0, "driver %d", driver_blanks);
        KEXPECT(row_shows(fb.info, 0, "visible", 80));
        console_unlock();
    }
}

namespace {

int set_pars_unlocked, colours_unlocked;

int set_par_watched(struct fb_info *info)
{
    if (!lock_is_held(&info->lock))
        set_pars_unlocked++;
    return fb_ktest::set_par(info);
}

int setcolreg_watched(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                      struct fb_info *info)
{
    if (!lock_is_held(&info->lock))
        colours_unlocked++;
    return fb_ktest::setcolreg(regno, red, green, blue, transp, info);
}

struct console_mode_job {
    atomic_t done;
};

// Blanks by clearing, leaves graphics mode (the mode applied again) and
// redraws through the switch, as the console layer does.
int console_mode_fn(void *arg)
{
    auto *j = static_cast<console_mode_job *>(arg);
    console_lock();
    struct vc_data *vc = vc_cons[fg_console].d;
    fb_con.con_blank(vc, FB_BLANK_NORMAL, 0);
    fb_con.con_blank(vc, FB_BLANK_UNBLANK, 1);
    redraw_screen(vc, 0);
    fb_con.con_set_palette(vc, color_table);
    console_unlock();
    atomic_set(&j->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// The console changes the mode, calls set_par, loads its colours and
// announces its blank under the frame buffer's lock too: a thread holding
// only that lock (a colour map read or write) keeps the map while the
// console waits.
KTEST(fbcon, mode_changes_wait_for_the_frame_buffer_lock)
{
    saved_globals saved;
    con_fb fb(640, 480);
    KASSERT(fb);
    fb.info->flags |= FBI_ALWAYS_SETPAR;
    fb_ktest::par_of(fb.info)->ops.fb_blank = nullptr;
    KASSERT(fb.shown());
    fb_ktest::par_of(fb.info)->ops.fb_set_par = set_par_watched;
    fb_ktest::par_of(fb.info)->ops.fb_setcolreg = setcolreg_watched;
    set_pars_unlocked = colours_unlocked = 0;
    int colours = fb.c().setcolreg;
    fb_ktest::event_log log(fb.info);
    int set_pars = fb.c().set_par;
    console_mode_job j = { ATOMIC_INIT(0) };
    KASSERT(lock_fb_info(fb.info));
    struct task_struct *t = kthread_run(console_mode_fn, &j, "ktfbcon-mode");
    if (IS_ERR(t)) {
        unlock_fb_info(fb.info);
        KASSERT(!IS_ERR(t));
    }
    locking_ktest::wait_until_blocked_on_or_done(t, &fb.info->lock.lock, &j.done);
    KEXPECT(!atomic_read(&j.done), "the console went on while another thread held the lock");
    KEXPECT_EQ(fb.c().set_par, set_pars);
    unlock_fb_info(fb.info);
    KEXPECT(yield_until([&] { return atomic_read(&j.done) != 0; }, 60));
    kthread_stop(t);
    KEXPECT(fb.c().set_par >= set_pars + 2, "set_par %d", fb.c().set_par - set_pars);
    KEXPECT_EQ(set_pars_unlocked, 0);
    KEXPECT(fb.c().setcolreg > colours, "the colours were loaded");
    KEXPECT_EQ(colours_unlocked, 0);
    KEXPECT_EQ(log.count(FB_EV_CONSOLE_BLANK), 2);
}

namespace {

constexpr int MW_FIRST = 1, MW_MAX = 4, MW_LINES = 300;

struct mw_writer {
    int console;
    struct tty_struct tty;
    atomic_t *done;
    atomic_t *switched;     // the switcher's switches so far
};

// A writer may be through its lines before the switcher first runs (one
// CPU, the writer woken first): it goes on until the front has changed
// under it a few times.
constexpr int MW_SWITCHES = 3;

int mw_write_fn(void *arg)
{
    auto *w = static_cast<mw_writer *>(arg);
    char line[40];
    // Bounded, so that a switcher that cannot switch fails the case below.
    for (int i = 0; i < MW_LINES || (atomic_read(w->switched) < MW_SWITCHES && i < 64 * MW_LINES);
         i++) {
        int n = snprintf(line, sizeof(line), "\033[3%dmconsole %d line %d\r\n", 1 + i % 7,
                         w->console, i);
        do_con_write(&w->tty, reinterpret_cast<const unsigned char *>(line), n);
        if (i % 16 == 0)
            cond_resched();
    }
    atomic_inc(w->done);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

} // namespace

// Writers on every CPU, each on a console of its own, while the console in
// front keeps changing: whichever console is shown, the screen shows its
// buffer cell for cell.
KTEST(fbcon, writers_on_every_cpu_while_switching)
{
    saved_globals saved;
    con_fb fb(640, 480);
    KASSERT(fb);
    fb.info->flags |= FBI_READS_FAST;
    KASSERT(fb.shown());
    static mw_writer writers[MW_MAX];
    atomic_t done = ATOMIC_INIT(0), switched = ATOMIC_INIT(0);
    struct task_struct *tasks[MW_MAX];
    console_lock();
    for (int i = 0; i < MW_MAX; i++) {
        KASSERT(vc_allocate(MW_FIRST + i) == 0);
        writers[i] = {};
        writers[i].console = MW_FIRST + i;
        writers[i].tty.driver_data = vc_cons[MW_FIRST + i].d;
        writers[i].done = &done;
        writers[i].switched = &switched;
    }
    console_unlock();
    for (int i = 0; i < MW_MAX; i++)
        writer(MW_FIRST + i).put("\033[?25l");
    int n = locking_ktest::make_bound_per_cpu(tasks, MW_MAX, 1, [&](int k, int cpu) {
        return kthread_create(mw_write_fn, &writers[k], "kt-fbw/%d", cpu);
    });
    KASSERT(n > 0);
    int old_kmsg = vt_kmsg_redirect(1);
    locking_ktest::wake_all(tasks, n);
    int switches = 0, checked = 0;
    while (atomic_read(&done) < n) {
        int target = MW_FIRST + switches % n;
        if (switch_to(target)) {
            switches++;
            atomic_inc(&switched);
        }
        console_lock();
        if (fg_console == target) {
            KEXPECT_EQ(screen_errors(fb.info, vc_cons[target].d), 0, "console %d", target);
            checked++;
        }
        console_unlock();
    }
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    for (int i = 0; i < n; i++) {
        KASSERT(switch_to(MW_FIRST + i));
        console_lock();
        KEXPECT_EQ(screen_errors(fb.info, vc_cons[MW_FIRST + i].d), 0, "console %d at the end",
                   MW_FIRST + i);
        console_unlock();
    }
    KASSERT(switch_to(0));
    vt_kmsg_redirect(old_kmsg);
    console_lock();
    struct vc_data *gone[MW_MAX];
    for (int i = 0; i < n; i++)
        gone[i] = vc_deallocate(MW_FIRST + i);
    console_unlock();
    for (int i = 0; i < n; i++)
        tty_port_put(&gone[i]->port);
    KEXPECT(switches > 0 && checked > 0);
}

namespace {

// The screen of a console as the font draws it: every cell's glyph in the
// cell's colours, packed rows of xres pixels of bpp / 8 bytes.
void render_screen(const struct fb_info *info, struct vc_data *vc, int rot, u8 *out)
{
    u32 xres = info->var.xres, bytes = info->var.bits_per_pixel / 8;
    auto put = [&](u32 x, u32 y, u32 v) {
        u8 *p = out + (y * xres + x) * bytes;
        for (u32 b = 0; b < bytes; b++)
            p[b] = static_cast<u8>(v >> (8 * b));
    };
    for (u32 y = 0; y < info->var.yres; y++)
        for (u32 x = 0; x < xres; x++)
            put(x, y, colour_value(info, 0));
    for (u32 r = 0; r < vc->vc_rows; r++)
        for (u32 c = 0; c < vc->vc_cols; c++) {
            u16 v = reinterpret_cast<const u16 *>(vc->vc_origin)[r * vc->vc_cols + c];
            const u8 *g = fontdata_8x16 + (v & 0xff) * 16;
            u32 fg = colour_value(info, (v >> 8) & 15), bg = colour_value(info, (v >> 12) & 15);
            for (u32 y = 0; y < 16; y++)
                for (u32 x = 0; x < 8; x++) {
                    u32 px, py;
                    place(info, rot, font16, r, c, x, y, &px, &py);
                    put(px, py, (g[y] & (0x80 >> x)) ? fg : bg);
                }
        }
}

} // namespace

// The boot frame buffer ("vga=" and "fbcon=rotate:1" on the command line),
// read by the runner at the device's address: in each rotation the whole
// screen matches the font, and a picture of it is kept.
KTEST(fbcon_screen, boot_screen_in_each_rotation_matches_the_font)
{
    struct fb_info *info = registered_fb[0];
    if (!info || !info->fix.smem_start)
        return;
    u32 bpp = info->var.bits_per_pixel;
    KASSERT(bpp == 16 || bpp == 24 || bpp == 32, "%u bits per pixel", bpp);
    saved_globals saved;
    console_lock();
    KASSERT(con2fb_map[0] == 0 && vc_cons[0].d->vc_sw == &fb_con);
    KEXPECT_EQ(fbcon::ops_of(info)->rotate, initial_rotation, "fbcon=rotate: as given");
    console_unlock();
    u32 xres = info->var.xres, yres = info->var.yres;
    u32 rowbytes = xres * bpp / 8;
    u8 *expect = static_cast<u8 *>(vmalloc(rowbytes * yres));
    KASSERT(expect);
    ktest_fs::kernel_ds ds;
    const char *mnt = "/ktsys-fbscreen";
    sys_mkdir(as_user_ptr(mnt), 0700);
    KASSERT(sys_mount(as_user_ptr((char *)"sysfs"), as_user_ptr((char *)mnt),
                      as_user_ptr((char *)"sysfs"), 0, as_user_ptr((void *)nullptr)) == 0);
    const int order[] = { initial_rotation, (initial_rotation + 1) % 4, (initial_rotation + 2) % 4,
                          (initial_rotation + 3) % 4 };
    for (int rot : order) {
        char num[4];
        snprintf(num, sizeof(num), "%d", rot);
        KEXPECT_EQ(ktest_fs::write_text("/ktsys-fbscreen/class/graphics/fbcon/rotate", num), 1);
        writer w(0);
        w.put("\033[?25l\033[H\033[2J\033[1;37;44m Tovra \033[0m frame-buffer console\r\n");
        char line[64];
        snprintf(line, sizeof(line), "\033[32mrotation %d\033[0m: the quick brown fox {|}~\r\n", rot);
        w.put(line);
        console_lock();
        struct vc_data *vc = vc_cons[0].d;
        KEXPECT_EQ(fbcon::ops_of(info)->rotate, rot);
        KEXPECT(vc->vc_font.data == fontdata_8x16);
        render_screen(info, vc, rot, expect);
        console_unlock();
        u32 crc = ktest_fb_crc(expect, rowbytes, rowbytes, yres);
        KEXPECT(ktest_fb_check(info->fix.smem_start, rowbytes, info->fix.line_length, yres, crc),
                "rotation %d: the device's pixels differ from the font's", rot);
        char name[32];
        snprintf(name, sizeof(name), "fbcon-rotate-%d", rot);
        KEXPECT(ktest_fb_dump(name, info->fix.smem_start, info->fix.line_length * yres));
    }
    sys_umount(as_user_ptr((char *)mnt), 0);
    vfree(expect);
}

namespace {

// A driver that draws whole glyph tiles: what the console asked of it.
struct tile_record {
    struct fb_tilemap map;
    int blits, fills, copies, cursors, rects, outside;
    u32 indices[256];
    u32 nindices;
    struct fb_tilerect last_fill;
    struct fb_tilecursor last_cursor;
} tiles;

void rec_settile(struct fb_info *, struct fb_tilemap *map) { tiles.map = *map; }
void rec_tilecopy(struct fb_info *, struct fb_tilearea *) { tiles.copies++; }
void rec_tilefill(struct fb_info *, struct fb_tilerect *rect)
{
    tiles.fills++;
    tiles.last_fill = *rect;
}
void rec_tileblit(struct fb_info *info, struct fb_tileblit *blit)
{
    tiles.blits++;
    const u8 *end = reinterpret_cast<const u8 *>(blit->indices + blit->length);
    if (end > info->pixmap.addr + info->pixmap.size || blit->sx + blit->length > 80)
        tiles.outside++;
    for (u32 i = 0; i < blit->length && tiles.nindices < 256; i++)
        tiles.indices[tiles.nindices++] = blit->indices[i];
}
void rec_tilecursor(struct fb_info *, struct fb_tilecursor *cursor)
{
    tiles.cursors++;
    tiles.last_cursor = *cursor;
}
int rec_tilemax(struct fb_info *) { return 256; }
void rec_fillrect(struct fb_info *info, const struct fb_fillrect *rect)
{
    tiles.rects++;
    sys_fillrect(info, rect);
}

struct fb_tile_ops rec_tile_ops = {
    .fb_settile = rec_settile,
    .fb_tilecopy = rec_tilecopy,
    .fb_tilefill = rec_tilefill,
    .fb_tileblit = rec_tileblit,
    .fb_tilecursor = rec_tilecursor,
    .fb_get_tilemax = rec_tilemax,
};

} // namespace

// A tile-drawing driver gets the font once, then glyph numbers, erase
// tiles and cursor shapes in cells, never a pixel request for the margins;
// fonts with more glyphs than it holds are refused.
KTEST(fbcon, tile_driver_gets_cells)
{
    saved_globals saved;
    tiles = {};
    con_fb fb(644, 486);
    KASSERT(fb);
    fb.info->flags |= FBI_TILEBLITTING;
    fb.info->tileops = &rec_tile_ops;
    fb_ktest::par_of(fb.info)->ops.fb_fillrect = rec_fillrect;
    KASSERT(fb.shown());
    KEXPECT(tiles.map.width == 8 && tiles.map.height == 16 && tiles.map.depth == 1 &&
            tiles.map.length == 256 && tiles.map.data == fontdata_8x16);
    writer w(0);
    // A scroll clears the freed row with erase tiles.
    tiles.fills = 0;
    write_lines(w, 0, 40);
    KEXPECT(tiles.fills > 0);
    KEXPECT_EQ(tiles.last_fill.index, ' ');
    KEXPECT(tiles.last_fill.width == 80 && tiles.last_fill.height == 1 && tiles.last_fill.sy == 29);
    tiles.nindices = 0;
    w.put("AB\xe9");
    KEXPECT(tiles.nindices >= 2 && tiles.indices[0] == 'A' && tiles.indices[1] == 'B');
    // A row with more cells than the pixmap holds glyph numbers.
    char row[81];
    for (int i = 0; i < 80; i++)
        row[i] = static_cast<char>('a' + i % 26);
    row[80] = 0;
    w.put("\033[H");
    w.put(row);
    console_lock();
    u32 pixmap_size = fb.info->pixmap.size;
    fb.info->pixmap.size = 24 * sizeof(u32);
    tiles.nindices = 0;
    tiles.outside = 0;
    fbcon::redraw_all(vc_cons[0].d);
    fb.info->pixmap.size = pixmap_size;
    console_unlock();
    KEXPECT_EQ(tiles.outside, 0, "glyph numbers past the pixmap or the row");
    bool same = tiles.nindices >= 80;
    for (u32 i = 0; same && i < 80; i++)
        same = tiles.indices[i] == static_cast<u32>('a' + i % 26);
    KEXPECT(same, "the row's glyphs in order");
    w.put("\033[?25h\033[?2c");
    console_lock();
    fb_con.con_cursor(vc_cons[0].d, CM_DRAW);
    KEXPECT(tiles.last_cursor.shape == FB_TILE_CURSOR_UNDERLINE && tiles.last_cursor.mode == 1 &&
            tiles.last_cursor.sx == vc_cons[0].d->vc_x);
    fb_con.con_cursor(vc_cons[0].d, CM_ERASE);
    KEXPECT_EQ(tiles.last_cursor.mode, 0u);
    tiles.rects = 0;
    fbcon_clear_margins(vc_cons[0].d, 0);
    KEXPECT_EQ(tiles.rects, 0, "no margins for tiles");
    console_unlock();
    ktest_fs::mounted_fs devfs{ vt_ktest::DEVDIR, "devtmpfs" };
    vt_ktest::node t1{ "tty1" };
    KASSERT(!devfs.err && t1.f);
    fill_ioctl_font(fontdata_8x16, 16, 512);
    KEXPECT_EQ(font_set(t1, 8, 16, 512), -EINVAL, "more glyphs than the driver holds");
}

// Two frame buffers: a console mapped to the second one is drawn there and
// opens it once; a switch between them sets the new one's mode up and
// stops the old one's blink; a mode in use may not be deleted; when the
// second one goes, its console comes back to the first.
KTEST(fbcon, consoles_on_two_frame_buffers)
{
    saved_globals saved;
    fbcon_cursor_noblink = 0;
    con_fb a(640, 480);
    KASSERT(a && a.shown());
    console_lock();
    KASSERT(vc_allocate(1) == 0);
    console_unlock();
    {
        con_fb b(800, 600);
        KASSERT(b && !b.reg());
        console_lock();
        KEXPECT_EQ(con2fb_map[1], a.info->node, "the boot map names the first one only");
        KEXPECT_EQ(set_con2fb_map(1, b.info->node, 1), 0);
        KEXPECT_EQ(con2fb_map[1], b.info->node);
        KEXPECT_EQ(b.c().open, 1);
        console_unlock();
        int set_pars = b.c().set_par;
        KASSERT(switch_to(1));
        KEXPECT(b.c().set_par > set_pars, "the new frame buffer's mode is set up");
        writer w(1);
        w.put("\033[?25l\033[H\033[2Jon the second screen");
        console_lock();
        struct vc_data *vc = vc_cons[1].d;
        KEXPECT_EQ(vc->vc_cols, 100u);
        KEXPECT_EQ(vc->vc_rows, 37u);
        KEXPECT_EQ(screen_errors(b.info, vc), 0);
        KEXPECT(!(fbcon::ops_of(a.info)->flags & FBCON_F_CURSOR_TIMER), "the first one's blink stops");
        // The mode console 2 shows may not go.
        struct fb_videomode mode;
        fb_var_to_videomode(&mode, &b.info->var);
        struct fb_event ev = { b.info, &mode };
        KEXPECT_EQ(fbcon_event_notify(nullptr, FB_EV_MODE_DELETE, &ev), 1);
        struct fb_videomode other = mode;
        other.xres = 1280;
        ev.data = &other;
        KEXPECT_EQ(fbcon_event_notify(nullptr, FB_EV_MODE_DELETE, &ev), 0);
        // The map as the device file reads it, one-based.
        struct fb_con2fbmap map = { 2, 99 };
        ev.data = &map;
        KEXPECT_EQ(fbcon_event_notify(nullptr, FB_EV_GET_CONSOLE_MAP, &ev), 0);
        KEXPECT_EQ(map.framebuffer, static_cast<u32>(b.info->node));
        console_unlock();
    }
    console_lock();
    KEXPECT_EQ(con2fb_map[1], a.info->node, "back on the first one");
    console_unlock();
    KASSERT(switch_to(0));
    KASSERT(switch_to(1));
    console_lock();
    struct vc_data *vc = vc_cons[1].d;
    KEXPECT_EQ(vc->vc_cols, 80u);
    KEXPECT_EQ(screen_errors(a.info, vc), 0);
    console_unlock();
    KASSERT(switch_to(0));
    console_lock();
    struct vc_data *gone = vc_deallocate(1);
    console_unlock();
    tty_port_put(&gone->port);
}

namespace {

// A blink the cursor timer queued just before the frame buffer goes: queued
// on the unregistering thread's CPU ahead of the console's own handler.
struct late_blink {
    struct notifier_block nb;
    struct fb_info *info;
    bool queued;
};

int late_blink_notify(struct notifier_block *nb, unsigned long event, void *data)
{
    auto *l = container_of(nb, late_blink, nb);
    auto *ev = static_cast<struct fb_event *>(data);
    if (event == FB_EV_UNREGISTERED && ev->info == l->info && l->info->queue.func) {
        // The timer may have queued it already.
        queue_work_on(raw_smp_processor_id(), system_power_efficient_wq, &l->info->queue);
        l->queued = work_pending(&l->info->queue);
    }
    return 0;
}

struct blink_unreg_job {
    struct fb_info *info;
    int result;
    bool pending_after;
    atomic_t done;
};

int blink_unreg_fn(void *arg)
{
    auto *j = static_cast<blink_unreg_job *>(arg);
    j->result = unregister_framebuffer(j->info);
    // Still on this CPU above its workers: a blink left queued is still here.
    j->pending_after = work_pending(&j->info->queue);
    atomic_set(&j->done, 1);
    return wait_for_stop();
}

} // namespace

// The frame buffer may be freed at once after its unregistration: a blink
// queued by the timer before it stopped must not be left to run. Its
// consoles move to another frame buffer first, which frees the console's
// record of it but leaves the blink's work set up.
KTEST(fbcon, unregistration_leaves_no_blink_queued)
{
    saved_globals saved;
    fbcon_cursor_noblink = 0;
    con_fb a(640, 480);
    KASSERT(a && a.shown());
    console_lock();
    KASSERT(vc_allocate(1) == 0);
    console_unlock();
    con_fb b(800, 600);
    KASSERT(b && !b.reg());
    console_lock();
    KASSERT(set_con2fb_map(1, b.info->node, 1) == 0);
    console_unlock();
    KASSERT(switch_to(1));
    KASSERT(b.info->queue.func == fbcon::fb_flashcursor);

    struct fb_info *info = b.info;
    fb_get_info_ref(info);   // as an open file would: the record outlives the case's checks
    late_blink l = { {}, info, false };
    l.nb.notifier_call = late_blink_notify;
    l.nb.priority = 1;       // before the console's handler
    KASSERT(fb_register_client(&l.nb) == 0);
    blink_unreg_job j = { info, -1, true, ATOMIC_INIT(0) };
    struct task_struct *t = locking_ktest::make_fifo_thread(blink_unreg_fn, &j, 10, "ktfbcon-unreg");
    KASSERT(!IS_ERR(t));
    wake_up_process(t);
    yield_until([&] { return atomic_read(&j.done) != 0; }, 60);
    kthread_stop(t);
    fb_unregister_client(&l.nb);
    KEXPECT_EQ(j.result, 0);
    KEXPECT(l.queued, "the late blink was queued");
    KEXPECT(!j.pending_after, "a blink is left queued on the frame buffer");
    KEXPECT(!info->queue.func);
    if (!j.result) {
        b.registered = false;
        b.info = nullptr;
    }
    flush_workqueue(system_power_efficient_wq);
    fb_put_info_ref(info);

    console_lock();
    KEXPECT_EQ(con2fb_map[1], a.info->node, "back on the first one");
    console_unlock();
    KASSERT(switch_to(0));
    console_lock();
    struct vc_data *gone = vc_deallocate(1);
    console_unlock();
    tty_port_put(&gone->port);
}

// A monochrome screen draws underline, bold and reverse into the glyphs,
// in every rotation, as if the upright glyph had them and were turned.
KTEST(fbcon, monochrome_attributes_in_every_rotation)
{
    saved_globals saved;
    struct Attr {
        const char *seq;
        bool underline, bold, reverse;
    };
    const Attr attrs[] = {
        { "\033[4m", true, false, false }, { "\033[1m", false, true, false },
        { "\033[7m", false, false, true }, { "\033[1;4;7m", true, true, true },
    };
    for (int rot = 0; rot < 4; rot++) {
        initial_rotation = rot;
        con_fb fb(640, 480, 1);
        KASSERT(fb);
        fb.info->fix.visual = FB_VISUAL_MONO10;
        fb.info->var.red = fb.info->var.green = fb.info->var.blue = { 0, 1, 0 };
        KASSERT(fb.shown(), "rotation %d", rot);
        writer w(0);
        w.put("\033[?25l\033[H\033[2J");
        for (const Attr &a : attrs) {
            w.put(a.seq);
            w.put("Ag\033[0m");
        }
        console_lock();
        KEXPECT(!vc_cons[0].d->vc_can_do_color);
        for (u32 k = 0; k < 4; k++) {
            const Attr &a = attrs[k];
            for (u32 n = 0; n < 2; n++) {
                u8 g[16];
                const u8 *src = fontdata_8x16 + (n ? 'g' : 'A') * 16;
                for (u32 y = 0; y < 16; y++) {
                    u8 b = src[y];
                    if (a.underline && y >= 14)
                        b = 0xff;
                    if (a.bold)
                        b |= b >> 1;
                    if (a.reverse)
                        b = static_cast<u8>(~b);
                    g[y] = b;
                }
                const glyphs f = { g, 8, 16 };
                KEXPECT_EQ(cell_errors(fb.info, rot, f, 0, 2 * k + n, 0, 1, 0), 0,
                           "rotation %d, %s on %c", rot, a.seq + 1, n ? 'g' : 'A');
            }
        }
        console_unlock();
    }
}

// Erased cells on a monochrome screen are black, or white under a reversed
// screen, in either polarity of the bits.
KTEST(fbcon, monochrome_erase_paints_the_background)
{
    saved_globals saved;
    struct Case {
        u32 visual;
        bool reversed;
        u32 bit;                // the cleared pixels' value
    };
    const Case cases[] = {
        { FB_VISUAL_MONO10, false, 0 }, { FB_VISUAL_MONO10, true, 1 },
        { FB_VISUAL_MONO01, false, 1 }, { FB_VISUAL_MONO01, true, 0 },
    };
    for (const Case &k : cases) {
        con_fb fb(640, 480, 1);
        KASSERT(fb);
        fb.info->fix.visual = k.visual;
        fb.info->var.red = fb.info->var.green = fb.info->var.blue = { 0, 1, 0 };
        KASSERT(fb.shown(), "visual %u", k.visual);
        writer w(0);
        w.put(k.reversed ? "\033[?25l\033[?5h" : "\033[?25l\033[?5l");
        console_lock();
        memset(fb.info->screen_base, k.bit ? 0x00 : 0xff, fb.info->fix.line_length * 480);
        console_unlock();
        // Erasing characters clears their cells, where a redraw of the
        // screen would draw blanks.
        w.put("\033[H\033[80X");
        console_lock();
        u32 bad = 0;
        for (u32 y = 0; y < 16; y++)
            for (u32 x = 0; x < 640; x++)
                bad += pixel(fb.info, x, y) != k.bit;
        console_unlock();
        KEXPECT_EQ(bad, 0u, "visual %u, %s screen", k.visual, k.reversed ? "reversed" : "normal");
        w.put("\033[?5l");
    }
}
