// Rio Karma: two entries in a packed little-endian sector 0.
#include <tovra/partitions.h>
#include <tovra/unaligned.h>

namespace {
constexpr u16 KARMA_LABEL_MAGIC = 0xab56;
constexpr u8 KARMA_FSTYPE = 0x4d;
}

// Returns -1 on a failed read, 0 without the label and 1 with it, even if both entries are unused.
extern "C" int karma_partition(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;
    if (get_unaligned_le16(data + 510) != KARMA_LABEL_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    for (int i = 0; i < 2; i++) {
        int slot = i + 1;
        if (slot >= state->limit)
            break;
        // Sixteen-byte records from byte 270: type at +4, start at +8, size at +12. An unused
        // first record leaves slot 1 empty; the second still takes slot 2.
        const u8 *p = data + 270 + 16 * i;
        u32 size = get_unaligned_le32(p + 12);
        if (p[4] == KARMA_FSTYPE && size)
            put_partition(state, slot, get_unaligned_le32(p + 8), size);
    }
    part_log(state, "\n");
    put_dev_sector(sect);
    return 1;
}
