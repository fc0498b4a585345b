// Ultrix: a small label at the end of sector 31.
#include <tovra/partitions.h>
#include <tovra/unaligned.h>

namespace {
// Checks two little-endian marker words in sector 31, then registers each of the eight entries
// whose block count is not zero.
constexpr s32 PT_MAGIC = 0x032957;
constexpr s32 PT_VALID = 1;
constexpr sector_t LABEL_SECTOR = 16384 / 512 - 1;
// The label is 72 bytes, two marker words and eight 8-byte entries, so it runs from byte 440 to
// the sector's end.
constexpr unsigned LABEL_AT = 512 - 72;
}

extern "C" int ultrix_partition(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *data = read_part_sector(state, LABEL_SECTOR, &sect);
    if (!data)
        return -1;
    const u8 *label = data + LABEL_AT;
    if ((s32)get_unaligned_le32(label) != PT_MAGIC || (s32)get_unaligned_le32(label + 4) != PT_VALID) {
        put_dev_sector(sect);
        return 0;
    }
    for (int i = 0; i < 8; i++) {
        s32 nblocks = (s32)get_unaligned_le32(label + 8 + 8 * i);
        if (nblocks)
            put_partition(state, i + 1, get_unaligned_le32(label + 12 + 8 * i), (sector_t)(s64)nblocks);
    }
    part_log(state, "\n");
    put_dev_sector(sect);
    return 1;
}
