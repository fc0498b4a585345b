// sys_fillrect: fill a rectangle by copy or XOR, on screen memory in system RAM.
#include <tovra/fb.h>
#include <tovra/export.h>
#include "fb_draw.h"

void sys_fillrect(struct fb_info *info, const struct fb_fillrect *rect)
{
    fb_draw::fillrect<fb_draw::sys_access>(
        info, rect, KERN_ERR "sys_fillrect(): unknown rop, defaulting to ROP_COPY\n");
}
EXPORT_SYMBOL(sys_fillrect);
