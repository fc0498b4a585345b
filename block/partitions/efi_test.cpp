// The GUID reader over built tables: block sizes, names, slot limits, the
// choice between primary and backup, and hostile headers and entries.
#include "part_test_disk.h"
#include <functional>
#include <tovra/unaligned.h>

namespace {
using namespace part_test;

struct gpt_part {
    u8 type;            // first byte of the type GUID (0: unused entry)
    u64 first, last;
    std::vector<u16> name;
};

// Written out again rather than shared with the reader, so a wrong byte in the reader's own table
// would make the flag test fail.
constexpr u8 RAID_TYPE[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                              0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

// The same seed and final inversion as the reader's efi_crc32; the tables built here would be
// refused otherwise.
u32 crc(const u8 *p, size_t n) { return crc32_le(~0U, p, n) ^ ~0U; }

using tweak = std::function<void(u8 *hdr)>;

// A protective MBR, the primary header at LBA 1 with its 128 entries at
// LBA 2, and the backup at the last LBA with its entries just before it.
// A tweak changes a header before its CRC is set (entries and header CRCs
// are recomputed unless the tweak names them itself).
struct gpt_disk {
    mem_disk d;
    unsigned lbs;
    u64 last;
    // Counts logical blocks, while mem_disk gets 512-byte sectors: 2048 blocks of 4096 bytes make
    // 16384 sectors.
    explicit gpt_disk(u64 blocks, unsigned lbs_ = 512, int max_parts = 256)
        : d(blocks * (lbs_ / 512), lbs_, max_parts), lbs(lbs_), last(blocks - 1)
    {
    }
    u8 *lba(u64 n) { return d.at(n * lbs); }

    // The array always has 128 entries, so parts must not hold more. nentries changes only the
    // count written in the headers, not the array or its CRC.
    void build(const std::vector<gpt_part> &parts, tweak tp = nullptr, tweak tb = nullptr, u32 nentries = 128)
    {
        mbr_entry(lba(0), 0, 0, 0xee, 1, (u32)(d.src.capacity - 1));
        std::vector<u8> array(128 * 128);
        for (size_t i = 0; i < parts.size(); i++) {
            u8 *e = &array[128 * i];
            if (!parts[i].type)
                continue;
            e[0] = parts[i].type;
            // 0xfd stands for the complete RAID type GUID; for other types just the first byte is
            // set, which is enough to make the entry count as used.
            if (parts[i].type == 0xfd)
                memcpy(e, RAID_TYPE, 16);
            for (int k = 0; k < 16; k++)
                e[16 + k] = (u8)(0x10 * i + k);
            le64(e + 32, parts[i].first);
            le64(e + 40, parts[i].last);
            for (size_t k = 0; k < parts[i].name.size(); k++)
                le16(e + 56 + 2 * k, parts[i].name[k]);
        }
        // 32 blocks with 512-byte blocks, 4 with 4096-byte blocks. The backup array starts that
        // many blocks before the last LBA.
        u64 array_blocks = array.size() / lbs;
        header(1, last, 2, array, tp, nentries);
        header(last, 1, last - array_blocks, array, tb, nentries);
    }
    void header(u64 my, u64 alt, u64 entries_at, const std::vector<u8> &array, tweak t, u32 nentries)
    {
        memcpy(lba(entries_at), array.data(), array.size());
        u8 *h = lba(my);
        le64(h, 0x5452415020494645ULL);
        le32(h + 8, 0x00010000);
        le32(h + 12, 92);
        le64(h + 24, my);
        le64(h + 32, alt);
        // The first block after the primary array with 512-byte blocks: 2 + 32. The last usable
        // one, last - 33, sits just before the backup array in the same way.
        le64(h + 40, 34);
        le64(h + 48, last - 33);
        for (int k = 0; k < 16; k++)
            h[56 + k] = (u8)(0xa0 + k);
        le64(h + 72, entries_at);
        le32(h + 80, nentries);
        le32(h + 84, 128);
        le32(h + 88, crc(array.data(), array.size()));
        // Runs after the array CRC is stored, so a tweak can replace that CRC, and before the
        // header CRC, so the changed header still passes that check and reaches the later ones.
        if (t)
            t(h);
        le32(h + 16, 0);
        u32 size = get_size(h);
        // A tweak may claim a header larger than the block; the sum then covers 92 bytes, so as
        // not to read past the block. The reader refuses such a size before it looks at the CRC.
        le32(h + 16, crc(h, size <= lbs ? size : 92));
    }
    // Changes a header as written and sets its CRC again.
    void patch(u64 my, tweak t)
    {
        u8 *h = lba(my);
        t(h);
        le32(h + 16, 0);
        // Always covers 92 bytes, so the change must leave the header size alone.
        le32(h + 16, crc(h, 92));
    }
    static u32 get_size(const u8 *h) { return (u32)h[12] | (u32)h[13] << 8 | (u32)h[14] << 16 | (u32)h[15] << 24; }
};

std::vector<u16> ascii(const char *s)
{
    std::vector<u16> v;
    while (*s)
        v.push_back((u8)*s++);
    return v;
}

TEST(GptReader, LargeBlocksScaleToSectors)
{
    gpt_disk g(2048, 4096);
    g.build({{0x83, 256, 511, ascii("big")}});
    outcome o = probe(g.d);
    ASSERT_TRUE(o.table) << o.log;
    // Eight sectors per block: 256 * 8 is 2048, and the 256 blocks from 256 to 511 give the same
    // number for the size.
    EXPECT_EQ(o.parts.at(1).from, 2048u);
    EXPECT_EQ(o.parts.at(1).size, 2048u);
    EXPECT_EQ(o.parts.at(1).volname, "big");
}

TEST(GptReader, NamesKeepSevenBitCharactersOnly)
{
    gpt_disk g(4096);
    g.build({{0x83, 34, 99, {'a', 0x00e9, 0x0141, 0x7f, 0x0100, 'z'}}});
    outcome o = probe(g.d);
    ASSERT_TRUE(o.table);
    // 0x0100 has a zero low byte: the name ends there.
    EXPECT_EQ(o.parts.at(1).volname, "a!A!");
    // Entry 0 holds the bytes 00 to 0f. The first three groups print in reverse because they are
    // little-endian on disk.
    EXPECT_EQ(o.parts.at(1).uuid, "03020100-0504-0706-0809-0a0b0c0d0e0f");
}

TEST(GptReader, EntriesBeyondTheSlotLimitAreLeftOut)
{
    gpt_disk g(4096, 512, 16);
    std::vector<gpt_part> parts;
    // With 16 slots and slot 0 unused, entries 0 to 14 fit. Entry 14 is the RAID one, so the flag
    // in slot 15 shows that the last slot belongs to the right entry.
    for (u64 i = 0; i < 20; i++)
        parts.push_back({(u8)(i == 14 ? 0xfd : 0x83), 100 + 10 * i, 109 + 10 * i, {}});
    g.build(parts);
    outcome o = probe(g.d);
    ASSERT_TRUE(o.table);
    EXPECT_EQ(o.parts.size(), 15u);
    EXPECT_EQ(o.parts.rbegin()->first, 15);
    EXPECT_EQ(o.parts.at(15).flags, ADDPART_FLAG_RAID);
}

TEST(GptReader, HostileHeadersAndEntries)
{
    auto set32 = [](unsigned at, u32 v) { return [at, v](u8 *h) { le32(h + at, v); }; };
    auto set64 = [](unsigned at, u64 v) { return [at, v](u8 *h) { le64(h + at, v); }; };
    // Damages both headers alike, so the backup cannot stand in for the primary.
    auto both = [](tweak t) { return std::make_pair(t, t); };
    const std::vector<gpt_part> good = {{0x83, 100, 199, {}}, {0x83, 200, 299, {}}};
    const struct {
        const char *what;
        std::pair<tweak, tweak> t;
        std::vector<gpt_part> parts;
        std::vector<int> slots;          // empty: no GUID table
        const char *log;
    } cases[] = {
        {"2^32 - 1 entries", both(set32(80, 0xffffffff)), good, {}, nullptr},
        {"2^25 + 1 entries: 128 bytes in 32-bit arithmetic", both(set32(80, 0x02000001)), good, {}, nullptr},
        {"no entries", both(set32(80, 0)), good, {}, nullptr},
        {"entry array beyond the disk", both(set64(72, 1ULL << 40)), good, {}, nullptr},
        {"entry array CRC wrong", both(set32(88, 0x12345678)), good, {}, nullptr},
        {"header larger than a block", both(set32(12, 600)), good, {}, nullptr},
        {"header smaller than its fields", both(set32(12, 91)), good, {}, nullptr},
        {"entries of 256 bytes", both(set32(84, 256)), good, {}, nullptr},
        {"first usable LBA past the disk", both(set64(40, 1ULL << 33)), good, {}, nullptr},
        {"last usable before first usable", both(set64(48, 20)), good, {}, nullptr},
        {"backup elsewhere than claimed", {set64(32, 1ULL << 40), nullptr}, good, {1, 2},
         "Alternate GPT is invalid, using primary GPT."},
        {"primary and backup disagree", {nullptr, set64(40, 40)}, good, {1, 2},
         "GPT:first_usable_lbas don't match."},
        {"entries ending before they start, past the disk, or unused", {nullptr, nullptr},
         {{0x83, 300, 200, {}}, {0x83, 100, 4096, {}}, {0, 100, 199, {}}, {0x83, 5000, 5001, {}},
          {0x83, 200, 200, {}}},
         {5}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gpt_disk g(4096);
        g.build(c.parts, c.t.first, c.t.second);
        outcome o = probe(g.d);
        std::vector<int> got;
        for (const auto &[n, f] : o.parts)
            got.push_back(n);
        if (c.slots.empty()) {
            // The protective entry then makes the MBR reader decline too.
            EXPECT_FALSE(o.table) << o.log;
        } else {
            EXPECT_TRUE(o.table);
            // Slot numbers follow the entry's place in the array: in the last case the first four
            // entries are unusable, and the fifth, a single block, still lands in slot 5.
            EXPECT_EQ(got, c.slots) << o.log;
        }
        if (c.log) {
            EXPECT_TRUE(has(o.log, c.log)) << o.log;
        }
    }
}

TEST(GptReader, EntryCountThatWrapsIn32Bits)
{
    // 2^25 + 1 entries of 128 bytes are 128 bytes in 32-bit arithmetic; the
    // array CRC covers exactly those, so only the size check refuses it.
    gpt_disk g(4096);
    g.build({{0x83, 100, 199, {}}, {0x83, 200, 299, {}}});
    // Both headers get the wrapping count, and each takes its CRC from the first 128 bytes of its
    // own array.
    for (u64 my : {(u64)1, g.last}) {
        u64 at = get_unaligned_le64(g.lba(my) + 72);
        u32 c = crc(g.lba(at), 128);
        g.patch(my, [c](u8 *h) {
            le32(h + 80, 0x02000001);
            le32(h + 88, c);
        });
    }
    outcome o = probe(g.d);
    EXPECT_FALSE(o.table) << o.log;
    EXPECT_TRUE(o.parts.empty());
}

TEST(GptReader, DisagreementIsWarnedItemByItem)
{
    gpt_disk g(4096);
    // Applied to the backup alone: the primary stays valid, so the table is still found and the
    // differences appear only as warnings.
    auto t = [](u8 *h) {
        le64(h + 48, 4000);
        h[56] ^= 1;
        le64(h + 32, 7);
    };
    g.build({{0x83, 100, 199, {}}}, nullptr, t);
    outcome o = probe(g.d);
    ASSERT_TRUE(o.table);
    for (const char *w : {"GPT:Primary header LBA != Alt. header alternate_lba", "GPT:1 != 7",
                          "GPT:last_usable_lbas don't match.", "GPT:disk_guids don't match.",
                          "GPT: Use GNU Parted to correct GPT errors."})
        EXPECT_TRUE(has(o.log, w)) << w << "\n" << o.log;
    // Fields that agree must stay silent: both headers keep 34 here.
    EXPECT_FALSE(has(o.log, "first_usable_lbas")) << o.log;
}

TEST(GptReader, ProtectiveRecordDecides)
{
    const struct {
        const char *what;
        u8 type;
        u32 start;
        u8 other;
        bool table;
    } cases[] = {
        {"protective", 0xee, 1, 0, true},
        {"hybrid", 0xee, 1, 0x83, true},
        {"protective record not at LBA 1", 0xee, 2, 0, false},
        {"no protective record", 0x83, 1, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gpt_disk g(4096);
        g.build({{0x83, 100, 199, {}}});
        // Replaces the protective record that build wrote; the GPT behind it stays valid, so the
        // MBR alone decides the result.
        mbr_entry(g.lba(0), 0, 0, c.type, c.start, 4095);
        if (c.other)
            mbr_entry(g.lba(0), 1, 0, c.other, 100, 100);
        mem_disk &d = g.d;
        solo r = run_reader(efi_partition, d);
        EXPECT_EQ(r.ret, c.table ? 1 : 0);
        force_gpt = 1;
        EXPECT_EQ(run_reader(efi_partition, d).ret, 1) << "\"gpt\" skips the MBR check";
        // The flag is global, so it is cleared before the next case relies on the MBR check again.
        force_gpt = 0;
    }
}

TEST(GptReader, BackupAloneWithTheOption)
{
    // Primary unreadable; the backup at the last LBA is found only with "gpt".
    gpt_disk g(4096);
    g.build({{0x83, 100, 199, {}}, {0x83, 300, 399, {}}});
    // Sector 1 is LBA 1 with 512-byte blocks, so the primary header cannot be read, and with it
    // the address of the backup is lost.
    g.d.failing.insert(1);
    EXPECT_EQ(run_reader(efi_partition, g.d).ret, 0);
    force_gpt = 1;
    solo r = run_reader(efi_partition, g.d);
    force_gpt = 0;
    EXPECT_EQ(r.ret, 1);
    EXPECT_EQ(r.parts.size(), 2u);
}

} // namespace
