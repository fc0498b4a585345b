// Decoding of the file capability attribute: portable, host-tested, since
// its bytes come from disks.
#include <tovra/errno.h>
#include "commoncap_internal.h"

namespace security_detail {

// Clears the output before any check, so every -EINVAL return leaves both capability sets and
// magic_etc zero.
int decode_vfs_caps(const void *buf, int size, struct cpu_vfs_cap_data *cpu_caps)
{
    *cpu_caps = {};
    // The cast keeps the comparison signed; without it a size of -1 would convert to a huge
    // unsigned value and pass.
    if (size < (int)sizeof(u32))
        return -EINVAL;
    const u8 *p = (const u8 *)buf;
    auto word = [p](int i) {
        const u8 *w = p + 4 * i;
        return (u32)w[0] | (u32)w[1] << 8 | (u32)w[2] << 16 | (u32)w[3] << 24;
    };
    u32 magic_etc = word(0);
    int words;
    switch (magic_etc & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        if (size != (int)XATTR_CAPS_SZ_1)
            return -EINVAL;
        words = VFS_CAP_U32_1;
        break;
    case VFS_CAP_REVISION_2:
        if (size != (int)XATTR_CAPS_SZ_2)
            return -EINVAL;
        words = VFS_CAP_U32_2;
        break;
    default:
        return -EINVAL;
    }
    cpu_caps->magic_etc = magic_etc;
    // The sets alternate after the magic: i = 1 reads words 3 and 4. Revision 1 ends after i = 0,
    // so cap[1] stays zero.
    for (int i = 0; i < words; i++) {
        cpu_caps->permitted.cap[i] = word(1 + 2 * i);
        cpu_caps->inheritable.cap[i] = word(2 + 2 * i);
    }
    return 0;
}

} // namespace security_detail
