// The braille console: the text written to the foreground console goes, a
// line of 40 cells at a time, to a braille display on the console's port,
// in framed packets; Insert switches to reviewing the screen, 40 cells at a
// time, moved with the cursor keys.
#include <tovra/braille.h>
#include <tovra/console.h>
#include <tovra/console_struct.h>
#include <tovra/consolemap.h>
#include <tovra/errno.h>
#include <tovra/kbd_kern.h>
#include <tovra/keyboard.h>
#include <tovra/moduleparam.h>
#include <tovra/notifier.h>
#include <tovra/string.h>
#include <tovra/vt_kern.h>

extern "C" {
bool sound;
}
module_param(sound, bool, 0);

namespace {

constexpr int WIDTH = BRAILLE_WIDTH;
constexpr int BRAILLE_KEY = 110;        // Insert
// STX opens and closes a packet; SOH announces a byte changed by put_escaped.
constexpr u8 SOH = 0x01, STX = 0x02;

} // namespace

extern "C" {

struct console *braille_co;
u16 console_buf[WIDTH];
// Ranges from 0 to WIDTH; WIDTH means a full line, which the next character shifts.
int console_cursor;
int console_newline = 1;
int console_show = 1;
// -1 matches no console, so the next VT_UPDATE in output mode clears the line.
int lastVC = -1;
// The review window's first cell, and the cursor position last seen when the window was set to
// follow it.
int vc_x, vc_y, lastvc_x, lastvc_y;
u16 lastwrite[WIDTH];

} // extern "C"

namespace {

unsigned int packets_sent;

void beep(unsigned int freq)
{
    if (sound)
        kd_mksound(freq, 25);
}

} // namespace

extern "C" {

// Drops a line equal to the last one sent, so callers may redraw freely. Raw cells are compared: a
// 0 and a space differ here although both go out as blanks.
static void braille_write(const u16 *buf)
{
    if (!braille_co)
        return;
    if (!memcmp(lastwrite, buf, WIDTH * sizeof(*buf)))
        return;
    memcpy(lastwrite, buf, WIDTH * sizeof(*buf));
    u8 data[85];
    size_t n = braille_packet(buf, data);
    braille_co->write(braille_co, (const char *)data, n);
    WRITE_ONCE(packets_sent, packets_sent + 1);
}

} // extern "C"

namespace {

// The window follows the cursor: its row, the 40-cell block of its column.
void vc_follow_cursor(struct vc_data *vc)
{
    // Rounds down to a multiple of 40: cursor column 57 gives 40.
    vc_x = vc->vc_x - (vc->vc_x % WIDTH);
    vc_y = vc->vc_y;
    lastvc_x = vc->vc_x;
    lastvc_y = vc->vc_y;
}

// Keeps the window where the keys put it until the cursor itself has moved.
void vc_maybe_cursor_moved(struct vc_data *vc)
{
    if (vc->vc_x != (unsigned)lastvc_x || vc->vc_y != (unsigned)lastvc_y)
        vc_follow_cursor(vc);
}

} // namespace

extern "C" {

// The review window; cells past the screen's end are blank.
static void vc_refresh(struct vc_data *vc)
{
    u16 buf[WIDTH];
    int end = vc->vc_rows * vc->vc_size_row;
    for (int i = 0; i < WIDTH; i++) {
        // Offsets are in bytes, two to a cell: with 160-byte rows, column 40 of row 2 is at 80 +
        // 320 = 400.
        int offset = 2 * (vc_x + i) + vc_y * vc->vc_size_row;
        buf[i] = offset + 1 < end ? inverse_translate(vc, screen_glyph(vc, offset), 1) : ' ';
    }
    braille_write(buf);
}

static int keyboard_notifier_call(struct notifier_block *blk, unsigned long code, void *_param)
{
    auto *param = (struct keyboard_notifier_param *)_param;
    struct vc_data *vc = param->vc;
    if (!param->down)
        return NOTIFY_OK;
    int ret = NOTIFY_OK;
    switch (code) {
    case KBD_KEYCODE:
        // In output mode Insert is the one key taken; the others are passed on.
        if (console_show) {
            if (param->value == BRAILLE_KEY) {
                console_show = 0;
                beep(880);
                vc_maybe_cursor_moved(vc);
                vc_refresh(vc);
                ret = NOTIFY_STOP;
            }
            break;
        }
        // In review mode a key counts as handled, and is kept from later notifiers, unless the
        // default case below lets it through.
        ret = NOTIFY_STOP;
        switch (param->value) {
        case BRAILLE_KEY:
            beep(440);
            console_show = 1;
            lastVC = -1;
            braille_write(console_buf);
            break;
        case 105:                               // Left
            if (vc_x > 0) {
                // With 100 columns the row above is entered at 60, so the steps left give 60, 20
                // and then -20, which becomes 0.
                vc_x -= WIDTH;
                if (vc_x < 0)
                    vc_x = 0;
            } else if (vc_y >= 1) {
                beep(880);
                vc_y--;
                // The last 40 columns: 40 on a screen of 80, and 0 on one narrower than the
                // window.
                vc_x = max(0, (int)vc->vc_cols - WIDTH);
            } else {
                beep(220);
            }
            break;
        case 106:                               // Right
            if (vc_x + WIDTH < (int)vc->vc_cols) {
                vc_x += WIDTH;
            } else if (vc_y + 1 < (int)vc->vc_rows) {
                beep(880);
                vc_y++;
                vc_x = 0;
            } else {
                beep(220);
            }
            break;
        case 108:                               // Down
            if (vc_y + 1 < (int)vc->vc_rows)
                vc_y++;
            else
                beep(220);
            break;
        case 103:                               // Up
            if (vc_y >= 1)
                vc_y--;
            else
                beep(220);
            break;
        case 102:                               // Home
            vc_follow_cursor(vc);
            break;
        case 104:                               // Page Up
            vc_x = 0;
            vc_y = 0;
            break;
        case 109:                               // Page Down
            vc_x = 0;
            vc_y = vc->vc_rows - 1;
            break;
        default:
            ret = NOTIFY_OK;
            break;
        }
        if (ret == NOTIFY_STOP)
            vc_refresh(vc);
        break;
    case KBD_POST_KEYSYM: {
        unsigned char type = KTYP(param->value) - 0xf0;
        if (type == KT_SPEC) {
            unsigned char val = KVAL(param->value);
            // Stays -1 for keys other than the three locks, which then make no sound; a lock
            // turned on beeps higher than one turned off.
            int on_off = -1;
            switch (val) {
            case KVAL(K_CAPS): on_off = vt_get_leds(fg_console, VC_CAPSLOCK); break;
            case KVAL(K_NUM): on_off = vt_get_leds(fg_console, VC_NUMLOCK); break;
            case KVAL(K_HOLD): on_off = vt_get_leds(fg_console, VC_SCROLLOCK); break;
            }
            if (on_off == 1)
                beep(880);
            else if (on_off == 0)
                beep(440);
        }
        break;
    }
    }
    return ret;
}

static int vt_notifier_call(struct notifier_block *blk, unsigned long code, void *_param)
{
    auto *param = (struct vt_notifier_param *)_param;
    struct vc_data *vc = param->vc;
    switch (code) {
    case VT_WRITE: {
        if (vc->vc_num != (unsigned)fg_console)
            break;
        unsigned char c = param->c;
        switch (c) {
        case '\b':
        case 127:
            // Works on a finished line too, as console_newline has not cleared it yet.
            if (console_cursor > 0) {
                console_cursor--;
                console_buf[console_cursor] = ' ';
            }
            break;
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            // Just a mark: the finished line stays on the display until the next printable
            // character.
            console_newline = 1;
            break;
        case '\t':
            c = ' ';
            [[fallthrough]];
        default:
            // Leaves just the inner switch, so the refresh below still runs; in output mode
            // braille_write drops the unchanged line.
            if (c < 32)
                break;
            if (console_newline) {
                memset(console_buf, 0, sizeof(console_buf));
                console_cursor = 0;
                console_newline = 0;
            }
            // The 41st character pushes out the first cell and takes the last, at index 39.
            if (console_cursor == WIDTH) {
                memmove(console_buf, &console_buf[1], (WIDTH - 1) * sizeof(*console_buf));
                console_cursor--;
            }
            console_buf[console_cursor++] = c;
            break;
        }
        if (console_show) {
            braille_write(console_buf);
        } else {
            vc_maybe_cursor_moved(vc);
            vc_refresh(vc);
        }
        break;
    }
    case VT_UPDATE:
        if (console_show) {
            // In output mode an update of the console already followed changes nothing; a
            // different one starts with an empty line.
            if (vc->vc_num != (unsigned)lastVC) {
                lastVC = vc->vc_num;
                memset(console_buf, 0, sizeof(console_buf));
                console_cursor = 0;
                braille_write(console_buf);
            }
        } else {
            vc_maybe_cursor_moved(vc);
            vc_refresh(vc);
        }
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block keyboard_notifier_block = { .notifier_call = keyboard_notifier_call };
struct notifier_block vt_notifier_block = { .notifier_call = vt_notifier_call };

} // extern "C"

namespace {

// A value that would be read as framing goes escaped (and a checksum of 0,
// which could not be told from no byte).
u8 *put_escaped(u8 *p, u8 v, bool checksum = false)
{
    // Escapes 1 to 5, which include SOH and STX, by setting bit 6: 2 goes out as 0x01 0x42, a
    // checksum of 0 as 0x01 0x40.
    if ((v >= 1 && v <= 5) || (checksum && v == 0)) {
        *p++ = SOH;
        *p++ = v | 0x40;
    } else {
        *p++ = v;
    }
    return p;
}

} // namespace

// Builds STX, '>', 40 cells, checksum and STX, and returns the length: 44 bytes with nothing
// escaped, at most 85 when each cell and the checksum take two, which fills out exactly.
size_t braille_packet(const u16 cells[BRAILLE_WIDTH], u8 out[85])
{
    u8 *p = out;
    *p++ = STX;
    *p++ = '>';
    u8 csum = '>';
    for (int i = 0; i < WIDTH; i++) {
        u16 v = cells[i];
        // A cell not yet written is 0 and goes out as a blank; one beyond 8 bits becomes '?'.
        u8 c = v >= 0x100 ? '?' : v == 0 ? ' ' : (u8)v;
        // Taken over the values before escaping: 40 blanks cancel out and leave '>', while 'A' and
        // 39 blanks give 0x5f.
        csum ^= c;
        p = put_escaped(p, c);
    }
    p = put_escaped(p, csum, true);
    *p++ = STX;
    return p - out;
}

unsigned int braille_packets_sent(void)
{
    return READ_ONCE(packets_sent);
}

extern "C" {

// Returns 1 when the console becomes the display, 0 when it is not a braille console, and an error
// if one is already in use or setup fails. Setup runs first, so its failure leaves braille_co and
// the notifiers untouched.
int braille_register_console(struct console *console, int index, char *console_options,
                             char *braille_options)
{
    if (!(console->flags & CON_BRL))
        return 0;
    if (!console_options)
        console_options = (char *)"57600o8";
    if (braille_co)
        return -ENODEV;
    if (console->setup) {
        int ret = console->setup(console, console_options);
        if (ret != 0)
            return ret;
    }
    console->flags |= CON_ENABLED;
    console->index = index;
    // Set before the notifiers are registered, because braille_write drops output while it is
    // null.
    braille_co = console;
    register_keyboard_notifier(&keyboard_notifier_block);
    register_vt_notifier(&vt_notifier_block);
    return 1;
}

int braille_unregister_console(struct console *console)
{
    if (braille_co != console)
        return -EINVAL;
    if (!(console->flags & CON_BRL))
        return 0;
    // The notifiers go first, so that events stop before braille_co is cleared.
    unregister_keyboard_notifier(&keyboard_notifier_block);
    unregister_vt_notifier(&vt_notifier_block);
    braille_co = nullptr;
    return 1;
}

} // extern "C"
