// Fonts, cursor, logo, blanking and palette of the frame-buffer console:
// user font blocks shared between consoles, the font ioctls' operations,
// the cursor and its blink, the room made for a logo, blanking by the
// driver or by clearing, and the colour map of the console's colours.
// Under the console lock; the blink work only try-locks it.
#include "fbcon.h"
#include <tovra/console.h>
#include <tovra/crc32.h>
#include <tovra/errno.h>
#include <tovra/font.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vt_buffer.h>
#include <tovra/vt_kern.h>
#include <uapi/tovra/kd.h>

extern "C" {

// Backing store for palette_cmap. One map serves all consoles, so load_palette fills it anew
// before each fb_set_cmap.
u16 palette_red[16], palette_green[16], palette_blue[16];
struct fb_cmap palette_cmap = { 0, 16, palette_red, palette_green, palette_blue, nullptr };

} // extern "C"

namespace {

// Time between two toggles, a fifth of a second; a full on and off cycle takes two of them.
constexpr unsigned long BLINK_TICKS = HZ / 5;

} // namespace

namespace fbcon {

// ---- cursor blinking ----

extern "C" {

// Runs as queued work and toggles the cursor once. If the console lock is busy this blink is
// skipped, as the timer queues another. State is looked up after the lock is taken, because the
// console shown, its frame buffer or the cursor setting may have changed since the timer fired.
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
        // cursor_state.enable tells whether the last request drew the cursor, so drawing and
        // erasing alternate. With cursor_flash at 0 the work can erase but not draw, which keeps a
        // hidden cursor hidden.
        int mode = (!ops->cursor_flash || ops->cursor_state.enable) ? CM_ERASE : CM_DRAW;
        ops->cursor(vc, info, mode, softback_lines, get_color(vc, info, c, true),
                    get_color(vc, info, c, false));
    }
    console_unlock();
}

} // extern "C"

// Timer handlers must not sleep and so cannot take the console lock; the drawing is left to
// fb_flashcursor. Queuing work that is still pending does nothing, so slow drawing does not pile
// up. The handler re-arms itself and uses ops, so the timer has to be deleted before ops goes
// away.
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
    // The work item belongs to the frame buffer and may already serve another function, in which
    // case there is no blinking. The flag makes repeated calls harmless: a running timer is not
    // set up a second time.
    if ((!info->queue.func || info->queue.func == fb_flashcursor) &&
        !(ops->flags & FBCON_F_CURSOR_TIMER) && !fbcon_cursor_noblink) {
        // Initialised on first use and not again, since a work item that may be queued must not be
        // reinitialised.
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
        // Waits for a running handler to finish. The handler does not take the console lock, so
        // waiting with that lock held cannot deadlock. Work already queued may still run
        // afterwards and makes its own checks.
        del_timer_sync(&ops->cursor_timer);
        ops->flags &= ~FBCON_F_CURSOR_TIMER;
    }
}

extern "C" {

void fbcon_cursor(struct vc_data *vc, int mode)
{
    struct fb_info *info = info_of(vc);
    if (fbcon_is_inactive(vc, info) || vc->vc_deccm != 1)
        return;
    struct fbcon_ops *ops = ops_of(info);
    // Cursor types with bit 0x10 set get no blink timer. This is decided on each call, so a change
    // of cursor type takes effect with the next cursor operation.
    if (vc->vc_cursor_type & 0x10)
        fbcon_del_cursor_timer(info);
    else
        fbcon_add_cursor_timer(info);
    int y;
    // The scroll-back flag is combined with a normal mode: 9 is split into mode 1 (draw) and an
    // offset of softback_lines. Without the flag, any scroll-back offset is handled through
    // fbcon_set_origin first and the cursor uses offset 0.
    if (mode & CURSOR_SOFTBACK) {
        mode &= ~CURSOR_SOFTBACK;
        y = softback_lines;
    } else {
        if (softback_lines)
            fbcon_set_origin(vc);
        y = 0;
    }
    // Tells the blink work whether it may draw. An erase request clears it; otherwise the next
    // tick would bring the cursor back.
    ops->cursor_flash = mode != CM_ERASE;
    u16 c = scr_readw(reinterpret_cast<u16 *>(vc->vc_pos));
    ops->cursor(vc, info, mode, y, get_color(vc, info, c, true), get_color(vc, info, c, false));
}

// ---- logo ----

void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows,
                        int new_cols, int new_rows)
{
    if (info->flags & FBI_MODULE) {
        logo_shown = FBCON_LOGO_DONTSHOW;
        return;
    }
    // On a monochrome console bit 0x0400 is the underline attribute; left in the erase character,
    // it would underline every blank cell.
    if (!vc->vc_can_do_color)
        vc->vc_video_erase_char &= ~0x0400;
    int logo_height = fb_prepare_logo(info, ops_of(info)->rotate);
    int gh = static_cast<int>(vc->vc_font.height);
    // Rounds up to whole text rows: with 16-pixel glyphs a logo of 80 pixels takes 5 rows and one
    // of 81 takes 6.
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
    // A logo reaching past the bottom of the scroll region is not drawn. Otherwise the region's
    // top moves below the logo, so that scrolling text leaves the logo in place.
    if (logo_lines > static_cast<int>(vc->vc_bottom)) {
        logo_shown = FBCON_LOGO_CANSHOW;
        printk(KERN_INFO "fbcon_init: disable boot-logo (boot-logo bigger than screen).\n");
    } else if (logo_shown != FBCON_LOGO_DONTSHOW) {
        logo_shown = FBCON_LOGO_DRAW;
        vc->vc_top = logo_lines;
    }
}

} // extern "C"

// ---- fonts ----

// Whether glyphs of w x h leave at least one row and one column.
bool font_fits(const struct fb_info *info, int rotate, u32 w, u32 h)
{
    // The zero tests come first because they guard the divisions. Width and height are those of
    // the turned screen, so on 640 x 480 a quarter turn gives 480 / w columns and 640 / h rows.
    return w && h && screen_w(info, rotate) / w && screen_h(info, rotate) / h;
}

// With 512 glyphs bit 8 of a cell is the ninth glyph bit, so the attributes move up by one: 0x0741
// becomes 0x0e41, and going down turns it back. Up loses the top attribute bit; down loses the
// ninth glyph bit, so glyph 0x141 shows as 0x41. The erase character and vc_attr must follow, or
// new text would use the old layout.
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

// Monochrome cells keep their attributes in place when 512 glyphs are switched on. Bit 8 would now
// select a glyph from the upper half, so 0x0141 is reduced to 0x0041.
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

extern "C" {

// Switches a console to new glyphs and, if their size differs, to a new grid. A user block
// arriving with reference count 0 belongs to this function, which frees it when it fails early; a
// block with a higher count is in use by some console and is left alone. On failure the console
// keeps its previous font.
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
    // The cell layout changes only when crossing between 256 and 512 glyphs. Replacing a font by
    // one with the same count leaves cells and masks untouched.
    bool to_256 = vc->vc_hi_font_mask && cnt == 256;
    bool to_512 = !vc->vc_hi_font_mask && cnt == 512;
    struct font_state old = { p->fontdata, p->userfont, vc->vc_font, vc->vc_hi_font_mask,
                              vc->vc_complement_mask, vc->vc_s_complement_mask,
                              vc->vc_video_erase_char, vc->vc_attr, nullptr };
    // The copy is made before any state is changed, so running out of memory needs no undoing. It
    // is needed because shifting cells loses bits and cannot simply be reversed. Without a resize
    // there is no later failure to recover from.
    if (resize && (to_256 || to_512)) {
        old.cells = static_cast<u16 *>(kmalloc(vc->vc_screenbuf_size, GFP_KERNEL));
        if (!old.cells) {
            if (userfont && !REFCOUNT(data))
                kfree(const_cast<u8 *>(data) - FONT_EXTRA_WORDS * sizeof(u32));
            return -ENOMEM;
        }
        memcpy(old.cells, vc->vc_screenbuf, vc->vc_screenbuf_size);
    }
    // Remembered for the release at the end; built-in fonts have no header and must not be
    // counted.
    const u8 *old_data = p->userfont ? p->fontdata : nullptr;
    vc->vc_font.data = const_cast<u8 *>(data);
    p->fontdata = data;
    p->userfont = userfont;
    // The new reference is taken before the old one is dropped. When both are the same block its
    // count goes from 1 to 2 and back to 1, and never reaches zero in between.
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
        // On 1024 x 768 an 8 x 16 font gives 128 columns and 48 rows, or 96 and 64 after a quarter
        // turn. font_fits has already ensured that neither is zero.
        u32 cols = screen_w(info, ops->rotate) / w, rows = screen_h(info, ops->rotate) / h;
        // On failure the reference taken above is given back and everything changed so far is
        // restored. Masks, erase character, attribute and cells have to return together, since
        // they describe one cell layout.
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
    } else if (con_is_visible(vc)) {
        // No resize means no switch to turn the new glyphs: the buffer
        // would still hold the old ones, and too few of them for 512.
        rotate_font_or_upright(vc, info);
        if (vc->vc_mode == KD_TEXT) {
            fbcon_clear_margins(vc, 0);
            redraw_all(vc);
        }
    }
    // Released last, when the console no longer points to the old glyphs.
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
    // These limits also keep the shifts by w - 1 and h - 1 below within 0 to 31.
    if (w < 1 || w > 32 || h < 1 || h > 32 || !font->data)
        return -EINVAL;
    // Bit n - 1 of blit_x and blit_y stands for a glyph size of n pixels: width 8 needs bit 7 of
    // blit_x.
    if (!(info->pixmap.blit_x & (1u << (w - 1))) || !(info->pixmap.blit_y & (1u << (h - 1))))
        return -EINVAL;
    if ((info->flags & FBI_TILEBLITTING) &&
        (!info->tileops->fb_get_tilemax || info->tileops->fb_get_tilemax(info) < static_cast<int>(charcount)))
        return -EINVAL;
    // An 8 x 16 font with 256 glyphs needs 16 * 1 * 256 = 4096 bytes, plus four header words in
    // front.
    u32 pitch = glyph_pitch(w), size = h * pitch * charcount;
    auto *block = static_cast<u8 *>(kmalloc(FONT_EXTRA_WORDS * sizeof(u32) + size, GFP_USER));
    if (!block)
        return -ENOMEM;
    u8 *new_data = block + FONT_EXTRA_WORDS * sizeof(u32);
    // The caller's glyphs are 32 rows apart whatever their height; the block stores them without
    // gaps. At 8 x 16, glyph 1 moves from offset 32 to offset 16.
    for (u32 i = 0; i < charcount; i++)
        memcpy(new_data + i * h * pitch, font->data + i * 32 * pitch, h * pitch);
    u32 csum = crc32_le(0, new_data, size);
    reinterpret_cast<u32 *>(new_data)[-1] = csum;
    reinterpret_cast<u32 *>(new_data)[-2] = size;
    reinterpret_cast<u32 *>(new_data)[-3] = charcount;
    // Zero marks a block that no console uses yet; fbcon_do_set_font counts the first user or
    // frees the block on early failure.
    REFCOUNT(new_data) = 0;
    // One block for every console that loaded the same glyphs.
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        struct vc_data *tmp = vc_cons[i].d;
        const u8 *fd = fb_display[i].fontdata;
        // Checksum and sizes reject most candidates cheaply, and memcmp decides. Glyph dimensions
        // have to be compared too: 256 glyphs of 8 x 16 and of 16 x 8 both take 4096 bytes, so
        // equal bytes could mean different fonts.
        if (tmp && fb_display[i].userfont && fd && FNTCHKSUM(fd) == csum && FNTSIZE(fd) == size &&
            FNTCHARCNT(fd) == charcount && tmp->vc_font.width == w && tmp->vc_font.height == h &&
            !memcmp(fd, new_data, size)) {
            // The new copy is dropped and the block in use gains a reference in fbcon_do_set_font.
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
    // Without a buffer the caller still gets the dimensions and the glyph count.
    if (!font->data || !fontdata)
        return 0;
    u32 pitch = glyph_pitch(font->width);
    u32 slot_pitch = pitch <= 1 ? 1 : pitch <= 2 ? 2 : pitch <= 3 ? 3 : 4;
    u32 cells = font->charcount;
    // Limits reading to the glyphs the block really holds; the slots beyond are returned as zeros.
    if (fb_display[vc->vc_num].userfont && FNTCHARCNT(fontdata) < cells)
        cells = FNTCHARCNT(fontdata);
    u8 *out = font->data;
    for (u32 i = 0; i < font->charcount; i++) {
        // Each glyph is returned in a slot of 32 rows, the layout fbcon_set_font reads. Clearing
        // the slot first leaves zeros below the glyph, 16 rows of them at height 16.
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
    // The size chosen is reported back through font. Passing 0 for userfont marks the glyphs as
    // built in, so they are neither counted nor freed.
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
    // A user block is shared, not copied: passing on od->userfont makes this console add its own
    // reference.
    return fbcon_do_set_font(vc, f->width, f->height, od->fontdata, od->userfont);
}

} // extern "C"

// ---- blanking, palette, debugger ----

void fbcon_generic_blank(struct vc_data *vc, struct fb_info *info, int blank)
{
    if (blank) {
        u16 oldc = vc->vc_video_erase_char;
        // Keeps the glyph bits and drops the attributes, so 0x0720 becomes 0x0020 and the screen
        // is cleared with colour 0. The real erase character is put back straight after, as later
        // clears need its colours.
        vc->vc_video_erase_char &= glyph_mask(vc);
        fbcon_clear(vc, 0, 0, static_cast<int>(vc->vc_rows), static_cast<int>(vc->vc_cols));
        vc->vc_video_erase_char = oldc;
    }
    fb_locked l(info);
    if (l.held) {
        struct fb_event event = { info, &blank };
        fb_notifier_call_chain(FB_EV_CONSOLE_BLANK, &event);
    }
}

extern "C" {

int fbcon_blank(struct vc_data *vc, int blank, int mode_switch)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 0;
    struct fbcon_ops *ops = ops_of(info);
    if (mode_switch) {
        // The console counts as being in graphics during the mode change, which keeps its drawing
        // off. When blank is set the flag stays on; on the way back to text it is cleared after
        // the mode has been set.
        ops->graphics = 1;
        if (!blank) {
            fb_locked l(info);
            struct fb_var_screeninfo var = info->var;
            // The variables are the ones already in force, so the force flag is needed to have the
            // driver program them again. ops->var is then refreshed, since panning starts from
            // that copy.
            var.activate = FB_ACTIVATE_NOW | FB_ACTIVATE_FORCE;
            if (l.held)
                fb_set_var(info, &var);
            ops->graphics = 0;
            ops->var = info->var;
        }
    }
    if (!fbcon_is_inactive(vc, info)) {
        if (ops->blank_state != blank) {
            ops->blank_state = blank;
            fbcon_cursor(vc, blank ? CM_ERASE : CM_DRAW);
            // Set again here because fbcon_cursor returns before updating it when the cursor is
            // switched off.
            ops->cursor_flash = !blank;
            // A nonzero result from fb_blank means the driver did not blank, and clearing the
            // screen takes its place. With FBI_USER_EVENT set neither is done.
            if (!(info->flags & FBI_USER_EVENT) && fb_blank(info, blank))
                fbcon_generic_blank(vc, info, blank);
        }
        if (!blank)
            redraw_all(vc);
    }
    // Decided after the cursor call above, which may itself have started the timer. Blinking goes
    // on only for an active, unblanked console outside a mode switch.
    if (mode_switch || fbcon_is_inactive(vc, info) || ops->blank_state != FB_BLANK_UNBLANK)
        fbcon_del_cursor_timer(info);
    else
        fbcon_add_cursor_timer(info);
    return 0;
}

} // extern "C"

namespace {

int load_palette(struct vc_data *vc, struct fb_info *info, const unsigned char *table)
{
    int depth = fb_get_color_depth(&info->var, &info->fix);
    // Sixteen colours need at least 4 bits. The table gives the map slot of each console colour,
    // and masking with 15 keeps the index inside the arrays.
    if (depth > 3) {
        for (int i = 0, j = 0; i < 16; i++) {
            int k = table[i] & 15;
            u16 v = vc->vc_palette[j++];
            // Widens 8 bits to 16 by repeating the byte, so 0xaa becomes 0xaaaa and 0xff reaches
            // the full 0xffff.
            palette_red[k] = static_cast<u16>((v << 8) | v);
            v = vc->vc_palette[j++];
            palette_green[k] = static_cast<u16>((v << 8) | v);
            v = vc->vc_palette[j++];
            palette_blue[k] = static_cast<u16>((v << 8) | v);
        }
        palette_cmap.len = 16;
    } else {
        // At lower depths the console's own palette is not used: depth 1 takes the default map of
        // 2 entries and depth 3 that of 8.
        palette_cmap.len = 1u << depth;
        if (const struct fb_cmap *def = fb_default_cmap(1 << depth))
            fb_copy_cmap(def, &palette_cmap);
    }
    palette_cmap.start = 0;
    return fb_set_cmap(&palette_cmap, info);
}

} // namespace

extern "C" {

int fbcon_set_palette(struct vc_data *vc, const unsigned char *table)
{
    struct fb_info *info = info_of(vc);
    if (fbcon_is_inactive(vc, info))
        return -EINVAL;
    // A hidden console must not change the colours of the one on screen, so this counts as success
    // without touching the map.
    if (!con_is_visible(vc))
        return 0;
    // The map and the driver's colour registers are the device's too: a
    // map written through it holds only the frame buffer's lock.
    fb_locked l(info);
    if (!l.held)
        return -ENODEV;
    return load_palette(vc, info, table);
}

} // extern "C"

void fbcon_set_palette_of(struct vc_data *vc)
{
    fbcon_set_palette(vc, color_table);
}

extern "C" {

int fbcon_debug_enter(struct vc_data *vc)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 0;
    struct fbcon_ops *ops = ops_of(info);
    // There is one saved value, so each enter has to be matched by a leave before the next.
    // Clearing graphics must come before the inactive test below, which would otherwise skip the
    // palette.
    ops->save_graphics = ops->graphics;
    ops->graphics = 0;
    if (info->fbops->fb_debug_enter)
        info->fbops->fb_debug_enter(info);
    // Without the frame buffer's lock: every other task is stopped, its
    // holder perhaps among them.
    if (!fbcon_is_inactive(vc, info) && con_is_visible(vc))
        load_palette(vc, info, color_table);
    return 0;
}

int fbcon_debug_leave(struct vc_data *vc)
{
    struct fb_info *info = info_of(vc);
    if (!info || !info->fbcon_par)
        return 0;
    struct fbcon_ops *ops = ops_of(info);
    // Returns the console to graphics use if the debugger interrupted it there.
    ops->graphics = ops->save_graphics;
    if (info->fbops->fb_debug_leave)
        info->fbops->fb_debug_leave(info);
    return 0;
}

} // extern "C"

} // namespace fbcon
