#pragma once
// Frame-buffer device ABI: the screen records, colour maps, console map and
// ioctl numbers of /dev/fbN as user space sees them (i386 layouts).
#include <tovra/types.h>
#include <uapi/tovra/uaddr.h>

#define FB_MAJOR 29
#define FB_MAX   32

#define FBIOGET_VSCREENINFO 0x4600
#define FBIOPUT_VSCREENINFO 0x4601
#define FBIOGET_FSCREENINFO 0x4602
#define FBIOGETCMAP         0x4604
#define FBIOPUTCMAP         0x4605
#define FBIOPAN_DISPLAY     0x4606
#define FBIO_CURSOR         0xC0484608u
#define FBIOGET_CON2FBMAP   0x460F
#define FBIOPUT_CON2FBMAP   0x4610
#define FBIOBLANK           0x4611

// fix.type
#define FB_TYPE_PACKED_PIXELS 0
#define FB_TYPE_TEXT          3

// fix.visual
#define FB_VISUAL_MONO01             0
#define FB_VISUAL_MONO10             1
#define FB_VISUAL_TRUECOLOR          2
#define FB_VISUAL_PSEUDOCOLOR        3
#define FB_VISUAL_DIRECTCOLOR        4
#define FB_VISUAL_STATIC_PSEUDOCOLOR 5

#define FB_ACCEL_NONE 0
#define FB_CAP_FOURCC 1

// var.activate
#define FB_ACTIVATE_NOW      0
#define FB_ACTIVATE_TEST     2
#define FB_ACTIVATE_MASK     0xf
#define FB_ACTIVATE_ALL      0x40
#define FB_ACTIVATE_FORCE    0x80
#define FB_ACTIVATE_INV_MODE 0x100

// var.sync
#define FB_SYNC_HOR_HIGH_ACT  1
#define FB_SYNC_VERT_HIGH_ACT 2

// var.vmode
#define FB_VMODE_NONINTERLACED 0
#define FB_VMODE_INTERLACED    1
#define FB_VMODE_DOUBLE        2
#define FB_VMODE_MASK          0xff
#define FB_VMODE_YWRAP         0x100

#define FB_ROTATE_UR  0
#define FB_ROTATE_CW  1
#define FB_ROTATE_UD  2
#define FB_ROTATE_CCW 3

// Blank levels (FBIOBLANK's argument).
enum {
    FB_BLANK_UNBLANK       = 0,
    FB_BLANK_NORMAL        = 1,
    FB_BLANK_VSYNC_SUSPEND = 2,
    FB_BLANK_HSYNC_SUSPEND = 3,
    FB_BLANK_POWERDOWN     = 4,
};

struct fb_bitfield {
    __u32 offset;
    __u32 length;
    __u32 msb_right;
};

struct fb_var_screeninfo {
    __u32 xres, yres;
    __u32 xres_virtual, yres_virtual;
    __u32 xoffset, yoffset;
    __u32 bits_per_pixel;
    __u32 grayscale;               // 0 colour, 1 grey, above 1 a FOURCC code
    struct fb_bitfield red, green, blue, transp;
    __u32 nonstd;
    __u32 activate;
    __u32 height, width;           // mm
    __u32 accel_flags;
    __u32 pixclock;                // ps
    __u32 left_margin, right_margin, upper_margin, lower_margin;
    __u32 hsync_len, vsync_len;
    __u32 sync;
    __u32 vmode;
    __u32 rotate;
    __u32 colorspace;
    __u32 reserved[4];
};

struct fb_fix_screeninfo {
    char id[16];
    unsigned long smem_start;      // physical
    __u32 smem_len;
    __u32 type;
    __u32 type_aux;
    __u32 visual;
    __u16 xpanstep, ypanstep, ywrapstep;
    __u32 line_length;
    unsigned long mmio_start;
    __u32 mmio_len;
    __u32 accel;
    __u16 capabilities;
    __u16 reserved[2];
};

struct fb_cmap_user {
    __u32 start;
    __u32 len;
    __uaddr(__u16) red;            // u16[len] each; transp may be none
    __uaddr(__u16) green;
    __uaddr(__u16) blue;
    __uaddr(__u16) transp;
};

struct fb_con2fbmap {
    __u32 console;                 // 1..63
    __u32 framebuffer;             // slot
};

static_assert(sizeof(struct fb_bitfield) == 12);
static_assert(sizeof(struct fb_var_screeninfo) == 160);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, red) == 32);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, transp) == 68);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, activate) == 84);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, pixclock) == 100);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, sync) == 128);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, rotate) == 136);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, reserved) == 144);
static_assert(sizeof(struct fb_fix_screeninfo) == 68);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, smem_start) == 16);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, xpanstep) == 36);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, ywrapstep) == 40);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, line_length) == 44);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, mmio_start) == 48);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, accel) == 56);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, capabilities) == 60);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, reserved) == 62);
static_assert(sizeof(struct fb_cmap_user) == 24);
static_assert(sizeof(struct fb_con2fbmap) == 8);
