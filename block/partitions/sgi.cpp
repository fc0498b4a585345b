// SGI volume header: sixteen big-endian partition entries, checksummed.
#include <tovra/partitions.h>
#include <tovra/printk.h>
#include <tovra/unaligned.h>

namespace {
constexpr u32 SGI_LABEL_MAGIC = 0x0be5a941;
constexpr u32 SGI_RAID_TYPE = 0xfd;
constexpr unsigned SGI_PARTITIONS_AT = 312;
}

extern "C" int sgi_partition(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *label = read_part_sector(state, 0, &sect);
    if (!label)
        return -1;
    if (get_unaligned_be32(label) != SGI_LABEL_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 csum = 0;
    for (unsigned i = 0; i < 512; i += 4)
        csum += get_unaligned_be32(label + i);
    if (csum) {
        printk(KERN_WARNING "Dev %s SGI disklabel: csum bad, label corrupted\n", state->bdev->name);
        put_dev_sector(sect);
        return 0;
    }
    for (int i = 0; i < 16; i++) {
        const u8 *p = label + SGI_PARTITIONS_AT + 12 * i;
        u32 blocks = get_unaligned_be32(p);
        if (!blocks)
            continue;
        int slot = i + 1;
        put_partition(state, slot, get_unaligned_be32(p + 4), blocks);
        if (get_unaligned_be32(p + 8) == SGI_RAID_TYPE && slot < state->limit)
            state->parts[slot].flags = ADDPART_FLAG_RAID;
    }
    part_log(state, "\n");
    put_dev_sector(sect);
    return 1;
}
