// The console terminal emulator: UTF-8 decoding or byte translation, glyph
// placement in runs, and the control-character and escape-sequence
// interpreter. Portable: the host tests run it on screen buffers.
#include "vt_internal.h"
#include <tovra/consolemap.h>
#include <tovra/ctype.h>
#include <tovra/hexdump.h>
#include <tovra/kbd_kern.h>
#include <tovra/keyboard.h>
#include <tovra/selection.h>
#include <tovra/string.h>
#include <tovra/tty.h>
#include <tovra/vt_buffer.h>

namespace vt {
namespace {

// con_write_locked turns a byte stream into character cells and drives everything else here. In
// ESnormal a byte is decoded or translated, mapped to a glyph, stored in the screen buffer and
// added to a run that is drawn later in one call. Control bytes, and the bytes of an unfinished
// escape sequence, go to do_con_trol, which moves through these states and acts on the final byte.
// State, parameters and partial UTF-8 characters live in vc_data, so a sequence may be split
// across writes. Pending cells must be flushed before anything moves the cursor or changes the
// attribute.
enum : unsigned int {
    ESnormal, ESesc, ESsquare, ESgetpars, ESgotpars, ESfunckey, EShash, ESsetG0, ESsetG1,
    ESpercent, ESignore, ESnonstd, ESpalette,
};

// Bit n stands for control byte n below 32. A set bit sends that byte to do_con_trol instead of
// drawing its glyph. This mask applies to byte mode when vc_disp_ctrl is off.
constexpr u32 CTRL_ACTION = 0x0d00ff81;
// The shorter mask used while vc_disp_ctrl is on: bytes such as 7, 9 and 11 then become drawable,
// while 8, 10, 13 and 27 still act.
constexpr u32 CTRL_ALWAYS = 0x0800f501;

// Both ends are inclusive.
struct interval {
    u32 first, last;
};

// Must stay sorted and free of overlaps, because is_double_width does a binary search and takes
// the lowest and highest code points from the two end entries.
constexpr interval double_width[] = {
    { 0x1100, 0x115F }, { 0x2329, 0x232A }, { 0x2E80, 0x303E }, { 0x3040, 0xA4CF },
    { 0xAC00, 0xD7A3 }, { 0xF900, 0xFAFF }, { 0xFE10, 0xFE19 }, { 0xFE30, 0xFE6F },
    { 0xFF00, 0xFF60 }, { 0xFFE0, 0xFFE6 }, { 0x20000, 0x2FFFD }, { 0x30000, 0x3FFFD },
};
static_assert(sizeof(double_width) / sizeof(double_width[0]) == 12);

bool is_double_width(u32 ucs)
{
    int min = 0, max = sizeof(double_width) / sizeof(double_width[0]) - 1;
    // Rejects most narrow text, ASCII included, without a search.
    if (ucs < double_width[0].first || ucs > double_width[max].last)
        return false;
    // For 0x4E00, mid goes 5 (starts above it), 2 (ends below it), then 3, whose range 0x3040 to
    // 0xA4CF holds it. For 0x303F, which lies in a gap, min passes max and the loop ends.
    while (max >= min) {
        int mid = (min + max) / 2;
        if (ucs > double_width[mid].last)
            min = mid + 1;
        else if (ucs < double_width[mid].first)
            max = mid - 1;
        else
            return true;
    }
    return false;
}

// Indexed by the number of continuation bytes: the entry is the largest code point that length can
// hold, and the entry before it is the largest that a shorter form could have held.
constexpr u32 utf8_length_max[] = { 0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF };

void set_kbd(struct vc_data *vc, int bit) { vt_set_kbd_mode_bit(vc->vc_num, bit); }
void clr_kbd(struct vc_data *vc, int bit) { vt_clr_kbd_mode_bit(vc->vc_num, bit); }

// Looks up the map of whichever of G0 and G1 is selected, so it must run after vc_charset and both
// charset fields have their final values.
unsigned short *active_translation(struct vc_data *vc)
{
    return set_translate(vc->vc_charset == 0 ? vc->vc_G0_charset : vc->vc_G1_charset, vc);
}

void respond_ID(struct vc_data *vc) { respond_string("\033[?6c", &vc->port); }

void status_report(struct vc_data *vc) { respond_string("\033[0n", &vc->port); }

void cursor_report(struct vc_data *vc)
{
    char buf[40];
    // Rows are reported from 1, and in origin mode relative to the top margin: with vc_y 9 and
    // vc_top 4 the answer is row 6, otherwise 10.
    unsigned int row = vc->vc_y - (vc->vc_decom ? vc->vc_top : 0) + 1;
    snprintf(buf, sizeof(buf), "\033[%u;%uR", row, vc->vc_x + 1);
    respond_string(buf, &vc->port);
}

// Applies the parameters from left to right, so later ones override earlier ones. An empty list
// still has parameter 0 equal to zero, which resets the rendition. The cases mostly set separate
// fields, and update_attr combines them once at the end.
void csi_m(struct vc_data *vc)
{
    for (unsigned int i = 0; i <= vc->vc_npar; i++) {
        unsigned int p = vc->vc_par[i];
        switch (p) {
        case 0:
            default_attr(vc);
            break;
        case 1:
            vc->vc_intensity = 2;
            break;
        case 2:
            vc->vc_intensity = 0;
            break;
        case 3:
            vc->vc_italic = 1;
            break;
        case 4:
            vc->vc_underline = 1;
            break;
        case 5:
            vc->vc_blink = 1;
            break;
        case 7:
            vc->vc_reverse = 1;
            break;
        case 10:
            // Returns to the selected charset's map, undoing the direct IBMPC map and the shown
            // control characters of 11 and 12.
            vc->vc_translate = active_translation(vc);
            vc->vc_disp_ctrl = 0;
            vc->vc_toggle_meta = 0;
            break;
        case 11:
            vc->vc_translate = set_translate(IBMPC_MAP, vc);
            vc->vc_disp_ctrl = 1;
            vc->vc_toggle_meta = 0;
            break;
        case 12:
            vc->vc_translate = set_translate(IBMPC_MAP, vc);
            vc->vc_disp_ctrl = 1;
            vc->vc_toggle_meta = 1;
            break;
        case 21:
        case 22:
            vc->vc_intensity = 1;
            break;
        case 23:
            vc->vc_italic = 0;
            break;
        case 24:
            vc->vc_underline = 0;
            break;
        case 25:
            vc->vc_blink = 0;
            break;
        case 27:
            vc->vc_reverse = 0;
            break;
        case 38:
        case 48:
            // Extended colours are not shown; their arguments are skipped so
            // that none of them is read as a rendition of its own.
            if (i < vc->vc_npar) {
                // The loop's own increment steps past the last argument. With 38;5;196;1, i goes
                // from 0 to 2 and then 3, so the 1 still sets the intensity; 48;2;r;g;b skips four
                // and ends the list.
                if (vc->vc_par[i + 1] == 5)
                    i += 2;
                else if (vc->vc_par[i + 1] == 2)
                    i += 4;
                else
                    i += 1;
            }
            break;
        case 39:
            // The low four bits hold the foreground and the high four the background, so each
            // reset keeps the other half.
            vc->vc_color = (vc->vc_def_color & 0x0f) | (vc->vc_color & 0xf0);
            break;
        case 49:
            vc->vc_color = (vc->vc_def_color & 0xf0) | (vc->vc_color & 0x0f);
            break;
        default:
            if (p >= 30 && p <= 37)
                vc->vc_color = color_table[p - 30] | (vc->vc_color & 0xf0);
            else if (p >= 40 && p <= 47)
                vc->vc_color = (color_table[p - 40] << 4) | (vc->vc_color & 0x0f);
            break;
        }
    }
    update_attr(vc);
}

void csi_at(struct vc_data *vc, unsigned int nr)
{
    // A count of zero means one, and the count is capped at the cells from the cursor to the row's
    // end: at column 75 of 80 at most 5 are inserted.
    insert_char(vc, min(nr ? nr : 1, vc->vc_cols - vc->vc_x));
}

void csi_P(struct vc_data *vc, unsigned int nr)
{
    delete_char(vc, min(nr ? nr : 1, vc->vc_cols - vc->vc_x));
}

void csi_L(struct vc_data *vc, unsigned int nr)
{
    nr = min(nr ? nr : 1, vc->vc_rows - vc->vc_y);
    // Scrolling only from the cursor row to the bottom margin opens blank lines here and leaves
    // the rows above and below that range alone.
    scrdown(vc, vc->vc_y, vc->vc_bottom, nr);
    vc->vc_need_wrap = 0;
}

void csi_M(struct vc_data *vc, unsigned int nr)
{
    nr = min(nr ? nr : 1, vc->vc_rows - vc->vc_y);
    scrup(vc, vc->vc_y, vc->vc_bottom, nr);
    // The line the pending wrap belonged to has gone, so the next character must not wrap.
    vc->vc_need_wrap = 0;
}

// Console settings: parameter 0 picks the setting and parameter 1 is its value. An omitted value
// reads as zero, so the bell cases check vc_npar to tell a missing value from an explicit 0.
void setterm_command(struct vc_data *vc)
{
    unsigned int p1 = vc->vc_par[1];
    switch (vc->vc_par[0]) {
    case 1:
        if (vc->vc_can_do_color && p1 < 16) {
            vc->vc_ulcolor = color_table[p1];
            // The attribute is recomputed only if underline is on now; otherwise the new colour
            // shows at the next update_attr with underline set.
            if (vc->vc_underline)
                update_attr(vc);
        }
        break;
    case 2:
        if (vc->vc_can_do_color && p1 < 16) {
            vc->vc_halfcolor = color_table[p1];
            if (vc->vc_intensity == 0)
                update_attr(vc);
        }
        break;
    case 8:
        // With a 512-glyph font, bit 0 of the attribute byte carries the ninth glyph bit and the
        // colours sit one place higher, so they are shifted back down before being kept as the
        // default.
        vc->vc_def_color = vc->vc_attr;
        if (vc->vc_hi_font_mask == 0x100)
            vc->vc_def_color >>= 1;
        default_attr(vc);
        update_attr(vc);
        break;
    case 9:
        blankinterval = min(p1, 60u) * 60;
        poke_blanked_console();
        break;
    case 10:
        vc->vc_bell_pitch = vc->vc_npar >= 1 ? p1 : DEFAULT_BELL_PITCH;
        break;
    case 11:
        // The value is in milliseconds and is converted to ticks; 2000 or more gives zero, which
        // silences the bell.
        if (vc->vc_npar >= 1)
            vc->vc_bell_duration = p1 < 2000 ? p1 * HZ / 1000 : 0;
        else
            vc->vc_bell_duration = DEFAULT_BELL_DURATION;
        break;
    case 12:
        // Consoles are numbered from 1 in the sequence and from 0 inside, and a switch happens
        // only to a console that is already allocated.
        if (p1 >= 1 && vc_cons_allocated(p1 - 1))
            set_console(p1 - 1);
        break;
    case 13:
        poke_blanked_console();
        break;
    case 14:
        vesa_off_interval = min(p1, 60u) * 60 * HZ;
        break;
    case 15:
        set_console(last_console);
        break;
    }
}

// A control byte or a byte of an escape sequence.
void do_con_trol(struct tty_struct *tty, struct vc_data *vc, int c)
{
    // Bytes acted on in every state.
    switch (c) {
    case 0:
        return;
    case 7:
        // A duration of zero means no sound at all.
        if (vc->vc_bell_duration)
            kd_mksound(vc->vc_bell_pitch, vc->vc_bell_duration);
        return;
    case 8:
        bs(vc);
        return;
    case 9:
        // Takes vc_pos back to the start of the row, two bytes per cell, so that the loop only has
        // to move vc_x; the new column is added back afterwards.
        vc->vc_pos -= (vc->vc_x << 1);
        while (vc->vc_x < vc->vc_cols - 1) {
            vc->vc_x++;
            // The tab stops are a bitmap of 256 columns, 32 to a word. Columns past 255 have no
            // stops, so a tab there runs on to the last column, as it does when no stop is found.
            if (vc->vc_x < 256 && (vc->vc_tab_stop[vc->vc_x >> 5] & (1u << (vc->vc_x & 31))))
                break;
        }
        vc->vc_pos += (vc->vc_x << 1);
        notify_write(vc, '\t');
        return;
    case 10:
    case 11:
    case 12:
        lf(vc);
        // With VC_CRLF set, a line feed also returns the carriage by falling into the next case.
        if (!vt_get_kbd_mode_bit(vc->vc_num, VC_CRLF))
            return;
        [[fallthrough]];
    case 13:
        cr(vc);
        return;
    case 14:
        // Shift out selects G1 and also turns on the drawing of control characters; shift in
        // undoes both.
        vc->vc_charset = 1;
        vc->vc_translate = set_translate(vc->vc_G1_charset, vc);
        vc->vc_disp_ctrl = 1;
        return;
    case 15:
        vc->vc_charset = 0;
        vc->vc_translate = set_translate(vc->vc_G0_charset, vc);
        vc->vc_disp_ctrl = 0;
        return;
    // These two bytes abandon an unfinished sequence without running it.
    case 24:
    case 26:
        vc->vc_state = ESnormal;
        return;
    // An escape byte starts afresh from every state, so a broken sequence cannot swallow the next
    // one.
    case 27:
        vc->vc_state = ESesc;
        return;
    case 127:
        return;
    // The one-byte form of ESC followed by [.
    case 128 + 27:
        vc->vc_state = ESsquare;
        return;
    }
    switch (vc->vc_state) {
    case ESesc:
        // Reset first, so an unknown byte simply ends the sequence; only the cases that need more
        // bytes set another state.
        vc->vc_state = ESnormal;
        switch (c) {
        case '[':
            vc->vc_state = ESsquare;
            return;
        case ']':
            vc->vc_state = ESnonstd;
            return;
        case '%':
            vc->vc_state = ESpercent;
            return;
        case 'E':
            cr(vc);
            lf(vc);
            return;
        case 'M':
            ri(vc);
            return;
        case 'D':
            lf(vc);
            return;
        case 'H':
            if (vc->vc_x < 256)
                vc->vc_tab_stop[vc->vc_x >> 5] |= 1u << (vc->vc_x & 31);
            return;
        case 'Z':
            respond_ID(vc);
            return;
        case '7':
            save_cur(vc);
            return;
        case '8':
            restore_cur(vc);
            return;
        case '(':
            vc->vc_state = ESsetG0;
            return;
        case ')':
            vc->vc_state = ESsetG1;
            return;
        case '#':
            vc->vc_state = EShash;
            return;
        case 'c':
            reset_terminal(vc, 1);
            return;
        case '>':
            clr_kbd(vc, VC_APPLIC);
            return;
        case '=':
            set_kbd(vc, VC_APPLIC);
            return;
        }
        return;
    case ESnonstd:
        if (c == 'P') {
            for (vc->vc_npar = 0; vc->vc_npar < NPAR; vc->vc_npar++)
                vc->vc_par[vc->vc_npar] = 0;
            vc->vc_npar = 0;
            vc->vc_state = ESpalette;
            return;
        } else if (c == 'R') {
            reset_palette(vc);
            vc->vc_state = ESnormal;
        } else {
            vc->vc_state = ESnormal;
        }
        return;
    case ESpalette:
        // Takes seven hex digits, a colour index and then two digits each for red, green and blue.
        // For 1ff8000 the index gives i = 3, and entries 3, 4 and 5 become 255, 128 and 0. Any
        // other character drops the sequence before the palette is touched.
        if (isxdigit(c)) {
            vc->vc_par[vc->vc_npar++] = hex_to_bin(c);
            if (vc->vc_npar == 7) {
                int i = vc->vc_par[0] * 3, j = 1;
                vc->vc_palette[i] = 16 * vc->vc_par[j++];
                vc->vc_palette[i++] += vc->vc_par[j++];
                vc->vc_palette[i] = 16 * vc->vc_par[j++];
                vc->vc_palette[i++] += vc->vc_par[j++];
                vc->vc_palette[i] = 16 * vc->vc_par[j++];
                vc->vc_palette[i] += vc->vc_par[j];
                set_palette(vc);
                vc->vc_state = ESnormal;
            }
        } else {
            vc->vc_state = ESnormal;
        }
        return;
    case ESsquare:
        // Zeroing all parameters is what lets the commands below treat an omitted one as zero and
        // supply their own default.
        for (vc->vc_npar = 0; vc->vc_npar < NPAR; vc->vc_npar++)
            vc->vc_par[vc->vc_npar] = 0;
        vc->vc_npar = 0;
        vc->vc_state = ESgetpars;
        // A second [ marks a function-key sequence, whose next byte is swallowed in ESfunckey.
        if (c == '[') {
            vc->vc_state = ESfunckey;
            return;
        }
        // Any byte other than ? already belongs to the parameters or is the final byte, so it must
        // fall through and not be lost.
        vc->vc_ques = (c == '?');
        if (vc->vc_ques)
            return;
        [[fallthrough]];
    case ESgetpars:
        // The limit keeps vc_npar a valid index into vc_par.
        if (c == ';' && vc->vc_npar < NPAR - 1) {
            vc->vc_npar++;
            return;
        } else if (c >= '0' && c <= '9') {
            // Saturate: a huge number is still only a large parameter.
            unsigned int &par = vc->vc_par[vc->vc_npar];
            // The limit is 6552, since 6552 * 10 + 9 = 65529 still fits in 16 bits. Typing 70000
            // reaches 7000, and the next digit pins the value at 65535, where further digits leave
            // it.
            par = par > (0xffffu - 9) / 10 ? 0xffffu : par * 10 + (c - '0');
            return;
        }
        vc->vc_state = ESgotpars;
        [[fallthrough]];
    // Entered only by falling through with the final byte in c, so this state never lasts until
    // the next byte.
    case ESgotpars:
        vc->vc_state = ESnormal;
        switch (c) {
        case 'h':
            set_mode(vc, 1);
            return;
        case 'l':
            set_mode(vc, 0);
            return;
        case 'c':
            if (vc->vc_ques) {
                // Packs three parameters into one value, one byte position apart.
                if (vc->vc_par[0])
                    vc->vc_cursor_type = vc->vc_par[0] | (vc->vc_par[1] << 8) | (vc->vc_par[2] << 16);
                else
                    vc->vc_cursor_type = cur_default;
                return;
            }
            break;
        case 'm':
            if (vc->vc_ques) {
                clear_selection();
                if (vc->vc_par[0])
                    vc->vc_complement_mask = vc->vc_par[0] << 8 | vc->vc_par[1];
                else
                    vc->vc_complement_mask = vc->vc_s_complement_mask;
                return;
            }
            break;
        case 'n':
            if (!vc->vc_ques) {
                if (vc->vc_par[0] == 5)
                    status_report(vc);
                else if (vc->vc_par[0] == 6)
                    cursor_report(vc);
            }
            return;
        }
        // Private sequences not handled above stop here, so that ?J, for example, is not run as a
        // plain J.
        if (vc->vc_ques) {
            vc->vc_ques = 0;
            return;
        }
        switch (c) {
        case 'G':
        case '`':
            // Columns count from 1 in the sequence, so 0 and 1 both mean the first column.
            if (vc->vc_par[0])
                vc->vc_par[0]--;
            gotoxy(vc, vc->vc_par[0], vc->vc_y);
            return;
        case 'A':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            // The casts keep the sum signed: from row 2, moving up 5 passes -3. No limit is
            // applied here, so gotoxy has to cope with targets off the screen.
            gotoxy(vc, vc->vc_x, (int)vc->vc_y - (int)vc->vc_par[0]);
            return;
        case 'B':
        case 'e':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, vc->vc_x, vc->vc_y + vc->vc_par[0]);
            return;
        case 'C':
        case 'a':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, vc->vc_x + vc->vc_par[0], vc->vc_y);
            return;
        case 'D':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, (int)vc->vc_x - (int)vc->vc_par[0], vc->vc_y);
            return;
        case 'E':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, 0, vc->vc_y + vc->vc_par[0]);
            return;
        case 'F':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            gotoxy(vc, 0, (int)vc->vc_y - (int)vc->vc_par[0]);
            return;
        case 'd':
            if (vc->vc_par[0])
                vc->vc_par[0]--;
            gotoxay(vc, vc->vc_x, vc->vc_par[0]);
            return;
        case 'H':
        case 'f':
            if (vc->vc_par[0])
                vc->vc_par[0]--;
            // The row comes first in the sequence but second in the call: 5;10 becomes gotoxay(vc,
            // 9, 4).
            if (vc->vc_par[1])
                vc->vc_par[1]--;
            gotoxay(vc, vc->vc_par[1], vc->vc_par[0]);
            return;
        case 'J':
            csi_J(vc, vc->vc_par[0]);
            return;
        case 'K':
            csi_K(vc, vc->vc_par[0]);
            return;
        case 'L':
            csi_L(vc, vc->vc_par[0]);
            return;
        case 'M':
            csi_M(vc, vc->vc_par[0]);
            return;
        case 'P':
            csi_P(vc, vc->vc_par[0]);
            return;
        case 'c':
            if (!vc->vc_par[0])
                respond_ID(vc);
            return;
        case 'g':
            // Zero clears the stop at the cursor column, and 3 clears all of them.
            if (!vc->vc_par[0] && vc->vc_x < 256)
                vc->vc_tab_stop[vc->vc_x >> 5] &= ~(1u << (vc->vc_x & 31));
            else if (vc->vc_par[0] == 3)
                memset(vc->vc_tab_stop, 0, sizeof(vc->vc_tab_stop));
            return;
        case 'm':
            csi_m(vc);
            return;
        case 'q':
            // 0, 1 and 2 pass unchanged and 3 becomes 4, the next single bit; larger values are
            // ignored.
            if (vc->vc_par[0] < 4)
                vt_set_led_state(vc->vc_num, vc->vc_par[0] < 3 ? vc->vc_par[0] : 4);
            return;
        case 'r':
            if (!vc->vc_par[0])
                vc->vc_par[0]++;
            if (!vc->vc_par[1])
                vc->vc_par[1] = vc->vc_rows;
            // The region must span at least two rows and fit the screen; otherwise the old margins
            // stay and the cursor does not move.
            if (vc->vc_par[0] < vc->vc_par[1] && vc->vc_par[1] <= vc->vc_rows) {
                // vc_top is a zero-based first row and vc_bottom is one past the last: 5;20 gives
                // 4 and 20, covering rows 4 to 19.
                vc->vc_top = vc->vc_par[0] - 1;
                vc->vc_bottom = vc->vc_par[1];
                gotoxay(vc, 0, 0);
            }
            return;
        case 's':
            save_cur(vc);
            return;
        case 'u':
            restore_cur(vc);
            return;
        case 'X':
            csi_X(vc, vc->vc_par[0]);
            return;
        case '@':
            csi_at(vc, vc->vc_par[0]);
            return;
        case ']':
            setterm_command(vc);
            return;
        }
        return;
    case ESpercent:
        vc->vc_state = ESnormal;
        switch (c) {
        case '@':
            vc->vc_utf = 0;
            return;
        case 'G':
        case '8':
            vc->vc_utf = 1;
            return;
        }
        return;
    case ESfunckey:
        vc->vc_state = ESnormal;
        return;
    case EShash:
        vc->vc_state = ESnormal;
        if (c == '8') {
            // Fills the screen with E by borrowing the erase character for one clear. Its high
            // byte, the attribute, is kept, and the blank must be put back or later erases would
            // also write E.
            vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | 'E';
            csi_J(vc, 2);
            vc->vc_video_erase_char = (vc->vc_video_erase_char & 0xff00) | ' ';
            do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
        }
        return;
    case ESsetG0:
    case ESsetG1: {
        unsigned char *set = vc->vc_state == ESsetG0 ? &vc->vc_G0_charset : &vc->vc_G1_charset;
        // Worked out before vc_state is reset below, since vc_state is what tells G0 from G1 here.
        // An unknown letter leaves the set as it was.
        bool active = (vc->vc_state == ESsetG0) == (vc->vc_charset == 0);
        if (c == '0')
            *set = GRAF_MAP;
        else if (c == 'B')
            *set = LAT1_MAP;
        else if (c == 'U')
            *set = IBMPC_MAP;
        else if (c == 'K')
            *set = USER_MAP;
        // Changing the set that is not selected has no visible effect until a shift selects it.
        if (active)
            vc->vc_translate = set_translate(*set, vc);
        vc->vc_state = ESnormal;
        return;
    }
    default:
        vc->vc_state = ESnormal;
        return;
    }
}

// A run of cells of one row waiting to be drawn with one con_putcs.
struct pending_run {
    // draw_from and draw_to are byte positions in the same units as vc_pos, with draw_to just past
    // the last cell. A negative draw_x means that the run is empty.
    long draw_from = -1;
    unsigned long draw_to = 0;
    int draw_x = -1;

    // Uses the console's current row, so it must be called before vc_y changes. Calling it on an
    // empty run does nothing.
    void flush(struct vc_data *vc)
    {
        if (draw_x < 0)
            return;
        vc->vc_sw->con_putcs(vc, cell(draw_from), (u16 *)draw_to - cell(draw_from), vc->vc_y,
                             draw_x);
        draw_x = -1;
    }
};

} // namespace

// Returns the number of bytes consumed, which is below count if the tty is stopped part way. Bytes
// that draw nothing, such as the first bytes of a UTF-8 character, count as consumed.
int con_write_locked(struct tty_struct *tty, struct vc_data *vc, const unsigned char *buf, int count)
{
    int c, tc, n = 0;
    unsigned int ok;
    const unsigned short charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
    const bool visible = drawable(vc);
    pending_run run;
    struct vt_notifier_param param = { .vc = vc, .c = 0 };

    if (vc->vc_num == fg_console)
        hide_cursor(vc);

    while (!(tty && tty->stopped) && count) {
        // c is overwritten by the decoder, so the raw byte is kept for do_con_trol and for the
        // rescan.
        int orig = *buf;
        c = orig;
        buf++;
        n++;
        count--;
        bool rescan = false;
        bool inverse = false;
        int width = 1;
    rescan_last_byte:
        tc = c;
        // Inside an escape sequence bytes stay raw; neither UTF-8 decoding nor the translation map
        // may touch them.
        if (vc->vc_state != ESnormal) {
            tc = c;
        } else if (vc->vc_utf && !vc->vc_disp_ctrl) {
            // The UTF-8 decoder.
            if (c & 0x80) {
                // E2 82 AC goes through 0x02 and 0x82 to 0x20AC. vc_npar counts the continuation
                // bytes here, which does not clash with escape parameters because this branch runs
                // only in ESnormal and the parsers reset the field first.
                if (vc->vc_utf_count && (c & 0xc0) == 0x80) {
                    vc->vc_utf_char = (vc->vc_utf_char << 6) | (c & 0x3f);
                    vc->vc_npar++;
                    if (--vc->vc_utf_count)
                        continue;
                    c = vc->vc_utf_char;
                    // Rejects overlong forms and values too big for their length: C0 80 decodes to
                    // 0, which one byte could have held, so it becomes U+FFFD.
                    if (c <= (int)utf8_length_max[vc->vc_npar - 1] ||
                        c > (int)utf8_length_max[vc->vc_npar])
                        c = 0xfffd;
                } else if (vc->vc_utf_count) {
                    // A new lead byte arrived before the last character was complete. The broken
                    // one is shown as U+FFFD, and then this byte is processed again from the
                    // start.
                    vc->vc_utf_count = 0;
                    c = 0xfffd;
                    rescan = true;
                } else {
                    vc->vc_npar = 0;
                    if ((c & 0xe0) == 0xc0) {
                        vc->vc_utf_count = 1;
                        vc->vc_utf_char = c & 0x1f;
                    } else if ((c & 0xf0) == 0xe0) {
                        vc->vc_utf_count = 2;
                        vc->vc_utf_char = c & 0x0f;
                    } else if ((c & 0xf8) == 0xf0) {
                        vc->vc_utf_count = 3;
                        vc->vc_utf_char = c & 0x07;
                    } else if ((c & 0xfc) == 0xf8) {
                        vc->vc_utf_count = 4;
                        vc->vc_utf_char = c & 0x03;
                    } else if ((c & 0xfe) == 0xfc) {
                        vc->vc_utf_count = 5;
                        vc->vc_utf_char = c & 0x01;
                    } else {
                        // A stray continuation byte, or FE or FF, which cannot start a character.
                        // vc_utf_count is still zero, so the replacement is drawn at once.
                        c = 0xfffd;
                    }
                    if (vc->vc_utf_count)
                        continue;
                }
            } else {
                if (vc->vc_utf_count) {
                    // ASCII cut a character short: E2 41 draws U+FFFD and then A. The same path
                    // lets a control byte such as ESC still take effect.
                    vc->vc_utf_count = 0;
                    c = 0xfffd;
                    rescan = true;
                }
            }
            // Surrogate halves and these two noncharacters are not valid text.
            if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff)
                c = 0xfffd;
            tc = c;
        } else {
            // In byte mode the map gives the character, and vc_toggle_meta forces the lookup into
            // the upper half of the table.
            tc = vc->vc_translate ? vc->vc_translate[vc->vc_toggle_meta ? (c | 0x80) : c] : c;
        }

        param.c = tc;
        // A notifier that answers NOTIFY_STOP swallows the character: it is neither drawn nor
        // acted on.
        if (READ_ONCE(vt_notifier_list.head) &&
            atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param) == NOTIFY_STOP)
            continue;

        // Decides between drawing and do_con_trol. In UTF-8 mode no code below 32 is drawn unless
        // vc_disp_ctrl is on. Code 0x9B never is: encoded as C2 9B its last byte is also 0x9B, so
        // do_con_trol sees the same introducer in both modes.
        ok = tc && (c >= 32 ||
                    (vc->vc_disp_ctrl ? !((CTRL_ALWAYS >> c) & 1)
                                      : !(vc->vc_utf || ((CTRL_ACTION >> c) & 1)))) &&
             (c != 127 || vc->vc_disp_ctrl) && (c != 128 + 27);

        if (vc->vc_state == ESnormal && ok) {
            if (vc->vc_utf && !vc->vc_disp_ctrl && is_double_width(c))
                width = 2;
            tc = conv_uni_to_pc(vc, tc);
            // Catches negative results as well as glyph numbers beyond the font, since both have
            // bits outside charmask.
            if (tc & ~charmask) {
                if (tc == UNI_CONTROL || tc == UNI_ZEROWIDTH)
                    continue;
                // In byte mode, or for ASCII, the code itself serves as the glyph number if the
                // font has that many. Otherwise the glyph for U+FFFD is tried, and failing that an
                // inverted question mark.
                if ((!(vc->vc_utf && !vc->vc_disp_ctrl) || c < 128) && !(c & ~charmask)) {
                    tc = c;
                } else {
                    tc = conv_uni_to_pc(vc, 0xfffd);
                    if (tc < 0 || (tc & ~charmask)) {
                        inverse = true;
                        tc = conv_uni_to_pc(vc, '?');
                        if (tc < 0 || (tc & ~charmask))
                            tc = '?';
                    }
                }
            }

            // An inverse cell has its own attribute, so it is flushed apart from its neighbours on
            // both sides and each run keeps a single attribute.
            if (inverse)
                run.flush(vc);
            u8 attr = vc->vc_attr;
            // Swaps foreground and background in this copy only, so 0x17 becomes 0x71. With a
            // 512-glyph font the colour bits sit one place higher and bit 0 stays put; without
            // colour, bit 3 is flipped instead.
            if (inverse) {
                if (!vc->vc_can_do_color)
                    attr ^= 0x08;
                else if (vc->vc_hi_font_mask == 0x100)
                    attr = (attr & 0x11) | ((attr & 0xe0) >> 4) | ((attr & 0x0e) << 4);
                else
                    attr = (attr & 0x88) | ((attr & 0x70) >> 4) | ((attr & 0x07) << 4);
            }

            // One pass per cell, so a double-width character wraps and inserts separately for each
            // half.
            for (;;) {
                // Wrapping changes the row and inserting shifts cells of this row, so the pending
                // run must be drawn first.
                if (vc->vc_need_wrap || vc->vc_decim)
                    run.flush(vc);
                if (vc->vc_need_wrap) {
                    cr(vc);
                    lf(vc);
                }
                if (vc->vc_decim)
                    insert_char(vc, 1);
                // The ninth glyph bit is carried in the attribute half: glyph 0x141 with attribute
                // 0x0e and mask 0x100 gives 0x0f41. With a 256-glyph font, A with 0x07 gives
                // 0x0741.
                u16 cellv = vc->vc_hi_font_mask
                                ? (u16)((((u16)attr << 8) & ~vc->vc_hi_font_mask) +
                                        ((tc & 0x100) ? vc->vc_hi_font_mask : 0) + (tc & 0xff))
                                : (u16)(((u16)attr << 8) + tc);
                scr_writew(cellv, cell(vc->vc_pos));
                if (visible && run.draw_x < 0) {
                    run.draw_x = vc->vc_x;
                    run.draw_from = vc->vc_pos;
                }
                // In the last column the cursor stays and the wrap is only noted, so a full row
                // does not scroll until another character comes. With autowrap off, later
                // characters overwrite this cell.
                if (vc->vc_x == vc->vc_cols - 1) {
                    vc->vc_need_wrap = vc->vc_decawm;
                    run.draw_to = vc->vc_pos + 2;
                } else {
                    vc->vc_x++;
                    run.draw_to = (vc->vc_pos += 2);
                }
                if (!--width)
                    break;
                // The second cell of a wide character is filled with a blank.
                tc = conv_uni_to_pc(vc, ' ');
                if (tc < 0 || (tc & ~charmask))
                    tc = ' ';
            }
            notify_write(vc, c);
            if (inverse)
                run.flush(vc);
            // The byte that broke off a character now gets its own turn, with the per-character
            // settings cleared so it does not inherit the inverse look.
            if (rescan) {
                rescan = false;
                inverse = false;
                width = 1;
                c = orig;
                goto rescan_last_byte;
            }
            continue;
        }
        // Control handling may move the cursor, scroll or change the attribute, all of which the
        // pending run depends on.
        run.flush(vc);
        do_con_trol(tty, vc, orig);
    }
    run.flush(vc);
    return n;
}

} // namespace vt

using namespace vt;

extern "C" {

// Handles a list such as ?7;25h one parameter at a time; vc_ques chooses between private and
// standard modes, and unknown numbers are skipped.
void set_mode(struct vc_data *vc, int on_off)
{
    for (unsigned int i = 0; i <= vc->vc_npar; i++) {
        if (vc->vc_ques) {
            switch (vc->vc_par[i]) {
            case 1:
                on_off ? set_kbd(vc, VC_CKMODE) : clr_kbd(vc, VC_CKMODE);
                break;
            case 3:
                vc->vc_deccolm = on_off;
                break;
            case 5:
                // Acts only on a real change, because inverting the screen twice would put the old
                // look back.
                if (vc->vc_decscnm != (unsigned int)on_off) {
                    vc->vc_decscnm = on_off;
                    invert_screen(vc, 0, vc->vc_screenbuf_size, 0);
                    update_attr(vc);
                }
                break;
            case 6:
                // The origin mode is changed before the cursor is homed, so that gotoxay works
                // with the new setting.
                vc->vc_decom = on_off;
                gotoxay(vc, 0, 0);
                break;
            case 7:
                vc->vc_decawm = on_off;
                break;
            case 8:
                on_off ? set_kbd(vc, VC_REPEAT) : clr_kbd(vc, VC_REPEAT);
                break;
            case 9:
                vc->vc_report_mouse = on_off ? 1 : 0;
                break;
            case 25:
                vc->vc_deccm = on_off;
                break;
            case 1000:
                vc->vc_report_mouse = on_off ? 2 : 0;
                break;
            }
        } else {
            switch (vc->vc_par[i]) {
            case 3:
                vc->vc_disp_ctrl = on_off;
                break;
            case 4:
                vc->vc_decim = on_off;
                break;
            case 20:
                on_off ? set_kbd(vc, VC_CRLF) : clr_kbd(vc, VC_CRLF);
                break;
            }
        }
    }
}

void restore_cur(struct vc_data *vc)
{
    gotoxy(vc, vc->vc_saved_x, vc->vc_saved_y);
    vc->vc_intensity = vc->vc_s_intensity;
    vc->vc_italic = vc->vc_s_italic;
    vc->vc_underline = vc->vc_s_underline;
    vc->vc_blink = vc->vc_s_blink;
    vc->vc_reverse = vc->vc_s_reverse;
    vc->vc_charset = vc->vc_s_charset;
    vc->vc_color = vc->vc_s_color;
    vc->vc_G0_charset = vc->vc_saved_G0;
    vc->vc_G1_charset = vc->vc_saved_G1;
    // Derived from the charset fields restored above, so it must come after them; likewise
    // update_attr needs the restored rendition and colour.
    vc->vc_translate = active_translation(vc);
    update_attr(vc);
    vc->vc_need_wrap = 0;
}

// Puts margins, parser, charsets, modes, keyboard, tab stops and bell back to their defaults.
// do_clear says whether the screen contents are erased as well.
void reset_terminal(struct vc_data *vc, int do_clear)
{
    vc->vc_top = 0;
    vc->vc_bottom = vc->vc_rows;
    vc->vc_state = ESnormal;
    vc->vc_ques = 0;
    vc->vc_translate = set_translate(LAT1_MAP, vc);
    vc->vc_G0_charset = LAT1_MAP;
    vc->vc_G1_charset = GRAF_MAP;
    vc->vc_charset = 0;
    vc->vc_need_wrap = 0;
    vc->vc_report_mouse = 0;
    vc->vc_utf = default_utf8 != 0;
    // Drops a half-read UTF-8 character, which would otherwise turn the next byte into a
    // replacement character.
    vc->vc_utf_count = 0;
    vc->vc_disp_ctrl = 0;
    vc->vc_toggle_meta = 0;
    vc->vc_decscnm = 0;
    vc->vc_decom = 0;
    vc->vc_decawm = 1;
    vc->vc_deccm = global_cursor_default & 1;
    vc->vc_decim = 0;
    vt_reset_keyboard(vc->vc_num);
    vc->vc_cursor_type = cur_default;
    vc->vc_complement_mask = vc->vc_s_complement_mask;
    default_attr(vc);
    update_attr(vc);
    // One bit per column with a stop every eight: bits 8, 16 and 24 here. Column 0 has no stop,
    // and the other seven words also set their bit 0, for columns 32, 64 and so on.
    vc->vc_tab_stop[0] = 0x01010100;
    for (int i = 1; i < 8; i++)
        vc->vc_tab_stop[i] = 0x01010101;
    vc->vc_bell_pitch = DEFAULT_BELL_PITCH;
    vc->vc_bell_duration = DEFAULT_BELL_DURATION;
    gotoxy(vc, 0, 0);
    // Saved after everything is reset, so a later restore without a save returns to these defaults
    // and not to older values.
    save_cur(vc);
    if (do_clear)
        csi_J(vc, 2);
}

} // extern "C"
