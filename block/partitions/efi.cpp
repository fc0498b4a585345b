// The GUID partition table: a protective MBR, a primary header at LBA 1
// and a backup at the end of the disk, each with a CRC-checked entry array.
#include <tovra/partitions.h>
#include <tovra/crc32.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>

extern "C" {
// Set by the "gpt" option. find_valid_gpt then skips the MBR check and also looks for a backup
// header in the last block.
int force_gpt = 0;
}

// Fields of a header in its on-disk bytes.
struct gpt_header {
    // Borrowed: the struct does not free it. The buffer must hold at least 92 bytes, as the last
    // field read takes bytes 88 to 91.
    u8 *h;
    u64 signature() const { return get_unaligned_le64(h); }
    u32 header_size() const { return get_unaligned_le32(h + 12); }
    u32 header_crc32() const { return get_unaligned_le32(h + 16); }
    u64 my_lba() const { return get_unaligned_le64(h + 24); }
    u64 alternate_lba() const { return get_unaligned_le64(h + 32); }
    u64 first_usable_lba() const { return get_unaligned_le64(h + 40); }
    u64 last_usable_lba() const { return get_unaligned_le64(h + 48); }
    const u8 *disk_guid() const { return h + 56; }
    u64 partition_entry_lba() const { return get_unaligned_le64(h + 72); }
    u32 num_partition_entries() const { return get_unaligned_le32(h + 80); }
    u32 sizeof_partition_entry() const { return get_unaligned_le32(h + 84); }
    u32 partition_entry_array_crc32() const { return get_unaligned_le32(h + 88); }
};

// The entry array as read, with its length in bytes.
struct gpt_entries {
    // Null unless the whole array was read. There is no destructor and a copy shares the pointer,
    // so exactly one holder must pass it to kfree.
    u8 *e = nullptr;
    size_t bytes = 0;
};


namespace {

constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ULL;   // "EFI PART"
// The end of the fixed fields. A smaller claimed size would leave some of them outside the header
// CRC.
constexpr u32 GPT_HEADER_MIN = 92;
constexpr u32 GPT_ENTRY_SIZE = 128;
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xee;
constexpr u16 MSDOS_MBR_SIGNATURE = 0xaa55;
enum { GPT_MBR_NONE, GPT_MBR_PROTECTIVE, GPT_MBR_HYBRID };

// The RAID type GUID in its on-disk byte order.
constexpr u8 PARTITION_RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                                         0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// The usual CRC-32: seeded with all ones and inverted at the end, which crc32_le leaves to its
// caller.
u32 efi_crc32(const void *buf, size_t len)
{
    return crc32_le(~0U, (const unsigned char *)buf, len) ^ ~0U;
}

extern "C" {
// Capacity counts 512-byte sectors, while LBAs count logical blocks: 4096 sectors with 4096-byte
// blocks make 512 blocks, so the last LBA is 511. Without a source, a block size or one full block
// the result is 0.
static u64 last_lba(const struct parsed_partitions *state)
{
    const struct part_source *src = state->bdev;
    if (!src || !src->logical_block_size)
        return 0;
    u64 blocks = src->capacity * 512 / src->logical_block_size;
    return blocks ? blocks - 1 : 0;
}
}

extern "C" {
// Returns the number of bytes copied. A block past the end gives 0 and a failed sector stops the
// copy early, so callers compare the result with the count they asked for.
static size_t read_lba(struct parsed_partitions *state, u64 lba, u8 *buffer, size_t count)
{
    size_t totalreadcount = 0;
    if (!buffer || lba > last_lba(state))
        return 0;
    // Sectors are read in 512-byte units: LBA 1 starts at sector 1 with 512-byte blocks and at
    // sector 8 with 4096-byte blocks.
    sector_t n = lba * (state->bdev->logical_block_size / 512);
    while (count) {
        Sector sect;
        const u8 *data = read_part_sector(state, n++, &sect);
        if (!data)
            break;
        size_t copied = count < 512 ? count : 512;
        memcpy(buffer, data, copied);
        put_dev_sector(sect);
        buffer += copied;
        totalreadcount += copied;
        count -= copied;
    }
    return totalreadcount;
}
}

// Looks for a record of type 0xee that starts at LBA 1. Both non-zero results let the GPT be read;
// find_valid_gpt uses the difference between them only in its debug message.
int is_pmbr_valid(const u8 *mbr, sector_t total_sectors)
{
    if (get_unaligned_le16(mbr + 510) != MSDOS_MBR_SIGNATURE)
        return GPT_MBR_NONE;
    int part = -1;
    for (int i = 0; i < 4; i++) {
        const u8 *r = mbr + 446 + 16 * i;
        if (r[4] == EFI_PMBR_OSTYPE_EFI_GPT && get_unaligned_le32(r + 8) == 1) {
            part = i;
            break;
        }
    }
    if (part < 0)
        return GPT_MBR_NONE;
    int ret = GPT_MBR_PROTECTIVE;
    // Another used record beside the protective one makes the MBR hybrid; type 0 means an empty
    // record.
    for (int i = 0; i < 4; i++) {
        u8 t = mbr[446 + 16 * i + 4];
        if (t != EFI_PMBR_OSTYPE_EFI_GPT && t != 0)
            ret = GPT_MBR_HYBRID;
    }
    if (ret == GPT_MBR_PROTECTIVE) {
        // The record holds 32 bits: a larger disk is compared in 32 bits.
        u32 sz = get_unaligned_le32(mbr + 446 + 16 * part + 12);
        u32 whole = (u32)(total_sectors - 1);
        // All ones is accepted as well, for disks whose size does not fit the field. A mismatch is
        // only logged and does not change the result.
        if (sz != whole && sz != 0xffffffff)
            pr_debug("GPT: mbr size in lba (%u) different than whole disk (%u).\n", sz, whole);
    }
    return ret;
}

// Reads the whole logical block rather than 92 bytes, because the header may claim any size up to
// a block and its CRC covers that size. The caller frees the buffer.
u8 *alloc_read_gpt_header(struct parsed_partitions *state, u64 lba)
{
    unsigned int ssz = state->bdev->logical_block_size;
    u8 *gpt = (u8 *)kzalloc(ssz, GFP_KERNEL);
    if (!gpt)
        return nullptr;
    if (read_lba(state, lba, gpt, ssz) < ssz) {
        kfree(gpt);
        return nullptr;
    }
    return gpt;
}

// The array must lie on the disk: a header claiming up to 2^32 entries of
// 128 bytes asks for more than a 32-bit size can hold, and for more than
// any disk it sits on.
gpt_entries alloc_read_gpt_entries(struct parsed_partitions *state, gpt_header gpt)
{
    gpt_entries r;
    u64 count = (u64)gpt.num_partition_entries() * gpt.sizeof_partition_entry();
    u64 lba = gpt.partition_entry_lba(), last = last_lba(state);
    // Dividing nothing and adding nothing to the disk's values keeps this free of wrapping. On
    // 4096 blocks of 512 bytes, 128 entries at LBA 2 need 16384 bytes, and 4094 blocks or 2096128
    // bytes are left.
    if (!count || lba > last || count > (last - lba + 1) * state->bdev->logical_block_size)
        return r;
    u8 *pte = (u8 *)kmalloc((size_t)count, GFP_KERNEL);
    if (!pte)
        return r;
    if (read_lba(state, lba, pte, (size_t)count) < count) {
        kfree(pte);
        return r;
    }
    r.e = pte;
    r.bytes = (size_t)count;
    return r;
}

extern "C" {
// Checks the header at one LBA and then its entry array. On success the caller owns both the
// header buffer and the array; on failure gpt_out is untouched, ptes holds no array and nothing
// stays allocated.
static int is_gpt_valid(struct parsed_partitions *state, u64 lba, u8 **gpt_out, gpt_entries *ptes)
{
    u8 *buf = alloc_read_gpt_header(state, lba);
    if (!buf)
        return 0;
    gpt_header gpt{buf};
    unsigned int ssz = state->bdev->logical_block_size;
    u64 lastlba;

    if (gpt.signature() != GPT_HEADER_SIGNATURE) {
        pr_debug("GUID Partition Table Header signature is wrong:%lld != %lld\n",
                 (long long)gpt.signature(), (long long)GPT_HEADER_SIGNATURE);
        goto fail;
    }
    // Both size limits must be tested before the CRC, which reads header_size bytes from a buffer
    // of one block.
    if (gpt.header_size() > ssz) {
        pr_debug("GUID Partition Table Header size is too large: %u > %u\n", gpt.header_size(), ssz);
        goto fail;
    }
    if (gpt.header_size() < GPT_HEADER_MIN) {
        pr_debug("GUID Partition Table Header size is too small: %u < %zu\n", gpt.header_size(),
                 (size_t)GPT_HEADER_MIN);
        goto fail;
    }
    {
        u32 origcrc = gpt.header_crc32();
        // The CRC was made with its own field set to zero, so the field is cleared for the sum and
        // then put back.
        put_unaligned_le32(0, buf + 16);
        u32 crc = efi_crc32(buf, gpt.header_size());
        put_unaligned_le32(origcrc, buf + 16);
        if (crc != origcrc) {
            pr_debug("GUID Partition Table Header CRC is wrong: %x != %x\n", crc, origcrc);
            goto fail;
        }
    }
    // A header records its own position, so a valid header copied to another block is refused.
    if (gpt.my_lba() != lba) {
        pr_debug("GPT my_lba incorrect: %lld != %lld\n", (long long)gpt.my_lba(), (long long)lba);
        goto fail;
    }
    lastlba = last_lba(state);
    if (gpt.first_usable_lba() > lastlba) {
        pr_debug("GPT: first_usable_lba incorrect: %lld > %lld\n", (long long)gpt.first_usable_lba(),
                 (long long)lastlba);
        goto fail;
    }
    if (gpt.last_usable_lba() > lastlba) {
        pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)gpt.last_usable_lba(),
                 (long long)lastlba);
        goto fail;
    }
    if (gpt.last_usable_lba() < gpt.first_usable_lba()) {
        pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)gpt.last_usable_lba(),
                 (long long)gpt.first_usable_lba());
        goto fail;
    }
    // efi_partition steps through the array by this constant, so no other entry size can be
    // accepted.
    if (gpt.sizeof_partition_entry() != GPT_ENTRY_SIZE) {
        pr_debug("GUID Partitition Entry Size check failed.\n");
        goto fail;
    }
    *ptes = alloc_read_gpt_entries(state, gpt);
    if (!ptes->e)
        goto fail;
    if (efi_crc32(ptes->e, ptes->bytes) != gpt.partition_entry_array_crc32()) {
        pr_debug("GUID Partitition Entry Array CRC check failed.\n");
        // Freed and reset together, so that the caller's own kfree does not release the array a
        // second time.
        kfree(ptes->e);
        *ptes = gpt_entries{};
        goto fail;
    }
    *gpt_out = buf;
    return 1;
fail:
    kfree(buf);
    return 0;
}
}

// Only warns: whatever differs, find_valid_gpt goes on with the primary. Both headers have passed
// is_gpt_valid by then. The last two checks compare the backup's claimed and real position with
// the end of the disk.
void compare_gpts(gpt_header pgpt, gpt_header agpt, u64 lastlba)
{
    int error_found = 0;
    if (pgpt.my_lba() != agpt.alternate_lba()) {
        pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
        pr_warn("GPT:%lld != %lld\n", (long long)pgpt.my_lba(), (long long)agpt.alternate_lba());
        error_found++;
    }
    if (pgpt.alternate_lba() != agpt.my_lba()) {
        pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
        pr_warn("GPT:%lld != %lld\n", (long long)pgpt.alternate_lba(), (long long)agpt.my_lba());
        error_found++;
    }
    if (pgpt.first_usable_lba() != agpt.first_usable_lba()) {
        pr_warn("GPT:first_usable_lbas don't match.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)pgpt.first_usable_lba(), (long long)agpt.first_usable_lba());
        error_found++;
    }
    if (pgpt.last_usable_lba() != agpt.last_usable_lba()) {
        pr_warn("GPT:last_usable_lbas don't match.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)pgpt.last_usable_lba(), (long long)agpt.last_usable_lba());
        error_found++;
    }
    if (memcmp(pgpt.disk_guid(), agpt.disk_guid(), 16)) {
        pr_warn("GPT:disk_guids don't match.\n");
        error_found++;
    }
    if (pgpt.num_partition_entries() != agpt.num_partition_entries()) {
        pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt.num_partition_entries(),
                agpt.num_partition_entries());
        error_found++;
    }
    if (pgpt.sizeof_partition_entry() != agpt.sizeof_partition_entry()) {
        pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
                pgpt.sizeof_partition_entry(), agpt.sizeof_partition_entry());
        error_found++;
    }
    if (pgpt.partition_entry_array_crc32() != agpt.partition_entry_array_crc32()) {
        pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
                pgpt.partition_entry_array_crc32(), agpt.partition_entry_array_crc32());
        error_found++;
    }
    if (pgpt.alternate_lba() != lastlba) {
        pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)pgpt.alternate_lba(), (long long)lastlba);
        error_found++;
    }
    if (agpt.my_lba() != lastlba) {
        pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
        pr_warn("GPT:%lld != %lld\n", (long long)agpt.my_lba(), (long long)lastlba);
        error_found++;
    }
    if (error_found)
        pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// Hands one header and its array to the caller, preferring the primary. Returns 0 with the outputs
// untouched when neither copy is valid.
int find_valid_gpt(struct parsed_partitions *state, u8 **gpt, gpt_entries *ptes)
{
    u8 *pgpt = nullptr, *agpt = nullptr;
    gpt_entries pptes, aptes;
    u64 lastlba = last_lba(state);

    if (!force_gpt) {
        u8 *legacymbr = (u8 *)kzalloc(512, GFP_KERNEL);
        if (!legacymbr)
            return 0;
        // The result can be ignored: the buffer was zeroed, so after a failed read it has no MBR
        // signature and is_pmbr_valid returns 0.
        read_lba(state, 0, legacymbr, 512);
        int good_pmbr = is_pmbr_valid(legacymbr, state->bdev->capacity);
        kfree(legacymbr);
        if (!good_pmbr)
            return 0;
        pr_debug("Device has a %s MBR\n", good_pmbr == GPT_MBR_PROTECTIVE ? "protective" : "hybrid");
    }

    int good_pgpt = is_gpt_valid(state, 1, &pgpt, &pptes);
    // The backup is sought where a valid primary says it is. With a bad primary that address is
    // unknown, and the last block is tried only under force_gpt.
    int good_agpt = 0;
    if (good_pgpt)
        good_agpt = is_gpt_valid(state, gpt_header{pgpt}.alternate_lba(), &agpt, &aptes);
    if (!good_agpt && force_gpt)
        good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
    if (!good_pgpt && !good_agpt)
        return 0;
    if (good_pgpt && good_agpt)
        compare_gpts(gpt_header{pgpt}, gpt_header{agpt}, lastlba);

    if (good_pgpt) {
        *gpt = pgpt;
        *ptes = pptes;
        // The copy not handed out is released here; when that copy was invalid, its pointers are
        // still null.
        kfree(agpt);
        kfree(aptes.e);
        if (!good_agpt)
            pr_warn("Alternate GPT is invalid, using primary GPT.\n");
    } else {
        *gpt = agpt;
        *ptes = aptes;
        kfree(pgpt);
        kfree(pptes.e);
        pr_warn("Primary GPT is invalid, using alternate GPT.\n");
    }
    pr_debug("GUID Partition Table is valid!  Yea!\n");
    return 1;
}

// An all-zero type GUID marks an unused entry. Both ends are inclusive, so first equal to last is
// a valid partition of one block.
bool is_pte_valid(const u8 *pte, u64 lastlba)
{
    static const u8 null_guid[16] = {};
    u64 first = get_unaligned_le64(pte + 32), last = get_unaligned_le64(pte + 40);
    // An end before the start would wrap the size; such an entry is as
    // unusable as one past the disk.
    return memcmp(pte, null_guid, 16) && first <= lastlba && last <= lastlba && last >= first;
}

int force_gpt_fn(char *str)
{
    force_gpt = 1;
    return 1;
}
__setup("gpt", force_gpt_fn);

} // namespace

// Returns 1 once a valid table is found, even if none of its entries is usable, and 0 otherwise.
// It has no negative result: a failed read or allocation also ends as 0.
extern "C" int efi_partition(struct parsed_partitions *state)
{
    u8 *hdr = nullptr;
    gpt_entries ptes;
    // Sectors per logical block: 1 for 512-byte blocks, 8 for 4096-byte blocks.
    unsigned int ssz = state->bdev->logical_block_size / 512;

    if (!find_valid_gpt(state, &hdr, &ptes) || !hdr || !ptes.e) {
        kfree(hdr);
        kfree(ptes.e);
        return 0;
    }
    gpt_header gpt{hdr};
    u64 lastlba = last_lba(state);

    // Entry i always goes to slot i + 1, so a skipped entry leaves a gap and does not renumber
    // those after it. With a limit of 16, entries 0 to 14 are used.
    for (u32 i = 0; i < gpt.num_partition_entries() && (int)i < state->limit - 1; i++) {
        if ((size_t)(i + 1) * GPT_ENTRY_SIZE > ptes.bytes)
            break;
        const u8 *pte = ptes.e + (size_t)i * GPT_ENTRY_SIZE;
        if (!is_pte_valid(pte, lastlba))
            continue;
        u64 first = get_unaligned_le64(pte + 32), last = get_unaligned_le64(pte + 40);
        // The last LBA is inclusive, hence the + 1. Blocks 256 to 511 of 4096 bytes become start
        // 2048 and size 2048 in sectors.
        put_partition(state, (int)i + 1, first * ssz, (last - first + 1) * ssz);

        auto &slot = state->parts[i + 1];
        if (!memcmp(pte, PARTITION_RAID_GUID, 16))
            slot.flags = ADDPART_FLAG_RAID;
        snprintf(slot.info.uuid, sizeof(slot.info.uuid), "%pUl", pte + 16);
        // Names are UTF-16; only their 7-bit printable characters survive.
        int k;
        for (k = 0; k < 36 && k < PARTITION_META_INFO_VOLNAMELTH - 1; k++) {
            // Takes the low byte of each UTF-16 unit: 0x00e9 becomes '!', but 0x0141 becomes 'A'.
            // A zero low byte is stored as it is, so the name ends there when read as a string.
            u8 c = pte[56 + 2 * k];
            if (c && (c < 0x20 || c > 0x7e))
                c = '!';
            slot.info.volname[k] = c;
        }
        slot.info.volname[k] = 0;
        slot.has_info = true;
    }
    kfree(ptes.e);
    kfree(hdr);
    part_log(state, "\n");
    return 1;
}
