// cfb_fillrect: fill a rectangle by copy or XOR, on I/O-mapped screen memory (32-bit I/O accesses).
#include <tovra/fb.h>
#include <tovra/export.h>
#include "fb_draw.h"

void cfb_fillrect(struct fb_info *info, const struct fb_fillrect *rect)
{
    fb_draw::fillrect<fb_draw::io_access>(
        info, rect, KERN_ERR "cfb_fillrect(): unknown rop, defaulting to ROP_COPY\n");
}
EXPORT_SYMBOL(cfb_fillrect);
