// The Xen virtual frame buffer: the guest draws into memory of its own,
// the host's display back end reads it through the frame list of a shared
// page and learns of dirty rectangles and mode changes from events in the
// same page's out ring.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/vmalloc.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/console.h>
#include <tovra/moduleparam.h>
#include <tovra/fb.h>
#include <tovra/interrupt.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/events.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/platform_pci.h>
#include <tovra/xen/interface/io/fbif.h>
#include <x86/xen/page.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "xen_fbfront."

namespace {

enum { KPARAM_MEM, KPARAM_WIDTH, KPARAM_HEIGHT, KPARAM_CNT };
constexpr int XENFB_WIDTH = 800, XENFB_HEIGHT = 600, XENFB_DEPTH = 32;
constexpr int XENFB_DEFAULT_FB_LEN = XENFB_WIDTH * XENFB_HEIGHT * XENFB_DEPTH / 8;
constexpr unsigned long MB_ = 1024 * 1024;
// The most memory the directory can describe without reaching into the in
// ring: each of its entries names one page of frame numbers.
constexpr unsigned long max_fb_pages = XENFB_PD_USABLE * (PAGE_SIZE / sizeof(unsigned long));
constexpr unsigned long xenfb_delay = 12;      // deferred I/O, in ticks

int video[KPARAM_CNT] = { 2, XENFB_WIDTH, XENFB_HEIGHT };

} // namespace

module_param_array(video, int, nullptr, 0);

extern "C" {

struct xenfb_info {
    unsigned char *fb;
    struct fb_info *fb_info;
    int x1, y1, x2, y2;             // the dirty rectangle, under dirty_lock
    raw_spinlock_t dirty_lock;
    int nr_pages;
    int irq;
    struct xenfb_page *page;
    unsigned long *mfns;
    int update_wanted;
    int feature_resize;
    struct xenfb_resize resize;     // the pending resize event, under resize_lock
    int resize_dpy;
    raw_spinlock_t resize_lock;
    struct xenbus_device *xbdev;
    int width, height;              // the mode at probe: no larger one is set
    bool fb_registered;
    struct fb_deferred_io defio;
};

static int xenfb_remove(struct xenbus_device *dev);
static void xenfb_destroy(struct fb_info *fb_info);

// An auto-translated guest hands the back end its own frame numbers.
static unsigned long xenfb_mfn(unsigned long pfn)
{
    return xen_pv_domain() ? pfn_to_mfn(pfn) : pfn;
}

static unsigned long vmalloc_to_mfn(const void *addr)
{
    return xenfb_mfn(vmalloc_to_pfn(addr));
}

// A back end that moved out_cons outside the ring makes it look full:
// nothing is written over events it might still read.
static bool xenfb_queue_full(struct xenfb_info *info)
{
    u32 cons = READ_ONCE(info->page->out_cons), prod = info->page->out_prod;
    return prod - cons >= XENFB_OUT_RING_LEN;
}

static void xenfb_send_event(struct xenfb_info *info, const union xenfb_out_event *event)
{
    u32 prod = info->page->out_prod;
    mb();
    XENFB_OUT_RING_REF(info->page, prod) = *event;
    wmb();
    WRITE_ONCE(info->page->out_prod, prod + 1);
    notify_remote_via_irq(info->irq);
}

static void xenfb_do_update(struct xenfb_info *info, int x, int y, int w, int h)
{
    union xenfb_out_event event = {};
    event.type = XENFB_TYPE_UPDATE;
    event.update.x = x;
    event.update.y = y;
    event.update.width = w;
    event.update.height = h;
    xenfb_send_event(info, &event);
}

static void xenfb_do_resize(struct xenfb_info *info)
{
    union xenfb_out_event event = {};
    event.resize = info->resize;
    xenfb_send_event(info, &event);
}

// Any context: merges the inclusive rectangle (x1, y1)-(x2, y2) into the
// dirty one and sends it when the ring has room.
static void xenfb_refresh_rect(struct xenfb_info *info, int x1, int y1, int x2, int y2)
{
    // Every sender holds dirty_lock: two CPUs never take the same slot, nor
    // both the last free one. The channel is tested under it too, since a
    // resume refills the page between its unbind and its connect.
    {
        raw_spin_guard_irqsave g(&info->resize_lock);
        raw_spin_guard d(&info->dirty_lock);
        if (info->irq >= 0 && info->resize_dpy && !xenfb_queue_full(info)) {
            info->resize_dpy = 0;
            xenfb_do_resize(info);
        }
    }
    raw_spin_guard_irqsave g(&info->dirty_lock);
    if (info->irq < 0 || !info->update_wanted)
        return;
    x1 = min(x1, info->x1);
    y1 = min(y1, info->y1);
    x2 = max(x2, info->x2);
    y2 = max(y2, info->y2);
    if (xenfb_queue_full(info)) {
        info->x1 = x1;
        info->y1 = y1;
        info->x2 = x2;
        info->y2 = y2;
        return;
    }
    info->x1 = info->y1 = INT_MAX;
    info->x2 = info->y2 = 0;
    // The ring's room was seen under dirty_lock, which every sender holds:
    // the event below has its slot.
    if (x1 <= x2 && y1 <= y2)
        xenfb_do_update(info, x1, y1, x2 - x1 + 1, y2 - y1 + 1);
}

static void xenfb_refresh(struct xenfb_info *info, int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    xenfb_refresh_rect(info, x, y, x + w - 1, y + h - 1);
}

static void xenfb_deferred_io(struct fb_info *fb_info, struct list_head *pagelist)
{
    auto *info = (struct xenfb_info *)fb_info->par;
    unsigned long beg = ULONG_MAX, end = 0;
    struct page *page;
    list_for_each_entry(page, pagelist, lru) {
        beg = min(beg, page->index);
        end = max(end, page->index);
    }
    if (beg > end)
        return;
    u32 line = fb_info->fix.line_length;
    unsigned long y1 = beg * PAGE_SIZE / line;
    unsigned long y2 = ((end + 1) * PAGE_SIZE - 1) / line;
    if (y2 > fb_info->var.yres - 1)
        y2 = fb_info->var.yres - 1;
    if (y1 > y2)
        return;
    xenfb_refresh(info, 0, (int)y1, (int)fb_info->var.xres, (int)(y2 - y1 + 1));
}

// The 16-bit colour component scaled to a field of `width` bits.
static u32 cnvt_tohw(u32 val, u32 width)
{
    return ((val << width) + 0x7fff - val) >> 16;
}

static int xenfb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue,
                           unsigned transp, struct fb_info *info)
{
    if (regno >= info->cmap.len)
        return 1;
    red = cnvt_tohw(red, info->var.red.length);
    green = cnvt_tohw(green, info->var.green.length);
    blue = cnvt_tohw(blue, info->var.blue.length);
    switch (info->var.bits_per_pixel) {
    case 16:
    case 24:
    case 32:
        ((u32 *)info->pseudo_palette)[regno] = (red << info->var.red.offset) |
                                               (green << info->var.green.offset) |
                                               (blue << info->var.blue.offset);
        break;
    default:
        break;
    }
    return 0;
}

static void xenfb_fillrect(struct fb_info *p, const struct fb_fillrect *rect)
{
    sys_fillrect(p, rect);
    xenfb_refresh((struct xenfb_info *)p->par, (int)rect->dx, (int)rect->dy, (int)rect->width,
                  (int)rect->height);
}

static void xenfb_imageblit(struct fb_info *p, const struct fb_image *image)
{
    sys_imageblit(p, image);
    xenfb_refresh((struct xenfb_info *)p->par, (int)image->dx, (int)image->dy,
                  (int)image->width, (int)image->height);
}

static void xenfb_copyarea(struct fb_info *p, const struct fb_copyarea *area)
{
    sys_copyarea(p, area);
    xenfb_refresh((struct xenfb_info *)p->par, (int)area->dx, (int)area->dy, (int)area->width,
                  (int)area->height);
}

static ssize_t xenfb_write(struct fb_info *p, user_ptr<const char> buf, size_t count,
                           loff_t *ppos)
{
    ssize_t res = fb_sys_write(p, buf, count, ppos);
    xenfb_refresh((struct xenfb_info *)p->par, 0, 0, (int)p->var.xres, (int)p->var.yres);
    return res;
}

static int xenfb_check_var(struct fb_var_screeninfo *var, struct fb_info *info)
{
    auto *xenfb_info = (struct xenfb_info *)info->par;
    // The depth the page announces, from our own copy: the back end may
    // write the page.
    if (!xenfb_info->feature_resize) {
        if (var->xres == (u32)xenfb_info->width && var->yres == (u32)xenfb_info->height &&
            var->bits_per_pixel == XENFB_DEPTH)
            return 0;
        return -EINVAL;
    }
    if (var->bits_per_pixel != XENFB_DEPTH)
        return -EINVAL;
    if (!var->xres || !var->yres || var->xres > (u32)xenfb_info->width ||
        var->yres > (u32)xenfb_info->height)
        return -EINVAL;
    u64 line = (u64)var->xres * var->bits_per_pixel / 8;
    if (line > info->fix.line_length || line * var->yres > info->fix.smem_len)
        return -EINVAL;
    var->xres_virtual = var->xres;
    var->yres_virtual = var->yres;
    return 0;
}

static int xenfb_set_par(struct fb_info *info)
{
    auto *xenfb_info = (struct xenfb_info *)info->par;
    raw_spin_guard_irqsave g(&xenfb_info->resize_lock);
    xenfb_info->resize = {};
    xenfb_info->resize.type = XENFB_TYPE_RESIZE;
    xenfb_info->resize.width = (s32)info->var.xres;
    xenfb_info->resize.height = (s32)info->var.yres;
    xenfb_info->resize.stride = (s32)info->fix.line_length;
    xenfb_info->resize.depth = (s32)info->var.bits_per_pixel;
    xenfb_info->resize.offset = 0;
    xenfb_info->resize_dpy = 1;
    return 0;
}

static struct fb_ops xenfb_fb_ops = {
    .fb_read = fb_sys_read,
    .fb_write = xenfb_write,
    .fb_check_var = xenfb_check_var,
    .fb_set_par = xenfb_set_par,
    .fb_setcolreg = xenfb_setcolreg,
    .fb_fillrect = xenfb_fillrect,
    .fb_copyarea = xenfb_copyarea,
    .fb_imageblit = xenfb_imageblit,
    .fb_destroy = xenfb_destroy,
};

static irqreturn_t xenfb_event_handler(int, void *dev_id)
{
    auto *info = (struct xenfb_info *)dev_id;
    struct xenfb_page *page = info->page;
    // The in events carry nothing this driver uses: all are dropped
    // without reading the ring, whatever the producer index says.
    u32 prod = READ_ONCE(page->in_prod);
    if (page->in_cons != prod) {
        WRITE_ONCE(page->in_cons, prod);
        notify_remote_via_irq(info->irq);
    }
    xenfb_refresh_rect(info, INT_MAX, INT_MAX, -INT_MAX, -INT_MAX);
    return IRQ_HANDLED;
}

static void xenfb_init_shared_page(struct xenfb_info *info, struct fb_info *fb_info)
{
    constexpr int per_page = PAGE_SIZE / sizeof(unsigned long);
    for (int i = 0; i < info->nr_pages; i++)
        info->mfns[i] = vmalloc_to_mfn(info->fb + (size_t)i * PAGE_SIZE);
    for (int i = 0; i * per_page < info->nr_pages; i++)
        info->page->pd[i] = vmalloc_to_mfn(&info->mfns[i * per_page]);
    info->page->width = (s32)fb_info->var.xres;
    info->page->height = (s32)fb_info->var.yres;
    info->page->depth = (u8)fb_info->var.bits_per_pixel;
    info->page->line_length = fb_info->fix.line_length;
    info->page->mem_length = fb_info->fix.smem_len;
    info->page->in_cons = info->page->in_prod = 0;
    info->page->out_cons = info->page->out_prod = 0;
}

// Once this returns no sender is inside the ring, and none enters it.
static void xenfb_disconnect_backend(struct xenfb_info *info)
{
    int irq;
    {
        raw_spin_guard_irqsave g(&info->dirty_lock);
        info->update_wanted = 0;
        irq = info->irq;
        info->irq = -1;
    }
    if (irq >= 0)
        unbind_from_irqhandler(irq, info);
}

struct xenfb_nodes {
    unsigned long page_mfn;
    int evtchn;
};

static int xenfb_write_nodes(struct xenbus_transaction t, struct xenbus_device *dev, void *arg)
{
    auto *n = (const struct xenfb_nodes *)arg;
    int err;
    if ((err = xenbus_printf(t, dev->nodename, "page-ref", "%lu", n->page_mfn)) ||
        (err = xenbus_printf(t, dev->nodename, "event-channel", "%u", n->evtchn)) ||
        (err = xenbus_printf(t, dev->nodename, "protocol", "%s", "x86_32-abi")) ||
        (err = xenbus_printf(t, dev->nodename, "feature-update", "1")))
        return err;
    return 0;
}

static int xenfb_connect_backend(struct xenbus_device *dev, struct xenfb_info *info)
{
    int evtchn;
    int ret = xenbus_alloc_evtchn(dev, &evtchn);
    if (ret)
        return ret;
    int irq = bind_evtchn_to_irqhandler((unsigned int)evtchn, xenfb_event_handler, 0,
                                        dev->devicetype, info);
    if (irq < 0) {
        xenbus_free_evtchn(dev, evtchn);
        xenbus_dev_fatal(dev, irq, "bind_evtchn_to_irqhandler");
        return irq;
    }
    // Events may come as soon as the back end sees the nodes.
    WRITE_ONCE(info->irq, irq);
    struct xenfb_nodes n = { xenfb_mfn(__pa(info->page) >> PAGE_SHIFT), evtchn };
    if ((ret = xenbus_write_nodes(dev, xenfb_write_nodes, &n))) {
        xenfb_disconnect_backend(info);
        return ret;
    }
    xenbus_switch_state(dev, XenbusStateInitialised);
    return 0;
}

// The console of the first virtual terminal becomes /dev/console unless
// the command line chose one.
static void xenfb_make_preferred_console(void)
{
    if (console_set_on_cmdline)
        return;
    struct console *c;
    console_lock();
    for (c = console_drivers; c; c = c->next)
        if (!strcmp(c->name, "tty") && c->index == 0)
            break;
    console_unlock();
    if (!c)
        return;
    unregister_console(c);
    c->flags |= CON_CONSDEV;
    c->flags &= ~CON_PRINTBUFFER;
    register_console(c);
}

static int xenfb_probe(struct xenbus_device *dev, const struct xenbus_device_id *)
{
    auto *info = (struct xenfb_info *)kzalloc(sizeof(struct xenfb_info), GFP_KERNEL);
    if (!info) {
        xenbus_dev_fatal(dev, -ENOMEM, "allocating info structure");
        return -ENOMEM;
    }
    // The parameters come from the command line: anything unusable is the
    // default, and no more than the directory can describe. The back end
    // may lower the memory of its own device only; a negative value is no
    // size.
    int mem = video[KPARAM_MEM], width = video[KPARAM_WIDTH], height = video[KPARAM_HEIGHT];
    if (mem <= 0 || (unsigned long)mem > max_fb_pages * PAGE_SIZE / MB_)
        mem = 2;
    if (width <= 0 || height <= 0) {
        width = XENFB_WIDTH;
        height = XENFB_HEIGHT;
    }
    int val;
    if (xenbus_scanf(XBT_NIL, dev->otherend, "videoram", "%d", &val) == 1 && val >= 0 && val < mem)
        mem = val;
    unsigned long fb_size = (unsigned long)mem * MB_;
    if ((u64)width * height * XENFB_DEPTH / 8 > fb_size) {
        width = XENFB_WIDTH;
        height = XENFB_HEIGHT;
        fb_size = XENFB_DEFAULT_FB_LEN;
    }
    info->width = width;
    info->height = height;

    dev_set_drvdata(&dev->dev, info);
    info->xbdev = dev;
    info->irq = -1;
    info->x1 = info->y1 = INT_MAX;
    raw_spin_lock_init(&info->dirty_lock);
    raw_spin_lock_init(&info->resize_lock);

    int ret = -ENOMEM;
    struct fb_info *fb_info;
    info->fb = (unsigned char *)vzalloc(fb_size);
    if (!info->fb)
        goto error_nomem;
    info->nr_pages = (int)((fb_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    info->mfns = (unsigned long *)vzalloc(sizeof(unsigned long) * (size_t)info->nr_pages);
    if (!info->mfns)
        goto error_nomem;
    info->page = (struct xenfb_page *)get_zeroed_page(GFP_KERNEL);
    if (!info->page)
        goto error_nomem;

    fb_info = framebuffer_alloc(sizeof(u32) * 256, &dev->dev);
    if (!fb_info)
        goto error_nomem;
    fb_info->pseudo_palette = fb_info->par;
    fb_info->par = info;
    fb_info->screen_base = (char *)info->fb;
    fb_info->fbops = &xenfb_fb_ops;
    fb_info->var.xres_virtual = fb_info->var.xres = (u32)width;
    fb_info->var.yres_virtual = fb_info->var.yres = (u32)height;
    fb_info->var.bits_per_pixel = XENFB_DEPTH;
    fb_info->var.red = { 16, 8, 0 };
    fb_info->var.green = { 8, 8, 0 };
    fb_info->var.blue = { 0, 8, 0 };
    fb_info->var.activate = FB_ACTIVATE_NOW;
    fb_info->var.height = (u32)-1;
    fb_info->var.width = (u32)-1;
    fb_info->var.vmode = FB_VMODE_NONINTERLACED;
    fb_info->fix.visual = FB_VISUAL_TRUECOLOR;
    fb_info->fix.line_length = fb_info->var.xres * XENFB_DEPTH / 8;
    fb_info->fix.smem_start = 0;
    fb_info->fix.smem_len = (u32)fb_size;
    strcpy(fb_info->fix.id, "xen");
    fb_info->fix.type = FB_TYPE_PACKED_PIXELS;
    fb_info->fix.accel = FB_ACCEL_NONE;
    fb_info->flags = FBI_VIRTFB;
    info->fb_info = fb_info;
    if ((ret = fb_alloc_cmap(&fb_info->cmap, 256, 0)) < 0) {
        info->fb_info = nullptr;
        framebuffer_release(fb_info);
        xenbus_dev_fatal(dev, ret, "fb_alloc_cmap");
        goto error;
    }

    info->defio.delay = xenfb_delay;
    info->defio.deferred_io = xenfb_deferred_io;
    fb_info->fbdefio = &info->defio;
    fb_deferred_io_init(fb_info);

    xenfb_init_shared_page(info, fb_info);
    if ((ret = xenfb_connect_backend(dev, info)) < 0) {
        xenbus_dev_fatal(dev, ret, "xenfb_connect_backend");
        goto error;
    }
    if ((ret = register_framebuffer(fb_info))) {
        xenbus_dev_fatal(dev, ret, "register_framebuffer");
        goto error;
    }
    info->fb_registered = true;
    xenfb_make_preferred_console();
    return 0;

error_nomem:
    ret = -ENOMEM;
    xenbus_dev_fatal(dev, ret, "allocating device memory");
error:
    xenfb_remove(dev);
    return ret;
}

static int xenfb_resume(struct xenbus_device *dev)
{
    auto *info = (struct xenfb_info *)dev_get_drvdata(&dev->dev);
    xenfb_disconnect_backend(info);
    xenfb_init_shared_page(info, info->fb_info);
    return xenfb_connect_backend(dev, info);
}

static void xenfb_free(struct xenfb_info *info)
{
    if (struct fb_info *fb_info = info->fb_info) {
        if (fb_info->fbdefio)
            fb_deferred_io_cleanup(fb_info);
        fb_dealloc_cmap(&fb_info->cmap);
        framebuffer_release(fb_info);
    }
    free_page((unsigned long)info->page);
    vfree(info->mfns);
    vfree(info->fb);
    kfree(info);
}

// The frame buffer's last reference went: no file draws into it any more.
static void xenfb_destroy(struct fb_info *fb_info)
{
    xenfb_free((struct xenfb_info *)fb_info->par);
}

static int xenfb_remove(struct xenbus_device *dev)
{
    auto *info = (struct xenfb_info *)dev_get_drvdata(&dev->dev);
    if (!info)
        return 0;
    xenfb_disconnect_backend(info);
    dev_set_drvdata(&dev->dev, nullptr);
    if (!info->fb_registered) {
        xenfb_free(info);
        return 0;
    }
    // A file opened on the frame buffer holds a reference to it, and a
    // write through it may be drawing now: the memory goes with the last
    // reference (xenfb_destroy); refreshes until then find the channel
    // unbound and send nothing. A refused unregistration keeps the frame
    // buffer in use, and its memory with it.
    unregister_framebuffer(info->fb_info);
    return 0;
}

static void xenfb_backend_changed(struct xenbus_device *dev, enum xenbus_state backend_state)
{
    auto *info = (struct xenfb_info *)dev_get_drvdata(&dev->dev);
    int val;
    switch (backend_state) {
    case XenbusStateConnected:
        // A fast back end may skip InitWait.
        if (dev->state != XenbusStateConnected) {
            xenbus_switch_state(dev, XenbusStateConnected);
            break;
        }
        if (xenbus_scanf(XBT_NIL, info->xbdev->otherend, "request-update", "%d", &val) < 0)
            val = 0;
        if (val)
            WRITE_ONCE(info->update_wanted, 1);
        if (xenbus_scanf(XBT_NIL, dev->otherend, "feature-resize", "%d", &val) < 0)
            val = 0;
        info->feature_resize = val;
        break;
    case XenbusStateInitWait:
        xenbus_switch_state(dev, XenbusStateConnected);
        break;
    default:
        xenbus_frontend_follow_close(dev, backend_state);
        break;
    }
}

static const struct xenbus_device_id xenfb_ids[] = { { "vfb" }, { "" } };

struct xenbus_driver xenfb_driver = {
    .ids = xenfb_ids,
    .probe = xenfb_probe,
    .otherend_changed = xenfb_backend_changed,
    .remove = xenfb_remove,
    .resume = xenfb_resume,
    .driver = { .name = "vfb" },
};

static int __init xenfb_init(void)
{
    if (!xen_domain() || xen_initial_domain())
        return -ENODEV;
    if (!xen_has_pv_devices())
        return -ENODEV;
    return xenbus_register_frontend(&xenfb_driver);
}
device_initcall(xenfb_init);

} // extern "C"
