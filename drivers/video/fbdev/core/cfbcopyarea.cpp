// cfb_copyarea: copy a rectangle inside the screen, overlaps included, on I/O-mapped screen memory (32-bit I/O accesses).
#include <tovra/fb.h>
#include <tovra/export.h>
#include "fb_draw.h"

void cfb_copyarea(struct fb_info *info, const struct fb_copyarea *area)
{
    fb_draw::copyarea<fb_draw::io_access>(info, area);
}
EXPORT_SYMBOL(cfb_copyarea);
