// The VGA text console: the visible console's cells live in the adapter's
// text memory, so this driver only moves the hardware cursor, scrolls by the
// display start address, blanks, loads the palette and fonts and reprograms
// the text size.
#include <tovra/console.h>
#include <tovra/console_struct.h>
#include <tovra/consolemap.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/screen_info.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/vt_buffer.h>
#include <tovra/vt_kern.h>
#include <x86/boot_info.h>
#include <x86/io.h>
#include <x86/page.h>

// The sequencer and graphics registers use an index port followed by a data port. The CRT
// controller's pair is not listed because vgacon_startup picks it, 0x3b4/0x3b5 or 0x3d4/0x3d5.
#define VGA_ATT_W   0x3c0
#define VGA_MIS_W   0x3c2
#define VGA_MIS_R   0x3cc
#define VGA_SEQ_I   0x3c4
#define VGA_SEQ_D   0x3c5
#define VGA_PEL_MSK 0x3c6
#define VGA_PEL_IW  0x3c8
#define VGA_PEL_D   0x3c9
#define VGA_GFX_I   0x3ce
#define VGA_GFX_D   0x3cf

// CRT controller register numbers. Each HI register is directly followed by its LO partner, which
// write_vga depends on.
#define VGA_CRTC_H_TOTAL       0x00
#define VGA_CRTC_H_DISP        0x01
#define VGA_CRTC_H_SYNC_START  0x04
#define VGA_CRTC_H_SYNC_END    0x05
#define VGA_CRTC_OVERFLOW      0x07
#define VGA_CRTC_MAX_SCAN      0x09
#define VGA_CRTC_CURSOR_START  0x0a
#define VGA_CRTC_CURSOR_END    0x0b
#define VGA_CRTC_START_HI      0x0c
#define VGA_CRTC_START_LO      0x0d
#define VGA_CRTC_CURSOR_HI     0x0e
#define VGA_CRTC_CURSOR_LO     0x0f
#define VGA_CRTC_V_SYNC_START  0x10
#define VGA_CRTC_V_SYNC_END    0x11
#define VGA_CRTC_V_DISP_END    0x12
#define VGA_CRTC_OFFSET        0x13
#define VGA_CRTC_MODE          0x17

extern "C" {
// Adapter state; one adapter.
u8 vga_video_type;
int vga_can_do_color;
// Bounds of the text window. vgacon_startup first stores the physical base, then converts it with
// __va; the end is exclusive.
unsigned long vga_vram_base, vga_vram_end;
u32 vga_vram_size;
u16 vga_video_port_reg, vga_video_port_val;
u32 vga_video_num_columns, vga_video_num_lines;
int vga_video_font_height;
u32 vga_default_font_height;
int vga_scan_lines;
u32 vgacon_xres, vgacon_yres;
int vga_512_chars;
u8 vga_font_is_default = 1;
// Set when the console is blanked for a mode switch. While it is set, text memory is neither
// scrolled nor copied to or from the consoles' buffers, and unblanking clears it.
int vga_is_gfx;
int vga_palette_blanked;
// Holds the blank level last given to vga_vesa_blank, or 0 when the sync signals are running.
int vga_vesa_blanked;
// Byte offset of the origin at the moment upward scrolling wrapped to the start of the window.
// vgacon_scrolldelta uses it to find older text past the current screen; 0 means there is none.
u32 vga_rolled_over;
u8 vga_hardscroll_enabled;
u8 vga_hardscroll_user_enable = 1;
// The cursor shape last programmed. vgacon_set_cursor_size skips the ports when it is unchanged,
// so code that disturbs the cursor registers must reset these.
int cursor_size_lastfrom, cursor_size_lastto;
int vgacon_text_mode_force;
// Serialises every register access; the cursor moves from any context.
DEFINE_RAW_SPINLOCK(vga_lock);
}

extern "C" {

// The shared Unicode map of every VGA console and its use count.
unsigned long vgacon_uni_pagedir[2];

} // extern "C"

namespace {

bool vga_init_done;
bool vgacon_first_save = true;

} // namespace

extern "C" {

// Register values taken by vga_vesa_blank and written back by vga_vesa_unblank.
struct {
    unsigned char SeqCtrlIndex, CrtCtrlIndex, CrtMiscIO, HorizontalTotal, HorizDisplayEnd,
        StartHorizRetrace, EndHorizRetrace, Overflow, StartVertRetrace, EndVertRetrace,
        ModeControl, ClockingMode;
} vga_state;

} // extern "C"

namespace {

bool vga_state_saved;

u16 *vram(unsigned long addr) { return reinterpret_cast<u16 *>(addr); }

// Writes a 16-bit value to a register pair, high byte to reg and low byte to reg + 1. The lock
// covers both halves, so no other holder can see or leave a half-written address. Value 0x07d0 at
// 0x0e puts 0x07 in 0x0e and 0xd0 in 0x0f.
inline void write_vga(unsigned char reg, unsigned int val)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&vga_lock, flags);
    outb_p(reg, vga_video_port_reg);
    outb_p(val >> 8, vga_video_port_val);
    outb_p(reg + 1, vga_video_port_reg);
    outb_p(val & 0xff, vga_video_port_val);
    raw_spin_unlock_irqrestore(&vga_lock, flags);
}

// Takes no lock itself, because callers such as vgacon_doresize already hold vga_lock across
// several accesses and a raw spinlock can't be taken twice.
inline u8 vga_rcrt(u8 reg)
{
    outb_p(reg, vga_video_port_reg);
    return inb_p(vga_video_port_val);
}

inline void vga_wcrt(u8 reg, u8 val)
{
    outb_p(reg, vga_video_port_reg);
    outb_p(val, vga_video_port_val);
}

// How the registers are reached: through a mapping, or (always here, with
// no mapping) through the I/O ports.
struct vgastate {
    volatile void *vgabase;
};
struct vgastate state;

// Sends index and data in one 16-bit write: the low byte reaches the index port and the high byte
// the data port after it. Register 0x02 with value 0x04 goes out as 0x0402.
inline void vga_wreg(volatile void *regbase, u16 port, u8 reg, u8 val)
{
    if (regbase)
        writew((u16)(val << 8 | reg), (volatile u8 *)regbase + port);
    else
        outw((u16)(val << 8 | reg), port);
}
inline void vga_wseq(volatile void *regbase, u8 reg, u8 val)
{
    vga_wreg(regbase, VGA_SEQ_I, reg, val);
}
inline void vga_wgfx(volatile void *regbase, u8 reg, u8 val)
{
    vga_wreg(regbase, VGA_GFX_I, reg, val);
}

void vga_set_mem_top(struct vc_data *c)
{
    // The controller counts character cells of two bytes, hence the division. An origin 160 bytes
    // into the window gives start address 80, one 80-column row down.
    write_vga(VGA_CRTC_START_HI, (c->vc_visible_origin - vga_vram_base) / 2);
}

void vgacon_restore_screen(struct vc_data *c)
{
    // A scrolldelta of zero lines means return to the live screen, so a user looking at old text
    // is brought back before something changes it.
    if (c->vc_origin != c->vc_visible_origin)
        c->vc_sw->con_scrolldelta(c, 0);
}

// Relies on the order of the video type constants, in which the colour VGA type and those above it
// count as VGA.
bool is_vga() { return vga_video_type >= VIDEO_TYPE_VGAC; }

// The boot mode's limits a console size must fit.
bool size_fits(unsigned int width, unsigned int height)
{
    const struct screen_info &si = boot_params.screen_info;
    // Odd widths are refused because the row offset register holds half the width.
    if (width % 2 || width > si.orig_video_cols)
        return false;
    // The boot mode's scan lines divided by the current font height. From 25 lines of 16, an
    // 8-high font allows 25 * 16 / 8 = 50 rows. The max() avoids a division by zero.
    return height <= (si.orig_video_lines * vga_default_font_height) / max(vga_video_font_height, 1);
}

// A screen larger than the text window would be drawn past its end.
bool fits_window(unsigned long bytes)
{
    return bytes <= vga_vram_size;
}

// Programs the visible width and, on VGA, the visible height for a new text size. The lock is held
// from the first read to the last write, since the new values are built from register contents
// that must not change in between. Callers check the size first.
int vgacon_doresize(struct vc_data *c, unsigned int width, unsigned int height)
{
    unsigned long flags;
    unsigned int scanlines = height * c->vc_font.height;
    u8 scanlines_lo = 0, r7 = 0, vsync_end = 0, mode, max_scan;
    raw_spin_lock_irqsave(&vga_lock, flags);
    vgacon_xres = width * 8;
    vgacon_yres = height * c->vc_font.height;
    if (is_vga()) {
        max_scan = vga_rcrt(VGA_CRTC_MAX_SCAN);
        // The end register counts lines as the controller sees them, so doubled scanning doubles
        // the figure and a halved vertical clock halves it.
        if (max_scan & 0x80)
            scanlines <<= 1;
        mode = vga_rcrt(VGA_CRTC_MODE);
        if (mode & 0x04)
            scanlines >>= 1;
        // The register takes the last line's number, and its bits 8 and 9 live in the overflow
        // register. For 400 lines, 399 is 0x18f: 0x8f goes to the low register and bit 8 becomes
        // 0x02 in r7.
        scanlines -= 1;
        scanlines_lo = scanlines & 0xff;
        r7 = vga_rcrt(VGA_CRTC_OVERFLOW) & ~0x42;
        if (scanlines & 0x100)
            r7 |= 0x02;
        if (scanlines & 0x200)
            r7 |= 0x40;
        vsync_end = vga_rcrt(VGA_CRTC_V_SYNC_END);
        // Bit 7 of this register write-protects CRT controller registers 0 to 7. It must be off
        // before the width and overflow writes, and the old value goes back at the end.
        vga_wcrt(VGA_CRTC_V_SYNC_END, vsync_end & ~0x80);
    }
    vga_wcrt(VGA_CRTC_H_DISP, width - 1);
    // The distance between rows is counted in units of two cells, so 80 columns give 40.
    vga_wcrt(VGA_CRTC_OFFSET, width >> 1);
    if (is_vga()) {
        vga_wcrt(VGA_CRTC_V_DISP_END, scanlines_lo);
        vga_wcrt(VGA_CRTC_OVERFLOW, r7);
        vga_wcrt(VGA_CRTC_V_SYNC_END, vsync_end);
    }
    raw_spin_unlock_irqrestore(&vga_lock, flags);
    return 0;
}

void vga_set_palette(struct vc_data *vc, const unsigned char *table)
{
    outb_p(0xff, VGA_PEL_MSK);
    for (int i = 0, j = 0; i < 16; i++) {
        // The table gives the palette slot for each console colour. After the index, the three
        // data writes are red, green and blue. The DAC is loaded with 6-bit levels, so 255 becomes
        // 63.
        outb_p(table[i], VGA_PEL_IW);
        outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
        outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
        outb_p(vc->vc_palette[j++] >> 2, VGA_PEL_D);
    }
}

void vga_pal_blank()
{
    outb_p(0xff, VGA_PEL_MSK);
    for (int i = 0; i < 16; i++) {
        // Blackens slots 0 to 15, the ones the attribute registers point at after the identity
        // mapping set up in vgacon_startup. Text memory isn't touched, so reloading the palette
        // brings the picture back.
        outb_p(i, VGA_PEL_IW);
        outb_p(0, VGA_PEL_D);
        outb_p(0, VGA_PEL_D);
        outb_p(0, VGA_PEL_D);
    }
}

// Turns the picture off and stops sync pulses as the mode bits ask: bit 0 for vertical, bit 1 for
// horizontal. Mode 0 only turns the screen off, and mode 3 stops both.
void vga_vesa_blank(int mode)
{
    unsigned long flags;
    if (!vga_state_saved) {
        raw_spin_lock_irqsave(&vga_lock, flags);
        vga_state.SeqCtrlIndex = inb_p(VGA_SEQ_I);
        vga_state.CrtCtrlIndex = inb_p(vga_video_port_reg);
        vga_state.CrtMiscIO = inb_p(VGA_MIS_R);
        raw_spin_unlock_irqrestore(&vga_lock, flags);
        vga_state.HorizontalTotal = vga_rcrt(VGA_CRTC_H_TOTAL);
        vga_state.HorizDisplayEnd = vga_rcrt(VGA_CRTC_H_DISP);
        vga_state.StartHorizRetrace = vga_rcrt(VGA_CRTC_H_SYNC_START);
        vga_state.EndHorizRetrace = vga_rcrt(VGA_CRTC_H_SYNC_END);
        vga_state.Overflow = vga_rcrt(VGA_CRTC_OVERFLOW);
        vga_state.StartVertRetrace = vga_rcrt(VGA_CRTC_V_SYNC_START);
        vga_state.EndVertRetrace = vga_rcrt(VGA_CRTC_V_SYNC_END);
        vga_state.ModeControl = vga_rcrt(VGA_CRTC_MODE);
        outb_p(0x01, VGA_SEQ_I);
        vga_state.ClockingMode = inb_p(VGA_SEQ_D);
        vga_state_saved = true;
    }
    raw_spin_lock_irqsave(&vga_lock, flags);
    outb_p(0x01, VGA_SEQ_I);
    // Bit 0x20 of the clocking mode register switches the screen off while text memory stays
    // intact.
    outb_p(vga_state.ClockingMode | 0x20, VGA_SEQ_D);
    if (vga_state.CrtMiscIO & 0x80)
        outb_p(vga_state.CrtMiscIO & 0xef, VGA_MIS_W);
    if (mode & 1) {
        vga_wcrt(VGA_CRTC_V_SYNC_START, 0xff);
        vga_wcrt(VGA_CRTC_V_SYNC_END, 0x40);
        vga_wcrt(VGA_CRTC_OVERFLOW, vga_state.Overflow | 0x84);
    }
    if (mode & 2) {
        vga_wcrt(VGA_CRTC_H_SYNC_START, 0xff);
        vga_wcrt(VGA_CRTC_H_SYNC_END, 0x00);
    }
    // Puts the two index registers back, so code that had selected a register before this call
    // still finds it selected.
    outb_p(vga_state.SeqCtrlIndex, VGA_SEQ_I);
    outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
    raw_spin_unlock_irqrestore(&vga_lock, flags);
}

// Writes back what vga_vesa_blank saved, so it may run only after that function. vgacon_blank
// ensures this by testing vga_vesa_blanked. The index registers come last because the writes
// before them change the selection.
void vga_vesa_unblank()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&vga_lock, flags);
    outb_p(vga_state.CrtMiscIO, VGA_MIS_W);
    vga_wcrt(VGA_CRTC_H_TOTAL, vga_state.HorizontalTotal);
    vga_wcrt(VGA_CRTC_H_DISP, vga_state.HorizDisplayEnd);
    vga_wcrt(VGA_CRTC_H_SYNC_START, vga_state.StartHorizRetrace);
    vga_wcrt(VGA_CRTC_H_SYNC_END, vga_state.EndHorizRetrace);
    vga_wcrt(VGA_CRTC_OVERFLOW, vga_state.Overflow);
    vga_wcrt(VGA_CRTC_V_SYNC_START, vga_state.StartVertRetrace);
    vga_wcrt(VGA_CRTC_V_SYNC_END, vga_state.EndVertRetrace);
    vga_wcrt(VGA_CRTC_MODE, vga_state.ModeControl);
    vga_wseq(state.vgabase, 0x01, vga_state.ClockingMode);
    outb_p(vga_state.SeqCtrlIndex, VGA_SEQ_I);
    outb_p(vga_state.CrtCtrlIndex, vga_video_port_reg);
    raw_spin_unlock_irqrestore(&vga_lock, flags);
}

// The cursor-position register keeps what is written to it.
bool crtc_answers()
{
    // Two different values must read back, so a port that returns a constant can't pass: first
    // 0x5a, then the complement of the old content. The old value is restored before the lock is
    // released, which keeps other holders from seeing a false cursor address.
    unsigned long flags;
    raw_spin_lock_irqsave(&vga_lock, flags);
    u8 old = vga_rcrt(VGA_CRTC_CURSOR_LO);
    vga_wcrt(VGA_CRTC_CURSOR_LO, 0x5a);
    bool ok = vga_rcrt(VGA_CRTC_CURSOR_LO) == 0x5a;
    vga_wcrt(VGA_CRTC_CURSOR_LO, old ^ 0xff);
    ok = ok && vga_rcrt(VGA_CRTC_CURSOR_LO) == (u8)(old ^ 0xff);
    vga_wcrt(VGA_CRTC_CURSOR_LO, old);
    raw_spin_unlock_irqrestore(&vga_lock, flags);
    return ok;
}

// ---- operations -------------------------------------------------------------

const char *vgacon_startup(void)
{
    const struct screen_info &si = boot_params.screen_info;
    const char *display_desc = nullptr;
    if (si.orig_video_isVGA == VIDEO_TYPE_VLFB || si.orig_video_isVGA == VIDEO_TYPE_EFI) {
    no_vga:
        conswitchp = &dummy_con;
        return conswitchp->con_startup();
    }
    if (si.orig_video_mode == 0 && si.orig_video_lines == 0 && si.orig_video_cols == 0)
        goto no_vga;
    // These BIOS mode numbers are graphics modes, in which the window does not hold character
    // cells.
    switch (si.orig_video_mode) {
    case 0x0D: case 0x0E: case 0x10: case 0x12: case 0x6A:
        goto no_vga;
    }
    vga_video_num_lines = si.orig_video_lines;
    vga_video_num_columns = si.orig_video_cols;
    // Mode 7 is the monochrome text mode, with its own window at 0xb0000 and its own CRT ports.
    // Within each branch, a low byte of 0x10 selects the older adapter with its 8 KB window.
    if (si.orig_video_mode == 7) {
        vga_vram_base = 0xb0000;
        vga_video_port_reg = 0x3b4;
        vga_video_port_val = 0x3b5;
        if ((si.orig_video_ega_bx & 0xff) != 0x10) {
            vga_video_type = VIDEO_TYPE_EGAM;
            vga_vram_size = 0x8000;
            display_desc = "EGA+";
            request_region(0x3b0, 16, "ega");
        } else {
            vga_video_type = VIDEO_TYPE_MDA;
            vga_vram_size = 0x2000;
            display_desc = "*MDA";
            request_region(0x3b0, 12, "mda");
            request_region(0x3bf, 1, "mda");
            vga_video_font_height = 14;
        }
    } else {
        vga_can_do_color = 1;
        vga_vram_base = 0xb8000;
        vga_video_port_reg = 0x3d4;
        vga_video_port_val = 0x3d5;
        if ((si.orig_video_ega_bx & 0xff) != 0x10) {
            vga_vram_size = 0x8000;
            if (!si.orig_video_isVGA) {
                vga_video_type = VIDEO_TYPE_EGAC;
                display_desc = "EGA";
                request_region(0x3c0, 32, "ega");
            } else {
                vga_video_type = VIDEO_TYPE_VGAC;
                display_desc = "VGA+";
                request_region(0x3c0, 32, "vga+");
                for (int i = 0; i < 16; i++) {
                    // Reading the status port makes the next write to 0x3c0 an index. The two
                    // writes then map attribute colour i to palette slot i.
                    inb_p(vga_video_port_reg + 6);
                    outb_p(i, VGA_ATT_W);
                    outb_p(i, VGA_ATT_W);
                }
                // Index bit 0x20 gives the palette registers back to the display, which stays
                // blank while they are being loaded.
                outb_p(0x20, VGA_ATT_W);
                for (int i = 0; i < 16; i++) {
                    outb_p(color_table[i], VGA_PEL_IW);
                    outb_p(default_red[i] >> 2, VGA_PEL_D);
                    outb_p(default_grn[i] >> 2, VGA_PEL_D);
                    outb_p(default_blu[i] >> 2, VGA_PEL_D);
                }
            }
        } else {
            vga_video_type = VIDEO_TYPE_CGA;
            vga_vram_size = 0x2000;
            display_desc = "*CGA";
            request_region(0x3d4, 2, "cga");
            vga_video_font_height = 8;
        }
    }
    vga_vram_base = (unsigned long)__va(vga_vram_base);
    vga_vram_end = vga_vram_base + vga_vram_size;
    {
        // Writes two patterns to the first two cells and then swaps them, so each cell has to hold
        // both values. The firmware's text is put back on success and on failure alike.
        volatile u16 *p = vram(vga_vram_base);
        u16 saved1 = scr_readw(p), saved2 = scr_readw(p + 1);
        scr_writew(0xAA55, p);
        scr_writew(0x55AA, p + 1);
        if (scr_readw(p) != 0xAA55 || scr_readw(p + 1) != 0x55AA) {
            scr_writew(saved1, p);
            scr_writew(saved2, p + 1);
            goto no_vga;
        }
        scr_writew(0x55AA, p);
        scr_writew(0xAA55, p + 1);
        if (scr_readw(p) != 0x55AA || scr_readw(p + 1) != 0xAA55) {
            scr_writew(saved1, p);
            scr_writew(saved2, p + 1);
            goto no_vga;
        }
        scr_writew(saved1, p);
        scr_writew(saved2, p + 1);
    }
    // Without an adapter the window may still be memory; the CRT controller
    // is not there then.
    if (!crtc_answers())
        goto no_vga;
    if (vga_video_type == VIDEO_TYPE_EGAC || vga_video_type == VIDEO_TYPE_VGAC ||
        vga_video_type == VIDEO_TYPE_EGAM) {
        vga_hardscroll_enabled = vga_hardscroll_user_enable;
        vga_default_font_height = si.orig_video_points;
        vga_video_font_height = si.orig_video_points;
        // Total text scan lines, for example 16 * 25 = 400. Font changes later divide this by the
        // new height to get the row count.
        vga_scan_lines = vga_video_font_height * vga_video_num_lines;
    }
    // MDA and CGA set only the current font height in their branches, so the default that
    // size_fits multiplies by is taken from it.
    if (!vga_default_font_height)
        vga_default_font_height = vga_video_font_height;
    vgacon_xres = si.orig_video_cols * 8;
    vgacon_yres = vga_scan_lines;
    vga_init_done = true;
    return display_desc;
}

void vgacon_init(struct vc_data *c, int init)
{
    c->vc_can_do_color = vga_can_do_color;
    // On first setup the size is simply stored; later it has to go through vc_resize, so that the
    // console's existing buffer is changed with it.
    if (init) {
        c->vc_cols = vga_video_num_columns;
        c->vc_rows = vga_video_num_lines;
    } else {
        vc_resize(c, vga_video_num_columns, vga_video_num_lines);
    }
    c->vc_scan_lines = vga_scan_lines;
    c->vc_font.height = vga_video_font_height;
    // Complementing a cell flips its foreground and background colour bits and leaves the
    // intensity and blink bits alone.
    c->vc_complement_mask = 0x7700;
    // With 512 glyphs, attribute bit 3 serves as the ninth bit of the glyph number.
    if (vga_512_chars)
        c->vc_hi_font_mask = 0x0800;
    unsigned long *p = c->vc_uni_pagedir_loc;
    // Moves the console from its previous Unicode map to the shared one. The old map is freed if
    // it was private or this was its last user. had_map is read first because that free may clear
    // the entry, and the default map is loaded only if the shared one is still empty.
    if (c->vc_uni_pagedir_loc != vgacon_uni_pagedir) {
        bool had_map = *p != 0;
        if (c->vc_uni_pagedir_loc == &c->vc_uni_pagedir || !--c->vc_uni_pagedir_loc[1])
            con_free_unimap(c);
        c->vc_uni_pagedir_loc = vgacon_uni_pagedir;
        vgacon_uni_pagedir[1]++;
        if (!vgacon_uni_pagedir[0] && had_map)
            con_set_default_unimap(c);
    }
    if (global_cursor_default == -1)
        global_cursor_default = !(boot_params.screen_info.flags & 1);
}

void vgacon_deinit(struct vc_data *c)
{
    if (con_is_visible(c)) {
        c->vc_visible_origin = vga_vram_base;
        vga_set_mem_top(c);
    }
    // The count drops before the console lets go of the shared map: the last user frees it while
    // vc_uni_pagedir_loc still points there. Only then does the console return to its own entry
    // and load a default map.
    if (!--vgacon_uni_pagedir[1])
        con_free_unimap(c);
    c->vc_uni_pagedir_loc = &c->vc_uni_pagedir;
    con_set_default_unimap(c);
}

// Nothing needs drawing in these four, because a cell written to text memory is already on the
// screen.
void vgacon_clear(struct vc_data *, int, int, int, int) {}
void vgacon_putc(struct vc_data *, int, int, int) {}
void vgacon_putcs(struct vc_data *, const unsigned short *, int, int, int) {}
void vgacon_bmove(struct vc_data *, int, int, int, int, int, int) {}

void vgacon_set_cursor_size(int from, int to)
{
    unsigned long flags;
    if (from == cursor_size_lastfrom && to == cursor_size_lastto)
        return;
    cursor_size_lastfrom = from;
    cursor_size_lastto = to;
    raw_spin_lock_irqsave(&vga_lock, flags);
    u8 curs = 0, cure = 0;
    // On VGA the upper bits of both registers control other things, so they are read and kept. On
    // older adapters they are written as zero.
    if (is_vga()) {
        curs = vga_rcrt(VGA_CRTC_CURSOR_START) & 0xc0;
        cure = vga_rcrt(VGA_CRTC_CURSOR_END) & 0xe0;
    }
    vga_wcrt(VGA_CRTC_CURSOR_START, curs | from);
    vga_wcrt(VGA_CRTC_CURSOR_END, cure | to);
    raw_spin_unlock_irqrestore(&vga_lock, flags);
}

// Places the hardware cursor at vc_pos and picks its scan lines from the font height. It first
// returns from scrolled-back text, as the cursor belongs to the live screen.
void vgacon_cursor(struct vc_data *c, int mode)
{
    if (c->vc_mode != KD_TEXT)
        return;
    vgacon_restore_screen(c);
    write_vga(VGA_CRTC_CURSOR_HI, (c->vc_pos - vga_vram_base) / 2);
    const int h = c->vc_font.height;
    const int e = h < 10 ? h - 1 : h - 2;
    const int none_end = is_vga() ? 30 : 31;
    if (mode == CM_ERASE) {
        vgacon_set_cursor_size(31, none_end);
        return;
    }
    switch (c->vc_cursor_type & 0x0f) {
    case CUR_UNDERLINE:
        vgacon_set_cursor_size(h - (h < 10 ? 2 : 3), e);
        break;
    case CUR_LOWER_THIRD:
        vgacon_set_cursor_size(h * 2 / 3, e);
        break;
    case CUR_LOWER_HALF:
        vgacon_set_cursor_size(h / 2, e);
        break;
    case CUR_TWO_THIRDS:
        vgacon_set_cursor_size(h / 3, e);
        break;
    case CUR_NONE:
        vgacon_set_cursor_size(31, none_end);
        break;
    default:
        vgacon_set_cursor_size(1, h);
        break;
    }
}

// Scrolls the whole screen by moving the display start instead of copying rows, and returns 1 when
// it has done so. It returns 0 with nothing changed for partial regions, graphics, large steps or
// a screen held outside the adapter's window.
int vgacon_scroll(struct vc_data *c, int t, int b, int dir, int lines)
{
    if (t || b != (int)c->vc_rows || vga_is_gfx || c->vc_mode != KD_TEXT)
        return 0;
    if (!vga_hardscroll_enabled || lines >= (int)c->vc_rows / 2 || c->vc_origin < vga_vram_base ||
        c->vc_scr_end > vga_vram_end)
        return 0;
    if (c->vc_origin != c->vc_visible_origin)
        vgacon_restore_screen(c);
    unsigned long delta = lines * c->vc_size_row;
    unsigned long oldo = c->vc_origin;
    if (dir == SM_UP) {
        // No room is left below, so the surviving rows move to the window's start. With 80x25 and
        // a 32768-byte window, the origin at 28640 gives 32640 + 160 = 32800, past the end: 3840
        // bytes are copied and 28640 is remembered in vga_rolled_over.
        if (c->vc_scr_end + delta >= vga_vram_end) {
            scr_memcpyw(vram(vga_vram_base), vram(oldo + delta), c->vc_screenbuf_size - delta);
            c->vc_origin = vga_vram_base;
            vga_rolled_over = oldo - vga_vram_base;
        } else {
            c->vc_origin += delta;
        }
        // The rows that came into view may hold old text from an earlier pass through the window,
        // so they are blanked.
        scr_memsetw(vram(c->vc_origin + c->vc_screenbuf_size - delta), c->vc_video_erase_char,
                    delta);
    } else {
        // Scrolling down at the start of the window jumps to its end. The old history no longer
        // lies above the screen there, so vga_rolled_over is cleared.
        if (oldo - delta < vga_vram_base) {
            scr_memmovew(vram(vga_vram_end - c->vc_screenbuf_size + delta), vram(oldo),
                         c->vc_screenbuf_size - delta);
            c->vc_origin = vga_vram_end - c->vc_screenbuf_size;
            vga_rolled_over = 0;
        } else {
            c->vc_origin -= delta;
        }
        scr_memsetw(vram(c->vc_origin), c->vc_video_erase_char, delta);
    }
    c->vc_scr_end = c->vc_origin + c->vc_screenbuf_size;
    c->vc_visible_origin = c->vc_origin;
    vga_set_mem_top(c);
    // Keeps the cursor at the same place on the screen by carrying its offset over to the new
    // origin.
    c->vc_pos = (c->vc_pos - oldo) + c->vc_origin;
    return 1;
}

int vgacon_switch(struct vc_data *c)
{
    const struct screen_info &si = boot_params.screen_info;
    int x = c->vc_cols * 8;
    int y = c->vc_rows * c->vc_font.height;
    int rows = si.orig_video_lines * vga_default_font_height / max((int)c->vc_font.height, 1);
    vga_video_num_columns = c->vc_cols;
    vga_video_num_lines = c->vc_rows;
    // Copies the saved cells into text memory, unless the console draws from its own buffer or the
    // adapter is in graphics. The copy is capped at the window size.
    if (!vga_is_gfx && c->vc_origin != (unsigned long)c->vc_screenbuf) {
        scr_memcpyw(vram(c->vc_origin), c->vc_screenbuf, min(c->vc_screenbuf_size, vga_vram_size));
        // The registers are reprogrammed only if this console's size differs from the one last set
        // and fits the boot mode.
        if ((vgacon_xres != (u32)x || vgacon_yres != (u32)y) && !(c->vc_cols % 2) &&
            c->vc_cols <= si.orig_video_cols && (int)c->vc_rows <= rows)
            vgacon_doresize(c, c->vc_cols, c->vc_rows);
    }
    return 0;
}

int vgacon_set_palette(struct vc_data *vc, const unsigned char *table)
{
    // A blanked palette is left black; unblanking loads the colours then. A hidden console must
    // not change the visible one's palette.
    if (!is_vga() || vga_palette_blanked || !con_is_visible(vc))
        return -EINVAL;
    vga_set_palette(vc, table);
    return 0;
}

int vgacon_set_origin(struct vc_data *c)
{
    // Returning 0 leaves the origin alone, for graphics, a blanked screen other than palette
    // blanking, or a screen larger than the window. On 1 the console starts at the window's base
    // with no history.
    if (vga_is_gfx || (console_blanked && !vga_palette_blanked) || !fits_window(c->vc_screenbuf_size))
        return 0;
    c->vc_origin = c->vc_visible_origin = vga_vram_base;
    vga_set_mem_top(c);
    vga_rolled_over = 0;
    return 1;
}

// Level 0 unblanks, 1 and -1 blank the text, and other levels go to the sync signals on VGA. It
// returns 1 in the cases where the screen contents were overwritten or the text mode is being
// entered again, and 0 where text memory was left intact.
int vgacon_blank(struct vc_data *c, int blank, int mode_switch)
{
    switch (blank) {
    case 0:
        if (vga_vesa_blanked) {
            vga_vesa_unblank();
            vga_vesa_blanked = 0;
        }
        if (vga_palette_blanked) {
            vga_set_palette(c, color_table);
            vga_palette_blanked = 0;
            return 0;
        }
        vga_is_gfx = 0;
        return 1;
    case 1:
    case -1:
        if (!mode_switch && is_vga()) {
            vga_pal_blank();
            vga_palette_blanked = 1;
            return 0;
        }
        // The origin is reset before vga_is_gfx is set, because vgacon_set_origin refuses to work
        // in graphics.
        vgacon_set_origin(c);
        scr_memsetw(vram(vga_vram_base), 0x0020, min(c->vc_screenbuf_size, vga_vram_size));
        if (mode_switch)
            vga_is_gfx = 1;
        return 1;
    default:
        if (is_vga()) {
            // Levels 2, 3 and 4 become modes 1, 2 and 3: vertical, horizontal or both syncs
            // stopped.
            vga_vesa_blank(blank - 1);
            vga_vesa_blanked = blank;
        }
        return 0;
    }
}

// Plane 2 holds the glyphs: 32 bytes per glyph, 8192 bytes per 256.
int vgacon_do_font_op(unsigned char *arg, int set, int ch512)
{
    unsigned long flags;
    if (!arg)
        return -EINVAL;
    vga_font_is_default = 0;
    raw_spin_lock_irqsave(&vga_lock, flags);
    // Between the two sequencer resets, writes are limited to plane 2 with linear addressing. The
    // graphics registers then select plane 2 for reading and map the memory at 0xa0000, where the
    // loop below expects it.
    vga_wseq(state.vgabase, 0x00, 0x01);
    vga_wseq(state.vgabase, 0x02, 0x04);
    vga_wseq(state.vgabase, 0x04, 0x07);
    vga_wseq(state.vgabase, 0x00, 0x03);
    vga_wgfx(state.vgabase, 0x04, 0x02);
    vga_wgfx(state.vgabase, 0x05, 0x00);
    vga_wgfx(state.vgabase, 0x06, 0x00);
    raw_spin_unlock_irqrestore(&vga_lock, flags);
    volatile unsigned char *charmap = (volatile unsigned char *)__va(0xa0000);
    for (int bank = 0; bank < (ch512 ? 2 : 1); bank++) {
        // The second 256 glyphs sit 16 KB into the plane, while in the caller's buffer they follow
        // directly at 8192.
        volatile unsigned char *dst = charmap + bank * 0x4000;
        unsigned char *src = arg + bank * 8192;
        for (int i = 0; i < 8192; i++) {
            if (set)
                dst[i] = src[i];
            else
                src[i] = dst[i];
            // This may schedule, which is why vga_lock was released before the copy and is taken
            // again after it.
            cond_resched();
        }
    }
    // Returns to text addressing: planes 0 and 1 for characters and attributes, odd/even access,
    // and the window at its monochrome or colour address.
    raw_spin_lock_irqsave(&vga_lock, flags);
    vga_wseq(state.vgabase, 0x00, 0x01);
    vga_wseq(state.vgabase, 0x02, 0x03);
    vga_wseq(state.vgabase, 0x04, 0x03);
    if (set)
        vga_wseq(state.vgabase, 0x03, ch512 ? 0x04 : 0x00);
    vga_wseq(state.vgabase, 0x00, 0x03);
    vga_wgfx(state.vgabase, 0x04, 0x00);
    vga_wgfx(state.vgabase, 0x05, 0x10);
    vga_wgfx(state.vgabase, 0x06, vga_video_type == VIDEO_TYPE_EGAM ? 0x0a : 0x0e);
    bool changed = set && ch512 != vga_512_chars;
    if (changed) {
        vga_512_chars = ch512;
        inb_p(vga_video_port_reg + 6);
        outb_p(0x12, VGA_ATT_W);
        // With 512 glyphs, plane enable 0x07 stops attribute bit 3 from affecting the colour,
        // since it now selects the glyph. With 256 glyphs, 0x0f gives the bit back its intensity.
        outb_p(ch512 ? 0x07 : 0x0f, VGA_ATT_W);
        inb_p(vga_video_port_reg + 6);
        outb_p(0x20, VGA_ATT_W);
        outb_p(0x00, VGA_ATT_W);
    }
    raw_spin_unlock_irqrestore(&vga_lock, flags);
    if (changed) {
        for (int i = 0; i < MAX_NR_CONSOLES; i++) {
            struct vc_data *c = vc_cons[i].d;
            if (c && c->vc_sw == &vga_con) {
                // The mask is zero while the buffer's attributes are cleared and gets its new
                // value only afterwards, as bit 0x0800 changes meaning between the two font sizes.
                c->vc_hi_font_mask = 0;
                clear_buffer_attributes(c);
                c->vc_hi_font_mask = ch512 ? 0x0800 : 0;
            }
        }
    }
    return 0;
}

// Fits the text rows to a new font height within the same scan lines, then resizes the consoles
// using this driver. fontheight must not be zero; vgacon_font_set checks that.
int vgacon_adjust_height(struct vc_data *vc, unsigned int fontheight)
{
    unsigned long flags;
    if (fontheight == (unsigned int)vga_video_font_height)
        return 0;
    unsigned int rows = vc->vc_scan_lines / fontheight;
    // Last visible line for whole rows only: 400 lines with a 14-high font give 28 rows and 391,
    // or 0x187. The low byte goes to the end register, bit 8 to overflow bit 1 and bit 9 to
    // overflow bit 6.
    unsigned int maxscan = rows * fontheight - 1;
    raw_spin_lock_irqsave(&vga_lock, flags);
    u8 ovr = vga_rcrt(VGA_CRTC_OVERFLOW);
    u8 vde = vga_rcrt(VGA_CRTC_MAX_SCAN);
    ovr = (ovr & 0xbd) + ((maxscan & 0x100) >> 7) + ((maxscan & 0x200) >> 3);
    // The low five bits hold the height minus one, so 32 is the largest font possible. The upper
    // three bits are kept.
    u8 fsr = (vde & 0xe0) + (fontheight - 1);
    vga_wcrt(VGA_CRTC_OVERFLOW, ovr);
    vga_wcrt(VGA_CRTC_MAX_SCAN, fsr);
    vga_wcrt(VGA_CRTC_V_DISP_END, maxscan & 0xff);
    raw_spin_unlock_irqrestore(&vga_lock, flags);
    vga_video_font_height = fontheight;
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        struct vc_data *c = vc_cons[i].d;
        if (c && c->vc_sw == &vga_con) {
            if (con_is_visible(c)) {
                // Zeroing the remembered size makes the following cursor call write the registers
                // instead of taking the shape as unchanged.
                cursor_size_lastfrom = cursor_size_lastto = 0;
                c->vc_sw->con_cursor(c, CM_DRAW);
            }
            c->vc_font.height = fontheight;
            vc_resize(c, 0, rows);
        }
    }
    return 0;
}

int vgacon_font_set(struct vc_data *c, struct console_font *font, unsigned int flags)
{
    unsigned int charcount = font->charcount;
    if (vga_video_type < VIDEO_TYPE_EGAM)
        return -EINVAL;
    if (font->width != 8 || (charcount != 256 && charcount != 512))
        return -EINVAL;
    // Each glyph has a 32-byte slot in the plane, one byte per line.
    if (font->height == 0 || font->height > 32)
        return -EINVAL;
    int rc = vgacon_do_font_op(font->data, 1, charcount == 512);
    if (rc)
        return rc;
    // With this flag the glyphs are replaced but the rows and scan lines stay as they are.
    if (!(flags & KD_FONT_FLAG_DONT_RECALC))
        rc = vgacon_adjust_height(c, font->height);
    return rc;
}

int vgacon_font_get(struct vc_data *c, struct console_font *font)
{
    if (vga_video_type < VIDEO_TYPE_EGAM)
        return -EINVAL;
    font->width = 8;
    font->height = c->vc_font.height;
    font->charcount = vga_512_chars ? 512 : 256;
    // Without a buffer the caller gets just the size and glyph count.
    if (!font->data)
        return 0;
    return vgacon_do_font_op(font->data, 0, vga_512_chars);
}

int vgacon_resize(struct vc_data *c, unsigned int width, unsigned int height, unsigned int user)
{
    // Each cell takes two bytes, and 64-bit arithmetic keeps the product from wrapping. This check
    // fails for user requests too, unlike the next one.
    if (!fits_window((unsigned long)width * height * 2))
        return -EINVAL;
    // A user request that the boot mode can't show reports success without touching the registers;
    // other callers get an error.
    if (!size_fits(width, height))
        return user ? 0 : -EINVAL;
    // A hidden console is not programmed here; vgacon_switch sets the size when it comes to the
    // front.
    if (con_is_visible(c) && !vga_is_gfx)
        vgacon_doresize(c, width, height);
    return 0;
}

int vgacon_scrolldelta(struct vc_data *c, int lines)
{
    // A screen kept in its own buffer (too large for the window) has no
    // history in the adapter's memory.
    if (c->vc_origin < vga_vram_base || c->vc_scr_end > vga_vram_end)
        return 0;
    if (!lines) {
        c->vc_visible_origin = c->vc_origin;
        vga_set_mem_top(c);
        return 1;
    }
    const int margin = c->vc_size_row * 4;
    int ul, we, st;
    // Treats the window as a ring: ul is where the oldest text starts and we is the ring's length.
    // With the screen at the base after a wrap at 28640 in 80x25, ul is 4000 and we is 28640 + 160
    // = 28800. Without enough wrapped text, the history is simply what lies above the screen.
    if (vga_rolled_over > (c->vc_scr_end - vga_vram_base) + margin) {
        ul = c->vc_scr_end - vga_vram_base;
        we = vga_rolled_over + c->vc_size_row;
    } else {
        ul = 0;
        we = vga_vram_size;
    }
    // In 64 bits: user space asks for any number of lines, and a product
    // wrapped in an int lands mid-row or on the wrong side of the history.
    long long p = (long long)((c->vc_visible_origin - vga_vram_base - ul + we) % we) +
                  (long long)lines * c->vc_size_row;
    // Distance from the oldest text to the live screen, here (0 - 4000 + 28800) % 28800 = 24800.
    // Ten lines back gives p 23200, which maps to offset (23200 + 4000) % 28800 = 27200.
    st = (c->vc_origin - vga_vram_base - ul + we) % we;
    // Positions within four rows of either end snap to that end, and this also keeps p between 0
    // and st. The margin is dropped when the history is too short for it.
    int m = st < 2 * margin ? 0 : margin;
    if (p < m)
        p = 0;
    if (p > st - m)
        p = st;
    c->vc_visible_origin = vga_vram_base + ((int)p + ul) % we;
    vga_set_mem_top(c);
    return 1;
}

void vgacon_save_screen(struct vc_data *c)
{
    if (vgacon_first_save) {
        // The firmware's text and cursor stay where they were.
        vgacon_first_save = false;
        c->vc_x = boot_params.screen_info.orig_x;
        c->vc_y = boot_params.screen_info.orig_y;
    }
    if (!vga_is_gfx && c->vc_origin != (unsigned long)c->vc_screenbuf)
        scr_memcpyw(c->vc_screenbuf, vram(c->vc_origin), min(c->vc_screenbuf_size, vga_vram_size));
}

// Builds a cell's attribute byte. On colour adapters, italic, underline and half intensity are
// shown as substitute colours, in that order of precedence, before the reversal so that they are
// reversed too.
u8 vgacon_build_attr(struct vc_data *c, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
                     u8 italic)
{
    u8 attr = color;
    if (vga_can_do_color) {
        if (italic)
            attr = (attr & 0xF0) | c->vc_itcolor;
        else if (underline)
            attr = (attr & 0xf0) | c->vc_ulcolor;
        else if (intensity == 0)
            attr = (attr & 0xf0) | c->vc_halfcolor;
    }
    // Swaps the two colour fields and leaves bits 3 and 7 in place: 0x07 becomes 0x70.
    if (reverse)
        attr = (attr & 0x88) | (((attr >> 4) | (attr << 4)) & 0x77);
    if (blink)
        attr ^= 0x80;
    if (intensity == 2)
        attr ^= 0x08;
    // Monochrome codes are applied last, so they override the low bits whatever reversal did;
    // foreground code 1 shows as an underline there.
    if (!vga_can_do_color) {
        if (italic)
            attr = (attr & 0xF8) | 0x02;
        else if (underline)
            attr = (attr & 0xf8) | 0x01;
        else if (intensity == 0)
            attr = (attr & 0xf0) | 0x08;
    }
    return attr;
}

void vgacon_invert_region(struct vc_data *c, u16 *p, int count)
{
    const bool col = vga_can_do_color;
    while (count--) {
        u16 a = scr_readw(p);
        // On colour the fields trade places: 0x1741 becomes 0x7141, and a second pass restores it.
        // On monochrome an underlined cell flips only its background, because changing foreground
        // 1 would lose the underline.
        if (col)
            a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
        else
            a ^= (a & 0x0700) == 0x0100 ? 0x7000 : 0x7700;
        scr_writew(a, p++);
    }
}

int __init no_scroll(char *)
{
    vga_hardscroll_enabled = 0;
    // The user flag has to be cleared too, as vgacon_startup copies it into
    // vga_hardscroll_enabled.
    vga_hardscroll_user_enable = 0;
    return 1;
}
__setup("no-scroll", no_scroll);

int __init text_mode(char *)
{
    vgacon_text_mode_force = 1;
    return 1;
}
__setup("nomodeset", text_mode);

} // namespace

extern "C" {

bool vgacon_text_force(void)
{
    return vgacon_text_mode_force != 0;
}

// The address of this table also identifies the driver: font changes compare vc_sw with it to find
// the consoles they must update.
const struct consw vga_con = {
    .owner = nullptr,
    .con_startup = vgacon_startup,
    .con_init = vgacon_init,
    .con_deinit = vgacon_deinit,
    .con_clear = vgacon_clear,
    .con_putc = vgacon_putc,
    .con_putcs = vgacon_putcs,
    .con_cursor = vgacon_cursor,
    .con_scroll = vgacon_scroll,
    .con_bmove = vgacon_bmove,
    .con_switch = vgacon_switch,
    .con_blank = vgacon_blank,
    .con_font_set = vgacon_font_set,
    .con_font_get = vgacon_font_get,
    .con_font_default = nullptr,
    .con_font_copy = nullptr,
    .con_resize = vgacon_resize,
    .con_set_palette = vgacon_set_palette,
    .con_scrolldelta = vgacon_scrolldelta,
    .con_set_origin = vgacon_set_origin,
    .con_save_screen = vgacon_save_screen,
    .con_build_attr = vgacon_build_attr,
    .con_invert_region = vgacon_invert_region,
};

} // extern "C"
