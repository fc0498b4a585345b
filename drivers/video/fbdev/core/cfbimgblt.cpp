// cfb_imageblit: draw a two-colour bitmap or an indexed colour image, on I/O-mapped screen memory (32-bit I/O accesses).
#include <tovra/fb.h>
#include <tovra/export.h>
#include "fb_draw.h"

void cfb_imageblit(struct fb_info *info, const struct fb_image *image)
{
    fb_draw::imageblit<fb_draw::io_access>(info, image);
}
EXPORT_SYMBOL(cfb_imageblit);
