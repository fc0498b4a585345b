/*
 * Checks the SR-IOV arithmetic on plain numbers, with no PCI device involved. Tables of named rows
 * cover routing IDs and VF BAR lengths, and single assertions cover placement, page size and slice
 * starts. Each table row's name is printed on failure, so a broken row identifies itself.
 */
#include <gtest/gtest.h>
#include "iov_calc.h"

using namespace pci_iov;

namespace {

// A routing ID holds the bus above eight devfn bits, so a carry out of devfn moves the VF to a
// later bus. For VF 64, 0x00 + 0x80 + 2 * 64 = 0x100: one bus on, devfn 0x00.
TEST(pci_iov_calc, routing_ids_cross_into_following_buses)
{
    struct {
        const char *what;
        unsigned int bus, devfn;
        u16 offset, stride;
        unsigned int id;
        // Wider than a bus number, since the last row expects 0xffff00.
        u64 want_bus;
        unsigned int want_devfn;
    } cases[] = {
        { "first VF", 4, 0x00, 0x80, 2, 0, 4, 0x80 },
        { "VF 63 stays on the bus", 4, 0x00, 0x80, 2, 63, 4, 0xfe },
        { "VF 64 crosses to the next", 4, 0x00, 0x80, 2, 64, 5, 0x00 },
        { "from a later function", 0, 0x03, 1, 1, 0, 0, 0x04 },
        { "last function of a bus", 2, 0xfe, 1, 1, 0, 2, 0xff },
        { "past it", 2, 0xfe, 1, 1, 1, 3, 0x00 },
        // Capability values at their limits: no wrap, far beyond bus 255.
        { "largest values", 0xff, 0xff, 0xffff, 0xffff, 0xfffe, 0xff + 0xfffe01ull, 0x00 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vf_bus(c.bus, c.devfn, c.offset, c.stride, c.id), c.want_bus) << c.what;
        EXPECT_EQ(vf_devfn(c.devfn, c.offset, c.stride, c.id), c.want_devfn) << c.what;
    }
}

TEST(pci_iov_calc, placement_and_page_size_refuse_bad_values)
{
    EXPECT_FALSE(placement_ok(0, 1, 1)) << "offset 0 is the physical function itself";
    EXPECT_TRUE(placement_ok(1, 0, 1)) << "one VF needs no stride";
    EXPECT_FALSE(placement_ok(1, 0, 2)) << "two VFs on one routing ID";
    EXPECT_TRUE(placement_ok(0x80, 2, 65));

    // The lowest set bit wins: 0x553 has bit 0, while 0x550 starts at bit 4. An empty mask gives
    // 0.
    EXPECT_EQ(system_page_size(0x553), 0x1u);
    EXPECT_EQ(system_page_size(0x550), 0x10u);
    EXPECT_EQ(system_page_size(0), 0u);
    EXPECT_EQ(system_page_size(0x80000000u), 0x80000000u);
}

TEST(pci_iov_calc, vf_bars_are_page_multiples_sliced_evenly)
{
    struct {
        const char *what;
        u64 per_vf;
        u16 total;
        // Zero stands both for a refused size and for nothing to map.
        u64 want;
    } cases[] = {
        { "4 KiB each", 0x1000, 8, 0x8000 },
        { "16 KiB for 65", 0x4000, 65, 0x104000 },
        { "not a page multiple", 0x800, 4, 0 },
        { "page and a half", 0x1800, 4, 0 },
        { "no VFs", 0x1000, 0, 0 },
        { "empty BAR", 0, 4, 0 },
        { "length overflows", 0x8000000000000000ull, 2, 0 },
        { "largest that fits", 0x1000, 0xffff, 0xffff000 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(vf_bar_total(c.per_vf, c.total), c.want) << c.what;

    // VF id's slice: a per-VF step from the BAR's start; the last ends at its end.
    EXPECT_EQ(vf_slice_start(0x80000000ull, 0x104000, 65, 0), 0x80000000ull);
    // 0x104000 / 65 is 0x4000, and 64 such steps make 0x100000.
    EXPECT_EQ(vf_slice_start(0x80000000ull, 0x104000, 65, 64), 0x80100000ull);
    EXPECT_EQ(vf_slice_start(0x80000000ull, 0x104000, 65, 64) + 0x104000 / 65,
              0x80000000ull + 0x104000);
    // 64-bit BARs above 4 GiB divide without truncation.
    EXPECT_EQ(vf_slice_start(0x200000000ull, 0x400000000ull, 4, 3), 0x500000000ull);
}

} // namespace
