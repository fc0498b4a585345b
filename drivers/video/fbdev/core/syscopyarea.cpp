// sys_copyarea: copy a rectangle inside the screen, overlaps included, on screen memory in system RAM.
#include <tovra/fb.h>
#include <tovra/export.h>
#include "fb_draw.h"

void sys_copyarea(struct fb_info *info, const struct fb_copyarea *area)
{
    fb_draw::copyarea<fb_draw::sys_access>(info, area);
}
EXPORT_SYMBOL(sys_copyarea);
