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
    ssize_t n = fb_read_span(info, *ppos, count);
    if (n <= 0)
        return n;
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    if (copy_to_user(buf, info->screen_base + *ppos, n))
        return -EFAULT;
    *ppos += n;
    return n;
}
EXPORT_SYMBOL(fb_sys_read);

// With a pending error the bytes that fit are written, the error is
// returned and the position stays.
ssize_t fb_sys_write(struct fb_info *info, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    if (info->state != FB_STATE_RUNNING)
        return -EPERM;
    int err;
    ssize_t n = fb_write_span(info, *ppos, count, &err);
    if (n < 0)
        return n;
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);
    if (copy_from_user(info->screen_base + *ppos, buf, n))
        err = -EFAULT;
    if (!err)
        *ppos += n;
    return err ? err : n;
}
EXPORT_SYMBOL(fb_sys_write);
