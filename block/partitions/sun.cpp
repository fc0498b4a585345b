// Sun disklabel: eight cylinder-based entries and an optional VTOC whose
// tags mark RAID and whole-disk slices.
#include <tovra/partitions.h>
#include <tovra/printk.h>
#include <tovra/unaligned.h>

namespace {
// Reads the label from sector 0, checks its magic and XOR checksum, then turns cylinder starts
// into sectors and registers the used slices, with flags from the VTOC tags if those can be used.
constexpr u16 SUN_LABEL_MAGIC = 0xdabe;
constexpr u32 SUN_VTOC_SANITY = 0x600ddeee;
constexpr u16 SUN_RAID_TAG = 0xfd, SUN_WHOLE_DISK = 5;
constexpr int SUN_NPARTS = 8;
}

extern "C" int sun_partition(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *label = read_part_sector(state, 0, &sect);
    if (!label)
        return -1;
    if (get_unaligned_be16(label + 508) != SUN_LABEL_MAGIC) {
        put_dev_sector(sect);
        return 0;
    }
    u16 csum = 0;
    // The XOR of all 256 words is zero only if the stored checksum equals the XOR of the other
    // 255.
    for (unsigned i = 0; i < 512; i += 2)
        csum ^= get_unaligned_be16(label + i);
    if (csum) {
        printk("Dev %s Sun disklabel: Csum bad, label corrupted\n", state->bdev->name);
        put_dev_sector(sect);
        return 0;
    }
    u32 sanity = get_unaligned_be32(label + 188), version = get_unaligned_be32(label + 128);
    u16 vtoc_nparts = get_unaligned_be16(label + 140);
    bool use_vtoc = sanity == SUN_VTOC_SANITY && version == 1 && vtoc_nparts <= SUN_NPARTS;
    // Chosen before use_vtoc is widened below: an all-zero VTOC has a count of 0, yet all eight
    // entries must be read.
    int nparts = use_vtoc ? vtoc_nparts : SUN_NPARTS;
    // An all-zero VTOC of an older label still carries usable tags.
    use_vtoc = use_vtoc || !(sanity || version || vtoc_nparts);

    // The u64 cast comes before the multiplication, as two 16-bit factors can overflow int. With
    // 16 and 63, spc is 1008 and start cylinder 10 becomes sector 10080.
    u64 spc = (u64)get_unaligned_be16(label + 436) * get_unaligned_be16(label + 438);
    for (int i = 0; i < nparts; i++) {
        const u8 *p = label + 444 + 8 * i;
        u32 num_sectors = get_unaligned_be32(p + 4);
        if (!num_sectors)
            continue;
        int slot = i + 1;
        put_partition(state, slot, get_unaligned_be32(p) * spc, num_sectors);
        if (slot >= state->limit)
            continue;
        state->parts[slot].flags = 0;
        if (use_vtoc) {
            u16 id = get_unaligned_be16(label + 142 + 4 * i);
            if (id == SUN_RAID_TAG)
                state->parts[slot].flags = ADDPART_FLAG_RAID;
            else if (id == SUN_WHOLE_DISK)
                state->parts[slot].flags = ADDPART_FLAG_WHOLEDISK;
        }
    }
    part_log(state, "\n");
    put_dev_sector(sect);
    return 1;
}
