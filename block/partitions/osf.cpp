// OSF disklabel: a little-endian label at byte 64 of sector 0.
#include <tovra/partitions.h>
#include <tovra/unaligned.h>

namespace {
constexpr u32 DISKLABELMAGIC = 0x82564557;
constexpr unsigned LABEL_AT = 64;
constexpr int MAX_OSF_PARTITIONS = 18;
}

extern "C" int osf_partition(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;
    const u8 *label = data + LABEL_AT;
    int npartitions = get_unaligned_le16(label + 138);
    // The bound on the count also keeps the entries inside the sector: 18 entries of 16 bytes end
    // at 64 + 148 + 288 = 500 of 512.
    if (get_unaligned_le32(label) != DISKLABELMAGIC || get_unaligned_le32(label + 132) != DISKLABELMAGIC ||
        npartitions > MAX_OSF_PARTITIONS) {
        put_dev_sector(sect);
        return 0;
    }
    for (int i = 0; i < npartitions; i++) {
        int slot = i + 1;
        // The limit is exclusive, so a limit of 4 leaves slots 1 to 3.
        if (slot >= state->limit)
            break;
        const u8 *p = label + 148 + 16 * i;
        // A zero size marks an unused entry, which still keeps its number: entries 0 and 2 become
        // slots 1 and 3.
        if (get_unaligned_le32(p))
            put_partition(state, slot, get_unaligned_le32(p + 4), get_unaligned_le32(p));
    }
    part_log(state, "\n");
    put_dev_sector(sect);
    return 1;
}
