// Host tests of the console keyboard: every key QEMU's monitor can type,
// through the default key maps to the bytes the console receives, the
// modifier, dead-key, numeric-entry and raw paths, and the key-map,
// function-string and accent-table ioctls.
#include <gtest/gtest.h>
#include "host_doubles.h"
#include <string>
#include <tovra/kbd_kern.h>
#include <tovra/keyboard.h>
#include <tovra/consolemap.h>
#include <tovra/vt_ioctl.h>
#include <tovra/vt_kern.h>
#include <tovra/input.h>
#include <tovra/tty_flip.h>
#include <tovra/uaccess.h>
#include <tovra/interrupt.h>
#include <tovra/console.h>
#include <tovra/workqueue.h>

// Stand-ins for the services the keyboard calls. Weak: where the real
// service is also linked into the host tests, it is used instead.
namespace {
std::string g_out;               // bytes the console received
std::string g_flags;             // their flag bytes
// -1 means that no switch was asked for. Console 0 is a real answer, so zero could not serve as
// the idle value.
int g_set_console = -1;
// Not cleared between tests, so a test has to compare it with the value it read beforehand.
int g_reboots;
struct input_handler *g_handler;
// The one console of these tests. SetUp puts it in slot 0, and fg_console starts at 0, so it is
// the console in front.
struct vc_data g_vc;
} // namespace

extern "C" {
__attribute__((weak)) struct vc vc_cons[MAX_NR_CONSOLES];
__attribute__((weak)) int fg_console, last_console, want_console = -1;
__attribute__((weak)) int default_utf8;
__attribute__((weak)) bool do_poke_blanked_console;
__attribute__((weak)) int console_blanked;
// The range check comes first, so an index past the array is answered without reading vc_cons.
__attribute__((weak)) bool vc_cons_allocated(unsigned int i) { return i < MAX_NR_CONSOLES && vc_cons[i].d; }
__attribute__((weak)) int set_console(int nr) { g_set_console = nr; return 0; }
__attribute__((weak)) void schedule_console_callback(void) {}
__attribute__((weak)) void scrollback(struct vc_data *, int) {}
__attribute__((weak)) void scrollfront(struct vc_data *, int) {}
__attribute__((weak)) void ctrl_alt_del(void) { g_reboots++; }
__attribute__((weak)) void show_mem(unsigned int) {}
__attribute__((weak)) void show_state_filter(unsigned long) {}
__attribute__((weak)) void show_regs(struct pt_regs *) {}
__attribute__((weak)) void vt_spawn_con_signal(void) {}
// Takes the whole run at once and reports all of it as accepted, so the keyboard code does not see
// a full buffer here. The flag is repeated size times to keep g_flags as long as g_out.
__attribute__((weak)) int tty_insert_flip_string_fixed_flag(struct tty_port *, const unsigned char *chars,
                                                            char flag, size_t size)
{
    g_out.append((const char *)chars, size);
    g_flags.append(size, flag);
    return (int)size;
}
__attribute__((weak)) void tty_schedule_flip(struct tty_port *) {}
// Reports that no tty is attached to the port, so code that looks for one takes its "nobody has it
// open" path.
__attribute__((weak)) struct tty_struct *tty_port_tty_get(struct tty_port *) { return nullptr; }
__attribute__((weak)) void tty_kref_put(struct tty_struct *) {}
__attribute__((weak)) void start_tty(struct tty_struct *) {}
__attribute__((weak)) void stop_tty(struct tty_struct *) {}
__attribute__((weak)) struct tty_ldisc *tty_ldisc_ref(struct tty_struct *) { return nullptr; }
__attribute__((weak)) void tty_ldisc_deref(struct tty_ldisc *) {}
// Keeps the handler pointer so that SetUp can check which handler kbd_init registered.
__attribute__((weak)) int input_register_handler(struct input_handler *h) { g_handler = h; return 0; }
// Returns without calling the callback, as if the handler had no devices. A walk over the
// keyboards, for their LEDs or the bell, therefore ends at once.
__attribute__((weak)) int input_handler_for_each_handle(struct input_handler *, void *,
                                                        int (*)(struct input_handle *, void *))
{
    return 0;
}
__attribute__((weak)) void input_inject_event(struct input_handle *, unsigned int, unsigned int, int) {}
__attribute__((weak)) int input_get_keycode(struct input_dev *, struct input_keymap_entry *) { return -EINVAL; }
__attribute__((weak)) int input_set_keycode(struct input_dev *, const struct input_keymap_entry *) { return -EINVAL; }
__attribute__((weak)) int input_register_handle(struct input_handle *) { return 0; }
__attribute__((weak)) void input_unregister_handle(struct input_handle *) {}
__attribute__((weak)) int input_open_device(struct input_handle *) { return 0; }
__attribute__((weak)) void input_close_device(struct input_handle *) {}
// Scheduling does nothing, so tasklet work does not run in these tests. What they check has to be
// visible as soon as the event or ioctl call returns.
__attribute__((weak)) void __tasklet_schedule(struct tasklet_struct *) {}
__attribute__((weak)) void tasklet_enable(struct tasklet_struct *t) { atomic_dec(&t->count); }
__attribute__((weak)) void tasklet_unlock_wait(struct tasklet_struct *) {}
// Zero tells a rate-limited printk to stay silent, so key codes without a binding do not flood the
// test log.
__attribute__((weak)) int __printk_ratelimit(const char *) { return 0; }
__attribute__((weak)) struct pt_regs *irq_regs;
// Reports the work as queued but does not run it, so effects that depend on a work item do not
// appear here.
__attribute__((weak)) bool queue_work_on(int, struct workqueue_struct *, struct work_struct *) { return true; }
__attribute__((weak)) struct workqueue_struct *system_wq;
// The bell's timer names the boot timer base; timers never run here.
__attribute__((weak)) struct tvec_base boot_tvec_bases;
}

namespace {

struct input_dev g_dev;
// The device and handle that events are delivered through. They stay zeroed apart from the two
// links SetUp fills in.
struct input_handle g_handle;

// Drives the keyboard handler directly and synchronously: an event goes in through ev(), and the
// resulting bytes are in g_out when it returns. The keyboard's state is global to the process, so
// the fixture sets it up once and brings it back to a known state around each test. Key maps,
// function strings and the accent table are not put back by name in reset(), so tests that change
// them restore what others rely on.
class Kbd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The initialiser of a local static runs once per process, however many tests there are,
        // so kbd_init is not repeated. The console is placed in its slot before the keyboard is
        // started.
        static bool once = [] {
            vc_cons[0].d = &g_vc;
            g_vc.vc_num = 0;
            // The location pointer has to refer to this console's own map slot before the default
            // Unicode map is installed through it.
            g_vc.vc_uni_pagedir_loc = &g_vc.vc_uni_pagedir;
            EXPECT_EQ(kbd_init(), 0);
            EXPECT_EQ(g_handler, &kbd_handler);
            // The console lock is held around the change to the console's Unicode map and released
            // straight after.
            console_lock();
            EXPECT_EQ(con_set_default_unimap(&g_vc), 0);
            console_unlock();
            g_handle.dev = &g_dev;
            g_handle.handler = &kbd_handler;
            return true;
        }();
        (void)once;
        // Stays outside the one-time block because it has to run before each test, not just the
        // first.
        reset();
    }
    void TearDown() override { reset(); }

    // Returns to translated mode, no locks and no modifiers. vt_reset_keyboard loads the lock
    // flags from their defaults, so the LED call has to follow it: its argument 0 clears both the
    // current flags and the defaults. The shift state is then computed afresh, and the recordings
    // are cleared last so that nothing from these steps counts as test output.
    static void reset()
    {
        EXPECT_EQ(vt_do_kdskbmode(0, K_XLATE), 0);
        vt_reset_keyboard(0);
        EXPECT_EQ(vt_do_kdskled(0, KDSKBLED, 0, 1), 0);
        compute_shiftstate();
        g_out.clear();
        g_flags.clear();
        g_set_console = -1;
    }

    // value follows the input core's convention: 1 for a press, 0 for a release, 2 for
    // auto-repeat. The call goes straight to the handler, with no EV_SYN needed.
    static void ev(unsigned int code, int value) { kbd_handler.event(&g_handle, EV_KEY, code, value); }
    static void tap(unsigned int code) { ev(code, 1), ev(code, 0); }
    // code typed while the modifiers are held; the bytes it gave.
    static std::string type(unsigned int code, std::initializer_list<unsigned int> mods = {})
    {
        // Drops earlier output so that the result holds just this key's bytes. Lock state and
        // pending dead keys are left alone and still affect what is typed.
        g_out.clear();
        for (unsigned int m : mods)
            ev(m, 1);
        tap(code);
        // The modifiers go up in the order they went down. Their releases happen before the result
        // is read, so a byte sent by a release would show up in it.
        for (unsigned int m : mods)
            ev(m, 0);
        return g_out;
    }
    // ASSERT_EQ leaves just this helper when it fails. The calling test is marked as failed but
    // carries on with its next statement.
    static void set_mode(unsigned int mode) { ASSERT_EQ(vt_do_kdskbmode(0, mode), 0); }
};

// One expectation per key name. The byte strings are C strings, so "" stands for a key that sends
// nothing, and a key that sends NUL cannot be described here.
struct QemuKey {
    const char *qemu;      // the monitor's name
    unsigned short code;   // the AT keyboard's key code for it
    const char *plain;     // bytes alone
    const char *shifted;   // bytes with shift held
};

// Every key the monitor's sendkey names (num lock off). Caps lock and num
// lock toggle only state; compose has its own cases below.
const QemuKey kQemuKeys[] = {
    { "esc", KEY_ESC, "\033", "\033" },
    { "1", KEY_1, "1", "!" }, { "2", KEY_2, "2", "@" }, { "3", KEY_3, "3", "#" },
    { "4", KEY_4, "4", "$" }, { "5", KEY_5, "5", "%" }, { "6", KEY_6, "6", "^" },
    { "7", KEY_7, "7", "&" }, { "8", KEY_8, "8", "*" }, { "9", KEY_9, "9", "(" },
    { "0", KEY_0, "0", ")" }, { "minus", KEY_MINUS, "-", "_" }, { "equal", KEY_EQUAL, "=", "+" },
    { "backspace", KEY_BACKSPACE, "\177", "\177" }, { "tab", KEY_TAB, "\t", "\t" },
    { "q", KEY_Q, "q", "Q" }, { "w", KEY_W, "w", "W" }, { "e", KEY_E, "e", "E" },
    { "r", KEY_R, "r", "R" }, { "t", KEY_T, "t", "T" }, { "y", KEY_Y, "y", "Y" },
    { "u", KEY_U, "u", "U" }, { "i", KEY_I, "i", "I" }, { "o", KEY_O, "o", "O" },
    { "p", KEY_P, "p", "P" }, { "bracket_left", KEY_LEFTBRACE, "[", "{" },
    { "bracket_right", KEY_RIGHTBRACE, "]", "}" }, { "ret", KEY_ENTER, "\r", "\r" },
    { "ctrl", KEY_LEFTCTRL, "", "" },
    { "a", KEY_A, "a", "A" }, { "s", KEY_S, "s", "S" }, { "d", KEY_D, "d", "D" },
    { "f", KEY_F, "f", "F" }, { "g", KEY_G, "g", "G" }, { "h", KEY_H, "h", "H" },
    { "j", KEY_J, "j", "J" }, { "k", KEY_K, "k", "K" }, { "l", KEY_L, "l", "L" },
    { "semicolon", KEY_SEMICOLON, ";", ":" }, { "apostrophe", KEY_APOSTROPHE, "'", "\"" },
    { "grave_accent", KEY_GRAVE, "`", "~" }, { "shift", KEY_LEFTSHIFT, "", "" },
    { "backslash", KEY_BACKSLASH, "\\", "|" },
    { "z", KEY_Z, "z", "Z" }, { "x", KEY_X, "x", "X" }, { "c", KEY_C, "c", "C" },
    { "v", KEY_V, "v", "V" }, { "b", KEY_B, "b", "B" }, { "n", KEY_N, "n", "N" },
    { "m", KEY_M, "m", "M" }, { "comma", KEY_COMMA, ",", "<" }, { "dot", KEY_DOT, ".", ">" },
    { "slash", KEY_SLASH, "/", "?" }, { "shift_r", KEY_RIGHTSHIFT, "", "" },
    { "kp_multiply", KEY_KPASTERISK, "*", "*" }, { "alt", KEY_LEFTALT, "", "" },
    { "spc", KEY_SPACE, " ", " " }, { "caps_lock", KEY_CAPSLOCK, "", "" },
    { "f1", KEY_F1, "\033[[A", "\033[23~" }, { "f2", KEY_F2, "\033[[B", "\033[24~" },
    { "f3", KEY_F3, "\033[[C", "\033[25~" }, { "f4", KEY_F4, "\033[[D", "\033[26~" },
    { "f5", KEY_F5, "\033[[E", "\033[28~" }, { "f6", KEY_F6, "\033[17~", "\033[29~" },
    { "f7", KEY_F7, "\033[18~", "\033[31~" }, { "f8", KEY_F8, "\033[19~", "\033[32~" },
    { "f9", KEY_F9, "\033[20~", "\033[33~" }, { "f10", KEY_F10, "\033[21~", "\033[34~" },
    { "num_lock", KEY_NUMLOCK, "", "" }, { "scroll_lock", KEY_SCROLLLOCK, "", "" },
    { "kp_7", KEY_KP7, "\033[1~", "\033[1~" }, { "kp_8", KEY_KP8, "\033[A", "\033[A" },
    { "kp_9", KEY_KP9, "\033[5~", "\033[5~" }, { "kp_subtract", KEY_KPMINUS, "-", "-" },
    { "kp_4", KEY_KP4, "\033[D", "\033[D" }, { "kp_5", KEY_KP5, "\033[G", "\033[G" },
    { "kp_6", KEY_KP6, "\033[C", "\033[C" }, { "kp_add", KEY_KPPLUS, "+", "+" },
    { "kp_1", KEY_KP1, "\033[4~", "\033[4~" }, { "kp_2", KEY_KP2, "\033[B", "\033[B" },
    { "kp_3", KEY_KP3, "\033[6~", "\033[6~" }, { "kp_0", KEY_KP0, "\033[2~", "\033[2~" },
    { "kp_decimal", KEY_KPDOT, "\033[3~", "\033[3~" }, { "less", KEY_102ND, "<", ">" },
    { "f11", KEY_F11, "\033[23~", "\033[23~" }, { "f12", KEY_F12, "\033[24~", "\033[24~" },
    { "kp_enter", KEY_KPENTER, "\r", "\r" }, { "ctrl_r", KEY_RIGHTCTRL, "", "" },
    { "kp_divide", KEY_KPSLASH, "/", "/" }, { "alt_r", KEY_RIGHTALT, "", "" },
    { "home", KEY_HOME, "\033[1~", "\033[1~" }, { "up", KEY_UP, "\033[A", "\033[A" },
    { "pgup", KEY_PAGEUP, "\033[5~", "" }, { "left", KEY_LEFT, "\033[D", "\033[D" },
    { "right", KEY_RIGHT, "\033[C", "\033[C" }, { "end", KEY_END, "\033[4~", "\033[4~" },
    { "down", KEY_DOWN, "\033[B", "\033[B" }, { "pgdn", KEY_PAGEDOWN, "\033[6~", "" },
    { "insert", KEY_INSERT, "\033[2~", "\033[2~" }, { "delete", KEY_DELETE, "\033[3~", "\033[3~" },
    { "meta_l", KEY_LEFTMETA, "", "" }, { "meta_r", KEY_RIGHTMETA, "", "" },
    { "pause", KEY_PAUSE, "\033[P", "\033[P" }, { "print", KEY_SYSRQ, "\034", "\034" },
    { "sysrq", KEY_SYSRQ, "\034", "\034" }, { "kp_equals", KEY_KPEQUAL, "=", "=" },
    { "ro", KEY_RO, "", "" }, { "kp_comma", KEY_KPJPCOMMA, "", "" },
    { "audiomute", KEY_MUTE, "", "" }, { "volumedown", KEY_VOLUMEDOWN, "", "" },
    { "volumeup", KEY_VOLUMEUP, "", "" }, { "audionext", KEY_NEXTSONG, "", "" },
    { "audioprev", KEY_PREVIOUSSONG, "", "" }, { "audiostop", KEY_STOPCD, "", "" },
    { "audioplay", KEY_PLAYPAUSE, "", "" }, { "calculator", KEY_CALC, "", "" },
    { "mail", KEY_MAIL, "", "" }, { "computer", KEY_COMPUTER, "", "" },
    { "ac_home", KEY_HOMEPAGE, "", "" }, { "ac_back", KEY_BACK, "", "" },
    { "ac_forward", KEY_FORWARD, "", "" }, { "ac_refresh", KEY_REFRESH, "", "" },
    { "ac_bookmarks", KEY_BOOKMARKS, "", "" }, { "power", KEY_POWER, "", "" },
    { "sleep", KEY_SLEEP, "", "" }, { "wake", KEY_WAKEUP, "", "" },
};

TEST_F(Kbd, every_qemu_key_gives_its_us_layout_bytes_plain_and_shifted)
{
    // A reset follows each stroke because the table contains the lock keys. Without it, Caps Lock
    // would stay on and the next letters would come out in the wrong case.
    for (const QemuKey &k : kQemuKeys) {
        EXPECT_EQ(type(k.code), k.plain) << k.qemu;
        reset();
        EXPECT_EQ(type(k.code, { KEY_LEFTSHIFT }), k.shifted) << "shift+" << k.qemu;
        reset();
        // The right shift key has to select the same map as the left one, so it is held against
        // the same expected column.
        EXPECT_EQ(type(k.code, { KEY_RIGHTSHIFT }), k.shifted) << "shift_r+" << k.qemu;
        reset();
    }
}

TEST_F(Kbd, control_and_alt_maps)
{
    // Control gives the letters' control characters, alt their meta form
    // (ESC first, the default), control+alt both.
    for (const QemuKey &k : kQemuKeys) {
        // Picks the 26 letters out of the table. The length test drops keys that send nothing or
        // an escape sequence, and the range test drops digits, punctuation and single control
        // bytes such as Enter's.
        if (strlen(k.plain) != 1 || k.plain[0] < 'a' || k.plain[0] > 'z')
            continue;
        // A control character is the letter's low five bits: 'a' is 0x61 and gives 0x01, 'z' is
        // 0x7a and gives 0x1a.
        char ctl[2] = { (char)(k.plain[0] & 0x1f), 0 };
        EXPECT_EQ(type(k.code, { KEY_LEFTCTRL }), ctl) << "ctrl+" << k.qemu;
        EXPECT_EQ(type(k.code, { KEY_RIGHTCTRL }), ctl) << "ctrl_r+" << k.qemu;
        EXPECT_EQ(type(k.code, { KEY_LEFTALT }), std::string("\033") + k.plain) << "alt+" << k.qemu;
        // The two effects stack: the control map picks the character and Alt puts ESC in front, so
        // Ctrl+Alt+A gives 0x1b 0x01.
        EXPECT_EQ(type(k.code, { KEY_LEFTCTRL, KEY_LEFTALT }), std::string("\033") + ctl)
            << "ctrl+alt+" << k.qemu;
    }
    struct Case {
        unsigned int code;
        // An initializer_list just refers to its elements. Brace-initialising this aggregate keeps
        // the backing arrays alive as long as cases itself; a constructor taking the list would
        // not.
        std::initializer_list<unsigned int> mods;
        const char *bytes;
    };
    const Case cases[] = {
        { KEY_2, { KEY_LEFTCTRL }, "" },                // NUL, checked below
        { KEY_SPACE, { KEY_LEFTCTRL }, "" },           // NUL, checked below
        { KEY_LEFTBRACE, { KEY_LEFTCTRL }, "\033" },
        { KEY_BACKSLASH, { KEY_LEFTCTRL }, "\034" },
        { KEY_RIGHTBRACE, { KEY_LEFTCTRL }, "\035" },
        { KEY_6, { KEY_LEFTCTRL }, "\036" },
        { KEY_MINUS, { KEY_LEFTCTRL }, "\037" },
        { KEY_BACKSPACE, { KEY_LEFTCTRL }, "\010" },
        { KEY_1, { KEY_LEFTALT }, "\0331" },
        { KEY_ENTER, { KEY_LEFTALT }, "\033\r" },
        { KEY_A, { KEY_RIGHTALT }, "" },              // AltGr: no US symbols
        { KEY_F1, { KEY_LEFTCTRL }, "\033[[A" },
    };
    for (const Case &c : cases) {
        std::string got = type(c.code, c.mods);
        // Both keys send a single NUL. The length has to be given explicitly, since a string built
        // from "\0" alone would be empty and would match a key that sent nothing.
        if (c.code == KEY_SPACE || c.code == KEY_2)
            EXPECT_EQ(got, std::string("\0", 1)) << c.code;
        else
            EXPECT_EQ(got, c.bytes) << c.code;
    }
}

TEST_F(Kbd, console_switch_and_reboot_keys)
{
    const unsigned short fkeys[] = { KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6,
                                     KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12 };
    // Alt and Ctrl+Alt reach consoles 0 to 11 and AltGr the next twelve, so F1 gives 0 or 12 and
    // F12 gives 11 or 23.
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(type(fkeys[i], { KEY_LEFTALT }), "");
        EXPECT_EQ(g_set_console, i) << "alt+f" << i + 1;
        // Without this the Ctrl+Alt check could pass on the value left by Alt. The AltGr check
        // needs no such step, because i + 12 differs from the i left before it.
        g_set_console = -1;
        type(fkeys[i], { KEY_LEFTCTRL, KEY_LEFTALT });
        EXPECT_EQ(g_set_console, i) << "ctrl+alt+f" << i + 1;
        type(fkeys[i], { KEY_RIGHTALT });
        EXPECT_EQ(g_set_console, i + 12) << "altgr+f" << i + 1;
    }
    // reset() does not clear the reboot counter, so the check is on its increase by one.
    int before = g_reboots;
    EXPECT_EQ(type(KEY_DELETE, { KEY_LEFTCTRL, KEY_LEFTALT }), "");
    EXPECT_EQ(g_reboots, before + 1);
}

TEST_F(Kbd, caps_lock_flips_letters_only_and_caps_shift_clears_it)
{
    tap(KEY_CAPSLOCK);
    EXPECT_EQ(vt_get_leds(0, VC_CAPSLOCK), 1);
    EXPECT_EQ(type(KEY_A), "A");
    // Shift and Caps Lock cancel each other for letters, which gives the lower-case form again.
    EXPECT_EQ(type(KEY_A, { KEY_LEFTSHIFT }), "a");
    // Caps Lock does not act as a held Shift: the digit stays "1" and does not become "!".
    EXPECT_EQ(type(KEY_1), "1");
    EXPECT_EQ(type(KEY_A, { KEY_LEFTCTRL }), "\001");
    tap(KEY_CAPSLOCK);
    EXPECT_EQ(vt_get_leds(0, VC_CAPSLOCK), 0);
    EXPECT_EQ(type(KEY_A), "a");
    // Auto-repeat of Caps Lock does not toggle it again.
    ev(KEY_CAPSLOCK, 1);
    // Value 2 is an auto-repeat. If it toggled as well, the press would switch the lock on and the
    // repeat would switch it off, and the final check would read 0.
    ev(KEY_CAPSLOCK, 2);
    ev(KEY_CAPSLOCK, 0);
    EXPECT_EQ(vt_get_leds(0, VC_CAPSLOCK), 1);
}

TEST_F(Kbd, num_lock_and_keypad_application_mode)
{
    // Num Lock stays on for the rest of this test, which is why the first pass expects digits
    // instead of the cursor sequences.
    tap(KEY_NUMLOCK);
    EXPECT_EQ(vt_get_leds(0, VC_NUMLOCK), 1);
    // num is what a key sends with Num Lock on, appl what it sends once application mode is set as
    // well.
    const struct { unsigned short code; const char *num, *appl; } pad[] = {
        { KEY_KP0, "0", "\033Op" }, { KEY_KP1, "1", "\033Oq" }, { KEY_KP5, "5", "\033Ou" },
        { KEY_KP9, "9", "\033Oy" }, { KEY_KPDOT, ".", "\033On" }, { KEY_KPPLUS, "+", "\033Ol" },
        { KEY_KPMINUS, "-", "\033OS" }, { KEY_KPASTERISK, "*", "\033OR" },
        { KEY_KPSLASH, "/", "\033OQ" }, { KEY_KPENTER, "\r", "\033OM" },
    };
    for (auto &p : pad)
        EXPECT_EQ(type(p.code), p.num) << p.code;
    // Application mode takes precedence over Num Lock: keypad 0, which has just sent "0", now
    // sends ESC O p.
    vt_set_kbd_mode_bit(0, VC_APPLIC);
    for (auto &p : pad) {
        EXPECT_EQ(type(p.code), p.appl) << p.code;
        // Shift held gives the plain character again.
        EXPECT_EQ(type(p.code, { KEY_LEFTSHIFT }), p.num) << p.code;
    }
    // In application mode this key sends its own sequence.
    EXPECT_EQ(type(KEY_NUMLOCK), "\033OP");
    // Cursor-key mode changes the introducer of the arrows from ESC [ to ESC O.
    vt_set_kbd_mode_bit(0, VC_CKMODE);
    EXPECT_EQ(type(KEY_UP), "\033OA");
    vt_set_kbd_mode_bit(0, VC_CRLF);
    EXPECT_EQ(type(KEY_ENTER), "\r\n");
}

TEST_F(Kbd, dead_keys_combine_through_the_accent_table)
{
    // Compose makes the next character the dead key.
    struct Case {
        // Selects the keyboard mode, and with it the encoding of the result: UTF-8 when true, one
        // 8-bit byte when false.
        bool unicode;
        unsigned short accent, base;
        const char *bytes;
    };
    // The cases cover three outcomes. A pair in the table gives one character: apostrophe and e
    // give U+00E9, sent as c3 a9 or as the single byte e9. A pair not in the table gives both
    // characters, as in "'x". Space or the accent itself as the second key gives the accent alone.
    const Case cases[] = {
        { true, KEY_APOSTROPHE, KEY_E, "\xc3\xa9" },
        { true, KEY_APOSTROPHE, KEY_X, "'x" },
        { true, KEY_APOSTROPHE, KEY_SPACE, "'" },
        { true, KEY_APOSTROPHE, KEY_APOSTROPHE, "'" },
        { false, KEY_APOSTROPHE, KEY_E, "\xe9" },
        { true, KEY_GRAVE, KEY_A, "\xc3\xa0" },
        { true, KEY_COMMA, KEY_C, "\xc3\xa7" },
        { true, KEY_S, KEY_S, "\xc3\x9f" },
    };
    for (const Case &c : cases) {
        set_mode(c.unicode ? K_UNICODE : K_XLATE);
        g_out.clear();
        tap(KEY_COMPOSE);
        tap(c.accent);
        // Neither Compose nor the accent may send anything yet, since what to send depends on the
        // next key.
        EXPECT_EQ(g_out, "") << c.accent;
        tap(c.base);
        EXPECT_EQ(g_out, c.bytes) << c.accent << " " << c.base << " unicode " << c.unicode;
    }
    // A pending dead key goes out before Enter.
    set_mode(K_UNICODE);
    g_out.clear();
    tap(KEY_COMPOSE);
    tap(KEY_APOSTROPHE);
    tap(KEY_ENTER);
    // Enter does not combine with the accent or swallow it: the apostrophe comes out first, then
    // the carriage return.
    EXPECT_EQ(g_out, "'\r");
}

TEST_F(Kbd, alt_keypad_enters_a_code_sent_when_alt_goes_up)
{
    // The digits build a decimal number: 2, then 23, then 233, which is 0xe9. Translated mode
    // sends it as one byte, Unicode mode as the UTF-8 pair c3 a9.
    for (int unicode = 0; unicode < 2; unicode++) {
        set_mode(unicode ? K_UNICODE : K_XLATE);
        g_out.clear();
        ev(KEY_LEFTALT, 1);
        tap(KEY_KP2);
        tap(KEY_KP3);
        tap(KEY_KP3);
        // While Alt is down the digits are just gathered. Sending waits for the release because
        // the number may still grow.
        EXPECT_EQ(g_out, "");
        ev(KEY_LEFTALT, 0);
        EXPECT_EQ(g_out, unicode ? "\xc3\xa9" : "\xe9");
    }
    // A huge entry wraps instead of overflowing; nothing breaks.
    g_out.clear();
    ev(KEY_LEFTALT, 1);
    // Forty nines are far beyond 32 bits. The loop above ended in Unicode mode, so what comes out
    // is at most one UTF-8 sequence, hence the limit of four bytes rather than an exact value.
    for (int i = 0; i < 40; i++)
        tap(KEY_KP9);
    ev(KEY_LEFTALT, 0);
    EXPECT_LE(g_out.size(), 4u);
    // An ordinary key typed afterwards shows that no part of the number is left to affect later
    // input.
    EXPECT_EQ(type(KEY_A), "a");
}

TEST_F(Kbd, raw_and_medium_raw_modes)
{
    // The lengths are stored beside the strings because a medium-raw sequence can begin with a
    // zero byte, where a C string would end.
    struct Case {
        unsigned int mode;
        unsigned int code;
        const char *down, *up;
        size_t ndown, nup;
    };
    // A release has 0x80 added to the scan code, so 0x1e becomes 0x9e, while the e0 and e1
    // prefixes stay as they are. Medium raw sends small key codes in one byte and larger ones in
    // three: 300 is 2 * 128 + 44, so a zero byte (0x80 on release) is followed by 0x82 and 0xac,
    // the two 7-bit halves with the top bit set.
    const Case cases[] = {
        { K_RAW, KEY_A, "\x1e", "\x9e", 1, 1 },
        { K_RAW, KEY_RIGHTCTRL, "\xe0\x1d", "\xe0\x9d", 2, 2 },
        { K_RAW, KEY_PAUSE, "\xe1\x1d\x45", "\xe1\x9d\xc5", 3, 3 },
        { K_RAW, KEY_SYSRQ, "\xe0\x2a\xe0\x37", "\xe0\xaa\xe0\xb7", 4, 4 },
        { K_RAW, 240, "", "", 0, 0 },        // no scan code
        { K_RAW, 300, "", "", 0, 0 },
        { K_MEDIUMRAW, KEY_A, "\x1e", "\x9e", 1, 1 },
        { K_MEDIUMRAW, 300, "\x00\x82\xac", "\x80\x82\xac", 3, 3 },
    };
    for (const Case &c : cases) {
        set_mode(c.mode);
        g_out.clear();
        ev(c.code, 1);
        EXPECT_EQ(g_out, std::string(c.down, c.ndown)) << c.mode << " " << c.code;
        // Cleared between press and release so that each half is compared on its own.
        g_out.clear();
        ev(c.code, 0);
        EXPECT_EQ(g_out, std::string(c.up, c.nup)) << c.mode << " " << c.code;
    }
    // Alt held: SysRq is one scan code.
    set_mode(K_RAW);
    ev(KEY_LEFTALT, 1);
    // Drops the scan code of the Alt press, leaving just what SysRq sends.
    g_out.clear();
    ev(KEY_SYSRQ, 1);
    EXPECT_EQ(g_out, "\x54");
    ev(KEY_SYSRQ, 0);
    ev(KEY_LEFTALT, 0);
    // Off mode sends nothing, yet modifiers are still followed.
    set_mode(K_OFF);
    EXPECT_EQ(type(KEY_A), "");
    set_mode(K_XLATE);
    EXPECT_EQ(vt_get_shift_state(), 0);
}

TEST_F(Kbd, key_codes_past_the_tables_are_ignored)
{
    // The values sit at edges: 255 and 256 on either side of the 8-bit limit, 496 (0x1f0) just
    // below braille dot 1 and 507 (0x1fb) just above dot 10, and the last two at the top of the
    // input core's range.
    const unsigned int codes[] = { 255, 256, 496, 507, 0x2fe, KEY_MAX };
    for (unsigned int c : codes) {
        EXPECT_EQ(type(c), "") << c;
        // Holding several modifiers selects another key map, so the range check has to hold
        // whichever map is in use.
        EXPECT_EQ(type(c, { KEY_LEFTSHIFT, KEY_LEFTCTRL, KEY_LEFTALT, KEY_RIGHTALT }), "") << c;
    }
    // Past KEY_MAX the input core never delivers, but the handler holds too.
    kbd_handler.event(&g_handle, EV_KEY, KEY_MAX + 1, 1);
    // The largest unsigned value would turn into -1 if it were treated as a signed index, pointing
    // before the tables.
    kbd_handler.event(&g_handle, EV_KEY, 0xffffffffu, 1);
    // Ordinary typing still works, so the out-of-range codes left no shift or dead-key state
    // behind.
    EXPECT_EQ(type(KEY_A), "a");
}

TEST_F(Kbd, braille_dots_in_unicode_mode)
{
    set_mode(K_UNICODE);
    g_out.clear();
    // Dots held together form one pattern, with dot n as bit n - 1. Dots 1 and 3 give 1 + 4 = 5,
    // added to the braille block's start at U+2800. The result is checked once both dots are up.
    ev(0x1f1, 1);      // dot 1
    ev(0x1f3, 1);      // dot 3
    ev(0x1f1, 0);
    ev(0x1f3, 0);
    EXPECT_EQ(g_out, "\xe2\xa0\x85");   // U+2805
}

// Reads one binding through the ioctl, with a local record standing for user memory. A failing
// call is reported here, so callers just compare the value.
unsigned short get_entry(unsigned char table, unsigned char index)
{
    struct kbentry e = { table, index, 0 };
    EXPECT_EQ(vt_do_kdsk_ioctl(KDGKBENT, user_ptr<struct kbentry>((unsigned long)&e), 1, 0), 0);
    return e.kb_value;
}

// Hands back the ioctl's result instead of checking it, because several callers expect a refusal.
int set_entry(unsigned char table, unsigned char index, unsigned short value)
{
    struct kbentry e = { table, index, value };
    return vt_do_kdsk_ioctl(KDSKBENT, user_ptr<struct kbentry>((unsigned long)&e), 1, 0);
}

TEST_F(Kbd, key_map_entries_are_checked_and_maps_come_and_go)
{
    // An entry packs a type and a value, so Q is the letter type, which Caps Lock affects, with
    // 'q' as its value.
    EXPECT_EQ(get_entry(0, KEY_Q), K(KT_LETTER, 'q'));
    EXPECT_EQ(get_entry(0, KEY_ENTER), K_ENTER);
    EXPECT_EQ(get_entry(3, 1), K_HOLE);            // no map 3
    // Index 0 asks about the map itself, so a missing map answers K_NOSUCHMAP there and K_HOLE at
    // other indexes.
    EXPECT_EQ(get_entry(3, 0), K_NOSUCHMAP);
    struct Case {
        unsigned short value;
        int rc;
    };
    // Each type has its own upper limit. The refused values lie past it, and the two accepted ones
    // at the end mark the limit from inside: 19 passes for KT_SPEC where 20 fails, 5 for KT_DEAD
    // where 6 fails.
    const Case bad[] = {
        { K(KT_SPEC, 20), -EINVAL }, { K(KT_DEAD, 6), -EINVAL }, { K(KT_CUR, 4), -EINVAL },
        { K(KT_SHIFT, 9), -EINVAL }, { K(KT_ASCII, 26), -EINVAL }, { K(KT_BRL, 11), -EINVAL },
        { (unsigned short)U(0x00e9), -EINVAL },    // Unicode outside Unicode mode
        { K(KT_SPEC, 19), 0 }, { K(KT_DEAD, 5), 0 },
    };
    for (const Case &c : bad)
        EXPECT_EQ(set_entry(0, KEY_F13, c.value), c.rc) << c.value;
    set_mode(K_UNICODE);
    // The same value that was refused in translated mode is accepted here, since a Unicode binding
    // is valid just in Unicode mode.
    EXPECT_EQ(set_entry(0, KEY_F13, (unsigned short)U(0x00e9)), 0);
    EXPECT_EQ(type(KEY_F13), "\xc3\xa9");
    set_mode(K_XLATE);
    EXPECT_EQ(get_entry(0, KEY_F13), K_HOLE);      // Unicode reads as a hole here
    // Unbinds the key again, because the key maps are shared by all tests in the process.
    EXPECT_EQ(set_entry(0, KEY_F13, K_HOLE), 0);

    // Index 0 only checks the value; map 0 is never removed.
    EXPECT_EQ(set_entry(0, 0, K(KT_LATIN, 'x')), 0);
    EXPECT_EQ(get_entry(0, 0), K_HOLE);
    // For another map this request would remove it. Map 0 has to stay, since plain typing depends
    // on it, and the next line confirms that A is still bound.
    EXPECT_EQ(set_entry(0, 0, K_NOSUCHMAP), 0);
    EXPECT_EQ(get_entry(0, KEY_A), K(KT_LETTER, 'a'));

    // A new map for shift+alt starts as holes with the allocation mark.
    unsigned int before = keymap_count;
    // The map number is the sum of the modifier bits, shift 1 and alt 8, so 9 is the map for the
    // two together. Writing a binding into a map that does not exist creates it, which the count
    // shows.
    EXPECT_EQ(set_entry(9, KEY_A, K(KT_LATIN, '!')), 0);
    EXPECT_EQ(keymap_count, before + 1);
    EXPECT_EQ(get_entry(9, 0), K_ALLOCATED);
    EXPECT_EQ(get_entry(9, KEY_B), K_HOLE);
    EXPECT_EQ(type(KEY_A, { KEY_LEFTSHIFT, KEY_LEFTALT }), "!");
    // Writing K_NOSUCHMAP at index 0 removes the map again and brings the count back to its
    // earlier value.
    EXPECT_EQ(set_entry(9, 0, K_NOSUCHMAP), 0);
    EXPECT_EQ(keymap_count, before);
    EXPECT_EQ(get_entry(9, 0), K_NOSUCHMAP);
    // Without a map for the shift state the key is unbound.
    EXPECT_EQ(type(KEY_A, { KEY_LEFTSHIFT, KEY_LEFTALT }), "");
    EXPECT_EQ(type(KEY_A), "a");

    // Remapping a modifier in map 0 recomputes the shift state.
    ev(KEY_CAPSLOCK, 1);
    // Caps Lock is physically down at this moment. Once it is bound as Shift, the held key has to
    // count as a held Shift without a new press.
    EXPECT_EQ(set_entry(0, KEY_CAPSLOCK, K_SHIFT), 0);
    EXPECT_EQ(vt_get_shift_state(), 1 << KG_SHIFT);
    // The reverse step: the key is still down but no longer a modifier, so the shift bit has to go
    // away, or Shift would stay stuck.
    EXPECT_EQ(set_entry(0, KEY_CAPSLOCK, K_CAPS), 0);
    EXPECT_EQ(vt_get_shift_state(), 0);
    ev(KEY_CAPSLOCK, 0);
}

std::string get_func(unsigned char i, int *rc)
{
    static struct kbsentry s;
    // Filled with a non-zero pattern so that the end of the returned text must come from the
    // ioctl's own terminator, not from zeros already in the record.
    memset(&s, 0x55, sizeof(s));
    s.kb_func = i;
    *rc = vt_do_kdgkb_ioctl(KDGKBSENT, user_ptr<struct kbsentry>((unsigned long)&s), 1);
    return (const char *)s.kb_string;
}

int set_func(unsigned char i, const std::string &text)
{
    static struct kbsentry s;
    memset(&s, 0, sizeof(s));
    s.kb_func = i;
    // Copies at most 512 bytes, the size of the record's text. Shorter text is ended by the zeros
    // from memset; text of 512 bytes or more fills the record with no terminator, which tests the
    // ioctl's own cut.
    memcpy(s.kb_string, text.data(), text.size() < 512 ? text.size() : 512);
    return vt_do_kdgkb_ioctl(KDSKBSENT, user_ptr<struct kbsentry>((unsigned long)&s), 1);
}

TEST_F(Kbd, function_strings_grow_move_and_shrink)
{
    int rc;
    EXPECT_EQ(get_func(0, &rc), "\033[[A");
    EXPECT_EQ(rc, 0);
    // A slot that was not set reads as an empty string, not as an error.
    EXPECT_EQ(get_func(27, &rc), "");               // unset
    EXPECT_EQ(get_func(29, &rc), "\033[P");
    // Grow one string past the buffer, then another: every other string
    // moves with it and the key path sends the new ones.
    std::string big(511, 'x'), mid(300, 'y');
    EXPECT_EQ(set_func(1, big), 0);
    // Two long strings on either side of others: slots 2 to 27 have to move for the first, and the
    // later slots move again for this one.
    EXPECT_EQ(set_func(28, mid), 0);
    // 255 is the highest index an unsigned char can name, so this checks the last slot.
    EXPECT_EQ(set_func(255, "last"), 0);
    EXPECT_EQ(get_func(1, &rc), big);
    EXPECT_EQ(get_func(28, &rc), mid);
    EXPECT_EQ(get_func(0, &rc), "\033[[A");
    EXPECT_EQ(get_func(2, &rc), "\033[[C");
    EXPECT_EQ(get_func(29, &rc), "\033[P");
    EXPECT_EQ(get_func(255, &rc), "last");
    // F2 is bound to slot 1, so typing it shows that the key path follows the string to its new
    // place, not just the get ioctl.
    EXPECT_EQ(type(KEY_F2), big);
    EXPECT_EQ(type(KEY_F3), "\033[[C");
    EXPECT_EQ(type(KEY_PAUSE), "\033[P");
    // A string longer than the record was truncated when set: 511 bytes.
    EXPECT_EQ(set_func(3, std::string(600, 'z')), 0);
    // 600 characters were passed and 511 come back, because the 512-byte record keeps one byte for
    // the terminator.
    EXPECT_EQ(get_func(3, &rc), std::string(511, 'z'));
    EXPECT_EQ(rc, 0);
    // Shrinking back keeps the others.
    EXPECT_EQ(set_func(1, "\033[[B"), 0);
    EXPECT_EQ(set_func(3, "\033[[D"), 0);
    // Setting an empty string releases the slot, which then reads back as empty while its
    // neighbours keep their text.
    EXPECT_EQ(set_func(28, ""), 0);
    EXPECT_EQ(get_func(28, &rc), "");
    EXPECT_EQ(get_func(255, &rc), "last");
    EXPECT_EQ(type(KEY_F2), "\033[[B");
    EXPECT_EQ(type(KEY_F4), "\033[[D");
    EXPECT_EQ(type(KEY_F5), "\033[[E");
    // The reads were whole records: an unreadable one is refused.
    static struct kbsentry rec;
    rec.kb_func = 0;
    host_user_fault_countdown = 100;
    EXPECT_EQ(vt_do_kdgkb_ioctl(KDGKBSENT, user_ptr<struct kbsentry>((unsigned long)&rec), 1), -EFAULT);
    // Puts the countdown back to -1, so the injected fault does not reach the user copies of later
    // tests.
    host_user_fault_countdown = -1;
}

TEST_F(Kbd, accent_table_size_limit)
{
    static struct kbdiacrsuc uc;
    ASSERT_EQ(vt_do_diacrit(KDGKBDIACRUC, user_ptr<void>((unsigned long)&uc), 1), 0);
    // The table as it stands at start has 68 entries. The same count is expected again after the
    // restore further down.
    EXPECT_EQ(uc.kb_cnt, 68u);
    EXPECT_EQ(uc.kbdiacruc[0].diacr, (unsigned int)'`');
    EXPECT_EQ(uc.kbdiacruc[0].result, 0xc0u);
    static struct kbdiacrsuc saved;
    // The accent table is global and dead-key tests depend on it, so the whole record is kept for
    // putting it back.
    saved = uc;
    // Fills all 256 places of the record, so that the two calls below differ just in the count
    // they pass.
    for (unsigned int i = 0; i < 256; i++)
        uc.kbdiacruc[i] = { '!', 'a' + (i % 26), 0x100 + i };
    uc.kb_cnt = 256;
    // The limit is exclusive: a count of 256 is refused although the record has room for it, and
    // 255 is the largest one accepted.
    EXPECT_EQ(vt_do_diacrit(KDSKBDIACRUC, user_ptr<void>((unsigned long)&uc), 1), -EINVAL);
    uc.kb_cnt = 255;
    EXPECT_EQ(vt_do_diacrit(KDSKBDIACRUC, user_ptr<void>((unsigned long)&uc), 1), 0);
    EXPECT_EQ(accent_table_size, 255u);
    // The last argument is the permission. The same data that was just accepted is refused without
    // it.
    EXPECT_EQ(vt_do_diacrit(KDSKBDIACRUC, user_ptr<void>((unsigned long)&uc), 0), -EPERM);
    // The 8-bit get converts; an empty set empties the table.
    static struct kbdiacrs b;
    b.kb_cnt = 0;
    // A count of 0 is valid and leaves no entries, so after this no pair would combine.
    EXPECT_EQ(vt_do_diacrit(KDSKBDIACR, user_ptr<void>((unsigned long)&b), 1), 0);
    EXPECT_EQ(accent_table_size, 0u);
    // Puts the first table back before the 8-bit read, which therefore converts the real entries
    // and not the filler.
    ASSERT_EQ(vt_do_diacrit(KDSKBDIACRUC, user_ptr<void>((unsigned long)&saved), 1), 0);
    ASSERT_EQ(vt_do_diacrit(KDGKBDIACR, user_ptr<void>((unsigned long)&b), 1), 0);
    EXPECT_EQ(b.kb_cnt, 68u);
    EXPECT_EQ(b.kbdiacr[3].result, 0xe8);
}

TEST_F(Kbd, mode_and_led_ioctls)
{
    struct { unsigned int set; int get; } modes[] = {
        { K_RAW, K_RAW }, { K_XLATE, K_XLATE }, { K_MEDIUMRAW, K_MEDIUMRAW },
        { K_UNICODE, K_UNICODE }, { K_OFF, K_OFF },
    };
    // K_OFF comes last in the list, and the checks after the loop build on the keyboard being left
    // in that mode.
    for (auto &m : modes) {
        EXPECT_EQ(vt_do_kdskbmode(0, m.set), 0);
        EXPECT_EQ(vt_do_kdgkbmode(0), m.get);
    }
    EXPECT_EQ(vt_do_kdskbmode(0, 5), -EINVAL);
    // A refused mode must leave the current one as it was.
    EXPECT_EQ(vt_do_kdgkbmode(0), K_OFF);
    EXPECT_EQ(vt_do_kdskbmeta(0, K_METABIT), 0);
    EXPECT_EQ(vt_do_kdgkbmeta(0), K_METABIT);
    // The keyboard is still off from the loop above and would send nothing, so it has to be
    // translating again before Alt+A can be checked.
    set_mode(K_XLATE);
    // With the meta bit, Alt sets the top bit instead of sending ESC: 'a' is 0x61, and 0x61 + 0x80
    // is 0xe1.
    EXPECT_EQ(type(KEY_A, { KEY_LEFTALT }), "\xe1");
    EXPECT_EQ(vt_do_kdskbmeta(0, 5), -EINVAL);
    // Returns to the ESC form, which the other Alt tests expect and which reset() does not set by
    // a call of its own.
    EXPECT_EQ(vt_do_kdskbmeta(0, K_ESCPREFIX), 0);
    EXPECT_EQ(vt_do_kdgkbmeta(0), K_ESCPREFIX);

    unsigned char v = 0;
    // The argument holds two 3-bit fields, the current flags in bits 0 to 2 and the defaults in
    // bits 4 to 6. 0x78 has bit 3 set, which belongs to neither.
    EXPECT_EQ(vt_do_kdskled(0, KDSKBLED, 0x78, 1), -EINVAL);
    EXPECT_EQ(vt_do_kdskled(0, KDSKBLED, 0x52, 0), -EPERM);
    // 0x52 splits into current flags 2, which is Num Lock, and default flags 5, which are Scroll
    // Lock and Caps Lock.
    EXPECT_EQ(vt_do_kdskled(0, KDSKBLED, 0x52, 1), 0);
    // Reading the flags needs no permission, unlike setting them, so it succeeds with a last
    // argument of 0.
    EXPECT_EQ(vt_do_kdskled(0, KDGKBLED, (unsigned long)&v, 0), 0);
    EXPECT_EQ(v, 0x52);
    EXPECT_EQ(vt_get_leds(0, VC_NUMLOCK), 1);
    // The reset copies the defaults over the current flags. Num Lock goes off because 5 lacks its
    // bit, and Caps Lock comes on.
    vt_reset_keyboard(0);
    EXPECT_EQ(vt_get_leds(0, VC_NUMLOCK), 0);
    EXPECT_EQ(vt_get_leds(0, VC_CAPSLOCK), 1);     // the default flags
    EXPECT_EQ(vt_do_kdskled(0, KDSETLED, 3, 0), -EPERM);
    // A command this function does not know gets its own error code, distinct from a bad argument,
    // so a caller can tell the two apart.
    EXPECT_EQ(vt_do_kdskled(0, 0x1234, 0, 1), -ENOIOCTLCMD);
}

} // namespace
