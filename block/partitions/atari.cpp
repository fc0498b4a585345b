// Atari AHDI root sector: four primary entries, "XGM" chains of extended
// partitions, and the eight ICD entries of some drivers.
#include <tovra/partitions.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>

namespace {

constexpr unsigned ICDPART_AT = 342, PART_AT = 454;

struct partition_info {
    const u8 *p;
    bool active() const { return p[0] & 1; }
    const u8 *id() const { return p + 1; }
    u32 st() const { return get_unaligned_be32(p + 4); }
    u32 siz() const { return get_unaligned_be32(p + 8); }
};

partition_info entry_at(const u8 *sector, unsigned base, int i) { return partition_info{sector + base + 12 * i}; }

// Start and end are summed in 64 bits: a wrapped end would look plausible.
bool valid_partition(partition_info pi, sector_t hdsiz)
{
    return pi.active() && isalnum(pi.id()[0]) && isalnum(pi.id()[1]) && isalnum(pi.id()[2]) &&
           pi.st() <= hdsiz && (sector_t)pi.st() + pi.siz() <= hdsiz;
}

bool is_icd_id(const u8 *id)
{
    static const char *const ids[] = {"GEM", "BGM", "TWQ", "SWP", "RAW"};
    for (const char *s : ids)
        if (!memcmp(id, s, 3))
            return true;
    return false;
}

} // namespace

extern "C" int atari_partition(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *rs = read_part_sector(state, 0, &sect);
    if (!rs)
        return -1;
    sector_t hd_size = state->bdev->capacity;
    bool plausible = false;
    for (int i = 0; i < 4; i++)
        plausible |= valid_partition(entry_at(rs, PART_AT, i), hd_size);
    if (!plausible) {
        put_dev_sector(sect);
        return 0;
    }

    part_log(state, " AHDI");
    int slot = 1;
    bool part_fmt = false;   // an extended partition was seen
    for (int i = 0; i < 4 && slot < state->limit; i++, slot++) {
        partition_info pi = entry_at(rs, PART_AT, i);
        if (!pi.active())
            continue;
        if (memcmp(pi.id(), "XGM", 3)) {
            put_partition(state, slot, pi.st(), pi.siz());
            continue;
        }
        // A chain of links, each naming one partition relative to itself and
        // the next link relative to the first; a loop ends at the limit.
        part_fmt = true;
        part_log(state, " XGM<");
        sector_t extensect = pi.st(), partsect = extensect;
        for (;;) {
            Sector xsect;
            const u8 *xrs = read_part_sector(state, partsect, &xsect);
            if (!xrs) {
                part_log(state, " block %llu read failed\n", (unsigned long long)partsect);
                put_dev_sector(sect);
                return -1;
            }
            partition_info first = entry_at(xrs, PART_AT, 0), second = entry_at(xrs, PART_AT, 1);
            if (!first.active()) {
                part_log(state, "\nFirst sub-partition in extended partition is not valid!\n");
                put_dev_sector(xsect);
                break;
            }
            put_partition(state, slot, partsect + first.st(), first.siz());
            if (!second.active()) {
                put_dev_sector(xsect);
                break;
            }
            if (memcmp(second.id(), "XGM", 3)) {
                part_log(state, "\nID of extended partition is not XGM!\n");
                put_dev_sector(xsect);
                break;
            }
            partsect = second.st() + extensect;
            put_dev_sector(xsect);
            slot++;
            if (slot >= state->limit) {
                part_log(state, "\nMaximum number of partitions reached!\n");
                break;
            }
        }
        part_log(state, " >");
    }

    if (!part_fmt && is_icd_id(entry_at(rs, ICDPART_AT, 0).id())) {
        part_log(state, " ICD<");
        for (int i = 0; i < 8 && slot < state->limit; i++, slot++) {
            partition_info pi = entry_at(rs, ICDPART_AT, i);
            if (pi.active() && is_icd_id(pi.id()))
                put_partition(state, slot, pi.st(), pi.siz());
        }
        part_log(state, " >");
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
