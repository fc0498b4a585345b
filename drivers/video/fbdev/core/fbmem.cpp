// The frame-buffer registry: allocation, registration and unregistration,
// removal of firmware frame buffers a real driver replaces, the notifier,
// mode setting, panning, blanking, suspend, and the "video=" options.
#include <tovra/fb.h>
#include <tovra/suspend.h>
#include <tovra/console.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/vgaarb.h>
#include <tovra/vt_kern.h>
#include "fb_internal.h"

struct fb_info *registered_fb[FB_MAX];
int num_registered_fb;
EXPORT_SYMBOL(registered_fb);
EXPORT_SYMBOL(num_registered_fb);

namespace fb_detail {
pause_point_of<struct fb_info *> files_made_pause;
}

// Guards registered_fb and num_registered_fb; taken before the console lock.
DEFINE_MUTEX(registration_lock);
extern "C" {
BLOCKING_NOTIFIER_HEAD(fb_notifier_list);

char *video_options[FB_MAX];   // "driver:options" from the command line
bool ofonly;
}

// References: the registration holds one, every open file another.
void fb_get_info_ref(struct fb_info *info)
{
    atomic_inc(&info->count);
}

void fb_put_info_ref(struct fb_info *info)
{
    if (!atomic_dec_and_test(&info->count))
        return;
    if (info->fbops && info->fbops->fb_destroy)
        info->fbops->fb_destroy(info);
}

struct fb_info *framebuffer_alloc(size_t size, struct device *dev)
{
    // A spare word between the record and the private area.
    const size_t par_off = (sizeof(struct fb_info) + sizeof(long) + sizeof(long) - 1) &
                           ~(sizeof(long) - 1);
    if (size > (size_t)-1 - par_off)
        return nullptr;
    char *p = (char *)kzalloc(par_off + size, GFP_KERNEL);
    if (!p)
        return nullptr;
    auto *info = (struct fb_info *)p;
    if (size)
        info->par = p + par_off;
    info->device = dev;
    mutex_init(&info->bl_curve_mutex);
    mutex_init(&info->lock);
    mutex_init(&info->mm_lock);
    INIT_LIST_HEAD(&info->modelist);
    return info;
}
EXPORT_SYMBOL(framebuffer_alloc);

void framebuffer_release(struct fb_info *info)
{
    if (!info)
        return;
    kfree(info->apertures);
    kfree(info);
}
EXPORT_SYMBOL(framebuffer_release);

struct apertures_struct *alloc_apertures(unsigned int max_num)
{
    if (max_num > 64)
        return nullptr;
    auto *a = (struct apertures_struct *)kzalloc(sizeof(struct apertures_struct) + max_num * sizeof(struct aperture),
                                                 GFP_KERNEL);
    if (a)
        a->count = max_num;
    return a;
}
EXPORT_SYMBOL(alloc_apertures);

int lock_fb_info(struct fb_info *info)
{
    mutex_lock(&info->lock);
    if (!info->fbops) {
        mutex_unlock(&info->lock);
        return 0;
    }
    return 1;
}
EXPORT_SYMBOL(lock_fb_info);

int fb_register_client(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_register_client);

int fb_unregister_client(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&fb_notifier_list, nb);
}
EXPORT_SYMBOL(fb_unregister_client);

int fb_notifier_call_chain(unsigned long val, void *v)
{
    return blocking_notifier_call_chain(&fb_notifier_list, val, v);
}
EXPORT_SYMBOL(fb_notifier_call_chain);

static int fb_send(struct fb_info *info, unsigned long ev, void *data)
{
    struct fb_event event = { .info = info, .data = data };
    return fb_notifier_call_chain(ev, &event);
}

bool fb_is_primary_device(struct fb_info *info)
{
    struct device *d = info->device;
    if (!d || !dev_is_pci(d))
        return false;
    struct pci_dev *pdev = to_pci_dev(d);
    struct pci_dev *def = vga_default_device();
    if (def)
        return pdev == def;
    // No arbiter's choice: the card whose ROM the firmware shadowed at
    // 0xC0000 is the one it started on.
    return pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW;
}
EXPORT_SYMBOL(fb_is_primary_device);

namespace {

bool apertures_overlap(const struct apertures_struct *gen, const struct apertures_struct *hw)
{
    if (!gen || !hw)
        return false;
    for (unsigned int i = 0; i < hw->count; i++) {
        const struct aperture &h = hw->ranges[i];
        for (unsigned int j = 0; j < gen->count; j++) {
            const struct aperture &g = gen->ranges[j];
            pr_debug("checking generic (%llx %llx) vs hw (%llx %llx)\n", g.base, g.size,
                     h.base, h.size);
            if (g.base == h.base || (g.base > h.base && g.base < h.base + h.size))
                return true;
        }
    }
    return false;
}

bool in_slot(const struct fb_info *info)
{
    return info->node >= 0 && info->node < FB_MAX && registered_fb[info->node] == info;
}

// Steps shared by unregistration and conflict removal.
int do_unregister_framebuffer(struct fb_info *info)
{
    lockdep_assert_held(&registration_lock);
    if (!in_slot(info))
        return -EINVAL;
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    int refused = fb_send(info, FB_EV_UNBIND, nullptr);
    unlock_fb_info(info);
    console_unlock();
    if (refused)
        return -EINVAL;

    // The entry names the device, which may go after this.
    pm_vt_switch_unregister(info->device);
    // Outside the console lock: removing the attribute files waits for
    // their readers, which take it.
    unlink_framebuffer(info);
    fb_cleanup_device(info);

    // A mode ioctl of a file opened before may still be adding to the mode
    // list, and the console lock guards the list for its other readers.
    console_lock();
    mutex_lock(&info->lock);
    if (info->pixmap.addr && (info->pixmap.flags & FB_PIXMAP_CORE)) {
        kfree(info->pixmap.addr);
        info->pixmap.addr = nullptr;
    }
    fb_destroy_modelist(&info->modelist);
    INIT_LIST_HEAD(&info->modelist);
    info->mode = nullptr;
    registered_fb[info->node] = nullptr;
    num_registered_fb--;
    mutex_unlock(&info->lock);
    fb_send(info, FB_EV_UNREGISTERED, nullptr);
    console_unlock();

    fb_put_info_ref(info);
    return 0;
}

int do_remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
    for (int i = 0; i < FB_MAX; i++) {
        struct fb_info *fb = registered_fb[i];
        if (!fb || !(fb->flags & FBI_FIRMWARE))
            continue;
        struct apertures_struct *gen = fb->apertures;
        bool legacy = primary && gen && gen->count && gen->ranges[0].base == 0xA0000;
        if (!apertures_overlap(gen, a) && !legacy)
            continue;
        pr_info("fb: conflicting fb hw usage %s vs %s - removing generic driver\n", name,
                fb->fix.id);
        if (int err = do_unregister_framebuffer(fb); err)
            return err;
    }
    return 0;
}

int do_register_framebuffer(struct fb_info *info)
{
    lockdep_assert_held(&registration_lock);
    if (info->flags & FBI_FOREIGN_ENDIAN) {
        pr_err("%s: enable CONFIG_FB_BIG_ENDIAN to support this framebuffer\n", info->fix.id);
        return -ENOSYS;
    }
    if (int err = do_remove_conflicting_framebuffers(info->apertures, info->fix.id,
                                                     fb_is_primary_device(info)); err)
        return err;
    if (num_registered_fb == FB_MAX)
        return -ENXIO;
    int i = 0;
    while (registered_fb[i])
        i++;
    num_registered_fb++;
    info->node = i;
    atomic_set(&info->count, 1);
    mutex_init(&info->lock);
    mutex_init(&info->mm_lock);

    info->dev = device_create(fb_class, info->device, MKDEV(FB_MAJOR, i), nullptr, "fb%d", i);
    if (IS_ERR(info->dev)) {
        pr_warn("Unable to create device for framebuffer %d; errno = %ld\n", i,
                PTR_ERR(info->dev));
        info->dev = nullptr;
    } else {
        fb_init_device(info);
    }
    fb_detail::files_made_pause.reached(info);

    if (!info->pixmap.addr) {
        info->pixmap.addr = (u8 *)kmalloc(FB_PIXMAP_SIZE, GFP_KERNEL);
        if (info->pixmap.addr) {
            info->pixmap.size = FB_PIXMAP_SIZE;
            info->pixmap.buf_align = 1;
            info->pixmap.scan_align = 1;
            info->pixmap.access_align = 32;
            info->pixmap.flags = FB_PIXMAP_CORE;
        }
    }
    info->pixmap.offset = 0;
    if (!info->pixmap.blit_x)
        info->pixmap.blit_x = ~0u;
    if (!info->pixmap.blit_y)
        info->pixmap.blit_y = ~0u;

    pm_vt_switch_required(info->device, !info->skip_vt_switch);

    // The attribute files are there already: a store through them changes
    // the mode and the mode list under these locks.
    console_lock();
    mutex_lock(&info->lock);
    if (!info->modelist.prev || !info->modelist.next)
        INIT_LIST_HEAD(&info->modelist);
    struct fb_videomode mode;
    fb_var_to_videomode(&mode, &info->var);
    (void)fb_add_videomode(&mode, &info->modelist);
    registered_fb[i] = info;
    // The slot stays taken, as unregistration expects.
    if (!info->fbops) {
        mutex_unlock(&info->lock);
        console_unlock();
        return -ENODEV;
    }
    fb_send(info, FB_EV_REGISTERED, nullptr);
    unlock_fb_info(info);
    console_unlock();
    return 0;
}

} // namespace

int register_framebuffer(struct fb_info *info)
{
    mutex_guard g(&registration_lock);
    return do_register_framebuffer(info);
}
EXPORT_SYMBOL(register_framebuffer);

int unregister_framebuffer(struct fb_info *info)
{
    mutex_guard g(&registration_lock);
    return do_unregister_framebuffer(info);
}
EXPORT_SYMBOL(unregister_framebuffer);

int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary)
{
    mutex_guard g(&registration_lock);
    return do_remove_conflicting_framebuffers(a, name, primary);
}
EXPORT_SYMBOL(remove_conflicting_framebuffers);

int unlink_framebuffer(struct fb_info *info)
{
    if (!in_slot(info))
        return -EINVAL;
    if (info->dev) {
        device_destroy(fb_class, MKDEV(FB_MAJOR, info->node));
        info->dev = nullptr;
    }
    return 0;
}
EXPORT_SYMBOL(unlink_framebuffer);

// The screen memory a mode needs fits what the device has; a driver's
// check_var that lets an impossible mode through must not make anyone
// draw past the end.
static int fb_var_fits(const struct fb_info *info, const struct fb_var_screeninfo *var)
{
    if (!var->xres || !var->yres || !var->bits_per_pixel || var->bits_per_pixel > 32)
        return -EINVAL;
    if (var->xres > var->xres_virtual || var->yres > var->yres_virtual)
        return -EINVAL;
    // In wrap mode the visible window may start on any line.
    u32 ymax = (var->vmode & FB_VMODE_YWRAP) ? var->yres_virtual : var->yres_virtual - var->yres;
    if (var->xoffset > var->xres_virtual - var->xres || var->yoffset > ymax)
        return -EINVAL;
    u64 size = fb_screen_total(info);
    if (!size)
        return 0;
    u64 line = ((u64)var->xres_virtual * var->bits_per_pixel + 7) / 8;
    return line * var->yres_virtual > size ? -EINVAL : 0;
}

int fb_set_var(struct fb_info *info, struct fb_var_screeninfo *var)
{
    // Callers hold the console lock and then the frame buffer's lock.
    if (!info->fbops)
        return -ENODEV;
    int flags = info->flags;
    u32 activate = var->activate;

    if (var->activate & FB_ACTIVATE_INV_MODE) {
        struct fb_videomode mode1, mode2;
        fb_var_to_videomode(&mode1, var);
        fb_var_to_videomode(&mode2, &info->var);
        if (fb_mode_is_equal(&mode1, &mode2))
            return -EINVAL;
        if (fb_send(info, FB_EV_MODE_DELETE, &mode1))
            return -EINVAL;
        // The mode chosen through sysfs may be among the freed entries.
        if (info->mode && fb_mode_is_equal(info->mode, &mode1))
            info->mode = nullptr;
        fb_delete_videomode(&mode1, &info->modelist);
        return 0;
    }
    if (!(var->activate & FB_ACTIVATE_FORCE) && !memcmp(&info->var, var, sizeof(*var)))
        return 0;
    if ((info->fix.capabilities & FB_CAP_FOURCC) && var->grayscale > 1) {
        const struct fb_bitfield *bf[] = { &var->red, &var->green, &var->blue, &var->transp };
        for (const struct fb_bitfield *b : bf)
            if (b->offset || b->length || b->msb_right)
                return -EINVAL;
    }
    if (!info->fbops->fb_check_var) {
        *var = info->var;
        return 0;
    }
    if (int err = info->fbops->fb_check_var(var, info); err)
        return err;
    if (int err = fb_var_fits(info, var); err)
        return err;
    if ((var->activate & FB_ACTIVATE_MASK) != FB_ACTIVATE_NOW)
        return 0;

    if (info->fbops->fb_get_caps) {
        struct fb_blit_caps caps = {}, fbcaps = {};
        caps.flags = (activate & FB_ACTIVATE_ALL) ? 1 : 0;
        fb_send(info, FB_EV_GET_REQUIREMENTS, &caps);
        info->fbops->fb_get_caps(info, &fbcaps, var);
        if (((fbcaps.x ^ caps.x) & caps.x) || ((fbcaps.y ^ caps.y) & caps.y) ||
            fbcaps.len < caps.len)
            return -EINVAL;
    }

    struct fb_var_screeninfo old = info->var;
    info->var = *var;
    if (info->fbops->fb_set_par) {
        if (int err = info->fbops->fb_set_par(info); err) {
            info->var = old;
            pr_warn("detected fb_set_par error, error code: %d\n", err);
            return err;
        }
    }
    (void)fb_pan_display(info, &info->var);
    (void)fb_set_cmap(&info->cmap, info);

    struct fb_videomode mode;
    fb_var_to_videomode(&mode, &info->var);
    if (info->modelist.prev && info->modelist.next && !list_empty(&info->modelist)) {
        if (int err = fb_add_videomode(&mode, &info->modelist); err)
            return err;
    }
    if (flags & FBI_USER_EVENT) {
        info->flags &= ~FBI_USER_EVENT;
        fb_send(info, (activate & FB_ACTIVATE_ALL) ? FB_EV_MODE_CHANGE_ALL : FB_EV_MODE_CHANGE,
                &mode);
    }
    return 0;
}
EXPORT_SYMBOL(fb_set_var);

int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var)
{
    if (!info->fbops)
        return -ENODEV;
    const struct fb_fix_screeninfo *fix = &info->fix;
    u32 yres = info->var.yres;
    bool wrap = var->vmode & FB_VMODE_YWRAP;
    int err = 0;

    if (var->yoffset > 0) {
        if (wrap) {
            if (!fix->ywrapstep || var->yoffset % fix->ywrapstep)
                err = -EINVAL;
            else
                yres = 0;
        } else if (!fix->ypanstep || var->yoffset % fix->ypanstep) {
            err = -EINVAL;
        }
    }
    if (var->xoffset > 0 && (!fix->xpanstep || var->xoffset % fix->xpanstep))
        err = -EINVAL;
    // Compared without wrapping: a virtual size below the visible one allows no pan.
    if (err || !info->fbops->fb_pan_display ||
        (u64)var->yoffset + yres > info->var.yres_virtual ||
        (u64)var->xoffset + info->var.xres > info->var.xres_virtual)
        return -EINVAL;
    if (int e = info->fbops->fb_pan_display(var, info); e)
        return e;
    info->var.xoffset = var->xoffset;
    info->var.yoffset = var->yoffset;
    if (wrap)
        info->var.vmode |= FB_VMODE_YWRAP;
    else
        info->var.vmode &= ~FB_VMODE_YWRAP;
    return 0;
}
EXPORT_SYMBOL(fb_pan_display);

int fb_blank(struct fb_info *info, int blank)
{
    if (!info->fbops)
        return -ENODEV;
    // A negative level would reach the driver's tables as an index.
    if (blank < 0)
        return -EINVAL;
    if (blank > FB_BLANK_POWERDOWN)
        blank = FB_BLANK_POWERDOWN;
    int early = fb_send(info, FB_EV_EARLY_BLANK, &blank);
    int ret = -EINVAL;
    if (info->fbops->fb_blank)
        ret = info->fbops->fb_blank(blank, info);
    if (!ret)
        fb_send(info, FB_EV_BLANK, &blank);
    else if (!early)
        fb_send(info, FB_EV_EARLY_BLANK_REVERT, &blank);
    return ret;
}
EXPORT_SYMBOL(fb_blank);

void fb_set_suspend(struct fb_info *info, int state)
{
    if (state) {
        fb_send(info, FB_EV_SUSPEND, nullptr);
        info->state = FB_STATE_SUSPENDED;
    } else {
        info->state = FB_STATE_RUNNING;
        fb_send(info, FB_EV_RESUME, nullptr);
    }
}
EXPORT_SYMBOL(fb_set_suspend);

int fb_new_modelist(struct fb_info *info)
{
    struct fb_modelist *m, *n;
    list_for_each_entry_safe(m, n, &info->modelist, list) {
        struct fb_var_screeninfo var = info->var;
        fb_videomode_to_var(&var, &m->mode);
        var.activate = FB_ACTIVATE_TEST;
        int err = fb_set_var(info, &var);
        struct fb_videomode mode;
        fb_var_to_videomode(&mode, &var);
        if (err || !fb_mode_is_equal(&m->mode, &mode)) {
            if (info->mode == &m->mode)
                info->mode = nullptr;
            list_del(&m->list);
            kfree(m);
        }
    }
    if (list_empty(&info->modelist))
        return 1;
    return fb_send(info, FB_EV_NEW_MODELIST, nullptr);
}
EXPORT_SYMBOL(fb_new_modelist);

int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix)
{
    if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10)
        return 1;
    if (var->green.length == var->blue.length && var->green.length == var->red.length &&
        var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
        return var->green.length;
    return var->green.length + var->red.length + var->blue.length;
}
EXPORT_SYMBOL(fb_get_color_depth);

void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height)
{
    for (u32 i = 0; i < height; i++) {
        memcpy(dst, src, s_pitch);
        src += s_pitch;
        dst += d_pitch;
    }
}
EXPORT_SYMBOL(fb_pad_aligned_buffer);

void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height,
                             u32 shift_high, u32 shift_low, u32 mod)
{
    u8 mask = (u8)(0xfff << shift_high);
    for (u32 i = height; i--;) {
        for (u32 j = 0; j < idx; j++) {
            u8 tmp = dst[j];
            tmp &= mask;
            tmp |= *src >> shift_low;
            dst[j] = tmp;
            dst[j + 1] = (u8)(*src << shift_high);
            src++;
        }
        u8 tmp = dst[idx];
        tmp &= mask;
        tmp |= *src >> shift_low;
        dst[idx] = tmp;
        if (shift_high < mod)
            dst[idx + 1] = (u8)(*src << shift_high);
        src++;
        dst += d_pitch;
    }
}
EXPORT_SYMBOL(fb_pad_unaligned_buffer);

u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size)
{
    bool sync = info->fbops->fb_sync && (buf->flags & FB_PIXMAP_NEEDSYNC);
    if (buf->flags & FB_PIXMAP_IOMEM) {
        if (sync)
            info->fbops->fb_sync(info);
        return buf->addr;
    }
    u32 align = buf->buf_align ? buf->buf_align : 1;
    u32 offset = (buf->offset + align - 1) & ~(align - 1);
    if (offset + size > buf->size) {
        if (sync)
            info->fbops->fb_sync(info);
        offset = 0;
    }
    buf->offset = offset + size;
    return buf->addr + offset;
}
EXPORT_SYMBOL(fb_get_buffer_offset);

int fb_show_logo(struct fb_info *info, int rotate)
{
    return 0;
}
EXPORT_SYMBOL(fb_show_logo);

int fb_prepare_logo(struct fb_info *info, int rotate)
{
    return 0;
}
EXPORT_SYMBOL(fb_prepare_logo);

int fb_get_options(const char *name, char **option)
{
    char *opt = nullptr;
    int retval = 0;
    size_t name_len = name ? strlen(name) : 0;
    if (name_len && ofonly && strncmp(name, "offb", 4))
        retval = 1;
    if (name_len && !retval) {
        for (char *o : video_options)
            if (o && !strncmp(name, o, name_len) && o[name_len] == ':')
                opt = o + name_len + 1;
    }
    if (!opt && option && fb_mode_option)
        opt = kstrdup(fb_mode_option, GFP_KERNEL);
    if (opt && !strncmp(opt, "off", 3))
        retval = 1;
    if (option)
        *option = opt;
    return retval;
}
EXPORT_SYMBOL(fb_get_options);

int video_setup(char *options)
{
    if (!options || !*options)
        return 1;
    if (!strncmp(options, "ofonly", 6)) {
        ofonly = true;
        return 1;
    }
    if (!strchr(options, ':')) {
        fb_mode_option = options;
        return 1;
    }
    for (char *&o : video_options) {
        if (!o) {
            o = options;
            break;
        }
    }
    return 1;
}
__setup("video=", video_setup);

// Test hooks: the boot-option state.
void fb_reset_video_options(void)
{
    for (char *&o : video_options)
        o = nullptr;
    ofonly = false;
    fb_mode_option = nullptr;
}
