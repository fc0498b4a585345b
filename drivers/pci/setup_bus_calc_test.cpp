#include <gtest/gtest.h>
#include "setup_bus_calc.h"

using namespace pci_sizing;

namespace {

constexpr resource_size_t MiB = 1 << 20;

TEST(pci_window_size, io_counts_small_bars_four_times)
{
    struct {
        const char *what;
        resource_size_t small, min, large, old, align, want;
    } cases[] = {
        // 0x300 of small BARs take 0xc00, which a 4 KiB window holds.
        { "small BARs", 0x300, 0, 0, 0, 0x1000, 0x1000 },
        // The low byte is not multiplied: 0x1f0 counts as 0x4f0.
        { "partial page", 0x1f0, 0, 0, 0, 0x400, 0x800 },
        { "large BARs add once", 0x100, 0, 0x1000, 0, 0x1000, 0x2000 },
        { "minimum raises the small sum", 0, 0x100, 0, 0, 0x1000, 0x1000 },
        { "nothing behind: nothing", 0, 0, 0, 0, 0x1000, 0 },
        { "current size kept", 0x100, 0, 0, 0x3000, 0x1000, 0x3000 },
        { "current size 1 counts as none", 0, 0, 0, 1, 0x1000, 0 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(calculate_iosize(c.small, c.min, c.large, c.old, c.align), c.want) << c.what;
}

TEST(pci_window_size, memory_size_and_start_alignment)
{
    // Two 1 MiB BARs and one 4 MiB BAR: a 6 MiB window aligned to 2 MiB
    // (the 1 MiB BARs fill the gap below the 4 MiB boundary).
    resource_size_t aligns[mem_align_orders] = {};
    aligns[0] = 2 * MiB;
    aligns[2] = 4 * MiB;
    resource_size_t align = calculate_mem_align(aligns, 2);
    EXPECT_EQ(align, 2 * MiB);
    EXPECT_EQ(calculate_memsize(6 * MiB, 0, 0, 0, align), 6 * MiB);

    struct {
        const char *what;
        std::initializer_list<std::pair<int, resource_size_t>> sums;
        int max_order;
        resource_size_t want;
    } cases[] = {
        { "one BAR: its own alignment", { { 3, 8 * MiB } }, 3, 8 * MiB },
        { "only small BARs", { { 0, 3 * MiB } }, 0, 1 * MiB },
        // A 1 MiB BAR below a 4 MiB one: the window starts 2 MiB past a
        // 4 MiB boundary, the small BAR first.
        { "one small under a large", { { 0, 1 * MiB }, { 2, 4 * MiB } }, 2, 2 * MiB },
        // 1 + 2 MiB fill the 3 MiB below the 4 MiB boundary exactly.
        { "filled gap", { { 0, 1 * MiB }, { 1, 2 * MiB }, { 2, 4 * MiB } }, 2, 1 * MiB },
        // Halved at each order: 1 MiB under 16 MiB starts 8 MiB aligned.
        { "far apart", { { 0, 1 * MiB }, { 4, 16 * MiB } }, 4, 8 * MiB },
    };
    for (const auto &c : cases) {
        resource_size_t a[mem_align_orders] = {};
        for (const auto &[order, sum] : c.sums)
            a[order] = sum;
        EXPECT_EQ(calculate_mem_align(a, c.max_order), c.want) << c.what;
    }

    struct {
        const char *what;
        resource_size_t size, min, extra, old, align, want;
    } sizes[] = {
        { "aligned up", 5 * MiB, 0, 0, 0, 2 * MiB, 6 * MiB },
        { "minimum wins", 1 * MiB, 2 * MiB, 0, 0, 1 * MiB, 2 * MiB },
        { "current size wins", 1 * MiB, 0, 0, 8 * MiB, 1 * MiB, 8 * MiB },
        { "extra on top of the largest", 1 * MiB, 0, 2 * MiB, 4 * MiB, 1 * MiB, 6 * MiB },
        { "current size 1 is none", 0, 0, 0, 1, 1 * MiB, 0 },
    };
    for (const auto &c : sizes)
        EXPECT_EQ(calculate_memsize(c.size, c.min, c.extra, c.old, c.align), c.want) << c.what;
}

} // namespace
