// Acorn ICS: a checksummed list of (start, size) pairs in sector 0.
#include <tovra/partitions.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>
#include <tovra/byteorder.h>

// One entry of the list; a negative size may mark a partition of ours.
struct ics_part {
    __le32 start;
    __le32 size;                // signed
} __attribute__((packed));
static_assert(sizeof(struct ics_part) == 8);

namespace {

constexpr u32 ICS_SUM_SEED = 0x50617274;
constexpr unsigned ICS_CHECKSUM_AT = 508;

// A partition without an ADFS file system may carry our own marker in its
// first sector; then its data starts one sector later.
bool ics_partition_marked(struct parsed_partitions *state, u32 block)
{
    Sector sect;
    const u8 *data = read_part_sector(state, block, &sect);
    bool ret = data && !memcmp(data, "TovraPart", 9);
    put_dev_sector(sect);
    return ret;
}

} // namespace

extern "C" int adfspart_check_ICS(struct parsed_partitions *state)
{
    Sector sect;
    const u8 *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;
    u32 sum = ICS_SUM_SEED;
    for (unsigned i = 0; i < ICS_CHECKSUM_AT; i++)
        sum += data[i];
    if (sum != get_unaligned_le32(data + ICS_CHECKSUM_AT)) {
        put_dev_sector(sect);
        return 0;
    }
    part_log(state, " [ICS]");
    // The list ends at an empty entry or at the checksum, whichever comes first.
    int slot = 1;
    auto *p = (const struct ics_part *)data;
    for (unsigned i = 0; i < ICS_CHECKSUM_AT / sizeof(*p) && slot < state->limit; i++, p++) {
        u32 start = le32_to_cpu(p->start);
        s32 ssize = (s32)le32_to_cpu(p->size);
        if (!ssize)
            break;
        u32 size = ssize < 0 ? 0u - (u32)ssize : (u32)ssize;
        if (ssize < 0 && size > 1 && ics_partition_marked(state, start)) {
            start += 1;
            size -= 1;
        }
        put_partition(state, slot++, start, size);
    }
    put_dev_sector(sect);
    part_log(state, "\n");
    return 1;
}
