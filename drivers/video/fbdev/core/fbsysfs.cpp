// The attribute files of /sys/class/graphics/fbN: mode, mode list,
// virtual size, pan, depth, rotation, blank, power state, name, stride and
// the backlight curve.
#include <tovra/fb.h>
#include <tovra/console.h>
#include <tovra/ctype.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/list.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "fb_internal.h"

namespace {

struct fb_info *attr_info(struct device *device)
{
    return (struct fb_info *)dev_get_drvdata(device);
}

// Stores take the frame buffer's lock too, as its ioctls do: a driver's
// set_par may resize the colour map or reprogram what its own ioctls use,
// and those readers hold only that lock. The current mode is read under
// both, or a store would put back what another thread's change just
// replaced.
struct store_locks {
    struct fb_info *info;
    bool held;

    explicit store_locks(struct fb_info *i) : info(i)
    {
        console_lock();
        held = lock_fb_info(info);
        if (!held)
            console_unlock();
    }
    ~store_locks()
    {
        if (held) {
            unlock_fb_info(info);
            console_unlock();
        }
    }
    store_locks(const store_locks &) = delete;
    store_locks &operator=(const store_locks &) = delete;
};

// Applies var with the force bit, for user space; both locks are held.
int activate_locked(struct fb_info *info, struct fb_var_screeninfo *var)
{
    var->activate |= FB_ACTIVATE_FORCE;
    info->flags |= FBI_USER_EVENT;
    int err = fb_set_var(info, var);
    info->flags &= ~FBI_USER_EVENT;
    return err;
}

int mode_string(char *buf, unsigned int offset, const struct fb_videomode *mode)
{
    char m = 'U', v = 'p';
    if (mode->flag & FB_MODE_DETAILED)
        m = 'D';
    if (mode->flag & FB_MODE_VESA)
        m = 'V';
    if (mode->flag & FB_MODE_STANDARD)
        m = 'S';
    if (mode->vmode & FB_VMODE_INTERLACED)
        v = 'i';
    if (mode->vmode & FB_VMODE_DOUBLE)
        v = 'd';
    return snprintf(&buf[offset], PAGE_SIZE - offset, "%c:%dx%d%c-%d\n", m, mode->xres,
                    mode->yres, v, mode->refresh);
}

// Two numbers with one separator, as "a,b".
int parse_pair(const char *buf, size_t count, unsigned long *a, unsigned long *b)
{
    char *last = nullptr;
    *a = simple_strtoul(buf, &last, 0);
    last++;
    if ((size_t)(last - buf) >= count)
        return -EINVAL;
    *b = simple_strtoul(last, &last, 0);
    return 0;
}

ssize_t store_mode(struct device *device, struct device_attribute *attr, const char *buf,
                   size_t count)
{
    struct fb_info *fb_info = attr_info(device);
    char mstr[100];
    struct fb_modelist *e;
    // The mode list and the chosen entry change, and their entries are
    // freed, under the console lock.
    store_locks l(fb_info);
    if (!l.held)
        return -ENODEV;
    list_for_each_entry(e, &fb_info->modelist, list) {
        int len = mode_string(mstr, 0, &e->mode);
        if (strncmp(mstr, buf, max(count, (size_t)len)))
            continue;
        struct fb_var_screeninfo var = fb_info->var;
        fb_videomode_to_var(&var, &e->mode);
        if (int err = activate_locked(fb_info, &var); err)
            return err;
        fb_info->mode = &e->mode;
        return count;
    }
    return -EINVAL;
}

ssize_t show_mode(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = attr_info(device);
    console_guard g;
    if (!fb_info->mode)
        return 0;
    return mode_string(buf, 0, fb_info->mode);
}

ssize_t store_modes(struct device *device, struct device_attribute *attr, const char *buf,
                    size_t count)
{
    struct fb_info *fb_info = attr_info(device);
    if (count % sizeof(struct fb_videomode))
        return -EINVAL;
    unsigned int n = count / sizeof(struct fb_videomode);
    // The records come from user space: their name fields are no kernel text.
    auto *modes = (struct fb_videomode *)kmalloc(count ? count : 1, GFP_KERNEL);
    if (!modes)
        return -ENOMEM;
    memcpy(modes, buf, count);
    for (unsigned int i = 0; i < n; i++)
        modes[i].name = nullptr;

    store_locks l(fb_info);
    if (!l.held) {
        kfree(modes);
        return -ENODEV;
    }
    LIST_HEAD(old_list);
    list_splice_init(&fb_info->modelist, &old_list);
    struct fb_videomode *old_mode = fb_info->mode;
    fb_info->mode = nullptr;
    int err = fb_videomode_to_modelist(modes, n, &fb_info->modelist);
    if (err || fb_new_modelist(fb_info)) {
        fb_destroy_modelist(&fb_info->modelist);
        INIT_LIST_HEAD(&fb_info->modelist);
        list_splice(&old_list, &fb_info->modelist);
        fb_info->mode = old_mode;
    } else {
        fb_destroy_modelist(&old_list);
    }
    kfree(modes);
    // The whole buffer was used: a writer that saw 0 would write it again forever.
    return err ? err : count;
}

ssize_t show_modes(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = attr_info(device);
    unsigned int i = 0;
    struct fb_modelist *e;
    console_guard g;
    list_for_each_entry(e, &fb_info->modelist, list) {
        if (i >= PAGE_SIZE - 1)
            break;
        i += mode_string(buf, i, &e->mode);
    }
    return i < PAGE_SIZE ? i : PAGE_SIZE - 1;
}

// A number written to a field of the mode: the mode applied with it.
ssize_t store_var_field(struct device *device, const char *buf, size_t count,
                        u32 fb_var_screeninfo::*field)
{
    struct fb_info *fb_info = attr_info(device);
    u32 value = simple_strtoul(buf, nullptr, 0);
    store_locks l(fb_info);
    if (!l.held)
        return -ENODEV;
    struct fb_var_screeninfo var = fb_info->var;
    var.*field = value;
    if (int err = activate_locked(fb_info, &var); err)
        return err;
    return count;
}

ssize_t store_bpp(struct device *device, struct device_attribute *attr, const char *buf,
                  size_t count)
{
    return store_var_field(device, buf, count, &fb_var_screeninfo::bits_per_pixel);
}

ssize_t show_bpp(struct device *device, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", attr_info(device)->var.bits_per_pixel);
}

ssize_t store_rotate(struct device *device, struct device_attribute *attr, const char *buf,
                     size_t count)
{
    return store_var_field(device, buf, count, &fb_var_screeninfo::rotate);
}

ssize_t show_rotate(struct device *device, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", attr_info(device)->var.rotate);
}

ssize_t store_virtual(struct device *device, struct device_attribute *attr, const char *buf,
                      size_t count)
{
    struct fb_info *fb_info = attr_info(device);
    unsigned long x, y;
    if (parse_pair(buf, count, &x, &y))
        return -EINVAL;
    store_locks l(fb_info);
    if (!l.held)
        return -ENODEV;
    struct fb_var_screeninfo var = fb_info->var;
    var.xres_virtual = x;
    var.yres_virtual = y;
    if (int err = activate_locked(fb_info, &var); err)
        return err;
    return count;
}

ssize_t show_virtual(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = attr_info(device);
    return snprintf(buf, PAGE_SIZE, "%d,%d\n", fb_info->var.xres_virtual,
                    fb_info->var.yres_virtual);
}

ssize_t show_stride(struct device *device, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", attr_info(device)->fix.line_length);
}

ssize_t store_blank(struct device *device, struct device_attribute *attr, const char *buf,
                    size_t count)
{
    struct fb_info *fb_info = attr_info(device);
    int level = (int)simple_strtoul(buf, nullptr, 0);
    store_locks l(fb_info);
    if (!l.held)
        return -ENODEV;
    fb_info->flags |= FBI_USER_EVENT;
    int err = fb_blank(fb_info, level);
    fb_info->flags &= ~FBI_USER_EVENT;
    return err < 0 ? err : (ssize_t)count;
}

ssize_t show_blank(struct device *device, struct device_attribute *attr, char *buf)
{
    return 0;
}

// Accepted and ignored: the whole write is consumed, or a writer would
// repeat it for ever.
ssize_t store_ignored(struct device *device, struct device_attribute *attr, const char *buf,
                      size_t count)
{
    return count;
}

ssize_t show_empty(struct device *device, struct device_attribute *attr, char *buf)
{
    return 0;
}

ssize_t store_pan(struct device *device, struct device_attribute *attr, const char *buf,
                  size_t count)
{
    struct fb_info *fb_info = attr_info(device);
    unsigned long x, y;
    if (parse_pair(buf, count, &x, &y))
        return -EINVAL;
    store_locks l(fb_info);
    if (!l.held)
        return -ENODEV;
    struct fb_var_screeninfo var = fb_info->var;
    var.xoffset = x;
    var.yoffset = y;
    int err = fb_pan_display(fb_info, &var);
    return err < 0 ? err : (ssize_t)count;
}

ssize_t show_pan(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = attr_info(device);
    return snprintf(buf, PAGE_SIZE, "%d,%d\n", fb_info->var.xoffset, fb_info->var.yoffset);
}

ssize_t show_name(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = attr_info(device);
    return snprintf(buf, PAGE_SIZE, "%.16s\n", fb_info->fix.id);
}

ssize_t store_fbstate(struct device *device, struct device_attribute *attr, const char *buf,
                      size_t count)
{
    struct fb_info *fb_info = attr_info(device);
    u32 state = simple_strtoul(buf, nullptr, 0);
    store_locks l(fb_info);
    if (!l.held)
        return -ENODEV;
    fb_set_suspend(fb_info, (int)state);
    return count;
}

ssize_t show_fbstate(struct device *device, struct device_attribute *attr, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", attr_info(device)->state);
}

int hex_pair(const char *s)
{
    int hi = hex_to_bin(s[0]), lo = hex_to_bin(s[1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

ssize_t store_bl_curve(struct device *device, struct device_attribute *attr, const char *buf,
                       size_t count)
{
    struct fb_info *fb_info = attr_info(device);
    if (!fb_info->bl_dev)
        return -ENODEV;
    if (count != FB_BACKLIGHT_LEVELS / 8 * 24)
        return -EINVAL;
    u8 tmp_curve[FB_BACKLIGHT_LEVELS];
    for (unsigned int i = 0; i < FB_BACKLIGHT_LEVELS / 8; ++i) {
        const char *line = buf + i * 24;
        // "xx xx xx xx xx xx xx xx\n"
        for (unsigned int j = 0; j < 8; j++) {
            int v = hex_pair(line + j * 3);
            char sep = line[j * 3 + 2];
            if (v < 0 || sep != (j == 7 ? '\n' : ' '))
                return -EINVAL;
            tmp_curve[i * 8 + j] = (u8)v;
        }
    }
    mutex_guard g(&fb_info->bl_curve_mutex);
    memcpy(fb_info->bl_curve, tmp_curve, sizeof(tmp_curve));
    return count;
}

ssize_t show_bl_curve(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = attr_info(device);
    if (!fb_info->bl_dev)
        return -ENODEV;
    ssize_t len = 0;
    mutex_guard g(&fb_info->bl_curve_mutex);
    for (unsigned int i = 0; i < FB_BACKLIGHT_LEVELS; i += 8) {
        const u8 *c = &fb_info->bl_curve[i];
        len += snprintf(&buf[len], PAGE_SIZE - len, "%02x %02x %02x %02x %02x %02x %02x %02x\n",
                        c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    }
    return len;
}

struct device_attribute device_attrs[] = {
    __DEVICE_ATTR_INIT(bits_per_pixel, 0644, show_bpp, store_bpp),
    __DEVICE_ATTR_INIT(blank, 0644, show_blank, store_blank),
    __DEVICE_ATTR_INIT(console, 0644, show_empty, store_ignored),
    __DEVICE_ATTR_INIT(cursor, 0644, show_empty, store_ignored),
    __DEVICE_ATTR_INIT(mode, 0644, show_mode, store_mode),
    __DEVICE_ATTR_INIT(modes, 0644, show_modes, store_modes),
    __DEVICE_ATTR_INIT(pan, 0644, show_pan, store_pan),
    __DEVICE_ATTR_INIT(virtual_size, 0644, show_virtual, store_virtual),
    __DEVICE_ATTR_INIT(name, 0444, show_name, nullptr),
    __DEVICE_ATTR_INIT(stride, 0444, show_stride, nullptr),
    __DEVICE_ATTR_INIT(rotate, 0644, show_rotate, store_rotate),
    __DEVICE_ATTR_INIT(state, 0644, show_fbstate, store_fbstate),
    __DEVICE_ATTR_INIT(bl_curve, 0644, show_bl_curve, store_bl_curve),
};
static_assert(sizeof(device_attrs) / sizeof(device_attrs[0]) == 13);

} // namespace

int fb_init_device(struct fb_info *fb_info)
{
    dev_set_drvdata(fb_info->dev, fb_info);
    fb_info->class_flag |= FB_CLASS_ATTRS;
    for (unsigned int i = 0; i < ARRAY_SIZE(device_attrs); i++) {
        if (device_create_file(fb_info->dev, &device_attrs[i])) {
            while (i--)
                device_remove_file(fb_info->dev, &device_attrs[i]);
            fb_info->class_flag &= ~FB_CLASS_ATTRS;
            break;
        }
    }
    return 0;
}

void fb_cleanup_device(struct fb_info *fb_info)
{
    if (!(fb_info->class_flag & FB_CLASS_ATTRS))
        return;
    if (fb_info->dev)
        for (const struct device_attribute &a : device_attrs)
            device_remove_file(fb_info->dev, &a);
    fb_info->class_flag &= ~FB_CLASS_ATTRS;
}

void fb_bl_default_curve(struct fb_info *fb_info, u8 off, u8 min, u8 max)
{
    mutex_guard g(&fb_info->bl_curve_mutex);
    fb_info->bl_curve[0] = off;
    for (unsigned int i = 1; i < 8; ++i)
        fb_info->bl_curve[i] = min;
    unsigned int flat = 8, count = FB_BACKLIGHT_LEVELS - flat;
    for (unsigned int i = 0; i < count; ++i)
        fb_info->bl_curve[flat + i] = min + (max - min) * (i + 1) / count;
}
EXPORT_SYMBOL(fb_bl_default_curve);
