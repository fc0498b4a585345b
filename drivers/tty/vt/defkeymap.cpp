// The default US PC key map of the console keyboard (plain, shift, AltGr,
// control, shift+control, alt and control+alt), the default function-key
// strings and the default accent table.
#include <tovra/keyboard.h>
#include <tovra/kbd_kern.h>

namespace {

// One row per key: the symbol in each built-in map, in the order of
// map_index below. Keys without a row are holes in every map.
constexpr int NR_BUILTIN = 7;
constexpr unsigned char map_index[NR_BUILTIN] = {
    0,                                  // plain
    1 << KG_SHIFT,
    1 << KG_ALTGR,
    1 << KG_CTRL,
    (1 << KG_SHIFT) | (1 << KG_CTRL),
    1 << KG_ALT,
    (1 << KG_CTRL) | (1 << KG_ALT),
};

struct key_row {
    unsigned char code;
    unsigned short sym[NR_BUILTIN];
};

constexpr unsigned short S(unsigned int ks) { return (unsigned short)(0xf000 | ks); }
constexpr unsigned short HOLE = S(K_HOLE);

// The same symbol in every map: modifiers, locks and keys that do not
// change with them.
constexpr key_row all(unsigned char code, unsigned int ks)
{
    return { code, { S(ks), S(ks), S(ks), S(ks), S(ks), S(ks), S(ks) } };
}

// A letter: caps lock flips it through the shift map; control gives its
// control character, alt its meta form.
constexpr key_row letter(unsigned char code, char lower)
{
    unsigned int c = (unsigned char)lower, up = c - 'a' + 'A', ctl = c & 0x1f;
    return { code, { S(K(KT_LETTER, c)), S(K(KT_LETTER, up)), HOLE, S(ctl), S(ctl),
                     S(K(KT_META, c)), S(K(KT_META, ctl)) } };
}

// A character key of the main block; ctl is its control character, or
// HOLE. Alt sends the meta form of the plain character.
constexpr key_row chr(unsigned char code, char plain, char shifted, unsigned short ctl = HOLE,
                      unsigned short shift_ctl = HOLE)
{
    unsigned int p = (unsigned char)plain, s = (unsigned char)shifted;
    unsigned short ctl_alt = ctl == HOLE ? HOLE : S(K(KT_META, ctl & 0xff));
    return { code, { S(p), S(s), HOLE, ctl, shift_ctl, S(K(KT_META, p)), ctl_alt } };
}

// A keypad digit: alt (with or without control) enters a numeric code.
constexpr key_row pad_digit(unsigned char code, unsigned int digit)
{
    unsigned short p = S(K(KT_PAD, digit)), a = S(K(KT_ASCII, digit));
    return { code, { p, p, p, p, p, a, a } };
}

// A function key: its string without alt, the console switch with it.
constexpr key_row fkey(unsigned char code, unsigned int n, unsigned int shifted)
{
    unsigned short f = S(K(KT_FN, n)), c = S(K(KT_CONS, n));
    return { code, { f, S(K(KT_FN, shifted)), S(K(KT_CONS, n + 12)), f, S(K(KT_FN, shifted)), c, c } };
}

constexpr key_row with(key_row r, int col, unsigned int ks)
{
    r.sym[col] = S(ks);
    return r;
}

constexpr int PLAIN = 0, SHIFT = 1, ALTGR = 2, CTRL = 3, SHIFT_CTRL = 4, ALT = 5, CTRL_ALT = 6;

constexpr key_row rows[] = {
    all(1, 0x1b),
    chr(2, '1', '!'), chr(3, '2', '@', S(0), S(0)), chr(4, '3', '#', S(0x1b)), chr(5, '4', '$', S(0x1c)),
    chr(6, '5', '%', S(0x1d)), chr(7, '6', '^', S(0x1e), S(0x1e)), chr(8, '7', '&', S(0x1f)),
    chr(9, '8', '*', S(0x7f)), chr(10, '9', '('), chr(11, '0', ')'),
    chr(12, '-', '_', S(0x1f), S(0x1f)), chr(13, '=', '+'),
    with(with(with(all(14, 0x7f), CTRL, 0x08), ALT, K(KT_META, 0x7f)), CTRL_ALT, K(KT_META, 0x08)),
    with(all(15, 0x09), ALT, K(KT_META, 0x09)),
    letter(16, 'q'), letter(17, 'w'), letter(18, 'e'), letter(19, 'r'), letter(20, 't'),
    letter(21, 'y'), letter(22, 'u'), letter(23, 'i'), letter(24, 'o'), letter(25, 'p'),
    chr(26, '[', '{', S(0x1b)), chr(27, ']', '}', S(0x1d)),
    with(all(28, K_ENTER), ALT, K(KT_META, 0x0d)),
    all(29, K_CTRL),
    letter(30, 'a'), letter(31, 's'), letter(32, 'd'), letter(33, 'f'), letter(34, 'g'),
    letter(35, 'h'), letter(36, 'j'), letter(37, 'k'), letter(38, 'l'),
    chr(39, ';', ':'), chr(40, '\'', '"'), chr(41, '`', '~', S(0)),
    all(42, K_SHIFT),
    chr(43, '\\', '|', S(0x1c)),
    letter(44, 'z'), letter(45, 'x'), letter(46, 'c'), letter(47, 'v'), letter(48, 'b'),
    letter(49, 'n'), letter(50, 'm'),
    chr(51, ',', '<'), chr(52, '.', '>'), chr(53, '/', '?', S(0x1f)),
    all(54, K_SHIFT),
    all(55, K_PSTAR),
    all(56, K_ALT),
    with(with(with(all(57, ' '), CTRL, 0), SHIFT_CTRL, 0), ALT, K(KT_META, ' ')),
    all(58, K_CAPS),
    fkey(59, 0, 10), fkey(60, 1, 11), fkey(61, 2, 12), fkey(62, 3, 13), fkey(63, 4, 14),
    fkey(64, 5, 15), fkey(65, 6, 16), fkey(66, 7, 17), fkey(67, 8, 18), fkey(68, 9, 19),
    all(69, K_NUM),
    with(with(with(all(70, K_HOLD), SHIFT, K_SH_MEM), CTRL, K_SH_STAT), ALTGR, K_SH_REGS),
    pad_digit(71, 7), pad_digit(72, 8), pad_digit(73, 9), all(74, K_PMINUS),
    pad_digit(75, 4), pad_digit(76, 5), pad_digit(77, 6), all(78, K_PPLUS),
    pad_digit(79, 1), pad_digit(80, 2), pad_digit(81, 3), pad_digit(82, 0),
    with(all(83, K_PDOT), CTRL_ALT, K_BOOT),
    chr(86, '<', '>'),
    fkey(87, 10, 10), fkey(88, 11, 11),
    all(96, K_PENTER), all(97, K_CTRL), all(98, K_PSLASH), all(99, 0x1c), all(100, K_ALTGR),
    all(102, K_FIND), all(103, K_UP),
    with(all(104, K_PGUP), SHIFT, K_SCROLLBACK),
    with(all(105, K_LEFT), ALT, K_DECRCONSOLE), with(all(106, K_RIGHT), ALT, K_INCRCONSOLE),
    all(107, K_SELECT), all(108, K_DOWN),
    with(all(109, K_PGDN), SHIFT, K_SCROLLFORW),
    all(110, K_INSERT),
    with(all(111, K_REMOVE), CTRL_ALT, K_BOOT),
    all(112, K_MACRO), all(117, '='), all(118, K_PPLUSMINUS), all(119, K_PAUSE),
    all(121, K_PCOMMA), all(127, K_COMPOSE),
};

struct keymap_t {
    unsigned short v[NR_KEYS];
};

constexpr keymap_t build(int col)
{
    keymap_t m{};
    for (unsigned short &s : m.v)
        s = HOLE;
    for (const key_row &r : rows)
        m.v[r.code] = r.sym[col];
    return m;
}

// Every row names a distinct key.
constexpr bool rows_unique()
{
    bool seen[NR_KEYS] = {};
    for (const key_row &r : rows) {
        if (seen[r.code])
            return false;
        seen[r.code] = true;
    }
    return true;
}
static_assert(rows_unique());

keymap_t builtin[NR_BUILTIN] = { build(0), build(1), build(2), build(3), build(4), build(5), build(6) };

// Offsets of the default strings in func_buf: each string and its NUL.
constexpr unsigned char func_len[] = {
    4, 4, 4, 4, 4,                                                 // F1-F5
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,                   // F6-F20
    4, 4, 4, 4, 4, 4,                                              // Find ... Next
    3, 0, 0, 3,                                                    // Macro, -, -, Pause
};
constexpr int func_off(int i)
{
    int off = 0;
    for (int j = 0; j < i; j++)
        off += func_len[j] ? func_len[j] + 1 : 0;
    return off;
}

} // namespace

extern "C" {

unsigned short *key_maps[MAX_NR_KEYMAPS] = {
    [0] = builtin[0].v, [1] = builtin[1].v, [2] = builtin[2].v, [3] = nullptr,
    [4] = builtin[3].v, [5] = builtin[4].v, [6] = nullptr, [7] = nullptr,
    [8] = builtin[5].v, [9] = nullptr, [10] = nullptr, [11] = nullptr,
    [12] = builtin[6].v,
};
unsigned int keymap_count = NR_BUILTIN;

char func_buf[] = "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"
                  "\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"
                  "\033[23~\0\033[24~\0\033[25~\0\033[26~\0\033[28~\0"
                  "\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
                  "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"
                  "\033[M\0\033[P";
static_assert(sizeof(func_buf) == 153 && func_off(30) == 153);

#define F(i) func_buf + func_off(i)
char *func_table[MAX_NR_FUNC] = {
    F(0), F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(9),
    F(10), F(11), F(12), F(13), F(14), F(15), F(16), F(17), F(18), F(19),
    F(20), F(21), F(22), F(23), F(24), F(25), F(26), nullptr, nullptr, F(29),
};
#undef F

char *funcbufptr = func_buf;
int funcbufsize = sizeof(func_buf);
int funcbufleft = 0;

struct kbdiacruc accent_table[MAX_DIACR] = {
    { '`', 'A', 0xc0 }, { '`', 'a', 0xe0 }, { '`', 'E', 0xc8 }, { '`', 'e', 0xe8 },
    { '`', 'I', 0xcc }, { '`', 'i', 0xec }, { '`', 'O', 0xd2 }, { '`', 'o', 0xf2 },
    { '`', 'U', 0xd9 }, { '`', 'u', 0xf9 },
    { '\'', 'A', 0xc1 }, { '\'', 'a', 0xe1 }, { '\'', 'E', 0xc9 }, { '\'', 'e', 0xe9 },
    { '\'', 'I', 0xcd }, { '\'', 'i', 0xed }, { '\'', 'O', 0xd3 }, { '\'', 'o', 0xf3 },
    { '\'', 'U', 0xda }, { '\'', 'u', 0xfa }, { '\'', 'Y', 0xdd }, { '\'', 'y', 0xfd },
    { '^', 'A', 0xc2 }, { '^', 'a', 0xe2 }, { '^', 'E', 0xca }, { '^', 'e', 0xea },
    { '^', 'I', 0xce }, { '^', 'i', 0xee }, { '^', 'O', 0xd4 }, { '^', 'o', 0xf4 },
    { '^', 'U', 0xdb }, { '^', 'u', 0xfb },
    { '~', 'A', 0xc3 }, { '~', 'a', 0xe3 }, { '~', 'N', 0xd1 }, { '~', 'n', 0xf1 },
    { '~', 'O', 0xd5 }, { '~', 'o', 0xf5 },
    { '"', 'A', 0xc4 }, { '"', 'a', 0xe4 }, { '"', 'E', 0xcb }, { '"', 'e', 0xeb },
    { '"', 'I', 0xcf }, { '"', 'i', 0xef }, { '"', 'O', 0xd6 }, { '"', 'o', 0xf6 },
    { '"', 'U', 0xdc }, { '"', 'u', 0xfc }, { '"', 'y', 0xff },
    { ',', 'C', 0xc7 }, { ',', 'c', 0xe7 },
    { '-', 'D', 0xd0 }, { '-', 'd', 0xf0 },
    { '/', 'O', 0xd8 }, { '/', 'o', 0xf8 },
    { 'O', 'A', 0xc5 }, { 'o', 'a', 0xe5 }, { '0', 'A', 0xc5 }, { '0', 'a', 0xe5 },
    { 'A', 'A', 0xc5 }, { 'A', 'E', 0xc6 }, { 'a', 'a', 0xe5 }, { 'a', 'e', 0xe6 },
    { 'T', 'H', 0xde }, { 't', 'h', 0xfe },
    { 's', 's', 0xdf }, { 's', 'z', 0xdf }, { 'i', 'j', 0xff },
};
unsigned int accent_table_size = 68;

} // extern "C"
