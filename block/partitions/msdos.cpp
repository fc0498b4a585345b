// The PC master boot record: four primary entries, the chain of extended
// links, and the tables other systems nest inside a primary partition.
#include <tovra/partitions.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/unaligned.h>
#include <tovra/byteorder.h>

namespace {

// The four 16-byte entries run from 0x1be (446) to 510, where the two signature bytes begin, so
// table and signature together close the sector.
constexpr unsigned MBR_TABLE = 0x1be;
constexpr unsigned MBR_DISKSIG = 0x1b8;
constexpr int MBR_ENTRIES = 4;
constexpr int MAX_EMPTY_LINKS = 100;    // extended links in a row without data

constexpr u8 EXTENDED_CHS = 0x05, EXTENDED_LBA = 0x0f, EXTENDED_ALT = 0x85;
constexpr u8 RAID_AUTODETECT = 0xfd, PROTECTIVE_GPT = 0xee;
constexpr u8 DM6_PARTITION = 0x54, EZD_PARTITION = 0x55;
constexpr u8 SWAP_OR_SOLARIS = 0x82, SOLARIS_X86 = 0xbf, NATIVE = 0x83, LVM = 0x8e;
constexpr u8 BSD = 0xa5, NETBSD = 0xa9, OPENBSD = 0xa6, MINIX = 0x81, UNIXWARE = 0x63;

constexpr u32 BSD_DISKMAGIC = 0x82564557;
constexpr int BSD_MAXPARTITIONS = 16;
constexpr u32 UNIXWARE_DISKMAGIC = 0xca5e600d;
constexpr u32 VTOC_SANE = 0x600ddeee;
constexpr int UNIXWARE_NUMSLICE = 16;
constexpr int SOLARIS_X86_NUMSLICE = 16;
constexpr int MINIX_NR_SUBPARTITIONS = 4;

} // namespace

// The labels other systems keep inside a primary partition, little-endian.
struct bsd_partition {
    __le32 p_size;
    __le32 p_offset;
    __le32 p_fsize;
    u8 p_fstype;                // 0: unused
    u8 p_frag;
    __le16 p_cpg;
} __attribute__((packed));
static_assert(sizeof(struct bsd_partition) == 16);

struct bsd_disklabel {
    __le32 d_magic;
    u8 d_unused[134];
    // May claim more than the 16 entries the label has room for; parse_bsd caps its loop and only
    // logs the excess.
    __le16 d_npartitions;
    u8 d_unused2[8];
    struct bsd_partition d_partitions[BSD_MAXPARTITIONS];
} __attribute__((packed));
// The label is laid straight over one 512-byte sector buffer, so all entries must end inside it:
// 148 bytes of header plus 16 * 16 gives 404.
static_assert(sizeof(struct bsd_disklabel) == 404);

struct unixware_slice {
    __le16 s_label;             // 0: unused
    __le16 s_flags;
    __le32 start_sect;
    __le32 nr_sects;
} __attribute__((packed));
static_assert(sizeof(struct unixware_slice) == 12);

struct unixware_vtoc {
    __le32 v_magic;
    u8 v_unused[56];
    struct unixware_slice v_slice[UNIXWARE_NUMSLICE];
} __attribute__((packed));

struct unixware_disklabel {
    u8 d_unused[4];
    __le32 d_magic;
    u8 d_unused2[148];
    struct unixware_vtoc vtoc;
} __attribute__((packed));
static_assert(sizeof(struct unixware_disklabel) == 408);
// 156 bytes before the vtoc plus its 60-byte head. The size check above would not notice bytes
// moved from one filler field to another, which would shift every slice.
static_assert(__builtin_offsetof(struct unixware_disklabel, vtoc.v_slice) == 216);

struct solaris_x86_slice {
    __le16 s_tag;
    __le16 s_flag;
    __le32 s_start;             // from the start of the primary partition
    __le32 s_size;
} __attribute__((packed));
static_assert(sizeof(struct solaris_x86_slice) == 12);

struct solaris_x86_vtoc {
    u8 v_bootinfo[12];
    __le32 v_sanity;
    __le32 v_version;
    u8 v_volume[8];
    __le16 v_sectorsz;
    // Only chooses between 8 and 16 examined slices, so a value such as 0xffff cannot carry the
    // loop past v_slice.
    __le16 v_nparts;
    u8 v_reserved[40];
    struct solaris_x86_slice v_slice[SOLARIS_X86_NUMSLICE];
} __attribute__((packed));
static_assert(sizeof(struct solaris_x86_vtoc) == 264);
static_assert(__builtin_offsetof(struct solaris_x86_vtoc, v_slice) == 72);

namespace {

// One 16-byte table entry.
struct entry {
    // Borrowed pointer into a sector buffer: an entry may be read only until that sector is given
    // back with put_dev_sector.
    const u8 *e;
    u8 boot_ind() const { return e[0]; }
    u8 sys_ind() const { return e[4]; }
    // Entries begin at 446 + 16 * i, so their 32-bit fields are not 4-byte aligned and need the
    // unaligned readers.
    u32 start_sect() const { return get_unaligned_le32(e + 8); }
    u32 nr_sects() const { return get_unaligned_le32(e + 12); }
};

// The index is not checked and must be 0 to 3; 4 would land on the signature at 510.
entry table_entry(const u8 *sector, int i) { return entry{sector + MBR_TABLE + 16 * i}; }

bool msdos_magic_present(const u8 *sector) { return sector[510] == 0x55 && sector[511] == 0xaa; }

// parse_extended uses this test twice, to skip links among the data entries and then to find the
// next link, and aix_magic_present counts such an entry as a sign of a real MBR. A type added here
// changes all of these.
bool is_extended_partition(entry p)
{
    return p.sys_ind() == EXTENDED_CHS || p.sys_ind() == EXTENDED_LBA || p.sys_ind() == EXTENDED_ALT;
}

// A volume-group disk of another system carries a boot record that looks
// like an MBR; its data partitions would be misread.
bool aix_magic_present(struct parsed_partitions *state, const u8 *sector)
{
    static const u8 ibma[4] = {0xc9, 0xc2, 0xd4, 0xc1};
    if (memcmp(sector, ibma, 4))
        return false;
    // One entry of any of these types overrules the mark: the disk is then read as an MBR and
    // sector 7 is not touched.
    for (int i = 0; i < MBR_ENTRIES; i++) {
        entry p = table_entry(sector, i);
        if (p.sys_ind() == SWAP_OR_SOLARIS || p.sys_ind() == NATIVE || p.sys_ind() == RAID_AUTODETECT ||
            p.sys_ind() == LVM || is_extended_partition(p))
            return false;
    }
    Sector sect;
    const u8 *d = read_part_sector(state, 7, &sect);
    // If sector 7 cannot be read, that counts as no mark, and the caller goes on to its signature
    // check.
    bool ret = d && !memcmp(d, "_LVM", 4);
    put_dev_sector(sect);
    return ret;
}

// Accepts 0xf0 and 0xf8 to 0xff. This is weak evidence alone, so the caller also wants two other
// boot sector fields to be nonzero.
bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }

// Builds an identifier from the disk signature and the slot: signature 0x1234abcd in slot 5 gives
// "1234abcd-05". The slot is printed in hex, so slot 16 ends in "-10".
void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
    // msdos_partition passes slots 1 to 4 without comparing them with the limit, so a disk with
    // limit 4 arrives here with slot 4. It has to be refused before parts is indexed.
    if (slot >= state->limit)
        return;
    auto &info = state->parts[slot].info;
    snprintf(info.uuid, sizeof(info.uuid), "%08x-%02x", disksig, slot);
    info.volname[0] = 0;
    state->parts[slot].has_info = true;
}

void set_raid(struct parsed_partitions *state, int slot)
{
    if (slot < state->limit)
        state->parts[slot].flags = ADDPART_FLAG_RAID;
}

// Walks the extended links from the container [first_sector, +first_size).
// Each link's data entries are relative to the link, its next-link entry to
// the container. A walk ends at the slot limit or after MAX_EMPTY_LINKS
// links without data, so a chain that loops ends too.
void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size,
                    u32 disksig)
{
    // Table values count logical blocks, while everything handed on counts 512-byte sectors; the
    // factor is 8 for 4096-byte blocks.
    const unsigned int ss = part_sector_factor(state);
    sector_t this_sector = first_sector, this_size = first_size;
    // Counts the links since the last data partition, not the links in all, so a long chain that
    // keeps yielding partitions is not cut short.
    int loopct = 0;

    for (;;) {
        // Counted before the read: 100 empty links in a row are read, the 101st is not.
        if (++loopct > MAX_EMPTY_LINKS)
            return;
        // At or past the limit: the first logical slot (5) may already be
        // beyond a disk with fewer minors.
        if (state->next >= state->limit)
            return;
        Sector sect;
        const u8 *data = read_part_sector(state, this_sector, &sect);
        if (!data)
            return;
        // Each link needs its own signature. A sector without one ends the chain, and the slots
        // filled so far stay.
        if (!msdos_magic_present(data)) {
            put_dev_sector(sect);
            return;
        }
        for (int i = 0; i < MBR_ENTRIES; i++) {
            entry p = table_entry(data, i);
            if (!p.nr_sects() || is_extended_partition(p))
                continue;
            sector_t offs = (sector_t)p.start_sect() * ss;
            sector_t size = (sector_t)p.nr_sects() * ss;
            sector_t next = this_sector + offs;
            // The third and fourth entries of a link often hold garbage.
            if (i >= 2) {
                // In a link of 1000 sectors, an entry with start 990 and size 20 would end at 1010
                // and is skipped.
                if (offs + size > this_size)
                    continue;
                if (next < first_sector)
                    continue;
                // A link may claim a size that reaches past the container, so the end is measured
                // against the container as well.
                if (next + size > first_sector + first_size)
                    continue;
            }
            // put_partition, set_info and set_raid must all see the same slot number, so
            // state->next is advanced only after the three of them.
            put_partition(state, state->next, next, size);
            set_info(state, state->next, disksig);
            if (p.sys_ind() == RAID_AUTODETECT)
                set_raid(state, state->next);
            loopct = 0;
            if (++state->next >= state->limit) {
                put_dev_sector(sect);
                return;
            }
        }
        int i;
        // The first extended entry with a nonzero size is the next link and further ones are
        // ignored; if there is none, the chain ends.
        for (i = 0; i < MBR_ENTRIES; i++) {
            entry p = table_entry(data, i);
            if (p.nr_sects() && is_extended_partition(p))
                break;
        }
        if (i == MBR_ENTRIES) {
            put_dev_sector(sect);
            return;
        }
        entry link = table_entry(data, i);
        // Counted from the container, not from the current link: with the container at block 1024
        // and a stored start of 512, the next link is block 1536 wherever the entry was found.
        // Both values must be taken before the sector is given back, because link points into it.
        this_sector = first_sector + (sector_t)link.start_sect() * ss;
        this_size = (sector_t)link.nr_sects() * ss;
        put_dev_sector(sect);
    }
}

} // namespace

extern "C" {

// Reads the table in the partition's second sector and gives each slice in use the next free slot.
// Unlike the other nested tables here, slice starts need the partition's start added: 10 in a
// partition at 1000 becomes 1010. origin serves only the log.
static void parse_solaris_x86(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
    Sector sect;
    auto *v = (const struct solaris_x86_vtoc *)read_part_sector(state, offset + 1, &sect);
    if (!v)
        return;
    // Type 0x82 also marks swap, where no table is to be expected, so a mismatch returns before
    // anything is logged.
    if (le32_to_cpu(v->v_sanity) != VTOC_SANE) {
        put_dev_sector(sect);
        return;
    }
    part_log(state, " %s%d: <solaris:", state->name, origin);
    u32 version = le32_to_cpu(v->v_version);
    // The message closes the bracket opened just above, since the common ending is not reached on
    // this path.
    if (version != 1) {
        part_log(state, "  cannot handle version %d vtoc>\n", (int)version);
        put_dev_sector(sect);
        return;
    }
    int max_nparts = le16_to_cpu(v->v_nparts) <= 8 ? 8 : SOLARIS_X86_NUMSLICE;
    for (int i = 0; i < max_nparts && state->next < state->limit; i++) {
        const struct solaris_x86_slice *s = &v->v_slice[i];
        u32 s_size = le32_to_cpu(s->s_size);
        // Size alone decides whether a slice is in use. An empty one takes no slot, so slice 2 can
        // become partition 5.
        if (!s_size)
            continue;
        part_log(state, " [s%d]", i);
        put_partition(state, state->next++, le32_to_cpu(s->s_start) + offset, s_size);
    }
    put_dev_sector(sect);
    part_log(state, " >\n");
}

// Entry offsets count from the start of the disk, so they are checked against the parent's range
// and passed on unchanged. flavour is used only in the log but must not be null.
static void parse_bsd(struct parsed_partitions *state, sector_t offset, sector_t size, int origin,
               const char *flavour)
{
    Sector sect;
    auto *l = (const struct bsd_disklabel *)read_part_sector(state, offset + 1, &sect);
    if (!l)
        return;
    if (le32_to_cpu(l->d_magic) != BSD_DISKMAGIC) {
        put_dev_sector(sect);
        return;
    }
    part_log(state, " %s%d: <%s:", state->name, origin, flavour);
    int npartitions = le16_to_cpu(l->d_npartitions);
    // The loop gets the capped count while the raw one is kept for the closing message: a claim of
    // 20 examines 16 entries and reports 4 more.
    int max_partitions = npartitions < BSD_MAXPARTITIONS ? npartitions : BSD_MAXPARTITIONS;
    for (int i = 0; i < max_partitions; i++) {
        if (state->next >= state->limit)
            break;
        const struct bsd_partition *p = &l->d_partitions[i];
        if (p->p_fstype == 0)
            continue;
        sector_t bsd_start = le32_to_cpu(p->p_offset);
        sector_t bsd_size = le32_to_cpu(p->p_size);
        // Putting it would list the same sectors a second time under another number.
        if (offset == bsd_start && size == bsd_size)
            continue;       // the parent partition itself
        // For a parent covering 1000 up to 2000, an entry at 1900 of size 200 ends at 2100 and is
        // refused. A refused entry uses up no slot number.
        if (offset > bsd_start || offset + size < bsd_start + bsd_size) {
            part_log(state, "bad subpartition - ignored\n");
            continue;
        }
        put_partition(state, state->next++, bsd_start, bsd_size);
    }
    put_dev_sector(sect);
    if (npartitions > BSD_MAXPARTITIONS)
        part_log(state, " (ignored %d more)", npartitions - BSD_MAXPARTITIONS);
    part_log(state, " >\n");
}

// The label lies 29 sectors into the partition, and both its own magic and that of the table
// inside it must match. Slice starts are passed on as stored, without adding offset.
static void parse_unixware(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
    Sector sect;
    auto *l = (const struct unixware_disklabel *)read_part_sector(state, offset + 29, &sect);
    if (!l)
        return;
    if (le32_to_cpu(l->d_magic) != UNIXWARE_DISKMAGIC || le32_to_cpu(l->vtoc.v_magic) != VTOC_SANE) {
        put_dev_sector(sect);
        return;
    }
    part_log(state, " %s%d: <unixware:", state->name, origin);
    for (int i = 1; i < UNIXWARE_NUMSLICE; i++) {   // slice 0 is the whole disk
        if (state->next >= state->limit)
            break;
        const struct unixware_slice *s = &l->vtoc.v_slice[i];
        if (le16_to_cpu(s->s_label))
            put_partition(state, state->next++, le32_to_cpu(s->start_sect), le32_to_cpu(s->nr_sects));
    }
    put_dev_sector(sect);
    part_log(state, " >\n");
}

// The subtable has the shape of an MBR and sits in the partition's own first sector. An ordinary
// boot sector there can carry the signature too, so the first entry must also have the Minix type
// before the sector counts as a table.
static void parse_minix(struct parsed_partitions *state, sector_t offset, sector_t size, int origin)
{
    Sector sect;
    const u8 *data = read_part_sector(state, offset, &sect);
    if (!data)
        return;
    if (msdos_magic_present(data) && table_entry(data, 0).sys_ind() == MINIX) {
        part_log(state, " %s%d: <minix:", state->name, origin);
        for (int i = 0; i < MINIX_NR_SUBPARTITIONS; i++) {
            if (state->next >= state->limit)
                break;
            entry p = table_entry(data, i);
            // Entries of other types are passed over without using a slot, and starts are taken as
            // disk positions.
            if (p.sys_ind() == MINIX)
                put_partition(state, state->next++, p.start_sect(), p.nr_sects());
        }
        part_log(state, " >\n");
    }
    put_dev_sector(sect);
}

} // extern "C"

namespace {

// The tables nested in a primary partition, by its type; the three label
// flavours share one layout and differ in their log name.
const struct {
    u8 id;
    // Null in the BSD rows, because parse_bsd takes a fifth argument: msdos_partition then calls
    // it directly with flavour. A row therefore needs one of the two fields set.
    void (*parse)(struct parsed_partitions *, sector_t, sector_t, int);
    const char *flavour;
} subtypes[] = {
    {BSD, nullptr, "bsd"},
    {NETBSD, nullptr, "netbsd"},
    {OPENBSD, nullptr, "openbsd"},
    {MINIX, parse_minix, nullptr},
    {UNIXWARE, parse_unixware, nullptr},
    {SWAP_OR_SOLARIS, parse_solaris_x86, nullptr},
    {SOLARIS_X86, parse_solaris_x86, nullptr},
};

} // namespace

// Returns -1 if sector 0 cannot be read, 0 if the disk is declined and 1 if it is accepted. One
// pass puts primaries and logical partitions, a second one the nested tables; both draw on
// state->next, so nested partitions are numbered after all logical ones. Sector 0 stays held
// throughout, since both passes read entries from it.
extern "C" int msdos_partition(struct parsed_partitions *state)
{
    const unsigned int ss = part_sector_factor(state);
    Sector sect;
    const u8 *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;

    // Tested before the signature, so such a disk is declined and marked whatever its last two
    // bytes hold.
    if (aix_magic_present(state, data)) {
        put_dev_sector(sect);
        part_log(state, " [AIX]");
        return 0;
    }
    if (!msdos_magic_present(data)) {
        put_dev_sector(sect);
        return 0;
    }
    // A boot indicator other than 0 or 0x80 means this is no partition
    // table; a FAT boot sector in its place is a disk without partitions.
    for (int slot = 1; slot <= MBR_ENTRIES; slot++) {
        u8 b = table_entry(data, slot - 1).boot_ind();
        if (b && b != 0x80) {
            // Worked out before the sector is given back, because data may not be read afterwards.
            // Only a bad byte in the first entry can lead to this reading.
            bool fat = slot == 1 && get_unaligned_le16(data + 14) && data[16] && fat_valid_media(data[21]);
            put_dev_sector(sect);
            if (fat) {
                part_log(state, "\n");
                return 1;
            }
            return 0;
        }
    }
    for (int i = 0; i < MBR_ENTRIES; i++) {
        // One such entry in any position declines the disk, before a partition is put or logged.
        if (table_entry(data, i).sys_ind() == PROTECTIVE_GPT) {
            put_dev_sector(sect);
            return 0;
        }
    }

    u32 disksig = get_unaligned_le32(data + MBR_DISKSIG);
    // Numbers 1 to 4 are reserved for the primaries even when some are empty, so the first logical
    // or nested partition is 5.
    state->next = 5;
    for (int slot = 1; slot <= MBR_ENTRIES; slot++) {
        entry p = table_entry(data, slot - 1);
        // Widened before multiplying: the stored fields are 32 bits wide, and 0xffffffff * 8 would
        // wrap.
        sector_t start = (sector_t)p.start_sect() * ss;
        sector_t size = (sector_t)p.nr_sects() * ss;
        if (!size)
            continue;
        if (is_extended_partition(p)) {
            // Two sectors: too small for a file system, room for boot code.
            sector_t n = ss > 2 ? ss : 2;
            // The slot covers only the head of the container: 2 sectors with 512-byte blocks, 8
            // with 4096-byte ones, or less if the container is smaller. parse_extended still gets
            // the full size, which it needs for its range checks.
            put_partition(state, slot, start, size < n ? size : n);
            part_log(state, " <");
            parse_extended(state, start, size, disksig);
            part_log(state, " >");
            continue;
        }
        put_partition(state, slot, start, size);
        set_info(state, slot, disksig);
        if (p.sys_ind() == RAID_AUTODETECT)
            set_raid(state, slot);
        if (p.sys_ind() == DM6_PARTITION)
            part_log(state, "[DM]");
        if (p.sys_ind() == EZD_PARTITION)
            part_log(state, "[EZD]");
    }
    part_log(state, "\n");

    for (int slot = 1; slot <= MBR_ENTRIES; slot++) {
        entry p = table_entry(data, slot - 1);
        if (!p.nr_sects())
            continue;
        for (const auto &t : subtypes) {
            if (t.id != p.sys_ind())
                continue;
            sector_t start = (sector_t)p.start_sect() * ss, size = (sector_t)p.nr_sects() * ss;
            if (t.parse)
                t.parse(state, start, size, slot);
            else
                parse_bsd(state, start, size, slot, t.flavour);
        }
    }
    put_dev_sector(sect);
    return 1;
}
