// Memory type lookups over fabricated register states (fixed ranges,
// overlapping variable ranges, regions crossing register edges, the AMD
// top of memory), and the boot-time clean-up: a firmware layout rewritten
// into fewer registers that give every address the same type, the layouts
// it leaves alone, and trimming of RAM that no range caches.
#include <gtest/gtest.h>
#include <tovra/string.h>
#include <vector>
#include <x86/e820.h>
#include "mtrr.h"

extern "C" {
// The core's and the generic driver's parts that the code under test reads.
unsigned int num_var_ranges;
u64 size_or_mask, size_and_mask;
int changed_by_mtrr_cleanup;
const struct mtrr_ops *mtrr_if;
extern int enable_mtrr_cleanup;
extern int disable_mtrr_trim;
extern u64 mtrr_chunk_size, mtrr_gran_size;

void fill_mtrr_var_range(unsigned int index, u32 base_lo, u32 base_hi, u32 mask_lo, u32 mask_hi)
{
    mtrr_state.var_ranges[index] = { base_lo, base_hi, mask_lo, mask_hi };
}

// The generic driver's read, of the saved state.
static void state_get(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    const struct mtrr_var_range &r = mtrr_state.var_ranges[reg];
    if (!(r.mask_lo & 0x800)) {
        *base = *size = 0;
        *type = 0;
        return;
    }
    u64 mask = ((u64)r.mask_hi << 20 | r.mask_lo >> 12) | size_or_mask;
    *size = (unsigned long)-mask;
    *base = r.base_hi << 20 | r.base_lo >> 12;
    *type = r.base_lo & 0xff;
}

const struct mtrr_ops generic_mtrr_ops = { 0, 1, nullptr, nullptr, state_get, nullptr, nullptr, nullptr };
}

namespace {

constexpr unsigned int BITS = 36;
constexpr u8 UC = MTRR_TYPE_UNCACHABLE, WC = MTRR_TYPE_WRCOMB, WT = MTRR_TYPE_WRTHROUGH,
             WP = MTRR_TYPE_WRPROT, WB = MTRR_TYPE_WRBACK;

struct var {
    u64 base, size;
    u8 type;
};

// A machine with 8 variable registers, 36 address bits and the given
// default type and ranges; fixed ranges present and, below 1 MiB,
// write-back up to 0xA0000, uncachable to 0xC0000, write-protect above.
void set_state(u8 def, std::initializer_list<var> vars, u8 enabled = 3)
{
    memset(&mtrr_state, 0, sizeof(mtrr_state));
    num_var_ranges = 8;
    size_or_mask = ~((1ULL << (BITS - 12)) - 1);
    size_and_mask = ~size_or_mask & 0xfffff00000ULL;
    mtrr_if = &generic_mtrr_ops;
    mtrr_tom2 = 0;
    mtrr_state_set = 1;
    mtrr_state.def_type = def;
    mtrr_state.enabled = enabled;
    mtrr_state.have_fixed = 1;
    for (int i = 0; i < MTRR_NUM_FIXED_RANGES; i++)
        mtrr_state.fixed_ranges[i] = i < 8 + 8 ? WB : (i < 24 ? UC : WP);
    int i = 0;
    for (const var &v : vars) {
        u64 base = v.base | v.type;
        u64 mask = (((1ULL << BITS) - 1) & ~(v.size - 1)) | 0x800;
        fill_mtrr_var_range(i++, (u32)base, (u32)(base >> 32), (u32)mask, (u32)(mask >> 32));
    }
}

constexpr u64 M = 1ULL << 20, G = 1ULL << 30;

TEST(MtrrTypeLookup, TypesOfRegionsOverFixedAndVariableRanges)
{
    set_state(UC, { { 0, 2 * G, WB }, { 0x70000000, 256 * M, UC }, { 0x10000000, 256 * M, WT },
                    { 0x40000000, M, WC } });
    mtrr_state.fixed_ranges[8 + 7] = WT;    // the 16 KiB granule at 0x9C000
    struct {
        u64 start, end;
        u8 type;
    } cases[] = {
        { 0x9f000, 0xa0000, WT },               // inside the granule at 0x9C000
        { 0x9c000, 0x200000, WT },              // below 1 MiB the start's fixed type decides
        { 0x90000, 0x91000, WB },
        { 0xa0000, 0xa1000, UC },
        { 0xc8000, 0xc9000, WP },
        { 0x100000, 0x200000, WB },
        { 0x10000000, 0x10001000, WT },         // write-through over write-back
        { 0x0ffff000, 0x10001000, WT },         // crossing into it
        { 0x1ffff000, 0x20001000, WT },         // crossing out of it
        { 0x40000000, 0x40001000, UC },         // write-combining over write-back
        { 0x3ffff000, 0x40001000, UC },
        { 0x70000000, 0x70001000, UC },
        { 0x6ffff000, 0x6fffffff, WB },
        { 0x7ffff000, 0x80001000, UC },         // off the end into the default
        { 0x80000000, 0x80001000, UC },
        { 0x100000, 0x80000000, UC },           // everything
    };
    for (const auto &c : cases)
        EXPECT_EQ(mtrr_type_lookup(c.start, c.end), c.type) << std::hex << c.start << "-" << c.end;
}

TEST(MtrrTypeLookup, EnableBitsDefaultTypeAndTopOfMemory)
{
    set_state(WB, { { 0x80000000, 2 * G, UC } });
    EXPECT_EQ(mtrr_type_lookup(0x100000, 0x101000), WB) << "no register: the default";
    EXPECT_EQ(mtrr_type_lookup(0x7ffff000, 0x80001000), UC) << "into uncachable";
    EXPECT_EQ(mtrr_type_lookup(0x80000000, 0x80001000), UC);

    set_state(UC, { { 0, G, WB } }, 2);
    EXPECT_EQ(mtrr_type_lookup(0x9f000, 0xa0000), WB) << "fixed ranges off: the variable ones";
    EXPECT_EQ(mtrr_type_lookup(0xa0000, 0xa1000), WB);
    set_state(UC, { { 0, G, WB } }, 1);
    EXPECT_EQ(mtrr_type_lookup(0x200000, 0x201000), UC) << "variable ranges off: the default";
    EXPECT_EQ(mtrr_type_lookup(0xa0000, 0xa1000), UC) << "fixed ones still on";
    set_state(UC, { { 0, G, WB } }, 0);
    EXPECT_EQ(mtrr_type_lookup(0x200000, 0x201000), MTRR_TYPE_INVALID) << "all off";
    set_state(UC, { { 0, G, WB } });
    mtrr_state_set = 0;
    EXPECT_EQ(mtrr_type_lookup(0x200000, 0x201000), MTRR_TYPE_INVALID) << "never read";

    set_state(UC, { { 0, 2 * G, WB } });
    mtrr_tom2 = 8 * G;
    EXPECT_EQ(mtrr_type_lookup(4 * G, 4 * G + 0x1000), WB) << "below TOM2";
    EXPECT_EQ(mtrr_type_lookup(8 * G - 0x1000, 8 * G), WB);
    EXPECT_EQ(mtrr_type_lookup(8 * G, 8 * G + 0x1000), UC) << "at TOM2";
    EXPECT_EQ(mtrr_type_lookup(3 * G, 3 * G + 0x1000), UC) << "below 4 GiB";
}

// Every 64 KiB below the limit: the type the registers give.
std::vector<u8> types_below(u64 limit)
{
    std::vector<u8> v;
    for (u64 a = 0x100000; a < limit; a += 0x10000)
        v.push_back(mtrr_type_lookup(a, a + 0x10000));
    return v;
}

unsigned int registers_used()
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < num_var_ranges; i++)
        n += (mtrr_state.var_ranges[i].mask_lo & 0x800) != 0;
    return n;
}

// The variable registers in use, as their state reads back.
struct used_range {
    unsigned int reg;
    unsigned long base, size;
    mtrr_type type;
};
std::vector<used_range> used_ranges()
{
    std::vector<used_range> v;
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        used_range r = { i, 0, 0, 0 };
        state_get(i, &r.base, &r.size, &r.type);
        if (r.size)
            v.push_back(r);
    }
    return v;
}

struct MtrrCleanup : ::testing::Test {
    void SetUp() override
    {
        enable_mtrr_cleanup = 1;
        disable_mtrr_trim = 0;
        mtrr_chunk_size = 256 * M;
        mtrr_gran_size = 0;
        changed_by_mtrr_cleanup = 0;
    }
    void TearDown() override { enable_mtrr_cleanup = 0; }
};

// Firmware that spends five registers on 3.5 GiB of write-back less a
// 64 MiB hole and leaves 4 GiB up uncached, with an uncachable register.
void fragmented_firmware()
{
    set_state(UC, { { 0, 2 * G, WB }, { 2 * G, G, WB }, { 3 * G, 256 * M, WB },
                    { 3 * G + 256 * M, 256 * M, WB }, { 0x40000000, 64 * M, UC } });
}

TEST_F(MtrrCleanup, RewritesFirmwareRangesIntoFewerRegistersOfTheSameTypes)
{
    fragmented_firmware();
    std::vector<u8> before = types_below(4 * G);
    unsigned int used = registers_used();
    ASSERT_EQ(mtrr_cleanup(BITS), 1);
    EXPECT_LT(registers_used(), used);
    EXPECT_EQ(types_below(4 * G), before) << "every address keeps its type";
    // Only write-back and uncachable registers, all valid and aligned.
    for (const used_range &r : used_ranges()) {
        EXPECT_TRUE(r.type == WB || r.type == UC) << r.reg;
        EXPECT_EQ(r.size & (r.size - 1), 0UL) << r.reg;
        EXPECT_EQ(r.base & (r.size - 1), 0UL) << r.reg;
    }
}

TEST_F(MtrrCleanup, AGoodGranularityAndChunkFromTheOptionsAreTaken)
{
    fragmented_firmware();
    std::vector<u8> before = types_below(4 * G);
    mtrr_gran_size = 64 * M;
    mtrr_chunk_size = 512 * M;
    ASSERT_EQ(mtrr_cleanup(BITS), 1);
    EXPECT_EQ(types_below(4 * G), before);
}

// A range starting off the granularity is written from its first granule:
// whole granules, no smaller blocks to fill the registers.
TEST_F(MtrrCleanup, ARangeOffTheGranularityStartsAtItsFirstGranule)
{
    set_state(UC, { { 0, 2 * G, WB }, { 2 * G + 32 * M, 32 * M, WB },
                    { 2 * G + 64 * M, 64 * M, WB }, { 3 * G, 64 * M, UC } });
    mtrr_gran_size = 64 * M;
    mtrr_chunk_size = 64 * M;
    ASSERT_EQ(mtrr_cleanup(BITS), 1);
    for (const used_range &r : used_ranges()) {
        EXPECT_EQ((u64)r.base % (64 * M >> 12), 0u) << r.reg;
        EXPECT_EQ((u64)r.size % (64 * M >> 12), 0u) << r.reg;
    }
    EXPECT_EQ(registers_used(), 2u);
    EXPECT_EQ(mtrr_type_lookup(2 * G + 64 * M, 2 * G + 128 * M), WB);
    EXPECT_EQ(mtrr_type_lookup(2 * G + 32 * M, 2 * G + 64 * M), UC) << "less than a granule";
}

TEST_F(MtrrCleanup, LayoutsItMustNotTouchStayAsTheyAre)
{
    struct {
        const char *what;
        u8 def;
        std::initializer_list<var> vars;
        int enable;
    } cases[] = {
        { "default type write-back", WB, { { 0x80000000, 2 * G, UC }, { 0, G, WB } }, 1 },
        { "no uncachable register", UC, { { 0, 2 * G, WB }, { 2 * G, G, WB } }, 1 },
        { "a write-through register", UC, { { 0, 2 * G, WB }, { 0x40000000, 64 * M, UC },
                                            { 0x10000000, 16 * M, WT } }, 1 },
        { "clean-up not enabled", UC, { { 0, 2 * G, WB }, { 2 * G, G, WB },
                                        { 0x40000000, 64 * M, UC } }, 0 },
    };
    for (const auto &c : cases) {
        set_state(c.def, c.vars);
        enable_mtrr_cleanup = c.enable;
        struct mtrr_state_type saved = mtrr_state;
        EXPECT_EQ(mtrr_cleanup(BITS), 0) << c.what;
        EXPECT_EQ(memcmp(&saved, &mtrr_state, sizeof(saved)), 0) << c.what;
    }
}

u64 ram_end()
{
    u64 end = 0;
    for (u32 i = 0; i < e820.nr_map; i++)
        if (e820.map[i].type == E820_RAM && e820.map[i].addr + e820.map[i].size > end)
            end = e820.map[i].addr + e820.map[i].size;
    return end;
}

u64 ram_total()
{
    u64 sum = 0;
    for (u32 i = 0; i < e820.nr_map; i++)
        if (e820.map[i].type == E820_RAM)
            sum += e820.map[i].size;
    return sum;
}

TEST_F(MtrrCleanup, RamNoRangeCachesIsTrimmedFromTheMap)
{
    struct {
        const char *what;
        std::initializer_list<var> vars;
        u64 lost;           // bytes of RAM trimmed
    } cases[] = {
        { "all covered", { { 0, 4 * G, WB }, { 0xc0000000, G, UC } }, 0 },
        { "the top", { { 0, 2 * G, WB }, { 0x40000000, 64 * M, UC } }, G + 64 * M },
        { "a hole and the top", { { 0, 2 * G, WB }, { 0x40000000, 64 * M, UC },
                                  { 0x10000000, 256 * M, UC } }, G + 64 * M + 256 * M },
        { "write-protect among them", { { 0, 2 * G, WB }, { 0x40000000, 64 * M, WP } }, 0 },
        { "no write-back at all", { { 0x40000000, 64 * M, UC } }, 0 },
    };
    for (const auto &c : cases) {
        set_state(UC, c.vars);
        memset(&e820, 0, sizeof(e820));
        e820_add_region(0, 0x9f000, E820_RAM);
        e820_add_region(0x100000, 3 * G - 0x100000, E820_RAM);
        u64 before = ram_total();
        EXPECT_EQ(mtrr_trim_uncached_memory((unsigned long)(3 * G >> 12)), c.lost ? 1 : 0) << c.what;
        EXPECT_EQ(before - ram_total(), c.lost) << c.what;
    }
    // Trimming stops at the last write-back page.
    set_state(UC, { { 0, 2 * G, WB }, { 0x40000000, 64 * M, UC } });
    memset(&e820, 0, sizeof(e820));
    e820_add_region(0x100000, 3 * G - 0x100000, E820_RAM);
    disable_mtrr_trim = 1;
    EXPECT_EQ(mtrr_trim_uncached_memory((unsigned long)(3 * G >> 12)), 0) << "disable_mtrr_trim";
    disable_mtrr_trim = 0;
    EXPECT_EQ(mtrr_trim_uncached_memory((unsigned long)(3 * G >> 12)), 1);
    EXPECT_EQ(ram_end(), 2 * G);
}

} // namespace
