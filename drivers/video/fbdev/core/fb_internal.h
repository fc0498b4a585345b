#pragma once
// Shared between the files of the frame-buffer core.
#include <tovra/fb.h>
#include <tovra/mutex.h>

extern "C" {
extern struct mutex registration_lock;

void fb_get_info_ref(struct fb_info *info);
// Drops a reference; the last one calls the driver's fb_destroy.
void fb_put_info_ref(struct fb_info *info);
// Forgets every "video=" option (for tests).
void fb_reset_video_options(void);
}

// Bytes of screen memory reachable through the device file.
static inline unsigned long fb_screen_total(const struct fb_info *info)
{
    return info->screen_size ? info->screen_size : info->fix.smem_len;
}
