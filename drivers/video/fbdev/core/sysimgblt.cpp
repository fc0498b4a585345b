// sys_imageblit: draw a two-colour bitmap or an indexed colour image, on screen memory in system RAM.
#include <tovra/fb.h>
#include <tovra/export.h>
#include "fb_draw.h"

void sys_imageblit(struct fb_info *info, const struct fb_image *image)
{
    fb_draw::imageblit<fb_draw::sys_access>(info, image);
}
EXPORT_SYMBOL(sys_imageblit);
