// Apple partition map: a driver descriptor in sector 0 and one map entry
// per block after it.
#include <tovra/partitions.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>

namespace {
constexpr u16 MAC_DRIVER_MAGIC = 0x4552;
constexpr u16 MAC_PARTITION_MAGIC = 0x504d;
constexpr unsigned MAC_ENTRY_BYTES = 136;    // the fields up to the processor name
}

extern "C" int mac_partition(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *md = read_part_sector(state, 0, &sect);
    if (!md)
        return -1;
    if (get_unaligned_be16(md) != MAC_DRIVER_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 secsize = get_unaligned_be16(md + 2);
    put_dev_sector(sect);
    // Each entry must lie whole in one sector; a block size of 0 would put
    // every entry on the descriptor.
    if (!secsize)
        return 0;

    u32 blocks_in_map = 0;
    for (u32 slot = 1;; slot++) {
        u64 pos = (u64)slot * secsize;
        unsigned off = (unsigned)(pos % 512);
        if (off + MAC_ENTRY_BYTES > 512) {
            if (slot == 1)
                return 0;
            break;
        }
        const u8 *data = read_part_sector(state, pos / 512, &sect);
        if (!data)
            return -1;
        const u8 *part = data + off;
        if (get_unaligned_be16(part) != MAC_PARTITION_MAGIC) {
            put_dev_sector(sect);
            if (slot == 1)
                return 0;
            break;
        }
        if (slot == 1) {
            blocks_in_map = get_unaligned_be32(part + 4);
            if (blocks_in_map >= DISK_MAX_PARTS) {
                put_dev_sector(sect);
                return 0;
            }
            if ((int)blocks_in_map >= state->limit)
                blocks_in_map = state->limit - 1;
            part_log(state, " [mac]");
        }
        if (slot > blocks_in_map) {
            put_dev_sector(sect);
            break;
        }
        u64 factor = secsize / 512;
        put_partition(state, (int)slot, get_unaligned_be32(part + 8) * factor,
                      get_unaligned_be32(part + 12) * factor);
        if (!strncasecmp((const char *)part + 48, "Tovra_RAID", 10))
            state->parts[slot].flags = ADDPART_FLAG_RAID;
        put_dev_sector(sect);
    }
    part_log(state, "\n");
    return 1;
}
