// At boot, firmware's variable ranges rewritten into an equivalent layout
// that needs fewer registers, and RAM that no range caches left out of the
// memory map. Reads the registers through the driver only, so that it runs
// on the host too.
#include "mtrr.h"
#include <x86/e820.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/string.h>

// Reads the variable ranges, tries other register layouts for them in memory, and hands a chosen
// one to fill_mtrr_var_range. mtrr_cleanup derives the covered pages in range; x86_setup_var_mtrrs
// then overwrites range_state for each candidate, and mtrr_calc_range_state recomputes the
// coverage from it and scores it in result. Because range_state is shared scratch space, the
// winning layout has to be built again before set_var_mtrr_all. mtrr_trim_uncached_memory reads
// the registers afresh and turns RAM outside the covered ranges into reserved memory.
#define RANGE_NUM   256
// One slot per pair tried by mtrr_cleanup: 16 granularities from 64 KiB to 2 GiB, each with the
// chunk sizes from itself upwards, so 16 + 15 + ... + 1 = 136.
#define NUM_RESULT  136
// Shift between page numbers and KiB: with 4 KiB pages it is 2, so page 5 starts at 20 KiB.
#define PSHIFT      (PAGE_SHIFT - 10)

extern "C" {

struct var_mtrr_range_state {
    unsigned long base_pfn;
    unsigned long size_pfn;
    mtrr_type type;
};

struct mtrr_cleanup_result {
    unsigned long gran_sizek;
    unsigned long chunk_sizek;
    // KiB by which the candidate's coverage differs from the firmware's; when bad is set this may
    // be a gain instead of a loss.
    unsigned long lose_cover_sizek;
    unsigned int num_reg;
    int bad;
};

// The layout being built, in KiB.
struct var_mtrr_state {
    // The range held back here is not written until the next one is known, because its rounded
    // block may reach into that one.
    unsigned long range_startk;
    unsigned long range_sizek;
    unsigned long chunk_sizek;
    unsigned long gran_sizek;
    // Next free register, and so also the number used so far.
    unsigned int reg;
};

// Holds either what the registers contain or the candidate being tried, one entry per register;
// each new candidate wipes it.
struct var_mtrr_range_state range_state[RANGE_NUM];
// The firmware's coverage in pages, the reference that candidates are compared with.
struct range range[RANGE_NUM];
int nr_range;
unsigned long range_sums;
struct mtrr_cleanup_result result[NUM_RESULT];
// Smallest loss in pages seen for each number of registers used, taken from candidates that are
// not bad.
unsigned long min_loss_pfn[RANGE_NUM];
u64 mtrr_chunk_size = 256ULL << 20;
// While this is zero mtrr_cleanup goes straight to the search, even though the chunk size has a
// default.
u64 mtrr_gran_size;
unsigned long nr_mtrr_spare_reg = 1;
int enable_mtrr_cleanup;
int debug_print;
int disable_mtrr_trim;

#define Dprintk(x...) do { if (debug_print) printk(KERN_DEBUG x); } while (0)

static int __init disable_mtrr_cleanup_setup(char *str)
{
    enable_mtrr_cleanup = 0;
    return 0;
}
early_param("disable_mtrr_cleanup", disable_mtrr_cleanup_setup);

static int __init enable_mtrr_cleanup_setup(char *str)
{
    enable_mtrr_cleanup = 1;
    return 0;
}
early_param("enable_mtrr_cleanup", enable_mtrr_cleanup_setup);

static int __init mtrr_cleanup_debug_setup(char *str)
{
    debug_print = 1;
    return 0;
}
early_param("mtrr_cleanup_debug", mtrr_cleanup_debug_setup);

static int __init disable_mtrr_trim_setup(char *str)
{
    disable_mtrr_trim = 1;
    return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

static int __init parse_mtrr_spare_reg(char *arg)
{
    // Without a value the default stays. Base 0 lets the prefix choose between decimal, octal and
    // hexadecimal.
    if (arg)
        nr_mtrr_spare_reg = simple_strtoul(arg, nullptr, 0);
    return 0;
}
early_param("mtrr_spare_reg_nr", parse_mtrr_spare_reg);

static int __init parse_mtrr_gran_size_opt(char *p)
{
    if (!p)
        return -EINVAL;
    // memparse takes size suffixes, so 64K becomes 65536 bytes.
    mtrr_gran_size = memparse(p, &p);
    return 0;
}
early_param("mtrr_gran_size", parse_mtrr_gran_size_opt);

static int __init parse_mtrr_chunk_size_opt(char *p)
{
    if (!p)
        return -EINVAL;
    mtrr_chunk_size = memparse(p, &p);
    return 0;
}
early_param("mtrr_chunk_size", parse_mtrr_chunk_size_opt);

// The write-back registers' pages, less the uncachable and write-protect
// ones and [extra_remove_base, +size), sorted.
static int __init x86_get_mtrr_mem_range(struct range *range, int nr_range,
                                         unsigned long extra_remove_base,
                                         unsigned long extra_remove_size)
{
    // Write-back ranges are added first and the others subtracted afterwards, whatever their
    // register order, because an uncachable range overrides a write-back one where they overlap.
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        if (range_state[i].type != MTRR_TYPE_WRBACK)
            continue;
        unsigned long base = range_state[i].base_pfn;
        unsigned long size = range_state[i].size_pfn;
        nr_range = add_range_with_merge(range, RANGE_NUM, nr_range, base, (u64)base + size);
    }
    if (debug_print) {
        printk(KERN_DEBUG "After WB checking\n");
        for (int i = 0; i < nr_range; i++)
            printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n", range[i].start, range[i].end);
    }
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        mtrr_type type = range_state[i].type;
        if (type != MTRR_TYPE_UNCACHABLE && type != MTRR_TYPE_WRPROT)
            continue;
        unsigned long size = range_state[i].size_pfn;
        // Unused registers are stored by save_var_mtrr with type 0, which is uncachable, so empty
        // entries do reach this point.
        if (!size)
            continue;
        unsigned long base = range_state[i].base_pfn;
        // Fixed ranges decide below 1 MiB.
        if (base < (1UL << (20 - PAGE_SHIFT)) && mtrr_state.have_fixed &&
            (mtrr_state.enabled & 1)) {
            printk(KERN_WARNING "WARNING: BIOS bug: VAR MTRR %d contains strange UC entry under 1M, check with your system vendor!\n",
                   i);
            if (base + size <= (1UL << (20 - PAGE_SHIFT)))
                continue;
            // Keeps the part from 1 MiB up. With 4 KiB pages, base 160 and size 352 end at page
            // 512; the size shrinks by 96 to 256 and the base moves to 256.
            size -= (1UL << (20 - PAGE_SHIFT)) - base;
            base = 1UL << (20 - PAGE_SHIFT);
        }
        subtract_range(range, RANGE_NUM, base, (u64)base + size);
    }
    // mtrr_cleanup passes the memory from 4 GiB to mtrr_tom2 here, so that no registers are spent
    // on it.
    if (extra_remove_size)
        subtract_range(range, RANGE_NUM, extra_remove_base,
                       (u64)extra_remove_base + extra_remove_size);
    if (debug_print) {
        printk(KERN_DEBUG "After UC checking\n");
        for (int i = 0; i < RANGE_NUM; i++)
            if (range[i].end)
                printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n", range[i].start,
                       range[i].end);
    }
    // The subtractions do not update nr_range and can split or empty entries, so the whole array
    // is gone through and a new count taken.
    nr_range = clean_sort_range(range, RANGE_NUM);
    if (debug_print) {
        printk(KERN_DEBUG "After sorting\n");
        for (int i = 0; i < nr_range; i++)
            printk(KERN_DEBUG "MTRR MAP PFN: %016llx - %016llx\n", range[i].start, range[i].end);
    }
    return nr_range;
}

// Total in pages; the ranges must not overlap, or shared pages would count twice.
static unsigned long __init sum_ranges(const struct range *range, int nr_range)
{
    unsigned long sum = 0;
    for (int i = 0; i < nr_range; i++)
        sum += range[i].end - range[i].start;
    return sum;
}

static unsigned long to_size_factor(unsigned long sizek, char *factorp)
{
    // Picks the largest unit that divides the size exactly, so nothing is rounded: 1536 stays
    // 1536K, 2048 becomes 2M and 1048576 becomes 1G.
    if (sizek & ((1UL << 10) - 1)) {
        *factorp = 'K';
        return sizek;
    }
    if (sizek & ((1UL << 20) - 1)) {
        *factorp = 'M';
        return sizek >> 10;
    }
    *factorp = 'G';
    return sizek >> 20;
}

static const char *cleanup_type_name(mtrr_type type)
{
    switch (type) {
    case MTRR_TYPE_UNCACHABLE: return "UC";
    case MTRR_TYPE_WRPROT: return "WP";
    case MTRR_TYPE_WRBACK: return "WB";
    default: return "Other";
    }
}

static void __init print_out_mtrr_range_state(void)
{
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        if (!range_state[i].size_pfn)
            continue;
        char start_factor, size_factor;
        unsigned long start_base = to_size_factor(range_state[i].base_pfn << PSHIFT, &start_factor);
        unsigned long size_base = to_size_factor(range_state[i].size_pfn << PSHIFT, &size_factor);
        printk(KERN_DEBUG "reg %d, base: %ld%cB, range: %ld%cB, type %s\n", i, start_base,
               start_factor, size_base, size_factor, cleanup_type_name(range_state[i].type));
    }
}

// Records the block in range_state only. Candidates can thus be tried without touching the
// registers, until set_var_mtrr_all passes them on.
static void __init save_var_mtrr(unsigned int reg, unsigned long basek, unsigned long sizek,
                                 mtrr_type type)
{
    range_state[reg].base_pfn = basek >> PSHIFT;
    range_state[reg].size_pfn = sizek >> PSHIFT;
    range_state[reg].type = type;
}

static void __init set_var_mtrr(unsigned int reg, unsigned long basek, unsigned long sizek,
                                mtrr_type type, unsigned int address_bits)
{
    if (!sizek) {
        // A zero mask has the valid bit clear, which switches the register off.
        fill_mtrr_var_range(reg, 0, 0, 0, 0);
        return;
    }
    // The size must be a power of two for this to be a proper mask. With 36 address bits and 256
    // MiB it is 0xff0000000, and with the valid bit 0xff0000800.
    u64 mask = ((1ULL << address_bits) - 1) & ~(((u64)sizek << 10) - 1);
    u64 base = (u64)basek << 10 | type;
    // Bit 11 of the mask register marks the range as valid.
    mask |= 0x800;
    fill_mtrr_var_range(reg, (u32)base, (u32)(base >> 32), (u32)mask, (u32)(mask >> 32));
}

static void __init set_var_mtrr_all(unsigned int address_bits)
{
    for (unsigned int reg = 0; reg < num_var_ranges; reg++)
        set_var_mtrr(reg, range_state[reg].base_pfn << PSHIFT,
                     range_state[reg].size_pfn << PSHIFT, range_state[reg].type, address_bits);
}

// Greedy power-of-two blocks, each as large as the start's alignment
// allows, one register each.
static unsigned int __init range_to_mtrr(unsigned int reg, unsigned long range_startk,
                                         unsigned long range_sizek, mtrr_type type)
{
    // With no register left the block is dropped without an error; the coverage comparison in
    // mtrr_calc_range_state judges what remains.
    if (!range_sizek || reg >= num_var_ranges)
        return reg;
    while (range_sizek) {
        // __ffs is undefined for zero, and a start of zero is aligned to any size, so it gets a
        // fixed limit of 2^31 KiB.
        unsigned long max_align = range_startk ? __ffs(range_startk) : 31;
        unsigned long align = __fls(range_sizek);
        if (align > max_align)
            align = max_align;
        // For 3 GiB starting at 0 the first pass takes 2 GiB, limited by the size, and the second
        // takes 1 GiB at 2 GiB: two registers.
        unsigned long sizek = 1UL << align;
        if (debug_print) {
            char start_factor, size_factor;
            unsigned long start_base = to_size_factor(range_startk, &start_factor);
            unsigned long size_base = to_size_factor(sizek, &size_factor);
            printk(KERN_DEBUG "Setting variable MTRR %d, base: %ld%cB, range: %ld%cB, type %s\n",
                   reg, start_base, start_factor, size_base, size_factor,
                   type == MTRR_TYPE_UNCACHABLE ? "UC" :
                   (type == MTRR_TYPE_WRBACK ? "WB" : "Other"));
        }
        save_var_mtrr(reg++, range_startk, sizek, type);
        range_startk += sizek;
        range_sizek -= sizek;
        // Whatever is left of the range stays out of the layout once the registers run out.
        if (reg >= num_var_ranges)
            break;
    }
    return reg;
}

// Writes the current range out, rounded up to the chunk with an uncachable
// hole where that saves registers; returns how much of the next range
// (basek, sizek) it already covered.
static unsigned long __init range_to_mtrr_with_hole(struct var_mtrr_state *state,
                                                    unsigned long basek, unsigned long sizek)
{
    unsigned long hole_sizek = 0, second_sizek = 0;
    unsigned long chunk_sizek = state->chunk_sizek;
    unsigned long gran_sizek = state->gran_sizek;

    // Small blocks would use up the registers: granularity first.
    unsigned long range_basek = ALIGN(state->range_startk, gran_sizek);
    // Rounding the start up has gone past the start of the next range, so nothing of this one is
    // written. A basek of zero means there is no next range.
    if (range_basek > basek && basek)
        return second_sizek;
    state->range_sizek -= range_basek - state->range_startk;
    unsigned long range_sizek = ALIGN(state->range_sizek, gran_sizek);
    // ALIGN rounded the size up, so this steps back to whole grains inside the range. With a 64
    // KiB grain, start 100 and size 200 become start 128 and size 172; 192 is too large, leaving
    // 128.
    while (range_sizek > state->range_sizek) {
        range_sizek -= gran_sizek;
        // Less than one grain is left, so the range gets no register and its pages count as lost
        // coverage.
        if (!range_sizek)
            return 0;
    }
    state->range_sizek = range_sizek;
    state->range_startk = range_basek;

    unsigned long range0_basek = state->range_startk;
    unsigned long range0_sizek = ALIGN(state->range_sizek, chunk_sizek);
    // The range already fills whole chunks, so rounding up would leave no hole to cut.
    if (range0_sizek == state->range_sizek) {
        Dprintk("rangeX: %016lx - %016lx\n", range0_basek << 10,
                (range0_basek + state->range_sizek) << 10);
        state->reg = range_to_mtrr(state->reg, range0_basek, state->range_sizek, MTRR_TYPE_WRBACK);
        return 0;
    }
    // Cut back only when it is not the last range.
    if (sizek) {
        // The block may not end beyond the next range. This also keeps second_sizek within sizek,
        // so the caller's subtraction cannot wrap.
        while (range0_basek + range0_sizek > basek + sizek) {
            range0_sizek = range0_sizek >= chunk_sizek ? range0_sizek - chunk_sizek : 0;
            if (!range0_sizek)
                break;
        }
    }
    for (;;) {
        range_basek = range0_basek + range0_sizek;
        // A hole in the middle of the next range.
        if (range_basek > basek && range_basek <= basek + sizek)
            second_sizek = range_basek - basek;
        if (range0_sizek > state->range_sizek) {
            // The hole is what the block covers beyond this range and the start of the next. Take
            // 0 to 1920 MiB with 256 MiB chunks and a distant next range: the block is 2048 MiB
            // and the hole 128 MiB, two registers instead of the four for 1024 + 512 + 256 + 128.
            hole_sizek = range0_sizek - state->range_sizek - second_sizek;
            // A hole of half the block or more costs more than it saves.
            if (hole_sizek >= (range0_sizek >> 1) && range0_sizek >= chunk_sizek) {
                // Gives up the last chunk and computes again. A range of 100 MiB with 256 MiB
                // chunks would have a hole of 156 MiB, at least half the block, so the block
                // shrinks to nothing and the range is written exactly below.
                range0_sizek -= chunk_sizek;
                second_sizek = 0;
                hole_sizek = 0;
                continue;
            }
        }
        break;
    }
    if (range0_sizek) {
        Dprintk("range0: %016lx - %016lx\n", range0_basek << 10,
                (range0_basek + range0_sizek) << 10);
        state->reg = range_to_mtrr(state->reg, range0_basek, range0_sizek, MTRR_TYPE_WRBACK);
    }
    // The block was cut back below the range's own size; the rest follows from range_basek, where
    // the block ends.
    if (range0_sizek < state->range_sizek) {
        range_sizek = state->range_sizek - range0_sizek;
        Dprintk("range: %016lx - %016lx\n", range_basek << 10, (range_basek + range_sizek) << 10);
        state->reg = range_to_mtrr(state->reg, range_basek, range_sizek, MTRR_TYPE_WRBACK);
    }
    if (hole_sizek) {
        // Counting back from the block's end gives the end of this range: 2048 - 128 - 0 = 1920
        // MiB in the example above. The uncachable register may overlap the write-back one because
        // uncachable wins.
        unsigned long hole_basek = range_basek - hole_sizek - second_sizek;
        Dprintk("hole: %016lx - %016lx\n", hole_basek << 10, (hole_basek + hole_sizek) << 10);
        state->reg = range_to_mtrr(state->reg, hole_basek, hole_sizek, MTRR_TYPE_UNCACHABLE);
    }
    // If the next range began at 1984 MiB instead and reached past 2048, the block would cover its
    // first 64 MiB, and the caller would continue from 2048.
    return second_sizek;
}

static void __init set_var_mtrr_range(struct var_mtrr_state *state, unsigned long base_pfn,
                                      unsigned long size_pfn)
{
    // Once the registers are used up, later ranges are ignored.
    if (state->reg >= num_var_ranges)
        return;
    unsigned long basek = base_pfn << PSHIFT;
    unsigned long sizek = size_pfn << PSHIFT;
    // Below 1 MiB or adjacent: one range with the current one.
    if (basek <= 1024 || state->range_startk + state->range_sizek == basek) {
        // The size is recomputed from the old start to the new end, so a gap below 1 MiB is
        // swallowed. The state starts zeroed, so a first range at or below 1 MiB is extended down
        // to 0.
        state->range_sizek = basek + sizek - state->range_startk;
        return;
    }
    unsigned long second_sizek = 0;
    // The range held so far can be written now that its successor is known.
    if (state->range_sizek)
        second_sizek = range_to_mtrr_with_hole(state, basek, sizek);
    // The new range starts after the part the previous block already covers, so that part is not
    // given a second register.
    state->range_startk = basek + second_sizek;
    state->range_sizek = sizek - second_sizek;
}

// The layout for one chunk and granularity into range_state; the registers
// it uses.
static int __init x86_setup_var_mtrrs(struct range *range, int nr_range, u64 chunk_size,
                                      u64 gran_size)
{
    struct var_mtrr_state var_state = {};
    var_state.chunk_sizek = (unsigned long)(chunk_size >> 10);
    var_state.gran_sizek = (unsigned long)(gran_size >> 10);
    // Destroys whatever range_state held before, including the values read from the registers.
    memset(range_state, 0, sizeof(range_state));
    for (int i = 0; i < nr_range; i++)
        set_var_mtrr_range(&var_state, (unsigned long)range[i].start,
                           (unsigned long)(range[i].end - range[i].start));
    // The last range is still held back at this point; the zero arguments say that none follows
    // it.
    if (var_state.range_sizek)
        range_to_mtrr_with_hole(&var_state, 0, 0);
    // Taken before the loop below moves reg on to the end while filling the unused entries.
    int num_reg = var_state.reg;
    for (; var_state.reg < num_var_ranges; var_state.reg++)
        save_var_mtrr(var_state.reg, 0, 0, 0);
    return num_reg;
}

static void __init mtrr_calc_range_state(u64 chunk_size, u64 gran_size,
                                         unsigned long x_remove_base,
                                         unsigned long x_remove_size, int i)
{
    static struct range range_new[RANGE_NUM];
    int num_reg = x86_setup_var_mtrrs(range, nr_range, chunk_size, gran_size);
    // The array is static and still holds the previous candidate, and the memcmp below covers its
    // whole length, unused entries included.
    memset(range_new, 0, sizeof(range_new));
    // Turns the candidate back into page ranges with the same rules and the same removed region as
    // the reference, so the two sums can be compared.
    int nr_range_new = x86_get_mtrr_mem_range(range_new, 0, x_remove_base, x_remove_size);
    unsigned long range_sums_new = sum_ranges(range_new, nr_range_new);

    result[i].chunk_sizek = (unsigned long)(chunk_size >> 10);
    result[i].gran_sizek = (unsigned long)(gran_size >> 10);
    result[i].num_reg = num_reg;
    result[i].bad = 0;
    if (range_sums < range_sums_new) {
        // More than the firmware cached: never.
        result[i].lose_cover_sizek = (range_sums_new - range_sums) << PSHIFT;
        result[i].bad = 1;
    } else {
        result[i].lose_cover_sizek = (range_sums - range_sums_new) << PSHIFT;
    }
    // Equal totals can still lie at different addresses, so a candidate without loss must match
    // the reference range for range.
    if (!result[i].bad && !result[i].lose_cover_sizek &&
        (nr_range_new != nr_range || memcmp(range, range_new, sizeof(range))))
        result[i].bad = 1;
    // Bad candidates are kept out, so a zero here means that this many registers can give exactly
    // the same coverage.
    if (!result[i].bad && range_sums - range_sums_new < min_loss_pfn[num_reg])
        min_loss_pfn[num_reg] = range_sums - range_sums_new;
}

static void __init mtrr_print_out_one_result(int i)
{
    char gran_factor, chunk_factor, lose_factor;
    unsigned long gran_base = to_size_factor(result[i].gran_sizek, &gran_factor);
    unsigned long chunk_base = to_size_factor(result[i].chunk_sizek, &chunk_factor);
    unsigned long lose_base = to_size_factor(result[i].lose_cover_sizek, &lose_factor);
    printk(KERN_INFO "%sgran_size: %ld%c \tchunk_size: %ld%c \t", result[i].bad ? "*BAD*" : " ",
           gran_base, gran_factor, chunk_base, chunk_factor);
    // The minus sign marks a bad candidate, whose figure may be RAM gained and not lost.
    printk(KERN_CONT "num_reg: %d  \tlose cover RAM: %s%ld%c\n", result[i].num_reg,
           result[i].bad ? "-" : "", lose_base, lose_factor);
}

static int __init mtrr_search_optimal_index(void)
{
    // Leaves at least one register to use, however many were asked to be spare.
    if (nr_mtrr_spare_reg >= num_var_ranges)
        nr_mtrr_spare_reg = num_var_ranges - 1;
    int num_reg_good = -1;
    // Counting down makes the last hit the smallest number of registers. With 8 registers and 1
    // spare it tries 7 down to 1.
    for (int i = num_var_ranges - nr_mtrr_spare_reg; i > 0; i--)
        if (!min_loss_pfn[i])
            num_reg_good = i;
    if (num_reg_good == -1)
        return -1;
    // The first match wins, and results are filled with the granularity rising, so the finest one
    // that works is taken.
    for (int i = 0; i < NUM_RESULT; i++)
        if (!result[i].bad && (int)result[i].num_reg == num_reg_good &&
            !result[i].lose_cover_sizek)
            return i;
    return -1;
}

// Copies the registers into range_state; counts per type (index
// MTRR_NUM_TYPES: empty registers).
static void __init read_range_state(int *num)
{
    // The caller's array needs MTRR_NUM_TYPES + 1 entries, the last one for empty registers.
    memset(num, 0, sizeof(int) * (MTRR_NUM_TYPES + 1));
    memset(range_state, 0, sizeof(range_state));
    for (unsigned int i = 0; i < num_var_ranges; i++) {
        unsigned long base, size;
        mtrr_type type;
        mtrr_if->get(i, &base, &size, &type);
        range_state[i].base_pfn = base;
        range_state[i].size_pfn = size;
        range_state[i].type = type;
        // Empty registers are counted apart whatever their type. A type beyond the table is
        // counted nowhere, which makes only_wb_and_uc fail.
        if (!size)
            num[MTRR_NUM_TYPES]++;
        else if (type < MTRR_NUM_TYPES)
            num[type]++;
    }
}

// True when each register in use is write-back or uncachable, the two types the layout builder
// writes.
static bool __init only_wb_and_uc(const int *num)
{
    return (unsigned int)(num[MTRR_TYPE_WRBACK] + num[MTRR_TYPE_UNCACHABLE]) ==
           num_var_ranges - num[MTRR_NUM_TYPES];
}

int __init mtrr_cleanup(unsigned int address_bits)
{
    // A return of 0 from this function means that no new layout was set.
    if (mtrr_if != &generic_mtrr_ops || enable_mtrr_cleanup < 1)
        return 0;
    // The calculation takes memory outside the ranges to be uncached, which holds only with this
    // default type.
    if (mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
        return 0;
    int num[MTRR_NUM_TYPES + 1];
    read_range_state(num);
    // Without an uncachable register the layout is left as it is, and any other type could not be
    // reproduced.
    if (!num[MTRR_TYPE_UNCACHABLE] || !only_wb_and_uc(num))
        return 0;

    printk(KERN_DEBUG "original variable MTRRs\n");
    print_out_mtrr_range_state();

    memset(range, 0, sizeof(range));
    unsigned long x_remove_base = 1UL << (32 - PAGE_SHIFT), x_remove_size = 0;
    // mtrr_tom2 is the end of memory above 4 GiB that is cached without variable ranges; zero
    // leaves nothing to remove.
    if (mtrr_tom2)
        x_remove_size = (unsigned long)(mtrr_tom2 >> PAGE_SHIFT) - x_remove_base;
    // The fixed ranges decide below 1 MiB: count it as covered.
    nr_range = add_range_with_merge(range, RANGE_NUM, 0, 0, 1ULL << (20 - PAGE_SHIFT));
    nr_range = x86_get_mtrr_mem_range(range, nr_range, x_remove_base, x_remove_size);
    range_sums = sum_ranges(range, nr_range);
    printk(KERN_INFO "total RAM covered: %ldM\n", range_sums >> (20 - PAGE_SHIFT));

    if (mtrr_chunk_size && mtrr_gran_size) {
        mtrr_calc_range_state(mtrr_chunk_size, mtrr_gran_size, x_remove_base, x_remove_size, 0);
        mtrr_print_out_one_result(0);
        // Here a loss of coverage is accepted, since the sizes were given explicitly; the search
        // below insists on none.
        if (!result[0].bad) {
            set_var_mtrr_all(address_bits);
            printk(KERN_DEBUG "New variable MTRRs\n");
            print_out_mtrr_range_state();
            return 1;
        }
        printk(KERN_INFO "invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one\n");
    }

    // Sets each entry to the largest value, meaning no usable candidate yet, so the first one that
    // is not bad replaces it.
    memset(min_loss_pfn, 0xff, sizeof(min_loss_pfn));
    memset(result, 0, sizeof(result));
    int i = 0;
    // Chunks smaller than the granularity are not tried, which keeps the pairs to the 136 that
    // result can hold.
    for (u64 gran_size = 1ULL << 16; gran_size < (1ULL << 32); gran_size <<= 1) {
        for (u64 chunk_size = gran_size; chunk_size < (1ULL << 32); chunk_size <<= 1) {
            if (i >= NUM_RESULT)
                continue;
            mtrr_calc_range_state(chunk_size, gran_size, x_remove_base, x_remove_size, i);
            if (debug_print) {
                mtrr_print_out_one_result(i);
                printk(KERN_INFO "\n");
            }
            i++;
        }
    }

    int index_good = mtrr_search_optimal_index();
    if (index_good != -1) {
        printk(KERN_INFO "Found optimal setting for mtrr clean up\n");
        mtrr_print_out_one_result(index_good);
        // range_state holds the last candidate tried and not the best, so the chosen layout is
        // built again before it is passed on.
        x86_setup_var_mtrrs(range, nr_range, (u64)result[index_good].chunk_sizek << 10,
                            (u64)result[index_good].gran_sizek << 10);
        set_var_mtrr_all(address_bits);
        printk(KERN_DEBUG "New variable MTRRs\n");
        print_out_mtrr_range_state();
        return 1;
    }
    for (i = 0; i < NUM_RESULT; i++)
        mtrr_print_out_one_result(i);
    printk(KERN_INFO "mtrr_cleanup: can not find optimal value\n");
    printk(KERN_INFO "please specify mtrr_gran_size/mtrr_chunk_size\n");
    return 0;
}

static u64 __init real_trim_memory(unsigned long start_pfn, unsigned long limit_pfn)
{
    u64 trim_start = (u64)start_pfn << PAGE_SHIFT;
    u64 trim_size = ((u64)limit_pfn << PAGE_SHIFT) - trim_start;
    // Only entries marked as RAM change to reserved. The returned value is summed as the number of
    // bytes trimmed.
    return e820_update_range(trim_start, trim_size, E820_RAM, E820_RESERVED);
}

int __init mtrr_trim_uncached_memory(unsigned long end_pfn)
{
    if (mtrr_if != &generic_mtrr_ops || disable_mtrr_trim)
        return 0;
    // With a cached default type, memory outside the ranges would not be uncached and there would
    // be nothing to trim.
    if (mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
        return 0;
    int num[MTRR_NUM_TYPES + 1];
    read_range_state(num);
    unsigned long highest_pfn = 0;
    for (unsigned int i = 0; i < num_var_ranges; i++)
        if (range_state[i].type == MTRR_TYPE_WRBACK &&
            highest_pfn < range_state[i].base_pfn + range_state[i].size_pfn)
            highest_pfn = range_state[i].base_pfn + range_state[i].size_pfn;
    // Emulators often leave every register empty: trimming would take all.
    if (!highest_pfn) {
        printk(KERN_INFO "CPU MTRRs all blank - virtualized system.\n");
        return 0;
    }
    // Other types in use make the coverage calculation unreliable, so the memory map is left
    // alone.
    if (!num[MTRR_TYPE_WRBACK] || !only_wb_and_uc(num))
        return 0;

    memset(range, 0, sizeof(range));
    nr_range = 0;
    if (mtrr_tom2) {
        // Memory from 4 GiB to mtrr_tom2 is cached without a register, so it is entered as covered
        // before the registers are added.
        range[0].start = 1ULL << (32 - PAGE_SHIFT);
        range[0].end = mtrr_tom2 >> PAGE_SHIFT;
        if (highest_pfn < range[0].end)
            highest_pfn = (unsigned long)range[0].end;
        nr_range = 1;
    }
    nr_range = x86_get_mtrr_mem_range(range, nr_range, 0, 0);

    // Uncachable ranges hiding every write-back one: firmware nonsense that
    // would leave no RAM at all.
    if (!nr_range)
        return 0;
    u64 total_trim_size = 0;
    // The array is sorted, so the gaps are the space before the first range, between neighbours,
    // and after the last.
    if (range[0].start)
        total_trim_size += real_trim_memory(0, (unsigned long)range[0].start);
    for (int i = 0; i < nr_range - 1; i++)
        if (range[i].end < range[i + 1].start)
            total_trim_size += real_trim_memory((unsigned long)range[i].end,
                                                (unsigned long)range[i + 1].start);
    // With 4 KiB pages, coverage ending at page 0xc0000 and an end_pfn of 0x100000 give 0x40000
    // pages, or 1 GiB, to trim.
    if (range[nr_range - 1].end < end_pfn)
        total_trim_size += real_trim_memory((unsigned long)range[nr_range - 1].end, end_pfn);
    // Gaps may hold no RAM at all, and then the map needs no update.
    if (!total_trim_size)
        return 0;
    printk(KERN_WARNING "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
           total_trim_size >> 20);
    // A gap can also come from a layout with accepted losses set by mtrr_cleanup, so the stack
    // trace is kept for the case where the flag is clear.
    if (!changed_by_mtrr_cleanup)
        WARN_ON(1);
    printk(KERN_INFO "update e820 for mtrr\n");
    update_e820();
    return 1;
}


}
