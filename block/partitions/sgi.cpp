// SGI volume header: sixteen big-endian partition entries, checksummed.
#include <tovra/partitions.h>
#include <tovra/printk.h>
#include <tovra/unaligned.h>
#include <tovra/byteorder.h>

namespace {
// Recognises the label in sector 0 by its magic, checks that the sector sums to zero, then
// registers each non-empty entry under its index plus one and marks RAID entries.
constexpr u32 SGI_LABEL_MAGIC = 0x0be5a941;
constexpr u32 SGI_RAID_TYPE = 0xfd;
}

// The whole sector, big-endian; its words sum to 0.
struct sgi_volume {
    s8 name[8];
    __be32 block_num;
    __be32 num_bytes;
} __attribute__((packed));

struct sgi_partition {
    __be32 num_blocks;
    __be32 first_block;
    __be32 type;
} __attribute__((packed));

struct sgi_disklabel {
    __be32 magic_mushroom;
    __be16 root_part_num;
    __be16 swap_part_num;
    s8 boot_file[16];
    u8 _unused0[48];            // device parameters
    struct sgi_volume volume[15];
    struct sgi_partition partitions[16];
    __be32 csum;
    __be32 _unused1;
} __attribute__((packed));
static_assert(sizeof(struct sgi_disklabel) == 512);
static_assert(__builtin_offsetof(struct sgi_disklabel, partitions) == 312);

// Returns -1 if the sector cannot be read, 0 if the label is absent or corrupt, and 1 once the
// entries are registered.
extern "C" int sgi_partition(struct parsed_partitions *state)
{
    Sector sect;
    auto *label = (const struct sgi_disklabel *)read_part_sector(state, 0, &sect);
    if (!label)
        return -1;
    if (be32_to_cpu(label->magic_mushroom) != SGI_LABEL_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u32 csum = 0;
    // The u32 sum wraps: if the other words add up to 0x10, csum must hold 0xfffffff0.
    for (unsigned i = 0; i < sizeof(*label); i += 4)
        csum += get_unaligned_be32((const u8 *)label + i);
    if (csum) {
        printk(KERN_WARNING "Dev %s SGI disklabel: csum bad, label corrupted\n", state->bdev->name);
        put_dev_sector(sect);
        return 0;
    }
    for (int i = 0; i < 16; i++) {
        const struct sgi_partition *p = &label->partitions[i];
        u32 blocks = be32_to_cpu(p->num_blocks);
        // An empty entry still uses up its number, so the entry at index 10 is partition 11 even
        // after gaps.
        if (!blocks)
            continue;
        int slot = i + 1;
        put_partition(state, slot, be32_to_cpu(p->first_block), blocks);
        // parts[] is indexed only below state->limit, so a larger slot gets no flag here.
        if (be32_to_cpu(p->type) == SGI_RAID_TYPE && slot < state->limit)
            state->parts[slot].flags = ADDPART_FLAG_RAID;
    }
    part_log(state, "\n");
    put_dev_sector(sect);
    return 1;
}
