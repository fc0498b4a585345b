// The AT keyboard: identifies the keyboard behind an i8042 port, chooses
// its scancode set, decodes make and break codes with their prefixes into
// key events, and drives the LEDs and the typematic rate from work items.
#define pr_fmt(fmt) "atkbd: " fmt
// Gives the parameters below names such as atkbd.set and atkbd.reset on the kernel command line,
// instead of names taken from the object file.
#define MODULE_PARAM_PREFIX "atkbd."
#include <tovra/bitmap.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/input.h>
#include <tovra/jiffies.h>
#include <tovra/kstrtox.h>
#include <tovra/libps2.h>
#include <tovra/moduleparam.h>
#include <tovra/pause_point.h>
#include <tovra/printk.h>
#include <tovra/serio.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/workqueue.h>

namespace atkbd_detail {
// Tests only: reached by the connecting task before the keyboard's input
// device is registered.
pause_point_of<struct serio *> connect_unregistered_pause;
}

extern "C" {

// Starting choices, readable but not writable at run time (0444). atkbd_connect copies softraw,
// softrepeat and scroll into the keyboard's own struct and passes set and extra to
// atkbd_select_set, so later sysfs writes change one keyboard and leave these alone. reset and
// terminal have no per-keyboard copy: they are read again at each probe and set selection.
int atkbd_set = 2;
bool atkbd_reset;
bool atkbd_softrepeat;
bool atkbd_softraw = true;
bool atkbd_scroll;
bool atkbd_extra;
bool atkbd_terminal;
module_param_named(set, atkbd_set, int, 0444);
module_param_named(reset, atkbd_reset, bool, 0444);
module_param_named(softrepeat, atkbd_softrepeat, bool, 0444);
module_param_named(softraw, atkbd_softraw, bool, 0444);
module_param_named(scroll, atkbd_scroll, bool, 0444);
module_param_named(extra, atkbd_extra, bool, 0444);
module_param_named(terminal, atkbd_terminal, bool, 0444);

// Big enough for each index atkbd_scancode_index can make from one byte and a prefix: at most 0x7f
// | 0x80 | 0x100 = 0x1ff.
#define ATKBD_KEYMAP_SIZE 512

// In the libps2 encoding the low byte is the command, the next four bits count the reply bytes and
// the four above them the parameter bytes. So 0x10ed sends one byte and reads none, 0x02f2 reads
// two, 0x11f0 sends one and reads one. A caller's param array must hold the larger of the two
// counts, since replies overwrite it.
#define ATKBD_CMD_SETLEDS   0x10ed
#define ATKBD_CMD_EX_SETLEDS 0x20eb
#define ATKBD_CMD_GSCANSET  0x11f0
#define ATKBD_CMD_SSCANSET  0x10f0
#define ATKBD_CMD_GETID     0x02f2
#define ATKBD_CMD_SETREP    0x10f3
#define ATKBD_CMD_ENABLE    0x00f4
#define ATKBD_CMD_RESET_DIS 0x00f5
#define ATKBD_CMD_RESET_DEF 0x00f6
#define ATKBD_CMD_SETALL_MB 0x00f8
#define ATKBD_CMD_SETALL_MBR 0x00fa
#define ATKBD_CMD_RESET_BAT 0x02ff
#define ATKBD_CMD_EX_ENABLE 0x10ea
#define ATKBD_CMD_OK_GETID  0x02e8

#define ATKBD_RET_ACK      0xfa
#define ATKBD_RET_NAK      0xfe
#define ATKBD_RET_BAT      0xaa
#define ATKBD_RET_EMUL0    0xe0
#define ATKBD_RET_EMUL1    0xe1
#define ATKBD_RET_RELEASE  0xf0
#define ATKBD_RET_HANJA    0xf1
#define ATKBD_RET_HANGEUL  0xf2
#define ATKBD_RET_ERR      0xff

// Value of a table slot nobody filled: the interrupt handler logs such a code as unknown, whereas
// ATKBD_KEY_NULL marks a code that is known and dropped silently.
#define ATKBD_KEY_UNKNOWN  0
#define ATKBD_KEY_NULL     255

// Keycodes that stand for wheel movement instead of a key. They lie at the top of the 16-bit
// range, and ATKBD_SPECIAL must stay the lowest of them: atkbd_set_device_attrs sets no key bit
// for values from there up, and such a bit would lie far outside keybit.
#define ATKBD_SCR_1        0xfffe
#define ATKBD_SCR_2        0xfffd
#define ATKBD_SCR_4        0xfffc
#define ATKBD_SCR_8        0xfffb
#define ATKBD_SCR_CLICK    0xfffa
#define ATKBD_SCR_LEFT     0xfff9
#define ATKBD_SCR_RIGHT    0xfff8
#define ATKBD_SPECIAL      ATKBD_SCR_RIGHT

// Bit numbers in event_mask, not masks.
#define ATKBD_LED_EVENT_BIT 0
#define ATKBD_REP_EVENT_BIT 1

#define ATKBD_XL_ERR     0x01
#define ATKBD_XL_BAT     0x02
#define ATKBD_XL_ACK     0x04
#define ATKBD_XL_NAK     0x08
#define ATKBD_XL_HANGEUL 0x10
#define ATKBD_XL_HANJA   0x20

// One keyboard on one serio port, allocated by atkbd_connect and freed by atkbd_teardown. The
// input device points into it for its name, phys and keycode table, so it has to stay in place for
// as long as that device is registered.
struct atkbd {
    struct ps2dev ps2dev;
    struct input_dev *dev;
    char name[64];
    char phys[32];
    unsigned short id;
    // Indexed by atkbd_scancode_index, not by the raw byte. The input device is given this same
    // array, so a remapping made through it takes effect on the next key.
    unsigned short keycode[ATKBD_KEYMAP_SIZE];
    // Indexed by scancode index like keycode, not by key: a set bit means the press is followed at
    // once by a made-up release.
    DECLARE_BITMAP(force_release_mask, ATKBD_KEYMAP_SIZE);
    unsigned char set;
    bool translated;
    bool extra;
    // The port can send, so the keyboard can be probed and configured. Without it the driver only
    // listens and assumes set 2.
    bool write;
    bool softrepeat;
    bool softraw;
    bool scroll;
    // While false the interrupt handler still feeds replies to ps2_command but drops key bytes.
    // Process context changes it through atkbd_enable and atkbd_disable.
    bool enabled;
    // How many codes a prefix still covers: 1 after 0xe0, 2 after 0xe1, 0 with no prefix pending.
    unsigned char emul;
    bool resend;
    // The code being decoded is a break. In raw mode it is set by the 0xf0 byte and has to survive
    // until the code after it has been handled.
    bool release;
    // Bit i belongs to xl_table[i] and is set while the last byte seen with those low seven bits
    // was a make.
    unsigned long xl_bit;
    // Index of the last fresh press, and the time until which another make of it counts as a press
    // again instead of a repeat.
    unsigned int last;
    unsigned long time;
    unsigned long err_count;
    struct delayed_work event_work;
    // When an LED or rate change was last requested, and which of the two are still to be sent.
    unsigned long event_jiffies;
    unsigned long event_mask;
    // Keeps atkbd_reconnect, the sysfs stores and the event work apart. They all send commands and
    // use dev and set, which a store may replace.
    struct mutex mutex;
};

// --- Tables ------------------------------------------------------------------------------

// The controller's standard translation of set-2 codes 0x00-0x7f to set 1.
static constexpr unsigned char atkbd_translate_set2[128] = {
    0xff, 0x43, 0x41, 0x3f, 0x3d, 0x3b, 0x3c, 0x58, 0x64, 0x44, 0x42, 0x40, 0x3e, 0x0f, 0x29, 0x59,
    0x65, 0x38, 0x2a, 0x70, 0x1d, 0x10, 0x02, 0x5a, 0x66, 0x71, 0x2c, 0x1f, 0x1e, 0x11, 0x03, 0x5b,
    0x67, 0x2e, 0x2d, 0x20, 0x12, 0x05, 0x04, 0x5c, 0x68, 0x39, 0x2f, 0x21, 0x14, 0x13, 0x06, 0x5d,
    0x69, 0x31, 0x30, 0x23, 0x22, 0x15, 0x07, 0x5e, 0x6a, 0x72, 0x32, 0x24, 0x16, 0x08, 0x09, 0x5f,
    0x6b, 0x33, 0x25, 0x17, 0x18, 0x0b, 0x0a, 0x60, 0x6c, 0x34, 0x35, 0x26, 0x27, 0x19, 0x0c, 0x61,
    0x6d, 0x73, 0x28, 0x74, 0x1a, 0x0d, 0x62, 0x6e, 0x3a, 0x36, 0x1c, 0x1b, 0x75, 0x2b, 0x63, 0x76,
    0x55, 0x56, 0x77, 0x78, 0x79, 0x7a, 0x0e, 0x7b, 0x7c, 0x4f, 0x7d, 0x4b, 0x47, 0x7e, 0x7f, 0x6f,
    0x52, 0x53, 0x50, 0x4c, 0x4d, 0x48, 0x01, 0x45, 0x57, 0x4e, 0x51, 0x4a, 0x37, 0x49, 0x46, 0x54,
};

// Inverse of the table above, built at compile time.
struct atkbd_unxlate {
    unsigned short v[128];
    constexpr atkbd_unxlate() : v()
    {
        // No set-2 code translates to 0x00, so v[0] keeps its zero. The 0xff entry for set-2 code
        // 0x00 is never looked up, because s1 stops at 127.
        for (int s1 = 0; s1 < 128; s1++)
            for (int s2 = 0; s2 < 128; s2++)
                if (atkbd_translate_set2[s2] == s1) {
                    v[s1] = (unsigned short)s2;
                    break;
                }
    }
};

// For each set-1 code a translating controller delivers, the set-2 code it came from.
static constexpr atkbd_unxlate atkbd_unxlate_built;
const unsigned short *const atkbd_unxlate_table = atkbd_unxlate_built.v;
// Spot checks of the inversion: the A key is 0x1c in set 2 and arrives as 0x1e, Escape is 0x76 and
// arrives as 0x01.
static_assert(atkbd_unxlate_built.v[0x1e] == 0x1c && atkbd_unxlate_built.v[0x01] == 0x76 &&
              atkbd_unxlate_built.v[0x1c] == 0x5a);

struct atkbd_map_entry {
    unsigned short index, keycode;
};

// Set 2 by scancode index: plain codes, 0xe0-prefixed codes at +0x80, codes
// 0x80-0xff at 0x100.
static constexpr atkbd_map_entry atkbd_set2_entries[] = {
    { 0x01, KEY_F9 }, { 0x02, KEY_F7 }, { 0x03, KEY_F5 }, { 0x04, KEY_F3 }, { 0x05, KEY_F1 },
    { 0x06, KEY_F2 }, { 0x07, KEY_F12 }, { 0x09, KEY_F10 }, { 0x0a, KEY_F8 }, { 0x0b, KEY_F6 },
    { 0x0c, KEY_F4 }, { 0x0d, KEY_TAB }, { 0x0e, KEY_GRAVE }, { 0x0f, KEY_KPEQUAL },
    { 0x11, KEY_LEFTALT }, { 0x12, KEY_LEFTSHIFT }, { 0x13, KEY_KATAKANAHIRAGANA },
    { 0x14, KEY_LEFTCTRL }, { 0x15, KEY_Q }, { 0x16, KEY_1 }, { 0x1a, KEY_Z }, { 0x1b, KEY_S },
    { 0x1c, KEY_A }, { 0x1d, KEY_W }, { 0x1e, KEY_2 }, { 0x21, KEY_C }, { 0x22, KEY_X },
    { 0x23, KEY_D }, { 0x24, KEY_E }, { 0x25, KEY_4 }, { 0x26, KEY_3 }, { 0x29, KEY_SPACE },
    { 0x2a, KEY_V }, { 0x2b, KEY_F }, { 0x2c, KEY_T }, { 0x2d, KEY_R }, { 0x2e, KEY_5 },
    { 0x31, KEY_N }, { 0x32, KEY_B }, { 0x33, KEY_H }, { 0x34, KEY_G }, { 0x35, KEY_Y },
    { 0x36, KEY_6 }, { 0x3a, KEY_M }, { 0x3b, KEY_J }, { 0x3c, KEY_U }, { 0x3d, KEY_7 },
    { 0x3e, KEY_8 }, { 0x41, KEY_COMMA }, { 0x42, KEY_K }, { 0x43, KEY_I }, { 0x44, KEY_O },
    { 0x45, KEY_0 }, { 0x46, KEY_9 }, { 0x49, KEY_DOT }, { 0x4a, KEY_SLASH }, { 0x4b, KEY_L },
    { 0x4c, KEY_SEMICOLON }, { 0x4d, KEY_P }, { 0x4e, KEY_MINUS }, { 0x51, KEY_RO },
    { 0x52, KEY_APOSTROPHE }, { 0x54, KEY_LEFTBRACE }, { 0x55, KEY_EQUAL }, { 0x58, KEY_CAPSLOCK },
    { 0x59, KEY_RIGHTSHIFT }, { 0x5a, KEY_ENTER }, { 0x5b, KEY_RIGHTBRACE }, { 0x5d, KEY_BACKSLASH },
    { 0x61, KEY_102ND }, { 0x64, KEY_HENKAN }, { 0x66, KEY_BACKSPACE }, { 0x67, KEY_MUHENKAN },
    { 0x69, KEY_KP1 }, { 0x6a, KEY_YEN }, { 0x6b, KEY_KP4 }, { 0x6c, KEY_KP7 }, { 0x6d, KEY_KPJPCOMMA },
    { 0x70, KEY_KP0 }, { 0x71, KEY_KPDOT }, { 0x72, KEY_KP2 }, { 0x73, KEY_KP5 }, { 0x74, KEY_KP6 },
    { 0x75, KEY_KP8 }, { 0x76, KEY_ESC }, { 0x77, KEY_NUMLOCK }, { 0x78, KEY_F11 }, { 0x79, KEY_KPPLUS },
    { 0x7a, KEY_KP3 }, { 0x7b, KEY_KPMINUS }, { 0x7c, KEY_KPASTERISK }, { 0x7d, KEY_KP9 },
    { 0x7e, KEY_SCROLLLOCK },
    // 0xe0-prefixed.
    { 0x090, KEY_SEARCH }, { 0x091, KEY_RIGHTALT }, { 0x092, ATKBD_KEY_NULL }, { 0x094, KEY_RIGHTCTRL },
    { 0x095, KEY_PREVIOUSSONG }, { 0x098, KEY_BOOKMARKS }, { 0x09f, KEY_LEFTMETA }, { 0x0a0, KEY_REFRESH },
    { 0x0a1, KEY_VOLUMEDOWN }, { 0x0a3, KEY_MUTE }, { 0x0a7, KEY_RIGHTMETA }, { 0x0a8, KEY_STOP },
    { 0x0ab, KEY_CALC }, { 0x0af, KEY_COMPOSE }, { 0x0b0, KEY_FORWARD }, { 0x0b2, KEY_VOLUMEUP },
    { 0x0b4, KEY_PLAYPAUSE }, { 0x0b7, KEY_POWER }, { 0x0b8, KEY_BACK }, { 0x0ba, KEY_HOMEPAGE },
    { 0x0bb, KEY_STOPCD }, { 0x0bf, KEY_SLEEP }, { 0x0c0, KEY_COMPUTER }, { 0x0c8, KEY_MAIL },
    { 0x0ca, KEY_KPSLASH }, { 0x0cd, KEY_NEXTSONG }, { 0x0d0, KEY_MEDIA }, { 0x0d9, ATKBD_KEY_NULL },
    { 0x0da, KEY_KPENTER }, { 0x0de, KEY_WAKEUP }, { 0x0e9, KEY_END }, { 0x0eb, KEY_LEFT },
    { 0x0ec, KEY_HOME }, { 0x0f0, KEY_INSERT }, { 0x0f1, KEY_DELETE }, { 0x0f2, KEY_DOWN },
    { 0x0f4, KEY_RIGHT }, { 0x0f5, KEY_UP }, { 0x0f7, KEY_PAUSE }, { 0x0fa, KEY_PAGEDOWN },
    { 0x0fc, KEY_SYSRQ }, { 0x0fd, KEY_PAGEUP }, { 0x0fe, KEY_PAUSE },
    // Codes 0x80-0xff.
    { 0x103, KEY_F7 }, { 0x104, KEY_SYSRQ },
};

// Set 3 is indexed by the code itself, without the shift set 2 applies to codes from 0x80 up: 0x8b
// is found at 0x8b.
static constexpr atkbd_map_entry atkbd_set3_entries[] = {
    { 0x07, KEY_F1 }, { 0x08, KEY_ESC }, { 0x0d, KEY_TAB }, { 0x0e, KEY_GRAVE }, { 0x0f, KEY_F2 },
    { 0x11, KEY_LEFTCTRL }, { 0x12, KEY_LEFTSHIFT }, { 0x13, KEY_102ND }, { 0x14, KEY_CAPSLOCK },
    { 0x15, KEY_Q }, { 0x16, KEY_1 }, { 0x17, KEY_F3 }, { 0x19, KEY_LEFTALT }, { 0x1a, KEY_Z },
    { 0x1b, KEY_S }, { 0x1c, KEY_A }, { 0x1d, KEY_W }, { 0x1e, KEY_2 }, { 0x1f, KEY_F4 },
    { 0x21, KEY_C }, { 0x22, KEY_X }, { 0x23, KEY_D }, { 0x24, KEY_E }, { 0x25, KEY_4 },
    { 0x26, KEY_3 }, { 0x27, KEY_F5 }, { 0x29, KEY_SPACE }, { 0x2a, KEY_V }, { 0x2b, KEY_F },
    { 0x2c, KEY_T }, { 0x2d, KEY_R }, { 0x2e, KEY_5 }, { 0x2f, KEY_F6 }, { 0x31, KEY_N },
    { 0x32, KEY_B }, { 0x33, KEY_H }, { 0x34, KEY_G }, { 0x35, KEY_Y }, { 0x36, KEY_6 },
    { 0x37, KEY_F7 }, { 0x39, KEY_RIGHTALT }, { 0x3a, KEY_M }, { 0x3b, KEY_J }, { 0x3c, KEY_U },
    { 0x3d, KEY_7 }, { 0x3e, KEY_8 }, { 0x3f, KEY_F8 }, { 0x41, KEY_COMMA }, { 0x42, KEY_K },
    { 0x43, KEY_I }, { 0x44, KEY_O }, { 0x45, KEY_0 }, { 0x46, KEY_9 }, { 0x47, KEY_F9 },
    { 0x49, KEY_DOT }, { 0x4a, KEY_SLASH }, { 0x4b, KEY_L }, { 0x4c, KEY_SEMICOLON },
    { 0x4d, KEY_P }, { 0x4e, KEY_MINUS }, { 0x4f, KEY_F10 }, { 0x52, KEY_APOSTROPHE },
    { 0x53, KEY_BACKSLASH }, { 0x54, KEY_LEFTBRACE }, { 0x55, KEY_EQUAL }, { 0x56, KEY_F11 },
    { 0x57, KEY_SYSRQ }, { 0x58, KEY_RIGHTCTRL }, { 0x59, KEY_RIGHTSHIFT }, { 0x5a, KEY_ENTER },
    { 0x5b, KEY_RIGHTBRACE }, { 0x5c, KEY_BACKSLASH }, { 0x5e, KEY_F12 }, { 0x5f, KEY_SCROLLLOCK },
    { 0x60, KEY_DOWN }, { 0x61, KEY_LEFT }, { 0x62, KEY_PAUSE }, { 0x63, KEY_UP },
    { 0x64, KEY_DELETE }, { 0x65, KEY_END }, { 0x66, KEY_BACKSPACE }, { 0x67, KEY_INSERT },
    { 0x69, KEY_KP1 }, { 0x6a, KEY_RIGHT }, { 0x6b, KEY_KP4 }, { 0x6c, KEY_KP7 },
    { 0x6d, KEY_PAGEDOWN }, { 0x6e, KEY_HOME }, { 0x6f, KEY_PAGEUP }, { 0x70, KEY_KP0 },
    { 0x71, KEY_KPDOT }, { 0x72, KEY_KP2 }, { 0x73, KEY_KP5 }, { 0x74, KEY_KP6 }, { 0x75, KEY_KP8 },
    { 0x76, KEY_NUMLOCK }, { 0x77, KEY_KPSLASH }, { 0x79, KEY_KPENTER }, { 0x7a, KEY_KP3 },
    { 0x7c, KEY_KPPLUS }, { 0x7d, KEY_KP9 }, { 0x7e, KEY_KPASTERISK }, { 0x84, KEY_KPMINUS },
    { 0x8b, KEY_LEFTMETA }, { 0x8c, KEY_RIGHTMETA }, { 0x8d, KEY_COMPOSE },
};

}

// Spreads a sparse entry list over a full table at compile time. Slots not listed stay 0, which is
// ATKBD_KEY_UNKNOWN, a repeated index takes the last entry, and an index past the table fails the
// build because the constructor runs in a constant expression.
struct atkbd_keymap {
    unsigned short v[ATKBD_KEYMAP_SIZE];
    template <unsigned long N>
    constexpr explicit atkbd_keymap(const atkbd_map_entry (&entries)[N]) : v()
    {
        for (const atkbd_map_entry &e : entries)
            v[e.index] = e.keycode;
    }
};

static constexpr atkbd_keymap atkbd_set2_built(atkbd_set2_entries);
static constexpr atkbd_keymap atkbd_set3_built(atkbd_set3_entries);
const unsigned short *const atkbd_set2_keycode = atkbd_set2_built.v;
const unsigned short *const atkbd_set3_keycode = atkbd_set3_built.v;
static_assert(atkbd_set2_built.v[0x01c] == KEY_A && atkbd_set2_built.v[0x05a] == KEY_ENTER &&
              atkbd_set2_built.v[0x076] == KEY_ESC && atkbd_set2_built.v[0x005] == KEY_F1 &&
              atkbd_set2_built.v[0x077] == KEY_NUMLOCK && atkbd_set2_built.v[0x103] == KEY_F7 &&
              atkbd_set2_built.v[0x0f5] == KEY_UP && atkbd_set2_built.v[0x0da] == KEY_KPENTER &&
              atkbd_set2_built.v[0x092] == ATKBD_KEY_NULL && atkbd_set2_built.v[0x0d9] == ATKBD_KEY_NULL);

extern "C" {

struct atkbd_scroll_key {
    unsigned short keycode;
    unsigned char set2;
};
// In C++ a const object has internal linkage unless it was first declared extern, so these
// declarations are what make the definitions below visible to other files.
extern const struct atkbd_scroll_key atkbd_scroll_keys[7];
extern const unsigned char xl_table[6];
extern const struct dmi_system_id atkbd_dmi_quirk_table[];

const struct atkbd_scroll_key atkbd_scroll_keys[7] = {
    { ATKBD_SCR_1, 0xc5 }, { ATKBD_SCR_2, 0x9d }, { ATKBD_SCR_4, 0xa4 }, { ATKBD_SCR_8, 0x9b },
    { ATKBD_SCR_CLICK, 0xe0 }, { ATKBD_SCR_LEFT, 0xcb }, { ATKBD_SCR_RIGHT, 0xd2 },
};

// The order fixes the bit numbers in xl_bit, as both atkbd_need_xlate and atkbd_calculate_xl_bit
// use the position here as the bit. These are bytes that can be either a keyboard message or the
// break of a translated key, such as 0xfa for ACK or the release of 0x7a.
const unsigned char xl_table[6] = {
    ATKBD_RET_BAT, ATKBD_RET_ERR, ATKBD_RET_ACK, ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL,
};

// Milliseconds, in ascending order, which the search in atkbd_set_repeat_rate needs. The position
// is what is sent: five bits for the period, and two bits above them for the delay.
static const unsigned short atkbd_periods[32] = {
    33, 37, 42, 46, 50, 54, 58, 63, 67, 75, 83, 92, 100, 109, 116, 125,
    133, 149, 167, 182, 200, 217, 232, 250, 270, 303, 333, 370, 400, 435, 470, 500,
};
static const unsigned short atkbd_delays[4] = { 250, 500, 750, 1000 };

// --- Platform quirks -----------------------------------------------------------------------

static void (*atkbd_platform_fixup)(struct atkbd *, const void *data);
// The fixup pointers and the flag below are set by the DMI callbacks in atkbd_init before the
// driver is registered, and are then shared by all keyboards and read without a lock.
static const void *atkbd_platform_fixup_data;
static unsigned int (*atkbd_platform_scancode_fixup)(struct atkbd *, unsigned int);
static bool atkbd_skip_deactivate;

// The list ends with -1U.
static void atkbd_apply_forced_release_keylist(struct atkbd *atkbd, const void *data)
{
    // The lists are written for set 2, which is also what a translated port reports. In set 3 the
    // same numbers would name other keys.
    if (atkbd->set != 2)
        return;
    // Entries are indices into the keycode table, so on a translated port 0x85 means code 0x05
    // after an 0xe0 prefix. This adds to the mask and clears nothing from it.
    for (const unsigned int *keys = (const unsigned int *)data; *keys != -1U; keys++)
        __set_bit(*keys, atkbd->force_release_mask);
}

// Turns a prefixed make of these three codes into the break of the plain code. For 0xe0 0x64 the
// prefix is dropped and the code becomes 0xe4. The interrupt handler then splits that into release
// and 0x64, and looks up index 0x64 instead of 0xe4. It must therefore run before the translation
// step, which reads emul.
static unsigned int atkbd_oqo_01plus_scancode_fixup(struct atkbd *atkbd, unsigned int code)
{
    if (atkbd->translated && atkbd->emul == 1 && (code == 0x64 || code == 0x65 || code == 0x66)) {
        atkbd->emul = 0;
        code |= 0x80;
    }
    return code;
}

static const unsigned int atkbd_dell_laptop_forced_release_keys[] = {
    0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8f, 0x93, -1U
};
static const unsigned int atkbd_hp_forced_release_keys[] = { 0x94, -1U };
static const unsigned int atkbd_volume_forced_release_keys[] = { 0xae, 0xb0, -1U };
static const unsigned int atkbd_samsung_forced_release_keys[] = {
    0x82, 0x83, 0x84, 0x86, 0x88, 0x89, 0xb3, 0xf7, 0xf9, -1U
};
static const unsigned int atkbd_amilo_pi3525_forced_release_keys[] = {
    0x20, 0xa0, 0x2e, 0xae, 0x30, 0xb0, -1U
};
static const unsigned int atkbd_amilo_xi3650_forced_release_keys[] = {
    0x67, 0xed, 0x90, 0xa2, 0x99, 0xa4, 0xae, 0xb0, -1U
};
static const unsigned int atkdb_soltech_ta12_forced_release_keys[] = { 0xa0, 0xae, 0xb0, -1U };

// Only records the list, since no keyboard exists yet; atkbd_set_keycode_table applies it at each
// rebuild. Returning nonzero ends the DMI scan, so the first matching machine entry is the one
// that counts.
static int atkbd_setup_forced_release(const struct dmi_system_id *id)
{
    atkbd_platform_fixup = atkbd_apply_forced_release_keylist;
    atkbd_platform_fixup_data = id->driver_data;
    return 1;
}

static int atkbd_setup_scancode_fixup(const struct dmi_system_id *id)
{
    // Here driver_data carries a function, not a list. The cast must match the type of the
    // function named in the quirk table, as the compiler can't check it through the void pointer.
    atkbd_platform_scancode_fixup = (unsigned int (*)(struct atkbd *, unsigned int))id->driver_data;
    return 1;
}

static int atkbd_deactivate_fixup(const struct dmi_system_id *)
{
    atkbd_skip_deactivate = true;
    return 1;
}

#define ATKBD_QUIRK(m1, m2, fn, data) \
    { .callback = fn, .matches = { m1, m2 }, .driver_data = (void *)(data) }
#define ATKBD_SYSQ(v, p, fn, data) \
    ATKBD_QUIRK(DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p), fn, data)

const struct dmi_system_id atkbd_dmi_quirk_table[] = {
    ATKBD_QUIRK(DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc."), DMI_MATCH(DMI_CHASSIS_TYPE, "8"),
                atkbd_setup_forced_release, atkbd_dell_laptop_forced_release_keys),
    ATKBD_QUIRK(DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"), DMI_MATCH(DMI_CHASSIS_TYPE, "8"),
                atkbd_setup_forced_release, atkbd_dell_laptop_forced_release_keys),
    ATKBD_SYSQ("Hewlett-Packard", "HP 2133", atkbd_setup_forced_release, atkbd_hp_forced_release_keys),
    ATKBD_SYSQ("Hewlett-Packard", "Pavilion ZV6100", atkbd_setup_forced_release,
                atkbd_volume_forced_release_keys),
    ATKBD_SYSQ("Hewlett-Packard", "Presario R4000", atkbd_setup_forced_release,
                atkbd_volume_forced_release_keys),
    ATKBD_SYSQ("Hewlett-Packard", "Presario R4100", atkbd_setup_forced_release,
                atkbd_volume_forced_release_keys),
    ATKBD_SYSQ("Hewlett-Packard", "Presario R4200", atkbd_setup_forced_release,
                atkbd_volume_forced_release_keys),
    ATKBD_SYSQ("INVENTEC", "SYMPHONY 6.0/7.0", atkbd_setup_forced_release,
                atkbd_volume_forced_release_keys),
    ATKBD_SYSQ("SAMSUNG ELECTRONICS CO., LTD.", "NC10", atkbd_setup_forced_release,
                atkbd_samsung_forced_release_keys),
    ATKBD_SYSQ("SAMSUNG ELECTRONICS CO., LTD.", "NC20", atkbd_setup_forced_release,
                atkbd_samsung_forced_release_keys),
    ATKBD_SYSQ("SAMSUNG ELECTRONICS CO., LTD.", "SQ45S70S", atkbd_setup_forced_release,
                atkbd_samsung_forced_release_keys),
    ATKBD_SYSQ("FUJITSU SIEMENS", "AMILO Pa 1510", atkbd_setup_forced_release,
                atkbd_volume_forced_release_keys),
    ATKBD_SYSQ("FUJITSU SIEMENS", "AMILO Pi 3525", atkbd_setup_forced_release,
                atkbd_amilo_pi3525_forced_release_keys),
    ATKBD_SYSQ("FUJITSU SIEMENS", "AMILO Xi 3650", atkbd_setup_forced_release,
                atkbd_amilo_xi3650_forced_release_keys),
    ATKBD_SYSQ("Soltech Corporation", "TA12", atkbd_setup_forced_release,
                atkdb_soltech_ta12_forced_release_keys),
    ATKBD_SYSQ("OQO", "ZEPTO", atkbd_setup_scancode_fixup, atkbd_oqo_01plus_scancode_fixup),
    ATKBD_SYSQ("LG Electronics", "LW25-B7HV", atkbd_deactivate_fixup, nullptr),
    ATKBD_SYSQ("LG Electronics", "P1-J273B", atkbd_deactivate_fixup, nullptr),
    {},
};

// --- Receiving ---------------------------------------------------------------------------------

static bool atkbd_need_xlate(unsigned long xl_bit, unsigned char code)
{
    // Prefixes keep their top bit. Stripped, 0xe0 would be taken for the release of code 0x60 and
    // the code after it would lose its prefix.
    if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1)
        return false;
    // With the bit set the key's make came before, so the byte is its break and is translated.
    // With it clear the byte is a message: 0xfa after a 0x7a make is a key release, and otherwise
    // an ACK.
    for (unsigned int i = 0; i < ARRAY_SIZE(xl_table); i++)
        if (code == xl_table[i])
            return test_bit(i, &xl_bit);
    return true;
}

// Whether each of the special codes' make came last decides whether it is
// a key or a message of the keyboard.
static void atkbd_calculate_xl_bit(struct atkbd *atkbd, unsigned char code)
{
    // Compares only the low seven bits, so that make and break of a code find the same entry: 0x7a
    // sets the ACK bit and 0xfa clears it again.
    for (unsigned int i = 0; i < ARRAY_SIZE(xl_table); i++) {
        if (!((code ^ xl_table[i]) & 0x7f)) {
            if (code & 0x80)
                __clear_bit(i, &atkbd->xl_bit);
            else
                __set_bit(i, &atkbd->xl_bit);
            break;
        }
    }
}

// Folds set, code and prefix into one table index. In set 2 the code 0x1c stays 0x1c, 0xe0 0x75
// becomes 0xf5, and 0x83 becomes 0x103, because bit 7 moves up to bit 8 and leaves bit 7 free for
// the prefix. In set 3 the code keeps its bits and a prefix adds 0x100.
static unsigned int atkbd_scancode_index(unsigned char set, unsigned int code, bool e0)
{
    if (set == 3)
        return e0 ? code | 0x100 : code;
    code = (code & 0x7f) | ((code & 0x80) << 1);
    return e0 ? code | 0x80 : code;
}

static unsigned int atkbd_compat_scancode(struct atkbd *atkbd, unsigned int code)
{
    return atkbd_scancode_index(atkbd->set, code, atkbd->emul == 1);
}

// Decodes one byte per call, so whatever a multi-byte sequence needs is kept in emul, release and
// xl_bit between calls. The byte goes first to a pending command, then through the translation
// step, the message switch and the table lookup.
static irqreturn_t atkbd_interrupt(struct serio *serio, unsigned char data, unsigned int flags)
{
    auto *atkbd = (struct atkbd *)serio_get_drvdata(serio);
    struct input_dev *dev = atkbd->dev;
    unsigned int code = data;
    int scroll = 0, hscroll = 0, click = -1;
    int value;
    unsigned short keycode;

    dev_dbg(&serio->dev, "Received %02x flags %02x\n", data, flags);
    // Command replies are taken out before the enabled test, because the driver sends most of its
    // commands while the keyboard is disabled and ps2_command would otherwise time out.
    if (unlikely(atkbd->ps2dev.flags & PS2_FLAG_ACK))
        if (ps2_handle_ack(&atkbd->ps2dev, data))
            goto out;
    if (unlikely(atkbd->ps2dev.flags & PS2_FLAG_CMD))
        if (ps2_handle_response(&atkbd->ps2dev, data))
            goto out;
    if (!atkbd->enabled)
        goto out;

    // The byte as received, before a platform fixup changes it. The device declares MSC_RAW only
    // when softraw is off, and otherwise the input layer drops this event.
    input_event(dev, EV_MSC, MSC_RAW, code);
    if (atkbd_platform_scancode_fixup)
        code = atkbd_platform_scancode_fixup(atkbd, code);

    if (atkbd->translated) {
        // After a prefix the byte is a key code, so it is split without asking atkbd_need_xlate:
        // 0x9d becomes release with code 0x1d. Without a prefix the ambiguous bytes are checked
        // first.
        if (atkbd->emul || atkbd_need_xlate(atkbd->xl_bit, (unsigned char)code)) {
            atkbd->release = code >> 7;
            code &= 0x7f;
        }
        // Uses data, not code, because code may have lost its top bit by now. It also has to
        // follow atkbd_need_xlate, which needs the state from before this byte.
        if (!atkbd->emul)
            atkbd_calculate_xl_bit(atkbd, data);
    }

    switch (code) {
    case ATKBD_RET_BAT:
        // Re-plugged or reset behind our back: configure it again.
        atkbd->enabled = false;
        // The flag is cleared directly above, because atkbd_disable would pause the receive path
        // this handler is running on. Bytes are dropped from here until atkbd_reconnect enables
        // the keyboard again.
        serio_reconnect(atkbd->ps2dev.serio);
        goto out;
    case ATKBD_RET_EMUL0:
        atkbd->emul = 1;
        goto out;
    case ATKBD_RET_EMUL1:
        atkbd->emul = 2;
        goto out;
    // Leaves through out, which skips the reset of release below. The flag and a pending prefix
    // both reach the next byte, so 0xe0 0xf0 0x75 is the release of index 0xf5.
    case ATKBD_RET_RELEASE:
        atkbd->release = true;
        goto out;
    case ATKBD_RET_ACK:
    case ATKBD_RET_NAK:
        if (printk_ratelimit())
            dev_warn(&serio->dev,
                     "Spurious %s on %s. Some program might be trying to access hardware directly.\n",
                     data == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
        goto out;
    case ATKBD_RET_ERR:
        atkbd->err_count++;
        dev_dbg(&serio->dev, "Keyboard on %s reports too many keys pressed.\n", serio->phys);
        goto out;
    }

    // The index must be taken before emul is counted down, since it depends on emul being 1. Pause
    // arrives translated as 0xe1 0x1d 0x45: 0xe1 sets emul to 2, 0x1d lowers it to 1 and is
    // dropped, and 0x45 is looked up as 0xc5, which holds KEY_PAUSE, while emul falls to 0.
    code = atkbd_compat_scancode(atkbd, code);
    if (atkbd->emul && --atkbd->emul)
        goto out;

    keycode = atkbd->keycode[code];
    // The scan code goes out before the key event and in the same report, so a reader can tell
    // which code produced the key. It is sent for unknown keys too, which is what lets a user find
    // the code to map.
    if (keycode != ATKBD_KEY_NULL)
        input_event(dev, EV_MSC, MSC_SCAN, code);

    switch (keycode) {
    case ATKBD_KEY_NULL:
        break;
    case ATKBD_KEY_UNKNOWN:
        dev_warn(&serio->dev, "Unknown key %s (%s set %d, code %#x on %s).\n",
                 atkbd->release ? "released" : "pressed", atkbd->translated ? "translated" : "raw",
                 atkbd->set, code, serio->phys);
        dev_warn(&serio->dev, "Use 'setkeycodes %s%02x <keycode>' to make it known.\n",
                 code & 0x80 ? "e0" : "", code & 0x7f);
        input_sync(dev);
        break;
    case ATKBD_SCR_1:
        scroll = 1;
        break;
    case ATKBD_SCR_2:
        scroll = 2;
        break;
    case ATKBD_SCR_4:
        scroll = 4;
        break;
    case ATKBD_SCR_8:
        scroll = 8;
        break;
    case ATKBD_SCR_CLICK:
        click = !atkbd->release;
        break;
    case ATKBD_SCR_LEFT:
        hscroll = -1;
        break;
    case ATKBD_SCR_RIGHT:
        hscroll = 1;
        break;
    default:
        // A break gives 0 and a first make 1. A make of a key the input device already holds down
        // is the keyboard's own repeat, 2. With the default delay of 250 ms, a second make of the
        // same code within 125 ms counts as 1. In softrepeat mode each make gives 1.
        if (atkbd->release) {
            value = 0;
            atkbd->last = 0;
        } else if (!atkbd->softrepeat && test_bit(keycode, dev->key)) {
            // A second make of a held key soon after the first is a press.
            value = time_before(jiffies, atkbd->time) && atkbd->last == code ? 1 : 2;
        } else {
            value = 1;
            atkbd->last = code;
            atkbd->time = jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_DELAY]) / 2;
        }
        input_event(dev, EV_KEY, keycode, value);
        input_sync(dev);
        // For keys that send no break. The release gets a sync of its own, so that readers see the
        // press and the release in two reports.
        if (value && test_bit(code, atkbd->force_release_mask)) {
            input_report_key(dev, keycode, 0);
            input_sync(dev);
        }
    }

    // Direction for the vertical wheel comes from make or break: the make of ATKBD_SCR_2 scrolls
    // by 2 and its break by -2. The horizontal codes carry their sign already. For an ordinary key
    // the values here are 0 and click stays -1.
    if (atkbd->scroll) {
        if (click != -1)
            input_report_key(dev, BTN_MIDDLE, click);
        input_report_rel(dev, REL_WHEEL, atkbd->release ? -scroll : scroll);
        input_report_rel(dev, REL_HWHEEL, hscroll);
        input_sync(dev);
    }
    // Reached once a complete code has been handled. Left set, it would turn the next raw make
    // into a release.
    atkbd->release = false;
out:
    return IRQ_HANDLED;
}

// --- LEDs and rate ------------------------------------------------------------------------------

static int atkbd_set_repeat_rate(struct atkbd *atkbd)
{
    // Rounds each request up to the next value the keyboard knows, or down to the largest if it is
    // beyond the table, and writes the result back so the device shows the real rate. A period of
    // 40 ms and a delay of 300 ms become 42 (i = 2) and 500 (j = 1), sent as 2 | (1 << 5) = 0x22.
    struct input_dev *dev = atkbd->dev;
    int i = 0, j = 0;
    while (i < 31 && atkbd_periods[i] < dev->rep[REP_PERIOD])
        i++;
    dev->rep[REP_PERIOD] = atkbd_periods[i];
    while (j < 3 && atkbd_delays[j] < dev->rep[REP_DELAY])
        j++;
    dev->rep[REP_DELAY] = atkbd_delays[j];
    unsigned char param = (unsigned char)(i | (j << 5));
    return ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

static int atkbd_set_leds(struct atkbd *atkbd)
{
    struct input_dev *dev = atkbd->dev;
    unsigned char param[2];
    // Sends the full LED state from the input device instead of a single change, so requests can
    // be merged and a reconnect can restore the LEDs with the same call.
    param[0] = (unsigned char)((test_bit(LED_SCROLLL, dev->led) ? 1 : 0) |
                               (test_bit(LED_NUML, dev->led) ? 2 : 0) |
                               (test_bit(LED_CAPSL, dev->led) ? 4 : 0));
    if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_SETLEDS))
        return -1;
    if (atkbd->extra) {
        param[0] = 0;
        param[1] = (unsigned char)((test_bit(LED_COMPOSE, dev->led) ? 0x01 : 0) |
                                   (test_bit(LED_SLEEP, dev->led) ? 0x02 : 0) |
                                   (test_bit(LED_SUSPEND, dev->led) ? 0x04 : 0) |
                                   (test_bit(LED_MISC, dev->led) ? 0x10 : 0) |
                                   (test_bit(LED_MUTE, dev->led) ? 0x20 : 0));
        if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_EX_SETLEDS))
            return -1;
    }
    return 0;
}

static void atkbd_event_work(struct work_struct *work)
{
    struct atkbd *atkbd = container_of(to_delayed_work(work), struct atkbd, event_work);
    // Runs in process context because ps2_command sleeps. The mutex keeps dev from being swapped
    // by a sysfs store while its LEDs and rate are read.
    mutex_lock(&atkbd->mutex);
    if (!atkbd->enabled) {
        // A reconnect is under way: the request waits for it.
        schedule_delayed_work(&atkbd->event_work, msecs_to_jiffies(100));
    } else {
        // Each bit is cleared before its state is read and sent. A request that arrives during the
        // command sets the bit again and schedules another run, so the last state is not lost.
        if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &atkbd->event_mask))
            atkbd_set_leds(atkbd);
        if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &atkbd->event_mask))
            atkbd_set_repeat_rate(atkbd);
    }
    mutex_unlock(&atkbd->mutex);
}

// Requests within 50 ms of each other are sent by one run of the work.
static void atkbd_schedule_event_work(struct atkbd *atkbd, int event_bit)
{
    // After a quiet spell the work runs at once. If a request follows 10 ms later it is queued for
    // 50 ms on, and one at 30 ms finds the work pending and just sets its bit.
    unsigned long delay = msecs_to_jiffies(50);
    if (time_after(jiffies, atkbd->event_jiffies + delay))
        delay = 0;
    atkbd->event_jiffies = jiffies;
    // The bit must be visible before the work is scheduled. If the work is already running and the
    // schedule comes first, it could finish without seeing the request.
    set_bit(event_bit, &atkbd->event_mask);
    smp_mb();
    schedule_delayed_work(&atkbd->event_work, delay);
}

// Called by the input layer, where sleeping is not allowed, so it only notes what changed; the
// work reads the values from the device later. In softrepeat mode a rate change is accepted
// without telling the keyboard.
static int atkbd_event(struct input_dev *dev, unsigned int type, unsigned int, int)
{
    auto *atkbd = (struct atkbd *)input_get_drvdata(dev);
    if (!atkbd->write)
        return -1;
    switch (type) {
    case EV_LED:
        atkbd_schedule_event_work(atkbd, ATKBD_LED_EVENT_BIT);
        return 0;
    case EV_REP:
        if (!atkbd->softrepeat)
            atkbd_schedule_event_work(atkbd, ATKBD_REP_EVENT_BIT);
        return 0;
    }
    return -1;
}

// --- Enabling, probing, the set -------------------------------------------------------------------

static inline void atkbd_enable(struct atkbd *atkbd)
{
    // Pausing the port keeps atkbd_interrupt from running while the flag changes. Once
    // atkbd_disable has returned, no byte is still being decoded with the old value.
    serio_pause_rx(atkbd->ps2dev.serio);
    atkbd->enabled = true;
    serio_continue_rx(atkbd->ps2dev.serio);
}

static inline void atkbd_disable(struct atkbd *atkbd)
{
    serio_pause_rx(atkbd->ps2dev.serio);
    atkbd->enabled = false;
    serio_continue_rx(atkbd->ps2dev.serio);
}

static int atkbd_activate(struct atkbd *atkbd)
{
    if (ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_ENABLE)) {
        dev_err(&atkbd->ps2dev.serio->dev, "Failed to enable keyboard on %s\n",
                atkbd->ps2dev.serio->phys);
        return -1;
    }
    return 0;
}

static void atkbd_deactivate(struct atkbd *atkbd)
{
    if (ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_DIS))
        dev_err(&atkbd->ps2dev.serio->dev, "Failed to deactivate keyboard on %s\n",
                atkbd->ps2dev.serio->phys);
}

// Finds out whether a keyboard is there and stores its id; nonzero means the port should not be
// used. On the normal path the keyboard is left deactivated, so that keystrokes don't mix with the
// set selection that follows, and atkbd_activate has to turn it on again.
static int atkbd_probe(struct atkbd *atkbd)
{
    struct ps2dev *ps2dev = &atkbd->ps2dev;
    unsigned char param[2];
    if (atkbd_reset)
        if (ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_BAT))
            dev_warn(&ps2dev->serio->dev, "keyboard reset failed on %s\n", ps2dev->serio->phys);

    param[0] = param[1] = 0xa5;
    if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
        // Some keyboards never answer get-ID but take the LEDs.
        param[0] = 0;
        if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
            return -1;
        // Made-up id for a keyboard that did not answer get-ID. This path returns before the
        // deactivate command.
        atkbd->id = 0xabba;
        return 0;
    }
    // Something answered but is no keyboard, for example a mouse on the same kind of port.
    if (!ps2_is_keyboard_id(param[0]))
        return -1;
    atkbd->id = (unsigned short)((param[0] << 8) | param[1]);
    if (atkbd->id == 0xaca1 && atkbd->translated) {
        dev_err(&ps2dev->serio->dev,
                "NCD terminal keyboards are only supported on non-translating controllers. Use i8042.direct=1 to disable translation.\n");
        return -1;
    }
    if (!atkbd_skip_deactivate)
        atkbd_deactivate(atkbd);
    return 0;
}

// Returns the set the keyboard ended up in, which may differ from target_set, and updates extra on
// the way. Callers must store the result and build the keycode table from it, not from the set
// they asked for.
static int atkbd_select_set(struct atkbd *atkbd, int target_set, int allow_extra)
{
    struct ps2dev *ps2dev = &atkbd->ps2dev;
    unsigned char param[2];
    // Cleared first, so that extra is true afterwards only if the keyboard accepted the extended
    // mode in this call.
    atkbd->extra = false;
    // The controller converts from set 2, so on such a port no other set or extended mode is tried
    // and no command is sent.
    if (atkbd->translated)
        return 2;
    if (atkbd->id == 0xaca1) {
        param[0] = 3;
        ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
        return 3;
    }
    if (allow_extra) {
        param[0] = 0x71;
        if (!ps2_command(ps2dev, param, ATKBD_CMD_EX_ENABLE)) {
            atkbd->extra = true;
            return 2;
        }
    }
    if (atkbd_terminal) {
        ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MB);
        return 3;
    }
    if (target_set != 3)
        return 2;
    // A keyboard that answers this command is kept in set 2 and takes the id it reports here in
    // place of the one from atkbd_probe.
    if (!ps2_command(ps2dev, param, ATKBD_CMD_OK_GETID)) {
        atkbd->id = (unsigned short)((param[0] << 8) | param[1]);
        return 2;
    }
    param[0] = 3;
    if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
        return 2;
    // Accepting the set command does not prove that the set changed, so the keyboard is asked
    // which one it is in.
    param[0] = 0;
    if (ps2_command(ps2dev, param, ATKBD_CMD_GSCANSET))
        return 2;
    if (param[0] != 3) {
        // The keyboard stays in set 2, and its codes are read as such.
        param[0] = 2;
        ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
        return 2;
    }
    ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MBR);
    return 3;
}

// Turns the LEDs off and sends rate byte 0, which stands for 33 ms and 250 ms, the same values
// atkbd_set_device_attrs gives a new input device. Keyboard and device thus start out in
// agreement.
static int atkbd_reset_state(struct atkbd *atkbd)
{
    struct ps2dev *ps2dev = &atkbd->ps2dev;
    unsigned char param[1] = { 0 };
    if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
        return -1;
    param[0] = 0;
    if (ps2_command(ps2dev, param, ATKBD_CMD_SETREP))
        return -1;
    return 0;
}

// Rebuilds the lookup table and the forced-release mask from set, translated and scroll, so those
// must be final first. Mappings changed by the user and a mask written through sysfs are lost
// here.
static void atkbd_set_keycode_table(struct atkbd *atkbd)
{
    memset(atkbd->keycode, 0, sizeof(atkbd->keycode));
    bitmap_zero(atkbd->force_release_mask, ATKBD_KEYMAP_SIZE);
    if (atkbd->translated) {
        for (unsigned int i = 0; i < 128; i++) {
            // The table is indexed by what arrives, set-1 codes, but the key list is in set 2.
            // Code 0x48 comes from 0x75, so index 0x48 gets KEY_KP8 and index 0xc8, the prefixed
            // form, gets KEY_UP from 0xf5.
            unsigned int scancode = atkbd_unxlate_table[i];
            atkbd->keycode[i] = atkbd_set2_keycode[scancode];
            atkbd->keycode[i | 0x80] = atkbd_set2_keycode[scancode | 0x80];
            // Scroll codes replace the normal key of the prefixed slot. For ATKBD_SCR_1 the value
            // 0xc5 matches i = 0x0b, which came from 0x45, so index 0x8b is overwritten.
            if (atkbd->scroll)
                for (const auto &s : atkbd_scroll_keys)
                    if ((scancode | 0x80) == s.set2)
                        atkbd->keycode[i | 0x80] = s.keycode;
        }
    } else if (atkbd->set == 3) {
        memcpy(atkbd->keycode, atkbd_set3_keycode, sizeof(atkbd->keycode));
    } else {
        memcpy(atkbd->keycode, atkbd_set2_keycode, sizeof(atkbd->keycode));
        if (atkbd->scroll)
            for (const auto &s : atkbd_scroll_keys)
                atkbd->keycode[atkbd_scancode_index(atkbd->set, s.set2, false)] = s.keycode;
    }
    // The Hangeul and Hanja keys send no break code. Their places do not
    // depend on a prefix the keyboard may have sent before a rebuild.
    unsigned int scancode = atkbd_scancode_index(atkbd->set, ATKBD_RET_HANGEUL, false);
    // Index 0x172 for Hangeul and 0x171 for Hanja, or 0xf2 and 0xf1 in set 3. On a translated port
    // 0xf2 gets here only when no 0x72 make is outstanding; otherwise it is the break of 0x72.
    atkbd->keycode[scancode] = KEY_HANGEUL;
    __set_bit(scancode, atkbd->force_release_mask);
    scancode = atkbd_scancode_index(atkbd->set, ATKBD_RET_HANJA, false);
    atkbd->keycode[scancode] = KEY_HANJA;
    __set_bit(scancode, atkbd->force_release_mask);
    // Last, because the fixup adds to the mask that was cleared above.
    if (atkbd_platform_fixup)
        atkbd_platform_fixup(atkbd, atkbd_platform_fixup_data);
}

// Describes the keyboard to the input layer. It must run after atkbd_set_keycode_table, as the key
// bits come from the finished table, and before the device is registered. It writes to the device
// atkbd->dev points to, which atkbd_swap_device changes.
static void atkbd_set_device_attrs(struct atkbd *atkbd)
{
    struct input_dev *input_dev = atkbd->dev;
    if (atkbd->extra)
        snprintf(atkbd->name, sizeof(atkbd->name), "AT Set 2 Extra keyboard");
    else
        snprintf(atkbd->name, sizeof(atkbd->name), "AT %s Set %d keyboard",
                 atkbd->translated ? "Translated" : "Raw", atkbd->set);
    snprintf(atkbd->phys, sizeof(atkbd->phys), "%s/input0", atkbd->ps2dev.serio->phys);
    input_dev->name = atkbd->name;
    input_dev->phys = atkbd->phys;
    input_dev->id.bustype = BUS_I8042;
    input_dev->id.vendor = 0x0001;
    input_dev->id.product = atkbd->translated ? 1 : atkbd->set;
    input_dev->id.version = atkbd->id;
    input_dev->event = atkbd_event;
    input_dev->dev.parent = &atkbd->ps2dev.serio->dev;
    input_set_drvdata(input_dev, atkbd);

    input_dev->evbit[0] = BIT_MASK(EV_KEY) | BIT_MASK(EV_REP) | BIT_MASK(EV_MSC);
    // LEDs are offered only if the port can send, as atkbd_event would refuse them otherwise.
    if (atkbd->write) {
        input_dev->evbit[0] |= BIT_MASK(EV_LED);
        input_dev->ledbit[0] = BIT_MASK(LED_NUML) | BIT_MASK(LED_CAPSL) | BIT_MASK(LED_SCROLLL);
    }
    if (atkbd->extra)
        input_dev->ledbit[0] |= BIT_MASK(LED_COMPOSE) | BIT_MASK(LED_SUSPEND) |
                                BIT_MASK(LED_SLEEP) | BIT_MASK(LED_MUTE) | BIT_MASK(LED_MISC);
    // Filled in when the keyboard repeats by itself. In softrepeat mode both stay 0 on a new
    // device, which tells the input layer to do the repeating.
    if (!atkbd->softrepeat) {
        input_dev->rep[REP_DELAY] = 250;
        input_dev->rep[REP_PERIOD] = 33;
    }
    input_dev->mscbit[0] = atkbd->softraw ? BIT_MASK(MSC_SCAN) : BIT_MASK(MSC_RAW) | BIT_MASK(MSC_SCAN);
    if (atkbd->scroll) {
        input_dev->evbit[0] |= BIT_MASK(EV_REL);
        input_dev->relbit[0] = BIT_MASK(REL_WHEEL) | BIT_MASK(REL_HWHEEL);
        __set_bit(BTN_MIDDLE, input_dev->keybit);
    }
    input_dev->keycode = atkbd->keycode;
    input_dev->keycodesize = sizeof(unsigned short);
    input_dev->keycodemax = ARRAY_SIZE(atkbd_set2_built.v);
    for (unsigned int i = 0; i < ATKBD_KEYMAP_SIZE; i++)
        if (atkbd->keycode[i] != KEY_RESERVED && atkbd->keycode[i] != ATKBD_KEY_NULL &&
            atkbd->keycode[i] < ATKBD_SPECIAL)
            __set_bit(atkbd->keycode[i], input_dev->keybit);
}

extern const struct attribute_group atkbd_attribute_group;

// --- Binding ----------------------------------------------------------------------------------

static void atkbd_cleanup(struct serio *serio)
{
    // Stops key decoding, then puts the keyboard back to its default settings. Nothing is freed
    // here.
    auto *atkbd = (struct atkbd *)serio_get_drvdata(serio);
    atkbd_disable(atkbd);
    ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_DEF);
}

// Undoes a connected keyboard whose files are gone (or were never made).
static void atkbd_teardown(struct serio *serio, struct atkbd *atkbd)
{
    atkbd_disable(atkbd);
    input_unregister_device(atkbd->dev);
    // The device is gone: no new request; the last one is cancelled.
    cancel_delayed_work_sync(&atkbd->event_work);
    serio_close(serio);
    serio_set_drvdata(serio, nullptr);
    kfree(atkbd);
}

static void atkbd_disconnect(struct serio *serio)
{
    auto *atkbd = (struct atkbd *)serio_get_drvdata(serio);
    // The files go first: removal waits for a store that is still running, and such a store uses
    // atkbd and may be replacing its input device.
    sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
    atkbd_teardown(serio, atkbd);
}

static int atkbd_connect(struct serio *serio, struct serio_driver *drv)
{
    auto *atkbd = (struct atkbd *)kzalloc(sizeof(struct atkbd), GFP_KERNEL);
    struct input_dev *dev = input_allocate_device();
    int err = -ENOMEM;
    // Both allocations are checked together. fail1 frees whichever succeeded, and both free
    // functions accept null.
    if (!atkbd || !dev)
        goto fail1;
    atkbd->dev = dev;
    ps2_init(&atkbd->ps2dev, serio);
    INIT_DELAYED_WORK(&atkbd->event_work, atkbd_event_work);
    mutex_init(&atkbd->mutex);
    // A serial port adapter matches neither case, so write stays false and the keyboard is used in
    // listen-only mode as set 2.
    switch (serio->id.type) {
    case SERIO_8042_XL:
        atkbd->translated = true;
        [[fallthrough]];
    case SERIO_8042:
        if (serio->write)
            atkbd->write = true;
        break;
    }
    atkbd->softraw = atkbd_softraw;
    atkbd->softrepeat = atkbd_softrepeat;
    atkbd->scroll = atkbd_scroll;
    if (atkbd->softrepeat)
        atkbd->softraw = true;
    // Must be set before serio_open, because bytes can arrive as soon as the port is open and the
    // interrupt handler starts by reading this pointer. They are not decoded yet, since enabled is
    // still false.
    serio_set_drvdata(serio, atkbd);
    err = serio_open(serio, drv);
    if (err)
        goto fail2;
    if (atkbd->write) {
        if (atkbd_probe(atkbd)) {
            err = -ENODEV;
            goto fail3;
        }
        atkbd->set = (unsigned char)atkbd_select_set(atkbd, atkbd_set, atkbd_extra);
        atkbd_reset_state(atkbd);
    } else {
        atkbd->set = 2;
        atkbd->id = 0xab00;
    }
    atkbd_set_keycode_table(atkbd);
    atkbd_set_device_attrs(atkbd);
    atkbd_enable(atkbd);
    if (serio->write)
        atkbd_activate(atkbd);
    atkbd_detail::connect_unregistered_pause.reached(serio);
    err = input_register_device(atkbd->dev);
    if (err)
        goto fail3;
    // The files come last: a write to them replaces the input device, so
    // that device must be registered by then.
    err = sysfs_create_group(&serio->dev.kobj, &atkbd_attribute_group);
    if (err)
        goto fail4;
    return 0;
// From here on the input device is registered and has to be unregistered, not freed, so this path
// uses atkbd_teardown and returns instead of falling through to the labels below.
fail4:
    atkbd_teardown(serio, atkbd);
    return err;
fail3:
    serio_close(serio);
fail2:
    serio_set_drvdata(serio, nullptr);
fail1:
    input_free_device(dev);
    kfree(atkbd);
    return err;
}

static int atkbd_reconnect(struct serio *serio)
{
    auto *atkbd = (struct atkbd *)serio_get_drvdata(serio);
    if (!atkbd) {
        dev_dbg(&serio->dev, "reconnect request, but serio is disconnected, ignoring...\n");
        return -1;
    }
    int retval = -1;
    // Waits for a running sysfs store or event work, so that their commands don't mix with the
    // probe.
    mutex_lock(&atkbd->mutex);
    atkbd_disable(atkbd);
    if (atkbd->write) {
        if (atkbd_probe(atkbd))
            goto out;
        // The keycode table and the input device were built for the old set. If the keyboard now
        // ends up in another one, its codes would be misread, so the reconnect fails and the
        // keyboard stays disabled.
        if (atkbd->set != atkbd_select_set(atkbd, atkbd->set, atkbd->extra))
            goto out;
        // What the keyboard forgot: the LEDs and the rate.
        atkbd_set_leds(atkbd);
        if (!atkbd->softrepeat)
            atkbd_set_repeat_rate(atkbd);
    }
    // The keyboard may have been unplugged in the middle of a sequence. A leftover prefix would
    // change the meaning of the first code after the reconnect.
    atkbd->xl_bit = 0;
    atkbd->emul = 0;
    atkbd_enable(atkbd);
    if (atkbd->write)
        atkbd_activate(atkbd);
    retval = 0;
out:
    mutex_unlock(&atkbd->mutex);
    return retval;
}

// --- Sysfs ----------------------------------------------------------------------------------------

}

// Runs fn with the keyboard disabled and a new input device to fill; on
// success the new device replaces the old one, else fn's undo runs.
template <typename Change, typename Undo>
static ssize_t atkbd_swap_device(struct atkbd *atkbd, size_t count, Change change, Undo undo)
{
    // The new device is allocated before anything is altered, so running out of memory leaves the
    // keyboard as it was. The caller must hold the mutex and have the keyboard disabled, as
    // atkbd_attr_set_helper does.
    struct input_dev *new_dev = input_allocate_device();
    if (!new_dev)
        return -ENOMEM;
    struct input_dev *old_dev = atkbd->dev;
    atkbd->dev = new_dev;
    int err = change();
    if (!err) {
        atkbd_set_keycode_table(atkbd);
        atkbd_set_device_attrs(atkbd);
        err = input_register_device(atkbd->dev);
    }
    // Here the new device was not registered, so it is freed directly. undo puts the settings
    // back, and then table and attributes are built again for the old device, because both devices
    // share the name, phys and keycode arrays in atkbd.
    if (err) {
        input_free_device(new_dev);
        atkbd->dev = old_dev;
        undo();
        atkbd_set_keycode_table(atkbd);
        atkbd_set_device_attrs(atkbd);
        return err;
    }
    // The old device is removed only after its replacement is registered, so a failure can't leave
    // the keyboard without an input device.
    input_unregister_device(old_dev);
    return (ssize_t)count;
}

// Common frame for the stores: it holds the mutex and keeps the keyboard disabled while handler
// runs, so the interrupt handler never sees half-changed tables. The keyboard is enabled again
// even if the handler refused the value. Returns the handler's result, or an error if a signal
// ended the wait for the mutex.
template <typename Fn>
static ssize_t atkbd_attr_set_helper(struct device *dev, const char *buf, size_t count, Fn handler)
{
    struct serio *serio = to_serio_port(dev);
    auto *atkbd = (struct atkbd *)serio_get_drvdata(serio);
    int retval = mutex_lock_interruptible(&atkbd->mutex);
    if (retval)
        return retval;
    atkbd_disable(atkbd);
    ssize_t r = handler(atkbd, buf, count);
    atkbd_enable(atkbd);
    mutex_unlock(&atkbd->mutex);
    return r;
}

static struct atkbd *atkbd_of(struct device *dev)
{
    return (struct atkbd *)serio_get_drvdata(to_serio_port(dev));
}

// Accepts decimal 0 and 1. Text that is no number gives the error from kstrtouint, and 2 gives
// -EINVAL.
static int atkbd_parse_bool(const char *buf, unsigned int *value)
{
    int err = kstrtouint(buf, 10, value);
    if (err)
        return err;
    return *value > 1 ? -EINVAL : 0;
}

static ssize_t extra_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", atkbd_of(dev)->extra ? 1 : 0);
}

static ssize_t extra_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return atkbd_attr_set_helper(dev, buf, count, [](struct atkbd *atkbd, const char *b, size_t c) -> ssize_t {
        if (!atkbd->write)
            return -EIO;
        unsigned int value;
        int err = atkbd_parse_bool(b, &value);
        if (err)
            return err;
        if (atkbd->extra == (bool)value)
            return (ssize_t)c;
        bool old_extra = atkbd->extra;
        unsigned char old_set = atkbd->set;
        return atkbd_swap_device(atkbd, c,
            [&] {
                // Asks for the extended mode but does not insist: atkbd_select_set sets extra
                // itself, so if the keyboard refuses, the write still succeeds and the file goes
                // on showing 0.
                atkbd->set = (unsigned char)atkbd_select_set(atkbd, atkbd->set, (int)value);
                atkbd_activate(atkbd);
                return 0;
            },
            [&] {
                atkbd->extra = old_extra;
                atkbd->set = (unsigned char)atkbd_select_set(atkbd, old_set, atkbd->extra);
            });
    });
}

static ssize_t set_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", atkbd_of(dev)->set);
}

static ssize_t set_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return atkbd_attr_set_helper(dev, buf, count, [](struct atkbd *atkbd, const char *b, size_t c) -> ssize_t {
        if (!atkbd->write)
            return -EIO;
        unsigned int value;
        int err = kstrtouint(b, 10, &value);
        if (err)
            return err;
        if (value != 2 && value != 3)
            return -EINVAL;
        // Writing the current value succeeds without a swap, so programs that have the input
        // device open are not disturbed.
        if (atkbd->set == value)
            return (ssize_t)c;
        unsigned char old_set = atkbd->set;
        bool old_extra = atkbd->extra;
        return atkbd_swap_device(atkbd, c,
            [&] {
                // Stores the set that was reached. After writing 3, a keyboard that stays in set 2
                // is still set up correctly as set 2, and the file shows 2.
                atkbd->set = (unsigned char)atkbd_select_set(atkbd, (int)value, atkbd->extra);
                atkbd_reset_state(atkbd);
                atkbd_activate(atkbd);
                return 0;
            },
            [&] {
                atkbd->extra = old_extra;
                atkbd->set = (unsigned char)atkbd_select_set(atkbd, old_set, atkbd->extra);
            });
    });
}

// One body for the three plain flags; Field selects which member of atkbd is changed. Each change
// replaces the input device, because the flags decide which events it declares.
template <bool atkbd::*Field>
static ssize_t atkbd_flag_store(struct device *dev, const char *buf, size_t count, bool needs_write)
{
    return atkbd_attr_set_helper(dev, buf, count, [needs_write](struct atkbd *atkbd, const char *b, size_t c) -> ssize_t {
        if (needs_write && !atkbd->write)
            return -EIO;
        unsigned int value;
        int err = atkbd_parse_bool(b, &value);
        if (err)
            return err;
        if (atkbd->*Field == (bool)value)
            return (ssize_t)c;
        // softraw is saved along with the flag, since turning softrepeat on also changes it and
        // undo has to restore both. Turning softrepeat off leaves softraw on.
        bool old_value = atkbd->*Field, old_softraw = atkbd->softraw;
        return atkbd_swap_device(atkbd, c,
            [&] {
                atkbd->*Field = value;
                // Repeating in software means the raw bytes are not reported.
                if (Field == &atkbd::softrepeat && value)
                    atkbd->softraw = true;
                return 0;
            },
            [&] {
                atkbd->*Field = old_value;
                atkbd->softraw = old_softraw;
            });
    });
}

extern "C" {

static ssize_t softraw_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", atkbd_of(dev)->softraw ? 1 : 0);
}

static ssize_t softraw_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return atkbd_flag_store<&atkbd::softraw>(dev, buf, count, false);
}

static ssize_t softrepeat_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", atkbd_of(dev)->softrepeat ? 1 : 0);
}

static ssize_t softrepeat_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return atkbd_flag_store<&atkbd::softrepeat>(dev, buf, count, true);
}

static ssize_t scroll_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", atkbd_of(dev)->scroll ? 1 : 0);
}

static ssize_t scroll_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return atkbd_flag_store<&atkbd::scroll>(dev, buf, count, false);
}

static ssize_t force_release_show(struct device *dev, struct device_attribute *, char *buf)
{
    // Two bytes are held back for the newline and the terminator added below. The list is decimal
    // with ranges: a set 2 keyboard with no platform list shows 369-370, the indices 0x171 and
    // 0x172.
    int len = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, atkbd_of(dev)->force_release_mask,
                                   ATKBD_KEYMAP_SIZE);
    buf[len++] = '\n';
    buf[len] = '\0';
    return len;
}

static ssize_t force_release_store(struct device *dev, struct device_attribute *, const char *buf,
                                   size_t count)
{
    return atkbd_attr_set_helper(dev, buf, count, [](struct atkbd *atkbd, const char *b, size_t c) -> ssize_t {
        // Parsed into a local mask first, so a malformed list leaves the current one untouched.
        // The input device declares nothing that depends on the mask, so no swap is needed, but
        // the new mask lasts only until the table is next rebuilt.
        DECLARE_BITMAP(new_mask, ATKBD_KEYMAP_SIZE);
        int err = bitmap_parselist(b, new_mask, ATKBD_KEYMAP_SIZE);
        if (err)
            return err;
        memcpy(atkbd->force_release_mask, new_mask, sizeof(atkbd->force_release_mask));
        return (ssize_t)c;
    });
}

static ssize_t err_count_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%lu\n", atkbd_of(dev)->err_count);
}

// These macros look for functions named after the attribute, such as extra_show and extra_store,
// so renaming one of those breaks the build here.
static DEVICE_ATTR_RW(extra);
static DEVICE_ATTR_RW(force_release);
static DEVICE_ATTR_RW(scroll);
static DEVICE_ATTR_RW(set);
static DEVICE_ATTR_RW(softrepeat);
static DEVICE_ATTR_RW(softraw);
static DEVICE_ATTR_RO(err_count);

static struct attribute *atkbd_attributes[] = {
    &dev_attr_extra.attr, &dev_attr_force_release.attr, &dev_attr_scroll.attr,
    &dev_attr_set.attr, &dev_attr_softrepeat.attr, &dev_attr_softraw.attr,
    &dev_attr_err_count.attr, nullptr,
};

const struct attribute_group atkbd_attribute_group = { .attrs = atkbd_attributes };

// The fields are type, extra, id and protocol. The two controller port types match with any
// protocol, while a serial port must be set to the PS/2 adapter protocol. The zero entry ends the
// table.
static const struct serio_device_id atkbd_serio_ids[] = {
    { SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY },
    { SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY },
    { SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER },
    { 0, 0, 0, 0 },
};

struct serio_driver atkbd_drv = {
    .description = "AT and PS/2 keyboard driver",
    .id_table = atkbd_serio_ids,
    .interrupt = atkbd_interrupt,
    .connect = atkbd_connect,
    .reconnect = atkbd_reconnect,
    .disconnect = atkbd_disconnect,
    .cleanup = atkbd_cleanup,
    .driver = { .name = "atkbd" },
};

static int __init atkbd_init(void)
{
    // The quirks must be in place before registration, since a port may be connected as soon as
    // the driver is known. The count of matches is ignored because most machines need no quirk.
    dmi_check_system(atkbd_dmi_quirk_table);
    return serio_register_driver(&atkbd_drv);
}
module_init(atkbd_init);

}
