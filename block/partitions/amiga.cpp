// Amiga rigid disk block: found in one of the first 16 sectors, it heads a
// chain of partition blocks, each checksummed.
#include <tovra/partitions.h>
#include <tovra/printk.h>
#include <tovra/unaligned.h>
#include <tovra/byteorder.h>

// The blocks are big-endian; each is checksummed over its summed longs.
struct RigidDiskBlock {
    __be32 rdb_ID;              // "RDSK"
    __be32 rdb_SummedLongs;
    __be32 rdb_ChkSum;
    __be32 rdb_HostID;
    __be32 rdb_BlockBytes;
    __be32 rdb_Flags;
    __be32 rdb_BadBlockList;
    __be32 rdb_PartitionList;   // the first partition block
} __attribute__((packed));
static_assert(sizeof(struct RigidDiskBlock) == 32);

struct PartitionBlock {
    __be32 pb_ID;               // "PART"
    __be32 pb_SummedLongs;
    __be32 pb_ChkSum;
    __be32 pb_HostID;
    __be32 pb_Next;
    __be32 pb_Flags;
    __be32 pb_Reserved1[2];
    __be32 pb_DevFlags;
    u8 pb_DriveName[32];
    __be32 pb_Reserved2[15];
    __be32 pb_Environment[17];
} __attribute__((packed));
static_assert(sizeof(struct PartitionBlock) == 196);
static_assert(__builtin_offsetof(struct PartitionBlock, pb_Environment) == 128);

namespace {

// Words of pb_Environment.
enum : int {
    DE_SURFACES = 3, DE_SECSPERBLK = 4, DE_BLKSPERTRACK = 5, DE_RESERVEDBLKS = 6, DE_LOWCYL = 9,
    DE_UPPERCYL = 10, DE_DOSTYPE = 16,
};

constexpr u32 IDNAME_RIGIDDISK = 0x5244534b;   // "RDSK"
constexpr u32 IDNAME_PARTITION = 0x50415254;   // "PART"
constexpr int RDB_ALLOCATION_LIMIT = 16;
constexpr int MAX_PARTITION_BLOCKS = 16;
constexpr unsigned TRASHED_WORD = 0xdc;

// Sum of the block's first (summed longs & 0x7f) words; with skip, the
// word at that byte counts as 0. 127 words fit in one sector.
u32 checksum_block(const u8 *m, unsigned skip = ~0u)
{
    unsigned longs = get_unaligned_be32(m + 4) & 0x7f;
    u32 sum = 0;
    for (unsigned i = 0; i < longs; i++)
        if (i * 4 != skip)
            sum += get_unaligned_be32(m + 4 * i);
    return sum;
}

// Signed 32-bit products as the format's tools compute them, without the
// overflow C++ leaves undefined.
sector_t wrap_s32(u32 v) { return (sector_t)(s64)(s32)v; }

} // namespace

extern "C" int amiga_partition(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *data = nullptr;
    int blk;
    for (blk = 0;; blk++) {
        if (blk == RDB_ALLOCATION_LIMIT)
            return 0;
        data = read_part_sector(state, blk, &sect);
        if (!data) {
            if (warn_no_part)
                printk("Dev %s: unable to read RDB block %d\n", state->bdev->name, blk);
            return -1;
        }
        if (be32_to_cpu(((const struct RigidDiskBlock *)data)->rdb_ID) != IDNAME_RIGIDDISK) {
            put_dev_sector(sect);
            continue;
        }
        if (checksum_block(data) == 0)
            break;
        // Some tools overwrite one word after the checksum was set.
        if (checksum_block(data, TRASHED_WORD) == 0) {
            printk("Warning: Trashed word at 0xd0 in block %d ignored in checksum calculation\n", blk);
            break;
        }
        printk("Dev %s: RDB in block %d has bad checksum\n", state->bdev->name, blk);
        put_dev_sector(sect);
    }

    auto *rdb = (const struct RigidDiskBlock *)data;
    u32 blksize = be32_to_cpu(rdb->rdb_BlockBytes) / 512;
    part_log(state, " RDSK (%u)", blksize * 512);
    s32 next = (s32)be32_to_cpu(rdb->rdb_PartitionList);
    put_dev_sector(sect);

    int res = 0, slot = 1;
    for (int part = 0; next > 0 && part < MAX_PARTITION_BLOCKS; part++) {
        s32 cur = next;
        data = read_part_sector(state, (sector_t)cur * blksize, &sect);
        if (!data) {
            if (warn_no_part)
                printk("Dev %s: unable to read partition block %d\n", state->bdev->name, cur);
            return -1;
        }
        auto *pb = (const struct PartitionBlock *)data;
        next = (s32)be32_to_cpu(pb->pb_Next);
        if (be32_to_cpu(pb->pb_ID) != IDNAME_PARTITION || checksum_block(data) != 0) {
            put_dev_sector(sect);
            continue;
        }
        auto de = [pb](int i) { return be32_to_cpu(pb->pb_Environment[i]); };
        u32 per_cyl = de(DE_SURFACES) * de(DE_BLKSPERTRACK) * blksize;
        sector_t nr_sects = wrap_s32((de(DE_UPPERCYL) + 1 - de(DE_LOWCYL)) * per_cyl);
        if (!nr_sects) {
            put_dev_sector(sect);
            continue;
        }
        sector_t start_sect = wrap_s32(de(DE_LOWCYL) * per_cyl);
        put_partition(state, slot++, start_sect, nr_sects);

        u32 dostype = de(DE_DOSTYPE);
        char b[4] = {(char)(dostype >> 24), (char)(dostype >> 16), (char)(dostype >> 8), (char)dostype};
        if ((u8)b[3] < 0x20)
            part_log(state, " (%c%c%c^%c)", b[0], b[1], b[2], b[3] + 0x40);
        else
            part_log(state, " (%c%c%c%c)", b[0], b[1], b[2], b[3]);
        part_log(state, "(res %d spb %d)", (int)de(DE_RESERVEDBLKS), (int)de(DE_SECSPERBLK));
        res = 1;
        put_dev_sector(sect);
    }
    part_log(state, "\n");
    return res;
}
