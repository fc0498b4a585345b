// The logical-disk-manager reader over databases built here (no tool on
// this host writes one): a good disk, the accepted damage, and hostile
// headers and records.
#include "part_test_disk.h"
#include <functional>
#include <tovra/hexdump.h>

namespace {
using namespace part_test;

// All in 512-byte sectors: the database takes the last 2048 of the disk (6144 to 8191), and the
// logical disk runs from 63 up to it.
constexpr sector_t DISK = 8192, BASE = DISK - 2048, DISK_START = 63;
constexpr u32 VBLK_SIZE = 128;
const char *const THIS_GUID = "0123abcd-4567-89ef-0123-456789abcdef";

// Variable-length items of a record.
void vnum(std::vector<u8> &r, u64 v)
{
    // A length byte comes first, then the value in big-endian order without leading zero bytes:
    // 1000 becomes 2, 0x03, 0xe8. Zero still takes one value byte (1, 0).
    int n = 1;
    // The limit of 8 also keeps the shift below 64 bits, where it would be undefined.
    while (n < 8 && (v >> (8 * n)))
        n++;
    r.push_back((u8)n);
    for (int i = n - 1; i >= 0; i--)
        r.push_back((u8)(v >> (8 * i)));
}
void vstr(std::vector<u8> &r, const char *s)
{
    // One length byte and no terminator, so a string must stay below 256 characters.
    r.push_back((u8)strlen(s));
    r.insert(r.end(), s, s + strlen(s));
}

// A record (from byte 0x12 of its slot on): flags, type, length, items.
std::vector<u8> record(u8 type, u8 flags, u64 objid, const char *name, const std::vector<u8> &tail,
                       const std::vector<u8> &raw_id = {})
{
    // Indexes into the vector are slot offsets. The first 16 bytes are only a placeholder, since
    // add() and add_split() write the slot header themselves, and the length at 0x14 stays zero
    // until the caller sets it.
    std::vector<u8> r(0x18);
    r[0x12] = flags;
    r[0x13] = type;
    // raw_id goes in as it stands, length byte included, so a test can store a number vnum() would
    // not produce; objid is then ignored.
    if (raw_id.empty())
        vnum(r, objid);
    else
        r.insert(r.end(), raw_id.begin(), raw_id.end());
    vstr(r, name);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

// The chain ends at o5 (offset from 0x34); the rule wants o5 + 28 <= length.
std::vector<u8> partition_record(u64 objid, u64 start, u64 size, u64 disk_id,
                                 const std::vector<u8> &raw_id = {})
{
    std::vector<u8> r = record(0x33, 0, objid, "Disk1-01", {}, raw_id);
    // Size of the id and name items together. Id 0x20 takes 2 bytes and "Disk1-01" takes 9, so o2
    // is 11 and the fixed fields below move by that much.
    size_t o2 = r.size() - 0x18;
    r.resize(r.size() + 28, 0);
    be64(&r[0x24 + o2], start);
    be64(&r[0x2c + o2], 0);
    vnum(r, size);
    vnum(r, 0x99);         // parent component
    vnum(r, disk_id);
    // Must follow the last item, because it is taken from the final size. With id 0x20, size 500
    // and disk 0x10 the vector has 70 bytes, so o5 is 18 and the length 46.
    be32(&r[0x14], (u32)(r.size() - 0x34 + 28));
    return r;
}

// A version-4 disk: the 16-byte GUID right after the name; o2 + 45 = length.
std::vector<u8> disk_record(u64 objid, const char *guid_text)
{
    std::vector<u8> r = record(0x44, 0, objid, "Disk1", {});
    size_t o2 = r.size() - 0x18;
    u8 g[16];
    for (int i = 0, j = 0; i < 16; i++, j += 2) {
        // Dashes fall only between whole bytes, so testing before each pair of digits is enough.
        if (guid_text[j] == '-')
            j++;
        g[i] = (u8)(hex_to_bin(guid_text[j]) << 4 | hex_to_bin(guid_text[j + 1]));
    }
    r.insert(r.end(), g, g + 16);
    // For id 0x10 and "Disk1", o2 is 2 + 6 = 8 and the length 53, more than the bytes the vector
    // holds after 0x18.
    be32(&r[0x14], (u32)(o2 + 45));
    return r;
}

// Builds the disk image in two stages: records and overrides are collected first, then write()
// lays everything out. Later changes to slots or privhead_tweak have no effect, so damage after
// write() must go to the sectors directly.
struct ldm_disk {
    mem_disk d{DISK};
    std::vector<std::vector<u8>> slots;     // slot bytes, VBLK_SIZE each, from slot 4 on
    // Runs on each PRIVHEAD after the normal fields are set, so the three copies are changed alike
    // and still agree.
    std::function<void(u8 *ph)> privhead_tweak;
    // Set it before adding records: each slot gets its size when it is added, and write() copies
    // this many bytes from every one.
    u32 vblk_size = VBLK_SIZE;
    // Zero lets write() work out the value from the slots; anything else is stored as it stands.
    u32 last_seq_override = 0;

    // A complete record in one slot.
    void add(const std::vector<u8> &rec, u32 group)
    {
        std::vector<u8> s(vblk_size, 0);
        memcpy(&s[0], "VBLK", 4);
        be32(&s[8], group);
        be16(&s[0x0c], 0);
        be16(&s[0x0e], 1);
        // Record and slot share offsets from 0x10 on. A record longer than the slot is cut off
        // without notice.
        memcpy(&s[0x10], &rec[0x10], (rec.size() < vblk_size ? rec.size() : vblk_size) - 0x10);
        slots.push_back(s);
    }
    // A record split into num fragments, of which only those in `present`.
    void add_split(const std::vector<u8> &rec, u32 group, int num, std::vector<int> present)
    {
        size_t body = vblk_size - 16;
        // Zero-filled to the full size of all fragments, so a short record leaves the later ones
        // blank. The record must fit in body * num bytes after its first 16, or the copy overruns.
        std::vector<u8> full(16 + body * num, 0);
        memcpy(&full[16], &rec[16], rec.size() - 16);
        // Slots follow the order of `present`, so a test can reverse, repeat or leave out
        // fragments. Each index must be below num.
        for (int r : present) {
            std::vector<u8> s(vblk_size, 0);
            memcpy(&s[0], "VBLK", 4);
            be32(&s[8], group);
            be16(&s[0x0c], (u16)r);
            be16(&s[0x0e], (u16)num);
            memcpy(&s[16], &full[16 + body * r], body);
            slots.push_back(s);
        }
    }
    // The next slot added is the last of its sector.
    void pad_to_sector_end()
    {
        // With 128-byte slots there are four to a sector, so this stops at 3, 7, 11 and so on. The
        // VMDB's own sector comes before slot 0 and is a whole sector, so it does not shift the
        // count.
        while (slots.size() % (512 / vblk_size) != 512 / vblk_size - 1) {
            std::vector<u8> s(vblk_size, 0);
            memcpy(&s[0], "VBLK", 4);
            slots.push_back(s);
        }
    }
    void privhead(sector_t n)
    {
        u8 *p = d.sector(n);
        memcpy(p, "PRIVHEAD", 8);
        be16(p + 0x0c, 2);
        be16(p + 0x0e, 12);
        memcpy(p + 0x30, THIS_GUID, 36);
        be64(p + 0x11b, DISK_START);
        // The logical disk ends exactly where the database starts: 63 + 6081 = 6144.
        be64(p + 0x123, BASE - DISK_START);
        be64(p + 0x12b, BASE);
        be64(p + 0x133, 2048);
        if (privhead_tweak)
            privhead_tweak(p);
    }
    void tocblock(sector_t n)
    {
        u8 *t = d.sector(n);
        memcpy(t, "TOCBLOCK", 8);
        memcpy(t + 0x24, "config", 6);
        // Relative to the start of the database, and the same 17 that write() uses to place the
        // VMDB.
        be64(t + 0x2e, 17);
        be64(t + 0x36, 1500);
        memcpy(t + 0x46, "log", 3);
        be64(t + 0x50, 1800);
        be64(t + 0x58, 200);
    }
    void write()
    {
        mbr_entry(d.sector(0), 0, 0, 0x42, DISK_START, (u32)(DISK - DISK_START));
        privhead(6);
        privhead(BASE + 1856);
        privhead(BASE + 2047);
        for (sector_t o : {1, 2, 2045, 2046})
            tocblock(BASE + o);
        u32 per = 512 / vblk_size;
        // Slots fill whole sectors: unused ones carry the magic and no records.
        while ((slots.size()) % per) {
            std::vector<u8> s(vblk_size, 0);
            memcpy(&s[0], "VBLK", 4);
            slots.push_back(s);
        }
        // The first record slot therefore starts at sector BASE + 18.
        u32 first = 512 / vblk_size;    // slots of the VMDB's own sector are skipped
        u8 *v = d.sector(BASE + 17);
        memcpy(v, "VMDB", 4);
        // Counts the skipped slots as well: the five of good_database() are padded to eight, which
        // gives 12.
        be32(v + 4, last_seq_override ? last_seq_override : first + (u32)slots.size());
        be32(v + 8, vblk_size);
        be32(v + 0x0c, 512);
        be16(v + 0x10, 1);
        be16(v + 0x12, 4);
        be16(v + 0x14, 10);
        for (size_t i = 0; i < slots.size(); i++)
            memcpy(d.at((BASE + 17) * 512 + (first + i) * vblk_size), slots[i].data(), vblk_size);
    }
};

// This disk (object 0x10), partitions out of order on disk, one of another disk.
void good_database(ldm_disk &l)
{
    // The last argument of a partition record names its disk by object id, so 0x20 and 0x22 belong
    // to this disk and 0x21 does not. Tests that add records use other group numbers, as a group
    // ties fragments together.
    l.add(disk_record(0x10, THIS_GUID), 1);
    l.add(disk_record(0x11, "ffffffff-4567-89ef-0123-456789abcdef"), 2);
    l.add(partition_record(0x20, 1000, 500, 0x10), 3);
    l.add(partition_record(0x21, 50, 100, 0x11), 4);
    l.add(partition_record(0x22, 100, 200, 0x10), 5);
}

TEST(LdmReader, PartitionsOfThisDiskInStartOrder)
{
    ldm_disk l;
    good_database(l);
    // Fragment 1 is stored first and is all zeros, so the record can only be read if the parts are
    // joined by their number, not by slot order.
    l.add_split(partition_record(0x23, 3000, 10, 0x10), 9, 2, {1, 0});
    l.write();
    outcome o = probe(l.d);
    ASSERT_TRUE(o.table) << o.log;
    ASSERT_EQ(o.parts.size(), 3u) << o.log;
    // Starts in the records count from the start of the logical disk. The record at 100 was added
    // after the one at 1000 but is numbered first.
    EXPECT_EQ(o.parts.at(1).from, DISK_START + 100);
    EXPECT_EQ(o.parts.at(1).size, 200u);
    EXPECT_EQ(o.parts.at(2).from, DISK_START + 1000);
    EXPECT_EQ(o.parts.at(3).from, DISK_START + 3000);
    EXPECT_EQ(o.parts.at(3).size, 10u);
    EXPECT_TRUE(has(o.log, " sda: [LDM] sda1 sda2 sda3")) << o.log;
}

TEST(LdmReader, AcceptedDamage)
{
    // Each case damages the finished image, and the reader must still return 1 with both
    // partitions while logging the complaint. PRIVHEADs are counted from 1 in these messages,
    // TOCBLOCKs from 0.
    const struct {
        const char *what;
        void (*damage)(ldm_disk &);
        const char *log;
    } cases[] = {
        {"third PRIVHEAD missing", [](ldm_disk &l) { memset(l.d.sector(BASE + 2047), 0, 512); },
         "ldm_validate_privheads(): Cannot find PRIVHEAD 3."},
        {"two TOCBLOCKs unreadable",
         [](ldm_disk &l) {
             l.d.failing.insert(BASE + 1);
             l.d.failing.insert(BASE + 2046);
         },
         "ldm_validate_tocblocks(): Disk read failed for TOCBLOCK 3."},
        {"a database of another size", [](ldm_disk &l) {
             // All three copies change together, otherwise they would disagree, which is a failure
             // and not accepted damage.
             for (sector_t n : {(sector_t)6, BASE + 1856, BASE + 2047})
                 be64(l.d.sector(n) + 0x133, 2047);
         },
         "Database is normally 2048 bytes, it claims to be 2047 bytes."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ldm_disk l;
        good_database(l);
        l.write();
        c.damage(l);
        solo r = run_reader(ldm_partition, l.d);
        outcome o = probe(l.d);
        EXPECT_EQ(r.ret, 1) << o.log;
        EXPECT_EQ(r.parts.size(), 2u);
        EXPECT_TRUE(has(o.log, c.log)) << o.log;
    }
}

TEST(LdmReader, NumberOfNineBytesReadsAsZero)
{
    ldm_disk l;
    good_database(l);
    // The id item is a length byte of 9 and nine more bytes. Its value is rejected but its ten
    // bytes are still stepped over, so the later items are found and the partition is listed.
    l.add(partition_record(0, 4000, 10, 0x10, {9, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 12);
    l.write();
    outcome o = probe(l.d);
    ASSERT_EQ(o.parts.size(), 3u) << o.log;
    EXPECT_EQ(o.parts.at(3).from, DISK_START + 4000);
    EXPECT_TRUE(has(o.log, "ldm_get_vnum(): Illegal length 9.")) << o.log;
}

// A damaged database: the reader fails (-1), so the MBR reader after it
// lists the type-0x42 partition, and the probe still finds a table.
TEST(LdmReader, HostileDatabases)
{
    // Changes to records or to every PRIVHEAD go in `before`; those that overwrite finished
    // sectors or make copies disagree go in `after`. A nullptr gives an empty function, which the
    // loop skips.
    const struct {
        const char *what;
        std::function<void(ldm_disk &)> before;   // before writing
        std::function<void(ldm_disk &)> after;    // after writing
        const char *log;
    } cases[] = {
        {"PRIVHEAD version", [](ldm_disk &l) { l.privhead_tweak = [](u8 *p) { be16(p + 0x0e, 13); }; }, nullptr,
         "Expected PRIVHEAD version 2.11 or 2.12, got 2.13. Aborting."},
        {"PRIVHEAD GUID with a stray character",
         [](ldm_disk &l) { l.privhead_tweak = [](u8 *p) { p[0x30 + 5] = 'g'; }; }, nullptr,
         "PRIVHEAD contains an invalid GUID."},
        {"disk extent wrapping past the database",
         [](ldm_disk &l) { l.privhead_tweak = [](u8 *p) { be64(p + 0x123, ~0ULL - 10); }; }, nullptr,
         "PRIVHEAD disk size doesn't match real disk size"},
        {"database past the end of the disk",
         [](ldm_disk &l) { l.privhead_tweak = [](u8 *p) { be64(p + 0x133, ~0ULL - 100); }; }, nullptr,
         "Database extends beyond the end of the disk."},
        {"database start past the disk", [](ldm_disk &l) { l.privhead_tweak = [](u8 *p) { be64(p + 0x12b, 1ULL << 40); }; },
         nullptr, "Disk read failed."},
        {"PRIVHEADs disagree", nullptr, [](ldm_disk &l) { be64(l.d.sector(BASE + 1856) + 0x123, 100); },
         "Primary and backup PRIVHEADs don't match."},
        {"TOCBLOCK bitmap wrapping past the database", nullptr,
         [](ldm_disk &l) {
             // 17 + ~0ULL wraps to 16, so a range check on the plain sum would let it through.
             for (sector_t o : {1, 2, 2045, 2046})
                 be64(l.d.sector(BASE + o) + 0x36, ~0ULL);
         },
         "The bitmaps are out of range.  Giving up."},
        {"TOCBLOCKs disagree", nullptr, [](ldm_disk &l) { be64(l.d.sector(BASE + 2045) + 0x58, 5); },
         "TOCBLOCKs 0 and 2 do not match."},
        {"TOCBLOCK names", nullptr,
         [](ldm_disk &l) {
             // Every copy has to be spoiled, since the reader accepts a disk with two of them
             // unreadable.
             for (sector_t o : {1, 2, 2045, 2046})
                 memcpy(l.d.sector(BASE + o) + 0x24, "konfig", 6);
         },
         "Failed to find a valid TOCBLOCK."},
        {"VMDB size wrapping in 32 bits", nullptr,
         [](ldm_disk &l) {
             // Slot count times slot size is 2^32, which is 0 in 32 bits and would look small
             // enough.
             be32(l.d.sector(BASE + 17) + 4, 0x10000);
             be32(l.d.sector(BASE + 17) + 8, 0x10000);
         },
         "VMDB exceeds allowed size specified by TOCBLOCK."},
        {"VBLK slots smaller than their header", nullptr, [](ldm_disk &l) { be32(l.d.sector(BASE + 17) + 8, 8); },
         "Illegal VBLK size"},
        {"VMDB not consistent", nullptr, [](ldm_disk &l) { be16(l.d.sector(BASE + 17) + 0x10, 2); },
         "Database is not in a consistent state.  Aborting."},
        {"a slot without the magic", nullptr, [](ldm_disk &l) { memcpy(l.d.sector(BASE + 18), "XBLK", 4); },
         "Expected to find a VBLK."},
        {"a group with one of two fragments", [](ldm_disk &l) {
             // Fragment 0 already holds the whole record, so the group fails on its count of parts
             // and not on lost data.
             l.add_split(partition_record(0x23, 3000, 10, 0x10), 9, 2, {0});
         },
         nullptr, "VBLK group 9 is incomplete (0xfd)."},
        {"a fragment twice", [](ldm_disk &l) {
             l.add_split(partition_record(0x23, 3000, 10, 0x10), 9, 2, {0, 0, 1});
         },
         nullptr, "Duplicate VBLK, part 0."},
        {"a group of five", [](ldm_disk &l) {
             l.add_split(partition_record(0x23, 3000, 10, 0x10), 9, 5, {0});
         },
         nullptr, "A VBLK claims to have 5 parts."},
        {"an item reaching past its record",
         [](ldm_disk &l) {
             auto r = partition_record(0x30, 10, 10, 0x10);
             // Index 63: the 0x18 header, 2 bytes of id, 9 of name and 28 of fixed fields. A
             // length of 200 runs past the 128-byte slot.
             r[0x18 + 2 + 9 + 28] = 200;     // the size item's length byte
             l.add(r, 12);
         },
         nullptr, "ldm_parse_prt3(): r_size -1 < 0"},
        {"a volume whose fixed fields lie past its slot",
         [](ldm_disk &l) {
             // Items that all lie inside the record, and a declared length
             // that covers them, but the GUID after the size item would end
             // 3 bytes past the slot, the last of its sector.
             std::vector<u8> r(0x18);
             r[0x13] = 0x51;
             u8 items[] = {1, 0x40, 1, 'v', 1, 'x', 0};
             r.insert(r.end(), items, items + sizeof(items));   // o4 = 7
             r.resize(0x2d + 7 + 1, 0);                           // child item: empty
             r.resize(0x3d + 8, 0);
             // The length byte sits at 69 and the item ends at 110, still inside the 128-byte
             // slot.
             r.push_back(40);                                     // size item of 40 bytes
             r.resize(r.size() + 40, 0);
             be32(&r[0x14], 200);
             // Two fillers after the five good slots make the volume slot 7. Anywhere else in the
             // sector, an overrun would only reach the next slot.
             l.pad_to_sector_end();
             l.add(r, 13);
         },
         nullptr, "Failed to parse VBLK 0x40 (type: 0x51)."},
        {"this disk not in the database", nullptr,
         [](ldm_disk &l) {
             // The GUID stays well formed but matches neither disk record, so the failure comes
             // from the lookup and not from the GUID check.
             for (sector_t n : {(sector_t)6, BASE + 1856, BASE + 2047})
                 memcpy(l.d.sector(n) + 0x30, "00000000", 8);
         },
         "Can't find the ID of this disk in the database."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ldm_disk l;
        good_database(l);
        if (c.before)
            c.before(l);
        l.write();
        if (c.after)
            c.after(l);
        solo r = run_reader(ldm_partition, l.d);
        EXPECT_EQ(r.ret, -1);
        outcome o = probe(l.d);
        EXPECT_TRUE(has(o.log, c.log)) << o.log;
        ASSERT_TRUE(o.table) << o.log;
        // The single partition is the entry write() puts in sector 0; the database itself would
        // have given at least two.
        EXPECT_EQ(o.parts.size(), 1u);
        EXPECT_EQ(o.parts.at(1).from, DISK_START);
    }
}

} // namespace
