/*
 * Checks the handling of the firmware memory map: cleaning it, changing ranges, querying it,
 * applying the "mem=" and "memmap=" options, and passing the result to the boot allocator and to
 * resource ranges. The code under test works on globals, chiefly e820, e820_saved and memblock, so
 * the fixture resets these and a test then fills the working map through load(). Results are
 * copied into vectors of ent, which compare and print as a whole, so a failure shows the two maps
 * side by side. Most tests walk a table of cases; one compares random maps with a simple per-page
 * model. A test that loops over options has to reset the globals itself between cases, because the
 * fixture does so once per test.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include <x86/e820.h>
#include <tovra/memblock.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/ioport.h>
#include "host_doubles.h"

namespace {

// A map entry as a plain value, so that whole maps can be compared with a single EXPECT_EQ.
// Equality is exact in address, size and type, and vector comparison adds the order, so an
// unsorted or unmerged result fails even if it covers the same memory.
struct ent {
    u64 addr, size;
    u32 type;
    bool operator==(const ent &o) const
    {
        return addr == o.addr && size == o.size && type == o.type;
    }
};

// gtest finds this printer by argument-dependent lookup, so it has to stay in the namespace of
// ent. The hex setting sticks to the stream, hence the switch back to decimal before the type.
std::ostream &operator<<(std::ostream &os, const ent &e)
{
    return os << std::hex << "[" << e.addr << "+" << e.size << " t" << std::dec << e.type << "]";
}

constexpr u32 RAM = E820_RAM, RES = E820_RESERVED, ACPI = E820_ACPI, NVS = E820_NVS,
              BAD = E820_UNUSABLE, KERN = E820_RESERVED_KERN;
// Used to build entries at the edge of the address space. MAX64 - 0xfff is the start of the last 4
// KiB page: with size 0xfff the end is MAX64 and still fits in 64 bits, with size 0x1000 the sum
// wraps to 0.
constexpr u64 MAX64 = ~0ULL;

// Copies the first n entries in their present order. The length of the array is not known here, so
// n must not exceed it.
std::vector<ent> table(const struct e820entry *map, u32 n)
{
    std::vector<ent> v;
    for (u32 i = 0; i < n; i++)
        v.push_back({ map[i].addr, map[i].size, map[i].type });
    return v;
}

// A snapshot by value: later changes to the working map do not show in it.
std::vector<ent> current() { return table(e820.map, e820.nr_map); }

// Entries are appended in the order given, without sorting or merging. Tests rely on this to set
// up unsorted maps, touching entries of one type, and an entry that ends at 2^64, which the
// clean-up would refuse.
void load(const std::vector<ent> &v)
{
    // Without this, a second load() in the same test would append to the map the previous case
    // left behind.
    e820.nr_map = 0;
    for (const auto &e : v)
        e820_add_region(e.addr, e.size, e.type);
}

// The working map must hold at least two entries, since the clean-up returns -1 for a single one.
// ASSERT_EQ needs a void function and on failure leaves just this helper; the calling test goes on
// and compares the map as it is.
void clean()
{
    ASSERT_EQ(sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map), 0);
}

class E820 : public ::testing::Test {
protected:
    // Tests that run several options in a loop also call this directly, since parsed options leave
    // state outside the map. It does not touch boot_params, so a test that fills that has to clear
    // it.
    void SetUp() override
    {
        memset(&e820, 0, sizeof(e820));
        memset(&e820_saved, 0, sizeof(e820_saved));
        // The options record that the user changed the map, and finish_e820_parsing() acts on that
        // record. If it survived, a case without a user map would be cleaned or replaced because
        // of an earlier one.
        e820_detail::reset_user_state();
        memblock_detail::reset();
    }
    void TearDown() override { memblock_detail::reset(); }
};

TEST_F(E820, SanitizeCases)
{
    struct tcase {
        const char *name;
        std::vector<ent> in;
        // The capacity told to the clean-up, which may be smaller than the real array. In the last
        // case the pieces would be 0-0x800, 0x800-0x900, 0x900-0x2000 and 0x4000-0x5000; with a
        // capacity of 3 the fourth is dropped and the return value is still 0.
        int max;
        int ret;
        std::vector<ent> out;   // for ret -1: the input, unchanged
    } cases[] = {
        { "reserved inside RAM splits it",
          { { 0, 0x200000, RAM }, { 0x100000, 0x80000, RES } }, E820_X_MAX, 0,
          { { 0, 0x100000, RAM }, { 0x100000, 0x80000, RES }, { 0x180000, 0x80000, RAM } } },
        { "touching RAM merges", { { 0, 0x1000, RAM }, { 0x1000, 0x1000, RAM } }, E820_X_MAX, 0,
          { { 0, 0x2000, RAM } } },
        { "touching different types stay apart", { { 0x1000, 0x1000, RES }, { 0, 0x1000, RAM } },
          E820_X_MAX, 0, { { 0, 0x1000, RAM }, { 0x1000, 0x1000, RES } } },
        { "zero size disappears",
          { { 0, 0x1000, RAM }, { 0x5000, 0, RES }, { 0x2000, 0x1000, RAM } }, E820_X_MAX, 0,
          { { 0, 0x1000, RAM }, { 0x2000, 0x1000, RAM } } },
        { "unordered, nested; the largest type wins",
          { { 0x8000, 0x1000, ACPI }, { 0, 0x10000, RAM }, { 0x7000, 0x3000, RES },
            { 0x7800, 0x100, KERN }, { 0x20000, 0x1000, NVS }, { 0x20800, 0x1000, BAD } },
          E820_X_MAX, 0,
          { { 0, 0x7000, RAM }, { 0x7000, 0x800, RES }, { 0x7800, 0x100, KERN },
            { 0x7900, 0x700, RES }, { 0x8000, 0x1000, ACPI }, { 0x9000, 0x1000, RES },
            { 0xa000, 0x6000, RAM }, { 0x20000, 0x800, NVS }, { 0x20800, 0x1000, BAD } } },
        { "duplicates collapse", { { 0x1000, 0x1000, RES }, { 0x1000, 0x1000, RES } },
          E820_X_MAX, 0, { { 0x1000, 0x1000, RES } } },
        { "an entry ending at the top is fine",
          { { 0, 0x1000, RAM }, { MAX64 - 0xfff, 0xfff, RES } }, E820_X_MAX, 0,
          { { 0, 0x1000, RAM }, { MAX64 - 0xfff, 0xfff, RES } } },
        { "one entry is left alone", { { 0x1000, 0x1000, RAM } }, E820_X_MAX, -1,
          { { 0x1000, 0x1000, RAM } } },
        { "an end past 2^64 is refused",
          { { 0, 0x1000, RAM }, { MAX64 - 0xfff, 0x1000, RES } }, E820_X_MAX, -1,
          { { 0, 0x1000, RAM }, { MAX64 - 0xfff, 0x1000, RES } } },
        { "a count above the capacity is refused",
          { { 0, 0x1000, RAM }, { 0x2000, 0x1000, RAM }, { 0x4000, 0x1000, RAM } }, 2, -1,
          { { 0, 0x1000, RAM }, { 0x2000, 0x1000, RAM }, { 0x4000, 0x1000, RAM } } },
        { "output stops at the capacity",
          { { 0x4000, 0x1000, RAM }, { 0, 0x1000, RAM }, { 0x2000, 0x1000, RES } }, 3, 0,
          { { 0, 0x1000, RAM }, { 0x2000, 0x1000, RES }, { 0x4000, 0x1000, RAM } } },
        { "output capped below the input count",
          { { 0, 0x2000, RAM }, { 0x800, 0x100, RES }, { 0x4000, 0x1000, RAM } }, 3, 0,
          { { 0, 0x800, RAM }, { 0x800, 0x100, RES }, { 0x900, 0x1700, RAM } } },
    };
    for (const auto &c : cases) {
        // Full size whatever c.max says, so that the case with three entries and a capacity of 2
        // can still be stored and read back after the refusal.
        struct e820entry map[E820_X_MAX] = {};
        for (size_t i = 0; i < c.in.size(); i++)
            map[i] = { c.in[i].addr, c.in[i].size, c.in[i].type };
        // Goes in as the number of input entries and comes back as the number of output entries. A
        // refusal has to leave it alone, or the comparison with the unchanged input below would
        // fail.
        u32 n = c.in.size();
        EXPECT_EQ(sanitize_e820_map(map, c.max, &n), c.ret) << c.name;
        EXPECT_EQ(table(map, n), c.out) << c.name;
    }
}

// Random maps over 64 pages against a per-page model: the result is the
// runs of the largest type covering each page.
TEST_F(E820, SanitizeRandomModel)
{
    // The fixed seed yields the same maps on each run, so the round number in a failure message is
    // enough to find the map again.
    std::mt19937 rng(42);
    // RAM fills three of the nine slots, which makes overlaps and merges of RAM frequent. The
    // value 0 must not be added here, because the model uses it for a page that nothing covers.
    const u32 types[] = { RAM, RAM, RAM, RES, ACPI, NVS, BAD, KERN, 77 };
    for (int round = 0; round < 500; round++) {
        u32 model[64] = {};
        struct e820entry map[E820_X_MAX];
        // From 2 to 21 entries; a single entry would be refused and break the assertion on the
        // return value.
        u32 n = 2 + rng() % 20;
        for (u32 i = 0; i < n; i++) {
            // A length of 0 is possible and wanted: such an entry goes into the map but marks no
            // page in the model, so it has to vanish from the result. An entry past page 64 is
            // cut, for example a = 60 and len = 9 become len = 4, which also keeps the writes to
            // model inside the array.
            u32 a = rng() % 64, len = rng() % 12;
            if (a + len > 64)
                len = 64 - a;
            u32 t = types[rng() % ARRAY_SIZE(types)];
            map[i] = { (u64)a << 12, (u64)len << 12, t };
            // Keeps the largest type seen for the page, so the order in which entries are drawn
            // makes no difference, just as it must make none to the clean-up.
            for (u32 p = a; p < a + len; p++)
                model[p] = model[p] > t ? model[p] : t;
        }
        std::vector<ent> want;
        for (u32 p = 0; p < 64; p++) {
            if (!model[p])
                continue;
            // Extends the last run only if the page follows it directly and has the same type.
            // With RAM on pages 3, 4 and 6, pages 3 and 4 become 0x3000+0x2000; page 6 starts at
            // 0x6000, not at 0x5000, so the address test opens a new entry despite the equal type.
            if (!want.empty() && want.back().addr + want.back().size == (u64)p << 12 &&
                want.back().type == model[p])
                want.back().size += 0x1000;
            else
                want.push_back({ (u64)p << 12, 0x1000, model[p] });
        }
        ASSERT_EQ(sanitize_e820_map(map, E820_X_MAX, &n), 0);
        ASSERT_EQ(table(map, n), want) << "round " << round;
    }
}

// The loader's count is 8 bits wide; its table holds 128 entries.
TEST_F(E820, LoaderCountAboveTheTable)
{
    struct {
        struct e820entry map[E820MAX];
        struct e820entry beyond[8];     // must never be read
    } bp;
    // Entries lie 1 MiB apart but are half that long, so no two of them touch. Merging would lower
    // the count and hide whether the full table was taken.
    for (u32 i = 0; i < E820MAX; i++)
        bp.map[i] = { (u64)i << 20, 0x80000, RAM };
    for (auto &e : bp.beyond)
        e = { 0, MAX64, RAM };          // would make the clean-up fail
    // Must be above E820MAX and still fit in 8 bits. The count is passed by address because the
    // number of entries actually used is written back to it.
    u8 count = 200;
    EXPECT_STREQ(e820_detail::memory_setup_from(bp.map, &count, 0, 0), "BIOS-e820");
    EXPECT_EQ(count, E820MAX);
    EXPECT_EQ(e820.nr_map, (u32)E820MAX);
    EXPECT_EQ((ent{ e820.map[127].addr, e820.map[127].size, e820.map[127].type }),
              (ent{ 127ULL << 20, 0x80000, RAM }));
}

TEST_F(E820, LegacySizeFallback)
{
    struct tcase {
        std::vector<ent> in;
        // Both sizes are in KiB and count from 1 MiB upwards. The first one is used unless it is
        // smaller than the second: 0x1000 against 0x2000 gives "BIOS-88" and 0x2000 << 10 = 8 MiB,
        // while equal values give "BIOS-e801".
        u32 alt_mem_k;
        u16 ext_mem_k;
        const char *who;
        u64 high_size;
    } cases[] = {
        { { { 0, 0x9fc00, RAM } }, 0x1000, 0x2000, "BIOS-88", 0x2000ULL << 10 },
        { { { 0, 0x9fc00, RAM } }, 0x3000, 0x2000, "BIOS-e801", 0x3000ULL << 10 },
        { { { 0, 0x9fc00, RAM } }, 0x2000, 0x2000, "BIOS-e801", 0x2000ULL << 10 },
        { {}, 0x10000, 0, "BIOS-e801", 0x10000ULL << 10 },
        // A wrapping entry: what was appended before it is dropped too.
        { { { 0, 0x1000, RAM }, { MAX64 - 0xfff, 0x2000, RES } }, 0x400, 0, "BIOS-e801",
          0x400ULL << 10 },
        // An end at 2^64 itself is no address either: the clean-up refuses
        // it, and so must the taking of the map.
        { { { 0, 0x1000, RAM }, { 0x100000, 0x100000, RAM }, { MAX64 - 0xfff, 0x1000, RES } },
          0x400, 0, "BIOS-e801", 0x400ULL << 10 },
    };
    // The working map is not reset between cases, so the comparison also shows that the fallback
    // starts from an empty map. A lone RAM entry counts as no usable map, as the clean-up refuses
    // fewer than two entries.
    for (const auto &c : cases) {
        struct e820entry map[E820MAX] = {};
        for (size_t i = 0; i < c.in.size(); i++)
            map[i] = { c.in[i].addr, c.in[i].size, c.in[i].type };
        u8 count = c.in.size();
        EXPECT_STREQ(e820_detail::memory_setup_from(map, &count, c.alt_mem_k, c.ext_mem_k), c.who);
        EXPECT_EQ(current(), (std::vector<ent>{ { 0, 0x9f000, RAM }, { 0x100000, c.high_size, RAM } }))
            << c.who;
    }
}

TEST_F(E820, SetupMemoryMapKeepsTheFirmwareView)
{
    // The three entries are valid but out of order, so sorting is visible in all three copies
    // compared below: the working map, the saved map and the boot block's own table.
    boot_params.e820_entries = 3;
    boot_params.e820_map[0] = { 0x100000, 0x7f00000, RAM };
    boot_params.e820_map[1] = { 0, 0x9fc00, RAM };
    boot_params.e820_map[2] = { 0x9fc00, 0x400, RES };
    setup_memory_map();
    const std::vector<ent> want = { { 0, 0x9fc00, RAM }, { 0x9fc00, 0x400, RES },
                                    { 0x100000, 0x7f00000, RAM } };
    EXPECT_EQ(current(), want);
    EXPECT_EQ(table(e820_saved.map, e820_saved.nr_map), want);
    EXPECT_EQ(boot_params.e820_entries, 3);
    EXPECT_EQ(table(boot_params.e820_map, 3), want) << "the block's table is cleaned in place";
    // The fixture leaves boot_params alone, so the entries would leak into later tests. The checks
    // above are EXPECT and not ASSERT, which means this line is reached even when one of them
    // fails.
    memset(&boot_params, 0, sizeof(boot_params));
}

TEST_F(E820, UpdateAndRemoveRanges)
{
    const std::vector<ent> base = { { 0, 0x9f000, RAM }, { 0x9f000, 0x1000, RES },
                                    { 0x100000, 0x100000, RAM }, { 0x300000, 0x100000, ACPI } };
    struct tcase {
        const char *name;
        bool remove;
        u64 start, size;
        u32 old_type, new_type;   // remove: new_type != 0 means check the type
        // Bytes that really changed, not the length of the range. For the update of
        // 0x90000-0x110000, RAM gives 0xf000 below 0x9f000 and 0x10000 above 0x100000, together
        // 0x1f000; the reserved page and the hole between them do not count.
        u64 bytes;
        std::vector<ent> out;     // after a clean-up
    } cases[] = {
        { "update inside one entry", false, 0x180000, 0x10000, RAM, RES, 0x10000,
          { { 0, 0x9f000, RAM }, { 0x9f000, 0x1000, RES }, { 0x100000, 0x80000, RAM },
            { 0x180000, 0x10000, RES }, { 0x190000, 0x70000, RAM },
            { 0x300000, 0x100000, ACPI } } },
        { "update the first page", false, 0, 0x1000, RAM, RES, 0x1000,
          { { 0, 0x1000, RES }, { 0x1000, 0x9e000, RAM }, { 0x9f000, 0x1000, RES },
            { 0x100000, 0x100000, RAM }, { 0x300000, 0x100000, ACPI } } },
        { "update across entries touches only the old type", false, 0x90000, 0x80000, RAM, KERN,
          0x1f000,
          { { 0, 0x90000, RAM }, { 0x90000, 0xf000, KERN }, { 0x9f000, 0x1000, RES },
            { 0x100000, 0x10000, KERN }, { 0x110000, 0xf0000, RAM },
            { 0x300000, 0x100000, ACPI } } },
        { "update a whole entry", false, 0x300000, 0x100000, ACPI, RAM, 0x100000,
          { { 0, 0x9f000, RAM }, { 0x9f000, 0x1000, RES }, { 0x100000, 0x100000, RAM },
            { 0x300000, 0x100000, RAM } } },
        { "update with a size past 2^64 is clamped", false, 0x1f0000, MAX64, RAM, RES, 0x10000,
          { { 0, 0x9f000, RAM }, { 0x9f000, 0x1000, RES }, { 0x100000, 0xf0000, RAM },
            { 0x1f0000, 0x10000, RES }, { 0x300000, 0x100000, ACPI } } },
        { "update of a hole changes nothing", false, 0x200000, 0x100000, RAM, RES, 0, base },
        { "remove RAM above 1.5 MiB", true, 0x180000, MAX64 - 0x180000, RAM, RAM, 0x80000,
          { { 0, 0x9f000, RAM }, { 0x9f000, 0x1000, RES }, { 0x100000, 0x80000, RAM },
            { 0x300000, 0x100000, ACPI } } },
        { "remove any type in the BIOS hole", true, 0xa0000 - 0x2000, 0x62000, 0, 0, 0x2000,
          { { 0, 0x9e000, RAM }, { 0x100000, 0x100000, RAM },
            { 0x300000, 0x100000, ACPI } } },
        { "remove strictly inside keeps both ends", true, 0x140000, 0x10000, RAM, RAM, 0x10000,
          { { 0, 0x9f000, RAM }, { 0x9f000, 0x1000, RES }, { 0x100000, 0x40000, RAM },
            { 0x150000, 0xb0000, RAM }, { 0x300000, 0x100000, ACPI } } },
        { "remove with the wrong type does nothing", true, 0x300000, 0x100000, RAM, RAM, 0, base },
    };
    for (const auto &c : cases) {
        load(base);
        // Both functions take the type to look for third, but the fourth argument differs: the new
        // type for an update, and for a removal whether the type is checked at all. Without that
        // check RAM and reserved entries go alike, as in the BIOS hole case.
        u64 bytes = c.remove ? e820_remove_range(c.start, c.size, c.old_type, c.new_type != 0)
                             : e820_update_range(c.start, c.size, c.old_type, c.new_type);
        EXPECT_EQ(bytes, c.bytes) << c.name;
        // The expected maps are sorted and merged, a state that the range functions themselves do
        // not promise, so the clean-up has to run before the comparison.
        clean();
        EXPECT_EQ(current(), c.out) << c.name;
    }
}

// Pieces that do not fit a full table are dropped, never written past it.
TEST_F(E820, FullTableDropsNewEntries)
{
    e820.nr_map = 0;
    for (u32 i = 0; i < E820_X_MAX; i++)
        e820_add_region((u64)i << 20, 0x80000, RAM);
    // The table is full at this point, so the count and the last entry must both stay as the loop
    // left them.
    e820_add_region(0x7fff0000, 0x1000, RES);
    EXPECT_EQ(e820.nr_map, (u32)E820_X_MAX);
    EXPECT_EQ(e820.map[E820_X_MAX - 1].addr, (u64)(E820_X_MAX - 1) << 20);
    // The range lies inside the first entry, 0-0x80000, so a split would need room for the changed
    // middle and for the part behind it.
    e820_update_range(0x10000, 0x1000, RAM, RES);  // splits an entry: both pieces dropped
    EXPECT_EQ(e820.nr_map, (u32)E820_X_MAX);
}

// Holes that split RAM into more pieces than the table holds: the clean-up
// keeps the lowest ones, sorted, and stops at the table's end (the rest is
// reported, never written past the table).
TEST_F(E820, CleanUpOfTooManyPiecesKeepsTheLowest)
{
    e820.nr_map = 0;
    e820_add_region(0, 0x10000000, RAM);
    // The holes run from 16 MiB in steps of 2 MiB, the last at 0x9a00000 and so still inside the
    // 256 MiB of RAM. 70 separate holes leave 71 pieces of RAM, 141 entries in total, which must
    // stay above the table's capacity for this test to have an effect.
    for (u32 i = 0; i < 70; i++)
        e820_add_region(0x1000000 + (u64)i * 0x200000, 0x1000, RES);
    clean();
    ASSERT_EQ(e820.nr_map, (u32)E820_X_MAX);
    for (u32 i = 0; i < e820.nr_map; i++) {
        // RAM starts at 0 and the holes never touch, so the types alternate, with RAM at the even
        // places. Together with the check that each entry starts where the one before ends, this
        // shows that no piece was skipped in the middle.
        EXPECT_EQ(e820.map[i].type, i % 2 ? RES : RAM) << i;
        if (i) {
            EXPECT_EQ(e820.map[i].addr, e820.map[i - 1].addr + e820.map[i - 1].size) << i;
        }
    }
    EXPECT_EQ(e820.map[E820_X_MAX - 1].addr, 0x1000000 + (u64)(E820_X_MAX / 2) * 0x200000 - 0x200000 + 0x1000);
}

TEST_F(E820, CoverageQueries)
{
    // Not cleaned on purpose of the cases below: the clean-up would merge the two touching RAM
    // entries at 0x200000, and the queries that cross that border would then meet a single entry.
    load({ { 0, 0x9f000, RAM }, { 0x9f000, 0x1000, RES }, { 0x100000, 0x100000, RAM },
           { 0x200000, 0x100000, RAM }, { 0x400000, 0x1000, ACPI } });
    // The end is exclusive, so a range that merely touches an entry does not overlap it. Type 0
    // matches every type: 0-0xa0000 is fully mapped for type 0, but not for RAM, because its last
    // page is reserved.
    struct { u64 s, e; u32 type; int all, any; } cases[] = {
        { 0, 0x9f000, RAM, 1, 1 },
        { 0, 0xa0000, RAM, 0, 1 },
        { 0, 0xa0000, 0, 1, 1 },
        { 0x100000, 0x300000, RAM, 1, 1 },          // across two touching entries
        { 0x1ff000, 0x201000, RAM, 1, 1 },
        { 0x280000, 0x401000, RAM, 0, 1 },
        { 0x300000, 0x400000, 0, 0, 0 },            // a hole
        { 0x3ff000, 0x400000, ACPI, 0, 0 },         // touches the entry's start only
        { 0x401000, 0x402000, ACPI, 0, 0 },         // touches its end only
        { 0x400000, 0x401000, RES, 0, 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(e820_all_mapped(c.s, c.e, c.type), c.all) << std::hex << c.s << "-" << c.e;
        EXPECT_EQ(e820_any_mapped(c.s, c.e, c.type), c.any) << std::hex << c.s << "-" << c.e;
    }
}

TEST_F(E820, EndOfRam)
{
    // Results are page frame numbers, the end address shifted right by 12 and rounded down:
    // 0x100800 gives 0x100. The low value stops at 4 GiB, frame 0x100000, and the other at frame
    // 0x1000000 (64 GiB), although the RAM in the third map ends above that. Other types do not
    // count, so a map without RAM gives 0.
    struct { std::vector<ent> map; unsigned long ram, low; } cases[] = {
        { { { 0, 0x9f000, RAM }, { 0x100000, 0x7f00000, RAM }, { 0xfffc0000, 0x40000, RES } },
          0x8000, 0x8000 },
        { { { 0, 0x9f000, RAM }, { 0x100000, 0xdff00000, RAM }, { 0x100000000ULL, 0x20000000, RAM } },
          0x120000, 0xe0000 },
        { { { 0, 0x9f000, RAM }, { 0x100000, 0x1100000000ULL, RAM } }, 0x1000000, 0x100000 },
        { { { 0, 0x9f000, RAM }, { 0x100000, 0x800, RAM }, { 0x200000, 0x800, KERN } }, 0x100, 0x100 },
        { { { 0x1000, 0x1000, RES } }, 0, 0 },
    };
    for (const auto &c : cases) {
        load(c.map);
        EXPECT_EQ(e820_end_of_ram_pfn(), c.ram);
        EXPECT_EQ(e820_end_of_low_ram_pfn(), c.low);
    }
}

TEST_F(E820, PciGap)
{
    // The gap is searched below 4 GiB. In the first map it runs from the end of RAM at 0x7fff0000
    // to the reserved entry at 0xfec00000, which makes 0x7ec10000 bytes.
    struct { std::vector<ent> map; unsigned long start, size; } cases[] = {
        { { { 0, 0x7fff0000, RAM }, { 0xfec00000, 0x1400000, RES } }, 0x7fff0000, 0x7ec10000 },
        // Two equal gaps: the lower one.
        { { { 0, 0x10000000, RAM }, { 0x20000000, 0x10000000, RES },
            { 0x40000000, 0xc0000000, RES } }, 0x10000000, 0x10000000 },
        // Nothing of at least 4 MiB: the default.
        { { { 0, 0xfff00000, RAM }, { 0xfff00000, 0x100000, RES } }, 0x10000000, 0x400000 },
        // RAM above 4 GiB does not count; the gap reaches 4 GiB.
        { { { 0, 0x80000000, RAM }, { 0x100000000ULL, 0x40000000, RAM } }, 0x80000000, 0x80000000 },
    };
    for (const auto &c : cases) {
        load(c.map);
        e820_setup_gap();
        EXPECT_EQ(pci_mem_start, c.start);
        // Both values go in as defaults and are replaced when a gap is found. In the full map none
        // is, so the size stays 0x400000, which is what that case expects.
        unsigned long start = 0x10000000, size = 0x400000;
        e820_search_gap(&start, &size, 0, 0x100000000ULL);
        EXPECT_EQ(size, c.size) << std::hex << c.start;
    }
}

// Option text is modified in place by the parsers: each case gets a copy.
int run_option(int (*fn)(char *), const char *text)
{
    // A null text stands for an option given without a value. It has to be passed on as it is,
    // since building a std::string from a null pointer is undefined.
    if (!text)
        return fn(nullptr);
    std::string copy(text);
    // The copy ends with this call, so a parser must not keep a pointer into the text.
    return fn(copy.data());
}

TEST_F(E820, MemOption)
{
    const std::vector<ent> fw = { { 0, 0x9f000, RAM }, { 0x100000, 0x3ff00000, RAM },
                                  { 0xfffc0000, 0x40000, RES } };
    // A limit takes away RAM above it and leaves other types, so the reserved entry below 4 GiB
    // survives "512M". "20M" is 0x1400000 and leaves 0x1300000 bytes above 1 MiB; "17M" is
    // refused, and a refused limit must leave the firmware's map whole.
    struct { const char *arg; int ret; std::vector<ent> out; } cases[] = {
        { "512M", 0, { { 0, 0x9f000, RAM }, { 0x100000, 0x1ff00000, RAM },
                             { 0xfffc0000, 0x40000, RES } } },
        { "0", -EINVAL, fw },
        { "", -EINVAL, fw },
        { "junk", -EINVAL, fw },
        { nullptr, -EINVAL, fw },
        { "nopentium", 0, fw },
        { "640k", -EINVAL, fw },                // nothing left beyond the kernel
        { "17M", -EINVAL, fw },
        { "20M", 0, { { 0, 0x9f000, RAM }, { 0x100000, 0x1300000, RAM },
                      { 0xfffc0000, 0x40000, RES } } },
    };
    for (const auto &c : cases) {
        SetUp();
        load(fw);
        EXPECT_EQ(run_option(parse_memopt, c.arg), c.ret) << (c.arg ? c.arg : "(none)");
        finish_e820_parsing();          // cleans only a user map
        EXPECT_EQ(current(), c.out) << (c.arg ? c.arg : "(none)");
    }
}

// A size of 0 changes nothing, but the map is still the user's: cleaned
// (here: sorted and merged) like any user map. Without a value it is not.
TEST_F(E820, MemOptionWithoutSizeStillCleansTheMap)
{
    // Unsorted, and with two RAM entries that meet at 0x20000000, so that a clean-up is visible.
    // With an already clean map both outcomes would look the same.
    const std::vector<ent> fw = { { 0x100000, 0x1ff00000, RAM }, { 0x20000000, 0x20000000, RAM },
                                  { 0, 0x9f000, RAM } };
    const std::vector<ent> cleaned = { { 0, 0x9f000, RAM }, { 0x100000, 0x3ff00000, RAM } };
    struct { const char *arg; std::vector<ent> out; } cases[] = {
        { "0", cleaned },
        { "junk", cleaned },
        { nullptr, fw },
    };
    for (const auto &c : cases) {
        SetUp();
        load(fw);
        EXPECT_EQ(run_option(parse_memopt, c.arg), -EINVAL) << (c.arg ? c.arg : "(none)");
        finish_e820_parsing();
        EXPECT_EQ(current(), c.out) << (c.arg ? c.arg : "(none)");
    }
}

TEST_F(E820, MemmapOption)
{
    const std::vector<ent> fw = { { 0, 0x9f000, RAM }, { 0x100000, 0x7f00000, RAM } };
    // The sign between size and address picks the type: @ for RAM, $ for reserved, # for ACPI; a
    // size alone is a limit. Numbers are not rounded to pages: 4200 is 0x1068, so "4200$0x1234567"
    // covers 0x1234567 up to 0x12355cf and splits the RAM around it.
    struct { const char *arg; std::vector<ent> out; } cases[] = {
        { "exactmap,640K@0,1G@1M", { { 0, 0xa0000, RAM }, { 0x100000, 0x40000000, RAM } } },
        { "64K$0x9000000", { { 0, 0x9f000, RAM }, { 0x100000, 0x7f00000, RAM },
                              { 0x9000000, 0x10000, RES } } },
        { "1M#0x7000000", { { 0, 0x9f000, RAM }, { 0x100000, 0x6f00000, RAM },
                            { 0x7000000, 0x100000, ACPI }, { 0x7100000, 0xf00000, RAM } } },
        { "20M", { { 0, 0x9f000, RAM }, { 0x100000, 0x1300000, RAM } } },
        { "64K$0x9000000trailing,nonsense,,@", { { 0, 0x9f000, RAM }, { 0x100000, 0x7f00000, RAM },
                                                 { 0x9000000, 0x10000, RES } } },
        { "4K@0x200000", fw },      // RAM over RAM: merged away
        // Items without a number are ignored, suffix letters included.
        { "garbage", fw },
        { "kitten", fw },
        { "M", fw },
        { "M$0x1000000,k@0", fw },
        // Hostile sizes: a limit with nothing beyond the kernel is refused;
        // a map that leaves start-up no RAM of its own (none below 1 MiB
        // for the trampoline, or none beside the kernel), or one whose
        // entry wraps, gives way to the firmware's map.
        { "0", fw },
        { "16M", fw },
        { "exactmap", fw },
        { "exactmap,16M@16M", fw },
        { "exactmap,640K@0,1M@16M", fw },
        { "99999G$0", fw },
        { "0xffffffffffffffff$0x1000", fw },
        { "0$0x2000000,0#0x3000000,0@0x4000000", fw },
        { "4200$0x1234567", { { 0, 0x9f000, RAM }, { 0x100000, 0x1134567, RAM },
                              { 0x1234567, 0x1068, RES }, { 0x12355cf, 0x6dcaa31, RAM } } },
        // RAM claimed over the video/ROM window or the APIC and firmware
        // window is refused; elsewhere it is the user's word.
        { "99999G@0", fw },
        { "1M@0", fw },
        { "1G@3G", fw },
        { "256M@2G", { { 0, 0x9f000, RAM }, { 0x100000, 0x7f00000, RAM },
                       { 0x80000000, 0x10000000, RAM } } },
    };
    // Each also with setup-data records, whose marking cleans the map the
    // options left and copies it over the saved one before the map is
    // judged: the fallback is still the map from before the options.
    for (bool setup_data : { false, true }) {
        for (const auto &c : cases) {
            SetUp();
            load(fw);
            memcpy(&e820_saved, &e820, sizeof(e820));     // the firmware's map, as at start-up
            EXPECT_EQ(run_option(parse_memmap_opt, c.arg), 0) << c.arg;
            if (setup_data) {
                // The result is ignored because "exactmap" alone leaves an empty map, which the
                // clean-up refuses. The copy into the saved map follows regardless, so the
                // fallback cannot be taken from there.
                sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
                memcpy(&e820_saved, &e820, sizeof(e820));
            }
            finish_e820_parsing();
            EXPECT_EQ(current(), c.out) << c.arg << (setup_data ? " (setup data)" : "");
            // When the outcome is the firmware's map, the saved copy must match it too; restoring
            // the working map alone would leave the user's rejected entries in e820_saved.
            if (c.out == fw) {
                EXPECT_EQ(table(e820_saved.map, e820_saved.nr_map), fw) << c.arg;
            }
        }
    }

    // exactmap records the old end of RAM for crash dumps.
    SetUp();
    load(fw);
    EXPECT_EQ(run_option(parse_memmap_opt, "exactmap,1M@0,4M@16M"), 0);
    // RAM ended at 0x8000000 before the option, which is frame 0x8000. finish_e820_parsing() has
    // not run here, so the value must be recorded while the option is parsed, before the old
    // entries are gone.
    EXPECT_EQ(saved_max_pfn, 0x8000u);
}


TEST_F(E820, FillsBootAllocatorWithUsableRanges)
{
    // RAM ends and the KERN entry begins in the middle of a page, at 0x7fe0800. The two have to be
    // joined before the ends are cut to whole pages, or page 0x7fe0000 would be lost. The end at
    // 0x9fc00 has no such neighbour and is cut to 0x9f000.
    load({ { 0, 0x9fc00, RAM }, { 0x9fc00, 0x400, RES }, { 0xf0000, 0x10000, RES },
           { 0x100000, 0x7ee0800, RAM }, { 0x7fe0800, 0x1f800, KERN }, { 0x8000000, 0x1000, ACPI } });
    memblock_x86_fill();
    // Fatal on failure, as the lines below index the first two regions.
    ASSERT_EQ(memblock.memory.cnt, 2u);
    EXPECT_EQ(memblock.memory.regions[0].base, 0u);
    EXPECT_EQ(memblock.memory.regions[0].size, 0x9f000u);
    EXPECT_EQ(memblock.memory.regions[1].base, 0x100000u);
    EXPECT_EQ(memblock.memory.regions[1].size, 0x7f00000u);
    EXPECT_EQ(memblock.memory.total_size, 0x9f000u + 0x7f00000);
}

TEST_F(E820, EarlyReserveUpdatesTheSavedMap)
{
    load({ { 0, 0x9f000, RAM }, { 0x100000, 0x1f00000, RAM } });
    // The reservation is written to the saved map, so that needs the same entries as the working
    // one; the fixture left it empty.
    memcpy(&e820_saved, &e820, sizeof(e820));
    // Has to come before the reservation, which takes its memory from the ranges the boot
    // allocator knows. The highest fitting page is expected: RAM ends at 0x2000000, so the address
    // is 0x1fff000.
    memblock_x86_fill();
    u64 addr = early_reserve_e820(0x1000, 0x1000);
    ASSERT_EQ(addr, 0x2000000u - 0x1000);
    EXPECT_TRUE(memblock_is_reserved(addr));
    EXPECT_EQ(table(e820_saved.map, e820_saved.nr_map),
              (std::vector<ent>{ { 0, 0x9f000, RAM }, { 0x100000, 0x1eff000, RAM },
                                 { addr, 0x1000, RES } }));
    EXPECT_EQ(current()[1], (ent{ 0x100000, 0x1f00000, RAM })) << "the working map is untouched";
}

} // namespace

// Free ranges the resource allocator offers lose the first megabyte, the
// firmware's flash and what the map describes: the larger outer side stays
// (the upper one on a tie), a range inside an entry comes out empty.
TEST_F(E820, FreeRangesLoseTheReservations)
{
    // The last entry ends at 2^64, where address plus size wraps to 0. The clean-up would refuse
    // such a map, so it is loaded as it stands, and the clipping has to cope with that end.
    load({ { 0, 0x9f000, RAM }, { 0x100000, 0x7f00000, RAM }, { 0x10000000, 0x1000000, RES },
           { 0xfffc0000, 0x40000, RES }, { 0xffffffff00000000ULL, 0x100000000ULL, RES } });
    struct tcase {
        const char *name;
        unsigned long flags;
        u64 start, end;
        // Resource ends are inclusive, so clipping below the entry at 0x10000000 gives 0xfffffff.
        // In the first case the range lies inside RAM that ends at 0x8000000: nothing is left on
        // either side, the start moves to 0x8000000 while the end stays at 0x200000, and start
        // above end marks the range as empty.
        u64 out_start, out_end;   // out_start > out_end: empty
    } cases[] = {
        { "inside an entry: tie keeps the side above", IORESOURCE_MEM, 0x1000, 0x200000,
          0x8000000, 0x200000 },
        { "reaching past an entry's end", IORESOURCE_MEM, 0x7f00000, 0x9000000, 0x8000000,
          0x9000000 },
        { "the part below is larger", IORESOURCE_MEM, 0x8000000, 0x10800000, 0x8000000,
          0xfffffff },
        { "the flash below 4 GiB", IORESOURCE_MEM, 0x20000000, 0xffffffff, 0x20000000,
          0xffdfffff },
        { "an entry at the top of the address space", IORESOURCE_MEM, 0xffffffff10000000ULL,
          0xffffffff20000000ULL, MAX64, MAX64 - 1 },
        { "ports are left alone", IORESOURCE_IO, 0x0, 0xffff, 0x0, 0xffff },
    };
    for (const auto &c : cases) {
        struct resource r = {};
        r.start = c.start;
        r.end = c.end;
        r.flags = c.flags;
        e820_detail::remove_reservations(&r);
        EXPECT_EQ(r.start, c.out_start) << c.name;
        EXPECT_EQ(r.end, c.out_end) << c.name;
    }
}
