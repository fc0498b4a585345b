// The console keyboard handler: key events from the input core become
// bytes on the foreground virtual console's input through the key maps,
// with the modifier, lock, dead-key and numeric-entry state, the LEDs, the
// bell, and the keyboard ioctls.
#define MODULE_PARAM_PREFIX "keyboard."
#include <tovra/kbd_kern.h>
#include <tovra/keyboard.h>
#include <tovra/consolemap.h>
#include <tovra/vt_ioctl.h>
#include <tovra/vt_kern.h>
#include <tovra/bitops.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/input.h>
#include <tovra/interrupt.h>
#include <tovra/jiffies.h>
#include <tovra/mm.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/reboot.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/timer.h>
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/tty_ldisc.h>
#include <tovra/uaccess.h>
#include <tovra/workqueue.h>
#include <x86/bootparam.h>
#include <x86/irq_regs.h>
#include <x86/kdebug.h>

// Start flags that kbd_init gives each console: repeats are let through, and k_meta sends Escape
// before the character instead of setting bit 7.
#define KBD_DEFMODE ((1 << VC_REPEAT) | (1 << VC_META))
// Number of key types. It sizes max_vals and k_handler and bounds the type check in the key map
// ioctls, so a new type needs an entry in both tables.
#define NR_TYPES 15
// Start of the Unicode braille patterns. The low byte holds the dots, dot n in bit n-1, so dots 1
// and 3 together are 0x2800 | 0x05 = U+2805, and two patterns can be joined with a plain OR.
#define BRL_UC_ROW 0x2800u
// The braille dot keys, 497-506, and the first code past the keyboard keys.
constexpr unsigned int KEYCODE_BRL_DOT1 = 0x1f1, KEYCODE_BRL_DOT8 = 0x1f8, KEYCODE_BRL_DOT10 = 0x1fa;
constexpr unsigned int KEYCODE_FIRST_BUTTON = 0x100;

extern "C" {
// One entry for each console, indexed by console number. kbd points at the entry of the foreground
// console while an event is handled; the ioctls index the table with the console they are given.
struct kbd_struct kbd_table[MAX_NR_CONSOLES];

// The event path, the key maps, the accent table, the mode fields and the
// shift state.
DEFINE_SPINLOCK(kbd_event_lock);
// The LED fields of kbd_table and ledioctl; inside kbd_event_lock.
DEFINE_SPINLOCK(led_lock);
// func_table, funcbufptr, funcbufsize, funcbufleft and the strings: readers
// (the key path, the get ioctl) and the setter's rewrite hold it, so no
// reader sees a string being moved or a freed buffer. Inside kbd_event_lock.
DEFINE_SPINLOCK(func_buf_lock);

// Called from kbd_keycode with kbd_event_lock held, so a callback must not sleep, and must not
// call a function here that takes that lock, such as compute_shiftstate, or it would wait for
// itself.
ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);
}

// One setter of the function strings at a time, so that the sizes it
// computed still hold after it allocated a new buffer without the lock.
static DEFINE_MUTEX(func_set_mutex);

// Milliseconds after a braille chord's first released dot during which further releases still
// belong to that chord. Zero sends the chord at the first release instead.
static unsigned int brl_timeout = 300;
module_param(brl_timeout, uint, 0644);
extern "C" {
// How many braille chords are ORed together into one character. Zero makes each chord a dead key
// that combines with the next character.
unsigned int brl_nbchords = 1;
}
module_param(brl_nbchords, uint, 0644);

extern "C" {

// All guarded by kbd_event_lock.
struct kbd_struct *kbd = kbd_table;
// Bit n is set exactly while shift_down[n] is nonzero. It forms the base of the key map index in
// kbd_keycode, so both must be changed together.
unsigned int shift_state;
// Counts rather than flags, because two keys can carry the same modifier: with both Shift keys
// down, letting go of one leaves a count of 1 and the modifier on.
unsigned char shift_down[NR_SHIFT];
// Held keys by key code, kept up to date in every keyboard mode, so that do_compute_shiftstate can
// rebuild the modifiers when they have got out of step.
unsigned long key_down[BITS_TO_LONGS(KEY_CNT)];
// The pending dead key as a Unicode value, or 0 when none is waiting.
unsigned int diacr;
bool dead_key_next;
// Number being typed through k_ascii; -1 means no entry has begun, which keeps a typed 0 apart
// from nothing.
int npadch = -1;
// True while the event being handled is an autorepeat. Handlers that toggle or count check it,
// since a held key would otherwise act again and again.
bool rep;
// Guarded by led_lock.
unsigned int ledstate = 0xff;
// Shared by all consoles: each one whose ledmode is LED_SHOW_IOCTL shows this same value.
unsigned char ledioctl;

// Largest value accepted for each key type when a map entry is set, in the order of k_handler.
// Type 2 has 19 because fn_handler has 20 entries; a longer handler table needs its limit raised
// here too.
extern constexpr unsigned char max_vals[NR_TYPES] = {
    255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10,
};
static_assert(sizeof(max_vals) == NR_TYPES);

// Scan codes of the raw-mode emulation: bit 8 asks for an 0xe0 prefix.
extern constexpr unsigned short x86_keycodes[256] = {
    0x000, 0x001, 0x002, 0x003, 0x004, 0x005, 0x006, 0x007, 0x008, 0x009, 0x00a, 0x00b, 0x00c, 0x00d, 0x00e, 0x00f,
    0x010, 0x011, 0x012, 0x013, 0x014, 0x015, 0x016, 0x017, 0x018, 0x019, 0x01a, 0x01b, 0x01c, 0x01d, 0x01e, 0x01f,
    0x020, 0x021, 0x022, 0x023, 0x024, 0x025, 0x026, 0x027, 0x028, 0x029, 0x02a, 0x02b, 0x02c, 0x02d, 0x02e, 0x02f,
    0x030, 0x031, 0x032, 0x033, 0x034, 0x035, 0x036, 0x037, 0x038, 0x039, 0x03a, 0x03b, 0x03c, 0x03d, 0x03e, 0x03f,
    0x040, 0x041, 0x042, 0x043, 0x044, 0x045, 0x046, 0x047, 0x048, 0x049, 0x04a, 0x04b, 0x04c, 0x04d, 0x04e, 0x04f,
    0x050, 0x051, 0x052, 0x053, 0x054, 0x076, 0x056, 0x057, 0x058, 0x073, 0x078, 0x077, 0x079, 0x070, 0x07b, 0x05c,
    0x11c, 0x11d, 0x135, 0x000, 0x138, 0x05b, 0x147, 0x148, 0x149, 0x14b, 0x14d, 0x14f, 0x150, 0x151, 0x152, 0x153,
    0x16f, 0x120, 0x12e, 0x130, 0x15e, 0x059, 0x14e, 0x146, 0x10b, 0x07e, 0x10c, 0x10d, 0x07d, 0x15b, 0x15c, 0x15d,
    0x168, 0x105, 0x106, 0x107, 0x10c, 0x178, 0x064, 0x065, 0x141, 0x13c, 0x175, 0x11e, 0x121, 0x066, 0x15f, 0x163,
    0x067, 0x068, 0x069, 0x113, 0x11f, 0x117, 0x102, 0x06a, 0x112, 0x06b, 0x126, 0x16c, 0x166, 0x16b, 0x16a, 0x169,
    0x123, 0x06c, 0x17d, 0x119, 0x122, 0x110, 0x124, 0x131, 0x118, 0x063, 0x070, 0x101, 0x132, 0x167, 0x071, 0x072,
    0x108, 0x075, 0x10f, 0x176, 0x17b, 0x109, 0x10a, 0x05d, 0x05e, 0x05f, 0x055, 0x103, 0x177, 0x104, 0x05a, 0x074,
    0x179, 0x06d, 0x06f, 0x115, 0x116, 0x11a, 0x11b, 0x127, 0x128, 0x129, 0x12b, 0x12c, 0x12d, 0x125, 0x12f, 0x133,
    0x134, 0x136, 0x139, 0x13a, 0x13b, 0x13d, 0x13e, 0x13f, 0x140, 0x165, 0x142, 0x143, 0x144, 0x145, 0x114, 0x14a,
    0x14c, 0x154, 0x16d, 0x156, 0x157, 0x158, 0x159, 0x15a, 0x164, 0x10e, 0x155, 0x170, 0x171, 0x172, 0x173, 0x174,
};

// In these helpers bit is a position, not a mask. They take no lock themselves; the setters are
// read-modify-write, so two unlocked callers could lose one another's change.
static inline bool vc_kbd_mode(const kbd_struct *kb, int bit) { return (kb->modeflags >> bit) & 1; }
static inline bool vc_kbd_led(const kbd_struct *kb, int bit) { return (kb->ledflagstate >> bit) & 1; }
static inline void set_vc_kbd_mode(kbd_struct *kb, int bit) { kb->modeflags |= 1 << bit; }
static inline void clr_vc_kbd_mode(kbd_struct *kb, int bit) { kb->modeflags &= ~(1 << bit); }
static inline void set_vc_kbd_led(kbd_struct *kb, int bit) { kb->ledflagstate |= 1 << bit; }
static inline void clr_vc_kbd_led(kbd_struct *kb, int bit) { kb->ledflagstate &= ~(1 << bit); }
static inline void chg_vc_kbd_led(kbd_struct *kb, int bit) { kb->ledflagstate ^= 1 << bit; }
static inline void chg_vc_kbd_lock(kbd_struct *kb, int bit) { kb->lockstate ^= 1 << bit; }
static inline void chg_vc_kbd_slock(kbd_struct *kb, int bit) { kb->slockstate ^= 1 << bit; }

// Declared ahead because set_leds needs the tasklet, while the tasklet's definition needs kbd_bh,
// which comes much later.
static struct tasklet_struct *kbd_tasklet();

// Only asks for an update. The tasklet reads the flags when it runs, so change them first; several
// requests before it runs merge into one.
static inline void set_leds() { tasklet_schedule(kbd_tasklet()); }

// Output to the console's input. Never sleeps; the flip work delivers it.
static void put_queue(struct vc_data *vc, int ch)
{
    // Keeps the low eight bits only. Callers rely on this, for instance kbd_keycode when it passes
    // keycode | 0x80 with a key code above 255.
    unsigned char c = (unsigned char)ch;
    tty_insert_flip_string_fixed_flag(&vc->port, &c, TTY_NORMAL, 1);
    tty_schedule_flip(&vc->port);
}

static void puts_queue(struct vc_data *vc, const char *cp)
{
    // The length comes from strlen, so a string ends at its first zero byte and cannot carry one;
    // applkey depends on the final zero in its buffer.
    tty_insert_flip_string(&vc->port, (const unsigned char *)cp, strlen(cp));
    tty_schedule_flip(&vc->port);
}

static void applkey(struct vc_data *vc, int key, bool mode)
{
    // Builds a three-byte sequence; the last zero ends the string for puts_queue. Key 'A' gives
    // ESC O A when mode is true and ESC [ A when it is false.
    char buf[] = { 0x1b, 'O', 0x00, 0x00 };
    buf[1] = mode ? 'O' : '[';
    buf[2] = (char)key;
    puts_queue(vc, buf);
}

// Surrogates, U+FFFF and values past U+10FFFF send nothing.
static void to_utf8(struct vc_data *vc, unsigned int c)
{
    // The leading byte tells the length and each further byte carries six bits. U+20AC takes the
    // three-byte branch: 0xe0 | 0x2, 0x80 | 0x02, 0x80 | 0x2c, which is e2 82 ac.
    if (c < 0x80) {
        put_queue(vc, c);
    } else if (c < 0x800) {
        put_queue(vc, 0xc0 | (c >> 6));
        put_queue(vc, 0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        if (c >= 0xd800 && c < 0xe000)
            return;
        if (c == 0xffff)
            return;
        put_queue(vc, 0xe0 | (c >> 12));
        put_queue(vc, 0x80 | ((c >> 6) & 0x3f));
        put_queue(vc, 0x80 | (c & 0x3f));
    } else if (c < 0x110000) {
        put_queue(vc, 0xf0 | (c >> 18));
        put_queue(vc, 0x80 | ((c >> 12) & 0x3f));
        put_queue(vc, 0x80 | ((c >> 6) & 0x3f));
        put_queue(vc, 0x80 | (c & 0x3f));
    }
}

// A character in the console's keyboard mode: UTF-8, or its 8-bit form.
static void put_char_in_mode(struct vc_data *vc, unsigned int c)
{
    // The mode is read through kbd, not from vc, so kbd must already point at the entry for vc, as
    // kbd_keycode arranges. Outside Unicode mode a character with no 8-bit form is dropped.
    if (kbd->kbdmode == VC_UNICODE) {
        to_utf8(vc, c);
    } else {
        int b = conv_uni_to_8bit(c);
        if (b != -1)
            put_queue(vc, b);
    }
}

static void do_compute_shiftstate()
{
    // Starts from nothing and counts the held modifier keys again. Each key is looked up in the
    // plain map, key_maps[0], whatever map was in use when it was pressed; that map must exist,
    // and vt_kdskbent refuses to remove it.
    shift_state = 0;
    memset(shift_down, 0, sizeof(shift_down));
    for (unsigned int k = 0; k < NR_KEYS; k++) {
        if (!test_bit(k, key_down))
            continue;
        unsigned int sym = key_maps[0][k];
        unsigned int type = KTYP(sym);
        // Stored map entries carry types offset by 0xf0, unlike the values the ioctls exchange,
        // which have gone through U(). Sticky modifier keys count as held modifiers too, just as
        // k_slock passes them to k_shift.
        if (type != 0xf0 + KT_SHIFT && type != 0xf0 + KT_SLOCK)
            continue;
        unsigned int val = KVAL(sym);
        // Counted as Shift, as in k_shift, so that the later release lowers the same counter.
        if (val == KVAL(K_CAPSSHIFT))
            val = KVAL(K_SHIFT);
        if (val >= NR_SHIFT)
            continue;
        if (shift_down[val] < 255)
            shift_down[val]++;
        shift_state |= 1u << val;
    }
}

// Combines the pending dead key with ch; clears it.
static unsigned int handle_diacr(struct vc_data *vc, unsigned int ch)
{
    // Taken out and cleared first, so whatever is returned, no dead key is left waiting unless the
    // caller stores a new one.
    unsigned int d = diacr;
    diacr = 0;
    // Two braille patterns join by their dots: 0x2801 pending and 0x2804 typed give 0x2805.
    // Anything else is looked up as a pair in the accent table, where the first match wins.
    if ((d & ~0xffu) == BRL_UC_ROW) {
        if ((ch & ~0xffu) == BRL_UC_ROW)
            return d | ch;
    } else {
        for (unsigned int i = 0; i < accent_table_size; i++)
            if (accent_table[i].diacr == d && accent_table[i].base == ch)
                return accent_table[i].result;
    }
    // A space, an empty braille cell or the same dead key again gives the accent itself. With any
    // other character that has no pairing the accent is sent now and the character returned, so
    // '^' then 'x' yields both.
    if (ch == ' ' || ch == BRL_UC_ROW || ch == d)
        return d;
    put_char_in_mode(vc, d);
    return ch;
}

// --- The key types' handlers, (vc, value, release) ------------------------------------------

static void k_unicode(struct vc_data *vc, unsigned int value, char up_flag)
{
    if (up_flag)
        return;
    // Combining comes before the compose check, so the result of a combination can itself become
    // the next dead key. In that case nothing is sent until another character arrives.
    if (diacr)
        value = handle_diacr(vc, value);
    if (dead_key_next) {
        dead_key_next = false;
        diacr = value;
        return;
    }
    put_char_in_mode(vc, value);
}

static void k_deadunicode(struct vc_data *vc, unsigned int value, char up_flag)
{
    if (up_flag)
        return;
    // A second dead key is combined with the first and the result stays pending. If the pair is
    // not in the table, handle_diacr sends the first and the second one waits.
    diacr = diacr ? handle_diacr(vc, value) : value;
}

static void k_self(struct vc_data *vc, unsigned char value, char up_flag)
{
    // The value is a code in the console's 8-bit set and has to become Unicode first, because dead
    // keys and the accent table work on Unicode values.
    k_unicode(vc, conv_8bit_to_uni(value), up_flag);
}

static void k_dead2(struct vc_data *vc, unsigned char value, char up_flag)
{
    // Unlike k_self, the value is used as a Unicode code directly, which reaches U+00FF at most.
    k_deadunicode(vc, value, up_flag);
}

static void k_dead(struct vc_data *vc, unsigned char value, char up_flag)
{
    // The key value is an index into this list, so the order is part of the key map format: value
    // 2 is the circumflex.
    static const unsigned char ret_diacr[NR_DEAD] = { '`', '\'', '^', '~', '"', ',' };
    if (value < NR_DEAD)
        k_deadunicode(vc, ret_diacr[value], up_flag);
}

static void k_cons(struct vc_data *, unsigned char value, char up_flag)
{
    if (!up_flag)
        set_console(value);
}

static void k_fn(struct vc_data *vc, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    // Held while the string is copied out, because set_func_string may move the strings or free
    // their buffer. A key whose string was not set sends nothing.
    spin_guard g(&func_buf_lock);
    if (func_table[value])
        puts_queue(vc, func_table[value]);
}

static void k_cur(struct vc_data *vc, unsigned char value, char up_flag)
{
    // Final letters in the order of the key values: 0 is down, 1 left, 2 right, 3 up. VC_CKMODE
    // picks ESC O over ESC [ in front of them.
    static const char cur_chars[] = "BDCA";
    if (!up_flag && value < 4)
        applkey(vc, cur_chars[value], vc_kbd_mode(kbd, VC_CKMODE));
}

static void k_pad(struct vc_data *vc, unsigned char value, char up_flag)
{
    // Both strings are indexed by the key value and have to stay aligned. Value 14 is Enter: a
    // carriage return here, and 'M' below, sent as ESC O M.
    static const char pad_chars[] = "0123456789+-*/\015,.?()#";
    static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
    if (up_flag || value >= NR_PAD)
        return;
    // Application mode is looked at before Num Lock; holding Shift bypasses it and gives the
    // ordinary keypad behaviour.
    if (vc_kbd_mode(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
        applkey(vc, app_map[value], true);
        return;
    }
    // Without Num Lock the digits and the decimal keys act as cursor and editing keys. The others,
    // such as plus or Enter, match no case and are sent as their characters below.
    if (!vc_kbd_led(kbd, VC_NUMLOCK)) {
        switch (value) {
        case KVAL(K_PCOMMA):
        case KVAL(K_PDOT): k_fn(vc, KVAL(K_REMOVE), 0); return;
        case KVAL(K_P0): k_fn(vc, KVAL(K_INSERT), 0); return;
        case KVAL(K_P1): k_fn(vc, KVAL(K_SELECT), 0); return;
        case KVAL(K_P2): k_cur(vc, KVAL(K_DOWN), 0); return;
        case KVAL(K_P3): k_fn(vc, KVAL(K_PGDN), 0); return;
        case KVAL(K_P4): k_cur(vc, KVAL(K_LEFT), 0); return;
        case KVAL(K_P6): k_cur(vc, KVAL(K_RIGHT), 0); return;
        case KVAL(K_P7): k_fn(vc, KVAL(K_FIND), 0); return;
        case KVAL(K_P8): k_cur(vc, KVAL(K_UP), 0); return;
        case KVAL(K_P9): k_fn(vc, KVAL(K_PGUP), 0); return;
        case KVAL(K_P5): applkey(vc, 'G', vc_kbd_mode(kbd, VC_APPLIC)); return;
        default: break;
        }
    }
    put_queue(vc, pad_chars[value]);
    // The carriage return has already gone out; in this mode a line feed follows it, as fn_enter
    // does for the main Enter key.
    if (value == KVAL(K_PENTER) && vc_kbd_mode(kbd, VC_CRLF))
        put_queue(vc, 10);
}

static void k_shift(struct vc_data *vc, unsigned char value, char up_flag)
{
    unsigned int old_state = shift_state;
    // A held key repeats its press many times but is released once; counting the repeats would
    // leave the modifier stuck on.
    if (rep)
        return;
    // Acts as Shift, but its press also turns Caps Lock off. It has no counter of its own.
    if (value == KVAL(K_CAPSSHIFT)) {
        value = KVAL(K_SHIFT);
        if (!up_flag)
            clr_vc_kbd_led(kbd, VC_CAPSLOCK);
    }
    if (value >= NR_SHIFT)
        return;
    // A release with the count already at 0 is ignored, since a recount or a mode change can come
    // between a press and its release. Wrapping below 0 would leave 255 and a stuck modifier.
    if (up_flag) {
        if (shift_down[value])
            shift_down[value]--;
    } else if (shift_down[value] < 255) {
        shift_down[value]++;
    }
    if (shift_down[value])
        shift_state |= 1u << value;
    else
        shift_state &= ~(1u << value);
    // The numeric code ends when its modifier goes up.
    if (up_flag && shift_state != old_state && npadch != -1) {
        // Reached when the last key holding a modifier goes up. An entry of 0x20ac goes out as e2
        // 82 ac in Unicode mode, and as its low byte 0xac in the others.
        if (kbd->kbdmode == VC_UNICODE)
            to_utf8(vc, (unsigned int)npadch);
        else
            put_queue(vc, npadch & 0xff);
        npadch = -1;
    }
}

static void k_meta(struct vc_data *vc, unsigned char value, char up_flag)
{
    if (up_flag)
        return;
    // The letter 'a', 0x61, becomes the two bytes 1b 61 with the flag set, and the single byte e1
    // without it.
    if (vc_kbd_mode(kbd, VC_META)) {
        put_queue(vc, 0x1b);
        put_queue(vc, value);
    } else {
        put_queue(vc, value | 0x80);
    }
}

static void k_ascii(struct vc_data *, unsigned char value, char up_flag)
{
    if (up_flag || value >= NR_ASCII)
        return;
    // Values 0 to 9 are decimal digits, 10 to 25 the hexadecimal digits 0 to 15. Decimal 2, 3, 3
    // goes 2, 23, 233. The mask below also keeps the number from turning negative, so it cannot be
    // mistaken for the -1 that means no entry.
    unsigned int base = 10;
    if (value >= 10) {
        value -= 10;
        base = 16;
    }
    // Long entries wrap instead of overflowing; only the final value counts.
    if (npadch == -1)
        npadch = value;
    else
        npadch = (int)(((unsigned int)npadch * base + value) & 0x7fffffff);
}

static void k_lock(struct vc_data *, unsigned char value, char up_flag)
{
    if (up_flag || rep || value >= NR_LOCK)
        return;
    // A press toggles the lock bit, and kbd_keycode XORs it into the map index, so holding a
    // locked modifier takes you back to the unlocked map.
    chg_vc_kbd_lock(kbd, value);
}

static void k_slock(struct vc_data *vc, unsigned char value, char up_flag)
{
    // While held, the key works as an ordinary modifier. The sticky bit toggled below outlasts the
    // release, until kbd_keycode clears it after a key of another type; pressing the same key
    // twice takes it back.
    k_shift(vc, value, up_flag);
    if (up_flag || rep || value >= NR_LOCK)
        return;
    chg_vc_kbd_slock(kbd, value);
    // No map for this combination: the key alone stays sticky.
    if (!key_maps[kbd->lockstate ^ kbd->slockstate]) {
        kbd->slockstate = 0;
        chg_vc_kbd_slock(kbd, value);
    }
}

static void k_brlcommit(struct vc_data *vc, unsigned int pattern, char up_flag)
{
    // Kept between calls and guarded by kbd_event_lock, like the rest of the event path. With
    // brl_nbchords at 2, the patterns 0x01 and 0x04 are gathered into 0x05 and sent as the one
    // character U+2805.
    static unsigned int chords, committed;
    if (!brl_nbchords) {
        k_deadunicode(vc, BRL_UC_ROW | pattern, up_flag);
        return;
    }
    committed |= pattern;
    chords++;
    if (chords >= brl_nbchords) {
        k_unicode(vc, BRL_UC_ROW | committed, up_flag);
        chords = 0;
        committed = 0;
    }
}

static void k_brl(struct vc_data *vc, unsigned char value, char up_flag)
{
    // pressed holds the dots that are down now, committing the pattern to be sent once the chord
    // ends; 0 means no chord is waiting.
    static unsigned int pressed, committing;
    static unsigned long releasestart;
    if (kbd->kbdmode != VC_UNICODE) {
        if (!up_flag)
            pr_warn("keyboard: keyboard mode must be unicode for braille patterns\n");
        return;
    }
    // Value 0 is no dot but the empty cell, sent at once without passing through the chord
    // counting.
    if (!value) {
        k_unicode(vc, BRL_UC_ROW, up_flag);
        return;
    }
    // Eight dots fill the low byte of a braille pattern. Values 9 and 10 pass the limit in
    // max_vals but do nothing here.
    if (value > 8)
        return;
    unsigned int dot = 1u << (value - 1);
    if (!up_flag) {
        pressed |= dot;
        if (!brl_timeout)
            committing = pressed;
    } else if (brl_timeout) {
        // The first release records all dots then held, so fingers need not lift together. Dots 1,
        // 2 and 4 are 0x0b; if all go up within brl_timeout, U+280B is sent. If only dot 1 lifts
        // and the rest follow after the timeout, the record is retaken and U+280A is sent.
        if (!committing || time_after(jiffies, releasestart + msecs_to_jiffies(brl_timeout))) {
            committing = pressed;
            releasestart = jiffies;
        }
        pressed &= ~dot;
        if (!pressed && committing) {
            k_brlcommit(vc, committing, 0);
            committing = 0;
        }
    } else {
        // With no timeout the first release sends the chord as it stood after the last press.
        // Clearing committing makes the remaining releases silent until another dot is pressed.
        if (committing) {
            k_brlcommit(vc, committing, 0);
            committing = 0;
        }
        pressed &= ~dot;
    }
}

// Fills the table slot of KT_LETTER. kbd_keycode turns that type into KT_LATIN before it calls a
// handler, so the slot only keeps the later types at their right index.
static void k_lowercase(struct vc_data *, unsigned char, char)
{
    pr_err("keyboard: k_lowercase was called - impossible\n");
}

// --- Special functions (type 2) ---------------------------------------------------------------

static void fn_null(struct vc_data *) { do_compute_shiftstate(); }

static void fn_enter(struct vc_data *vc)
{
    // Enter does not combine with a pending dead key: the accent is sent by itself before the
    // carriage return.
    if (diacr) {
        put_char_in_mode(vc, diacr);
        diacr = 0;
    }
    put_queue(vc, 13);
    if (vc_kbd_mode(kbd, VC_CRLF))
        put_queue(vc, 10);
}

static void fn_show_ptregs(struct vc_data *)
{
    // The registers are there only while an interrupt is being handled; with none recorded, the
    // key does nothing.
    if (struct pt_regs *regs = get_irq_regs())
        show_regs(regs);
}

static void fn_show_mem(struct vc_data *) { show_mem(0); }
static void fn_show_state(struct vc_data *) { show_state_filter(0); }

static void fn_send_intr(struct vc_data *vc)
{
    // The TTY_BREAK flag is what marks the break; the zero byte only fills the character slot that
    // goes with it.
    unsigned char nul = 0;
    tty_insert_flip_string_fixed_flag(&vc->port, &nul, TTY_BREAK, 1);
    tty_schedule_flip(&vc->port);
}

static void fn_lastcons(struct vc_data *) { set_console(last_console); }

static void fn_caps_toggle(struct vc_data *)
{
    if (!rep)
        chg_vc_kbd_led(kbd, VC_CAPSLOCK);
}

static void fn_bare_num(struct vc_data *)
{
    if (!rep)
        chg_vc_kbd_led(kbd, VC_NUMLOCK);
}

static void fn_num(struct vc_data *vc)
{
    // In application mode the Num Lock key sends ESC O P and leaves the LED flag alone;
    // fn_bare_num toggles the flag in either mode.
    if (vc_kbd_mode(kbd, VC_APPLIC))
        applkey(vc, 'P', true);
    else
        fn_bare_num(vc);
}

static void fn_hold(struct vc_data *vc)
{
    if (rep)
        return;
    // Returns a counted reference, or null when no terminal is attached to the console. The
    // reference must be dropped below on both the stop and the start path.
    struct tty_struct *tty = tty_port_tty_get(&vc->port);
    if (!tty)
        return;
    // The lock LED follows through the terminal's stop and start.
    if (tty->stopped)
        start_tty(tty);
    else
        stop_tty(tty);
    tty_kref_put(tty);
}

static void fn_scroll_forw(struct vc_data *vc) { scrollfront(vc, 0); }
static void fn_scroll_back(struct vc_data *vc) { scrollback(vc, 0); }
static void fn_boot_it(struct vc_data *) { ctrl_alt_del(); }

static void fn_caps_on(struct vc_data *)
{
    if (!rep)
        set_vc_kbd_led(kbd, VC_CAPSLOCK);
}

// The next character becomes a dead key instead of being sent, so compose, apostrophe, 'e' looks
// up the pair of those two in the accent table.
static void fn_compose(struct vc_data *) { dead_key_next = true; }

static void fn_SAK(struct vc_data *)
{
    // Handed to a work item because key handlers run inside a spinlock and may not sleep.
    schedule_work(&vc_cons[fg_console].SAK_work);
}

static void fn_dec_console(struct vc_data *)
{
    // Counts from a switch that is requested but not yet done, so two quick presses move two
    // consoles back instead of asking twice for the same one.
    int cur = want_console != -1 ? want_console : fg_console;
    int i;
    for (i = cur - 1; i != cur; i--) {
        if (i == -1)
            i = MAX_NR_CONSOLES - 1;
        if (vc_cons_allocated(i))
            break;
    }
    set_console(i);
}

static void fn_inc_console(struct vc_data *)
{
    int cur = want_console != -1 ? want_console : fg_console;
    int i;
    for (i = cur + 1; i != cur; i++) {
        // Wraps past the last console to the first. Consoles that are not allocated are skipped.
        if (i == MAX_NR_CONSOLES)
            i = 0;
        if (vc_cons_allocated(i))
            break;
    }
    set_console(i);
}

static void fn_spawn_con(struct vc_data *)
{
    vt_spawn_con_signal();
}

using fn_handler_fn = void (*)(struct vc_data *vc);
// A key's value is its index here, so key maps already loaded depend on the order: moving an entry
// would change what their keys do. New entries go at the end.
extern constexpr fn_handler_fn fn_handler[] = {
    fn_null, fn_enter, fn_show_ptregs, fn_show_mem, fn_show_state, fn_send_intr, fn_lastcons,
    fn_caps_toggle, fn_num, fn_hold, fn_scroll_forw, fn_scroll_back, fn_boot_it, fn_caps_on,
    fn_compose, fn_SAK, fn_dec_console, fn_inc_console, fn_spawn_con, fn_bare_num,
};
static_assert(sizeof(fn_handler) / sizeof(fn_handler[0]) == 20);

static void k_spec(struct vc_data *vc, unsigned char value, char up_flag)
{
    if (up_flag || value >= sizeof(fn_handler) / sizeof(fn_handler[0]))
        return;
    // When a program has taken the keyboard in raw form or turned it off, the special keys are
    // left to that program, except the secure attention key.
    if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW || kbd->kbdmode == VC_OFF) &&
        value != KVAL(K_SAK))
        return;
    fn_handler[value](vc);
}

using k_handler_fn = void (*)(struct vc_data *vc, unsigned char value, char up_flag);
// Indexed by key type after kbd_keycode has taken off the 0xf0 offset, and called with
// kbd_event_lock held. A handler must check its own value, since not every range is tested before
// the call.
static constexpr k_handler_fn k_handler[NR_TYPES] = {
    k_self, k_fn, k_spec, k_pad, k_dead, k_cons, k_cur, k_shift, k_meta, k_ascii, k_lock,
    k_lowercase, k_slock, k_dead2, k_brl,
};

// --- The key path -----------------------------------------------------------------------------

// Scan codes for a keyboard that has none of its own; nonzero when the key
// has no scan code.
static int emulate_raw(struct vc_data *vc, unsigned int keycode, unsigned char up_flag)
{
    switch (keycode) {
    // Some keys have sequences the table cannot express. up_flag is 0 or 0x80 and is ORed into the
    // code: Pause sends e1 1d 45 going down and e1 9d c5 going up.
    case KEY_PAUSE:
        put_queue(vc, 0xe1);
        put_queue(vc, 0x1d | up_flag);
        put_queue(vc, 0x45 | up_flag);
        return 0;
    // This key and the next send a single byte on press and nothing on release.
    case KEY_HANGEUL:
        if (!up_flag)
            put_queue(vc, 0xf2);
        return 0;
    case KEY_HANJA:
        if (!up_flag)
            put_queue(vc, 0xf1);
        return 0;
    case KEY_SYSRQ:
        // The key has two codes: with Alt held it is 54, otherwise e0 2a e0 37, and its release e0
        // aa e0 b7. key_down still has the state from before this event, which does not matter for
        // the Alt keys tested.
        if (test_bit(KEY_LEFTALT, key_down) || test_bit(KEY_RIGHTALT, key_down)) {
            put_queue(vc, 0x54 | up_flag);
        } else {
            put_queue(vc, 0xe0);
            put_queue(vc, 0x2a | up_flag);
            put_queue(vc, 0xe0);
            put_queue(vc, 0x37 | up_flag);
        }
        return 0;
    default:
        break;
    }
    if (keycode > 255)
        return -1;
    // Key code 96 finds 0x11c: bit 8 asks for the prefix, so it sends e0 1c on press and e0 9c on
    // release. A zero entry means the key has no scan code.
    unsigned int code = x86_keycodes[keycode];
    if (!code)
        return -1;
    if (code & 0x100)
        put_queue(vc, 0xe0);
    put_queue(vc, (code & 0x7f) | up_flag);
    return 0;
}

// Whether the terminal holds unread input: repeats then would only pile up.
static bool tty_has_unread_input(struct tty_struct *tty)
{
    // Takes a reference without waiting, which this path needs, and gets null when the line
    // discipline is not available; the input then counts as read. A reference obtained must be
    // given back.
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return false;
    bool unread = ld->ops->chars_in_buffer && ld->ops->chars_in_buffer(tty) > 0;
    tty_ldisc_deref(ld);
    return unread;
}

static int call_notifier(unsigned long event, struct keyboard_notifier_param *param)
{
    return atomic_notifier_call_chain(&keyboard_notifier_list, event, param);
}

// kbd_event_lock held. It also keeps the console in front from being freed
// under this path: a switch away takes the lock (the shift state) before it
// lets go of the console lock that freeing needs.
static void kbd_keycode(unsigned int keycode, int down, bool hw_raw)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    if (!vc)
        return;
    // The handlers work on kbd rather than on an argument, so it has to be set before any of them
    // runs.
    kbd = kbd_table + vc->vc_num;
    struct tty_struct *tty = tty_port_tty_get(&vc->port);
    if (tty && !tty->driver_data)
        tty->driver_data = vc;
    // The input core reports 0 for release, 1 for press and 2 for autorepeat.
    rep = down == 2;

    bool raw_mode = kbd->kbdmode == VC_RAW;
    // The call inside the condition is what sends the scan codes; only its failure leads to the
    // warning. For a keyboard with its own scan codes it is not made, because kbd_rawcode has
    // passed them on already.
    if (raw_mode && !hw_raw && emulate_raw(vc, keycode, down ? 0 : 0x80) && keycode < 256 &&
        printk_ratelimit())
        pr_warn("keyboard: can't emulate rawmode for keycode %d\n", keycode);

    if (kbd->kbdmode == VC_MEDIUMRAW) {
        unsigned char up = down ? 0 : 0x80;
        // Codes below 128 fit in one byte with bit 7 as the release mark. Larger ones take three:
        // the mark alone, then the high and low seven bits, each with bit 7 set. Pressing key 200
        // sends 00 81 c8.
        if (keycode < 128) {
            put_queue(vc, keycode | up);
        } else {
            put_queue(vc, up);
            put_queue(vc, (keycode >> 7) | 0x80);
            put_queue(vc, keycode | 0x80);
        }
        // From here on medium raw counts as raw, so no characters are produced on top of the bytes
        // just sent.
        raw_mode = true;
    }

    // Recorded before the early returns below, because do_compute_shiftstate relies on it after an
    // event that never reached a handler.
    if (keycode < KEY_CNT) {
        if (down)
            set_bit(keycode, key_down);
        else
            clear_bit(keycode, key_down);
    }

    // A repeat is dropped when the console has repeat off, or when the program does not echo and
    // is behind with its reading. This comes after the raw output, so raw readers still get their
    // repeats.
    bool drop = rep && (!vc_kbd_mode(kbd, VC_REPEAT) ||
                        (tty && !(tty->termios.c_lflag & ECHO) && tty_has_unread_input(tty)));
    if (tty)
        tty_kref_put(tty);
    if (drop)
        return;

    struct keyboard_notifier_param param = {};
    param.vc = vc;
    param.value = keycode;
    param.down = down;
    // Held and sticky modifiers add up, locked ones invert. With bit 0 both held and locked, (1 |
    // 0) ^ 1 gives 0, the plain map. The mask keeps the index below 256.
    unsigned int shift_final = ((shift_state | kbd->slockstate) ^ kbd->lockstate) & 0xff;
    param.shift = (int)shift_final;
    param.ledstate = kbd->ledflagstate;
    unsigned short *key_map = key_maps[shift_final];

    int rc = call_notifier(KBD_KEYCODE, &param);
    // The key reaches no handler here, and it may be a modifier going up. Recounting from
    // key_down, which already has this event, keeps that modifier from sticking.
    if (rc == NOTIFY_STOP || !key_map) {
        call_notifier(KBD_UNBOUND_KEYCODE, &param);
        do_compute_shiftstate();
        kbd->slockstate = 0;
        return;
    }

    unsigned int keysym;
    if (keycode < NR_KEYS)
        keysym = key_map[keycode];
    else if (keycode >= KEYCODE_BRL_DOT1 && keycode <= KEYCODE_BRL_DOT8)
        keysym = 0xf000 | K(KT_BRL, keycode - KEYCODE_BRL_DOT1 + 1);
    else
        return;

    unsigned int type = KTYP(keysym);
    // Types below 0xf0 mean the entry is itself a Unicode character. 0xff would become type 15,
    // for which k_handler has no entry, so it takes this path as well.
    if (type < 0xf0 || type == 0xff) {
        param.value = keysym;
        rc = call_notifier(KBD_UNICODE, &param);
        if (rc != NOTIFY_STOP && down && !raw_mode)
            to_utf8(vc, keysym);
        return;
    }
    type -= 0xf0;

    // Letters are the keys Caps Lock affects: the symbol is taken from the map with Shift
    // inverted, so Caps Lock and Shift together give the plain letter. If that map does not exist,
    // the first symbol stays.
    if (type == KT_LETTER) {
        type = KT_LATIN;
        if (vc_kbd_led(kbd, VC_CAPSLOCK)) {
            unsigned short *flipped = key_maps[shift_final ^ (1 << KG_SHIFT)];
            if (flipped)
                keysym = flipped[keycode];
        }
    }

    param.value = keysym;
    rc = call_notifier(KBD_KEYSYM, &param);
    if (rc == NOTIFY_STOP)
        return;
    // Modifier keys still get through, so shift_state stays current while a program reads raw
    // keys. Special keys do too, and k_spec then sorts them out itself.
    if ((raw_mode || kbd->kbdmode == VC_OFF) && type != KT_SPEC && type != KT_SHIFT)
        return;

    k_handler[type](vc, keysym & 0xff, !down);

    // The handler may have toggled a lock flag, and the listeners should see the state after the
    // key.
    param.ledstate = kbd->ledflagstate;
    call_notifier(KBD_POST_KEYSYM, &param);
    // Sticky modifiers last for one key: any handled key that is not itself sticky uses them up.
    if (type != KT_SLOCK)
        kbd->slockstate = 0;
}

// kbd_event_lock held.
static void kbd_rawcode(unsigned char data)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    if (!vc)
        return;
    kbd = kbd_table + vc->vc_num;
    if (kbd->kbdmode == VC_RAW)
        put_queue(vc, data);
}

// The PC's own keyboard delivers its scan codes itself.
static bool kbd_is_hw_raw(const struct input_dev *dev)
{
    // Such a device reports a key both as a raw byte and as a key event. kbd_event sends the byte
    // and tells kbd_keycode not to emulate, so raw readers get each key once.
    return test_bit(EV_MSC, dev->evbit) && test_bit(MSC_RAW, dev->mscbit) &&
           dev->id.bustype == BUS_I8042 && dev->id.vendor == 0x0001 && dev->id.product == 0x0001;
}

// --- LEDs, bell and repeat ---------------------------------------------------------------------

static unsigned char getleds()
{
    // Called with led_lock held, so that ledmode and the value it selects belong together.
    struct kbd_struct *kb = kbd_table + fg_console;
    if (kb->ledmode == LED_SHOW_IOCTL)
        return ledioctl;
    return kb->ledflagstate;
}

static int kbd_update_leds_helper(struct input_handle *handle, void *data)
{
    // Bit 0 is Scroll Lock, bit 1 Num Lock and bit 2 Caps Lock: 5 lights the first and the last.
    // The sync event closes the group. Returning 0 lets the walk go on to the next device.
    unsigned int leds = *(unsigned int *)data;
    if (test_bit(EV_LED, handle->dev->evbit)) {
        input_inject_event(handle, EV_LED, LED_SCROLLL, !!(leds & 0x01));
        input_inject_event(handle, EV_LED, LED_NUML, !!(leds & 0x02));
        input_inject_event(handle, EV_LED, LED_CAPSL, !!(leds & 0x04));
        input_inject_event(handle, EV_SYN, SYN_REPORT, 0);
    }
    return 0;
}

static void kbd_bh(unsigned long)
{
    unsigned int leds;
    {
        // The lock covers only the reading. The devices are updated from the copy, so led_lock is
        // not held across the calls into the input core.
        spin_guard g(&led_lock);
        leds = getleds();
    }
    // ledstate is written here only, and the tasklet never runs twice at once.
    if (leds != READ_ONCE(ledstate)) {
        input_handler_for_each_handle(&kbd_handler, &leds, kbd_update_leds_helper);
        WRITE_ONCE(ledstate, leds);
    }
}

// Starts disabled: it may be scheduled early but does not run until kbd_init has registered the
// handler and enabled it.
static DECLARE_TASKLET_DISABLED(keyboard_tasklet, kbd_bh, 0);

static struct tasklet_struct *kbd_tasklet() { return &keyboard_tasklet; }

static void kd_nosound(unsigned long);
static DEFINE_TIMER(kd_mksound_timer, kd_nosound, 0, 0);

static int kd_sound_helper(struct input_handle *handle, void *data)
{
    unsigned int hz = *(unsigned int *)data;
    struct input_dev *dev = handle->dev;
    if (test_bit(EV_SND, dev->evbit)) {
        // A device that can do tones gets the frequency and, for a real tone, no bell event. With
        // hz at 0 both are switched off, whichever was sounding.
        if (test_bit(SND_TONE, dev->sndbit)) {
            input_inject_event(handle, EV_SND, SND_TONE, (int)hz);
            if (hz)
                return 0;
        }
        if (test_bit(SND_BELL, dev->sndbit))
            input_inject_event(handle, EV_SND, SND_BELL, hz ? 1 : 0);
    }
    return 0;
}

static void kd_nosound(unsigned long)
{
    unsigned int zero = 0;
    input_handler_for_each_handle(&kbd_handler, &zero, kd_sound_helper);
}

static int kbd_rate_helper(struct input_handle *handle, void *data)
{
    struct input_dev *dev = handle->dev;
    auto *rpt = (struct kbd_repeat *)data;
    // Element 0 holds the request, element 1 the answer. A delay or period of 0 or less leaves
    // that setting alone, so the same call can just read. With several keyboards, the values of
    // the last one visited are returned.
    if (test_bit(EV_REP, dev->evbit)) {
        if (rpt[0].delay > 0)
            input_inject_event(handle, EV_REP, REP_DELAY, rpt[0].delay);
        if (rpt[0].period > 0)
            input_inject_event(handle, EV_REP, REP_PERIOD, rpt[0].period);
        rpt[1].delay = dev->rep[REP_DELAY];
        rpt[1].period = dev->rep[REP_PERIOD];
    }
    return 0;
}

// --- The input handler -------------------------------------------------------------------------

static void kbd_event(struct input_handle *handle, unsigned int event_type, unsigned int event_code,
               int value)
{
    {
        spin_guard g(&kbd_event_lock);
        if (event_type == EV_MSC && event_code == MSC_RAW && kbd_is_hw_raw(handle->dev))
            kbd_rawcode((unsigned char)value);
        if (event_type == EV_KEY && event_code <= KEY_MAX)
            kbd_keycode(event_code, value, kbd_is_hw_raw(handle->dev));
    }
    // Scheduled after every event, since handlers such as fn_caps_toggle change LED flags without
    // calling set_leds. It costs little: kbd_bh stops if the value is the same.
    tasklet_schedule(&keyboard_tasklet);
    // The poke unblanks the screen and re-arms its blank timer. While the
    // screen is on, once a second is enough: the console work takes the
    // console lock, and a key storm would keep it busy printing.
    static bool poked;
    static unsigned long next_poke;
    unsigned long now = jiffies;
    // poked covers the first event, when next_poke is still 0 and comparing it with jiffies would
    // tell nothing. With events arriving all the time, the screen is poked about once every HZ
    // ticks.
    if (console_blanked || !READ_ONCE(poked) || time_after_eq(now, READ_ONCE(next_poke))) {
        WRITE_ONCE(next_poke, now + HZ);
        WRITE_ONCE(poked, true);
        do_poke_blanked_console = true;
        schedule_console_callback();
    }
}

static bool kbd_match(struct input_handler *, struct input_dev *dev)
{
    // Sound devices are taken even if they have no keys, because kd_mksound reaches its devices
    // through this handler. Devices whose keys are all buttons from 0x100 up are turned down,
    // apart from those with braille dots.
    if (test_bit(EV_SND, dev->evbit))
        return true;
    if (test_bit(EV_KEY, dev->evbit)) {
        for (unsigned int i = KEY_RESERVED; i < KEYCODE_FIRST_BUTTON; i++)
            if (test_bit(i, dev->keybit))
                return true;
        for (unsigned int i = KEYCODE_BRL_DOT1; i <= KEYCODE_BRL_DOT10; i++)
            if (test_bit(i, dev->keybit))
                return true;
    }
    return false;
}

static int kbd_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    auto *handle = (struct input_handle *)kzalloc(sizeof(struct input_handle), GFP_KERNEL);
    if (!handle)
        return -ENOMEM;
    handle->dev = dev;
    handle->handler = handler;
    handle->name = "kbd";
    int error = input_register_handle(handle);
    if (error) {
        kfree(handle);
        return error;
    }
    // Registering comes before opening, and a failure undoes only what has been done. After
    // success the handle belongs to the connection until kbd_disconnect frees it.
    error = input_open_device(handle);
    if (error) {
        input_unregister_handle(handle);
        kfree(handle);
        return error;
    }
    return 0;
}

static void kbd_disconnect(struct input_handle *handle)
{
    input_close_device(handle);
    input_unregister_handle(handle);
    kfree(handle);
}

// A new keyboard shows the LEDs the others show.
static void kbd_start(struct input_handle *handle)
{
    // With the tasklet held off, ledstate cannot change between the read and the update; otherwise
    // this device could be left with an older value than the others. 0xff means no LED state has
    // been sent yet.
    tasklet_disable(&keyboard_tasklet);
    unsigned int leds = READ_ONCE(ledstate);
    if (leds != 0xff)
        kbd_update_leds_helper(handle, &leds);
    tasklet_enable(&keyboard_tasklet);
}

// A coarse filter by event type only; kbd_match then looks at the individual keys. The empty entry
// ends the table.
static const struct input_device_id kbd_ids[] = {
    { .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { BIT_MASK(EV_KEY) } },
    { .flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = { BIT_MASK(EV_SND) } },
    {},
};

// --- Ioctl helpers -----------------------------------------------------------------------------

static unsigned short vt_kdgkbent(unsigned char kbdmode, unsigned char idx, unsigned char map)
{
    spin_guard g(&kbd_event_lock);
    unsigned short *key_map = key_maps[map];
    // For a map that does not exist, index 0 answers K_NOSUCHMAP and other indexes K_HOLE, so a
    // program can test for a map by reading its entry 0.
    if (!key_map)
        return idx ? K_HOLE : K_NOSUCHMAP;
    unsigned short val = (unsigned short)U(key_map[idx]);
    // Outside Unicode mode a caller could not tell a Unicode entry from an ordinary one, so it is
    // shown as a hole.
    if (kbdmode != VC_UNICODE && KTYP(val) >= NR_TYPES)
        val = K_HOLE;
    return val;
}

static int vt_kdskbent(unsigned char kbdmode, unsigned char idx, unsigned char map, unsigned short val)
{
    // Writing K_NOSUCHMAP to entry 0 removes the whole map. Map 0 is left in place, since the
    // modifier recount reads it without a check; the call still returns 0.
    if (!idx && val == K_NOSUCHMAP) {
        unsigned short *freed = nullptr;
        {
            spin_guard g(&kbd_event_lock);
            unsigned short *key_map = key_maps[map];
            if (map && key_map) {
                key_maps[map] = nullptr;
                keymap_count--;
                // Entry 0 marks a map that was allocated below. Only such a map may go to kfree; a
                // built-in one is just unhooked.
                if (key_map[0] == U(K_ALLOCATED))
                    freed = key_map;
            }
        }
        kfree(freed);
        return 0;
    }
    // Ordinary types are checked against their largest value. Anything beyond them is a Unicode
    // character, accepted only when the console is in Unicode mode.
    if (KTYP(val) < NR_TYPES) {
        if (KVAL(val) > max_vals[KTYP(val)])
            return -EINVAL;
    } else if (kbdmode != VC_UNICODE) {
        return -EINVAL;
    }
    // Some keyboards send key code 0: its entry only checks the value.
    if (!idx)
        return 0;

    bool may_exceed = capable(CAP_SYS_RESOURCE);
    bool sak_ok = capable(CAP_SYS_ADMIN);
    // Allocated before it is known to be needed, because the allocation may sleep and the lock
    // forbids that. If the map already exists, the spare is freed at the end.
    auto *new_map = (unsigned short *)kmalloc(sizeof(unsigned short) * NR_KEYS, GFP_KERNEL);
    if (!new_map)
        return -ENOMEM;
    int rc = 0;
    {
        spin_guard g(&kbd_event_lock);
        unsigned short *key_map = key_maps[map];
        if (!key_map) {
            if (keymap_count >= MAX_NR_OF_USER_KEYMAPS && !may_exceed) {
                rc = -EPERM;
                goto out;
            }
            key_map = new_map;
            // Ownership has passed to key_maps; clearing the pointer keeps the kfree at the end
            // from releasing a map in use.
            new_map = nullptr;
            key_map[0] = U(K_ALLOCATED);
            for (unsigned int j = 1; j < NR_KEYS; j++)
                key_map[j] = U(K_HOLE);
            key_maps[map] = key_map;
            keymap_count++;
        }
        unsigned short ov = (unsigned short)U(key_map[idx]);
        if (val != ov) {
            // Both adding and removing the secure attention key need the privilege, so the old
            // value is tested as well as the new one.
            if ((ov == K_SAK || val == K_SAK) && !sak_ok) {
                rc = -EPERM;
            } else {
                key_map[idx] = (unsigned short)U(val);
                // The recount reads map 0, so changing a modifier there can change what a key now
                // held down counts as.
                if (!map && (KTYP(ov) == KT_SHIFT || KTYP(val) == KT_SHIFT))
                    do_compute_shiftstate();
            }
        }
    }
out:
    kfree(new_map);
    return rc;
}

// func_set_mutex held. Replaces string i by s; allocates a larger buffer
// when the strings do not fit.
static int set_func_string(unsigned int i, const char *s)
{
    size_t len = strlen(s);
    char *q, *fj, *first_free;
    unsigned int j;
    long delta;
    {
        spin_guard g(&func_buf_lock);
        q = func_table[i];
        // The strings lie one behind the other in index order, with the free space at the end, so
        // this is the end of the used part.
        first_free = funcbufptr + (funcbufsize - funcbufleft);
        // Finds the next string after i. Everything from there on has to move when string i
        // changes its length; with no later string, that place is the end of the used part.
        for (j = i + 1; j < MAX_NR_FUNC && !func_table[j]; j++)
            ;
        fj = j < MAX_NR_FUNC ? func_table[j] : first_free;
        // Growth in bytes, possibly negative. Replacing 4 characters by 6 gives 2; a new string of
        // 6 characters gives 7, as its final zero needs room too.
        delta = (q ? -(long)strlen(q) : 1) + (long)len;
    }
    // Setters are serialised, so these figures hold until the rewrite.
    char *fnw = nullptr, *old = nullptr;
    int sz = 0;
    if (delta > funcbufleft) {
        sz = 256;
        // Doubles until the used bytes and the growth fit: 246 bytes used and 30 more give 276, so
        // 256 becomes 512.
        while (sz < funcbufsize - funcbufleft + delta)
            sz <<= 1;
        fnw = (char *)kmalloc(sz, GFP_KERNEL);
        if (!fnw)
            return -ENOMEM;
    }
    {
        spin_guard g(&func_buf_lock);
        if (!fnw) {
            if (j < MAX_NR_FUNC) {
                // Opens or closes the gap behind string i. The regions can overlap, hence memmove,
                // and the table entries of the moved strings shift by the same amount.
                memmove(fj + delta, fj, first_free - fj);
                for (unsigned int k = j; k < MAX_NR_FUNC; k++)
                    if (func_table[k])
                        func_table[k] += delta;
            }
            if (!q)
                func_table[i] = fj;
            funcbufleft -= (int)delta;
        } else {
            // Set to its place in the old buffer on purpose: the loop below then converts it to
            // the new buffer along with the others.
            if (!q)
                func_table[i] = fj;
            if (fj > funcbufptr)
                memmove(fnw, funcbufptr, fj - funcbufptr);
            for (unsigned int k = 0; k < j; k++)
                if (func_table[k])
                    func_table[k] = fnw + (func_table[k] - funcbufptr);
            if (first_free > fj) {
                memmove(fnw + (fj - funcbufptr) + delta, fj, first_free - fj);
                for (unsigned int k = j; k < MAX_NR_FUNC; k++)
                    if (func_table[k])
                        func_table[k] = fnw + (func_table[k] - funcbufptr) + delta;
            }
            // The first buffer, func_buf, is not from kmalloc and must not be freed.
            if (funcbufptr != func_buf)
                old = funcbufptr;
            funcbufptr = fnw;
            // Has to come before funcbufsize is overwritten. With 256 bytes, 10 of them free, 30
            // to add and a new size of 512, this gives 10 - 30 + 512 - 256 = 236, which is 512
            // less the 276 used.
            funcbufleft = funcbufleft - (int)delta + sz - funcbufsize;
            funcbufsize = sz;
        }
        memcpy(func_table[i], s, len + 1);
    }
    // Freed after the lock is dropped. By then no pointer in func_table leads into it, and readers
    // use the strings only under the lock.
    kfree(old);
    return 0;
}

struct getkeycode_data {
    struct input_keymap_entry ke;
    int error;
};

static int getkeycode_helper(struct input_handle *handle, void *data)
{
    auto *d = (struct getkeycode_data *)data;
    d->error = input_get_keycode(handle->dev, &d->ke);
    // A keyboard that does not know the scan code fails and the walk goes on, so the error left at
    // the end is that of the last one asked.
    return d->error == 0;   // stop at the first success
}

static int setkeycode_helper(struct input_handle *handle, void *data)
{
    auto *d = (struct getkeycode_data *)data;
    d->error = input_set_keycode(handle->dev, &d->ke);
    // The first keyboard that accepts the change ends the walk; the ones after it keep their
    // mapping.
    return d->error == 0;
}

} // extern "C"

extern "C" {

struct input_handler kbd_handler = {
    .event = kbd_event,
    .match = kbd_match,
    .connect = kbd_connect,
    .disconnect = kbd_disconnect,
    .start = kbd_start,
    .name = "kbd",
    .id_table = kbd_ids,
};

int register_keyboard_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}

int unregister_keyboard_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}

// A frequency of 0 silences the bell. With ticks at 0 no timer is set, and the tone lasts until
// another call.
void kd_mksound(unsigned int hz, unsigned int ticks)
{
    // Never waits for a running silencer: at worst it ends the new tone early.
    del_timer(&kd_mksound_timer);
    input_handler_for_each_handle(&kbd_handler, &hz, kd_sound_helper);
    if (hz && ticks)
        mod_timer(&kd_mksound_timer, jiffies + ticks);
}

int kbd_rate(struct kbd_repeat *rpt)
{
    // Works on a copy, with the answer in the second element. If no keyboard supports repeat, the
    // caller gets zeros back.
    struct kbd_repeat data[2] = { *rpt, { 0, 0 } };
    input_handler_for_each_handle(&kbd_handler, data, kbd_rate_helper);
    *rpt = data[1];
    return 0;
}

int vt_get_kbd_mode_bit(int console, int bit)
{
    return vc_kbd_mode(kbd_table + console, bit);
}

void vt_set_kbd_mode_bit(int console, int bit)
{
    // The mode bits share one field with those the other callers change, so setting a bit is a
    // read-modify-write that needs the lock.
    spin_guard g(&kbd_event_lock);
    set_vc_kbd_mode(kbd_table + console, bit);
}

void vt_clr_kbd_mode_bit(int console, int bit)
{
    spin_guard g(&kbd_event_lock);
    clr_vc_kbd_mode(kbd_table + console, bit);
}

// leds below 8 are shown as they are; larger values show the flags again.
static void setledstate(struct kbd_struct *kb, unsigned int led)
{
    {
        spin_guard g(&led_lock);
        if (!(led & ~7u)) {
            ledioctl = (unsigned char)led;
            kb->ledmode = LED_SHOW_IOCTL;
        } else {
            kb->ledmode = LED_SHOW_FLAGS;
        }
    }
    set_leds();
}

void vt_set_led_state(int console, int leds)
{
    // The conversion to unsigned turns a negative value into a large one, so -1 brings back the
    // flag display.
    setledstate(kbd_table + console, (unsigned int)leds);
}

int vt_get_leds(int console, int flag)
{
    spin_guard g(&led_lock);
    return vc_kbd_led(kbd_table + console, flag);
}

void vt_kbd_con_start(int console)
{
    {
        // Takes led_lock alone, which is allowed inside kbd_event_lock, so a key handler that
        // starts or stops the terminal can end up here without deadlock.
        spin_guard g(&led_lock);
        clr_vc_kbd_led(kbd_table + console, VC_SCROLLOCK);
    }
    set_leds();
}

void vt_kbd_con_stop(int console)
{
    {
        spin_guard g(&led_lock);
        set_vc_kbd_led(kbd_table + console, VC_SCROLLOCK);
    }
    set_leds();
}

void vt_reset_unicode(int console)
{
    spin_guard g(&kbd_event_lock);
    kbd_table[console].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
}

void vt_reset_keyboard(int console)
{
    {
        spin_guard g(&kbd_event_lock);
        struct kbd_struct *kb = kbd_table + console;
        // VC_META and the keyboard mode itself are left as they are; vt_reset_unicode deals with
        // the mode.
        set_vc_kbd_mode(kb, VC_REPEAT);
        clr_vc_kbd_mode(kb, VC_CKMODE);
        clr_vc_kbd_mode(kb, VC_APPLIC);
        clr_vc_kbd_mode(kb, VC_CRLF);
        kb->lockstate = 0;
        kb->slockstate = 0;
        // Taken inside kbd_event_lock, the order used throughout; the other way round could
        // deadlock against the key path.
        spin_guard l(&led_lock);
        kb->ledmode = LED_SHOW_FLAGS;
        kb->ledflagstate = kb->default_ledflagstate;
    }
    set_leds();
}

int vt_get_shift_state(void)
{
    return (int)READ_ONCE(shift_state);
}

void compute_shiftstate(void)
{
    spin_guard g(&kbd_event_lock);
    do_compute_shiftstate();
}

int vt_do_kdskbmode(int console, unsigned int arg)
{
    struct kbd_struct *kb = kbd_table + console;
    spin_guard g(&kbd_event_lock);
    switch (arg) {
    case K_RAW: kb->kbdmode = VC_RAW; return 0;
    case K_MEDIUMRAW: kb->kbdmode = VC_MEDIUMRAW; return 0;
    // In the raw and off modes sticky modifier keys do not reach their handler, so the counts can
    // be stale. They are rebuilt on the way back to a mode that produces characters.
    case K_XLATE: kb->kbdmode = VC_XLATE; do_compute_shiftstate(); return 0;
    case K_UNICODE: kb->kbdmode = VC_UNICODE; do_compute_shiftstate(); return 0;
    case K_OFF: kb->kbdmode = VC_OFF; return 0;
    default: return -EINVAL;
    }
}

int vt_do_kdgkbmode(int console)
{
    switch (kbd_table[console].kbdmode) {
    case VC_RAW: return K_RAW;
    case VC_MEDIUMRAW: return K_MEDIUMRAW;
    case VC_UNICODE: return K_UNICODE;
    case VC_OFF: return K_OFF;
    default: return K_XLATE;
    }
}

int vt_do_kdskbmeta(int console, unsigned int arg)
{
    struct kbd_struct *kb = kbd_table + console;
    spin_guard g(&kbd_event_lock);
    switch (arg) {
    case K_METABIT: clr_vc_kbd_mode(kb, VC_META); return 0;
    case K_ESCPREFIX: set_vc_kbd_mode(kb, VC_META); return 0;
    default: return -EINVAL;
    }
}

int vt_do_kdgkbmeta(int console)
{
    return vc_kbd_mode(kbd_table + console, VC_META) ? K_ESCPREFIX : K_METABIT;
}

int vt_do_kbkeycode_ioctl(int cmd, user_ptr<struct kbkeycode> user_kbkc, int perm)
{
    struct kbkeycode tmp;
    if (copy_from_user(&tmp, user_kbkc, sizeof(tmp)))
        return -EFAULT;
    struct getkeycode_data d = {};
    d.ke.len = sizeof(tmp.scancode);
    memcpy(d.ke.scancode, &tmp.scancode, sizeof(tmp.scancode));
    // Stays in place when there is no keyboard to ask, so the caller gets an error and not a
    // success with nothing done.
    d.error = -ENODEV;
    switch (cmd) {
    case KDGETKEYCODE:
        input_handler_for_each_handle(&kbd_handler, &d, getkeycode_helper);
        if (d.error)
            return d.error;
        return put_user(d.ke.keycode, user_ptr<unsigned int>(user_kbkc.addr() + __builtin_offsetof(struct kbkeycode, keycode)));
    case KDSETKEYCODE:
        if (!perm)
            return -EPERM;
        d.ke.keycode = tmp.keycode;
        input_handler_for_each_handle(&kbd_handler, &d, setkeycode_helper);
        return d.error;
    default:
        return 0;
    }
}

int vt_do_kdsk_ioctl(int cmd, user_ptr<struct kbentry> user_kbe, int perm, int console)
{
    struct kbd_struct *kb = kbd_table + console;
    struct kbentry kbe;
    if (copy_from_user(&kbe, user_kbe, sizeof(kbe)))
        return -EFAULT;
    switch (cmd) {
    case KDGKBENT: {
        unsigned short v = vt_kdgkbent(kb->kbdmode, kbe.kb_index, kbe.kb_table);
        // Writes back the value field alone; the index and table number in the caller's structure
        // are not touched.
        return put_user(v, user_ptr<u16>(user_kbe.addr() + __builtin_offsetof(struct kbentry, kb_value)));
    }
    case KDSKBENT:
        // Changing a map needs both the caller's permission and the capability, whereas reading
        // one needs neither.
        if (!perm || !capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        return vt_kdskbent(kb->kbdmode, kbe.kb_index, kbe.kb_table, kbe.kb_value);
    default:
        return 0;
    }
}

int vt_do_kdgkb_ioctl(int cmd, user_ptr<struct kbsentry> user_kdgkb, int perm)
{
    auto *kbs = (struct kbsentry *)kmalloc(sizeof(struct kbsentry), GFP_KERNEL);
    if (!kbs)
        return -ENOMEM;
    int ret = 0;
    if (copy_from_user(kbs, user_kdgkb, sizeof(*kbs))) {
        ret = -EFAULT;
    } else {
        unsigned int i = kbs->kb_func;
        switch (cmd) {
        case KDGKBSENT: {
            // Copied under the lock, handed out without it.
            size_t n = 0;
            bool longer = false;
            {
                spin_guard g(&func_buf_lock);
                if (const char *p = func_table[i]) {
                    // Leaves room for the final zero. A longer string is cut: the caller still
                    // receives the first part, and -EOVERFLOW tells it that there was more.
                    while (p[n] && n < sizeof(kbs->kb_string) - 1) {
                        kbs->kb_string[n] = p[n];
                        n++;
                    }
                    longer = p[n] != 0;
                }
            }
            kbs->kb_string[n] = 0;
            user_ptr<void> to(user_kdgkb.addr() + __builtin_offsetof(struct kbsentry, kb_string));
            if (copy_to_user(to, kbs->kb_string, n + 1))
                ret = -EFAULT;
            else if (longer)
                ret = -EOVERFLOW;
            break;
        }
        case KDSKBSENT:
            if (!perm || !capable(CAP_SYS_TTY_CONFIG)) {
                ret = -EPERM;
                break;
            }
            // User space may hand in a string with no end; without this, strlen in set_func_string
            // would run past the buffer.
            kbs->kb_string[sizeof(kbs->kb_string) - 1] = 0;
            {
                mutex_guard m(&func_set_mutex);
                ret = set_func_string(i, (const char *)kbs->kb_string);
            }
            break;
        default:
            break;
        }
    }
    kfree(kbs);
    return ret;
}

int vt_do_diacrit(unsigned int cmd, user_ptr<void> udp, int perm)
{
    user_ptr<unsigned int> cnt_p(udp.addr());
    switch (cmd) {
    case KDGKBDIACR:
    case KDGKBDIACRUC: {
        bool uc = cmd == KDGKBDIACRUC;
        size_t esz = uc ? sizeof(struct kbdiacruc) : sizeof(struct kbdiacr);
        // Sized for the largest table and allocated first, since the table's current length is
        // known only under the lock, where allocating may not sleep.
        auto *buf = (unsigned char *)kmalloc(MAX_DIACR * sizeof(struct kbdiacruc), GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        unsigned int n;
        {
            spin_guard g(&kbd_event_lock);
            n = accent_table_size;
            for (unsigned int i = 0; i < n; i++) {
                if (uc) {
                    memcpy(buf + i * esz, &accent_table[i], esz);
                } else {
                    auto *d = (struct kbdiacr *)(buf + i * esz);
                    d->diacr = (unsigned char)conv_uni_to_8bit(accent_table[i].diacr);
                    d->base = (unsigned char)conv_uni_to_8bit(accent_table[i].base);
                    d->result = (unsigned char)conv_uni_to_8bit(accent_table[i].result);
                }
            }
        }
        int ret = 0;
        // The user buffer starts with the count, and the entries follow right after it. Copying
        // waits until the lock is dropped because it can fault and sleep.
        if (put_user(n, cnt_p) || copy_to_user(udp + sizeof(unsigned int), buf, n * esz))
            ret = -EFAULT;
        kfree(buf);
        return ret;
    }
    case KDSKBDIACR:
    case KDSKBDIACRUC: {
        if (!perm)
            return -EPERM;
        bool uc = cmd == KDSKBDIACRUC;
        size_t esz = uc ? sizeof(struct kbdiacruc) : sizeof(struct kbdiacr);
        unsigned int ct;
        if (get_user(ct, cnt_p))
            return -EFAULT;
        // Checked before the multiplication and allocation below, which bounds both the buffer and
        // the writes to accent_table.
        if (ct >= MAX_DIACR)
            return -EINVAL;
        unsigned char *buf = nullptr;
        // A count of 0 is valid and empties the table; buf stays null, which kfree accepts.
        if (ct) {
            buf = (unsigned char *)kmalloc(ct * esz, GFP_KERNEL);
            if (!buf)
                return -ENOMEM;
            if (copy_from_user(buf, udp + sizeof(unsigned int), ct * esz)) {
                kfree(buf);
                return -EFAULT;
            }
        }
        {
            // The entries and the size change in one locked step, so handle_diacr sees either the
            // old table or the new one, not a mixture.
            spin_guard g(&kbd_event_lock);
            for (unsigned int i = 0; i < ct; i++) {
                if (uc) {
                    memcpy(&accent_table[i], buf + i * esz, esz);
                } else {
                    auto *s = (const struct kbdiacr *)(buf + i * esz);
                    accent_table[i].diacr = conv_8bit_to_uni(s->diacr);
                    accent_table[i].base = conv_8bit_to_uni(s->base);
                    accent_table[i].result = conv_8bit_to_uni(s->result);
                }
            }
            accent_table_size = ct;
        }
        kfree(buf);
        return 0;
    }
    default:
        return 0;
    }
}

int vt_do_kdskled(int console, int cmd, unsigned long arg, int perm)
{
    struct kbd_struct *kb = kbd_table + console;
    user_ptr<unsigned char> up(arg);
    switch (cmd) {
    case KDGKBLED: {
        unsigned char v;
        {
            spin_guard g(&led_lock);
            // Current flags in the low half, the defaults used at reset in bits 4 to 6: Num Lock
            // in both reads as 0x22. KDSKBLED takes the same layout, hence its mask 0x77.
            v = (unsigned char)(kb->ledflagstate | (kb->default_ledflagstate << 4));
        }
        return put_user(v, up);
    }
    case KDSKBLED:
        if (!perm)
            return -EPERM;
        if (arg & ~0x77ul)
            return -EINVAL;
        {
            spin_guard g(&led_lock);
            kb->ledflagstate = arg & 7;
            kb->default_ledflagstate = (arg >> 4) & 7;
        }
        set_leds();
        return 0;
    case KDGETLED: {
        // What the tasklet last sent to the keyboards, which can lag behind a change just made and
        // is 0xff until the first update.
        unsigned char v = (unsigned char)READ_ONCE(ledstate);
        return put_user(v, up);
    }
    case KDSETLED:
        if (!perm)
            return -EPERM;
        setledstate(kb, (unsigned int)arg);
        return 0;
    default:
        return -ENOIOCTLCMD;
    }
}

int kbd_init(void)
{
    // Num Lock begins as the firmware left it, both as the current state and as the one a reset
    // returns to.
    unsigned char leds = (boot_params.kbd_status & 0x20) ? 1 << VC_NUMLOCK : 0;
    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
        struct kbd_struct *kb = kbd_table + i;
        kb->ledflagstate = leds;
        kb->default_ledflagstate = leds;
        kb->ledmode = LED_SHOW_FLAGS;
        kb->lockstate = 0;
        kb->slockstate = 0;
        kb->modeflags = KBD_DEFMODE;
        kb->kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
    }
    // Must follow the loop: devices can connect and deliver events as soon as the handler is
    // registered, and those read kbd_table.
    int error = input_register_handler(&kbd_handler);
    if (error)
        return error;
    tasklet_enable(&keyboard_tasklet);
    // Sends the first LED state: ledstate is still 0xff, which differs from the start flags, so
    // kbd_bh updates the keyboards.
    tasklet_schedule(&keyboard_tasklet);
    return 0;
}

} // extern "C"
