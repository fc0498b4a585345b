#pragma once
// The frame-buffer core: the record of a registered screen, its driver
// operations, video modes and monitor data, colour maps, drawing requests,
// deferred I/O, the registry with its notifier, and the helpers drivers
// and the frame-buffer console build on.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/fb.h>

struct device;
struct class_;
struct module;
struct file;
struct inode;
struct page;
struct vm_area_struct;
struct backlight_device;
struct fb_info;

// fb_info.flags
#define FBI_MODULE             0x1
#define FBI_HWACCEL_DISABLED   0x2
#define FBI_VIRTFB             0x4
#define FBI_PARTIAL_PAN_OK     0x40
#define FBI_READS_FAST         0x80
#define FBI_HWACCEL_COPYAREA   0x100
#define FBI_HWACCEL_FILLRECT   0x200
#define FBI_HWACCEL_IMAGEBLIT  0x400
#define FBI_HWACCEL_YPAN       0x2000
#define FBI_HWACCEL_YWRAP      0x4000
#define FBI_USER_EVENT         0x10000
#define FBI_TILEBLITTING       0x20000
#define FBI_ALWAYS_SETPAR      0x40000
#define FBI_FIRMWARE           0x80000
#define FBI_FOREIGN_ENDIAN     0x100000
#define FBI_CAN_FORCE_OUTPUT   0x200000

#define FB_STATE_RUNNING 0
#define FB_STATE_SUSPENDED 1

// Notifier events (fb_notifier_call_chain).
#define FB_EV_MODE_CHANGE           1
#define FB_EV_SUSPEND               2
#define FB_EV_RESUME                3
#define FB_EV_MODE_DELETE           4
#define FB_EV_REGISTERED            5
#define FB_EV_UNREGISTERED          6
#define FB_EV_GET_CONSOLE_MAP       7
#define FB_EV_SET_CONSOLE_MAP       8
#define FB_EV_BLANK                 9
#define FB_EV_NEW_MODELIST          10
#define FB_EV_MODE_CHANGE_ALL       11
#define FB_EV_CONSOLE_BLANK         12
#define FB_EV_GET_REQUIREMENTS      13
#define FB_EV_UNBIND                14
#define FB_EV_REMAP_ALL_CONSOLES    15
#define FB_EV_EARLY_BLANK           16
#define FB_EV_EARLY_BLANK_REVERT    17

// fb_videomode.flag
#define FB_MODE_DETAILED 0x01
#define FB_MODE_STANDARD 0x02
#define FB_MODE_VESA 0x04
#define FB_MODE_CALCULATED 0x08
#define FB_MODE_FIRST 0x10
#define FB_MODE_FROM_VAR 0x20

// fb_pixmap.flags
#define FB_PIXMAP_CORE 0x01
#define FB_PIXMAP_IOMEM 0x04
#define FB_PIXMAP_NEEDSYNC 0x100

// fb_get_mode flags
#define FB_GTF_MAX 0
#define FB_GTF_VFREQ 1
#define FB_GTF_HFREQ 2
#define FB_GTF_DCLK 3
#define FB_GTF_NOLIMITS 0x100

// fb_monspecs.input
#define FB_INPUT_DIGITAL   0x1
#define FB_INPUT_700_300   0x2
#define FB_INPUT_714_286   0x4
#define FB_INPUT_1000_400  0x8
#define FB_INPUT_700_000   0x10
#define FB_INPUT_MONO      0x20
#define FB_INPUT_RGB       0x40
#define FB_INPUT_MULTI     0x80
#define FB_INPUT_UNKNOWN   0x100
// fb_monspecs.dpms
#define FB_DPMS_OFF        0x1
#define FB_DPMS_SUSPEND    0x2
#define FB_DPMS_STANDBY    0x4
// fb_monspecs.signal
#define FB_SIGNAL_SEPARATE  0x2
#define FB_SIGNAL_COMPOSITE 0x4
#define FB_SIGNAL_ON_GREEN  0x8
#define FB_SIGNAL_SERRATION 0x10
// fb_monspecs.misc
#define FB_MISC_SRGB 0x1
#define FB_MISC_PREFERRED 0x2

#define ROP_COPY 0
#define ROP_XOR  1

#define EDID_LENGTH 128
#define FB_DEFIO_DELAY 250   // jiffies (one second)
#define FB_PIXMAP_SIZE 8192

struct fb_cmap {
    __u32 start;
    __u32 len;
    __u16 *red, *green, *blue, *transp;   // owned arrays of len entries; transp may be none
};

struct fb_chroma {
    __u32 redx, greenx, bluex, whitex;
    __u32 redy, greeny, bluey, whitey;
};

struct fb_videomode {
    const char *name;
    u32 refresh;
    u32 xres, yres;
    u32 pixclock;
    u32 left_margin, right_margin, upper_margin, lower_margin;
    u32 hsync_len, vsync_len;
    u32 sync;
    u32 vmode;
    u32 flag;
};
static_assert(sizeof(struct fb_videomode) == 56);   // the sysfs `modes` record

struct fb_modelist {
    struct list_head list;
    struct fb_videomode mode;
};

struct fb_monspecs {
    struct fb_chroma chroma;
    struct fb_videomode *modedb;
    __u8 manufacturer[4];
    __u8 monitor[14];
    __u8 serial_no[14];
    __u8 ascii[14];
    __u32 modedb_len;
    __u32 model;
    __u32 serial;
    __u32 year;
    __u32 week;
    __u32 hfmin, hfmax;
    __u32 dclkmin, dclkmax;
    __u16 input;
    __u16 dpms;
    __u16 signal;
    __u16 vfmin, vfmax;
    __u16 gamma;
    __u16 gtf : 1;
    __u16 misc;
    __u8 version, revision;
    __u8 max_x, max_y;
};

struct fb_event {
    struct fb_info *info;
    void *data;
};

struct fb_blit_caps {
    u32 x, y;
    u32 len;
    u32 flags;
};

struct fb_pixmap {
    u8 *addr;
    u32 size;
    u32 offset;
    u32 buf_align;
    u32 scan_align;
    u32 access_align;
    u32 flags;
    u32 blit_x, blit_y;
    void (*writeio)(struct fb_info *info, void *dst, void *src, unsigned int size);
    void (*readio)(struct fb_info *info, void *dst, void *src, unsigned int size);
};

struct aperture {
    u64 base;
    u64 size;
};
struct apertures_struct {
    unsigned int count;
    struct aperture ranges[];
};

struct fb_fillrect {
    __u32 dx, dy;
    __u32 width, height;
    __u32 color;
    __u32 rop;
};

struct fb_copyarea {
    __u32 dx, dy;
    __u32 width, height;
    __u32 sx, sy;
};

struct fb_image {
    __u32 dx, dy;
    __u32 width, height;
    __u32 fg_color, bg_color;
    __u8 depth;
    const char *data;
    struct fb_cmap cmap;
};

struct fbcurpos {
    __u16 x, y;
};

struct fb_cursor {
    __u16 set;
    __u16 enable;
    __u16 rop;
    const char *mask;
    struct fbcurpos hot;
    struct fb_image image;
};

// fb_cursor.set bits
#define FB_CUR_SETIMAGE 0x01
#define FB_CUR_SETPOS   0x02
#define FB_CUR_SETHOT   0x04
#define FB_CUR_SETCMAP  0x08
#define FB_CUR_SETSHAPE 0x10
#define FB_CUR_SETSIZE  0x20
#define FB_CUR_SETALL   0xFF

struct fb_deferred_io {
    unsigned long delay;               // jiffies; 0 becomes one second at init
    struct mutex lock;                 // guards pagelist
    struct list_head pagelist;         // touched pages by ascending index, through page->lru
    void (*first_io)(struct fb_info *info);
    void (*deferred_io)(struct fb_info *info, struct list_head *pagelist);
};

struct fb_tilemap;
struct fb_tilearea;
struct fb_tilerect;
struct fb_tileblit;
struct fb_tilecursor;
struct fb_tile_ops {
    void (*fb_settile)(struct fb_info *info, struct fb_tilemap *map);
    void (*fb_tilecopy)(struct fb_info *info, struct fb_tilearea *area);
    void (*fb_tilefill)(struct fb_info *info, struct fb_tilerect *rect);
    void (*fb_tileblit)(struct fb_info *info, struct fb_tileblit *blit);
    void (*fb_tilecursor)(struct fb_info *info, struct fb_tilecursor *cursor);
    int (*fb_get_tilemax)(struct fb_info *info);
};

struct fb_ops {
    struct module *owner;
    int (*fb_open)(struct fb_info *info, int user);
    int (*fb_release)(struct fb_info *info, int user);
    ssize_t (*fb_read)(struct fb_info *info, user_ptr<char> buf, size_t count, loff_t *ppos);
    ssize_t (*fb_write)(struct fb_info *info, user_ptr<const char> buf, size_t count, loff_t *ppos);
    int (*fb_check_var)(struct fb_var_screeninfo *var, struct fb_info *info);
    int (*fb_set_par)(struct fb_info *info);
    int (*fb_setcolreg)(unsigned regno, unsigned red, unsigned green, unsigned blue,
                        unsigned transp, struct fb_info *info);
    int (*fb_setcmap)(struct fb_cmap *cmap, struct fb_info *info);
    int (*fb_blank)(int blank, struct fb_info *info);
    int (*fb_pan_display)(struct fb_var_screeninfo *var, struct fb_info *info);
    void (*fb_fillrect)(struct fb_info *info, const struct fb_fillrect *rect);
    void (*fb_copyarea)(struct fb_info *info, const struct fb_copyarea *region);
    void (*fb_imageblit)(struct fb_info *info, const struct fb_image *image);
    int (*fb_cursor)(struct fb_info *info, struct fb_cursor *cursor);
    void (*fb_rotate)(struct fb_info *info, int angle);
    int (*fb_sync)(struct fb_info *info);
    int (*fb_ioctl)(struct fb_info *info, unsigned int cmd, unsigned long arg);
    int (*fb_compat_ioctl)(struct fb_info *info, unsigned cmd, unsigned long arg);
    int (*fb_mmap)(struct fb_info *info, struct vm_area_struct *vma);
    void (*fb_get_caps)(struct fb_info *info, struct fb_blit_caps *caps,
                        struct fb_var_screeninfo *var);
    void (*fb_destroy)(struct fb_info *info);
    int (*fb_debug_enter)(struct fb_info *info);
    int (*fb_debug_leave)(struct fb_info *info);
};

#define FB_BACKLIGHT_LEVELS 128

struct fb_info {
    atomic_t count;                    // references; fb_destroy at zero
    int node;                          // registry slot = minor
    int flags;
    struct mutex lock;                 // mode, palette, blank and ioctl work
    struct mutex mm_lock;              // fix's memory windows while mapped
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    struct fb_monspecs monspecs;
    struct work_struct queue;          // the console's cursor work
    struct fb_pixmap pixmap;
    struct fb_pixmap sprite;
    struct fb_cmap cmap;
    struct list_head modelist;         // struct fb_modelist entries
    struct fb_videomode *mode;         // entry last chosen through sysfs `mode`
    struct backlight_device *bl_dev;
    struct mutex bl_curve_mutex;       // guards bl_curve
    u8 bl_curve[FB_BACKLIGHT_LEVELS];
    struct delayed_work deferred_work;
    struct fb_deferred_io *fbdefio;
    struct fb_ops *fbops;              // none: going away
    struct device *device;             // parent
    struct device *dev;                // class device "fb%d"
    int class_flag;
    struct fb_tile_ops *tileops;
    char *screen_base;
    unsigned long screen_size;         // 0: fix.smem_len
    void *pseudo_palette;
    u32 state;
    void *fbcon_par;
    void *par;
    struct apertures_struct *apertures;
    bool skip_vt_switch;
};

#define FB_CLASS_ATTRS 1

extern "C" {
// The registry, under registration_lock.
extern struct fb_info *registered_fb[FB_MAX];
extern int num_registered_fb;
extern struct class_ *fb_class;
extern const char *fb_mode_option;

// Registration. May sleep.
struct fb_info *framebuffer_alloc(size_t size, struct device *dev);
void framebuffer_release(struct fb_info *info);
struct apertures_struct *alloc_apertures(unsigned int max_num);
int register_framebuffer(struct fb_info *info);
int unregister_framebuffer(struct fb_info *info);
int unlink_framebuffer(struct fb_info *info);
int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary);
// 1 with info->lock held, 0 when the frame buffer is going away.
int lock_fb_info(struct fb_info *info);
static inline void unlock_fb_info(struct fb_info *info) { mutex_unlock(&info->lock); }

// Caller holds the console lock (and info->lock on the ioctl paths).
int fb_set_var(struct fb_info *info, struct fb_var_screeninfo *var);
int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var);
int fb_blank(struct fb_info *info, int blank);
void fb_set_suspend(struct fb_info *info, int state);
int fb_new_modelist(struct fb_info *info);

int fb_register_client(struct notifier_block *nb);
int fb_unregister_client(struct notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);

int fb_get_options(const char *name, char **option);
int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix);
void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height,
                             u32 shift_high, u32 shift_low, u32 mod);
u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size);
int fb_show_logo(struct fb_info *info, int rotate);
int fb_prepare_logo(struct fb_info *info, int rotate);
bool fb_is_primary_device(struct fb_info *info);
// The "video=" boot option handler.
int video_setup(char *options);

// The device file.
ssize_t fb_sys_read(struct fb_info *info, user_ptr<char> buf, size_t count, loff_t *ppos);
ssize_t fb_sys_write(struct fb_info *info, user_ptr<const char> buf, size_t count, loff_t *ppos);

// Video modes.
extern const struct fb_videomode modedb[];
extern const unsigned int modedb_size;          // 60
extern const struct fb_videomode vesa_modes[];  // 34
extern const struct fb_videomode cea_modes[64];
#define VESA_MODEDB_SIZE 34
int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
                 const struct fb_videomode *db, unsigned int dbsize,
                 const struct fb_videomode *default_mode, unsigned int default_bpp);
void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var);
void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode);
int fb_mode_is_equal(const struct fb_videomode *m1, const struct fb_videomode *m2);
const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var, struct list_head *head);
const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var, struct list_head *head);
const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode, struct list_head *head);
const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs, struct list_head *head);
int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head);
int fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head);
void fb_destroy_modelist(struct list_head *head);
int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb);

// Monitor data.
void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs);
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs);
int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var);
int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info);
int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info);
const unsigned char *fb_firmware_edid(struct device *device);
void fb_destroy_modedb(struct fb_videomode *modedb);

// Colour maps.
int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp);
int fb_alloc_cmap_gfp(struct fb_cmap *cmap, int len, int transp, gfp_t flags);
void fb_dealloc_cmap(struct fb_cmap *cmap);
int fb_copy_cmap(const struct fb_cmap *from, struct fb_cmap *to);
int fb_cmap_to_user(const struct fb_cmap *from, struct fb_cmap_user *to);
int fb_set_cmap(struct fb_cmap *cmap, struct fb_info *info);
int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info);
const struct fb_cmap *fb_default_cmap(int len);
void fb_invert_cmaps(void);

// Sysfs attributes of /sys/class/graphics/fbN.
int fb_init_device(struct fb_info *info);
void fb_cleanup_device(struct fb_info *info);
void fb_bl_default_curve(struct fb_info *info, u8 off, u8 min, u8 max);

// Generic drawing: cfb_ for I/O memory, sys_ for system RAM. The caller
// keeps the rectangles on the screen.
void cfb_fillrect(struct fb_info *info, const struct fb_fillrect *rect);
void cfb_copyarea(struct fb_info *info, const struct fb_copyarea *area);
void cfb_imageblit(struct fb_info *info, const struct fb_image *image);
void sys_fillrect(struct fb_info *info, const struct fb_fillrect *rect);
void sys_copyarea(struct fb_info *info, const struct fb_copyarea *area);
void sys_imageblit(struct fb_info *info, const struct fb_image *image);

// Deferred I/O.
void fb_deferred_io_init(struct fb_info *info);
void fb_deferred_io_open(struct fb_info *info, struct inode *inode, struct file *file);
void fb_deferred_io_cleanup(struct fb_info *info);
int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int fb_deferred_io_mmap(struct fb_info *info, struct vm_area_struct *vma);
}
