// The device file /dev/fbN (major 29, minor = registry slot): read, write
// and map the screen memory, and the mode, colour-map, pan, blank and
// console-map ioctls; also /proc/fb and the "graphics" class.
#include <tovra/fb.h>
#include <tovra/cdev.h>
#include <tovra/console.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/kmod.h>
#include <tovra/mm.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/vt.h>
#include <x86/io.h>
#include <x86/pgtable_types.h>
#include <x86/processor.h>
#include "fb_internal.h"

struct class_ *fb_class;
EXPORT_SYMBOL(fb_class);

namespace {

constexpr size_t FB_CHUNK = 4096;

// The record in slot idx with a reference taken, or none.
struct fb_info *get_fb_info(unsigned int idx)
{
    if (idx >= FB_MAX)
        return nullptr;
    mutex_guard g(&registration_lock);
    struct fb_info *info = registered_fb[idx];
    if (info)
        fb_get_info_ref(info);
    return info;
}

// The file's record while its slot still holds it.
struct fb_info *file_fb_info(struct file *file)
{
    unsigned int idx = MINOR(file_inode(file)->i_rdev);
    auto *info = (struct fb_info *)file->private_data;
    if (idx >= FB_MAX || registered_fb[idx] != info)
        return nullptr;
    return info;
}

// The record behind a read or write, or why there is none.
struct fb_info *fb_io_info(struct file *file, long *err)
{
    struct fb_info *info = file_fb_info(file);
    *err = 0;
    if (!info || !info->screen_base || !info->fbops)
        *err = -ENODEV;
    else if (info->state != FB_STATE_RUNNING)
        *err = -EPERM;
    return *err ? nullptr : info;
}

} // namespace

extern "C" {

static ssize_t fb_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    long err;
    struct fb_info *info = fb_io_info(file, &err);
    if (!info)
        return err;
    if (info->fbops->fb_read)
        return info->fbops->fb_read(info, buf, count, ppos);
    ssize_t n = fb_read_span(info, *ppos, count);
    if (n <= 0)
        return n;
    count = n;

    char *bounce = (char *)kmalloc(count < FB_CHUNK ? count : FB_CHUNK, GFP_KERNEL);
    if (!bounce)
        return -ENOMEM;
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    const char *src = info->screen_base + *ppos;
    ssize_t done = 0;
    while (count) {
        size_t c = count < FB_CHUNK ? count : FB_CHUNK;
        memcpy_fromio(bounce, src, c);
        if (copy_to_user(buf, bounce, c)) {
            err = -EFAULT;
            break;
        }
        src += c;
        buf += c;
        *ppos += c;
        done += c;
        count -= c;
    }
    kfree(bounce);
    return err ? err : done;
}

static ssize_t fb_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    long e;
    struct fb_info *info = fb_io_info(file, &e);
    if (!info)
        return e;
    if (info->fbops->fb_write)
        return info->fbops->fb_write(info, buf, count, ppos);
    int err;
    ssize_t n = fb_write_span(info, *ppos, count, &err);
    if (n < 0)
        return n;
    count = n;

    char *bounce = (char *)kmalloc(count < FB_CHUNK ? count : FB_CHUNK, GFP_KERNEL);
    if (!bounce)
        return -ENOMEM;
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    char *dst = info->screen_base + *ppos;
    ssize_t done = 0;
    while (count) {
        size_t c = count < FB_CHUNK ? count : FB_CHUNK;
        if (copy_from_user(bounce, buf, c)) {
            err = -EFAULT;
            break;
        }
        memcpy_toio(dst, bounce, c);
        dst += c;
        buf += c;
        *ppos += c;
        done += c;
        count -= c;
    }
    kfree(bounce);
    return done ? done : err;
}

} // extern "C"

namespace {

long do_fb_ioctl(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
    user_ptr<void> argp(arg);
    switch (cmd) {
    case FBIOGET_VSCREENINFO: {
        if (!lock_fb_info(info))
            return -ENODEV;
        struct fb_var_screeninfo var = info->var;
        unlock_fb_info(info);
        return copy_to_user(argp, &var, sizeof(var)) ? -EFAULT : 0;
    }
    case FBIOPUT_VSCREENINFO: {
        struct fb_var_screeninfo var;
        if (copy_from_user(&var, argp, sizeof(var)))
            return -EFAULT;
        console_lock();
        if (!lock_fb_info(info)) {
            console_unlock();
            return -ENODEV;
        }
        info->flags |= FBI_USER_EVENT;
        int ret = fb_set_var(info, &var);
        info->flags &= ~FBI_USER_EVENT;
        unlock_fb_info(info);
        console_unlock();
        if (!ret && copy_to_user(argp, &var, sizeof(var)))
            ret = -EFAULT;
        return ret;
    }
    case FBIOGET_FSCREENINFO: {
        if (!lock_fb_info(info))
            return -ENODEV;
        struct fb_fix_screeninfo fix = info->fix;
        unlock_fb_info(info);
        return copy_to_user(argp, &fix, sizeof(fix)) ? -EFAULT : 0;
    }
    case FBIOGETCMAP: {
        struct fb_cmap_user cmap;
        if (copy_from_user(&cmap, argp, sizeof(cmap)))
            return -EFAULT;
        // A copy taken under the lock, which keeps the map whole (a write
        // or a mode change that resizes it waits); the copy out may fault,
        // so it goes to user space after the lock.
        struct fb_cmap copy = {};
        if (!lock_fb_info(info))
            return -ENODEV;
        int err = fb_alloc_cmap_gfp(&copy, (int)info->cmap.len, !!info->cmap.transp, GFP_KERNEL);
        if (!err) {
            copy.start = info->cmap.start;
            err = fb_copy_cmap(&info->cmap, &copy);
        }
        unlock_fb_info(info);
        if (!err)
            err = fb_cmap_to_user(&copy, &cmap);
        fb_dealloc_cmap(&copy);
        return err;
    }
    case FBIOPUTCMAP: {
        struct fb_cmap_user cmap;
        if (copy_from_user(&cmap, argp, sizeof(cmap)))
            return -EFAULT;
        return fb_set_user_cmap(&cmap, info);
    }
    case FBIOPAN_DISPLAY: {
        struct fb_var_screeninfo var;
        if (copy_from_user(&var, argp, sizeof(var)))
            return -EFAULT;
        console_lock();
        if (!lock_fb_info(info)) {
            console_unlock();
            return -ENODEV;
        }
        int ret = fb_pan_display(info, &var);
        unlock_fb_info(info);
        console_unlock();
        if (!ret && copy_to_user(argp, &var, sizeof(var)))
            return -EFAULT;
        return ret;
    }
    case FBIO_CURSOR:
        return -EINVAL;
    case FBIOGET_CON2FBMAP: {
        struct fb_con2fbmap con2fb;
        if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
            return -EFAULT;
        if (con2fb.console < 1 || con2fb.console > MAX_NR_CONSOLES)
            return -EINVAL;
        con2fb.framebuffer = 0xffffffffu;
        if (!lock_fb_info(info))
            return -ENODEV;
        struct fb_event event = { .info = info, .data = &con2fb };
        fb_notifier_call_chain(FB_EV_GET_CONSOLE_MAP, &event);
        unlock_fb_info(info);
        return copy_to_user(argp, &con2fb, sizeof(con2fb)) ? -EFAULT : 0;
    }
    case FBIOPUT_CON2FBMAP: {
        struct fb_con2fbmap con2fb;
        if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
            return -EFAULT;
        if (con2fb.console < 1 || con2fb.console > MAX_NR_CONSOLES)
            return -EINVAL;
        if (con2fb.framebuffer >= FB_MAX)
            return -EINVAL;
        if (!registered_fb[con2fb.framebuffer])
            request_module("fb%d", con2fb.framebuffer);
        if (!registered_fb[con2fb.framebuffer])
            return -EINVAL;
        console_lock();
        if (!lock_fb_info(info)) {
            console_unlock();
            return -ENODEV;
        }
        struct fb_event event = { .info = info, .data = &con2fb };
        int ret = fb_notifier_call_chain(FB_EV_SET_CONSOLE_MAP, &event);
        unlock_fb_info(info);
        console_unlock();
        return ret;
    }
    case FBIOBLANK: {
        console_lock();
        if (!lock_fb_info(info)) {
            console_unlock();
            return -ENODEV;
        }
        info->flags |= FBI_USER_EVENT;
        int ret = fb_blank(info, (int)arg);
        info->flags &= ~FBI_USER_EVENT;
        unlock_fb_info(info);
        console_unlock();
        return ret;
    }
    default: {
        if (!lock_fb_info(info))
            return -ENODEV;
        long ret = info->fbops->fb_ioctl ? info->fbops->fb_ioctl(info, cmd, arg) : -ENOTTY;
        unlock_fb_info(info);
        return ret;
    }
    }
}

} // namespace

extern "C" {

static long fb_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct fb_info *info = file_fb_info(file);
    if (!info)
        return -ENODEV;
    return do_fb_ioctl(info, cmd, arg);
}

static int fb_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct fb_info *info = file_fb_info(file);
    if (!info || !info->fbops)
        return -ENODEV;
    mutex_lock(&info->mm_lock);
    if (info->fbops->fb_mmap) {
        int res = info->fbops->fb_mmap(info, vma);
        mutex_unlock(&info->mm_lock);
        return res;
    }
    unsigned long start = info->fix.smem_start;
    u32 len = info->fix.smem_len;
    unsigned long mmio_pgoff = PAGE_ALIGN((start & ~PAGE_MASK) + len) >> PAGE_SHIFT;
    if (vma->vm_pgoff >= mmio_pgoff) {
        if (info->var.accel_flags) {
            mutex_unlock(&info->mm_lock);
            return -EINVAL;
        }
        vma->vm_pgoff -= mmio_pgoff;
        start = info->fix.mmio_start;
        len = info->fix.mmio_len;
    }
    mutex_unlock(&info->mm_lock);
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    if (boot_cpu_data.x86 >= 4)
        vma->vm_page_prot = __pgprot(pgprot_val(vma->vm_page_prot) | _PAGE_PCD);
    if (!len)
        return -EINVAL;
    return vm_iomap_memory(vma, start, len);
}

static int fb_open(struct inode *inode, struct file *file)
{
    unsigned int idx = MINOR(inode->i_rdev);
    if (idx >= FB_MAX)
        return -ENODEV;
    struct fb_info *info = get_fb_info(idx);
    if (!info) {
        request_module("fb%d", idx);
        info = get_fb_info(idx);
        if (!info)
            return -ENODEV;
    }
    int res = 0;
    mutex_lock(&info->lock);
    if (!info->fbops || !try_module_get(info->fbops->owner)) {
        res = -ENODEV;
        goto out;
    }
    file->private_data = info;
    if (info->fbops->fb_open) {
        res = info->fbops->fb_open(info, 1);
        if (res)
            module_put(info->fbops->owner);
    }
    if (!res && info->fbdefio)
        fb_deferred_io_open(info, inode, file);
out:
    mutex_unlock(&info->lock);
    if (res)
        fb_put_info_ref(info);
    return res;
}

static int fb_release(struct inode *inode, struct file *file)
{
    auto *info = (struct fb_info *)file->private_data;
    mutex_lock(&info->lock);
    // A driver that tore its hardware down has no operations left to call.
    if (info->fbops) {
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 1);
        module_put(info->fbops->owner);
    }
    mutex_unlock(&info->lock);
    fb_put_info_ref(info);
    return 0;
}

extern const struct file_operations fb_fops = {
    .owner = THIS_MODULE,
    .llseek = default_llseek,
    .read = fb_read,
    .write = fb_write,
    .unlocked_ioctl = fb_ioctl,
    .mmap = fb_mmap,
    .open = fb_open,
    .release = fb_release,
    .fsync = fb_deferred_io_fsync,
};

} // extern "C"

namespace {

void *fb_seq_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&registration_lock);
    return *pos < FB_MAX ? pos : nullptr;
}

void *fb_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return *pos < FB_MAX ? pos : nullptr;
}

void fb_seq_stop(struct seq_file *m, void *v)
{
    mutex_unlock(&registration_lock);
}

int fb_seq_show(struct seq_file *m, void *v)
{
    int i = (int)*(loff_t *)v;
    if (struct fb_info *fi = registered_fb[i])
        seq_printf(m, "%d %s\n", fi->node, fi->fix.id);
    return 0;
}

const struct seq_operations proc_fb_seq_ops = {
    .start = fb_seq_start,
    .stop = fb_seq_stop,
    .next = fb_seq_next,
    .show = fb_seq_show,
};

int proc_fb_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &proc_fb_seq_ops);
}

const struct file_operations fb_proc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_fb_open,
    .release = seq_release,
};

} // namespace

extern "C" {

static int fbmem_init(void)
{
    proc_create("fb", 0, nullptr, &fb_proc_fops);
    if (register_chrdev(FB_MAJOR, "fb", &fb_fops))
        pr_notice("unable to get major %d for fb devs\n", FB_MAJOR);
    fb_class = class_create(THIS_MODULE, "graphics");
    if (IS_ERR(fb_class)) {
        pr_warn("Unable to create fb class; errno = %ld\n", PTR_ERR(fb_class));
        fb_class = nullptr;
    }
    return 0;
}

} // extern "C"

subsys_initcall(fbmem_init);
