// fb_sys_read and fb_sys_write: the device file's read and write for
// frame buffers whose screen memory is system RAM.
#include <tovra/fb.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/uaccess.h>
#include "fb_internal.h"

ssize_t fb_sys_read(struct fb_info *info, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    if (info->state != FB_STATE_RUNNING)
        return -EPERM;
    unsigned long total = fb_screen_total(info);
    loff_t p = *ppos;
    if (p < 0)
        return -EINVAL;
    if ((u64)p >= total)
        return 0;
    if (count >= total)
        count = total;
    if (count + p > total)
        count = total - p;
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    if (copy_to_user(buf, info->screen_base + p, count))
        return -EFAULT;
    *ppos += count;
    return count;
}
EXPORT_SYMBOL(fb_sys_read);

ssize_t fb_sys_write(struct fb_info *info, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    if (info->state != FB_STATE_RUNNING)
        return -EPERM;
    unsigned long total = fb_screen_total(info);
    loff_t p = *ppos;
    if (p < 0)
        return -EINVAL;
    if ((u64)p > total)
        return -EFBIG;
    int err = 0;
    if (count > total) {
        err = -EFBIG;
        count = total;
    }
    if (count + p > total) {
        if (!err)
            err = -ENOSPC;
        count = total - p;
    }
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    if (copy_from_user(info->screen_base + p, buf, count))
        err = -EFAULT;
    if (!err)
        *ppos += count;
    return err ? err : count;
}
EXPORT_SYMBOL(fb_sys_write);
