#pragma once
// The virtual console record, the console table and the console-driver
// operations table.
#include <tovra/types.h>
#include <tovra/tty_port.h>
#include <tovra/wait.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/vt.h>

struct vc_data;
struct module;
struct pid;

// A console's font as its driver keeps it.
struct console_font {
    unsigned int width, height;  // pixels
    unsigned int charcount;      // 256 or 512
    unsigned char *data;         // 32 bytes per glyph
};

// Font-operation flag: keep the console size when the height changes.
#define KD_FONT_FLAG_DONT_RECALC 1

// Console driver operations; the vt core calls them with the console lock held.
struct consw {
    struct module *owner;
    const char *(*con_startup)(void);    // description, or NULL: no hardware
    void (*con_init)(struct vc_data *vc, int init);
    void (*con_deinit)(struct vc_data *vc);
    void (*con_clear)(struct vc_data *vc, int y, int x, int height, int width);
    void (*con_putc)(struct vc_data *vc, int c, int y, int x);
    void (*con_putcs)(struct vc_data *vc, const unsigned short *s, int count, int y, int x);
    void (*con_cursor)(struct vc_data *vc, int mode);
    // Nonzero: the driver moved the screen memory itself.
    int (*con_scroll)(struct vc_data *vc, int top, int bottom, int dir, int lines);
    void (*con_bmove)(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
    int (*con_switch)(struct vc_data *vc);   // nonzero: redraw from the buffer
    int (*con_blank)(struct vc_data *vc, int blank, int mode_switch);
    int (*con_font_set)(struct vc_data *vc, struct console_font *font, unsigned int flags);
    int (*con_font_get)(struct vc_data *vc, struct console_font *font);
    int (*con_font_default)(struct vc_data *vc, struct console_font *font, char *name);
    int (*con_font_copy)(struct vc_data *vc, int con);
    int (*con_resize)(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int user);
    int (*con_set_palette)(struct vc_data *vc, const unsigned char *table);
    int (*con_scrolldelta)(struct vc_data *vc, int lines);
    int (*con_set_origin)(struct vc_data *vc);
    void (*con_save_screen)(struct vc_data *vc);
    u8 (*con_build_attr)(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline,
                         u8 reverse, u8 italic);
    void (*con_invert_region)(struct vc_data *vc, u16 *p, int count);
    u16 *(*con_screen_pos)(struct vc_data *vc, int offset);
    unsigned long (*con_getxy)(struct vc_data *vc, unsigned long position, int *px, int *py);
    int (*con_debug_enter)(struct vc_data *vc);
    int (*con_debug_leave)(struct vc_data *vc);
};

// con_cursor modes
#define CM_DRAW  1
#define CM_ERASE 2
#define CM_MOVE  3
// con_scroll directions
#define SM_UP   1
#define SM_DOWN 2

#define NPAR 16

// One virtual console. Everything is guarded by the console lock. The record
// lives as long as its port: the port's last reference frees it.
struct vc_data {
    struct tty_port port;
    unsigned short vc_num;                  // 0-62
    unsigned int vc_cols, vc_rows;
    unsigned int vc_size_row;               // bytes
    unsigned int vc_scan_lines;
    unsigned long vc_origin;                // first cell as drawn
    unsigned long vc_scr_end;
    unsigned long vc_visible_origin;        // first cell shown
    unsigned int vc_top, vc_bottom;         // scrolling region [top, bottom)
    const struct consw *vc_sw;
    unsigned short *vc_screenbuf;
    unsigned int vc_screenbuf_size;         // bytes
    unsigned char vc_mode;                  // KD_TEXT 0, KD_GRAPHICS 1
    unsigned char vc_attr;
    unsigned char vc_def_color;
    unsigned char vc_color;                 // foreground low nibble, background high
    unsigned char vc_s_color;
    unsigned char vc_ulcolor, vc_itcolor, vc_halfcolor;
    unsigned int vc_cursor_type;
    unsigned short vc_complement_mask;
    unsigned short vc_s_complement_mask;
    unsigned int vc_x, vc_y;
    unsigned int vc_saved_x, vc_saved_y;
    unsigned long vc_pos;                   // cursor cell
    unsigned short vc_hi_font_mask;         // 0 or 0x100
    struct console_font vc_font;
    unsigned short vc_video_erase_char;
    unsigned int vc_state;
    unsigned int vc_npar;
    unsigned int vc_par[NPAR];
    struct vt_mode vt_mode;
    struct pid *vt_pid;
    int vt_newvt;                           // pending process-controlled target, -1
    wait_queue_head_t paste_wait;
    unsigned int vc_charset : 1;
    unsigned int vc_s_charset : 1;
    unsigned int vc_disp_ctrl : 1;
    unsigned int vc_toggle_meta : 1;
    unsigned int vc_decscnm : 1;
    unsigned int vc_decom : 1;
    unsigned int vc_decawm : 1;
    unsigned int vc_deccm : 1;
    unsigned int vc_decim : 1;
    unsigned int vc_deccolm : 1;
    unsigned int vc_intensity : 2;
    unsigned int vc_italic : 1;
    unsigned int vc_underline : 1;
    unsigned int vc_blink : 1;
    unsigned int vc_reverse : 1;
    unsigned int vc_s_intensity : 2;
    unsigned int vc_s_italic : 1;
    unsigned int vc_s_underline : 1;
    unsigned int vc_s_blink : 1;
    unsigned int vc_s_reverse : 1;
    unsigned int vc_ques : 1;
    unsigned int vc_need_wrap : 1;
    unsigned int vc_can_do_color : 1;
    unsigned int vc_report_mouse : 2;
    unsigned char vc_utf : 1;
    unsigned char vc_utf_count;
    int vc_utf_char;
    unsigned int vc_tab_stop[8];            // columns 0-255
    unsigned char vc_palette[16 * 3];
    unsigned short *vc_translate;
    unsigned char vc_G0_charset, vc_G1_charset;
    unsigned char vc_saved_G0, vc_saved_G1;
    unsigned int vc_resize_user;
    unsigned int vc_bell_pitch;             // Hz
    unsigned int vc_bell_duration;          // jiffies
    struct vc_data **vc_display_fg;
    unsigned long vc_uni_pagedir;
    unsigned long *vc_uni_pagedir_loc;
    bool vc_panic_force_write;
};

struct vc {
    struct vc_data *d;
    struct work_struct SAK_work;
};

#define CUR_DEF       0
#define CUR_NONE      1
#define CUR_UNDERLINE 2
#define CUR_LOWER_THIRD 3
#define CUR_LOWER_HALF  4
#define CUR_TWO_THIRDS  5
#define CUR_BLOCK     6
#define CUR_HWMASK    0x0f
#define CUR_SWMASK    0xfff0
#define CUR_DEFAULT   CUR_UNDERLINE

#define CON_IS_VISIBLE(conp) (*(conp)->vc_display_fg == (conp))

extern "C" {
extern struct vc vc_cons[MAX_NR_CONSOLES];
extern int fg_console, last_console, want_console;
extern int console_blanked;
extern struct vc_data *master_display_fg;
extern const struct consw *conswitchp;
extern const struct consw vga_con, dummy_con;
}

static inline bool con_is_visible(const struct vc_data *vc)
{
    return *vc->vc_display_fg == vc;
}

static inline struct vc_data *vc_from_port(struct tty_port *port)
{
    return reinterpret_cast<struct vc_data *>(port);
}
static_assert(__builtin_offsetof(struct vc_data, port) == 0);
