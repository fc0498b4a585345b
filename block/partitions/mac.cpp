// Apple partition map: a driver descriptor in sector 0 and one map entry
// per block after it.
#include <tovra/partitions.h>
#include <tovra/string.h>
#include <tovra/byteorder.h>

namespace {
constexpr u16 MAC_DRIVER_MAGIC = 0x4552;
constexpr u16 MAC_PARTITION_MAGIC = 0x504d;
}

// Big-endian, at the start of sector 0.
struct mac_driver_desc {
    __be16 signature;
    __be16 block_size;
    __be32 block_count;
} __attribute__((packed));
static_assert(sizeof(struct mac_driver_desc) == 8);

// One map entry, block_size bytes from the previous one; what follows the
// processor name is not read.
struct mac_partition {
    __be16 signature;
    __be16 res1;
    __be32 map_count;
    __be32 start_block;
    __be32 block_count;
    char name[32];
    char type[32];
    __be32 data_start;
    __be32 data_count;
    __be32 status;
    __be32 boot_start;
    __be32 boot_size;
    __be32 boot_load;
    __be32 boot_load2;
    __be32 boot_entry;
    __be32 boot_entry2;
    __be32 boot_cksum;
    char processor[16];
} __attribute__((packed));
static_assert(sizeof(struct mac_partition) == 136);

extern "C" int mac_partition(struct parsed_partitions *state)
{
    Sector sect;
    auto *md = (const struct mac_driver_desc *)read_part_sector(state, 0, &sect);
    if (!md)
        return -1;
    if (be16_to_cpu(md->signature) != MAC_DRIVER_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 secsize = be16_to_cpu(md->block_size);
    put_dev_sector(sect);
    // Each entry must lie whole in one sector; a block size of 0 would put
    // every entry on the descriptor.
    if (!secsize)
        return 0;

    u32 blocks_in_map = 0;
    for (u32 slot = 1;; slot++) {
        u64 pos = (u64)slot * secsize;
        unsigned off = (unsigned)(pos % 512);
        if (off + sizeof(struct mac_partition) > 512) {
            if (slot == 1)
                return 0;
            break;
        }
        const u8 *data = read_part_sector(state, pos / 512, &sect);
        if (!data)
            return -1;
        auto *part = (const struct mac_partition *)(data + off);
        if (be16_to_cpu(part->signature) != MAC_PARTITION_MAGIC) {
            put_dev_sector(sect);
            if (slot == 1)
                return 0;
            break;
        }
        if (slot == 1) {
            blocks_in_map = be32_to_cpu(part->map_count);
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
        put_partition(state, (int)slot, be32_to_cpu(part->start_block) * factor,
                      be32_to_cpu(part->block_count) * factor);
        if (!strncasecmp(part->type, "Tovra_RAID", 10))
            state->parts[slot].flags = ADDPART_FLAG_RAID;
        put_dev_sector(sect);
    }
    part_log(state, "\n");
    return 1;
}
