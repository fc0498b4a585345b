// The PC reader over built images: the cases of its format no tool here
// writes, and hostile tables.
#include "part_test_disk.h"

namespace {
using namespace part_test;

// Every image goes on a fresh disk. A declined one must also end in "unknown partition table", so
// no other reader may claim it, and err stays 0 throughout because declining is not a read
// failure.
TEST(MsdosReader, WhatSectorZeroIs)
{
    // One image per way the first sector can look.
    const struct {
        const char *what;
        // A plain function pointer, so the lambdas cannot capture and each case is described
        // wholly by the image it writes.
        void (*build)(mem_disk &);
        bool table;
        // Null where only the general check for declined images applies.
        const char *log;
    } cases[] = {
        {"FAT boot sector with a bad boot indicator: a disk without partitions",
         [](mem_disk &d) {
             // 0x3c is neither 0 nor 0x80, so the reader stops at slot 1, and the fields at 14, 16
             // and 21 written next decide between an empty table and none.
             mbr_entry(d.sector(0), 0, 0x3c, 0x83, 63, 100);
             le16(d.sector(0) + 14, 1);
             d.sector(0)[16] = 2;
             d.sector(0)[21] = 0xf8;
         },
         true, " sda:\n"},
        {"bad boot indicator without FAT fields: no table",
         [](mem_disk &d) { mbr_entry(d.sector(0), 0, 0x3c, 0x83, 63, 100); }, false, nullptr},
        {"bad boot indicator in the second entry: no table even with FAT fields",
         [](mem_disk &d) {
             // The FAT fields are as good as in the first case, 0xf0 being an accepted media byte.
             // Only the position of the bad indicator differs, and the reader asks for slot 1.
             mbr_entry(d.sector(0), 1, 0x01, 0x83, 63, 100);
             le16(d.sector(0) + 14, 1);
             d.sector(0)[16] = 2;
             d.sector(0)[21] = 0xf0;
         },
         false, nullptr},
        {"protective entry: declined",
         [](mem_disk &d) { mbr_entry(d.sector(0), 0, 0, 0xee, 1, 4095); }, false, nullptr},
        {"no signature: declined",
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0x83, 63, 100);
             // Cleared after the entry is written, so the entry is in order and only the broken
             // signature can cause the refusal.
             d.sector(0)[510] = 0;
         },
         false, nullptr},
        {"volume-group disk: declined with its mark",
         [](mem_disk &d) {
             static const u8 ibma[4] = {0xc9, 0xc2, 0xd4, 0xc1};
             memcpy(d.sector(0), ibma, 4);
             // Type 0x07 is not one of those that overrule the mark, so the check goes on to
             // sector 7.
             mbr_entry(d.sector(0), 0, 0, 0x07, 63, 100);
             memcpy(d.sector(7), "_LVM", 4);
         },
         false, " [AIX]"},
        {"the same mark with a native entry is a table",
         [](mem_disk &d) {
             static const u8 ibma[4] = {0xc9, 0xc2, 0xd4, 0xc1};
             memcpy(d.sector(0), ibma, 4);
             // Both parts of the mark are present, but type 0x83 settles the matter before sector
             // 7 is looked at.
             mbr_entry(d.sector(0), 0, 0x80, 0x83, 63, 100);
             memcpy(d.sector(7), "_LVM", 4);
         },
         true, " sda: sda1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem_disk d(4096);
        c.build(d);
        outcome o = probe(d);
        EXPECT_EQ(o.table, c.table) << o.log;
        EXPECT_EQ(o.err, 0);
        if (c.log) {
            EXPECT_TRUE(has(o.log, c.log)) << o.log;
        }
        if (!c.table) {
            EXPECT_TRUE(has(o.log, "unknown partition table")) << o.log;
        }
    }
}

// An extended container at [base, base + size) whose links are given as
// (link offset in the container, data offset in the link, data size).
void build_chain(mem_disk &d, u32 base, u32 size, const std::vector<std::array<u32, 3>> &links)
{
    // Entry 0 of a link holds its data, relative to that link, and entry 1 the next link, relative
    // to base. The last link gets no entry 1, which ends the walk. The caller still has to write
    // the container's entry in sector 0.
    for (size_t i = 0; i < links.size(); i++) {
        u8 *s = d.sector(base + links[i][0]);
        mbr_entry(s, 0, 0, 0x83, links[i][1], links[i][2]);
        if (i + 1 < links.size())
            mbr_entry(s, 1, 0, 0x05, links[i + 1][0], size - links[i + 1][0]);
    }
}

// Covers the three bases a start can have: the disk for a primary, the container for a link, and
// the link itself for logical data. Each has to be scaled exactly once.
TEST(MsdosReader, LogicalPartitionsScaleWithTheBlockSize)
{
    // 4096-byte blocks: every start and size times 8, the container's slot 8 long.
    mem_disk d(8192 * 8, 4096);
    mbr_entry(d.sector(0), 0, 0, 0x83, 256, 256);
    mbr_entry(d.sector(0), 1, 0, 0x0f, 1024, 2048);
    // The links sit at block offsets; a sector of the disk is 512 bytes.
    mbr_entry(d.sector(1024 * 8), 0, 0, 0x83, 16, 100);
    mbr_entry(d.sector(1024 * 8), 1, 0, 0x05, 512, 1024);
    // Container block 1024 plus the stored 512 puts the second link at block 1536; its data begins
    // 16 blocks later, at sector 1552 * 8 = 12416.
    mbr_entry(d.sector((1024 + 512) * 8), 0, 0, 0xfd, 16, 200);
    outcome o = probe(d);
    ASSERT_TRUE(o.table) << o.log;
    EXPECT_EQ(o.parts.at(1).from, 2048u);
    EXPECT_EQ(o.parts.at(1).size, 2048u);
    EXPECT_EQ(o.parts.at(2).from, 8192u);
    // The larger of the block factor and 2, so one whole block instead of the container's 2048 * 8
    // sectors.
    EXPECT_EQ(o.parts.at(2).size, 8u);
    EXPECT_EQ(o.parts.at(5).from, (1024u + 16) * 8);
    EXPECT_EQ(o.parts.at(5).size, 800u);
    EXPECT_EQ(o.parts.at(6).from, (1024u + 512 + 16) * 8);
    EXPECT_EQ(o.parts.at(6).flags, ADDPART_FLAG_RAID);
    EXPECT_EQ(o.log, " sda: sda1 sda2 < sda5 sda6 >\n");
}

// Without the p, partition 1 of mmcblk0 would read as mmcblk01. The whole log is compared, so a
// stray or missing separator fails as well.
TEST(MsdosReader, NamesAfterADigitTakeP)
{
    mem_disk d(4096);
    d.set_name("mmcblk0");
    mbr_entry(d.sector(0), 0, 0, 0x83, 63, 100);
    mbr_entry(d.sector(0), 1, 0, 0x0c, 200, 100);
    outcome o = probe(d);
    EXPECT_EQ(o.log, " mmcblk0: p1 p2\n");
}

TEST(MsdosReader, SlotLimitEndsTheChain)
{
    // 20 logical partitions on a disk with 16 minors: 5 to 15, and the walk
    // stops reading once slot 15 is filled.
    mem_disk d(8192, 512, 16);
    mbr_entry(d.sector(0), 0, 0, 0x05, 100, 4000);
    std::vector<std::array<u32, 3>> links;
    // Links lie 100 sectors apart with data 10 sectors in, so slot 5 + i starts at 100 + 100 * i +
    // 10. Slot 15 comes from link 10 and starts at 1110.
    for (u32 i = 0; i < 20; i++)
        links.push_back({i * 100, 10, 50});
    build_chain(d, 100, 4000, links);
    outcome o = probe(d);
    ASSERT_TRUE(o.table);
    EXPECT_EQ(o.parts.size(), 12u);      // 1 and 5..15
    EXPECT_EQ(o.parts.rbegin()->first, 15);
    EXPECT_EQ(o.parts.at(15).from, 100u + 10 * 100 + 10);
    // Sector 0 and the 11 links that fill slots 5 to 15 make 12 reads; the rest of the allowance
    // is for the other readers.
    EXPECT_LT(d.reads, 4 + 12 + 12) << "the walk went on past the limit";
}

// Each case nests its table in a single primary covering sectors 1000 up to 2000. That primary is
// the 1 added to the expected count, and nested partitions are numbered from 5.
TEST(MsdosReader, NestedTables)
{
    const struct {
        const char *what;
        u8 type;
        void (*build)(mem_disk &, u32 start);
        std::vector<std::array<u32, 2>> subparts;   // start, size from slot 5 on
        const char *log;
    } cases[] = {
        {"bsd label: parent skipped, stray one refused, 20 claimed", 0xa5,
         [](mem_disk &d, u32 start) {
             // The label is built from raw offsets, not the reader's structs, so a field that
             // moved there would show here: 138 is the entry count, 148 the first entry.
             u8 *l = d.sector(start + 1);
             le32(l, 0x82564557);
             le16(l + 138, 20);
             auto part = [&](int i, u32 off, u32 size, u8 fstype) {
                 le32(l + 148 + 16 * i, size);
                 le32(l + 148 + 16 * i + 4, off);
                 l[148 + 16 * i + 12] = fstype;
             };
             // Start and size both equal the parent's, so it is dropped without the message that
             // entry 2 causes.
             part(0, start, 1000, 7);          // the parent itself
             part(1, start + 16, 100, 7);
             // Ends at 1000 + 900 + 200 = 2100, while the parent ends at 2000. It uses no number,
             // so entry 4 becomes sda6.
             part(2, start + 900, 200, 7);     // runs past the parent
             part(3, start + 200, 100, 0);     // unused
             part(4, start + 300, 100, 7);
         },
         {{1016, 100}, {1300, 100}}, " sda1: <bsd: sda5bad subpartition - ignored\n sda6 (ignored 4 more) >\n"},
        {"openbsd flavour", 0xa6,
         [](mem_disk &d, u32 start) {
             // Same layout as the case above, with size at 148, offset at 152 and type at 160; the
             // type of the primary alone changes the name in the log.
             u8 *l = d.sector(start + 1);
             le32(l, 0x82564557);
             le16(l + 138, 1);
             le32(l + 148, 10);
             le32(l + 152, start + 5);
             l[160] = 1;
         },
         {{1005, 10}}, " sda1: <openbsd: sda5 >\n"},
        {"minix subtable", 0x81,
         [](mem_disk &d, u32 start) {
             mbr_entry(d.sector(start), 0, 0, 0x81, start + 2, 50);
             // A foreign type between two Minix entries takes no number, so the entry at 1120
             // becomes sda6, not sda7.
             mbr_entry(d.sector(start), 1, 0, 0x83, start + 60, 50);
             mbr_entry(d.sector(start), 2, 0, 0x81, start + 120, 50);
         },
         {{1002, 50}, {1120, 50}}, " sda1: <minix: sda5 sda6 >\n"},
        {"unixware slices 1 to 15", 0x63,
         [](mem_disk &d, u32 start) {
             // The label sits 29 sectors in, and the magics at 4 and 156 are both needed for it to
             // be accepted.
             u8 *l = d.sector(start + 29);
             le32(l + 4, 0xca5e600d);
             le32(l + 156, 0x600ddeee);
             auto slice = [&](int i, u16 label, u32 s, u32 n) {
                 le16(l + 216 + 12 * i, label);
                 le32(l + 216 + 12 * i + 4, s);
                 le32(l + 216 + 12 * i + 8, n);
             };
             slice(0, 5, start, 1000);         // the whole disk: never used
             slice(1, 2, start + 40, 30);
             // The highest index, which shows that the loop reaches the end of the table. The
             // unused slices between leave no gap in the numbering.
             slice(15, 3, start + 80, 30);
         },
         {{1040, 30}, {1080, 30}}, " sda1: <unixware: sda5 sda6 >\n"},
        {"solaris slices relative to the partition", 0xbf,
         [](mem_disk &d, u32 start) {
             u8 *v = d.sector(start + 1);
             le32(v + 12, 0x600ddeee);
             le32(v + 16, 1);
             le16(v + 30, 8);
             // Stored as 10 and expected at 1000 + 10 = 1010. The log shows slice number 2 beside
             // partition number 5, as empty slices take no slot.
             le32(v + 72 + 12 * 2 + 4, 10);
             le32(v + 72 + 12 * 2 + 8, 20);
             // Has a nonzero size, so it would turn up as sda6 if 16 slices were examined.
             le32(v + 72 + 12 * 9 + 8, 20);     // beyond the 8 examined
         },
         {{1010, 20}}, " sda1: <solaris: [s2] sda5 >\n"},
        {"solaris version 2", 0x82,
         [](mem_disk &d, u32 start) {
             u8 *v = d.sector(start + 1);
             le32(v + 12, 0x600ddeee);
             // The magic is right, so the version alone stops the reader: it logs its message, and
             // only the primary remains.
             le32(v + 16, 2);
         },
         {}, " sda1: <solaris:  cannot handle version 2 vtoc>\n"},
        {"swap without a table stays silent", 0x82, [](mem_disk &, u32) {}, {}, " sda: sda1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem_disk d(4096);
        mbr_entry(d.sector(0), 0, 0, c.type, 1000, 1000);
        c.build(d, 1000);
        outcome o = probe(d);
        ASSERT_TRUE(o.table);
        EXPECT_EQ(o.parts.size(), 1 + c.subparts.size()) << o.log;
        for (size_t i = 0; i < c.subparts.size(); i++) {
            // Asserted first, because at() on an absent slot would throw instead of reporting the
            // log.
            ASSERT_EQ(o.parts.count(5 + (int)i), 1u) << o.log;
            EXPECT_EQ(o.parts.at(5 + (int)i).from, c.subparts[i][0]);
            EXPECT_EQ(o.parts.at(5 + (int)i).size, c.subparts[i][1]);
        }
        EXPECT_TRUE(has(o.log, c.log)) << o.log;
    }
}

// Every image must still be accepted as a table. Beyond the slots filled, each case limits the
// number of reads, so a walk that goes on too long fails even when its partitions are right.
TEST(MsdosReader, HostileTables)
{
    const struct {
        const char *what;
        // The slot limit of the disk; the highest usable number is one less.
        int max_parts;
        void (*build)(mem_disk &);
        std::vector<int> slots;      // the slots filled
        int max_reads;
        bool beyond_eod;
    } cases[] = {
        {"a link pointing at itself without data: 100 links, then stop", 256,
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0x05, 100, 1000);
             // A start of 0 counts from the container and so leads back to sector 100. Nothing
             // resets the count of empty links, and the walk ends once that sector has been read
             // 100 times.
             mbr_entry(d.sector(100), 1, 0, 0x05, 0, 1000);
         },
         {1}, 110, false},
        {"a link pointing at itself with data: ends at the slot limit", 64,
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0x05, 100, 1000);
             // Each round puts the same 10 sectors in a new slot and resets the count of empty
             // links, so only the slot limit can end the loop: 59 rounds fill slots 5 to 63.
             mbr_entry(d.sector(100), 0, 0, 0x83, 1, 10);
             mbr_entry(d.sector(100), 1, 0, 0x05, 0, 1000);
         },
         {}, 70, false},
        {"the same loop on a disk with fewer slots than the first logical number", 4,
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0x05, 100, 1000);
             // Never reached: logical numbers start at 5, already past the limit of 4, so the walk
             // returns before reading its first link.
             mbr_entry(d.sector(100), 0, 0, 0x83, 1, 10);
             mbr_entry(d.sector(100), 1, 0, 0x05, 0, 1000);
         },
         {1}, 10, false},
        {"third and fourth entries outside their link or container are ignored", 256,
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0x05, 100, 1000);
             u8 *s = d.sector(100);
             mbr_entry(s, 0, 0, 0x83, 1, 10);
             mbr_entry(s, 2, 0, 0x83, 990, 20);         // past the container
             // Refused by the same test as entry 2: 0xfffffff0 + 5 is far above the link's 1000
             // sectors.
             mbr_entry(s, 3, 0, 0x83, 0xfffffff0, 5);   // wraps nothing: before is refused
         },
         {1, 5}, 10, false},
        {"a link beyond the end of the disk ends the walk", 256,
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0x05, 100, 0xfffff000);
             mbr_entry(d.sector(100), 0, 0, 0x83, 1, 10);
             // Leads to sector 100 + 0xffff0000 on a disk of 4096. The failed read ends the walk,
             // slot 5 stays, and the crossing shows in beyond_eod.
             mbr_entry(d.sector(100), 1, 0, 0x05, 0xffff0000, 10);
         },
         {1, 5}, 10, true},
        {"entries past the disk are kept as stored for the rescan to trim", 256,
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0x83, 0xffffff00, 0xffffffff);
             mbr_entry(d.sector(0), 1, 0, 0x83, 10, 0xffffffff);
         },
         {1, 2}, 10, false},
        {"a bsd label claiming 65535 entries: 16 examined", 256,
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0xa5, 100, 1000);
             le32(d.sector(101), 0x82564557);
             // Capped to 16. All 16 entries are in use and lie inside the parent, and entry 0
             // shares its start but not its size, so none is skipped and slots 5 to 20 fill.
             le16(d.sector(101) + 138, 0xffff);
             for (int i = 0; i < 16; i++) {
                 u8 *p = d.sector(101) + 148 + 16 * i;
                 le32(p, 10);
                 le32(p + 4, 100 + 10 * (u32)i);
                 p[12] = 7;
             }
         },
         {1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 10, false},
        {"nested tables stop at the slot limit", 6,
         [](mem_disk &d) {
             mbr_entry(d.sector(0), 0, 0, 0xbf, 100, 1000);
             u8 *v = d.sector(101);
             le32(v + 12, 0x600ddeee);
             le32(v + 16, 1);
             // Any count above 8 means 16 slices. All of them have a size here, but a limit of 6
             // leaves room for slot 5 only.
             le16(v + 30, 0xffff);
             for (int i = 0; i < 16; i++)
                 le32(v + 72 + 12 * i + 8, 5);
         },
         {1, 5}, 10, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem_disk d(4096, 512, c.max_parts);
        c.build(d);
        outcome o = probe(d);
        ASSERT_TRUE(o.table) << o.log;
        std::vector<int> got;
        for (const auto &[n, f] : o.parts)
            got.push_back(n);
        // An empty list stands for a disk filled to its limit: slot 1 and slots 5 to 63 make 1 +
        // 64 - 5 = 60 partitions when the limit is 64.
        if (c.slots.empty()) {
            // every slot from 5 to the limit
            EXPECT_EQ(o.parts.size(), (size_t)(1 + c.max_parts - 5));
            EXPECT_EQ(o.parts.rbegin()->first, c.max_parts - 1);
        } else {
            EXPECT_EQ(got, c.slots) << o.log;
        }
        EXPECT_LE(d.reads, c.max_reads + 2 * 12);   // the readers before this one read a few
        EXPECT_EQ(o.beyond_eod, c.beyond_eod);
    }
}

TEST(MsdosReader, ReadErrors)
{
    // Sector 0 unreadable: every reader fails and the probe says so.
    mem_disk d(4096);
    d.failing.insert(0);
    outcome o = probe(d);
    EXPECT_FALSE(o.table);
    EXPECT_EQ(o.err, -1);
    EXPECT_TRUE(has(o.log, " sda: unable to read partition table")) << o.log;

    // An unreadable link ends the chain; the primaries stay.
    mem_disk e(4096);
    mbr_entry(e.sector(0), 0, 0, 0x83, 10, 20);
    mbr_entry(e.sector(0), 1, 0, 0x05, 100, 1000);
    // Sector 100 is the first link. The container's own slot comes from sector 0 alone, so it is
    // still put and the count below is 2.
    e.failing.insert(100);
    o = probe(e);
    ASSERT_TRUE(o.table);
    EXPECT_EQ(o.parts.size(), 2u);

    // No memory for the probe's state: no table, nothing read.
    mem_disk m(4096);
    mbr_entry(m.sector(0), 0, 0, 0x83, 10, 20);
    // For countdowns of 0, 1 and 2 alike the probe has to return null without having read a
    // sector.
    for (int n = 0; n < 3; n++) {
        host_alloc_fail_countdown = n;
        struct parsed_partitions *st = probe_partitions(&m.src);
        // Put back before the expectation, so that neither it nor the probe further down runs
        // under the countdown.
        host_alloc_fail_countdown = -1;
        EXPECT_EQ(st, nullptr) << n;
    }
    EXPECT_EQ(m.reads, 0);

    // A zero-sized disk: nothing is read, the end of the disk was crossed.
    mem_disk z(0);
    o = probe(z);
    // Distinct from the -1 of an unreadable sector 0, so a caller can tell a disk that is too
    // short from one that fails.
    EXPECT_EQ(o.err, -ENOSPC);
    EXPECT_EQ(z.reads, 0);
}

} // namespace
