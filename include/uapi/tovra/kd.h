#pragma once
// Console and keyboard ioctls as user programs see them: command numbers,
// display and keyboard modes, and the records they carry.
#include <tovra/types.h>

#define GIO_FONT       0x4B60  // 8192 bytes: 256 glyphs of 32 rows
#define PIO_FONT       0x4B61
#define GIO_FONTX      0x4B6B  // struct consolefontdesc
#define PIO_FONTX      0x4B6C
#define PIO_FONTRESET  0x4B6D
#define KDFONTOP       0x4B72  // struct console_font_op

#define GIO_CMAP       0x4B70  // 16 colours x 3 bytes
#define PIO_CMAP       0x4B71

#define KIOCSOUND      0x4B2F
#define KDMKTONE       0x4B30

#define KDGETLED       0x4B31
#define KDSETLED       0x4B32
#define LED_SCR        0x01
#define LED_NUM        0x02
#define LED_CAP        0x04

#define KDGKBTYPE      0x4B33
#define KB_84          0x01
#define KB_101         0x02
#define KB_OTHER       0x03

#define KDADDIO        0x4B34
#define KDDELIO        0x4B35
#define KDENABIO       0x4B36
#define KDDISABIO      0x4B37

#define KDSETMODE      0x4B3A
#define KD_TEXT        0x00
#define KD_GRAPHICS    0x01
#define KD_TEXT0       0x02    // obsolete, read as text
#define KD_TEXT1       0x03
#define KDGETMODE      0x4B3B

#define KDMAPDISP      0x4B3C
#define KDUNMAPDISP    0x4B3D

#define E_TABSZ        256
#define GIO_SCRNMAP    0x4B40
#define PIO_SCRNMAP    0x4B41
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A

#define GIO_UNIMAP     0x4B66  // struct unimapdesc
#define PIO_UNIMAP     0x4B67
#define PIO_UNIMAPCLR  0x4B68  // struct unimapinit

#define KDGKBMODE      0x4B44
#define KDSKBMODE      0x4B45
#define K_RAW          0x00
#define K_XLATE        0x01
#define K_MEDIUMRAW    0x02
#define K_UNICODE      0x03
#define K_OFF          0x04

#define KDGKBMETA      0x4B62
#define KDSKBMETA      0x4B63
#define K_METABIT      0x03
#define K_ESCPREFIX    0x04

#define KDGKBLED       0x4B64
#define KDSKBLED       0x4B65
#define K_SCROLLLOCK   0x01
#define K_NUMLOCK      0x02
#define K_CAPSLOCK     0x04

#define KDGKBENT       0x4B46  // struct kbentry
#define KDSKBENT       0x4B47
#define KDGKBSENT      0x4B48  // struct kbsentry
#define KDSKBSENT      0x4B49
#define KDGKBDIACR     0x4B4A  // struct kbdiacrs
#define KDSKBDIACR     0x4B4B
#define KDGKBDIACRUC   0x4BFA  // struct kbdiacrsuc
#define KDSKBDIACRUC   0x4BFB
#define KDGETKEYCODE   0x4B4C  // struct kbkeycode
#define KDSETKEYCODE   0x4B4D
#define KDSIGACCEPT    0x4B4E
#define KDKBDREP       0x4B52  // struct kbd_repeat

#define KD_FONT_OP_SET         0
#define KD_FONT_OP_GET         1
#define KD_FONT_OP_SET_DEFAULT 2
#define KD_FONT_OP_COPY        3
#define KD_FONT_FLAG_DONT_RECALC 1
#define KD_FONT_FLAG_OLD       0x80000000u

// Sub-commands of the console multiplexer ioctl (TIOCTOVRA, 0x541C): the
// argument's first byte.
#define TIOCL_SETSEL       2
#define TIOCL_PASTESEL     3
#define TIOCL_UNBLANKSCREEN 4
#define TIOCL_SELLOADLUT   5
#define TIOCL_GETSHIFTSTATE 6
#define TIOCL_GETMOUSEREPORTING 7
#define TIOCL_SETVESABLANK 10
#define TIOCL_SETKMSGREDIRECT 11
#define TIOCL_GETFGCONSOLE 12
#define TIOCL_SCROLLCONSOLE 13
#define TIOCL_BLANKSCREEN  14
#define TIOCL_BLANKEDSCREEN 15
#define TIOCL_GETKMSGREDIRECT 17

#define TIOCL_SELCHAR      0
#define TIOCL_SELWORD      1
#define TIOCL_SELLINE      2
#define TIOCL_SELPOINTER   3
#define TIOCL_SELCLEAR     4
#define TIOCL_SELMOUSEREPORT 16
#define TIOCL_SELBUTTONMASK 15

#ifndef __ASSEMBLER__
// Follows the sub-command byte; coordinates are 1-based.
struct tiocl_selection {
    unsigned short xs, ys, xe, ye;
    unsigned short sel_mode;
};

struct consolefontdesc {
    u16 charcount;
    u16 charheight;
    char *chardata;
};

struct unipair {
    u16 unicode;
    u16 fontpos;
};

struct unimapdesc {
    u16 entry_ct;
    struct unipair *entries;
};

struct unimapinit {
    u16 advised_hashsize;
    u16 advised_hashstep;
    u16 advised_hashlevel;
};

struct kbentry {
    unsigned char kb_table;
    unsigned char kb_index;
    u16 kb_value;
};

struct kbsentry {
    unsigned char kb_func;
    unsigned char kb_string[512];
};

struct kbdiacr {
    unsigned char diacr, base, result;
};

struct kbdiacrs {
    unsigned int kb_cnt;
    struct kbdiacr kbdiacr[256];
};

struct kbdiacruc {
    unsigned int diacr, base, result;
};

struct kbdiacrsuc {
    unsigned int kb_cnt;
    struct kbdiacruc kbdiacruc[256];
};

struct kbkeycode {
    unsigned int scancode, keycode;
};

struct kbd_repeat {
    int delay;   // milliseconds
    int period;  // milliseconds
};

struct console_font_op {
    unsigned int op;
    unsigned int flags;
    unsigned int width, height;
    unsigned int charcount;
    unsigned char *data;
};

static_assert(sizeof(struct tiocl_selection) == 10);
static_assert(sizeof(struct consolefontdesc) == 8);
static_assert(sizeof(struct unipair) == 4);
static_assert(sizeof(struct unimapdesc) == 8);
static_assert(sizeof(struct unimapinit) == 6);
static_assert(sizeof(struct kbentry) == 4);
static_assert(sizeof(struct kbsentry) == 513);
static_assert(sizeof(struct kbdiacrs) == 4 + 3 * 256);
static_assert(sizeof(struct kbdiacrsuc) == 4 + 12 * 256);
static_assert(sizeof(struct kbkeycode) == 8);
static_assert(sizeof(struct kbd_repeat) == 8);
static_assert(sizeof(struct console_font_op) == 24);
#endif
