// The cursor drawn with the image-blit operation, for drivers without a
// cursor of their own.
#include "fbcon.h"
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/string.h>

using namespace fbcon;

// Combines the cursor's image and mask into one bitmap, pads it to the driver's pitch in the
// pixmap buffer and blits it. Returns 0 without drawing while the device is not running, and
// -ENOMEM if the work buffer can't be had.
extern "C" int soft_cursor(struct fb_info *info, struct fb_cursor *cursor)
{
    struct fbcon_ops *ops = ops_of(info);
    if (info->state != FB_STATE_RUNNING)
        return 0;
    u32 s_pitch = (cursor->image.width + 7) >> 3;
    u32 dsize = s_pitch * cursor->image.height;
    // The buffer is kept between calls and replaced only when the needed size changes. After a
    // failed allocation the size is zeroed, so the next call tries again instead of using a null
    // pointer.
    if (dsize + sizeof(struct fb_image) != ops->cursor_size) {
        kfree(ops->cursor_src);
        ops->cursor_size = dsize + sizeof(struct fb_image);
        ops->cursor_src = static_cast<u8 *>(kmalloc(ops->cursor_size, GFP_ATOMIC));
        if (!ops->cursor_src) {
            ops->cursor_size = 0;
            return -ENOMEM;
        }
    }
    // The image record and its bytes live in one buffer, so the driver sees
    // a stable copy.
    auto *image = reinterpret_cast<struct fb_image *>(ops->cursor_src);
    u8 *src = ops->cursor_src + sizeof(struct fb_image);
    *image = cursor->image;
    const u8 *data = reinterpret_cast<const u8 *>(cursor->image.data);
    const u8 *mask = reinterpret_cast<const u8 *>(cursor->mask);
    if (cursor->enable) {
        for (u32 i = 0; i < dsize; i++)
            src[i] = cursor->rop == ROP_XOR ? data[i] ^ mask[i] : data[i] & mask[i];
    } else {
        memcpy(src, data, dsize);
    }
    u32 scan = info->pixmap.scan_align > 1 ? info->pixmap.scan_align : 1;
    u32 bufa = info->pixmap.buf_align > 1 ? info->pixmap.buf_align : 1;
    // Both roundings need a power of two. With s_pitch 1 and scan 4, d_pitch is (1 + 3) & ~3 = 4.
    u32 d_pitch = (s_pitch + scan - 1) & ~(scan - 1);
    u32 size = (d_pitch * image->height + bufa - 1) & ~(bufa - 1);
    u8 *dst = fb_get_buffer_offset(info, &info->pixmap, size);
    fb_pad_aligned_buffer(dst, d_pitch, src, s_pitch, image->height);
    image->data = reinterpret_cast<const char *>(dst);
    info->fbops->fb_imageblit(info, image);
    return 0;
}
EXPORT_SYMBOL(soft_cursor);
