// The readers of the other formats over tables built here: what each
// recognises, its edge cases, and hostile tables.
#include "part_test_disk.h"
#include <tovra/unaligned.h>

namespace {
using namespace part_test;

// ---- Builders, one per format ----

void ics_sum(u8 *s)
{
    // The sum starts from a fixed seed rather than zero, so a sector of zeros does not carry a
    // valid checksum. It covers the 508 bytes before the field, so this must run after every other
    // write to them.
    u32 sum = 0x50617274;
    for (int i = 0; i < 508; i++)
        sum += s[i];
    le32(s + 508, sum);
}

// Entry 15 ends at 312 + 12 * 16 = 504, right where the checksum begins. The triple is given as
// first then blocks but stored as blocks then first.
void sgi_label(u8 *s, std::vector<std::array<u32, 4>> parts)    // index, first, blocks, type
{
    be32(s, 0x0be5a941);
    for (auto &p : parts) {
        be32(s + 312 + 12 * p[0], p[2]);
        be32(s + 312 + 12 * p[0] + 4, p[1]);
        be32(s + 312 + 12 * p[0] + 8, p[3]);
    }
    // The stored word makes all 128 big-endian words add up to zero modulo 2^32. Word 504 is not
    // cleared before summing, so the sector must come in with it still zero; labelling the same
    // sector twice would give a wrong sum.
    u32 sum = 0;
    for (int i = 0; i < 512; i += 4)
        sum += get_unaligned_be32(s + i);
    be32(s + 504, 0u - sum);
}

// Starts are in cylinders, so the sector a test expects is cyl * ntrks * nsect: cylinder 2 with 4
// tracks of 32 sectors is sector 256. No checksum is stored here, which lets a caller add VTOC
// fields first and then call sun_sum.
void sun_label(u8 *s, u16 ntrks, u16 nsect, std::vector<std::array<u32, 3>> parts)   // index, cyl, sectors
{
    be16(s + 436, ntrks);
    be16(s + 438, nsect);
    for (auto &p : parts) {
        be32(s + 444 + 8 * p[0], p[1]);
        be32(s + 444 + 8 * p[0] + 4, p[2]);
    }
    be16(s + 508, 0xdabe);
}

void sun_sum(u8 *s)
{
    // Clearing the field first lets the sum be taken again after an edit. With the result stored,
    // the XOR of all 256 halfwords is zero.
    be16(s + 510, 0);
    u16 x = 0;
    for (int i = 0; i < 512; i += 2)
        x ^= get_unaligned_be16(s + i);
    be16(s + 510, x);
}

// Stores the number of summed longs as well as the sum, since the reader takes the length from the
// block. The default of 64 longs covers the first 256 bytes, which hold everything amiga_rdb and
// amiga_part write. The checksum field is cleared first, so a block may be summed again after a
// change.
void amiga_sum(u8 *b, u32 longs = 64)
{
    be32(b + 4, longs);
    be32(b + 8, 0);
    u32 sum = 0;
    for (u32 i = 0; i < longs; i++)
        sum += get_unaligned_be32(b + 4 * i);
    be32(b + 8, 0u - sum);
}

void amiga_rdb(u8 *b, u32 first_part)
{
    memcpy(b, "RDSK", 4);
    be32(b + 16, 512);
    be32(b + 28, first_part);
    amiga_sum(b);
}

// The cylinder range includes both ends: start is lo * surfaces * bpt and size is (hi - lo + 1) *
// surfaces * bpt. Cylinders 2 to 3 with 2 surfaces of 10 blocks give start 40 and size 40. A next
// of -1 ends the chain.
void amiga_part(u8 *b, s32 next, u32 lo, u32 hi, u32 surfaces, u32 bpt, const char dostype[4])
{
    memcpy(b, "PART", 4);
    be32(b + 16, (u32)next);
    u8 *env = b + 128;
    be32(env + 4 * 3, surfaces);
    be32(env + 4 * 4, 1);
    be32(env + 4 * 5, bpt);
    be32(env + 4 * 6, 2);
    be32(env + 4 * 9, lo);
    be32(env + 4 * 10, hi);
    memcpy(env + 4 * 16, dostype, 4);
    amiga_sum(b);
}

// The base picks the table within the sector: the cases use 454 for the main entries and 342 for
// the ICD ones. The id is three bytes with no terminator.
void atari_entry(u8 *s, unsigned base, int i, u8 flg, const char *id, u32 st, u32 siz)
{
    u8 *e = s + base + 12 * i;
    e[0] = flg;
    memcpy(e + 1, id, 3);
    be32(e + 4, st);
    be32(e + 8, siz);
}

// The count is written into each entry independently of how many entries are built, so a case can
// claim more than it supplies. Starts and sizes are in map blocks: with 2048-byte blocks, start 10
// and size 5 become sector 40 and 20 sectors.
void mac_map(mem_disk &d, u16 block_size, u32 count, std::vector<std::array<u32, 2>> parts,
             const char *raid_type = nullptr)
{
    be16(d.sector(0), 0x4552);
    be16(d.sector(0) + 2, block_size);
    for (size_t i = 0; i < parts.size(); i++) {
        // Entry i lies in map block i + 1, after the block holding the driver signature. A block
        // size of 500 therefore puts the first entry at byte 500, across a sector boundary.
        u8 *e = d.at((i + 1) * block_size);
        be16(e, 0x504d);
        be32(e + 4, count);
        be32(e + 8, parts[i][0]);
        be32(e + 12, parts[i][1]);
        // Ten bytes take in the terminator of "Apple_HFS", while a ten-character RAID type fills
        // them all and relies on the zero byte that follows on a fresh disk.
        memcpy(e + 48, i == 0 && raid_type ? raid_type : "Apple_HFS", 10);
    }
}

// npart is the count the label claims, not the number of entries given; entries left out stay zero
// and so read as unused.
void osf_label(u8 *s, u16 npart, std::vector<std::array<u32, 3>> parts)   // index, offset, size
{
    u8 *l = s + 64;
    le32(l, 0x82564557);
    le32(l + 132, 0x82564557);
    le16(l + 138, npart);
    for (auto &p : parts) {
        le32(l + 148 + 16 * p[0], p[2]);
        le32(l + 148 + 16 * p[0] + 4, p[1]);
    }
}

void ultrix_label(mem_disk &d, std::vector<std::array<u32, 3>> parts)    // index, offset, blocks
{
    // The label sits at the very end of its sector: entry 7 ends at 440 + 8 + 64 = 512.
    u8 *l = d.sector(31) + 440;
    le32(l, 0x032957);
    le32(l + 4, 1);
    for (auto &p : parts) {
        le32(l + 8 + 8 * p[0], p[2]);
        le32(l + 12 + 8 * p[0], p[1]);
    }
}

// There is no checksum, only the signature. In the cases below an entry of type 0x4d becomes a
// partition and one of type 0x4c does not.
void karma_label(u8 *s, std::vector<std::array<u32, 4>> parts)      // index, fstype, offset, size
{
    le16(s + 510, 0xab56);
    for (auto &p : parts) {
        u8 *e = s + 270 + 16 * p[0];
        e[4] = (u8)p[1];
        le32(e + 8, p[2]);
        le32(e + 12, p[3]);
    }
}

struct want {
    int n;
    sector_t from, size;
    int flags;
};

// One disk image and what a reader must make of it. A null log leaves the messages unchecked, and
// a nonzero count replaces the comparison of both parts and log.
struct reader_case {
    const char *what;
    int (*reader)(struct parsed_partitions *);
    int max_parts;
    void (*build)(mem_disk &);
    int ret;
    std::vector<want> parts;
    const char *log;      // in the reader's line or the kernel log
    size_t count = 0;     // instead of parts: how many, numbered from 1
};

void run_cases(const std::vector<reader_case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh zeroed disk of 8192 sectors, so builders may rely on untouched
        // bytes being zero. max_parts becomes the reader's exclusive slot limit.
        mem_disk d(8192, 512, c.max_parts);
        c.build(d);
        // The mark must be taken before the reader runs, so that klog holds its messages and none
        // from earlier cases.
        u64 seq = log_mark();
        solo r = run_reader(c.reader, d);
        std::string klog = log_since(seq);
        EXPECT_EQ(r.ret, c.ret) << r.line << klog;
        std::vector<want> got;
        // The map yields its entries in ascending number, so the expected parts must be listed in
        // that order too.
        for (const auto &[n, f] : r.parts)
            got.push_back({n, f.from, f.size, f.flags});
        if (c.count) {
            EXPECT_EQ(got.size(), c.count) << r.line;
            // The numbers are distinct and start at 1 or above, so the right total together with
            // the highest number being that total proves there are no gaps.
            EXPECT_EQ(got.empty() ? 0 : got.back().n, (int)c.count);
            continue;
        }
        // A mismatch here returns from run_cases, which keeps the loop below within both vectors
        // but also leaves the later cases unrun.
        ASSERT_EQ(got.size(), c.parts.size()) << r.line;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].n, c.parts[i].n);
            EXPECT_EQ(got[i].from, c.parts[i].from) << got[i].n;
            EXPECT_EQ(got[i].size, c.parts[i].size) << got[i].n;
            EXPECT_EQ(got[i].flags, c.parts[i].flags) << got[i].n;
        }
        if (c.log) {
            // Some messages go to the reader's own line and others to printk, so a match in either
            // is enough.
            EXPECT_TRUE(has(r.line, c.log) || has(klog, c.log)) << r.line << klog;
        }
    }
}

TEST(OtherReaders, RecognisedTables)
{
    run_cases({
        {"ICS with a marked partition", adfspart_check_ICS, 256,
         [](mem_disk &d) {
             u8 *s = d.sector(0);
             le32(s, 100);
             le32(s + 4, 50);
             le32(s + 8, 200);
             // A negative size asks the reader to look for a marker in the partition's first
             // sector. Sector 200 has it, so the partition becomes 201 with 59 sectors; sector 300
             // lacks it, so that one stays 300 with 10.
             le32(s + 12, (u32)-60);
             le32(s + 16, 300);
             le32(s + 20, (u32)-10);
             memcpy(d.sector(200), "TovraPart", 9);
             ics_sum(s);
         },
         1, {{1, 100, 50, 0}, {2, 201, 59, 0}, {3, 300, 10, 0}}, " [ICS] sda1 sda2 sda3\n"},
        {"SGI with RAID", sgi_partition, 256,
         [](mem_disk &d) { sgi_label(d.sector(0), {{0, 100, 50, 0xfd}, {8, 0, 20, 0}, {15, 200, 10, 3}}); }, 1,
         {{1, 100, 50, ADDPART_FLAG_RAID}, {9, 0, 20, 0}, {16, 200, 10, 0}}, nullptr},
        {"SGI RAID entry 16 on a disk with 16 minors", sgi_partition, 16,
         [](mem_disk &d) { sgi_label(d.sector(0), {{0, 100, 50, 0}, {15, 200, 10, 0xfd}}); }, 1,
         {{1, 100, 50, 0}}, nullptr},
        {"OSF", osf_partition, 256,
         [](mem_disk &d) { osf_label(d.sector(0), 3, {{0, 100, 50}, {2, 300, 70}}); }, 1,
         {{1, 100, 50, 0}, {3, 300, 70, 0}}, " sda1 sda3\n"},
        {"Sun with a VTOC", sun_partition, 256,
         [](mem_disk &d) {
             u8 *s = d.sector(0);
             // A cylinder is 4 * 32 = 128 sectors, so cylinders 2 and 10 start at sectors 256 and
             // 1280.
             sun_label(s, 4, 32, {{0, 2, 256}, {1, 10, 128}, {2, 0, 8192}});
             be32(s + 128, 1);
             be16(s + 140, 8);
             be32(s + 188, 0x600ddeee);
             // Tags are four bytes apart from offset 142, so this one belongs to the second entry
             // and the next to the third.
             be16(s + 142 + 4, 0xfd);
             be16(s + 142 + 8, 5);
             sun_sum(s);
         },
         1, {{1, 256, 256, 0}, {2, 1280, 128, ADDPART_FLAG_RAID}, {3, 0, 8192, ADDPART_FLAG_WHOLEDISK}}, nullptr},
        {"Sun with a VTOC of 9 parts: 8 entries, tags unused", sun_partition, 256,
         [](mem_disk &d) {
             u8 *s = d.sector(0);
             sun_label(s, 1, 10, {{0, 2, 20}, {7, 100, 10}});
             be32(s + 128, 1);
             // One more than the eight entries of the table. The VTOC is then disregarded, which
             // the 0xfd tag shows by giving no RAID flag, yet all eight entries are still read.
             be16(s + 140, 9);
             be32(s + 188, 0x600ddeee);
             be16(s + 142, 0xfd);
             sun_sum(s);
         },
         1, {{1, 20, 20, 0}, {8, 1000, 10, 0}}, nullptr},
        {"Sun with an all-zero VTOC: tags used", sun_partition, 256,
         [](mem_disk &d) {
             u8 *s = d.sector(0);
             sun_label(s, 1, 10, {{0, 2, 20}});
             // Only the tag is set; the version, count and sanity fields stay zero, and the RAID
             // flag must still appear.
             be16(s + 142, 0xfd);
             sun_sum(s);
         },
         1, {{1, 20, 20, ADDPART_FLAG_RAID}}, nullptr},
        {"Amiga block in sector 3 with a trashed word", amiga_partition, 256,
         [](mem_disk &d) {
             amiga_rdb(d.sector(3), 5);
             // Written after the block was summed, so the stored checksum no longer matches. The
             // word was zero at that time, which is why leaving it out makes the sum good again.
             be32(d.sector(3) + 0xdc, 0xdeadbeef);
             amiga_part(d.sector(5), 6, 2, 3, 2, 10, "DOS\x03");
             amiga_part(d.sector(6), -1, 4, 4, 2, 10, "TOV1");
         },
         1, {{1, 40, 40, 0}, {2, 80, 20, 0}},
         "Warning: Trashed word at 0xd0 in block 3 ignored in checksum calculation"},
        {"Amiga names in the line", amiga_partition, 256,
         [](mem_disk &d) {
             amiga_rdb(d.sector(0), 1);
             amiga_part(d.sector(1), -1, 1, 1, 1, 8, "DOS\x01");
         },
         1, {{1, 8, 8, 0}}, " RDSK (512) sda1 (DOS^A)(res 2 spb 1)\n"},
        {"Atari XGM chain of three links", atari_partition, 256,
         [](mem_disk &d) {
             u8 *s = d.sector(0);
             atari_entry(s, 454, 0, 1, "GEM", 10, 90);
             atari_entry(s, 454, 1, 1, "XGM", 1000, 3000);
             // Links sit at sectors 1000, 1500 and 2000. An XGM start counts from the first
             // extended sector, while a GEM start counts from the link that holds it, giving 1001,
             // 1501 and 2001. The last link has no XGM entry, which ends the chain.
             for (u32 k = 0; k < 3; k++) {
                 u8 *x = d.sector(1000 + 500 * k);
                 atari_entry(x, 454, 0, 1, "GEM", 1, 100);
                 if (k < 2)
                     atari_entry(x, 454, 1, 1, "XGM", 500 * (k + 1), 500);
             }
         },
         1, {{1, 10, 90, 0}, {2, 1001, 100, 0}, {3, 1501, 100, 0}, {4, 2001, 100, 0}},
         " AHDI sda1 XGM< sda2 sda3 sda4 >\n"},
        {"Atari ICD entries", atari_partition, 256,
         [](mem_disk &d) {
             u8 *s = d.sector(0);
             atari_entry(s, 454, 0, 1, "GEM", 10, 90);
             atari_entry(s, 342, 0, 1, "BGM", 200, 10);
             // A clear flag bit skips the entry without giving its number away: ICD entries count
             // from 5, so entries 0 and 2 are sda5 and sda7.
             atari_entry(s, 342, 1, 0, "RAW", 300, 10);
             atari_entry(s, 342, 2, 1, "RAW", 400, 10);
         },
         1, {{1, 10, 90, 0}, {5, 200, 10, 0}, {7, 400, 10, 0}}, " AHDI sda1 ICD< sda5 sda7 >\n"},
        {"Apple map with 2048-byte blocks and RAID", mac_partition, 256,
         [](mem_disk &d) { mac_map(d, 2048, 2, {{10, 5}, {20, 6}}, "tovra_raid"); }, 1,
         {{1, 40, 20, ADDPART_FLAG_RAID}, {2, 80, 24, 0}}, " [mac] sda1 sda2\n"},
        {"Ultrix", ultrix_partition, 256, [](mem_disk &d) { ultrix_label(d, {{0, 100, 50}, {7, 300, 20}}); }, 1,
         {{1, 100, 50, 0}, {8, 300, 20, 0}}, nullptr},
        {"Karma", karma_partition, 256,
         [](mem_disk &d) { karma_label(d.sector(0), {{0, 0x4d, 100, 50}, {1, 0x4c, 300, 20}}); }, 1,
         {{1, 100, 50, 0}}, nullptr},
    });
}

TEST(OtherReaders, HostileTables)
{
    run_cases({
        {"ICS without an ending entry stops at the checksum", adfspart_check_ICS, 256,
         [](mem_disk &d) {
             u8 *s = d.sector(0);
             // 63 entries of 8 bytes fill 504 bytes. A 64th would take its size from the checksum
             // at 508, so the reader has to stop before it.
             for (int i = 0; i < 63; i++) {
                 le32(s + 8 * i, 10 * i);
                 le32(s + 8 * i + 4, 5);
             }
             ics_sum(s);
         },
         1, {}, nullptr, 63},
        {"ICS size -2^31 and a marked sector past the disk", adfspart_check_ICS, 256,
         [](mem_disk &d) {
             u8 *s = d.sector(0);
             le32(s, 0xfffffff0);
             // Negating -2^31 does not fit in a signed 32-bit value, yet the size must come out as
             // 0x80000000. The marker sector is far past the 8192 sectors of the disk, so the
             // start is not moved by one.
             le32(s + 4, 0x80000000);
             ics_sum(s);
         },
         1, {{1, 0xfffffff0, 0x80000000, 0}}, nullptr},
        {"SGI bad checksum", sgi_partition, 256,
         [](mem_disk &d) {
             sgi_label(d.sector(0), {{0, 100, 50, 0}});
             // Flipped after the label was summed, in a byte no entry uses, so the checksum alone
             // can reject the table.
             d.sector(0)[100] ^= 1;
         },
         0, {}, "Dev sda SGI disklabel: csum bad, label corrupted"},
        {"OSF with 19 partitions", osf_partition, 256,
         [](mem_disk &d) { osf_label(d.sector(0), 19, {{0, 100, 50}}); }, 0, {}, nullptr},
        {"OSF with 18 on a disk of 4 slots", osf_partition, 4,
         [](mem_disk &d) { osf_label(d.sector(0), 18, {{0, 1, 1}, {2, 3, 3}, {3, 4, 4}, {17, 5, 5}}); }, 1,
         {{1, 1, 1, 0}, {3, 3, 3, 0}}, nullptr},
        {"Sun bad checksum", sun_partition, 256,
         [](mem_disk &d) {
             sun_label(d.sector(0), 1, 1, {{0, 1, 1}});
             sun_sum(d.sector(0));
             d.sector(0)[3] ^= 1;
         },
         0, {}, "Dev sda Sun disklabel: Csum bad, label corrupted"},
        {"Sun cylinder start times geometry beyond 32 bits", sun_partition, 256,
         [](mem_disk &d) {
             // The largest values every field can hold. Their product still fits in 64 bits, so
             // the start must be exact rather than cut to 32.
             sun_label(d.sector(0), 0xffff, 0xffff, {{0, 0xffffffff, 1}});
             sun_sum(d.sector(0));
         },
         1, {{1, 0xffffffffULL * 0xffff * 0xffff, 1, 0}}, nullptr},
        {"Amiga partition chain looping on itself: 16 blocks", amiga_partition, 256,
         [](mem_disk &d) {
             amiga_rdb(d.sector(0), 1);
             // The block names itself as its successor. Its checksum is good, so only the reader's
             // cap on the number of blocks ends the walk.
             amiga_part(d.sector(1), 1, 1, 1, 1, 8, "DOS\x01");
         },
         1, {}, nullptr, 16},
        {"Amiga summed longs beyond the block", amiga_partition, 256,
         [](mem_disk &d) {
             amiga_rdb(d.sector(0), 1);
             amiga_part(d.sector(1), -1, 1, 1, 1, 8, "DOS\x01");
             // Overwrites the count of longs after summing. The reader must turn the block down
             // rather than sum past its 512 bytes, so only the RDSK text reaches the line.
             be32(d.sector(1) + 4, 0xffffffff);
         },
         0, {}, " RDSK (512)\n"},
        {"Amiga no block in 16 sectors", amiga_partition, 256, [](mem_disk &) {}, 0, {}, nullptr},
        {"Amiga bad checksum everywhere", amiga_partition, 256,
         [](mem_disk &d) {
             amiga_rdb(d.sector(2), 1);
             d.sector(2)[40] ^= 1;
         },
         0, {}, "Dev sda: RDB in block 2 has bad checksum"},
        {"Amiga signed products wrapping", amiga_partition, 256,
         [](mem_disk &d) {
             amiga_rdb(d.sector(0), 1);
             // The start is 0x10000 * 0x100 * 0x100 = 2^32, which wraps to 0 in 32 bits. The size
             // is 0x8000 * 0x10000 = 0x80000000, negative as a signed value and widened with its
             // sign.
             amiga_part(d.sector(1), -1, 0x10000, 0x17fff, 0x100, 0x100, "DOS\x01");
         },
         1, {{1, 0, (sector_t)-0x80000000LL, 0}}, nullptr},
        {"Atari start plus size wrapping past 32 bits", atari_partition, 256,
         [](mem_disk &d) { atari_entry(d.sector(0), 454, 0, 1, "GEM", 100, 0xffffffff); }, 0, {}, nullptr},
        {"Atari XGM link pointing at itself: ends at the limit", atari_partition, 8,
         [](mem_disk &d) {
             atari_entry(d.sector(0), 454, 0, 1, "XGM", 1000, 3000);
             atari_entry(d.sector(1000), 454, 0, 1, "GEM", 1, 10);
             // Start 0 is relative to the first extended sector, 1000, so the link leads back to
             // itself. With 8 slots the same partition fills numbers 1 to 7 before the limit stops
             // it.
             atari_entry(d.sector(1000), 454, 1, 1, "XGM", 0, 10);
         },
         1, {{1, 1001, 10, 0}, {2, 1001, 10, 0}, {3, 1001, 10, 0}, {4, 1001, 10, 0}, {5, 1001, 10, 0},
             {6, 1001, 10, 0}, {7, 1001, 10, 0}},
         "\nMaximum number of partitions reached!\n"},
        {"Atari XGM link unreadable", atari_partition, 256,
         [](mem_disk &d) {
             atari_entry(d.sector(0), 454, 0, 1, "XGM", 100, 7000);
             d.failing.insert(100);
         },
         -1, {}, " block 100 read failed\n"},
        // Sector numbers and sizes beyond 31 bits print whole, not wrapped
        // through a 32-bit value.
        {"Atari XGM link past sector 2^32 unreadable", atari_partition, 256,
         [](mem_disk &d) {
             atari_entry(d.sector(0), 454, 0, 1, "XGM", 0x55, 100);
             atari_entry(d.sector(0x55), 454, 0, 1, "GEM", 1, 10);
             // The link resolves to 0x55 + 0xffffffff = 0x100000054, printed as 4294967380. The
             // GEM entry before it is already recorded, so the reader returns -1 with one
             // partition in place.
             atari_entry(d.sector(0x55), 454, 1, 1, "XGM", 0xffffffff, 10);
             d.failing.insert(0x100000054ULL);
         },
         -1, {{1, 0x56, 10, 0}}, " AHDI XGM< sda1 block 4294967380 read failed\n"},
        {"Amiga block size beyond 31 bits", amiga_partition, 256,
         [](mem_disk &d) {
             amiga_rdb(d.sector(0), 0);
             be32(d.sector(0) + 16, 0xfffffe00);
             // The block size changed after amiga_rdb summed the block, so it has to be summed
             // again or the reader would reject it before printing the size.
             amiga_sum(d.sector(0));
         },
         0, {}, " RDSK (4294966784)\n"},
        {"Apple map claiming 256 entries", mac_partition, 256,
         [](mem_disk &d) { mac_map(d, 512, 256, {{1, 1}}); }, 0, {}, nullptr},
        {"Apple entries straddling sectors", mac_partition, 256,
         [](mem_disk &d) { mac_map(d, 500, 3, {{1, 1}}); }, 0, {}, nullptr},
        {"Apple map longer than the disk's slots", mac_partition, 3,
         [](mem_disk &d) { mac_map(d, 512, 5, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}); }, 1,
         {{1, 1, 1, 0}, {2, 2, 2, 0}}, nullptr},
        {"Apple map ending early", mac_partition, 256,
         [](mem_disk &d) { mac_map(d, 512, 5, {{1, 1}, {2, 2}}); }, 1, {{1, 1, 1, 0}, {2, 2, 2, 0}}, nullptr},
        {"Ultrix negative size widened with its sign", ultrix_partition, 256,
         [](mem_disk &d) { ultrix_label(d, {{0, 100, 0xfffffff6}}); }, 1, {{1, 100, (sector_t)-10, 0}}, nullptr},
        {"Karma on a disk of 2 slots", karma_partition, 2,
         [](mem_disk &d) { karma_label(d.sector(0), {{0, 0x4d, 100, 50}, {1, 0x4d, 300, 20}}); }, 1,
         {{1, 100, 50, 0}}, nullptr},
    });
}

TEST(OtherReaders, ShortDisksAndReadErrors)
{
    // A disk of 20 sectors: the Ultrix label lies beyond it; the Amiga search
    // meets the end; nothing is read there.
    mem_disk d(20);
    // The label would be in sector 31 of a 20-sector disk, so the reader must fail and also report
    // the access beyond the end.
    solo r = run_reader(ultrix_partition, d);
    EXPECT_EQ(r.ret, -1);
    EXPECT_TRUE(r.beyond_eod);
    mem_disk e(8192);
    // Sectors 0 to 3 are readable but hold no block, so the search reaches sector 4. A read error
    // there must give -1, not the 0 of a search that finds nothing.
    e.failing.insert(4);
    r = run_reader(amiga_partition, e);
    EXPECT_EQ(r.ret, -1);
    // Each of these readers needs sector 0, so failing it must give -1 and not 0. The disk is made
    // anew for each one, which restarts its read and held counters.
    for (auto reader : {adfspart_check_ICS, sgi_partition, osf_partition, sun_partition, atari_partition,
                        mac_partition, karma_partition}) {
        mem_disk z(8192);
        z.failing.insert(0);
        EXPECT_EQ(run_reader(reader, z).ret, -1);
    }
}

} // namespace
