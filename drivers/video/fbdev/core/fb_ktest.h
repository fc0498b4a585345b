#pragma once
// A test frame buffer for the in-kernel suites: screen memory from vmalloc
// (or, for mapping tests, contiguous pages), a driver that accepts any mode
// fitting its memory and counts its calls, and a notifier client that logs
// the events it sees.
#include <tovra/fb.h>
#include <tovra/console.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>

namespace fb_ktest {

struct calls {
    int check_var, set_par, pan, blank, setcolreg, destroy, open, release;
    int last_blank;
    int set_par_error;            // returned by set_par when non-zero
    bool check_accepts_all;       // check_var says yes to anything
    bool palette_follows_depth;   // set_par sizes the colour map to the depth
};

struct par {
    calls c;
    struct fb_ops ops;
    u32 palette[16];
    struct page *pages;           // contiguous screen memory, or none
    unsigned int order;
};

inline par *par_of(struct fb_info *info)
{
    return (par *)info->par;
}

inline int check_var(struct fb_var_screeninfo *var, struct fb_info *info)
{
    par *p = par_of(info);
    p->c.check_var++;
    if (p->c.check_accepts_all)
        return 0;
    if (!var->xres || !var->yres || var->bits_per_pixel != info->var.bits_per_pixel)
        return -EINVAL;
    if (var->xres_virtual < var->xres)
        var->xres_virtual = var->xres;
    if (var->yres_virtual < var->yres)
        var->yres_virtual = var->yres;
    u64 need = (u64)var->xres_virtual * var->bits_per_pixel / 8 * var->yres_virtual;
    return need > info->fix.smem_len ? -EINVAL : 0;
}

inline int set_par(struct fb_info *info)
{
    par *p = par_of(info);
    p->c.set_par++;
    if (p->c.set_par_error)
        return p->c.set_par_error;
    info->fix.line_length = info->var.xres_virtual * info->var.bits_per_pixel / 8;
    if (p->c.palette_follows_depth) {
        u32 bpp = info->var.bits_per_pixel;
        return fb_alloc_cmap_gfp(&info->cmap, bpp < 8 ? 1 << bpp : 256, 0, GFP_KERNEL);
    }
    return 0;
}

inline int setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                     struct fb_info *info)
{
    par *p = par_of(info);
    p->c.setcolreg++;
    if (regno >= 256)
        return -EINVAL;
    if (regno < 16)
        p->palette[regno] = ((red >> 8) << 16) | ((green >> 8) << 8) | (blue >> 8);
    return 0;
}

inline int pan_display(struct fb_var_screeninfo *var, struct fb_info *info)
{
    par_of(info)->c.pan++;
    return 0;
}

inline int blank(int level, struct fb_info *info)
{
    par *p = par_of(info);
    p->c.blank++;
    p->c.last_blank = level;
    return 0;
}

inline int open(struct fb_info *info, int user)
{
    par_of(info)->c.open++;
    return 0;
}

inline int release(struct fb_info *info, int user)
{
    par_of(info)->c.release++;
    return 0;
}

// Counts in a place that outlives the record: destroy frees it.
inline int destroyed;

inline void destroy(struct fb_info *info)
{
    destroyed++;
    par *p = par_of(info);
    if (p->pages)
        __free_pages(p->pages, p->order);
    else
        vfree(info->screen_base);
    fb_dealloc_cmap(&info->cmap);
    framebuffer_release(info);
}

inline struct fb_ops ops_template = {
    .owner = nullptr,
    .fb_open = open,
    .fb_release = release,
    .fb_check_var = check_var,
    .fb_set_par = set_par,
    .fb_setcolreg = setcolreg,
    .fb_blank = blank,
    .fb_pan_display = pan_display,
    .fb_fillrect = sys_fillrect,
    .fb_copyarea = sys_copyarea,
    .fb_imageblit = sys_imageblit,
    .fb_destroy = destroy,
};

// A w x h frame buffer at bpp bits per pixel, pitch bytes per line (0: the
// packed width rounded up to 4 bytes), with yvirt lines of memory (0: h).
// contiguous: memory from the page allocator, so /dev/fbN can map it.
// Unregistered, it is freed with destroy(); registered, the registry does.
inline struct fb_info *create(u32 w, u32 h, u32 bpp, u32 pitch = 0, u32 yvirt = 0,
                              bool contiguous = false, const char *id = "ktestfb")
{
    struct fb_info *info = framebuffer_alloc(sizeof(par), nullptr);
    if (!info)
        return nullptr;
    if (!pitch)
        pitch = (w * bpp + 31) / 32 * 4;
    if (!yvirt)
        yvirt = h;
    u32 size = pitch * yvirt;
    par *p = par_of(info);
    p->ops = ops_template;
    if (contiguous) {
        p->order = get_order(size);
        p->pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, p->order);
        if (p->pages) {
            info->screen_base = (char *)page_address(p->pages);
            info->fix.smem_start = page_to_phys(p->pages);
        }
    } else {
        info->screen_base = (char *)vzalloc(size);
    }
    if (!info->screen_base || fb_alloc_cmap(&info->cmap, 256, 0)) {
        if (info->screen_base)
            vfree(info->screen_base);
        framebuffer_release(info);
        return nullptr;
    }
    info->fbops = &p->ops;
    info->flags = FBI_VIRTFB;
    info->pseudo_palette = p->palette;
    strlcpy(info->fix.id, id, sizeof(info->fix.id));
    info->fix.smem_len = size;
    info->fix.line_length = pitch;
    info->fix.type = FB_TYPE_PACKED_PIXELS;
    info->fix.visual = bpp >= 16 ? FB_VISUAL_TRUECOLOR : FB_VISUAL_PSEUDOCOLOR;
    info->fix.ypanstep = 1;
    info->var.xres = w;
    info->var.yres = h;
    info->var.xres_virtual = w;
    info->var.yres_virtual = yvirt;
    info->var.bits_per_pixel = bpp;
    info->var.pixclock = 39721;
    info->var.left_margin = 40;
    info->var.right_margin = 24;
    info->var.upper_margin = 32;
    info->var.lower_margin = 11;
    info->var.hsync_len = 96;
    info->var.vsync_len = 2;
    for (u32 i = 0; i < 16; i++)
        p->palette[i] = 0x01010101u * (i + 1);
    return info;
}

// One test frame buffer for a case's time.
struct test_fb {
    struct fb_info *info;
    bool registered = false;

    template <typename... A>
    explicit test_fb(A... args) : info(create(args...)) {}

    explicit operator bool() const { return info; }
    calls &c() const { return par_of(info)->c; }
    u8 *mem() const { return (u8 *)info->screen_base; }

    int reg()
    {
        int err = register_framebuffer(info);
        registered = !err;
        return err;
    }

    // On success the record is the registry's to destroy (at once, or at
    // the last release of an open file): info is forgotten.
    int unreg()
    {
        int err = unregister_framebuffer(info);
        if (!err) {
            registered = false;
            info = nullptr;
        }
        return err;
    }

    ~test_fb()
    {
        if (!info)
            return;
        if (registered)
            unregister_framebuffer(info);
        else
            destroy(info);
    }
    test_fb(const test_fb &) = delete;
    test_fb &operator=(const test_fb &) = delete;
};

// Logs the notifier's events (code, frame buffer, and the int at data for
// the blank events), and answers UNBIND and MODE_DELETE as told.
struct event_log {
    struct ev {
        unsigned long code;
        struct fb_info *info;
        int level;
    };
    static constexpr int MAX = 24;
    ev evs[MAX];
    int n = 0;
    int refuse_unbind = 0, refuse_delete = 0;
    struct fb_info *only = nullptr;   // log only this frame buffer's events
    struct notifier_block nb = {};

    static int call(struct notifier_block *nb, unsigned long code, void *data)
    {
        event_log *l = container_of(nb, event_log, nb);
        auto *e = (struct fb_event *)data;
        if (l->only && e->info != l->only)
            return 0;
        if (l->n < MAX) {
            bool lvl = code == FB_EV_BLANK || code == FB_EV_EARLY_BLANK ||
                       code == FB_EV_EARLY_BLANK_REVERT;
            l->evs[l->n++] = { code, e->info, lvl ? *(int *)e->data : -1 };
        }
        if (code == FB_EV_UNBIND)
            return l->refuse_unbind;
        if (code == FB_EV_MODE_DELETE)
            return l->refuse_delete;
        return 0;
    }

    explicit event_log(struct fb_info *info = nullptr) : only(info)
    {
        nb.notifier_call = call;
        fb_register_client(&nb);
    }
    ~event_log() { fb_unregister_client(&nb); }

    int count(unsigned long code) const
    {
        int k = 0;
        for (int i = 0; i < n; i++)
            k += evs[i].code == code;
        return k;
    }
    void clear() { n = 0; }
};

} // namespace fb_ktest
