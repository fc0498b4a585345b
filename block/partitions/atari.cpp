// Atari AHDI root sector: four primary entries, "XGM" chains of extended
// partitions, and the eight ICD entries of some drivers.
#include <tovra/partitions.h>
#include <tovra/ctype.h>
#include <tovra/string.h>
#include <tovra/byteorder.h>

// One entry: big-endian start and size in sectors.
struct partition_info {
    u8 flg;                     // bit 0: active
    u8 id[3];
    __be32 st;
    __be32 siz;

    bool active() const { return flg & 1; }
    u32 start() const { return be32_to_cpu(st); }
    u32 size() const { return be32_to_cpu(siz); }
} __attribute__((packed));
static_assert(sizeof(struct partition_info) == 12);

struct rootsector {
    u8 unused[342];
    struct partition_info icdpart[8];
    u8 unused2[12];
    u32 hd_siz;
    struct partition_info part[4];
    u32 bsl_st;
    u32 bsl_cnt;
    u16 checksum;
} __attribute__((packed));
static_assert(sizeof(struct rootsector) == 512);

namespace {

// Start and end are summed in 64 bits: a wrapped end would look plausible.
bool valid_partition(const struct partition_info *pi, sector_t hdsiz)
{
    return pi->active() && isalnum(pi->id[0]) && isalnum(pi->id[1]) && isalnum(pi->id[2]) &&
           pi->start() <= hdsiz && (sector_t)pi->start() + pi->size() <= hdsiz;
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
    auto *rs = (const struct rootsector *)read_part_sector(state, 0, &sect);
    if (!rs)
        return -1;
    sector_t hd_size = state->bdev->capacity;
    bool plausible = false;
    for (int i = 0; i < 4; i++)
        plausible |= valid_partition(&rs->part[i], hd_size);
    if (!plausible) {
        put_dev_sector(sect);
        return 0;
    }

    part_log(state, " AHDI");
    int slot = 1;
    bool part_fmt = false;   // an extended partition was seen
    for (int i = 0; i < 4 && slot < state->limit; i++, slot++) {
        const struct partition_info *pi = &rs->part[i];
        if (!pi->active())
            continue;
        if (memcmp(pi->id, "XGM", 3)) {
            put_partition(state, slot, pi->start(), pi->size());
            continue;
        }
        // A chain of links, each naming one partition relative to itself and
        // the next link relative to the first; a loop ends at the limit.
        part_fmt = true;
        part_log(state, " XGM<");
        sector_t extensect = pi->start(), partsect = extensect;
        for (;;) {
            Sector xsect;
            auto *xrs = (const struct rootsector *)read_part_sector(state, partsect, &xsect);
            if (!xrs) {
                part_log(state, " block %llu read failed\n", (unsigned long long)partsect);
                put_dev_sector(sect);
                return -1;
            }
            const struct partition_info *first = &xrs->part[0], *second = &xrs->part[1];
            if (!first->active()) {
                part_log(state, "\nFirst sub-partition in extended partition is not valid!\n");
                put_dev_sector(xsect);
                break;
            }
            put_partition(state, slot, partsect + first->start(), first->size());
            if (!second->active()) {
                put_dev_sector(xsect);
                break;
            }
            if (memcmp(second->id, "XGM", 3)) {
                part_log(state, "\nID of extended partition is not XGM!\n");
                put_dev_sector(xsect);
                break;
            }
            partsect = second->start() + extensect;
            put_dev_sector(xsect);
            slot++;
            if (slot >= state->limit) {
                part_log(state, "\nMaximum number of partitions reached!\n");
                break;
            }
        }
        part_log(state, " >");
    }

    if (!part_fmt && is_icd_id(rs->icdpart[0].id)) {
        part_log(state, " ICD<");
        for (int i = 0; i < 8 && slot < state->limit; i++, slot++) {
            const struct partition_info *pi = &rs->icdpart[i];
            if (pi->active() && is_icd_id(pi->id))
                put_partition(state, slot, pi->start(), pi->size());
        }
        part_log(state, " >");
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
