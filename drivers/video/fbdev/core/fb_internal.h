#pragma once
// Shared between the files of the frame-buffer core.
#include <tovra/fb.h>
#include <tovra/errno.h>
#include <tovra/mutex.h>
#include <tovra/pause_point.h>

extern "C" {
extern struct mutex registration_lock;

void fb_get_info_ref(struct fb_info *info);
// Drops a reference; the last one calls the driver's fb_destroy.
void fb_put_info_ref(struct fb_info *info);
// Forgets every "video=" option (for tests).
void fb_reset_video_options(void);
}

namespace fb_detail {
// Tests only: reached by a registering task once the attribute files of
// the new frame buffer exist.
extern pause_point_of<struct fb_info *> files_made_pause;
}

// Bytes of screen memory reachable through the device file.
static inline unsigned long fb_screen_total(const struct fb_info *info)
{
    return info->screen_size ? info->screen_size : info->fix.smem_len;
}

// The part of a read of count bytes at pos that lies on the screen: the
// bytes to copy (0 at and past the end), or -EINVAL for a negative pos.
static inline ssize_t fb_read_span(const struct fb_info *info, loff_t pos, size_t count)
{
    unsigned long total = fb_screen_total(info);
    if (pos < 0)
        return -EINVAL;
    if ((u64)pos >= total)
        return 0;
    return count > total - pos ? total - pos : count;
}

// The same for a write, which may not start past the end (-EFBIG): the
// bytes to copy, with *pending set to the error to report when the write
// was cut (-EFBIG for more than the screen, -ENOSPC for past its end).
static inline ssize_t fb_write_span(const struct fb_info *info, loff_t pos, size_t count,
                                    int *pending)
{
    unsigned long total = fb_screen_total(info);
    *pending = 0;
    if (pos < 0)
        return -EINVAL;
    if ((u64)pos > total)
        return -EFBIG;
    if (count > total) {
        *pending = -EFBIG;
        count = total;
    }
    if (count > total - pos) {
        if (!*pending)
            *pending = -ENOSPC;
        count = total - pos;
    }
    return count;
}
