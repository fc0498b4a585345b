// The console emulator on screen buffers: byte sequences and the screens,
// cursors, attributes, replies and drawing runs they must give.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "host_doubles.h"
// The host's signal codes under the kernel's names.
#undef POLL_IN
#undef POLL_OUT
#undef POLL_MSG
#undef POLL_ERR
#undef POLL_PRI
#undef POLL_HUP
#include "vt_internal.h"
#include <tovra/consolemap.h>
#include <tovra/errno.h>
#include <tovra/kbd_kern.h>
#include <tovra/slab.h>
#include <tovra/tty.h>

namespace {

// ---- doubles of the kernel-only vt code (the keyboard and the console
// maps are the real ones) ----
std::string replies;
// Counts the calls of the tty_do_resize double; SetUp and each Resize case put it back to 0, so a
// successful resize must leave exactly 1.
int resizes_told;
std::vector<unsigned int> events_posted;

} // namespace

extern "C" {
// The doubles are weak symbols: a strong definition linked into the same program takes their place
// without a duplicate-symbol error.
__attribute__((weak)) void clear_selection(void) {}
__attribute__((weak)) bool vc_is_sel(struct vc_data *) { return false; }
// Replies are appended, so several answers to one input would show up joined together; a test that
// compares them clears the string first.
__attribute__((weak)) void respond_string(const char *p, struct tty_port *) { replies += p; }
__attribute__((weak)) int set_console(int) { return 0; }
__attribute__((weak)) void poke_blanked_console(void) {}
// The comma expression counts the call and still returns 0, which tells the caller that the resize
// went through.
__attribute__((weak)) int tty_do_resize(struct tty_struct *, struct winsize *) { return ++resizes_told, 0; }
__attribute__((weak)) void vt_event_post(unsigned int event, unsigned int, unsigned int)
{
    events_posted.push_back(event);
}
__attribute__((weak)) int blankinterval;
__attribute__((weak)) int vesa_off_interval;
}
namespace vt {
__attribute__((weak)) void switch_notify_active() {}
__attribute__((weak)) void switch_done(struct vc_data *) {}
}

namespace {

struct Putcs {
    int count, y, x;
};

std::vector<Putcs> runs;
std::vector<int> scrolls_asked;
// What the driver double answers to con_scroll. With 0 the emulator has to move the rows itself;
// nonzero says the driver did it, and the buffer must then stay as it is.
int hw_scroll_result;

void rec_putcs(struct vc_data *, const unsigned short *, int count, int y, int x)
{
    runs.push_back({ count, y, x });
}
void nop_clear(struct vc_data *, int, int, int, int) {}
void nop_putc(struct vc_data *, int, int, int) {}
void nop_cursor(struct vc_data *, int) {}
// Packs direction and line count into one number so that a test can compare both at once: one line
// up is SM_UP * 100 + 1. This is unambiguous for fewer than 100 lines, far more than the five rows
// used here.
int rec_scroll(struct vc_data *, int, int, int dir, int lines)
{
    scrolls_asked.push_back(dir * 100 + lines);
    return hw_scroll_result;
}
int nop_switch(struct vc_data *) { return 0; }

// The least driver the tests need. The operations not named here are null pointers, so a test that
// makes the emulator call another one has to add a double for it.
const struct consw test_con = {
    .con_clear = nop_clear,
    .con_putc = nop_putc,
    .con_putcs = rec_putcs,
    .con_cursor = nop_cursor,
    .con_scroll = rec_scroll,
    .con_switch = nop_switch,
};

class VtEmul : public ::testing::Test {
protected:
    struct vc_data vc {};
    struct vc_data *shown = nullptr;   // the display shows another console
    struct tty_struct tty {};

    // Runs before each test and takes the console lock for its whole length, because
    // con_write_locked expects its caller to hold it; TearDown gives it back.
    void SetUp() override
    {
        replies.clear();
        runs.clear();
        scrolls_asked.clear();
        events_posted.clear();
        hw_scroll_result = 0;
        resizes_told = 0;
        console_lock();
        make(10, 5);
    }

    void TearDown() override
    {
        con_free_unimap(&vc);
        kfree(vc.vc_screenbuf);
        console_unlock();
    }

    // Builds a fresh console in place of the last one, so one test can run many cases without
    // state leaking between them. The old map and buffer must go before the record is zeroed,
    // since their only pointers are in it. On the first call the record is all zero: no map is
    // freed and kfree gets null.
    void make(unsigned int cols, unsigned int rows)
    {
        if (vc.vc_uni_pagedir_loc)
            con_free_unimap(&vc);
        kfree(vc.vc_screenbuf);
        vc = {};
        vc.vc_num = 3;
        vc.vc_sw = &test_con;
        // Visibility hangs on this pointer: while `shown` is null the console is off screen, and a
        // test puts it in front by storing &vc in `shown`.
        vc.vc_display_fg = &shown;
        vc.vc_can_do_color = 1;
        vc.vc_cols = cols;
        vc.vc_rows = rows;
        // A cell takes two bytes, glyph and attribute: 10 columns make a row of 20 bytes, and 5
        // rows a buffer of 100.
        vc.vc_size_row = cols * 2;
        vc.vc_screenbuf_size = rows * cols * 2;
        vc.vc_screenbuf = (u16 *)kzalloc(rows * cols * 2, GFP_KERNEL);
        vc.vc_def_color = 0x07;
        vc.vc_ulcolor = 3;
        vc.vc_itcolor = 2;
        vc.vc_halfcolor = 8;
        vc.vc_s_complement_mask = 0x7700;
        vc.vc_uni_pagedir_loc = &vc.vc_uni_pagedir;
        con_set_default_unimap(&vc);   // the built-in font's map: CP437
        set_origin(&vc);
        // New consoles must start in UTF-8 here, as the screen cases with multi-byte input rely on
        // it; the 8-bit cases leave it themselves with ESC % @.
        default_utf8 = 1;
        reset_terminal(&vc, 1);
    }

    // Returns how many bytes the emulator took, which is less than the length once the terminal is
    // stopped. The length is passed along, so a NUL byte in the string is sent like any other.
    int write(const std::string &s)
    {
        return vt::con_write_locked(&tty, &vc, (const unsigned char *)s.data(), s.size());
    }

    // The attribute is in the high byte and the glyph in the low byte: a plain 'a' reads 0x0761.
    u16 at(unsigned int x, unsigned int y) const { return vc.vc_screenbuf[y * vc.vc_cols + x]; }

    // A row's glyphs, trailing blanks dropped; U+FFFD's glyph shows as '@'.
    std::string row(unsigned int y) const
    {
        std::string r;
        for (unsigned int x = 0; x < vc.vc_cols; x++) {
            unsigned char g = at(x, y) & 0xff;
            r += g == 0xfe ? '@' : (char)g;
        }
        // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
        // the empty string.
        return r.substr(0, r.find_last_not_of(' ') + 1);
    }
};

struct ScreenCase {
    const char *what;
    const char *input;
    std::vector<std::string> rows;   // from row 0; later rows must be blank
    unsigned int x, y;
};

// Some literals are split, as in "\x80" "a", because a hex escape swallows every hex digit after
// it. Expected rows hold glyph codes, not characters: é is \x82 in the font. For the double-width
// case at the last column, CSI 10 G puts the cursor in column 9, the missing glyph shows there as
// '@', and its filling space wraps to row 1, which leaves the cursor at 1, 1.
const ScreenCase kScreens[] = {
    { "plain text", "abc", { "abc" }, 3, 0 },
    { "CR LF BS", "ab\r\ncd\bX", { "ab", "cX" }, 2, 1 },
    { "tab to the next stop", "a\tb", { "a       b" }, 9, 0 },
    { "tab without a stop stays in the row", "\e[3g\tZ", { "         Z" }, 9, 0 },
    { "wrap at the last column", "0123456789ab", { "0123456789", "ab" }, 2, 1 },
    { "no wrap with autowrap off", "\e[?7l0123456789ab", { "012345678b" }, 9, 0 },
    { "UTF-8 two bytes", "\xc3\xa9", { "\x82" }, 1, 0 },
    { "UTF-8 bad continuation: U+FFFD, then the byte", "\xc3(", { "@(" }, 2, 0 },
    { "overlong solidus", "\xe0\x80\xaf", { "@" }, 1, 0 },
    { "surrogate", "\xed\xa0\x80", { "@" }, 1, 0 },
    { "lone continuation byte", "\x80", { "@" }, 1, 0 },
    { "FE and FF", "\xfe\xff", { "@@" }, 2, 0 },
    { "ESC inside a UTF-8 sequence", "\xe4\xb8\e[2Cx", { "@  x" }, 4, 0 },
    { "double width", "\xe4\xb8\x80" "a", { "@ a" }, 3, 0 },
    { "double width at the last column wraps its space", "\e[10G\xe4\xb8\x80", { "         @" }, 1, 1 },
    { "double width at the last column, autowrap off", "\e[?7l\e[10G\xe4\xb8\x80", { "" }, 9, 0 },
    { "zero width prints nothing", "a\xe2\x80\x8b" "b", { "ab" }, 2, 0 },
    { "cursor position", "\e[2;3Hx", { "", "  x" }, 3, 1 },
    { "huge parameters clamp", "\e[99999999999;99999999999Hx", { "", "", "", "", "         x" }, 9, 4 },
    { "missing parameters count as 1", "\e[;Hx\e[Cy", { "x y" }, 3, 0 },
    { "cursor up beyond the top", "\n\n\e[99999Ax", { "x" }, 1, 0 },
    { "cursor left beyond column 0", "abc\e[4000000000Dx", { "xbc" }, 1, 0 },
    { "the 16th separator ends the sequence", "\e[;;;;;;;;;;;;;;;;5m", { "5m" }, 2, 0 },
    { "CSI with BS inside", "abc\e[\b2Dx", { "xbc" }, 1, 0 },
    { "CAN cancels a sequence", "\e[2\x18" "Cx", { "Cx" }, 2, 0 },
    { "ESC cuts a sequence", "\e[5\e[2Cx", { "  x" }, 3, 0 },
    { "unterminated OSC prints the rest", "\e]0;ti\aok", { ";tiok" }, 5, 0 },
    { "palette string cut by a non-hex byte", "\e]P1zq", { "q" }, 1, 0 },
    { "function-key echo eats one byte", "\e[[Aok", { "ok" }, 2, 0 },
    { "insert mode", "abc\r\e[4hX", { "Xabc" }, 1, 0 },
    { "insert characters", "abcdef\e[1G\e[2@", { "  abcdef" }, 0, 0 },
    { "delete characters", "abcdef\e[1G\e[2P", { "cdef" }, 0, 0 },
    { "erase characters", "abcdef\e[2G\e[3X", { "a   ef" }, 1, 0 },
    { "erase to end of line", "abcdef\e[3G\e[K", { "ab" }, 2, 0 },
    { "erase to start of line", "abcdef\e[3G\e[1K", { "   def" }, 2, 0 },
    { "erase in display from the start", "ab\ncd\e[1J", { "", "" }, 4, 1 },
    { "scroll region", "\e[2;3r1\r\n2\r\n3\r\n4", { "1", "3", "4" }, 1, 2 },
    { "insert line", "a\r\nb\e[1;1H\e[L", { "", "a", "b" }, 0, 0 },
    { "delete line", "a\r\nb\e[1;1H\e[M", { "b" }, 0, 0 },
    { "reverse index at the top scrolls down", "a\eMb", { " b", "a" }, 2, 0 },
    { "save and restore cursor", "ab\e7\ncd\e8X", { "abX", "  cd" }, 3, 0 },
    { "hash 8 fills the screen", "\e#8", { "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE", "EEEEEEEEEE" }, 0, 0 },
    { "reset", "abc\ec", { "" }, 0, 0 },
    { "8-bit mode: byte 155 starts CSI", "\e%@\x9b" "2Cx", { "  x" }, 3, 0 },
    { "8-bit mode: C1 bytes are translated", "\e%@\x85", { "\x85" }, 1, 0 },
    { "DEL is dropped", "a\x7f" "b", { "ab" }, 2, 0 },
    { "origin mode rows count from the region", "\e[2;4r\e[?6h\e[2;1Hx", { "", "", "x" }, 1, 2 },
};

// Besides screen and cursor, every case must have all its bytes taken and end with the parser back
// in state 0, so a sequence that swallows too little or too much is caught even when the screen
// looks right.
TEST_F(VtEmul, SequencesGiveTheirScreens)
{
    for (const auto &c : kScreens) {
        make(10, 5);
        std::string in(c.input);
        EXPECT_EQ(write(in), (int)in.size()) << c.what;
        for (unsigned int y = 0; y < vc.vc_rows; y++) {
            std::string want = y < c.rows.size() ? c.rows[y] : "";
            EXPECT_EQ(row(y), want) << c.what << ": row " << y;
        }
        EXPECT_EQ(vc.vc_x, c.x) << c.what;
        EXPECT_EQ(vc.vc_y, c.y) << c.what;
        EXPECT_EQ(vc.vc_state, 0u) << c.what;
    }
}

// Every control byte, in every parser state, leaves the console sane: the
// cursor inside the screen, and CAN then text printing where the cursor is.
TEST_F(VtEmul, EveryControlByteInEveryState)
{
    // Each prefix stops the parser at a different point: plain text, after ESC, inside CSI
    // parameters, inside a palette string and so on. With 15 prefixes and 34 bytes the loops build
    // 510 consoles.
    const char *states[] = { "", "\e", "\e[", "\e[1;2", "\e[?", "\e[[", "\e#", "\e(", "\e)",
                             "\e%", "\e]", "\e]P", "\e]P1a", "\e[1", "\e[99999999" };
    std::vector<int> bytes;
    for (int b = 0; b < 32; b++)
        bytes.push_back(b);
    bytes.push_back(127);
    bytes.push_back(155);
    for (const char *s : states) {
        for (int b : bytes) {
            make(10, 5);
            // Moves the cursor to row 1, so bytes that go up or back have somewhere to go and text
            // above the cursor to disturb.
            write("ab\r\n");
            write(s);
            std::string one(1, (char)b);
            write(one);
            // The pointer skips a leading ESC so that the failure message doesn't send a live
            // sequence to the terminal; the empty prefix is left alone.
            EXPECT_LT(vc.vc_x, vc.vc_cols) << "state '" << s + (*s == 27) << "' byte " << b;
            EXPECT_LT(vc.vc_y, vc.vc_rows) << "state '" << s + (*s == 27) << "' byte " << b;
            unsigned int x = vc.vc_x, y = vc.vc_y;
            // With a wrap pending, the next character goes to the following row instead of x, y,
            // so the check on the cell is skipped then.
            bool wrap = vc.vc_need_wrap;
            // SI comes first to undo a shift to the other character set that a tested SO byte may
            // have made; CAN then drops any unfinished sequence, and Q must print as text.
            write("\x0f\x18Q");
            EXPECT_EQ(vc.vc_state, 0u) << "byte " << b;
            if (!wrap) {
                EXPECT_EQ(at(x, y) & 0xff, 'Q') << "state '" << s + (*s == 27) << "' byte " << b;
            }
        }
    }
}

// Positions in replies count from 1, and in origin mode from the top of the region: with rows 2 to
// 4 as the region, CSI 2;3 H lands on screen row 3 but is reported as 2;3. The last case holds
// queries that must stay unanswered.
TEST_F(VtEmul, RepliesToQueries)
{
    struct {
        const char *input, *reply;
    } cases[] = {
        { "\e[5n", "\e[0n" },
        { "\e[10G\e[5d\e[6n", "\e[5;10R" },
        { "\e[2;4r\e[?6h\e[2;3H\e[6n", "\e[2;3R" },
        { "\eZ", "\e[?6c" },
        { "\e[c", "\e[?6c" },
        { "\e[1c\e[?5n\e[7n", "" },
    };
    for (const auto &c : cases) {
        make(10, 5);
        replies.clear();
        write(c.input);
        EXPECT_EQ(replies, c.reply) << c.input + 1;
    }
}

// The low half of the attribute is the foreground and the high half the background, with bold
// adding 0x08 and blink 0x80. Colours are stored in VGA order, where red is 4 and blue is 1, so
// 31;44 becomes 0x14 and the cell of 'X' reads 0x1458.
TEST_F(VtEmul, RenditionAndColours)
{
    struct {
        const char *input;
        u8 attr;
    } cases[] = {
        { "", 0x07 },
        { "\e[1m", 0x0f },
        { "\e[5m", 0x87 },
        { "\e[7m", 0x70 },
        { "\e[31;44m", 0x14 },
        { "\e[31;44m\e[0m", 0x07 },
        { "\e[38;5;196m", 0x07 },         // extended colour: skipped, no blink
        { "\e[38;2;5;5;5m", 0x07 },
        { "\e[48;5m", 0x07 },
        { "\e[4m", 0x03 },                // underline colour
        { "\e[3m", 0x02 },                // italic colour
        { "\e[2m", 0x08 },                // half-bright colour
        { "\e[2;1]\e[2m", 0x04 },         // half-bright colour set to red
        { "\e[1;1]\e[4m", 0x04 },
        { "\e[2;16]\e[2m", 0x08 },        // out of range: unchanged
        { "\e[32m\e[39m", 0x07 },
        { "\e[42m\e[49m", 0x07 },
        { "\e[34;41m\e[8]\e[0m", 0x41 },  // current attribute becomes the default
        { "\e[?5h", 0x70 },               // screen reverse
    };
    for (const auto &c : cases) {
        make(10, 5);
        write(c.input);
        write("X");
        EXPECT_EQ(at(0, 0), (c.attr << 8) | 'X') << c.input + 1;
    }
}

TEST_F(VtEmul, MissingGlyphsFallBack)
{
    write("\xe2\x82\xac");                          // U+20AC: not in the font
    EXPECT_EQ(at(0, 0), 0x07fe);                   // U+FFFD's glyph
    con_free_unimap(&vc);                          // no map: no U+FFFD either
    write("\xe2\x82\xac" "a");
    EXPECT_EQ(at(1, 0), 0x7000 | '?');             // an inverted "?"
    EXPECT_EQ(at(2, 0), 0x0700 | 'a');             // and the attribute is back
}

TEST_F(VtEmul, ModesReachTheKeyboardAndLeds)
{
    const int n = vc.vc_num;
    // Puts each mode bit back at its own position, so one comparison checks all three and also
    // shows when a sequence changed the wrong one.
    auto modes = [n] {
        return vt_get_kbd_mode_bit(n, VC_CKMODE) << VC_CKMODE | vt_get_kbd_mode_bit(n, VC_CRLF) << VC_CRLF |
               vt_get_kbd_mode_bit(n, VC_APPLIC) << VC_APPLIC;
    };
    write("\e[?1h\e[20h\e=");
    EXPECT_EQ(modes(), 1 << VC_CKMODE | 1 << VC_CRLF | 1 << VC_APPLIC);
    write("a\nb");                                 // LF in CR/LF mode returns too
    EXPECT_EQ(row(1), "b");
    write("\e[?1l\e[20l\e>");
    EXPECT_EQ(modes(), 0);
    // The LEDs show a value of their own from CSI 0-3 q; larger ones are ignored.
    write("\e[4q");
    EXPECT_EQ(kbd_table[n].ledmode, LED_SHOW_FLAGS);
    write("\e[3q");
    EXPECT_EQ(kbd_table[n].ledmode, LED_SHOW_IOCTL);
    write("\e[?25l");
    EXPECT_EQ(vc.vc_deccm, 0u);
    write("\e[11;0]");                             // zero duration silences
    EXPECT_EQ(vc.vc_bell_duration, 0u);
    // A duration of 2000 is not accepted, so the zero from the step before must survive; without
    // that step a default value could hide a wrong result.
    write("\e[11;2000]\a");
    EXPECT_EQ(vc.vc_bell_duration, 0u);
    write("\e[11]\e[10;440]");
    EXPECT_EQ(vc.vc_bell_duration, (unsigned)DEFAULT_BELL_DURATION);
    EXPECT_EQ(vc.vc_bell_pitch, 440u);
}

TEST_F(VtEmul, PaletteSequence)
{
    // One hex digit picks the entry and three pairs give red, green and blue. The palette is a
    // flat array of three bytes an entry, so entry 1 sits at indexes 3 to 5 and entry 15 starts at
    // 45.
    write("\e]P1ff8000");
    EXPECT_EQ(vc.vc_palette[3], 0xff);
    EXPECT_EQ(vc.vc_palette[4], 0x80);
    EXPECT_EQ(vc.vc_palette[5], 0x00);
    write("\e]R");
    EXPECT_EQ(vc.vc_palette[3], default_red[1]);
    write("\e]Pfffffff");                          // entry 15, the last one
    EXPECT_EQ(vc.vc_palette[45], 0xff);
}

TEST_F(VtEmul, EraseWholeBufferIncludesTheScrolledBackView)
{
    write("abc\ndef");
    // Plants a character in the very last cell directly, past the text, so an erase that stops
    // short of the buffer's end is noticed.
    vc.vc_screenbuf[vc.vc_cols * vc.vc_rows - 1] = 0x0700 | 'z';
    write("\e[3J");
    for (unsigned int i = 0; i < vc.vc_cols * vc.vc_rows; i++)
        ASSERT_EQ(vc.vc_screenbuf[i], vc.vc_video_erase_char) << "cell " << i;
}

int stop_after;
struct tty_struct *stop_tty;
// Stops the terminal from within the write: the count reaches 0 at the third character, which
// still gets printed because the answer is NOTIFY_OK. Later events take the count below 0 and
// don't trigger again.
int stopper(struct notifier_block *, unsigned long event, void *)
{
    if (event == VT_PREWRITE && --stop_after == 0)
        stop_tty->stopped = 1;
    return NOTIFY_OK;
}

TEST_F(VtEmul, StoppedTerminalTakesWhatCameBeforeTheStop)
{
    struct notifier_block nb = {};
    nb.notifier_call = stopper;
    stop_after = 3;
    stop_tty = &tty;
    register_vt_notifier(&nb);
    // The checks between registering and unregistering must be EXPECT: an ASSERT would leave the
    // function early, with the notifier chain still pointing at `nb` on a dead stack frame.
    EXPECT_EQ(write("abcdef"), 3);
    unregister_vt_notifier(&nb);
    EXPECT_EQ(row(0), "abc");
    EXPECT_EQ(write("gh"), 0);
}

int drop_x(struct notifier_block *, unsigned long event, void *data)
{
    auto *param = (struct vt_notifier_param *)data;
    // `param` is read only for VT_PREWRITE, as the other events are let through before the second
    // test.
    return event == VT_PREWRITE && param->c == 'x' ? NOTIFY_STOP : NOTIFY_OK;
}

TEST_F(VtEmul, PrewriteListenerDropsCharacters)
{
    struct notifier_block nb = {};
    nb.notifier_call = drop_x;
    register_vt_notifier(&nb);
    write("axbx");
    unregister_vt_notifier(&nb);
    EXPECT_EQ(row(0), "ab");
}

TEST_F(VtEmul, VisibleConsoleDrawsInRuns)
{
    shown = &vc;
    // A run is one con_putcs call for neighbouring cells of one attribute. Bold cuts the first row
    // into 3 cells and 2 cells from column 3, and the line break starts the third run.
    write("abc\e[1mde\r\nfg");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].count, 3);
    EXPECT_EQ(runs[1].count, 2);
    EXPECT_EQ(runs[1].x, 3);
    EXPECT_EQ(runs[2].count, 2);
    EXPECT_EQ(runs[2].y, 1);
    runs.clear();
    write("\e[1;9H1234");                          // a run ends at the pending wrap
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].count, 2);
    EXPECT_EQ(runs[1].count, 2);
    EXPECT_EQ(runs[1].y, 1);
    shown = nullptr;
}

TEST_F(VtEmul, ScrollingAsksTheDriverOnlyWhenVisible)
{
    // Four line feeds reach the bottom row and the fifth scrolls, yet an invisible console must
    // not bother the driver.
    write("\n\n\n\n\n");
    EXPECT_TRUE(scrolls_asked.empty());
    shown = &vc;
    hw_scroll_result = 1;
    write("top");
    write("\n");
    ASSERT_EQ(scrolls_asked.size(), 1u);
    EXPECT_EQ(scrolls_asked[0], SM_UP * 100 + 1);
    // The driver scrolled: the buffer's rows stay where they were.
    EXPECT_EQ(row(4), "top");
    shown = nullptr;
}

// A size of 0 keeps the current one. `cursor_y` matters because it decides which old rows survive
// when the screen gets shorter.
struct ResizeCase {
    unsigned int cols, rows, cursor_y;
    int result;
    unsigned int want_cols, want_rows;
    int first_kept;   // old row now at row 0, -1: not checked
};

TEST_F(VtEmul, Resize)
{
    // Shrinking 25 rows to 10 keeps a window around the cursor: at row 24 the last ten rows stay
    // (first kept 15, cursor now 9), at row 12 the cursor lands in the middle (7, cursor 5), and
    // at row 3 the top stays.
    const ResizeCase cases[] = {
        { 0, 0, 0, 0, 80, 25, 0 },
        { 32768, 25, 0, -EINVAL, 80, 25, 0 },
        { 80, 32768, 0, -EINVAL, 80, 25, 0 },
        { 0, 10, 24, 0, 80, 10, 15 },
        { 0, 10, 12, 0, 80, 10, 7 },
        { 0, 10, 3, 0, 80, 10, 0 },
        { 40, 0, 0, 0, 40, 25, 0 },
        { 100, 30, 24, 0, 100, 30, 0 },
    };
    for (const auto &c : cases) {
        make(80, 25);
        for (unsigned int y = 0; y < 25; y++) {
            char line[16];
            // Labels each row with its own number, r00 to r24, so row 0 tells afterwards which old
            // row moved there. CSI rows count from 1, hence y + 1.
            snprintf(line, sizeof(line), "\e[%uHr%02u", y + 1, y);
            write(line);
        }
        gotoxy(&vc, 2, c.cursor_y);
        resizes_told = 0;
        int r = vc_do_resize(&tty, &vc, c.cols, c.rows);
        EXPECT_EQ(r, c.result) << c.cols << "x" << c.rows;
        EXPECT_EQ(vc.vc_cols, c.want_cols);
        EXPECT_EQ(vc.vc_rows, c.want_rows);
        EXPECT_EQ(vc.vc_screenbuf_size, c.want_cols * c.want_rows * 2);
        // A refused size and the 0 by 0 request, which changes nothing, are checked for their
        // dimensions only.
        if (r == 0 && (c.cols || c.rows)) {
            char want[16];
            snprintf(want, sizeof(want), "r%02d", c.first_kept);
            EXPECT_EQ(row(0), want) << c.cols << "x" << c.rows;
            EXPECT_EQ(vc.vc_y, c.cursor_y - c.first_kept);
            EXPECT_EQ(resizes_told, 1);
            EXPECT_EQ(vc.vc_bottom, c.want_rows);
        }
    }
}

TEST_F(VtEmul, MonochromeBufferKeepsGlyphsOnColourChange)
{
    write("ab\e[1;31mcd");
    vc.vc_can_do_color = 0;
    update_attr(&vc);
    clear_buffer_attributes(&vc);
    // Only the attribute halves are compared here; the glyphs are checked through row() below.
    for (unsigned int x = 0; x < 4; x++)
        EXPECT_EQ(at(x, 0) & 0xff00, vc.vc_video_erase_char & 0xff00) << x;
    EXPECT_EQ(row(0), "abcd");
}

} // namespace
